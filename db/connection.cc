#include "db/connection.h"

#include "config/settings.h"
#include "platform/clock.h"

namespace db {
namespace {

constexpr int kPasswordSize = 128;

// The database password, read afresh; cleared again when the attempt is over.
class DatabasePassword {
 public:
  DatabasePassword() { config::GetDatabasePassword(text_, sizeof text_); }
  ~DatabasePassword() {
    volatile char* bytes = text_;
    for (int i = 0; i < kPasswordSize; ++i) bytes[i] = 0;
  }
  DatabasePassword(const DatabasePassword&) = delete;
  DatabasePassword& operator=(const DatabasePassword&) = delete;
  const char* text() const { return text_; }

 private:
  char text_[kPasswordSize] = {};
};

template <typename Open>
int32_t OpenWithRetry(Open open) {
  int32_t code = open();
  for (int retries = 0; code != 0 && retries < kConnectRetries; ++retries) {
    platform::Sleep(kConnectRetryWaitMs);
    code = open();
  }
  return code;
}

}  // namespace

int32_t ConnectOnce(OdbcSession& session) {
  DatabasePassword password;
  return session.mOpen(kDataSourceName, kDatabaseUser, password.text());
}

int32_t ConnectWithRetry(OdbcSession& session) {
  return OpenWithRetry([&session] { return ConnectOnce(session); });
}

int32_t ConnectWithRetry(OdbcCursor& cursor) {
  return OpenWithRetry([&cursor] {
    DatabasePassword password;
    return odbcexeConnect(cursor, kDataSourceName, kDatabaseUser, password.text());
  });
}

}  // namespace db
