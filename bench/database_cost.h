// The cost of one record of the service (a node fault, which a search makes once per node): the
// recorder's, from the hand-over until its thread has written the record on its open session; and
// the direct recording call (db::UpdateNodeFault) split into its parts: the whole call, which
// opens its own connection, runs the statement and closes it; opening and closing a connection
// alone; the statement alone on a connection that stays open. Beside them the read of a Delete:
// the record lookup on the store's kept session (db::OdbcStore::RecordMayExist).
#pragma once

#include <string>
#include <vector>

#include "bench/measurements.h"
#include "db/test_database.h"

namespace bench {

struct DatabaseCost {
  Summary recorderPerRecord;
  Summary wholeCall;
  Summary connectionOnly;
  Summary statementOnly;
  Summary recordLookup;
  std::vector<Failures> failures;  // in the order above
  std::string rowCheck;            // "" when every statement left its row, else what is missing
};

// `samples` calls of each, rotated, on the scratch database that "VIRIROR" names.
DatabaseCost MeasureDatabaseCost(int samples, db::testing::ScratchDatabase& database);

}  // namespace bench
