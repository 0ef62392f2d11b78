/*
 * Times one recorded row and each part of it on the local database, then checks that the expected
 * rows were written. A kept session is opened first, and a recorder thread is started before any
 * timing. Five calls then run through MeasureRotated, and their summaries are copied into
 * DatabaseCost by index, so the order of the calls vector must match the fields that receive them.
 * A missing connection or recorder ends the run early, and the reason is put in rowCheck.
 */
#include "bench/database_cost.h"

#include <memory>

#include "db/connection.h"
#include "db/odbc_session.h"
#include "db/odbc_store.h"
#include "db/statements.h"
#include "recorder/recorder.h"

namespace bench {
namespace {

// The rows of the bench carry this host, so that they can be counted apart from the service's.
constexpr const char* kHost = "bench-database";
constexpr uint16_t kPort = 9;
// The literal repeats kHost and kPort, so CheckRows counts this statement's rows together with the
// others; if one changes, the other must change too.
constexpr const char* kStatement = "{Call QOR_FR_UpdateNodeFault('bench-database', 9, 0, '')}";
constexpr uint32_t kRecorderWaitMs = 30000;

std::string SessionError(const db::OdbcSession& session) {
  char text[256];
  session.mGetErrorText(text, sizeof text);
  return text[0] != 0 ? text : "failed without a message";
}

std::string ConnectAndClose() {
  db::OdbcSession session;
  // The session exists only inside this call, so each sample includes opening and closing a
  // connection.
  return db::ConnectWithRetry(session) == 0 ? "" : SessionError(session);
}

std::string RunStatement(db::OdbcSession& session) {
  // A failed statement returns before mClose is called.
  if (session.mExecute(kStatement) != 0) return SessionError(session);
  session.mClose();
  return "";
}

// The recorder, the whole call and the statement alone write one row per call (the untimed first
// call of each included).
std::string CheckRows(db::testing::ScratchDatabase& database, int samples) {
  std::string error;
  db::testing::Rows rows = database.Query(
      std::string("SELECT count(*) FROM qor_fr_node_fault WHERE host = '") + kHost + "'", &error);
  if (!error.empty() || rows.empty() || rows[0].empty()) return "count query failed: " + error;
  // Three of the five calls write a row: the recorder, the whole call and the statement. Each runs
  // samples times plus one warm-up, so 100 samples should leave 303 rows. The connection alone and
  // the lookup write none.
  long expected = 3L * (samples + 1);
  if (std::stol(rows[0][0]) == expected) return "";
  return rows[0][0] + " rows recorded instead of " + std::to_string(expected);
}

}  // namespace

DatabaseCost MeasureDatabaseCost(int samples, db::testing::ScratchDatabase& database) {
  db::OdbcSession open;
  // This session stays open for every RunStatement sample and is never reconnected.
  if (db::ConnectWithRetry(open) != 0) {
    DatabaseCost cost;
    cost.rowCheck = "no connection: " + SessionError(open);
    return cost;
  }
  // The service's recorder, its records waiting in memory (no spool).
  recorder::RecorderSettings settings;
  settings.spoolPath.clear();
  recorder::Recorder recorder(settings, std::make_unique<recorder::SessionWriter>());
  if (!recorder.Start()) {
    DatabaseCost cost;
    cost.rowCheck = "the recorder's thread could not be started";
    return cost;
  }
  db::OdbcStore store;
  std::vector<TimedCall> calls = {
      [&recorder](int) {
        recorder.NodeFault(kHost, kPort, 0, "");
        // The sample covers the hand-over and the wait for the recorder's thread to catch up, up
        // to 30 s. A timeout counts as a failure and is left out of the summary.
        return recorder.WaitUntilCaughtUp(kRecorderWaitMs) ? std::string()
                                                           : std::string("not written in time");
      },
      [](int) {
        db::UpdateNodeFault(kHost, kPort, 0, "");
        return std::string();
      },
      [](int) { return ConnectAndClose(); },
      [&open](int) { return RunStatement(open); },
      [&store](int) {
        // The pair is not expected in the record table, so a true result is reported as a failure.
        return store.RecordMayExist("bench-lookup", "absent") ? std::string("the lookup failed")
                                                              : std::string();
      },
  };
  // The single warm-up call each call gets here is the extra row that CheckRows expects.
  RotatedSamples measured = MeasureRotated(samples, 1, calls);
  DatabaseCost cost;
  cost.recorderPerRecord = measured.summaries[0];
  cost.wholeCall = measured.summaries[1];
  cost.connectionOnly = measured.summaries[2];
  cost.statementOnly = measured.summaries[3];
  cost.recordLookup = measured.summaries[4];
  cost.failures = measured.failures;
  cost.rowCheck = CheckRows(database, samples);
  return cost;
}

}  // namespace bench
