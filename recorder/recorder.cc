/*
 * Runs the recorder's own thread, which takes records that callers queue under one mutex and
 * writes them through a RecordWriter. When the database cannot be reached, the thread holds the
 * records in a durable spool file instead. Recorder owns the shared state and the thread; callers
 * append to the queue and notify, and RecorderThread works on references to that state plus its
 * own spool and back-off bookkeeping. Normally the thread writes the queue in batches. Once a
 * write finds the database unreachable it starts holding: it moves waiting records to the spool,
 * and at each back-off deadline it reconnects, replays the spool, then the queue, and only then
 * stops holding.
 */
#include "recorder/recorder.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/report.h"
#include "config/settings.h"
#include "metrics/service_metrics.h"
#include "platform/clock.h"
#include "platform/durable_file.h"
#include "store/broker_store.h"

namespace recorder {
namespace {

using Clock = std::chrono::steady_clock;

// Records taken from memory and written between two looks at the queue.
constexpr size_t kWriteBatch = 64;

// Service milliseconds go through ScaledMilliseconds before being added to the steady clock, so
// back-offs and drain times shrink under a test time scale.
Clock::time_point After(uint32_t serviceMs) {
  return Clock::now() + std::chrono::milliseconds(platform::ScaledMilliseconds(serviceMs));
}

// Only status records of the same host and port match; fault and enrolment records never replace
// or collapse one another.
bool SameNodeStatus(const Record& a, const Record& b) {
  return a.kind == RecordKind::kNodeStatus && b.kind == RecordKind::kNodeStatus &&
         a.port == b.port && a.first == b.first;
}

}  // namespace

// What the callers and the recorder's thread share, under the mutex.
struct Recorder::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Record> queue;
  size_t inFlight = 0;  // the front records the thread is writing
  bool stop = false;
  // Set by Recorder::Run only after the thread's loop and its final spooling returned; WaitForEnd
  // waits on it.
  bool ended = false;
  bool holding = false;  // the thread holds records back from the database
  bool opened = false;   // the thread has looked at the spool
  uint64_t dropped = 0;  // fault records dropped for want of room
};

namespace {

// The thread's own state: the spool and the course of an outage.
class RecorderThread {
 public:
  // Holds references into Recorder::Shared, so it must not outlive it; Recorder::Run builds it for
  // a single Run call on the thread.
  RecorderThread(const RecorderSettings& settings, RecordWriter& writer, std::mutex& mutex,
                 std::condition_variable& changed, std::deque<Record>& queue, size_t& inFlight,
                 bool& stop, bool& holding, bool& opened, uint64_t& dropped)
      : settings_(settings),
        writer_(writer),
        mutex_(mutex),
        changed_(changed),
        queue_(queue),
        inFlight_(inFlight),
        stop_(stop),
        holding_(holding),
        opened_(opened),
        dropped_(dropped) {}

  void Run();

 private:
  // Takes the mutex only to read the flag that RequestStop sets.
  bool Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
  }
  // True once the drain time of a stop has run out; the first look after a stop starts it.
  bool PastDeadline() {
    // The stop flag is read only until it is first seen; after that stopping_ and the one deadline
    // decide.
    if (!stopping_ && Stopping()) {
      stopping_ = true;
      deadline_ = After(settings_.drainMs);
    }
    return stopping_ && Clock::now() >= deadline_;
  }
  void SetHolding(bool holding);
  void OpenSpool(bool create);
  bool OpenFreshSpool(std::string* error);
  void SpoolQueue();
  bool AppendToSpool(std::vector<Record> batch, std::string* error);
  bool RewriteSpool(std::vector<Record> records, bool collapse, std::string* error);
  bool WriteQueue(bool catchingUp);
  bool ReplaySpool();
  void TryCatchUp();
  void StartHolding(const std::string& reason);
  void BackOff(const std::string& reason);
  void ReportDropped();

  const RecorderSettings& settings_;
  RecordWriter& writer_;
  std::mutex& mutex_;
  std::condition_variable& changed_;
  std::deque<Record>& queue_;
  size_t& inFlight_;
  bool& stop_;
  bool& holding_;
  bool& opened_;
  uint64_t& dropped_;

  // Null while the spool is deferred, unavailable, unreadable or let go after a catch-up; the
  // callers check it before use.
  std::unique_ptr<platform::DurableAppendFile> spool_;
  size_t spooled_ = 0;      // records in the spool file
  bool spoolFull_ = false;  // above seven eighths of the limit after a rewrite
  bool spoolFailed_ = false;
  bool deferred_ = false;  // the spool file is made when first needed
  bool holdingNow_ = false;
  bool failing_ = false;  // the error line of this outage was written
  uint64_t held_ = 0;     // records of this outage written so far
  // Doubles on each failed reconnect up to kLastBackOffMs, and goes back to kFirstBackOffMs when
  // holding starts and after a catch-up.
  uint32_t backOffMs_ = kFirstBackOffMs;
  // When a holding thread next tries to connect; Run's timed wait ends there.
  Clock::time_point nextAttempt_;
  bool stopping_ = false;
  Clock::time_point deadline_;
};

// holdingNow_ is the thread's copy, read without the lock; holding_ is what WaitUntilCaughtUp
// sees. opened_ is set here because Run's first call comes right after OpenSpool.
void RecorderThread::SetHolding(bool holding) {
  holdingNow_ = holding;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = holding;
    opened_ = true;
  }
  changed_.notify_all();
}

// Reads the whole file, capped at twice the limit plus one largest record. It scans the file, cuts
// a torn last record back to the last valid end and writes the file mark into an empty file.
// spooled_ becomes the count of valid records. On failure spool_ may still be set, so the caller
// resets it.
bool RecorderThread::OpenFreshSpool(std::string* error) {
  spool_ = platform::DurableAppendFile::Open(settings_.spoolPath, error);
  if (spool_ == nullptr) return false;
  std::string contents;
  if (!spool_->ReadAll(settings_.spoolLimitBytes * 2 + kMaxRecordPayload, &contents, error)) {
    return false;
  }
  SpoolScan scan;
  if (!ScanSpool(contents, &scan, error)) {
    *error = "spool file " + settings_.spoolPath + ": " + *error;
    return false;
  }
  if (scan.tornTail && !spool_->Truncate(scan.validEnd, error)) return false;
  if (scan.validEnd == 0 && !spool_->Append(kSpoolFileMark.data(), kSpoolFileMark.size(), error)) {
    return false;
  }
  spooled_ = scan.records.size();
  return true;
}

// Opens the spool; a damaged one is set aside (".damaged") and a new one begun. Without a spool,
// records wait in memory. A spool that is not there yet is made when the first records need it.
void RecorderThread::OpenSpool(bool create) {
  // Cleared first, so a failed open leaves records in memory, and a holding Run stops waking for
  // them until the next attempt.
  deferred_ = false;
  if (settings_.spoolPath.empty()) return;
  std::error_code ignoredCode;
  // Without create a missing file is not made; SpoolQueue opens it with create once records need
  // it. exists with an error code returns false on error, so an unreadable path also counts as
  // missing here.
  if (!create && !std::filesystem::exists(settings_.spoolPath, ignoredCode)) {
    deferred_ = true;
    return;
  }
  std::string error;
  if (OpenFreshSpool(&error)) return;
  spool_.reset();
  std::string aside = settings_.spoolPath + ".damaged";
  std::string ignored;
  // Only a scan that reports damage or a foreign file leads to the rename; other errors, such as a
  // failed open, leave the file where it is.
  if (error.find("damaged at offset") != std::string::npos ||
      error.find("not a spool file") != std::string::npos) {
    base::ReportErrorF("Recording spool set aside as %s: %s", aside.c_str(), error.c_str());
    // The rename's own error is discarded; when it or the second open fails, the records fall back
    // to memory below.
    if (platform::RenameDurably(settings_.spoolPath, aside, &ignored) && OpenFreshSpool(&error)) {
      return;
    }
  }
  spool_.reset();
  spooled_ = 0;
  base::ReportErrorF("Recording spool unavailable, records wait in memory: %s", error.c_str());
}

// Rewrites the spool with records; with collapse, the status records of a node are cut to the
// latest one and fault records that do not fit under the limit are dropped and counted.
bool RecorderThread::RewriteSpool(std::vector<Record> records, bool collapse, std::string* error) {
  std::vector<bool> keep(records.size(), true);
  if (collapse) {
    // Walks from the newest record down and drops a status when a later kept status of the same
    // node exists. Example: statuses A1, B1, A2 keep B1 and A2.
    for (size_t i = records.size(); i-- > 0;) {
      if (records[i].kind != RecordKind::kNodeStatus) continue;
      for (size_t later = i + 1; later < records.size(); ++later) {
        if (keep[later] && SameNodeStatus(records[i], records[later])) {
          keep[i] = false;
          break;
        }
      }
    }
  }
  std::string bytes(kSpoolFileMark);
  size_t kept = 0;
  uint64_t dropped = 0;
  bool beyondLimit = false;  // once one fault record does not fit, no later one is kept
  // Status records are always kept. Fault records are kept in order until the first one would pass
  // the limit, then none after it. Example: with the limit at 4096 and 4000 bytes so far, an
  // 80-byte fault makes 4080 and is kept; the next makes 4160 and is dropped, as is every later
  // fault.
  for (size_t i = 0; i < records.size(); ++i) {
    if (!keep[i]) continue;
    std::string encoded = EncodeRecord(records[i]);
    if (collapse && records[i].kind != RecordKind::kNodeStatus &&
        (beyondLimit || bytes.size() + encoded.size() > settings_.spoolLimitBytes)) {
      beyondLimit = true;
      ++dropped;
      continue;
    }
    bytes += encoded;
    ++kept;
  }
  // The new content goes to a side file that one rename then puts in place of the spool, instead
  // of rewriting the spool itself.
  const std::string temporary = settings_.spoolPath + ".new";
  if (!platform::RemoveFileIfPresent(temporary, error)) return false;
  std::unique_ptr<platform::DurableAppendFile> file =
      platform::DurableAppendFile::Open(temporary, error);
  if (file == nullptr || !file->Append(bytes.data(), bytes.size(), error) ||
      !platform::RenameDurably(temporary, settings_.spoolPath, error)) {
    return false;
  }
  // The assignment releases the old handle; later appends go to the renamed file.
  spool_ = std::move(file);
  spooled_ = kept;
  // Example: a limit of 4096 gives 4096 / 8 * 7 = 3584, so a collapsed rewrite of 3600 bytes marks
  // the spool full. A rewrite without collapse always clears the mark.
  spoolFull_ = collapse && bytes.size() > settings_.spoolLimitBytes / 8 * 7;
  if (dropped > 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped_ += dropped;
  }
  return true;
}

bool RecorderThread::AppendToSpool(std::vector<Record> batch, std::string* error) {
  std::string bytes;
  std::vector<Record> kept;
  uint64_t dropped = 0;
  for (Record& record : batch) {
    // While the spool is full, fault and enrolment records are dropped before encoding; only
    // statuses go on.
    if (spoolFull_ && record.kind != RecordKind::kNodeStatus) {
      ++dropped;
      continue;
    }
    bytes += EncodeRecord(record);
    kept.push_back(std::move(record));
  }
  if (dropped > 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped_ += dropped;
  }
  const uint64_t limit = settings_.spoolLimitBytes;
  // The batch is appended while the file stays within the limit, or within a sixteenth above it
  // while full: a 4096 limit then allows 4352.
  const uint64_t allowance = spoolFull_ ? limit + limit / 16 : limit;
  if (spool_->Size() + bytes.size() <= allowance) {
    if (!spool_->Append(bytes.data(), bytes.size(), error)) return false;
    spooled_ += kept.size();
    return true;
  }
  // Past the allowance, the spool is read back, the batch is put after its records, and the whole
  // is rewritten with collapse.
  std::string contents;
  SpoolScan scan;
  if (!spool_->ReadAll(limit * 2 + kMaxRecordPayload, &contents, error) ||
      !ScanSpool(contents, &scan, error)) {
    return false;
  }
  scan.records.insert(scan.records.end(), std::make_move_iterator(kept.begin()),
                      std::make_move_iterator(kept.end()));
  return RewriteSpool(std::move(scan.records), true, error);
}

// Moves what waits in memory to the spool in one append; without a spool it stays in memory.
void RecorderThread::SpoolQueue() {
  {
    // Nothing waits: no spool needs to be made (or its folder to exist).
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked under the lock before any file work, because Admit may add records at any time.
    if (queue_.empty()) return;
  }
  // A deferred spool is made here, the first time records need it.
  if (spool_ == nullptr && deferred_) OpenSpool(true);
  if (spool_ == nullptr) return;
  std::vector<Record> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
  }
  if (batch.empty()) return;
  // A copy is kept because AppendToSpool consumes the batch. On failure the records go back in
  // front of anything admitted meanwhile, so their order holds.
  std::vector<Record> copy = batch;
  std::string error;
  if (AppendToSpool(std::move(batch), &error)) {
    spoolFailed_ = false;
    return;
  }
  // The failure is reported once until a spool write succeeds again.
  if (!spoolFailed_) base::ReportErrorF("Recording spool write failed: %s", error.c_str());
  spoolFailed_ = true;
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.insert(queue_.begin(), std::make_move_iterator(copy.begin()),
                std::make_move_iterator(copy.end()));
}

// Writes what waits in memory, oldest first. False when the database went away (the rest is
// held) or the drain time of a stop ran out.
bool RecorderThread::WriteQueue(bool catchingUp) {
  for (;;) {
    std::vector<Record> batch;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) return true;
      size_t count = std::min(queue_.size(), kWriteBatch);
      // Records are copied, not taken out, so they stay queued while being written; inFlight_
      // keeps Admit from erasing these front records.
      batch.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
      inFlight_ = count;
    }
    size_t done = 0;
    bool lost = false;
    std::string error;
    for (const Record& record : batch) {
      // Past the drain deadline the rest stays queued for the final SpoolQueue.
      if (PastDeadline()) break;
      WriteResult result = writer_.Write(record, &error);
      if (result == WriteResult::kUnreachable) {
        lost = true;
        break;
      }
      // A rejected record counts as done and is dropped; only kUnreachable stops the batch.
      ++done;
      // held_ counts only records written during a catch-up, for the caught-up line.
      if (catchingUp && result == WriteResult::kWritten) ++held_;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Only the done records are removed; the rest stays at the front in order.
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(done));
      inFlight_ = 0;
    }
    changed_.notify_all();
    if (lost) {
      StartHolding(error);
      return false;
    }
    // Stopped early by the drain deadline.
    if (done < batch.size()) return false;
  }
}

// Writes the spool, oldest first, and empties it; what could not be written stays in it.
bool RecorderThread::ReplaySpool() {
  // Nothing to replay counts as success, so TryCatchUp goes on to the queue.
  if (spool_ == nullptr || spooled_ == 0) return true;
  std::string contents;
  SpoolScan scan;
  std::string error;
  if (!spool_->ReadAll(settings_.spoolLimitBytes * 2 + kMaxRecordPayload, &contents, &error) ||
      !ScanSpool(contents, &scan, &error)) {
    base::ReportErrorF("Recording spool unreadable, its records are left in it: %s", error.c_str());
    // An unreadable spool is dropped from use but left on disk. Returning true lets the catch-up
    // go on with the queue, and later outages keep records in memory.
    spool_.reset();
    return true;
  }
  size_t done = 0;
  bool lost = false;
  std::string reason;
  for (const Record& record : scan.records) {
    if (PastDeadline()) break;
    WriteResult result = writer_.Write(record, &reason);
    if (result == WriteResult::kUnreachable) {
      lost = true;
      break;
    }
    if (result == WriteResult::kWritten) ++held_;
    ++done;
  }
  // Every record was handled, so the file is cut back to just its mark.
  if (done == scan.records.size()) {
    if (!spool_->Truncate(kSpoolFileMark.size(), &error)) {
      base::ReportErrorF("Recording spool write failed: %s", error.c_str());
    }
    spooled_ = 0;
    spoolFull_ = false;
    return true;
  }
  std::vector<Record> rest(
      std::make_move_iterator(scan.records.begin() + static_cast<std::ptrdiff_t>(done)),
      std::make_move_iterator(scan.records.end()));
  // The unwritten tail is rewritten without collapse, so nothing more is dropped.
  if (!RewriteSpool(std::move(rest), false, &error)) {
    base::ReportErrorF("Recording spool write failed: %s", error.c_str());
  }
  // A stop at the deadline does not back off. After a start with a left spool, failing_ may still
  // be false, so BackOff goes through StartHolding and the error line is written.
  if (lost) BackOff(reason);
  return false;
}

// Logs and sets the metric once per outage, resets the back-off to its first step and spools
// whatever waits.
void RecorderThread::StartHolding(const std::string& reason) {
  if (!failing_) {
    base::ReportErrorF("Recording to the database failed; records are held until it is back: %s",
                       reason.c_str());
    failing_ = true;
    metrics::RecorderFailing().Set(1);
  }
  SetHolding(true);
  backOffMs_ = kFirstBackOffMs;
  nextAttempt_ = After(backOffMs_);
  SpoolQueue();
}

void RecorderThread::BackOff(const std::string& reason) {
  if (!failing_) {
    StartHolding(reason);
    return;
  }
  // Example: 1000, 2000, 4000, 8000, 16000, then 30000, since 32000 is capped.
  backOffMs_ = std::min(backOffMs_ * 2, kLastBackOffMs);
  nextAttempt_ = After(backOffMs_);
}

// The count is swapped out under the lock, so drops added meanwhile go into the next report.
void RecorderThread::ReportDropped() {
  uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(dropped, dropped_);
  }
  if (dropped > 0) {
    base::ReportErrorF("Recording spool full: %llu fault records were dropped.",
                       static_cast<unsigned long long>(dropped));
  }
}

// Order matters: connect, then the older spool, then the queue. A false from either leaves holding
// set with the back-off already updated.
void RecorderThread::TryCatchUp() {
  std::string error;
  if (!writer_.Connect(&error)) {
    BackOff(error);
    return;
  }
  if (!ReplaySpool() || !WriteQueue(true)) return;
  // A drain deadline that ran out during writing leaves holding set, so Run ends and spools what
  // is left.
  if (PastDeadline()) return;
  ReportDropped();
  // The line is also written when records came from a spool left by an earlier run, before any
  // failure was logged.
  if (failing_ || held_ > 0) {
    base::ReportInfoF(
        "Recording caught up: %llu records held while the database was unreachable were "
        "written.",
        static_cast<unsigned long long>(held_));
  }
  failing_ = false;
  metrics::RecorderFailing().Set(0);
  held_ = 0;
  // The emptied spool is let go until the next outage needs it.
  if (spool_ != nullptr) {
    spool_.reset();
    deferred_ = true;
  }
  backOffMs_ = kFirstBackOffMs;
  SetHolding(false);
}

// A left spool with records starts the thread holding, with an attempt due at once, so those
// records are written before anything new.
void RecorderThread::Run() {
  OpenSpool(false);
  nextAttempt_ = Clock::now();
  SetHolding(spooled_ > 0);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      auto wake = [this] {
        if (stop_) return true;
        // While holding, queued records wake the thread only when a spool exists or can be made;
        // with records only in memory it sleeps until the next attempt.
        return !queue_.empty() && (!holdingNow_ || spool_ != nullptr || deferred_);
      };
      if (holdingNow_) {
        // Holding waits at most until the next reconnect attempt; otherwise the thread sleeps
        // until records or a stop arrive.
        changed_.wait_until(lock, nextAttempt_, wake);
      } else {
        changed_.wait(lock, wake);
      }
      // Starts the drain clock as soon as the stop is seen, so PastDeadline shares this same
      // deadline.
      if (stop_ && !stopping_) {
        stopping_ = true;
        deadline_ = After(settings_.drainMs);
      }
    }
    if (holdingNow_) {
      SpoolQueue();
      if (Clock::now() >= nextAttempt_ && !PastDeadline()) TryCatchUp();
    } else {
      WriteQueue(false);
    }
    if (stopping_) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Ends when still holding (what waits then goes to the spool), when nothing waits, or when
      // the drain time is over.
      if (holdingNow_ || queue_.empty() || Clock::now() >= deadline_) break;
    }
  }
  // What is still queued goes to the spool for the next start; drops are reported here unless a
  // catch-up already did.
  SpoolQueue();
  ReportDropped();
}

}  // namespace

RecorderSettings ServiceRecorderSettings() {
  RecorderSettings settings;
  settings.spoolPath = config::GetStateDirectory() + "/" + kSpoolFileName;
  // Megabytes to bytes: 64 gives 64 << 20 = 67108864.
  settings.spoolLimitBytes = uint64_t{config::GetRecorderSpoolLimitMB()} << 20;
  settings.drainMs = kStopDrainMs;
  return settings;
}

Recorder::Recorder(RecorderSettings settings, std::unique_ptr<RecordWriter> writer)
    : settings_(std::move(settings)),
      writer_(std::move(writer)),
      shared_(std::make_unique<Shared>()) {}

// RequestStop comes first; without it a thread that is not holding would wait for records forever.
Recorder::~Recorder() {
  RequestStop();
  if (thread_.joinable()) thread_.join();
}

bool Recorder::Start() {
  // A second Start while the thread is joinable does nothing.
  if (thread_.joinable()) return true;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    base::ReportError("Recording thread could not be started; records wait in memory.");
    return false;
  }
  return true;
}

// The thread state lives only for this call; ended is set after it returns, so a waiter sees the
// final spooling done.
void Recorder::Run() {
  Shared& s = *shared_;
  RecorderThread(settings_, *writer_, s.mutex, s.changed, s.queue, s.inFlight, s.stop, s.holding,
                 s.opened, s.dropped)
      .Run();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.ended = true;
  }
  s.changed.notify_all();
}

void Recorder::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->changed.notify_all();
}

// True only when ended became set within realMs; the wait is in real milliseconds, not scaled.
bool Recorder::WaitForEnd(uint32_t realMs) {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  return shared_->changed.wait_for(lock, std::chrono::milliseconds(realMs),
                                   [this] { return shared_->ended; });
}

bool Recorder::WaitUntilCaughtUp(uint32_t realMs) {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  return shared_->changed.wait_for(lock, std::chrono::milliseconds(realMs), [this] {
    // opened keeps this false until the thread has looked at the spool, so a left spool is not
    // mistaken for caught up.
    return shared_->opened && !shared_->holding && shared_->queue.empty() && shared_->inFlight == 0;
  });
}

void Recorder::Admit(Record record) {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    std::deque<Record>& queue = shared_->queue;
    // At the cap, fault and enrolment records are dropped and counted. A status record replaces
    // the newest waiting status of its node; when none is found it is appended anyway.
    if (queue.size() >= kMaxQueuedRecords) {
      if (record.kind != RecordKind::kNodeStatus) {
        ++shared_->dropped;
        return;
      }
      // Searches from the back down to inFlight, so records the thread is writing are never
      // erased.
      for (size_t i = queue.size(); i-- > shared_->inFlight;) {
        if (SameNodeStatus(queue[i], record)) {
          queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
    }
    queue.push_back(std::move(record));
  }
  shared_->changed.notify_all();
}

void Recorder::NodeFault(const char* host, uint16_t port, int32_t code, const char* text) {
  // Image extraction errors are not recorded as node faults.
  if (store::IsImageExtractionError(text)) return;
  try {
    Admit(Record::NodeFault(host, port, code, text));
  } catch (const std::bad_alloc&) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    ++shared_->dropped;
  }
}

void Recorder::NodeStatus(const char* host, uint16_t port, int32_t status) {
  try {
    // A status that cannot be allocated is lost without counting; dropped counts only fault and
    // enrolment records.
    Admit(Record::NodeStatus(host, port, status));
  } catch (const std::bad_alloc&) {
  }
}

void Recorder::EnrolmentError(int32_t code, const char* firstId, const char* secondId,
                              const char* text) {
  try {
    Admit(Record::EnrolmentError(code, firstId, secondId, text));
  } catch (const std::bad_alloc&) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    ++shared_->dropped;
  }
}

}  // namespace recorder
