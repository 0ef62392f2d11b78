// ReadResponse over bytes in memory and over a source that hands them out in pieces: the framing
// that NodeProtocol reads from the node's connection.
#include "nodeproto/response_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/wire_order.h"
#include "nodeproto/node_messages.h"

namespace nodeproto {
namespace {

// Frames a message as the node sends it: its size as a big-endian 4-byte prefix, then the bytes.
std::vector<uint8_t> Framed(const std::string& message) {
  std::vector<uint8_t> wire(4 + message.size());
  base::WriteBe32(wire.data(), static_cast<uint32_t>(message.size()));
  memcpy(wire.data() + 4, message.data(), message.size());
  return wire;
}

std::string Text(const std::unique_ptr<uint8_t[]>& message, int32_t count) {
  return std::string(reinterpret_cast<const char*>(message.get()), static_cast<size_t>(count));
}

TEST(ResponseFrameTest, ReadsWhatThePrefixAnnouncesOrSaysWhyNot) {
  // A length one past the bound; the assertion below ties the bytes to kMaxResponseLength.
  std::vector<uint8_t> tooLong = {0x00, 0x40, 0x00, 0x01};  // kMaxResponseLength + 1
  ASSERT_EQ(static_cast<int32_t>(0x00400001), kMaxResponseLength + 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    int32_t result;
    size_t consumed;
  } cases[] = {
      {"whole message", Framed("abc"), 3, 7},
      {"nothing", {}, 0, 0},
      {"prefix cut", {0, 0}, 0, 2},
      {"length 0", {0, 0, 0, 0, 'x'}, 0, 4},
      {"negative length", {0x80, 0, 0, 1, 'x'}, 0, 4},
      {"length beyond the bound", tooLong, kResponseTooLong, 4},
      {"no message byte", {0, 0, 0, 5}, 0, 4},
      {"cut short", {0, 0, 0, 5, 'a', 'b', 'c'}, kResponseCutShort, 7},
  };
  // consumed shows where the read stopped: "length 0" stops after the prefix and leaves the 'x'
  // unread, while "cut short" takes all 7 bytes before it fails.
  for (const Case& c : cases) {
    ResponseBytes source(c.wire.data(), c.wire.size());
    // message starts non-null, so the third check proves that ReadResponse clears it on every
    // result that is not positive.
    std::unique_ptr<uint8_t[]> message(new uint8_t[1]);
    EXPECT_EQ(ReadResponse(source, &message), c.result) << c.name;
    EXPECT_EQ(source.Consumed(), c.consumed) << c.name;
    EXPECT_EQ(message != nullptr, c.result > 0) << c.name;
  }
}

// Both messages sit in one source, so the first read must stop at its own 5 bytes for the second
// read to find its prefix.
TEST(ResponseFrameTest, ConsecutiveMessagesAndOneBeyondTheFirstBufferStep) {
  std::string large(100000, 'h');
  // Distinct first and last bytes show that the growing buffer keeps the start and reaches the end
  // of the 100000 bytes.
  large[0] = static_cast<char>(kSearchResult);
  large[large.size() - 1] = 'z';
  std::vector<uint8_t> wire = Framed("first");
  std::vector<uint8_t> second = Framed(large);
  wire.insert(wire.end(), second.begin(), second.end());
  ResponseBytes source(wire.data(), wire.size());

  std::unique_ptr<uint8_t[]> message;
  ASSERT_EQ(ReadResponse(source, &message), 5);
  EXPECT_EQ(Text(message, 5), "first");
  // The zero sits just past the message bytes, at index count.
  EXPECT_EQ(message[5], 0);
  ASSERT_EQ(ReadResponse(source, &message), static_cast<int32_t>(large.size()));
  EXPECT_EQ(Text(message, static_cast<int32_t>(large.size())), large);
  EXPECT_EQ(message[large.size()], 0);
  EXPECT_EQ(source.Consumed(), wire.size());
  // With every byte consumed the source reports a close before any prefix byte, which yields 0.
  EXPECT_EQ(ReadResponse(source, &message), 0);
}

// A connection that hands out at most `piece` bytes a call, may fail after `failAfter` bytes,
// and asks for the rest `waits` times before it gives up.
class PieceSource final : public ResponseSource {
 public:
  // failAfter of SIZE_MAX never fails, and waits of 0 gives up at the first close.
  PieceSource(std::vector<uint8_t> wire, int32_t piece, size_t failAfter, int waits)
      : wire_(std::move(wire)), piece_(piece), failAfter_(failAfter), waits_(waits) {}

  int32_t Receive(uint8_t* into, int32_t size) override {
    // Once failAfter bytes have been handed out, every later call fails.
    if (at_ >= failAfter_) return -1;
    // failAfter_ - at_ cannot wrap, because the line above has returned whenever at_ has reached
    // failAfter_.
    size_t count = std::min({wire_.size() - at_, static_cast<size_t>(size),
                             static_cast<size_t>(piece_), failAfter_ - at_});
    memcpy(into, wire_.data() + at_, count);
    at_ += count;
    return static_cast<int32_t>(count);
  }
  // Post-increment counts every call, including the last one, which returns false.
  bool AwaitRest(int64_t) override { return waitsAsked_++ < waits_; }

  int waitsAsked_ = 0;

 private:
  std::vector<uint8_t> wire_;
  int32_t piece_;
  size_t at_ = 0;
  size_t failAfter_;
  int waits_;
};

TEST(ResponseFrameTest, PiecesAreJoinedAndAnErrorOrAClosedSourceEndsTheRead) {
  std::unique_ptr<uint8_t[]> message;
  // One byte per call: the prefix and the message are each joined from single bytes.
  PieceSource bytewise(Framed("hello"), 1, SIZE_MAX, 0);
  ASSERT_EQ(ReadResponse(bytewise, &message), 5);
  EXPECT_EQ(Text(message, 5), "hello");

  // Pieces of 2 fill the prefix in two calls and deliver "he"; the next call, at byte 6, fails
  // with -1, which ReadResponse passes on.
  PieceSource failing(Framed("hello"), 2, 6, 0);
  EXPECT_EQ(ReadResponse(failing, &message), -1);
  // The message pointer was reset at the start and stays null on the error.
  EXPECT_EQ(message, nullptr);

  // Closed after three of five bytes: the source is asked until it gives up, then it is cut short.
  std::vector<uint8_t> cut = Framed("hello");
  // Keeps the 4-byte prefix that announces 5 bytes, plus "hel".
  cut.resize(7);
  PieceSource closed(cut, 8, SIZE_MAX, 3);
  EXPECT_EQ(ReadResponse(closed, &message), kResponseCutShort);
  // Three true answers and a fourth false one: 0<3, 1<3 and 2<3 look again, 3<3 gives up.
  EXPECT_EQ(closed.waitsAsked_, 4);
}

}  // namespace
}  // namespace nodeproto
