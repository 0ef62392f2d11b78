/*
 * Keeps the table's counts under one mutex: Admit raises open_ and puts each new slot at the back
 * of the list of connections without bytes, FirstByteArrived takes it out, and the slot's
 * destructor calls Leave, which lowers the counts and wakes an Admit waiting for room.
 */
#include "frontend/connection_table.h"

#include <chrono>

#include "platform/clock.h"

namespace frontend {

ConnectionSlot::~ConnectionSlot() {
  table_->Leave(this);
}

void ConnectionSlot::FirstByteArrived() {
  table_->FirstByteArrived(this);
}

bool ConnectionSlot::Evicted() const {
  return table_->Evicted(this);
}

std::shared_ptr<ConnectionTable> ConnectionTable::Create(uint32_t capacity) {
  // A capacity of 0 is taken as 1.
  return std::shared_ptr<ConnectionTable>(new ConnectionTable(capacity > 0 ? capacity : 1));
}

ConnectionTable::Outcome ConnectionTable::Admit(platform::SocketHandle socket, uint32_t waitMs,
                                                std::shared_ptr<ConnectionSlot>* slot) {
  std::unique_lock<std::mutex> lock(mutex_);
  Outcome outcome = Outcome::kAdmitted;
  if (open_ >= capacity_) {
    // A connection let go earlier that is still leaving makes room as well.
    if (withoutBytes_.empty() && leaving_ == 0) return Outcome::kRefused;
    if (!withoutBytes_.empty()) {
      ConnectionSlot* oldest = withoutBytes_.front();
      withoutBytes_.pop_front();
      oldest->waitingForByte_ = false;
      oldest->evicted_ = true;
      // Counted as leaving until its slot's destructor calls Leave.
      ++leaving_;
      platform::SocketShutdownBoth(oldest->socket_);
    }
    outcome = Outcome::kAdmittedAfterEviction;
    // The predicate checks the room again, so when another Admit takes the freed place first, this
    // one keeps waiting or is refused.
    bool freed =
        left_.wait_for(lock, std::chrono::milliseconds(platform::ScaledMilliseconds(waitMs)),
                       [this] { return open_ < capacity_; });
    if (!freed) return Outcome::kRefused;
  }
  ++open_;
  std::shared_ptr<ConnectionSlot> admitted(new ConnectionSlot(shared_from_this(), socket));
  admitted->place_ = withoutBytes_.insert(withoutBytes_.end(), admitted.get());
  *slot = std::move(admitted);
  return outcome;
}

void ConnectionTable::FirstByteArrived(ConnectionSlot* slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!slot->waitingForByte_) return;
  withoutBytes_.erase(slot->place_);
  slot->waitingForByte_ = false;
}

bool ConnectionTable::Evicted(const ConnectionSlot* slot) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return slot->evicted_;
}

void ConnectionTable::Leave(ConnectionSlot* slot) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (slot->waitingForByte_) withoutBytes_.erase(slot->place_);
    slot->waitingForByte_ = false;
    if (slot->evicted_) --leaving_;
    --open_;
  }
  left_.notify_all();
}

size_t ConnectionTable::open() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

}  // namespace frontend
