// Test support for every test that talks to the local database (scripts/db.sh start).
//
// The local cluster listens on 127.0.0.1; scripts/db.sh writes its data source files into
// state/db/odbc of the source tree (or where ODBCSYSINI points). A test never edits those files:
// TestDataSources gives the test process data source files of its own (ODBCSYSINI and ODBCINI)
// and a registry file (ROVUZAVEVU_REGISTRY) holding the database password, and ScratchDatabase
// gives it a database of its own, so that tests running in parallel never see each other's rows.
//
// Typical use:
//   db::testing::ScratchDatabase database;
//   ASSERT_EQ(database.error(), "");
//   ... code under test connects to "VIRIROR" and finds the scratch database ...
//   auto rows = database.Query("SELECT host, port FROM qor_node");
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "platform/test_support.h"

namespace db::testing {

// Where scripts/db.sh keeps the data source files: $ODBCSYSINI, else state/db/odbc of the tree.
std::string LocalOdbcFolder();

// The path of db/schema.sql in the source tree.
std::string SchemaPath();

// The password of role HBX in the local cluster: $ROVUZAVEVU_DB_PASSWORD, else 8153, the value
// that scripts/db.sh gives the role by default (and that the shipped registry file holds).
std::string LocalDatabasePassword();

// A REGEDIT4 text with the broker's key holding "DatabasePassword" and the extra value lines
// (each a full line such as "\"TQ4Mode\"=dword:00000001\n").
std::string RegistryText(const std::string& password, const std::string& extraValueLines = "");

using Rows = std::vector<std::vector<std::string>>;

// Data source files and a registry file of the test's own, named by ODBCSYSINI, ODBCINI and
// ROVUZAVEVU_REGISTRY for the object's life. "VIRIROR" names the local database at first.
class TestDataSources {
 public:
  TestDataSources();
  ~TestDataSources();
  TestDataSources(const TestDataSources&) = delete;
  TestDataSources& operator=(const TestDataSources&) = delete;

  // Empty when the local cluster's files were found, else what to do about it.
  const std::string& error() const { return error_; }

  // (Re)defines a data source on the local server for the given database, with the libpq
  // options of the local data source (pqopt). Takes effect at the next connect, also within this
  // process.
  void DefineLocal(const std::string& name, const std::string& database);
  // (Re)defines a data source on 127.0.0.1:port (a server that is not there, or a fake one).
  void DefineAt(const std::string& name, uint16_t port, const std::string& database);
  // Rewrites the registry file with the local password and the extra value lines.
  void WriteRegistryValues(const std::string& extraValueLines);
  // Rewrites the registry file with the given password and extra value lines.
  void WriteRegistryWithPassword(const std::string& password,
                                 const std::string& extraValueLines = "");

  const std::string& odbcIniPath() const { return odbcIni_; }
  // The port of the local server (where "VIRIROR" points at first), 0 when it was not found.
  uint16_t LocalPort() const;

 private:
  void Define(const std::string& name, const std::string& port, const std::string& database);

  std::string error_;
  std::string folder_;
  std::string odbcIni_;
  std::string localPort_;
  std::string driver_;
  std::string libpqOptions_;  // the local data source's, given to every data source defined
  std::unique_ptr<platform::testing::ScopedEnv> sysIniEnv_;
  std::unique_ptr<platform::testing::ScopedEnv> iniEnv_;
  platform::testing::TempRegistry registry_;
};

// Runs one statement as HBX on the named data source with plain ODBC calls (independent of the
// code under test). Returns "" or the driver's diagnostic text. A query's rows, every field as
// text ("NULL" for a null), go to *rows when it is given.
std::string RunSql(const std::string& dataSource, const std::string& sql, Rows* rows = nullptr);

// A database of the test's own, a copy of rovuzavevu_template (the broker's schema, empty
// tables), named by "VIRIROR" for the object's life and dropped at its end.
class ScratchDatabase {
 public:
  static constexpr const char* kScratchSource = "VIRIROR";

  ScratchDatabase();
  ~ScratchDatabase();
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  // Empty when the database is ready, else why not (the local cluster is not running, ...).
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  TestDataSources& sources() { return sources_; }

  // A statement on the scratch database: "" or the driver's diagnostic text.
  std::string Execute(const std::string& sql) { return RunSql(kScratchSource, sql); }
  // A query's rows; an error fails the calling test through *error when it is given.
  Rows Query(const std::string& sql, std::string* error = nullptr);

  // The other sessions on this database (not the one that asks), as backend pids in order. A test
  // that points "VIRIROR" elsewhere (a relay it counts) asks through a data source of its own.
  Rows OtherSessions(const char* dataSource = kScratchSource);
  // Ends every other session on this database, as the server does when an administrator or a
  // restart ends them, and waits until they are gone (at most 2 s): "" or why not.
  std::string EndOtherSessions(const char* dataSource = kScratchSource);

 private:
  TestDataSources sources_;
  std::string error_;
  std::string name_;
};

// A TCP listener on 127.0.0.1 that accepts every connection and closes it at once, counting
// them: a database server that can be reached but never lets anyone in. With kHold it keeps each
// connection open and says nothing: a server (or a network) that has stopped answering.
class ClosingListener {
 public:
  enum class Accepted { kClosed, kHeld };
  explicit ClosingListener(Accepted accepted = Accepted::kClosed);
  ~ClosingListener();
  ClosingListener(const ClosingListener&) = delete;
  ClosingListener& operator=(const ClosingListener&) = delete;

  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  platform::SocketHandle socket_ = platform::kInvalidSocket;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::vector<platform::SocketHandle> held_;  // the accept thread's until it is joined
  std::thread thread_;
};

}  // namespace db::testing
