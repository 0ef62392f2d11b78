#include "db/test_database.h"

#include <odbcinst.h>
#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace db::testing {
namespace {

constexpr const char* kLocalSource = "VIRIROR";
// The broker's own database, for creating and dropping the scratch databases.
constexpr const char* kAdminSource = "ROVUZAVEVU_LOCAL";
constexpr const char* kMainDatabase = "rovuzavevu";
constexpr const char* kTemplateDatabase = "rovuzavevu_template";

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// The value of key in [section] of an ini text, or "".
std::string IniValue(const std::string& text, const std::string& section, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  bool inSection = false;
  while (std::getline(lines, line)) {
    line = Trim(line);
    if (!line.empty() && line.front() == '[') {
      inSection = line == "[" + section + "]";
      continue;
    }
    size_t equals = line.find('=');
    if (inSection && equals != std::string::npos && Trim(line.substr(0, equals)) == key) {
      return Trim(line.substr(equals + 1));
    }
  }
  return "";
}

std::string UniqueSuffix() {
  static std::atomic<int> counter{0};
  std::random_device random;
  return std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
         std::to_string(random() % 1000000);
}

std::string Diagnostic(SQLHENV environment, SQLHDBC connection, SQLHSTMT statement) {
  SQLCHAR state[6] = {};
  SQLINTEGER native = 0;
  SQLCHAR text[512] = {};
  SQLSMALLINT length = 0;
  SQLError(environment, connection, statement, state, &native, text, sizeof text, &length);
  return std::string(reinterpret_cast<char*>(state)) + " " + reinterpret_cast<char*>(text);
}

bool Succeeded(SQLRETURN result) {
  return result == SQL_SUCCESS || result == SQL_SUCCESS_WITH_INFO;
}

void ReadRows(SQLHSTMT statement, Rows* rows) {
  SQLSMALLINT columns = 0;
  if (!Succeeded(SQLNumResultCols(statement, &columns)) || columns < 1) return;
  while (Succeeded(SQLFetch(statement))) {
    std::vector<std::string> row;
    for (SQLUSMALLINT column = 1; column <= columns; ++column) {
      char value[4096] = {};
      SQLLEN indicator = 0;
      SQLGetData(statement, column, SQL_C_CHAR, value, sizeof value, &indicator);
      row.push_back(indicator == SQL_NULL_DATA ? "NULL" : value);
    }
    rows->push_back(row);
  }
}

}  // namespace

std::string LocalOdbcFolder() {
  const char* folder = std::getenv("ODBCSYSINI");
  if (folder != nullptr && *folder != 0) return folder;
  return std::string(ROVUZAVEVU_SOURCE_DIR) + "/state/db/odbc";
}

std::string SchemaPath() {
  return std::string(ROVUZAVEVU_SOURCE_DIR) + "/db/schema.sql";
}

std::string LocalDatabasePassword() {
  const char* password = std::getenv("ROVUZAVEVU_DB_PASSWORD");
  return password != nullptr ? password : "8153";
}

std::string RegistryText(const std::string& password, const std::string& extraValueLines) {
  std::string escaped;
  for (char c : password) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  return "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\HBX_Z7_Rovuzavevu]\n\"DatabasePassword\"=\"" +
         escaped + "\"\n" + extraValueLines;
}

namespace {

// The local cluster's data source files, read once per process, before any object of the
// process has pointed ODBCSYSINI elsewhere.
struct LocalFiles {
  std::string folder;
  std::string odbcIni;
  std::string driverIni;
};

const LocalFiles& Local() {
  static const LocalFiles files = [] {
    LocalFiles read;
    read.folder = LocalOdbcFolder();
    read.odbcIni = ReadFile(read.folder + "/odbc.ini");
    read.driverIni = ReadFile(read.folder + "/odbcinst.ini");
    return read;
  }();
  return files;
}

// The PostgreSQL driver takes its log switches from the driver list in use: from the section of
// the data source's driver and, for the whole process, from the section "PostgreSQL Unicode". A
// distribution's own list may turn the communication log on, and then every process leaves a
// psqlodbc_*.log in the temp folder; the test's list says off, whatever the text it is made from
// says. (Written as text: the ODBC installer would write a file of this name into the system's
// list instead.)
std::string WithDriverLogsOff(const std::string& driverIni, const std::string& driver) {
  std::istringstream lines(driverIni);
  std::string line, text;
  bool quiet = false;
  while (std::getline(lines, line)) {
    std::string trimmed = Trim(line);
    if (!trimmed.empty() && trimmed.front() == '[') {
      quiet = trimmed == "[" + driver + "]" || trimmed == "[PostgreSQL Unicode]";
      text += line + "\n";
      if (quiet) text += "Debug = 0\nCommLog = 0\n";
      continue;
    }
    size_t equals = trimmed.find('=');
    std::string key = equals == std::string::npos ? "" : Trim(trimmed.substr(0, equals));
    if (quiet && (key == "Debug" || key == "CommLog")) continue;
    text += line + "\n";
  }
  return text;
}

}  // namespace

TestDataSources::TestDataSources() : registry_(RegistryText(LocalDatabasePassword())) {
  const std::string& localFolder = Local().folder;
  const std::string& localIni = Local().odbcIni;
  const std::string& driverIni = Local().driverIni;
  localPort_ = IniValue(localIni, kLocalSource, "Port");
  driver_ = IniValue(localIni, kLocalSource, "Driver");
  libpqOptions_ = IniValue(localIni, kLocalSource, "pqopt");
  if (localPort_.empty() || driver_.empty() || driverIni.empty()) {
    error_ = "the local database is not set up (no data source VIRIROR in " + localFolder +
             "/odbc.ini): run scripts/db.sh start";
    return;
  }
  char pattern[] = "/tmp/rovuzavevu-odbc-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    error_ = "cannot create a temporary folder";
    return;
  }
  folder_ = pattern;
  odbcIni_ = folder_ + "/odbc.ini";
  // The driver manager keeps using the first system folder (ODBCSYSINI) it saw and rereads its
  // driver list from there now and then, so the objects of one process share one system folder
  // that lives until the process ends; each object's data sources are in its own odbc.ini.
  static platform::testing::TempFolder systemFolder;
  std::ofstream(systemFolder.File("odbcinst.ini")) << WithDriverLogsOff(driverIni, driver_);
  std::ofstream(odbcIni_) << "";
  sysIniEnv_ = std::make_unique<platform::testing::ScopedEnv>("ODBCSYSINI", systemFolder.path());
  iniEnv_ = std::make_unique<platform::testing::ScopedEnv>("ODBCINI", odbcIni_);
  DefineLocal(kLocalSource, kMainDatabase);
  DefineLocal(kAdminSource, kMainDatabase);
}

TestDataSources::~TestDataSources() {
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

uint16_t TestDataSources::LocalPort() const {
  return localPort_.empty() ? 0 : static_cast<uint16_t>(std::stoi(localPort_));
}

void TestDataSources::DefineLocal(const std::string& name, const std::string& database) {
  Define(name, localPort_, database);
}

void TestDataSources::DefineAt(const std::string& name, uint16_t port,
                               const std::string& database) {
  Define(name, std::to_string(port), database);
}

// Written through the ODBC installer, which also drops the driver manager's cached copy of the
// data source, so that a redefinition takes effect within the same process.
void TestDataSources::Define(const std::string& name, const std::string& port,
                             const std::string& database) {
  if (odbcIni_.empty()) return;
  const char* file = odbcIni_.c_str();
  SQLWritePrivateProfileString(name.c_str(), "Driver", driver_.c_str(), file);
  SQLWritePrivateProfileString(name.c_str(), "Servername", "127.0.0.1", file);
  SQLWritePrivateProfileString(name.c_str(), "Port", port.c_str(), file);
  SQLWritePrivateProfileString(name.c_str(), "Database", database.c_str(), file);
  SQLWritePrivateProfileString(name.c_str(), "SSLmode", "disable", file);
  if (!libpqOptions_.empty()) {
    SQLWritePrivateProfileString(name.c_str(), "pqopt", libpqOptions_.c_str(), file);
  }
}

void TestDataSources::WriteRegistryValues(const std::string& extraValueLines) {
  WriteRegistryWithPassword(LocalDatabasePassword(), extraValueLines);
}

// Replaces the file in one step, so that code under test reading it at the same moment sees
// either the old text or the new one.
void TestDataSources::WriteRegistryWithPassword(const std::string& password,
                                                const std::string& extraValueLines) {
  std::string next = registry_.path() + ".next";
  std::ofstream(next, std::ios::trunc) << RegistryText(password, extraValueLines);
  std::error_code ignored;
  std::filesystem::rename(next, registry_.path(), ignored);
}

std::string RunSql(const std::string& dataSource, const std::string& sql, Rows* rows) {
  SQLHENV environment = nullptr;
  SQLHDBC connection = nullptr;
  SQLHSTMT statement = nullptr;
  SQLAllocEnv(&environment);
  SQLAllocConnect(environment, &connection);
  std::string user = "HBX", password = LocalDatabasePassword();
  SQLRETURN result =
      SQLConnect(connection, reinterpret_cast<SQLCHAR*>(const_cast<char*>(dataSource.c_str())),
                 SQL_NTS, reinterpret_cast<SQLCHAR*>(user.data()), SQL_NTS,
                 reinterpret_cast<SQLCHAR*>(password.data()), SQL_NTS);
  std::string error;
  if (!Succeeded(result)) {
    error = "connect to " + dataSource + ": " + Diagnostic(environment, connection, nullptr) +
            " (is the local database running? scripts/db.sh start)";
  } else {
    SQLAllocStmt(connection, &statement);
    result = SQLExecDirect(statement, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())),
                           SQL_NTS);
    if (!Succeeded(result) && result != SQL_NO_DATA) {
      error = Diagnostic(environment, connection, statement);
    } else if (rows != nullptr) {
      ReadRows(statement, rows);
    }
    SQLFreeStmt(statement, SQL_DROP);
    SQLDisconnect(connection);
  }
  SQLFreeConnect(connection);
  SQLFreeEnv(environment);
  return error;
}

ScratchDatabase::ScratchDatabase() {
  error_ = sources_.error();
  if (!error_.empty()) return;
  name_ = "rovuzavevu_scratch_" + UniqueSuffix();
  // The template is busy for a moment while scripts/db.sh start loads the schema into it.
  for (int attempt = 0; attempt < 50; ++attempt) {
    error_ = RunSql(kAdminSource, "CREATE DATABASE " + name_ + " TEMPLATE " + kTemplateDatabase);
    if (error_.rfind("55006", 0) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!error_.empty()) {
    name_.clear();
    return;
  }
  sources_.DefineLocal(kScratchSource, name_);
}

ScratchDatabase::~ScratchDatabase() {
  if (!name_.empty()) RunSql(kAdminSource, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

Rows ScratchDatabase::Query(const std::string& sql, std::string* error) {
  Rows rows;
  std::string failure = RunSql(kScratchSource, sql, &rows);
  if (error != nullptr) *error = failure;
  return rows;
}

namespace {
constexpr const char* kOtherSessions =
    "FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()";
}  // namespace

Rows ScratchDatabase::OtherSessions(const char* dataSource) {
  Rows rows;
  RunSql(dataSource, std::string("SELECT pid ") + kOtherSessions + " ORDER BY pid", &rows);
  return rows;
}

std::string ScratchDatabase::EndOtherSessions(const char* dataSource) {
  std::string error =
      RunSql(dataSource, std::string("SELECT pg_terminate_backend(pid) ") + kOtherSessions);
  if (!error.empty()) return error;
  // The server ends them on its own time and says nothing when it has: look until they are gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!OtherSessions(dataSource).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return "other sessions are still open";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

ClosingListener::ClosingListener(Accepted accepted) {
  socket_ = platform::SocketCreateTcp();
  if (socket_ == platform::kInvalidSocket || !platform::SocketBindLoopback(socket_, 0) ||
      !platform::SocketListen(socket_, 16)) {
    return;
  }
  port_ = platform::SocketLocalPort(socket_);
  thread_ = std::thread([this, accepted] {
    while (true) {
      uint32_t peer = 0;
      platform::SocketHandle client = platform::SocketAccept(socket_, &peer);
      if (stopping_.load()) {
        if (client != platform::kInvalidSocket) platform::SocketClose(client);
        return;
      }
      if (client == platform::kInvalidSocket) continue;
      accepted_++;
      if (accepted == Accepted::kHeld) {
        held_.push_back(client);
      } else {
        platform::SocketClose(client);
      }
    }
  });
}

ClosingListener::~ClosingListener() {
  if (thread_.joinable()) {
    stopping_ = true;
    // A connection of our own wakes the accept call.
    platform::SocketHandle wake = platform::SocketCreateTcp();
    platform::SocketConnect(wake, platform::InetAddr("127.0.0.1"), port_);
    thread_.join();
    platform::SocketClose(wake);
  }
  for (platform::SocketHandle client : held_) platform::SocketClose(client);
  if (socket_ != platform::kInvalidSocket) platform::SocketClose(socket_);
}

}  // namespace db::testing
