// Runs the real rovuzavevu-client against a small loopback service in the test that answers one
// canned response and records the request it received.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "net/socket_client.h"
#include "net/socket_test_peer.h"
#include "platform/clock.h"
#include "platform/test_support.h"
#include "tools/client/client_cli.h"
#include "tools/client/client_format.h"
#include "tools/client/client_request.h"

namespace client {
namespace {

using Bytes = std::vector<uint8_t>;
using platform::testing::TempFile;

Bytes ToBytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// A response frame: length in network byte order, code, 100 reserved zero bytes, body.
std::string ResponseFrame(uint8_t code, const std::string& body) {
  uint32_t length = static_cast<uint32_t>(101 + body.size());
  std::string frame;
  for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>(length >> shift);
  frame += static_cast<char>(code);
  frame.append(100, '\0');
  return frame + body;
}

// One connection: it reads the request frame (unless told not to read), then sends its canned
// bytes and closes.
class CannedService {
 public:
  enum class Mode { kAnswer, kNeverAnswer, kNeverRead };

  explicit CannedService(std::string response, Mode mode = Mode::kAnswer)
      : response_(std::move(response)), mode_(mode) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~CannedService() { Stop(); }

  uint16_t port() const { return listener_.port(); }
  std::string PortText() const { return std::to_string(port()); }
  // The request frame as received (length prefix included); call after the client ended.
  Bytes Request() {
    Stop();
    return request_;
  }
  void Stop() {
    stop_ = true;
    if (!thread_.joinable()) return;
    if (!accepted_) {
      // The client never came (it failed before connecting): a connection of our own ends the
      // accept, and closing it at once ends the read.
      net::SocketClient poke;
      poke.Connect("127.0.0.1", port());
    }
    thread_.join();
  }

 private:
  bool ReceiveExactly(net::SocketClient& peer, size_t length) {
    size_t start = request_.size();
    request_.resize(start + length);
    size_t done = 0;
    while (done < length) {
      int32_t count =
          peer.Receive(request_.data() + start + done, static_cast<int32_t>(length - done));
      if (count <= 0) {
        request_.resize(start + done);  // keep only what arrived
        return false;
      }
      done += static_cast<size_t>(count);
    }
    return true;
  }

  void ReadRequest(net::SocketClient& peer) {
    if (!ReceiveExactly(peer, 4)) return;
    uint32_t length = request_[0] << 24 | request_[1] << 16 | request_[2] << 8 | request_[3];
    if (length <= 8 * 1024 * 1024) ReceiveExactly(peer, length);
  }

  void Serve() {
    platform::SocketHandle accepted = listener_.Accept();
    accepted_ = true;
    if (accepted == platform::kInvalidSocket) return;
    net::SocketClient peer(accepted);
    peer.SetReceiveTimeout(10000);  // a test never hangs on a client that went quiet
    if (mode_ == Mode::kNeverRead) {
      while (!stop_) platform::Sleep(10);
      return;
    }
    ReadRequest(peer);
    if (mode_ == Mode::kNeverAnswer) {
      char byte;
      peer.Receive(&byte, 1);  // until the client gives up and closes
      return;
    }
    peer.Send(response_.data(), static_cast<int32_t>(response_.size()));
  }

  net::testing::LoopbackListener listener_;
  std::string response_;
  Mode mode_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> accepted_{false};
  Bytes request_;
  std::thread thread_;
};

struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs the program through the shell; the registry is a file that does not exist unless the
// test names one, so the machine's settings never leak in.
RunResult RunClient(const std::vector<std::string>& args,
                    const std::string& registry = "/nonexistent/registry.reg") {
  TempFile out;
  TempFile err;
  TempFile code;
  std::string command =
      "ROVUZAVEVU_REGISTRY=" + ShellQuoted(registry) + " " + ShellQuoted(CLIENT_PROGRAM);
  for (const std::string& arg : args) command += " " + ShellQuoted(arg);
  command += " >" + ShellQuoted(out.path()) + " 2>" + ShellQuoted(err.path()) + "; echo $? >" +
             ShellQuoted(code.path());
  RunResult result;
  if (std::system(command.c_str()) != 0) return result;
  result.exitCode = std::atoi(code.Read().c_str());
  result.out = out.Read();
  result.err = err.Read();
  return result;
}

Bytes ExpectedFrame(const ClientRequest& request) {
  EncodedRequest encoded = EncodeRequest(request);
  EXPECT_TRUE(encoded.ok) << encoded.error;
  return encoded.frame;
}

TEST(ClientProgramTest, CountPrintsTheRecords) {
  CannedService service(ResponseFrame(174, "1234"));
  RunResult result = RunClient({"count", "--port", service.PortText()});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "records: 1234\n");
  EXPECT_EQ(result.err, "");
  ClientRequest request;
  request.kind = frontend::kHowMany;
  EXPECT_EQ(service.Request(), ExpectedFrame(request));
}

TEST(ClientProgramTest, SearchWithEyesSendsTheImageAndPrintsTheHits) {
  std::string image("\xFF\xD8jpeg-bytes\x00\xFF\xD9", 15);
  TempFile imageFile(image);
  CannedService service(ResponseFrame(173,
                                      "\x02"
                                      "A1,B1,87,A2,B2,75,"));
  RunResult result =
      RunClient({"search", "--image", imageFile.path(), "--eyes", "10,20,-1,40", "--d-id", "who",
                 "--host", "127.0.0.1", "--port", service.PortText(), "--timeout", "30"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out,
            "rank  D_ID  O_ID  score\n"
            "   1  A1    B1       87\n"
            "   2  A2    B2       75\n");
  ClientRequest request;
  request.kind = frontend::kSearchWithEyes;
  request.dId = "who";
  request.eyes1 = {10, 20, 0xFFFFFFFF, 40};
  request.image1 = ToBytes(image);
  EXPECT_EQ(service.Request(), ExpectedFrame(request));
}

TEST(ClientProgramTest, SearchListSendsTheListFile) {
  TempFile imageFile("BM-image");
  TempFile listFile("O1,O2");
  CannedService service(ResponseFrame(173, std::string(1, '\0')));
  RunResult result = RunClient({"search-list", "--image", imageFile.path(), "--list-file",
                                listFile.path(), "--port", service.PortText()});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "no hits\n");
  ClientRequest request;
  request.kind = frontend::kSearchAgainstList;
  request.image1 = ToBytes("BM-image");
  request.filterList = "O1,O2";
  EXPECT_EQ(service.Request(), ExpectedFrame(request));
}

TEST(ClientProgramTest, StatusPrintsTheNodeTable) {
  std::string body(33665, '\0');
  body[0] = 1;
  body.replace(1, 8, "10.0.0.7");
  body[1 + 256] = static_cast<char>(0x89);  // port 5001
  body[1 + 257] = 0x13;
  body[1 + 258] = 12;
  body[1 + 262] = 1;
  CannedService service(ResponseFrame(185, body));
  RunResult result = RunClient({"status", "--port", service.PortText()});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out,
            "host      port  records  online\n"
            "10.0.0.7  5001       12  yes\n");
}

TEST(ClientProgramTest, VerifyWithoutAMatchSucceeds) {
  TempFile imageFile("BM-image");
  CannedService service(ResponseFrame(171, std::string("\0\xFF\xFF\xFF\xFF", 5)));
  RunResult result = RunClient({"verify", "--d-id", "d", "--o-id", "o", "--image", imageFile.path(),
                                "--port", service.PortText()});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "match: no\nscore: -1\n");
}

TEST(ClientProgramTest, ErrorResponsesExitWithOneAndTheirText) {
  std::string field = "Compare failed on every node";
  field.resize(256, '\0');
  TempFile imageFile("BM-image");
  struct Case {
    std::string response;
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {ResponseFrame(255, "No Matching Nodes Available"),
       {"delete", "--d-id", "d", "--o-id", "o"},
       "No Matching Nodes Available"},
      {ResponseFrame(255, field),
       {"compare", "--image1", imageFile.path(), "--image2", imageFile.path()},
       "Compare failed on every node"},
  };
  for (const Case& c : cases) {
    CannedService service(c.response);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--port", service.PortText()});
    RunResult result = RunClient(args);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "rovuzavevu-client: the service answered: " + c.text + "\n");
  }
}

TEST(ClientProgramTest, TransportFailuresExitWithThree) {
  struct Case {
    std::string response;
    CannedService::Mode mode;
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {"", CannedService::Mode::kAnswer, {"count"}, "without a response"},
      {ResponseFrame(172, ""), CannedService::Mode::kAnswer, {"count"}, "malformed response"},
      {"\xFF\xFF\xFF\xFF", CannedService::Mode::kAnswer, {"count"}, "malformed response"},
      {ResponseFrame(174, "1234").substr(0, 50),
       CannedService::Mode::kAnswer,
       {"count"},
       "closed the connection after"},
      {"",
       CannedService::Mode::kNeverAnswer,
       {"status", "--timeout", "1"},
       "Connection timed out (10060)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CannedService service(c.response, c.mode);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--port", service.PortText()});
    RunResult result = RunClient(args);
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(c.text), std::string::npos) << result.err;
  }
}

TEST(ClientProgramTest, RefusedConnectionExitsWithThree) {
  RunResult result = RunClient({"count", "--port", std::to_string(net::testing::RefusingPort())});
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_NE(result.err.find("connecting to 127.0.0.1"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("(10061)"), std::string::npos) << result.err;
}

// A service that never reads: the send stalls once the socket buffers are full, which only the
// watchdog can end.
TEST(ClientProgramTest, WatchdogEndsAStalledSend) {
  TempFile imageFile(std::string(64 * 1024 * 1024, 'x'));
  CannedService service("", CannedService::Mode::kNeverRead);
  RunResult result = RunClient({"enroll", "--d-id", "d", "--o-id", "o", "--image", imageFile.path(),
                                "--timeout", "1", "--port", service.PortText()});
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(result.err, "rovuzavevu-client: no complete exchange within 1 s\n");
}

TEST(ClientProgramTest, PortComesFromTheRegistryFile) {
  CannedService service(ResponseFrame(174, "7"));
  char value[9];
  snprintf(value, sizeof value, "%08x", service.port());
  TempFile registry(
      "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\HBX_Z7_Rovuzavevu]\n\"Port\"=dword:" +
      std::string(value) + "\n");
  RunResult result = RunClient({"count"}, registry.path());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "records: 7\n");
}

TEST(ClientProgramTest, UsageErrorsExitWithTwoAndSendNothing) {
  std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"count", "--bogus", "1"},
      {"delete", "--d-id", std::string(50, 'x'), "--o-id", "o"},
      {"enroll", "--d-id", "d", "--o-id", "o", "--image", "/nonexistent/face.jpg"},
  };
  for (auto args : cases) {
    CannedService service(ResponseFrame(172, ""));
    if (!args.empty()) args.insert(args.end(), {"--port", service.PortText()});
    RunResult result = RunClient(args);
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("rovuzavevu-client: ", 0), 0u) << result.err;
    EXPECT_TRUE(service.Request().empty());
  }
}

TEST(ClientProgramTest, NoPortAnywhereIsAUsageError) {
  RunResult result = RunClient({"count"});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.err.find("give --port"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("/nonexistent/registry.reg"), std::string::npos) << result.err;
}

TEST(ClientProgramTest, HelpOnEverySubcommandAndAtTheTop) {
  RunResult top = RunClient({"--help"});
  EXPECT_EQ(top.exitCode, 0);
  EXPECT_EQ(top.out, TopLevelHelp());
  for (const std::string& name : SubcommandNames()) {
    RunResult result = RunClient({name, "--help"});
    EXPECT_EQ(result.exitCode, 0) << name;
    EXPECT_EQ(result.out, SubcommandHelp(name)) << name;
    EXPECT_EQ(result.err, "") << name;
  }
}

}  // namespace
}  // namespace client
