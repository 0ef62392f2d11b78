// One framed response of a Node Service: a 4-byte length in network byte order, then that many
// message bytes. ReadResponse reads it from a ResponseSource: the node's connection
// (NodeProtocol::ReadResponse) or bytes in memory (ResponseBytes), so that a response kept in
// memory is read by the very code that reads the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace nodeproto {

// ReadResponse's result when the announced length exceeds kMaxResponseLength.
constexpr int32_t kResponseTooLong = -2;
// ReadResponse's result when the peer closed the connection in the middle of the message: what
// came in is not the answer the node meant (a score cut to its first digit would read as a hit).
constexpr int32_t kResponseCutShort = -3;

// Where the bytes of a response come from.
class ResponseSource {
 public:
  // Like a socket's receive: 1..size bytes, 0 when the sender has closed its side, a negative
  // value for an error.
  virtual int32_t Receive(uint8_t* into, int32_t size) = 0;
  // The sender closed its side in the middle of a message whose reading began at
  // `startSeconds` (platform::ClockSeconds): true to look again, false to decide on what came in.
  virtual bool AwaitRest(int64_t startSeconds) = 0;

 protected:
  ~ResponseSource() = default;
};

// Reads one response into *message (length + 1 bytes, zero-terminated). Returns the count of
// message bytes read, 0 for no response (a closed source before the whole prefix, a length of 0
// or less, or no message byte), the source's negative error, kResponseTooLong, or
// kResponseCutShort when the source closed after part of the message. *message is set only on a
// positive result.
int32_t ReadResponse(ResponseSource& source, std::unique_ptr<uint8_t[]>* message);

// Bytes in memory read as a connection whose sender closed its side after them.
class ResponseBytes final : public ResponseSource {
 public:
  ResponseBytes(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}

  int32_t Receive(uint8_t* into, int32_t size) override;
  bool AwaitRest(int64_t) override { return false; }

  size_t Size() const { return size_; }
  // How many of the bytes the reads so far have taken.
  size_t Consumed() const { return consumed_; }

 private:
  const uint8_t* bytes_;
  size_t size_;
  size_t consumed_ = 0;
};

}  // namespace nodeproto
