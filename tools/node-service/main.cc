// rovuzavevu-node: the reference Node Service. See node_options.cc for its command line and
// request_handler.h for what it answers.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>

#include "platform/clock.h"
#include "platform/signals.h"
#include "tools/node-service/face_engine.h"
#include "tools/node-service/gallery.h"
#include "tools/node-service/node_log.h"
#include "tools/node-service/node_options.h"
#include "tools/node-service/node_server.h"
#include "tools/node-service/record_table.h"

namespace {

constexpr uint32_t kStopPollMs = 100;
constexpr int kUsageExit = 2;
constexpr int kStartFailureExit = 1;

std::atomic<bool> g_stopRequested{false};

int Serve(const nodeservice::NodeOptions& options) {
  std::string error;
  std::vector<std::string> notices;
  std::shared_ptr<nodeservice::Gallery> gallery =
      nodeservice::Gallery::Open(options.galleryPath, &error, &notices);
  for (const std::string& notice : notices) nodeservice::LogLine(notice);
  size_t count = 0;
  if (gallery == nullptr || !gallery->Count(&count, &error)) {
    nodeservice::LogLine("cannot open the gallery: " + error);
    return kStartFailureExit;
  }
  size_t analysers = options.analysers;
  if (analysers == 0) analysers = std::max(1u, std::thread::hardware_concurrency());
  std::shared_ptr<nodeservice::FaceEngine> faces = nodeservice::FaceEngine::Load(
      {options.descriptorModel, options.landmarkModel}, analysers, &error);
  if (faces == nullptr) {
    nodeservice::LogLine("cannot load the face models: " + error);
    return kStartFailureExit;
  }
  std::shared_ptr<nodeservice::RecordTable> records;
  if (!options.dataSource.empty()) {
    records = std::make_shared<nodeservice::RecordTable>(
        nodeservice::RecordTableSettings{options.dataSource, options.bucket}, gallery);
  }
  nodeservice::NodeServer server(gallery, faces, records);
  if (!server.Start({options.port, options.allAddresses}, &error)) {
    nodeservice::LogLine("cannot listen on port " + std::to_string(options.port) + ": " + error);
    return kStartFailureExit;
  }
  std::string address = options.allAddresses ? "0.0.0.0" : "127.0.0.1";
  std::string listening = "listening on " + address + ":" + std::to_string(server.port());
  printf("%s\n", listening.c_str());
  fflush(stdout);
  nodeservice::LogLine(listening + ", gallery " + options.galleryPath + " with " +
                       std::to_string(count) + " templates");
  // The record table is opened beside the requests, so that a database that is slow to answer
  // does not keep the node from listening; enrolments and deletions wait for it.
  std::atomic<bool> opened{records == nullptr};
  std::thread opener;
  if (records != nullptr) {
    opener = std::thread([&records, &options, &opened] {
      std::string why;
      std::string name = "record table: bucket " + std::to_string(options.bucket) +
                         ", data source " + options.dataSource;
      if (records->Open(&why)) {
        nodeservice::LogLine(name + ", settled");
      } else {
        nodeservice::LogLine(name + " cannot be reached (" + why +
                             "); enrolments and deletions are refused until it can");
      }
      opened = true;
    });
  }
  while (!g_stopRequested) platform::Sleep(kStopPollMs);
  nodeservice::LogLine("stopping");
  server.RequestStop();
  if (!server.WaitUntilStopped(nodeservice::NodeServer::kDrainMs)) {
    nodeservice::LogLine("stopped; requests still running were cut off");
    fflush(stdout);
    std::_Exit(0);  // the remaining threads still use the gallery: end without destructors
  }
  if (!opened) {
    nodeservice::LogLine("stopped while the record table was still being opened");
    fflush(stdout);
    std::_Exit(0);  // the opening thread still uses the session: end without destructors
  }
  if (opener.joinable()) opener.join();
  nodeservice::LogLine("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  nodeservice::NodeOptions options;
  std::string error;
  if (!nodeservice::ParseNodeOptions(argc - 1, argv + 1, &options, &error)) {
    fprintf(stderr, "rovuzavevu-node: %s\n\n%s", error.c_str(), nodeservice::NodeUsage().c_str());
    return kUsageExit;
  }
  if (options.help) {
    printf("%s", nodeservice::NodeUsage().c_str());
    return 0;
  }
  // Before any other thread starts, so that every thread leaves the stop signals to this one.
  if (!platform::StartControlSignalThread([](uint32_t control) {
        if (control == platform::kControlStop) g_stopRequested = true;
      })) {
    nodeservice::LogLine("cannot install the signal handling");
    return kStartFailureExit;
  }
  try {
    return Serve(options);
  } catch (const std::exception& failure) {  // in practice: no memory for a large gallery
    nodeservice::LogLine(std::string("cannot run: ") + failure.what());
    return kStartFailureExit;
  }
}
