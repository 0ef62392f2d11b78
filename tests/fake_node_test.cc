/*
 * Tests FakeNode through RawClient, a client on bare platform sockets, over real loopback
 * connections. The cases cover answers in order with requests logged per connection, the priority
 * between reply sources, cut replies, incomplete requests, scaled delays, and stopping a node that
 * has silent, delayed and idle connections while a second node keeps answering.
 */
#include "tests/fake_node.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/clock.h"
#include "platform/socket.h"

namespace testfixtures {
namespace {

// A bare client on platform sockets, so that the fake is tested without the code it serves.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : socket_(platform::SocketCreateTcp()) {
    connected_ = platform::SocketConnect(socket_, platform::InetAddr("127.0.0.1"), port);
    platform::SocketSetReceiveTimeout(socket_, 10000 * platform::TimeScale());  // 10 s real
  }
  ~RawClient() { platform::SocketClose(socket_); }

  bool connected() const { return connected_; }

  void Send(const std::vector<uint8_t>& bytes) {
    platform::SocketSend(socket_, bytes.data(), static_cast<int>(bytes.size()));
  }
  void SendMessage(const std::vector<uint8_t>& message) { Send(FakeReply::Message(message).wire); }
  // Everything until the fake closes the connection or `count` bytes are in.
  std::vector<uint8_t> Receive(size_t count) {
    std::vector<uint8_t> bytes;
    uint8_t buffer[4096];
    while (bytes.size() < count) {
      int received = platform::SocketReceive(socket_, buffer, sizeof buffer);
      if (received <= 0) break;
      bytes.insert(bytes.end(), buffer, buffer + received);
    }
    return bytes;
  }

 private:
  platform::SocketHandle socket_;
  bool connected_ = false;
};

// The first reply frames as 0,0,0,1,170. The second is 138 + 2 + 1 = 141 bytes, with '4' at
// message offset 138 and the zero at offset 140.
TEST(FakeNodeTest, AnswersInOrderAndRecordsRequestsWithTheirConnection) {
  FakeNode node;
  ASSERT_TRUE(node.IsListening());
  node.Push(FakeReply::OneByte(170));
  node.Push(FakeReply::HowManyResult("42"));
  RawClient first(node.Port());
  ASSERT_TRUE(first.connected());
  first.SendMessage({140, 1, 2});
  EXPECT_EQ(first.Receive(5), (std::vector<uint8_t>{0, 0, 0, 1, 170}));
  RawClient second(node.Port());
  second.SendMessage({144});
  std::vector<uint8_t> answer = second.Receive(4 + 141);
  ASSERT_EQ(answer.size(), 4u + 141u);
  EXPECT_EQ(answer[3], 141);
  EXPECT_EQ(answer[4], 174);
  EXPECT_EQ(answer[4 + 138], '4');
  EXPECT_EQ(answer[4 + 140], 0);

  std::vector<ReceivedRequest> requests = node.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].connection, 1);
  EXPECT_EQ(requests[0].wire, (std::vector<uint8_t>{0, 0, 0, 3, 140, 1, 2}));
  EXPECT_TRUE(requests[0].complete);
  EXPECT_EQ(requests[1].connection, 2);
  EXPECT_EQ(requests[1].Code(), 144);
  EXPECT_EQ(node.AcceptedConnections(), 2);
}

// Trace: 142 takes its own queued 172. The first 144 has no code queue, so it takes the general 1.
// The second 144 finds the general queue empty and gets the standing 174. 143 has nothing scripted
// and gets the default.
TEST(FakeNodeTest, ReplyChoiceByCodeQueueStandingAndDefault) {
  FakeNode node;
  node.SetStanding(144, FakeReply::OneByte(174));
  node.Push(FakeReply::OneByte(1));
  node.Push(142, FakeReply::OneByte(172));
  RawClient client(node.Port());
  client.SendMessage({142});  // its own queue first
  EXPECT_EQ(client.Receive(5).back(), 172);
  client.SendMessage({144});  // then the general queue
  EXPECT_EQ(client.Receive(5).back(), 1);
  client.SendMessage({144});  // then the standing reply of the code
  EXPECT_EQ(client.Receive(5).back(), 174);
  client.SendMessage({143});  // then the default
  // The default text has 28 characters and no zero byte after it, so the whole answer is 4 + 138 +
  // 28 bytes.
  std::vector<uint8_t> fallback = client.Receive(4 + 138 + 28);
  EXPECT_EQ(fallback.at(4), 255);
  EXPECT_EQ(std::string(fallback.begin() + 4 + 138, fallback.end()),
            "fake node: no reply scripted");
}

TEST(FakeNodeTest, CutAnswerThenClose) {
  FakeNode node;
  // Six bytes of Deleted's wire are the prefix 0,0,0,138, the code 172 and one zero. The finite
  // limit then makes Act end the connection.
  node.Push(FakeReply::Deleted().CutAfter(6));
  RawClient client(node.Port());
  client.SendMessage({142});
  EXPECT_EQ(client.Receive(1000), (std::vector<uint8_t>{0, 0, 0, 138, 172, 0}));
  EXPECT_TRUE(node.WaitForClosedConnections(1, 5000));
}

TEST(FakeNodeTest, IncompleteRequestIsRecorded) {
  FakeNode node;
  {
    RawClient client(node.Port());
    // The prefix announces 10 bytes but only 2 follow. Leaving the scope closes the client, so the
    // receive sees the close and logs the partial request.
    client.Send({0, 0, 0, 10, 143, 1});
  }
  ASSERT_TRUE(node.WaitForRequests(1, 5000));
  ReceivedRequest request = node.Requests()[0];
  EXPECT_FALSE(request.complete);
  EXPECT_EQ(request.wire, (std::vector<uint8_t>{0, 0, 0, 10, 143, 1}));
}

TEST(FakeNodeTest, DelayIsScaledServiceTime) {
  platform::SetTimeScaleForTests(100);
  FakeNode node;
  // At scale 100 the node waits 1 s of real time. ClockMilliseconds is then expected to report at
  // least the full 100000.
  node.Push(FakeReply::OneByte(172).After(100000));  // 100 service seconds, 1 s real
  RawClient client(node.Port());
  int64_t start = platform::ClockMilliseconds();
  client.SendMessage({142});
  EXPECT_EQ(client.Receive(5).size(), 5u);
  EXPECT_GE(platform::ClockMilliseconds() - start, 100000);
  // Resets the scale so later tests are not affected.
  platform::SetTimeScaleForTests(0);
}

TEST(FakeNodeTest, StopsCleanlyWithSilentAndIdleConnectionsWhileOthersRun) {
  auto node = std::make_unique<FakeNode>();
  FakeNode other;
  other.SetDefault(FakeReply::OneByte(172));
  node->Push(FakeReply::Silence());
  node->Push(FakeReply::OneByte(170).After(3600000));  // an hour: Stop must cut it short
  uint16_t port = node->Port();
  RawClient silent(port);
  RawClient waiting(port);
  RawClient idle(port);
  silent.SendMessage({143});
  // Waiting for each request before sending the next keeps the order fixed: the general queue is
  // taken in arrival order, so Silence goes to the first connection and the hour-long delay to the
  // second.
  ASSERT_TRUE(node->WaitForRequests(1, 5000));
  waiting.SendMessage({140});
  ASSERT_TRUE(node->WaitForRequests(2, 5000));
  node.reset();  // joins every thread of the node

  // Stop ended each connection from the node's side, so each client reads a close instead of an
  // answer. A new connection is refused because the listener is gone.
  EXPECT_TRUE(silent.Receive(1).empty());
  EXPECT_TRUE(waiting.Receive(1).empty());
  RawClient refused(port);
  EXPECT_FALSE(refused.connected());

  RawClient client(other.Port());
  client.SendMessage({142});
  EXPECT_EQ(client.Receive(5).back(), 172);
}

}  // namespace
}  // namespace testfixtures
