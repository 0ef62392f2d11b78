// TwoNodeStackTest: the whole system as a user meets it, for the tests of a whole stack. Two
// reference Node Services listed in a database of the test's own, the service in compressed time
// (health passes every 15 s instead of every 300 s), two face pictures on disk, and the client
// program to talk to the service.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "db/test_database.h"
#include "tests/service_process.h"
#include "tools/node-service/test_images.h"

namespace testfixtures {

constexpr uint32_t kTimeScale = 20;  // health passes every 15 s instead of every 300 s
constexpr uint32_t kStartMs = 60000;
constexpr uint32_t kHealthMs = 90000;
constexpr const char* kServerStarted = "Server started.  Listening for client connections.";

class TwoNodeStackTest : public ::testing::Test {
 protected:
  TwoNodeStackTest() = default;
  // Each node started with the extra arguments given.
  TwoNodeStackTest(std::vector<std::string> nodeAArguments, std::vector<std::string> nodeBArguments)
      : nodeA_(std::move(nodeAArguments)), nodeB_(std::move(nodeBArguments)) {}

  void SetUp() override {
    ASSERT_EQ(database_.error(), "");
    ASSERT_FALSE(folder_.path().empty());
    for (NodeServiceProcess* node : {&nodeA_, &nodeB_}) ASSERT_EQ(node->Start(), "");
    port_ = FreeLoopbackPort();
    database_.sources().WriteRegistryValues(ServiceRegistryValues(port_, 700, folder_.path()));
    ASSERT_EQ(database_.Execute("INSERT INTO qor_node (list_order, host, port) VALUES (1, "
                                "'127.0.0.1', " +
                                std::to_string(nodeA_.port()) + "), (2, '127.0.0.1', " +
                                std::to_string(nodeB_.port()) + ")"),
              "");
    alice_ = WriteFace("alice.jpg", 0);
    bob_ = WriteFace("bob.jpg", 3);
    ASSERT_EQ(service_.Start(), "");
    ASSERT_TRUE(service_.WaitForEvent(kServerStarted, kStartMs)) << service_.Events();
  }

  // A photo of one of the test photos' people (nodeservice::testing::kPeople).
  std::string WriteFace(const std::string& name, int person) {
    std::string path = folder_.File(name);
    std::ofstream(path, std::ios::binary)
        << nodeservice::testing::FaceJpeg(person, {.pixels = 160});
    return path;
  }

  // Runs the client against the service; fails the test when it did not finish.
  ClientRun Client(std::vector<std::string> arguments) {
    arguments.push_back("--port");
    arguments.push_back(std::to_string(port_));
    ClientRun run = RunClient(arguments);
    EXPECT_TRUE(run.finished) << arguments[0];
    return run;
  }

  // The client's output of a subcommand that must succeed.
  std::string Succeed(const std::vector<std::string>& arguments) {
    ClientRun run = Client(arguments);
    EXPECT_EQ(run.exitCode, 0) << arguments[0] << ": " << run.errors << run.output;
    return run.output;
  }

  // The node-status table row of a node: "127.0.0.1  <port>  <records>  <online>".
  std::string StatusRowOf(const NodeServiceProcess& node) {
    std::string table = Succeed({"status"});
    size_t at = table.find(std::to_string(node.port()));
    if (at == std::string::npos) return "";
    size_t end = table.find('\n', at);
    return table.substr(at, end - at);
  }

  bool WaitForOnline(const NodeServiceProcess& node, bool online) {
    int64_t deadline = RealMilliseconds() + kHealthMs;
    while (RealMilliseconds() < deadline) {
      std::string row = StatusRowOf(node);
      if (row.size() >= 3 && row.ends_with(online ? "yes" : "no")) return true;
      service_.WaitForEvent("never written", 500);
    }
    return false;
  }

  db::testing::ScratchDatabase database_;
  platform::testing::TempFolder folder_;
  NodeServiceProcess nodeA_;
  NodeServiceProcess nodeB_;
  ServiceProcess service_{ServiceProcess::Options{ServiceProcess::Mode::kManaged, kTimeScale}};
  uint16_t port_ = 0;
  std::string alice_;
  std::string bob_;
};

}  // namespace testfixtures
