// The cost of one recording statement of the service (db::UpdateNodeFault, which a search makes
// once per node), split into its parts: the whole call, which opens its own connection, runs the
// statement and closes it; opening and closing a connection alone; the statement alone on a
// connection that stays open.
#pragma once

#include <string>
#include <vector>

#include "bench/measurements.h"
#include "db/test_database.h"

namespace bench {

struct DatabaseCost {
  Summary wholeCall;
  Summary connectionOnly;
  Summary statementOnly;
  std::vector<Failures> failures;  // in the order above
  std::string rowCheck;            // "" when every statement left its row, else what is missing
};

// `samples` calls of each, rotated, on the scratch database that "VIRIROR" names.
DatabaseCost MeasureDatabaseCost(int samples, db::testing::ScratchDatabase& database);

}  // namespace bench
