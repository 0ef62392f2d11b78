// A test client that speaks the node protocol byte for byte over a real loopback connection, and
// builders for the request messages and readers for the responses.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "nodeproto/node_messages.h"
#include "platform/socket.h"
#include "tools/node-service/byte_order.h"

namespace nodeservice::testing {

// Four bytes written by AppendLe32; ReadLe32 on the response side reads them back.
inline std::string Le32(uint32_t value) {
  std::string bytes;
  AppendLe32(&bytes, value);
  return bytes;
}

inline std::string RequestHeader(uint8_t code, const std::string& dId, const std::string& oId,
                                 uint32_t threshold = 0) {
  // The header starts as kRequestHeaderSize zero bytes. Fields that are not set stay zero, and the
  // IDs are copied in without their terminators, so they stay NUL-padded.
  std::string header(nodeproto::kRequestHeaderSize, '\0');
  header[nodeproto::kRequestCodeOffset] = static_cast<char>(code);
  header.replace(nodeproto::kDIdOffset, dId.size(), dId);
  header.replace(nodeproto::kOIdOffset, oId.size(), oId);
  header.replace(nodeproto::kThresholdOffset, 4, Le32(threshold));
  // The option byte is 1 exactly when a threshold is given; CompareRequest passes 1 only for this.
  header[nodeproto::kOptionOffset] = threshold != 0 ? 1 : 0;
  return header;
}

inline std::string WithBlock(const std::string& block) {
  // A block is its 4-byte length and then its bytes; an empty block is just the four zero bytes.
  return Le32(block.size()) + block;
}

inline std::string EnrollRequest(const std::string& dId, const std::string& oId,
                                 const std::string& image) {
  return RequestHeader(nodeproto::kEnrollRequest, dId, oId) + WithBlock(image);
}

inline std::string VerifyRequest(const std::string& dId, const std::string& oId,
                                 const std::string& image, uint32_t threshold) {
  return RequestHeader(nodeproto::kVerifyRequest, dId, oId, threshold) + WithBlock(image);
}

inline std::string DeleteRequest(const std::string& dId, const std::string& oId) {
  return RequestHeader(nodeproto::kDeleteRequest, dId, oId);
}

inline std::string SearchRequest(uint8_t code, const std::string& dId, const std::string& oId,
                                 const std::string& image, uint32_t threshold) {
  return RequestHeader(code, dId, oId, threshold) + WithBlock(image);
}

inline std::string ListSearchRequest(const std::string& image, const std::string& list,
                                     uint32_t threshold) {
  // The image block, then the list block, then one trailing NUL byte.
  return RequestHeader(nodeproto::kSearchAgainstListRequest, "", "", threshold) + WithBlock(image) +
         WithBlock(list) + std::string(1, '\0');
}

inline std::string HowManyRequest() {
  return RequestHeader(nodeproto::kHowManyRequest, "", "");
}

inline std::string CompareRequest(const std::string& first, const std::string& second) {
  return RequestHeader(nodeproto::kCompareRequest, "", "", 1) + WithBlock(first) +
         WithBlock(second);
}

// Response readers; each expects the response to be long enough for its field.
inline uint8_t CodeOf(const std::string& response) {
  // A missing answer (Call returns "") gives code 0, which matches no real code.
  return response.empty() ? 0 : static_cast<uint8_t>(response[0]);
}
inline std::string BodyOf(const std::string& response) {
  // Returns "" unless the response goes past kResponseBodyOffset, so a bare enrol answer has an
  // empty body.
  return response.size() > nodeproto::kResponseBodyOffset
             ? response.substr(nodeproto::kResponseBodyOffset)
             : "";
}
inline uint32_t Le32At(const std::string& response, size_t offset) {
  // Gives 0xFFFFFFFF when the 4 bytes do not fit, so expectations fail instead of reading past the
  // end.
  return response.size() >= offset + 4
             ? base::ReadLe32(reinterpret_cast<const uint8_t*>(response.data()) + offset)
             : 0xFFFFFFFF;
}
inline std::string TextAt(const std::string& response, size_t offset) {
  // c_str() from the offset stops at the first NUL; for example, "2\0" gives "2".
  return response.size() > offset ? std::string(response.c_str() + offset) : "";
}

// One connection to a Node Service.
class RawNodeClient {
 public:
  RawNodeClient() = default;
  ~RawNodeClient() {
    // Only a socket that was created is closed.
    if (socket_ != platform::kInvalidSocket) platform::SocketClose(socket_);
  }
  RawNodeClient(const RawNodeClient&) = delete;
  RawNodeClient& operator=(const RawNodeClient&) = delete;

  bool Connect(uint16_t port) {
    socket_ = platform::SocketCreateTcp();
    // The socket is closed by the destructor even when the connect fails. The 20-second receive
    // timeout makes a silent server fail Receive instead of blocking forever.
    return socket_ != platform::kInvalidSocket &&
           platform::SocketConnect(socket_, platform::InetAddr("127.0.0.1"), port) &&
           platform::SocketSetReceiveTimeout(socket_, 20000);
  }

  bool SetReceiveTimeout(uint32_t milliseconds) {
    return platform::SocketSetReceiveTimeout(socket_, milliseconds);
  }

  bool SendRaw(const std::string& bytes) {
    size_t done = 0;
    // A send may take only part of the bytes, so it loops; a result of 0 or less ends with false.
    while (done < bytes.size()) {
      int sent =
          platform::SocketSend(socket_, bytes.data() + done, static_cast<int>(bytes.size() - done));
      if (sent <= 0) return false;
      done += static_cast<size_t>(sent);
    }
    return true;
  }

  bool Send(const std::string& message) {
    uint8_t prefix[4];
    // The big-endian 4-byte length that the server reads before each message.
    base::WriteBe32(prefix, static_cast<uint32_t>(message.size()));
    return SendRaw(std::string(reinterpret_cast<char*>(prefix), 4) + message);
  }

  // One framed response; false when the connection ended or failed first.
  bool Receive(std::string* response) {
    std::string prefix;
    if (!ReceiveExactly(4, &prefix)) return false;
    // The prefix gives the length in big-endian; a length of 0 yields an empty response and true.
    return ReceiveExactly(base::ReadBe32(reinterpret_cast<const uint8_t*>(prefix.data())),
                          response);
  }

  // Sends a request and returns its response, or "" when none came.
  std::string Call(const std::string& message) {
    std::string response;
    if (!Send(message) || !Receive(&response)) return "";
    return response;
  }

 private:
  bool ReceiveExactly(size_t length, std::string* bytes) {
    // The buffer is sized first and filled in place. A close (0) or an error or timeout (negative)
    // gives false.
    bytes->assign(length, '\0');
    size_t done = 0;
    while (done < length) {
      int received =
          platform::SocketReceive(socket_, bytes->data() + done, static_cast<int>(length - done));
      if (received <= 0) return false;
      done += static_cast<size_t>(received);
    }
    return true;
  }

  platform::SocketHandle socket_ = platform::kInvalidSocket;
};

}  // namespace nodeservice::testing
