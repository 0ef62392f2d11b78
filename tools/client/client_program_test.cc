// Runs the real rovuzavevu-client against a small loopback service in the test that answers one
// canned response and records the request it received.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>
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

// Copies the text's bytes one for one, for comparing with encoded frames.
Bytes ToBytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// A response frame: length in network byte order, code, 100 reserved zero bytes, body.
std::string ResponseFrame(uint8_t code, const std::string& body) {
  // The length counts what follows the prefix: one code byte, 100 reserved bytes and the body, so
  // a body of "1234" gives 105, sent as 00 00 00 69.
  uint32_t length = static_cast<uint32_t>(101 + body.size());
  std::string frame;
  // Shifts of 24, 16, 8 and 0 emit the length's bytes most significant first.
  for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>(length >> shift);
  frame += static_cast<char>(code);
  frame.append(100, '\0');
  return frame + body;
}

// One connection: it reads the request frame (unless told not to read), then sends its canned
// bytes and closes.
class CannedService {
 public:
  // kAnswer reads the request and sends the canned bytes; kNeverAnswer reads the request and then
  // waits without answering; kNeverRead accepts but never reads, so the client's send can fill the
  // socket buffers and stall.
  enum class Mode { kAnswer, kNeverAnswer, kNeverRead };

  using Family = net::testing::LoopbackListener::Family;

  explicit CannedService(std::string response, Mode mode = Mode::kAnswer,
                         Family family = Family::kIpv4)
      : listener_(family), response_(std::move(response)), mode_(mode), family_(family) {
    // A listener that failed to open starts no thread, and Stop then has nothing to join;
    // IsListening lets a test skip in that case.
    if (listener_.IsListening()) thread_ = std::thread([this] { Serve(); });
  }
  bool IsListening() const { return listener_.IsListening(); }
  ~CannedService() { Stop(); }

  uint16_t port() const { return listener_.port(); }
  std::string PortText() const { return std::to_string(port()); }
  // The request frame as received (length prefix included); call after the client ended.
  Bytes Request() {
    // Joining the serving thread first means request_ is complete and no longer being written when
    // it is returned.
    Stop();
    return request_;
  }
  // A second call, such as the destructor's after Request, finds the thread no longer joinable and
  // returns.
  void Stop() {
    // stop_ is set before the join so that a kNeverRead loop sees it and returns.
    stop_ = true;
    if (!thread_.joinable()) return;
    if (!accepted_) {
      // The client never came (it failed before connecting): a connection of our own ends the
      // accept, and closing it at once ends the read.
      platform::SocketHandle poke =
          platform::SocketConnectHost(family_ == Family::kIpv6 ? "::1" : "127.0.0.1", port());
      // The poke is accepted as if it were the client; reading its length prefix then fails on the
      // closed connection, so request_ stays empty and the tests can check that nothing was sent.
      if (poke != platform::kInvalidSocket) platform::SocketClose(poke);
    }
    thread_.join();
  }

 private:
  bool ReceiveExactly(net::SocketClient& peer, size_t length) {
    // Appends to request_, so the length prefix and the body end up in one vector in arrival
    // order.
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
    // The four prefix bytes are read most significant first, the same order ResponseFrame writes.
    uint32_t length = request_[0] << 24 | request_[1] << 16 | request_[2] << 8 | request_[3];
    // A claimed length over 8 MiB is not read at all, so a bad prefix cannot make the test
    // allocate or wait for that much.
    if (length <= 8 * 1024 * 1024) ReceiveExactly(peer, length);
  }

  void Serve() {
    platform::SocketHandle accepted = listener_.Accept();
    // Set once Accept returns, whether for the client or for Stop's own connection, so Stop pokes
    // only while the accept may still be waiting.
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
      // The result is ignored; this only waits until the client closes or the 10-second receive
      // time-out passes.
      peer.Receive(&byte, 1);  // until the client gives up and closes
      return;
    }
    // The whole canned text goes out as it is, with no framing added, so a test can send an empty,
    // truncated or malformed frame.
    peer.Send(response_.data(), static_cast<int32_t>(response_.size()));
  }

  net::testing::LoopbackListener listener_;
  std::string response_;
  Mode mode_;
  Family family_;
  // stop_ and accepted_ are shared between the test thread and the serving thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::atomic<bool> accepted_{false};
  // Written only by the serving thread; read by Request after the join.
  Bytes request_;
  std::thread thread_;
};

struct RunResult {
  // -1 remains when the shell command itself failed, which keeps that case apart from any exit
  // code of the client.
  int exitCode = -1;
  std::string out;
  std::string err;
};

std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  // Each single quote becomes '\'' (close the quoting, an escaped quote, reopen), so it's turns
  // into 'it'\''s'; every other byte stays literal inside the quotes.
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
  // The client's exit code is saved by echo $?, because std::system returns the status of the last
  // command, which is the echo.
  command += " >" + ShellQuoted(out.path()) + " 2>" + ShellQuoted(err.path()) + "; echo $? >" +
             ShellQuoted(code.path());
  RunResult result;
  // A nonzero status here means the shell or the echo failed, not the client.
  if (std::system(command.c_str()) != 0) return result;
  // The code file holds the number and a newline; atoi stops at the newline.
  result.exitCode = std::atoi(code.Read().c_str());
  result.out = out.Read();
  result.err = err.Read();
  return result;
}

Bytes ExpectedFrame(const ClientRequest& request) {
  EncodedRequest encoded = EncodeRequest(request);
  // Reported at the caller's test, so a request that cannot be encoded is not mistaken for a frame
  // that differs.
  EXPECT_TRUE(encoded.ok) << encoded.error;
  return encoded.frame;
}

// The frame of a search against the list "O1,O2" with the image "BM-image", as the tests' list
// files and image files make it.
Bytes ListSearchFrame() {
  ClientRequest request;
  request.kind = frontend::kSearchAgainstList;
  request.image1 = ToBytes("BM-image");
  request.filterList = "O1,O2";
  return ExpectedFrame(request);
}

TEST(ClientProgramTest, CountPrintsTheRecords) {
  CannedService service(ResponseFrame(174, "1234"));
  RunResult result = RunClient({"count", "--port", service.PortText()});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "records: 1234\n");
  EXPECT_EQ(result.err, "");
  ClientRequest request;
  request.kind = frontend::kHowMany;
  // The count request carries only its kind, so the received frame must equal the encoding of a
  // request with nothing else set.
  EXPECT_EQ(service.Request(), ExpectedFrame(request));
}

TEST(ClientProgramTest, SearchWithEyesSendsTheImageAndPrintsTheHits) {
  // The explicit length 15 keeps the embedded zero byte, at which a plain C-string constructor
  // would stop.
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
  // The -1 given on the command line is sent as the unsigned 32-bit 0xFFFFFFFF.
  request.eyes1 = {10, 20, 0xFFFFFFFF, 40};
  request.image1 = ToBytes(image);
  EXPECT_EQ(service.Request(), ExpectedFrame(request));
}

TEST(ClientProgramTest, SearchListSendsTheListFile) {
  TempFile imageFile("BM-image");
  TempFile listFile("O1,O2");
  // A single zero byte is a hit count of 0, printed as the empty table's text.
  CannedService service(ResponseFrame(173, std::string(1, '\0')));
  RunResult result = RunClient({"search-list", "--image", imageFile.path(), "--list-file",
                                listFile.path(), "--port", service.PortText()});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "no hits\n");
  EXPECT_EQ(service.Request(), ListSearchFrame());
}

TEST(ClientProgramTest, StatusPrintsTheNodeTable) {
  // 33665 is 1 + 128 × 263: a count byte, then entries of 263 bytes. As written here, the fields
  // start, counted after the count byte, at 0 (host, 256 bytes), 256 (port), 258 (records) and 262
  // (online).
  std::string body(33665, '\0');
  body[0] = 1;
  body.replace(1, 8, "10.0.0.7");
  // The port is stored low byte first: 0x89 + 0x13 × 256 = 137 + 4864 = 5001.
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
  // A flag byte of 0, then score bytes FF FF FF FF read as the 32-bit -1; no match still exits 0.
  CannedService service(ResponseFrame(171, std::string("\0\xFF\xFF\xFF\xFF", 5)));
  RunResult result = RunClient({"verify", "--d-id", "d", "--o-id", "o", "--image", imageFile.path(),
                                "--port", service.PortText()});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "match: no\nscore: -1\n");
}

TEST(ClientProgramTest, ErrorResponsesExitWithOneAndTheirText) {
  std::string field = "Compare failed on every node";
  // The error text arrives here as a 256-byte field padded with zero bytes, and the padding must
  // not reach the printed text.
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
    // In human form an error answer writes nothing to standard output; its text goes to standard
    // error after the fixed prefix.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "rovuzavevu-client: the service answered: " + c.text + "\n");
  }
}

TEST(ClientProgramTest, TransportFailuresExitWithThree) {
  // The cases send an empty reply, a frame with code 172 and no body for a count, and a length
  // prefix of 4294967295. They also send 50 bytes that end inside the 105-byte header, and use a
  // silent service that lets the one-second time-out expire.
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
    // Every transport failure exits 3 with nothing on standard output; only a part of the error
    // text is matched.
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
  // 64 MiB is more than the socket buffers hold, so the send blocks; with a 1-second time-out the
  // watchdog ends the program after 1 × 1000 + 1000 = 2000 ms.
  TempFile imageFile(std::string(64 * 1024 * 1024, 'x'));
  CannedService service("", CannedService::Mode::kNeverRead);
  RunResult result = RunClient({"enroll", "--d-id", "d", "--o-id", "o", "--image", imageFile.path(),
                                "--timeout", "1", "--port", service.PortText()});
  EXPECT_EQ(result.exitCode, 3);
  // Only the watchdog's line appears, because the main thread never returns from the send to
  // report its own error.
  EXPECT_EQ(result.err, "rovuzavevu-client: no complete exchange within 1 s\n");
}

TEST(ClientProgramTest, PortComesFromTheRegistryFile) {
  CannedService service(ResponseFrame(174, "7"));
  char value[9];
  // %08x gives eight lower-case hex digits, the dword form the registry file carries; a port of
  // 7401, for example, is written 00001ce9.
  snprintf(value, sizeof value, "%08x", service.port());
  TempFile registry(
      "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\HBX_Z7_Rovuzavevu]\n\"Port\"=dword:" +
      std::string(value) + "\n");
  RunResult result = RunClient({"count"}, registry.path());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "records: 7\n");
  // A port taken from the registry file is announced on standard error too, naming the file it
  // came from.
  EXPECT_EQ(result.err, "rovuzavevu-client: port " + service.PortText() +
                            ", the \"Port\" value of " + registry.path() + "\n");
}

TEST(ClientProgramTest, UsageErrorsExitWithTwoAndSendNothing) {
  // No arguments, an unknown subcommand, an unknown option, a D_ID of 50 characters (one over the
  // limit of 49), and an image file that cannot be read.
  std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"count", "--bogus", "1"},
      {"delete", "--d-id", std::string(50, 'x'), "--o-id", "o"},
      {"enroll", "--d-id", "d", "--o-id", "o", "--image", "/nonexistent/face.jpg"},
  };
  for (auto args : cases) {
    CannedService service(ResponseFrame(172, ""));
    // The empty case stays empty, so that it tests a command line with no arguments at all.
    if (!args.empty()) args.insert(args.end(), {"--port", service.PortText()});
    RunResult result = RunClient(args);
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("rovuzavevu-client: ", 0), 0u) << result.err;
    // The service was running and reachable, so an empty Request shows that the client stopped
    // before sending anything.
    EXPECT_TRUE(service.Request().empty());
  }
}

// Without --port and without a registry file the client takes 7300 and says so first, whatever
// it then finds there.
TEST(ClientProgramTest, WithoutAPortTheDefaultIsTakenAndSaid) {
  // No service is started here; the one-second time-out keeps the run short whatever answers at
  // port 7300.
  RunResult result = RunClient({"count", "--timeout", "1"});
  // rfind from position 0 can match only at the start, so this checks a prefix of standard error.
  EXPECT_EQ(result.err.rfind("rovuzavevu-client: port 7300, the default: the registry file "
                             "/nonexistent/registry.reg cannot be read (No such file or "
                             "directory) (give --port to choose)\n",
                             0),
            0u)
      << result.err;
}

// --json on every command: one JSON object on one line, read back here by a JSON parser; an
// error answer too (exit code 1), with nothing on standard error.
TEST(ClientProgramTest, JsonOnEveryCommand) {
  using nlohmann::json;
  TempFile imageFile("BM-image");
  // CRLF line ends: the file's lines are expected to become the same "O1,O2" list as in
  // ListSearchFrame.
  TempFile listFile("O1\r\nO2\r\n");
  std::string status(33665, '\0');
  status[0] = 1;
  status.replace(1, 6, "node-a");
  // 0xE9 + 0x1C × 256 = 233 + 7168 = 7401, low byte first.
  status[1 + 256] = static_cast<char>(0xE9);  // port 7401
  status[1 + 257] = 0x1C;
  status[1 + 258] = 3;
  status[1 + 262] = 1;
  const std::string image = imageFile.path();
  // The verify body 01 2C 01 00 00 is a match flag of 1 and the score 0x012C = 300, low byte
  // first; compare's FE FF FF FF is -2.
  struct Case {
    std::vector<std::string> args;
    std::string response;
    int exitCode;
    const char* object;
  } cases[] = {
      {{"enroll", "--d-id", "d", "--o-id", "o", "--image", image},
       ResponseFrame(170, ""),
       0,
       R"({"code":170,"success":true,"text":""})"},
      {{"verify", "--d-id", "d", "--o-id", "o", "--image", image},
       ResponseFrame(171, std::string("\1\x2C\x01\0\0", 5)),
       0,
       R"({"code":171,"success":true,"text":"","flag":1,"score":300})"},
      {{"delete", "--d-id", "d", "--o-id", "o"},
       ResponseFrame(172, ""),
       0,
       R"({"code":172,"success":true,"text":""})"},
      {{"search", "--image", image},
       ResponseFrame(173, "\x02\xE5\xBC\xA0 \xE4\xB8\x89,Zo\xC3\xAB,87,A2,\xFF,75,"),
       0,
       R"({"code":173,"success":true,"text":"","hits":[{"d_id":"\u5f20 \u4e09","o_id":"Zo\u00eb",)"
       R"("score":87},{"d_id":"A2","o_id":"\ufffd","score":75}]})"},
      {{"search-variant-a", "--image", image},
       ResponseFrame(173, std::string(1, '\0')),
       0,
       R"({"code":173,"success":true,"text":"","hits":[]})"},
      {{"search-variant-b", "--image", image},
       ResponseFrame(173, std::string(1, '\0')),
       0,
       R"({"code":173,"success":true,"text":"","hits":[]})"},
      {{"search-list", "--image", image, "--list-file", listFile.path()},
       ResponseFrame(173, std::string(1, '\0')),
       0,
       R"({"code":173,"success":true,"text":"","hits":[]})"},
      {{"count"},
       ResponseFrame(174, "1234"),
       0,
       R"({"code":174,"success":true,"text":"","count":1234})"},
      {{"compare", "--image1", image, "--image2", image},
       ResponseFrame(175, "\xFE\xFF\xFF\xFF"),
       0,
       R"({"code":175,"success":true,"text":"","score":-2})"},
      {{"status"},
       ResponseFrame(185, status),
       0,
       R"({"code":185,"success":true,"text":"","nodes":[{"host":"node-a","port":7401,)"
       R"("records":3,"online":true}]})"},
      {{"delete", "--d-id", "d", "--o-id", "o"},
       ResponseFrame(255, "No Matching Nodes Available"),
       1,
       R"({"code":255,"success":false,"text":"No Matching Nodes Available"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    CannedService service(c.response);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--json", "--port", service.PortText()});
    RunResult result = RunClient(args);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    // With --json even the error answer, which exits 1, writes nothing to standard error, unlike
    // the human form.
    EXPECT_EQ(result.err, "");
    ASSERT_FALSE(result.out.empty());
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
    EXPECT_EQ(json::parse(result.out), json::parse(c.object)) << result.out;
  }
  // A list file's lines go out as one comma-separated list.
  CannedService service(ResponseFrame(173, std::string(1, '\0')));
  RunResult result = RunClient({"search-list", "--image", image, "--list-file", listFile.path(),
                                "--json", "--port", service.PortText()});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(service.Request(), ListSearchFrame());
}

// The host by IPv6 address, and by name.
TEST(ClientProgramTest, ReachesTheServiceOverIpv6AndByName) {
  CannedService byName(ResponseFrame(174, "5"));
  // localhost is looked up with the system's resolver and, with its addresses tried in turn,
  // reaches the IPv4 listener.
  RunResult named = RunClient({"count", "--host", "localhost", "--port", byName.PortText()});
  EXPECT_EQ(named.exitCode, 0) << named.err;
  EXPECT_EQ(named.out, "records: 5\n");

  CannedService service(ResponseFrame(174, "12"), CannedService::Mode::kAnswer,
                        CannedService::Family::kIpv6);
  // Machines without an IPv6 loopback skip the rest, including the refused and unknown-host
  // checks.
  if (!service.IsListening()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  RunResult result = RunClient({"count", "--host", "::1", "--port", service.PortText()});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "records: 12\n");
  ClientRequest request;
  request.kind = frontend::kHowMany;
  EXPECT_EQ(service.Request(), ExpectedFrame(request));

  const std::string port = std::to_string(net::testing::RefusingPort());
  RunResult refused = RunClient({"count", "--host", "::1", "--port", port});
  EXPECT_EQ(refused.exitCode, 3);
  // An IPv6 address is shown in brackets before its port.
  EXPECT_EQ(refused.err,
            "rovuzavevu-client: connecting to [::1]:" + port + ": Connection refused (10061)\n");
  // The .invalid top-level name is reserved and never resolves; only the message's prefix is
  // checked, since the resolver's reason varies.
  RunResult unknown = RunClient({"count", "--host", "no-such-host.invalid", "--port", port});
  EXPECT_EQ(unknown.exitCode, 3);
  EXPECT_EQ(unknown.err.rfind("rovuzavevu-client: looking up no-such-host.invalid: ", 0), 0u)
      << unknown.err;
}

// File errors name the file and the system's reason, or say that it is a directory.
TEST(ClientProgramTest, FileErrorsSayWhy) {
  // The folder stands where an image file belongs, to give the directory case.
  platform::testing::TempFolder folder;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"enroll", "--d-id", "d", "--o-id", "o", "--image", "/nonexistent/face.jpg"},
       "rovuzavevu-client: cannot read /nonexistent/face.jpg: No such file or directory\n"},
      {{"search", "--image", folder.path()},
       "rovuzavevu-client: " + folder.path() + " is a directory, not a file\n"},
  };
  for (const Case& c : cases) {
    CannedService service(ResponseFrame(172, ""));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--port", service.PortText()});
    RunResult result = RunClient(args);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, c.err);
    // As with usage errors, a file error exits 2 before anything reaches the service.
    EXPECT_TRUE(service.Request().empty());
  }
}

TEST(ClientProgramTest, HelpOnEverySubcommandAndAtTheTop) {
  RunResult top = RunClient({"--help"});
  EXPECT_EQ(top.exitCode, 0);
  // The program's output is compared with the same help functions called in this process, so it
  // must print their text unchanged.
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
