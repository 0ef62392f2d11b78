// ConnectionTable: the client connections open at once, at most a capacity of them.
//
// The listener admits each accepted connection here. At the capacity it first lets go of the
// connection that has waited longest without sending a byte, as a web server frees its idle
// keep-alive connections: that connection's socket is shut down, which ends its thread's read at
// once, and the thread reports it (Evicted) and closes it. The new connection waits a moment for
// the place to come free; when no connection is without bytes, or the place does not come free
// in time, the new connection is refused. Each admitted connection holds a ConnectionSlot until
// its thread is done with the socket; the slot goes before the socket is closed, so that the
// table never shuts down a descriptor that has been closed and used again.
//
// The table is shared by the listener and the connection threads (each slot keeps it alive); any
// thread may call it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "platform/socket.h"

namespace frontend {

class ConnectionTable;

// One admitted connection's place in the table.
class ConnectionSlot {
 public:
  ~ConnectionSlot();
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  // The client has sent its first byte: the connection can no longer be let go for a new one.
  void FirstByteArrived();
  // True once the table has let go of the connection for a new one.
  bool Evicted() const;

 private:
  friend class ConnectionTable;
  ConnectionSlot(std::shared_ptr<ConnectionTable> table, platform::SocketHandle socket)
      : table_(std::move(table)), socket_(socket) {}

  std::shared_ptr<ConnectionTable> table_;
  platform::SocketHandle socket_;
  bool evicted_ = false;        // guarded by the table's lock
  bool waitingForByte_ = true;  // in the table's list of connections without a byte
  std::list<ConnectionSlot*>::iterator place_;
};

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  enum class Outcome { kAdmitted, kAdmittedAfterEviction, kRefused };

  static std::shared_ptr<ConnectionTable> Create(uint32_t capacity);
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // Admits the connection on socket (see above), waiting at most waitMs service milliseconds
  // for an evicted connection to leave. *slot gets its slot unless it is refused.
  Outcome Admit(platform::SocketHandle socket, uint32_t waitMs,
                std::shared_ptr<ConnectionSlot>* slot);

  uint32_t capacity() const { return capacity_; }
  size_t open() const;

 private:
  friend class ConnectionSlot;
  explicit ConnectionTable(uint32_t capacity) : capacity_(capacity) {}
  void Leave(ConnectionSlot* slot);
  void FirstByteArrived(ConnectionSlot* slot);
  bool Evicted(const ConnectionSlot* slot) const;

  const uint32_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable left_;
  size_t open_ = 0;
  size_t leaving_ = 0;  // evicted connections whose threads have not closed them yet
  // Connections that have sent nothing yet, the longest waiting first.
  std::list<ConnectionSlot*> withoutBytes_;
};

}  // namespace frontend
