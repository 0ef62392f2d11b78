// The records of the node table: NodeEntry (also a wire format, sent byte for byte in the
// NodeStatus response) and NodeSelection (one slot of a node selection).
#pragma once

#include <cstddef>
#include <cstdint>

namespace distribution {

constexpr int32_t kMaxNodes = 128;
constexpr size_t kNodeHostSize = 256;

#pragma pack(push, 1)
struct NodeEntry {
  char host[kNodeHostSize];  // host name or dotted IPv4 address, zero-terminated, zero-padded
  uint16_t port;
  int32_t recordCount;  // as last reported by the node and counted since
  uint8_t online;       // 1: answered its last health check (or counted by an enrolment)
};
#pragma pack(pop)
static_assert(sizeof(NodeEntry) == 263, "NodeEntry is a 263-byte wire record");

struct NodeSelection {
  char host[kNodeHostSize];
  uint16_t port;
  int16_t tableIndex;
};
static_assert(sizeof(NodeSelection) == 260);

}  // namespace distribution
