// The rovuzavevu-node program as a user runs it: started with its command line, spoken to over
// loopback, stopped with signals and killed in the middle of its work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/durable_file.h"
#include "platform/test_support.h"
#include "tools/node-service/node_test_client.h"
#include "tools/node-service/test_images.h"

// posix_spawn is given this process's environment, so the child sees the same variables as the
// test.
extern char** environ;

namespace nodeservice {
namespace {

using testing::CodeOf;
using testing::RawNodeClient;
using testing::TextAt;

// One run of the program: standard output through a pipe, standard error into a file.
class NodeProcess {
 public:
  // Every NodeProcess built in one test gets the same log path. Because standard error is opened
  // for appending, Log() collects the lines of every run in that test.
  explicit NodeProcess(const std::string& logPath) : logPath_(logPath) {}
  // If the program is still running, it is killed and reaped so no process outlives the test. A
  // pid_ of -1 marks a program that never started, has already been reaped, or has exited.
  ~NodeProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) close(output_);
  }

  // Standard output goes to a pipe and standard error to the log file, opened in the child with
  // mode 0600. Returns false when the spawn fails, leaving pid_ at -1.
  bool Start(const std::vector<std::string>& arguments) {
    int pipeEnds[2];
    // O_CLOEXEC keeps both pipe ends out of the child. The dup2 onto descriptor 1 makes a
    // descriptor without that flag, so only the child's standard output stays open.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    std::vector<std::string> all{NODE_SERVICE_PROGRAM};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of all, so all must outlive the posix_spawn call.
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int result = posix_spawn(&pid_, NODE_SERVICE_PROGRAM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its copy of the write end. After that, the child holds the only writer,
    // and a read sees end of file once the child exits.
    close(pipeEnds[1]);
    output_ = pipeEnds[0];
    if (result != 0) pid_ = -1;
    return result == 0;
  }

  // The first line on standard output, or "" when none came within the time.
  std::string FirstLine(int milliseconds = 60000) {
    // Reads one byte at a time so nothing past the first newline is taken from the pipe. Polling
    // in 100 ms slices keeps the deadline even when the program writes nothing.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd wait{output_, POLLIN, 0};
      if (poll(&wait, 1, 100) <= 0) continue;
      char c;
      // End of file or a read error ends the wait early, and the result is "".
      if (read(output_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return "";
  }

  // The port of a "listening on 127.0.0.1:PORT" first line, 0 when the line is not that.
  uint16_t ListeningPort() {
    std::string line = FirstLine();
    const std::string prefix = "listening on 127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) return 0;
    return static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
  }

  void Signal(int signal) { kill(pid_, signal); }

  // The exit code, or -1 when it did not exit normally within the time.
  int ExitCode(int milliseconds = 20000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // An exit by signal, such as after KillHard, counts as -1, the same as a timeout.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  // SIGKILL cannot be caught, so the program gets no chance to finish or log. This is how the
  // tests model a crash in the middle of work.
  void KillHard() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string logPath_;
  pid_t pid_ = -1;
  int output_ = -1;
};

class NodeProcessTest : public ::testing::Test {
 protected:
  // Removes the temporary file so each test starts without a gallery and the program creates it.
  NodeProcessTest() { platform::RemoveFileIfPresent(gallery_.path(), nullptr); }

  std::vector<std::string> Arguments() const {
    // Port 0 lets the program pick a free port, which ListeningPort then reads from the first
    // line.
    return {"--port", "0", "--gallery", gallery_.path()};
  }
  std::string Log() const { return log_.Read(); }
  const std::string& logPath() const { return log_.path(); }
  const std::string& galleryPath() const { return gallery_.path(); }

 private:
  platform::testing::TempFile gallery_;
  platform::testing::TempFile log_;
};

// Three image encodings, built once and shared by every test, chosen by which modulo 3. For
// example, Face(15) and Face(0) are the first, and Face(2) is the third.
const std::string& Face(int which) {
  static const std::string faces[] = {
      testing::EncodeBmp(testing::FaceImage(1, {.pixels = 120}), {}),
      testing::FaceJpeg(2, {.pixels = 120}),
      testing::EncodeBmp(testing::FaceImage(4, {.pixels = 120}), {8, true, false, false}),
  };
  return faces[which % 3];
}

TEST_F(NodeProcessTest, StopSignalsEndTheProgramWithExitCode0AndTheGalleryRemains) {
  // Each signal gets a fresh process on the same gallery. The second run therefore also proves
  // that the first run's enrolment was reopened intact.
  for (int signal : {SIGTERM, SIGINT}) {
    NodeProcess node(logPath());
    ASSERT_TRUE(node.Start(Arguments()));
    uint16_t port = node.ListeningPort();
    ASSERT_NE(port, 0) << Log();
    RawNodeClient client;
    ASSERT_TRUE(client.Connect(port));
    // The O_ID is built from the signal number, so the two rounds enrol different ids. That is why
    // the log line below names "O15", the SIGTERM round's id.
    std::string oId = "O" + std::to_string(signal);
    EXPECT_EQ(CodeOf(client.Call(testing::EnrollRequest("D", oId, Face(signal)))),
              nodeproto::kEnrolled);
    node.Signal(signal);
    EXPECT_EQ(node.ExitCode(), 0) << strsignal(signal);
  }
  std::string log = Log();
  EXPECT_NE(log.find("rovuzavevu-node: request 140 D_ID \"D\" O_ID \"O15\" from 127.0.0.1 -> 170"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("rovuzavevu-node: stopped\n"), std::string::npos) << log;

  NodeProcess restarted(logPath());
  ASSERT_TRUE(restarted.Start(Arguments()));
  RawNodeClient client;
  ASSERT_TRUE(client.Connect(restarted.ListeningPort()));
  // Two enrolments, one per round, must be in the gallery after both stops.
  EXPECT_EQ(TextAt(client.Call(testing::HowManyRequest()), 138), "2");
  // "O2" is the SIGINT round's id, and Face(SIGINT) is the same image that round enrolled. The
  // 32-bit value at offset 139 must equal the 1000 passed in the request.
  std::string verified = client.Call(testing::VerifyRequest("D", "O2", Face(SIGINT), 1000));
  EXPECT_EQ(CodeOf(verified), nodeproto::kVerified);
  EXPECT_EQ(testing::Le32At(verified, 139), 1000u);
}

// Enrols without pause on two connections until the program dies; keeps what was acknowledged.
class EnrolmentStream {
 public:
  // Two threads enrol on separate connections. Lane 0 uses even ids and lane 1 odd ids, so the
  // lanes never use the same O_ID. A thread stops at its first failed connect or non-enrolled
  // answer, which is what happens once the program is killed.
  EnrolmentStream(uint16_t port, const std::string& dId) {
    for (int lane = 0; lane < 2; ++lane) {
      threads_.emplace_back([this, port, dId, lane] {
        RawNodeClient client;
        if (!client.Connect(port)) return;
        for (int i = lane;; i += 2) {
          std::string oId = "O" + std::to_string(i);
          if (CodeOf(client.Call(testing::EnrollRequest(dId, oId, Face(i)))) !=
              nodeproto::kEnrolled) {
            return;
          }
          std::lock_guard<std::mutex> hold(lock_);
          // An id is recorded only after its answer has arrived, so acknowledged_ holds exactly
          // the enrolments the program confirmed.
          acknowledged_.push_back(i);
        }
      });
    }
  }
  ~EnrolmentStream() { Join(); }
  // Join must come before Acknowledged is read for the final list. Otherwise a thread could still
  // append after the read.
  void Join() {
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(lock_);
    return acknowledged_.size();
  }
  std::vector<int> Acknowledged() {
    std::lock_guard<std::mutex> hold(lock_);
    return acknowledged_;
  }

 private:
  std::mutex lock_;
  std::vector<int> acknowledged_;
  std::vector<std::thread> threads_;
};

TEST_F(NodeProcessTest, EveryAcknowledgedEnrolmentSurvivesAKillDuringAStreamOfEnrolments) {
  constexpr int kRounds = 3;
  std::vector<std::pair<std::string, int>> acknowledged;
  // Each round kills the program at a higher count (25, 35, then 45) or after 60 seconds. Its D_ID
  // "D0", "D1" or "D2" keeps ids apart across rounds on the one gallery.
  for (int round = 0; round < kRounds; ++round) {
    NodeProcess node(logPath());
    ASSERT_TRUE(node.Start(Arguments()));
    uint16_t port = node.ListeningPort();
    ASSERT_NE(port, 0) << Log();
    std::string dId = "D" + std::to_string(round);
    EnrolmentStream stream(port, dId);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (stream.Count() < 25u + 10u * round && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The kill comes while both lanes are still sending, so a write can be cut off mid-way.
    node.KillHard();
    stream.Join();
    for (int i : stream.Acknowledged()) acknowledged.emplace_back(dId, i);
  }
  // At least 60 acknowledged enrolments over the three rounds ensures the kills happened under
  // load, not after a stall.
  ASSERT_GE(acknowledged.size(), 25u + 35u);

  NodeProcess node(logPath());
  ASSERT_TRUE(node.Start(Arguments()));
  RawNodeClient client;
  ASSERT_TRUE(client.Connect(node.ListeningPort()));
  // Every acknowledged pair must verify against the image it was enrolled with, after the restart
  // reopens the gallery left by three kills.
  for (const auto& [dId, i] : acknowledged) {
    std::string oId = "O" + std::to_string(i);
    std::string verified = client.Call(testing::VerifyRequest(dId, oId, Face(i), 1000));
    ASSERT_EQ(CodeOf(verified), nodeproto::kVerified) << dId << "/" << oId;
    EXPECT_EQ(testing::Le32At(verified, 139), 1000u) << dId << "/" << oId;
  }
  // Each kill may also leave one enrolment per connection that was written but not answered.
  size_t count = std::stoul(TextAt(client.Call(testing::HowManyRequest()), 138));
  EXPECT_GE(count, acknowledged.size());
  // With two connections per round and three rounds, at most six enrolments can be stored but
  // unanswered.
  EXPECT_LE(count, acknowledged.size() + 2 * kRounds);
}

TEST_F(NodeProcessTest, ASecondProgramOnTheSameGalleryOrPortRefusesToStart) {
  NodeProcess first(logPath());
  ASSERT_TRUE(first.Start(Arguments()));
  uint16_t port = first.ListeningPort();
  ASSERT_NE(port, 0);

  // Same arguments as first, so the gallery file is the same. The second program must exit 1
  // because it cannot lock the gallery.
  NodeProcess sameGallery(logPath());
  ASSERT_TRUE(sameGallery.Start(Arguments()));
  EXPECT_EQ(sameGallery.ExitCode(), 1);
  EXPECT_NE(Log().find("cannot open the gallery: lock " + galleryPath() +
                       ": the file is in use by another process"),
            std::string::npos)
      << Log();

  // A separate gallery ensures this start fails only on the port already bound by first.
  platform::testing::TempFile otherGallery;
  NodeProcess samePort(logPath());
  ASSERT_TRUE(samePort.Start({"--port", std::to_string(port), "--gallery", otherGallery.path()}));
  EXPECT_EQ(samePort.ExitCode(), 1);
  EXPECT_NE(Log().find("cannot listen on port " + std::to_string(port) +
                       ": Bind: Address already in use (10048)"),
            std::string::npos)
      << Log();
}

// Usage errors exit 2 and are logged on standard error. --help exits 0 and prints the usage text
// on standard output.
TEST_F(NodeProcessTest, UsageErrorsExit2AndHelpExits0) {
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    const char* logged;  // on standard error
  } cases[] = {
      {{}, 2, "rovuzavevu-node: --port is required"},
      {{"--port", "70000", "--gallery", "g"}, 2, "rovuzavevu-node: --port needs 0..65535"},
      {{"--port", "1", "--gallery"}, 2, "rovuzavevu-node: --gallery needs a value"},
      {{"--port=1"}, 2, "rovuzavevu-node: --gallery is required"},
      {{"--port", "1", "--gallery", "g", "--listen", "10.0.0.1"}, 2, "--listen takes 127.0.0.1"},
      {{"--verbose", "1"}, 2, "rovuzavevu-node: unknown option --verbose"},
      {{"--port", "1", "--gallery", "g", "--bucket", "1"}, 2, "--data-source and --bucket go"},
      {{"--port", "1", "--gallery", "g", "--data-source", "X"}, 2, "--data-source and --bucket"},
      {{"--port", "1", "--gallery", "g", "--data-source", "X", "--bucket", "-1"},
       2,
       "--bucket needs a number 0..2147483647"},
      {{"--port", "1", "--gallery", "g", "--data-source", "X", "--bucket", "2147483648"},
       2,
       "--bucket needs a number 0..2147483647"},
      {{"--help"}, 0, ""},
  };
  for (const Case& c : cases) {
    NodeProcess node(logPath());
    ASSERT_TRUE(node.Start(c.arguments));
    // The first line is read before waiting for the exit. For --help that is the usage text's
    // first line, and for errors it is normally "" after the exit closes the pipe.
    std::string firstLine = node.FirstLine(5000);
    EXPECT_EQ(node.ExitCode(), c.exitCode) << c.logged;
    if (c.exitCode == 0) {
      EXPECT_EQ(firstLine, "usage: rovuzavevu-node --port PORT --gallery FILE [--listen ADDRESS]");
    } else {
      EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    }
  }
}

TEST_F(NodeProcessTest, WithoutItsRecordTableTheNodeServesButRefusesEnrolmentsAndDeletions) {
  NodeProcess node(logPath());
  std::vector<std::string> arguments = Arguments();
  // A data source that cannot exist, so the record table is never reachable.
  arguments.insert(arguments.end(), {"--data-source", "NO_SUCH_DATA_SOURCE", "--bucket", "3"});
  ASSERT_TRUE(node.Start(arguments));
  uint16_t port = node.ListeningPort();
  ASSERT_NE(port, 0) << Log();
  RawNodeClient client;
  ASSERT_TRUE(client.Connect(port));
  // Count requests are still served without the record table.
  EXPECT_EQ(TextAt(client.Call(testing::HowManyRequest()), 138), "0");
  for (const std::string& request :
       {testing::EnrollRequest("D", "O", Face(0)), testing::DeleteRequest("D", "O")}) {
    std::string response = client.Call(request);
    // Both the enrolment and the deletion are answered with an error, and the gallery count stays
    // 0 afterwards.
    EXPECT_EQ(CodeOf(response), nodeproto::kErrorResult);
    EXPECT_EQ(TextAt(response, 138).rfind("The record table Z7_FR_Record cannot be reached", 0), 0u)
        << TextAt(response, 138);
  }
  EXPECT_EQ(TextAt(client.Call(testing::HowManyRequest()), 138), "0");
  node.Signal(SIGTERM);
  EXPECT_EQ(node.ExitCode(), 0);
  EXPECT_NE(Log().find("record table: bucket 3, data source NO_SUCH_DATA_SOURCE cannot be reached"),
            std::string::npos)
      << Log();
}

}  // namespace
}  // namespace nodeservice
