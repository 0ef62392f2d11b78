// Recorder: writes the service's node and enrolment records to the database from a thread of its
// own, so that no request and no health check ever waits for the database.
//
// A caller hands a record over (store::NodeRecords) and goes on. The recorder's thread, woken by
// the hand-over, writes the records in the order they were handed over, on one session that stays
// open (RecordWriter). When the database cannot be reached it keeps the records in a spool file
// (platform::DurableAppendFile, layout in record.h), appending whatever arrived since the last
// batch in one flushed append, and tries to connect again after a back-off that starts at
// kFirstBackOffMs and doubles up to kLastBackOffMs (service time, so compressed in tests). Once it
// connects it writes the spool, oldest first, then what arrived meanwhile, and empties the spool.
// A spool left by an earlier run (or by a crash: a torn last record is dropped) is written first;
// when there is none, the spool file is made when records first need it.
//
// The event log gets one error line when recording starts failing, one information line when it
// has caught up (with the number of records held meanwhile), and, when the spool was full, one line
// with the number of fault records dropped (node faults and enrolment errors), at the catch-up or
// at the stop, whichever comes first.
//
// Limits: the spool's size limit (settings) counts its bytes. When a batch would pass it, the spool
// is rewritten with the status records of each node collapsed to the latest one; fault records
// that still do not fit are dropped and counted, and while the spool stays above seven eighths of
// its limit, new fault records are dropped and counted at once, new status records appended (the
// next rewrite, one sixteenth of the limit later, collapses them again). Without a spool file (it
// could not be opened) the records wait in memory. In memory at most kMaxQueuedRecords wait;
// beyond that a status record replaces the waiting one of its node and a fault record is dropped
// and counted. At RequestStop the thread gets the drain time to write what waits; what is left
// then goes to the spool for the next start, and the thread ends.
//
// A record that the database refuses on a working session is dropped, as it always was. A crash
// while the spool is being written out may write the records written before it once more at the
// next start. Any thread may call any member; no exception leaves the recorder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "recorder/record.h"
#include "recorder/record_writer.h"
#include "store/broker_store.h"

namespace platform {
class DurableAppendFile;
}

namespace recorder {

constexpr uint32_t kFirstBackOffMs = 1000;
constexpr uint32_t kLastBackOffMs = 30000;
constexpr uint32_t kStopDrainMs = 2000;
constexpr size_t kMaxQueuedRecords = 100000;
constexpr const char* kSpoolFileName = "recorder.spool";

struct RecorderSettings {
  std::string spoolPath;  // empty: no spool file, records wait in memory
  uint64_t spoolLimitBytes = uint64_t{64} << 20;
  uint32_t drainMs = kStopDrainMs;  // service milliseconds
};

// The settings of the service: the spool in the registry's state folder, its limit from the
// registry, the drain time kStopDrainMs.
RecorderSettings ServiceRecorderSettings();

class Recorder final : public store::NodeRecords {
 public:
  Recorder(RecorderSettings settings, std::unique_ptr<RecordWriter> writer);
  // Stops (RequestStop) and waits for the thread.
  ~Recorder() override;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Starts the thread, which opens the spool first. False when the thread cannot be started
  // (records then wait in memory, up to the limit).
  bool Start();
  // Asks the thread to drain and end; returns at once.
  void RequestStop();
  // Waits up to realMs for the thread to end.
  bool WaitForEnd(uint32_t realMs);

  void NodeFault(const char* host, uint16_t port, int32_t code, const char* text) override;
  void NodeStatus(const char* host, uint16_t port, int32_t status) override;
  void EnrolmentError(int32_t code, const char* firstId, const char* secondId,
                      const char* text) override;

  // For tests: waits up to realMs until nothing waits in memory or in the spool.
  bool WaitUntilCaughtUp(uint32_t realMs);

 private:
  struct Shared;
  void Run();
  void Admit(Record record);

  RecorderSettings settings_;
  std::unique_ptr<RecordWriter> writer_;
  std::unique_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace recorder
