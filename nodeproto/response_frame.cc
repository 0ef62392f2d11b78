/*
 * Reads one length-prefixed response from any ResponseSource into a zero-terminated buffer, and
 * lets bytes held in memory serve as such a source. ReadResponse first gathers the 4-byte
 * big-endian prefix, then fills a buffer that starts small and doubles toward the announced
 * length. When the source reports a close in the middle of the message, the source's AwaitRest
 * decides whether to read again.
 */
#include "nodeproto/response_frame.h"

#include <algorithm>
#include <cstring>

#include "base/wire_order.h"
#include "nodeproto/node_messages.h"
#include "platform/clock.h"

namespace nodeproto {
namespace {

constexpr int32_t kFirstBufferSize = 16 * 1024;

}  // namespace

int32_t ReadResponse(ResponseSource& source, std::unique_ptr<uint8_t[]>* message) {
  message->reset();
  uint8_t prefix[4];
  int32_t prefixBytes = 0;
  while (prefixBytes < 4) {
    int32_t received = source.Receive(prefix + prefixBytes, 4 - prefixBytes);
    // A close or an error before all four prefix bytes arrive is returned as is, so a cut prefix
    // yields 0.
    if (received <= 0) return received;
    prefixBytes += received;
  }
  int32_t length = static_cast<int32_t>(base::ReadBe32(prefix));
  // The prefix is read as signed, so a value with its top bit set (0x80000001) is negative and
  // ends here as no response.
  if (length <= 0) return 0;
  if (length > kMaxResponseLength) return kResponseTooLong;
  // The buffer grows with the bytes that arrive, so that a length announced and not sent holds
  // no more than the first step; every real answer but the largest searches fits in it.
  int32_t capacity = std::min(length, kFirstBufferSize);
  // Each buffer gets one byte beyond its capacity, which later holds the terminating zero.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[static_cast<size_t>(capacity) + 1]);
  int64_t start = platform::ClockSeconds();
  int32_t count = 0;
  while (count < length) {
    if (count == capacity) {
      // Doubles while doubling stays below the length, then jumps to it: for 100000 bytes the
      // capacity goes 16384, 32768, 65536, 100000. Capacity never passes length, so a read never
      // takes bytes of the next message.
      capacity = length - capacity > capacity ? 2 * capacity : length;
      std::unique_ptr<uint8_t[]> larger(new uint8_t[static_cast<size_t>(capacity) + 1]);
      memcpy(larger.get(), buffer.get(), static_cast<size_t>(count));
      buffer = std::move(larger);
    }
    int32_t received = source.Receive(buffer.get() + count, capacity - count);
    if (received < 0) return received;
    count += received;
    // On a 0 the source chooses: true loops to receive again, false stops with what has arrived.
    if (received == 0 && !source.AwaitRest(start)) break;
  }
  // A close before any message byte counts as no response rather than a cut one.
  if (count == 0) return 0;
  if (count < length) return kResponseCutShort;
  buffer[static_cast<size_t>(count)] = 0;
  *message = std::move(buffer);
  return count;
}

int32_t ResponseBytes::Receive(uint8_t* into, int32_t size) {
  // Gives at most the bytes left, and none for a negative size; once every byte is taken it
  // returns 0, which reads as a closed sender.
  size_t count = std::min(size_ - consumed_, static_cast<size_t>(std::max(size, 0)));
  if (count > 0) memcpy(into, bytes_ + consumed_, count);
  consumed_ += count;
  return static_cast<int32_t>(count);
}

}  // namespace nodeproto
