#include "bench/bench_run.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "bench/bench_service.h"
#include "bench/request_paths.h"
#include "bench/workload.h"
#include "db/test_database.h"
#include "distribution/node_table.h"
#include "frontend/client_protocol.h"
#include "nodeproto/node_request.h"
#include "tests/fake_node.h"
#include "tests/service_process.h"

namespace bench {
namespace {

constexpr int kNodeCounts[] = {1, 2, 4};
constexpr int kReferenceNodes = 4;  // the Node Services started, the most that a table lists
// The sweep of the node count over light nodes, up to the node table's limit.
constexpr int kSweepNodes = distribution::kMaxNodes;
constexpr int kSweepNodeCounts[] = {1, 8, 32, kSweepNodes};
constexpr int kClientCounts[] = {1, 8};
// One round per path, so that each goes first once.
constexpr int kRateRounds = 3;
// Enough that the start and the end of a round, when not every client is busy, weigh little.
constexpr int kMinRequestsPerClient = 4;
constexpr uint32_t kServiceEndMs = 60000;

// Warm-up calls of each path before a latency figure.
constexpr int kWarmUpCalls = 2;
constexpr const char* kServiceOid = "service";
constexpr const char* kPersistentOid = "direct";
constexpr const char* kNewConnectionOid = "direct-new";
// The pair that the delete figures delete: in the record table, so that the service asks the
// nodes, but in no gallery, so that every delete finds the same.
constexpr const char* kDeleteDid = "bench-delete";
constexpr const char* kDeleteOid = "absent";

// The programs, paths and data that every configuration shares.
struct Lab {
  db::testing::ScratchDatabase database;
  std::vector<std::unique_ptr<testfixtures::NodeServiceProcess>> nodes;
  std::vector<std::unique_ptr<DirectPath>> direct;  // one per node, persistent
  std::unique_ptr<DirectPath> newConnection;        // the first node, a connection per request
  Workload workload;
  // Stopped services with their names, kept until the end so that their stop sequences overlap
  // the next figures.
  std::vector<std::pair<std::string, std::unique_ptr<BenchService>>> stopped;
};

// Fills every node's gallery, the nodes in parallel.
std::string EnrollGalleries(Lab& lab) {
  std::vector<std::string> errors(lab.direct.size());
  std::vector<std::thread> threads;
  for (size_t node = 0; node < lab.direct.size(); ++node) {
    threads.emplace_back([&lab, &errors, node] {
      for (const Subject& subject : lab.workload.galleries[node]) {
        errors[node] = lab.direct[node]->Enroll(subject);
        if (!errors[node].empty()) return;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t node = 0; node < errors.size(); ++node) {
    if (!errors[node].empty()) {
      return "enrolling on node " + std::to_string(node) + ": " + errors[node];
    }
  }
  return "";
}

std::string StartNodes(Lab& lab, const BenchOptions& options) {
  lab.workload = MakeWorkload(kReferenceNodes, options.gallery);
  for (int node = 0; node < kReferenceNodes; ++node) {
    lab.nodes.push_back(std::make_unique<testfixtures::NodeServiceProcess>());
    std::string error = lab.nodes.back()->Start();
    if (!error.empty()) return "node " + std::to_string(node) + ": " + error;
    lab.direct.push_back(std::make_unique<DirectPath>(lab.nodes.back()->port()));
  }
  lab.newConnection =
      std::make_unique<DirectPath>(lab.nodes[0]->port(), Connection::kNewPerRequest);
  return EnrollGalleries(lab);
}

// Lists the first `count` of the ports as the service's nodes.
std::string SetNodeList(Lab& lab, const std::vector<uint16_t>& ports, int count) {
  std::string error = lab.database.Execute("DELETE FROM qor_node");
  std::string rows;
  for (int node = 0; node < count; ++node) {
    if (node > 0) rows += ", ";
    rows += "(" + std::to_string(node + 1) + ", '127.0.0.1', " +
            std::to_string(ports[static_cast<size_t>(node)]) + ")";
  }
  if (error.empty() && count > 0) {
    error = lab.database.Execute("INSERT INTO qor_node (list_order, host, port) VALUES " + rows);
  }
  return error;
}

std::vector<uint16_t> NodePorts(const Lab& lab) {
  std::vector<uint16_t> ports;
  for (const auto& node : lab.nodes) ports.push_back(node->port());
  return ports;
}

// The subject of the first node's gallery that sample i asks for.
const Subject& Pick(const Lab& lab, int i) {
  const std::vector<Subject>& gallery = lab.workload.galleries[0];
  return gallery[static_cast<size_t>(i < 0 ? 0 : i) % gallery.size()];
}

// One latency row: the three paths' calls in PathIndex order, side by side.
void AddLatencyRow(const char* request, int nodes, int samples, const std::vector<TimedCall>& calls,
                   BenchResults* results) {
  results->latency.push_back({request, nodes, MeasureRotated(samples, kWarmUpCalls, calls)});
}

void MeasureReadLatency(Lab& lab, const ServicePath& service, int nodes, int samples,
                        BenchResults* results) {
  DirectPath& persistent = *lab.direct[0];
  DirectPath& fresh = *lab.newConnection;
  AddLatencyRow("search", nodes, samples,
                {[&](int i) { return service.Search(Pick(lab, i)); },
                 [&](int i) { return persistent.Search(Pick(lab, i)); },
                 [&](int i) { return fresh.Search(Pick(lab, i)); }},
                results);
  AddLatencyRow("verify", nodes, samples,
                {[&](int i) { return service.Verify(Pick(lab, i)); },
                 [&](int i) { return persistent.Verify(Pick(lab, i)); },
                 [&](int i) { return fresh.Verify(Pick(lab, i)); }},
                results);
  int64_t gallery = static_cast<int64_t>(lab.workload.galleries[0].size());
  AddLatencyRow(
      "count", nodes, samples,
      {[&](int) { return service.Count(gallery * nodes); },
       [&](int) { return persistent.Count(gallery); }, [&](int) { return fresh.Count(gallery); }},
      results);
  AddLatencyRow("compare", nodes, samples,
                {[&](int i) { return service.Compare(Pick(lab, i)); },
                 [&](int i) { return persistent.Compare(Pick(lab, i)); },
                 [&](int i) { return fresh.Compare(Pick(lab, i)); }},
                results);
  // The service looks the record up in its database first, then asks the nodes one after
  // another until one has deleted it: the first node answers at once.
  AddLatencyRow("delete", nodes, samples,
                {[&](int) { return service.Delete(kDeleteDid, kDeleteOid); },
                 [&](int) { return persistent.Delete(kDeleteDid, kDeleteOid); },
                 [&](int) { return fresh.Delete(kDeleteDid, kDeleteOid); }},
                results);
}

void MeasureThroughput(Lab& lab, const ServicePath& service, int nodes, int iterations,
                       BenchResults* results) {
  for (int clients : kClientCounts) {
    int perClient = std::max(kMinRequestsPerClient, 2 * iterations / (clients * kRateRounds));
    std::vector<std::unique_ptr<DirectPath>> persistent, fresh;
    for (int i = 0; i < clients; ++i) {
      persistent.push_back(std::make_unique<DirectPath>(lab.nodes[0]->port()));
      fresh.push_back(
          std::make_unique<DirectPath>(lab.nodes[0]->port(), Connection::kNewPerRequest));
    }
    auto direct = [&lab](std::vector<std::unique_ptr<DirectPath>>& paths) -> ClientCall {
      return [&lab, &paths](int client, int i) {
        return paths[static_cast<size_t>(client)]->Search(Pick(lab, i));
      };
    };
    Rates rates = MeasureRates(clients, perClient, kRateRounds,
                               {[&](int, int i) { return service.Search(Pick(lab, i)); },
                                direct(persistent), direct(fresh)});
    results->rates.push_back({nodes, clients, clients * perClient * kRateRounds, rates});
  }
}

void MeasureStream(Lab& lab, const ServicePath& service, const BenchService& program, int nodes,
                   int requests, BenchResults* results) {
  std::vector<uint8_t> frame = SearchFrame(lab.workload.bigImage);
  MemoryStream stream = MeasureMemory(program.pid(), requests,
                                      [&](int) { return service.Send(frontend::kSearch, frame); });
  results->memory.push_back({nodes, frame.size() - 4, stream});
}

// Last, since it changes the galleries: the enrolled pairs are deleted from every node after.
std::string MeasureEnrolment(Lab& lab, const ServicePath& service, int nodes, int samples,
                             BenchResults* results) {
  Subject viaService = lab.workload.enrolled, persistent = lab.workload.enrolled,
          fresh = lab.workload.enrolled;
  viaService.oId = kServiceOid;
  persistent.oId = kPersistentOid;
  fresh.oId = kNewConnectionOid;
  AddLatencyRow("enrol", nodes, samples,
                {[&](int) { return service.Enroll(viaService); },
                 [&](int) { return lab.direct[0]->Enroll(persistent); },
                 [&](int) { return lab.newConnection->Enroll(fresh); }},
                results);
  for (const std::unique_ptr<DirectPath>& node : lab.direct) {
    for (const char* oId : {kServiceOid, kPersistentOid, kNewConnectionOid}) {
      std::string error = node->Delete(lab.workload.enrolled.dId, oId);
      if (!error.empty()) return "deleting the enrolled pair: " + error;
    }
  }
  return "";
}

// The service over the first count of the ports, started on a free port of its own (*port).
// Null with *error set when the node list or the start failed; nodesName names the nodes in it.
std::unique_ptr<BenchService> StartServiceOver(Lab& lab, const std::vector<uint16_t>& ports,
                                               int count, const char* nodesName, uint16_t* port,
                                               std::string* error) {
  *error = SetNodeList(lab, ports, count);
  if (!error->empty()) {
    *error = "node list: " + *error;
    return nullptr;
  }
  auto program = std::make_unique<BenchService>();
  *port = testfixtures::FreeLoopbackPort();
  *error = program->Start(*port);
  if (!error->empty()) {
    *error = "service with " + std::to_string(count) + " " + nodesName + ": " + *error;
    return nullptr;
  }
  return program;
}

std::string MeasureWithNodes(Lab& lab, int nodes, const BenchOptions& options,
                             BenchResults* results) {
  std::string error;
  uint16_t port = 0;
  std::unique_ptr<BenchService> program =
      StartServiceOver(lab, NodePorts(lab), nodes, "nodes", &port, &error);
  if (program == nullptr) return error;
  ServicePath service(port);
  MeasureReadLatency(lab, service, nodes, options.iterations, results);
  MeasureThroughput(lab, service, nodes, options.iterations, results);
  MeasureStream(lab, service, *program, nodes, options.bigRequests, results);
  error = MeasureEnrolment(lab, service, nodes, options.iterations, results);
  program->RequestStop();
  lab.stopped.emplace_back("the service with " + std::to_string(nodes) + " nodes",
                           std::move(program));
  return error;
}

// Searches through the service over 1 to 128 light nodes: fake nodes in this process that answer
// every search at once with one hit (the first node the best one, the searched subject with score
// 1000) and every count with 0.
std::string MeasureNodeSweep(Lab& lab, const BenchOptions& options, BenchResults* results) {
  const Subject& wanted = Pick(lab, 0);
  std::vector<std::unique_ptr<testfixtures::FakeNode>> nodes;
  std::vector<uint16_t> ports;
  for (int i = 0; i < kSweepNodes; ++i) {
    auto node = std::make_unique<testfixtures::FakeNode>();
    if (!node->IsListening()) return "light node " + std::to_string(i) + " is not listening";
    const std::string hit =
        i == 0 ? wanted.dId + "," + wanted.oId + ",1000," : "light" + std::to_string(i) + ",O,500,";
    node->SetStanding(nodeproto::kSearchRequest, testfixtures::FakeReply::SearchResult(1, hit));
    node->SetStanding(nodeproto::kHowManyRequest, testfixtures::FakeReply::HowManyResult("0"));
    ports.push_back(node->Port());
    nodes.push_back(std::move(node));
  }
  DirectPath persistent(ports[0]);
  DirectPath fresh(ports[0], Connection::kNewPerRequest);
  for (int count : kSweepNodeCounts) {
    std::string error;
    uint16_t port = 0;
    std::unique_ptr<BenchService> program =
        StartServiceOver(lab, ports, count, "light nodes", &port, &error);
    if (program == nullptr) return error;
    ServicePath service(port);
    results->sweep.push_back({"search", count,
                              MeasureRotated(options.iterations, kWarmUpCalls,
                                             {[&](int) { return service.Search(wanted); },
                                              [&](int) { return persistent.Search(wanted); },
                                              [&](int) { return fresh.Search(wanted); }})});
    program->RequestStop();
    // The light nodes live in this function: the service ends before they do.
    error = program->WaitForEnd(kServiceEndMs);
    if (!error.empty()) {
      results->notes.push_back("the service with " + std::to_string(count) + " light nodes " +
                               error);
    }
  }
  return "";
}

// A service that did not end cleanly after its stop, or that wrote errors to its event log.
void NoteServiceEnds(Lab& lab, BenchResults* results) {
  for (auto& [name, service] : lab.stopped) {
    std::string end = service->WaitForEnd(kServiceEndMs);
    if (!end.empty()) results->notes.push_back(name + " " + end);
    std::string events = service->Events();
    size_t errors = 0;
    for (size_t at = events.find(" ERROR "); at != std::string::npos;
         at = events.find(" ERROR ", at + 1)) {
      ++errors;
    }
    if (errors > 0) {
      results->notes.push_back(name + " wrote " + std::to_string(errors) +
                               " error events: " + events.substr(events.find(" ERROR ")));
    }
  }
}

}  // namespace

std::string RunBench(const BenchOptions& options, BenchResults* results) {
  Lab lab;
  if (!lab.database.error().empty()) return "database: " + lab.database.error();
  std::string error = lab.database.Execute(std::string("INSERT INTO Z7_FR_Record VALUES ('") +
                                           kDeleteDid + "', '" + kDeleteOid + "', 1)");
  if (error.empty()) error = StartNodes(lab, options);
  for (int nodes : kNodeCounts) {
    if (!error.empty()) break;
    error = MeasureWithNodes(lab, nodes, options, results);
  }
  if (error.empty()) error = MeasureNodeSweep(lab, options, results);
  if (error.empty()) {
    results->databaseCalls = options.databaseCalls;
    results->database = MeasureDatabaseCost(options.databaseCalls, lab.database);
  }
  NoteServiceEnds(lab, results);
  return error;
}

}  // namespace bench
