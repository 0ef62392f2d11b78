/*
 * Connects a database session, or a cursor from odbcexeAlloc, to the data source kDataSourceName.
 * The password is read from the registry on each attempt and zeroed when the attempt ends.
 * OpenWithRetry repeats a single-attempt connector on a fixed schedule. ConnectCursor serves both
 * the normal and the lookup attempts, differing only in the login time-out.
 * UndefinedDataSourceText separately asks the ODBC driver manager whether the data source exists
 * and builds an event-log text when it does not.
 */
#include "db/connection.h"

#include <cctype>
#include <cstdlib>

#include "config/settings.h"
#include "platform/clock.h"

namespace db {
namespace {

constexpr int kPasswordSize = 128;

// The database password, read afresh; cleared again when the attempt is over.
class DatabasePassword {
 public:
  // text_ is zero-filled by its member initializer before the read, and the read's return code is
  // not checked. The attempt goes ahead with whatever the buffer holds.
  DatabasePassword() { config::GetDatabasePassword(text_, sizeof text_); }
  ~DatabasePassword() {
    // Writing through a volatile pointer keeps the compiler from dropping these stores as dead,
    // since text_ is never read afterwards.
    volatile char* bytes = text_;
    for (int i = 0; i < kPasswordSize; ++i) bytes[i] = 0;
  }
  // No copies, so the password exists in exactly one buffer, which the destructor clears.
  DatabasePassword(const DatabasePassword&) = delete;
  DatabasePassword& operator=(const DatabasePassword&) = delete;
  const char* text() const { return text_; }

 private:
  char text_[kPasswordSize] = {};
};

template <typename Open>
int32_t OpenWithRetry(Open open) {
  // One attempt, then up to kConnectRetries more, each after a sleep. If every attempt fails, that
  // is 21 calls and 20 waits of 15000 ms, 300000 ms in all. The last code is returned.
  int32_t code = open();
  for (int retries = 0; code != 0 && retries < kConnectRetries; ++retries) {
    platform::Sleep(kConnectRetryWaitMs);
    code = open();
  }
  return code;
}

bool SameName(const char* a, const char* b) {
  // Compares ASCII case-insensitively. The unsigned char cast keeps bytes above 127 valid for
  // tolower. Equal only when both strings end together, so "viriror" matches "VIRIROR" but
  // "VIRIROR2" does not.
  for (; *a != 0 && *b != 0; ++a, ++b) {
    if (std::tolower(static_cast<unsigned char>(*a)) !=
        std::tolower(static_cast<unsigned char>(*b))) {
      return false;
    }
  }
  return *a == *b;
}

// 1 when the driver manager lists the data source, 0 when it does not, -1 when it cannot say.
int DataSourceListed(const char* name) {
  SQLHENV environment = SQL_NULL_HENV;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment))) return -1;
  int listed = -1;
  // SQLDataSources needs an ODBC version on the environment. Only once that is set can the answer
  // become 0 rather than -1.
  if (SQL_SUCCEEDED(SQLSetEnvAttr(environment, SQL_ATTR_ODBC_VERSION,
                                  reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
    listed = 0;
    SQLCHAR source[SQL_MAX_DSN_LENGTH + 1];
    SQLCHAR description[256];
    SQLSMALLINT sourceLength = 0;
    SQLSMALLINT descriptionLength = 0;
    // FETCH_FIRST starts the list of user and system data sources, then each loop asks for the
    // next one. SQL_NO_DATA ends the list without a match, and any other failure means the manager
    // cannot say.
    SQLUSMALLINT direction = SQL_FETCH_FIRST;
    for (;;) {
      SQLRETURN result =
          SQLDataSources(environment, direction, source, sizeof source, &sourceLength, description,
                         sizeof description, &descriptionLength);
      if (result == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(result)) {
        listed = -1;
        break;
      }
      // Ensures the name ends within the array even when the driver cut it at the buffer size.
      source[SQL_MAX_DSN_LENGTH] = 0;
      if (SameName(reinterpret_cast<const char*>(source), name)) {
        listed = 1;
        break;
      }
      direction = SQL_FETCH_NEXT;
    }
  }
  // Reached on every path after a successful allocation, so the environment is freed whatever the
  // outcome.
  SQLFreeHandle(SQL_HANDLE_ENV, environment);
  return listed;
}

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

std::string UndefinedDataSourceText() {
  // Both 1 (listed) and -1 (cannot ask) give an empty text. Only a definite 0 gives a message.
  if (DataSourceListed(kDataSourceName) != 0) return "";
  std::string odbcIni = Variable("ODBCINI");
  std::string sysIni = Variable("ODBCSYSINI");
  std::string home = Variable("HOME");
  // For example, with ODBCINI unset and HOME unset this names "~/.odbc.ini (ODBCINI is not set)".
  // With ODBCSYSINI=/opt/odbc the system file reads "/opt/odbc/odbc.ini (ODBCSYSINI is
  // /opt/odbc)".
  std::string userFile = !odbcIni.empty()
                             ? odbcIni + " (named by ODBCINI)"
                             : (home.empty() ? "~" : home) + "/.odbc.ini (ODBCINI is not set)";
  std::string systemFile = !sysIni.empty() ? sysIni + "/odbc.ini (ODBCSYSINI is " + sysIni + ")"
                                           : "/etc/odbc.ini (ODBCSYSINI is not set)";
  return std::string("The data source ") + kDataSourceName +
         " is not defined for unixODBC, so the database cannot be reached. unixODBC looks for it "
         "in " +
         userFile + " and in " + systemFile + ". Define [" + kDataSourceName +
         "] in one of them (deploy/odbc.ini.template shows the fields) or set ODBCINI to the "
         "file that defines it; the service keeps trying meanwhile.";
}

int32_t ConnectOnce(OdbcSession& session) {
  // The password is read for this attempt and wiped when the function returns, after mOpen has
  // used it.
  DatabasePassword password;
  session.SetLoginTimeout(kLoginTimeoutMs);
  return session.mOpen(kDataSourceName, kDatabaseUser, password.text());
}

int32_t ConnectWithRetry(OdbcSession& session) {
  return OpenWithRetry([&session] { return ConnectOnce(session); });
}

namespace {

int32_t ConnectCursor(OdbcCursor& cursor, uint32_t loginTimeoutMs) {
  DatabasePassword password;
  // The time-out is set only on a session that already exists, that is, on a cursor that
  // odbcexeAlloc has filled.
  if (cursor.session != nullptr) cursor.session->SetLoginTimeout(loginTimeoutMs);
  return odbcexeConnect(cursor, kDataSourceName, kDatabaseUser, password.text());
}

}  // namespace

int32_t ConnectOnce(OdbcCursor& cursor) {
  return ConnectCursor(cursor, kLoginTimeoutMs);
}

int32_t ConnectForLookup(OdbcCursor& cursor) {
  return ConnectCursor(cursor, kLookupLoginTimeoutMs);
}

int32_t ConnectWithRetry(OdbcCursor& cursor) {
  return OpenWithRetry([&cursor] { return ConnectOnce(cursor); });
}

}  // namespace db
