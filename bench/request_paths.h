// The ways the bench asks for the same work: through the service (one client connection per
// request, as clients do), and straight to one Node Service with the broker's own NodeProtocol,
// either on one persistent connection (as the service's workers do) or on a new connection for
// every request, closed after its answer (what a client pays for its own connection, without the
// broker). Every call checks the answer and returns "" when it is the expected one, else what was
// wrong, so that a fast wrong answer never counts as a good figure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/workload.h"
#include "nodeproto/node_messages.h"
#include "nodeproto/node_protocol.h"
#include "tools/client/client_request.h"
#include "tools/client/client_response.h"

namespace bench {

class ServicePath {
 public:
  explicit ServicePath(uint16_t port) : port_(port) {}

  // The best hit is the subject, with the score of an identical image (1000).
  std::string Search(const Subject& wanted) const;
  // A match with score 1000.
  std::string Verify(const Subject& wanted) const;
  // The count is the expected sum over the service's nodes.
  std::string Count(int64_t expected) const;
  // The subject's image compared with itself: score 1000.
  std::string Compare(const Subject& subject) const;
  // Enrolled (170).
  std::string Enroll(const Subject& subject) const;
  // Deleted (172).
  std::string Delete(const std::string& dId, const std::string& oId) const;
  // A frame made beforehand; the answer carries the success code of the kind.
  std::string Send(uint8_t kind, const std::vector<uint8_t>& frame) const;

 private:
  std::string Exchange(const client::ClientRequest& request,
                       client::DecodedResponse* decoded) const;
  std::string ExchangeFrame(uint8_t kind, const std::vector<uint8_t>& frame,
                            client::DecodedResponse* decoded) const;

  uint16_t port_;
};

// How a DirectPath holds its connection to the node.
enum class Connection : uint8_t {
  kPersistent,     // opened by the first request and kept
  kNewPerRequest,  // opened by every request and closed after its answer
};

// The checks are those of ServicePath, for the node's own answers.
class DirectPath {
 public:
  explicit DirectPath(uint16_t port, Connection connection = Connection::kPersistent);
  DirectPath(const DirectPath&) = delete;
  DirectPath& operator=(const DirectPath&) = delete;

  std::string Search(const Subject& wanted);
  std::string Verify(const Subject& wanted);
  std::string Count(int64_t expected);
  std::string Compare(const Subject& subject);
  // Enrolled (170) or replaced (176).
  std::string Enroll(const Subject& subject);
  std::string Delete(const std::string& dId, const std::string& oId);

 private:
  nodeproto::NodeAnswer Execute(const nodeproto::NodeRequest& request);

  Connection connection_;
  nodeproto::NodeProtocol protocol_;
};

// A client frame for a search with the image; empty when it cannot be encoded.
std::vector<uint8_t> SearchFrame(const std::vector<uint8_t>& image);

}  // namespace bench
