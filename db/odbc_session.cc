/*
 * Implements OdbcSession on the ODBC core calls. mOpen stores the names, mReOpen takes a new
 * environment, and AllocateConnection adds the connection, an optional login time-out, the
 * statement handle and the setup statement, undoing its own steps on failure. Statement operations
 * check connected_, call the driver and route its return through StatementResult: SQL_ERROR goes
 * to FormatError, any other failure to Fail, and both count in the database error metric and set
 * message_ and resultCode_. Parameter runs go through WithParameters, which binds into local
 * vectors and resets the bindings after execution. ExecutePrepared keeps the prepared text in
 * preparedText_, so an identical text skips SQLPrepare.
 */
#include "db/odbc_session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "metrics/service_metrics.h"
#include "platform/clock.h"

namespace db {
namespace {

// Column names are described into this local area first, then cut to the caller's nameMax.
constexpr int kDescribeNameArea = 256;
// Driver diagnostic text is read into this many bytes, and the last byte is forced to zero.
constexpr int kDiagnosticTextSize = 200;
// Sent by every new session before anything else: a backslash in a literal is an ordinary
// character, whatever the server, database or role default says.
constexpr const char* kSessionSetup = "SET standard_conforming_strings = on";

// SQL_SUCCESS_WITH_INFO counts as success everywhere here; its diagnostics are not read.
bool Succeeded(SQLRETURN result) {
  return result == SQL_SUCCESS || result == SQL_SUCCESS_WITH_INFO;
}

// Copies at most size - 1 characters and zero-fills the rest of the field.
void CopyCut(char* field, size_t size, const char* text) {
  memset(field, 0, size);
  // With the memset before and size - 1 as the limit, the field always ends in zero, and a null
  // text leaves it empty.
  if (text != nullptr) strncpy(field, text, size - 1);
}

// Overwrites a secret so that it does not outlive its use in freed memory.
void Wipe(char* field, size_t size) {
  // Writes through volatile cannot be dropped as dead stores, unlike a plain memset on memory
  // about to be freed.
  volatile char* bytes = field;
  for (size_t i = 0; i < size; ++i) bytes[i] = 0;
}

SQLSMALLINT TextLength(const char* text) {
  // Stored names are at most 127 characters, well within SQLSMALLINT.
  return static_cast<SQLSMALLINT>(strlen(text));
}

SQLCHAR* AsSqlText(const char* text) {
  // The ODBC prototypes take non-const SQLCHAR*; every call here passes an input string.
  return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text));
}

}  // namespace

SqlParameter SqlParameter::Text(const char* text) {
  return Text(std::string_view(text != nullptr ? text : ""));
}

SqlParameter SqlParameter::Text(std::string_view text) {
  return SqlParameter(true, std::string(text), 0);
}

SqlParameter SqlParameter::Integer(int32_t value) {
  // An integer parameter carries an empty text; IsText() tells the two kinds apart.
  return SqlParameter(false, std::string(), value);
}

// connected_ starts at 0, so the destructor and every statement operation treat a new session as
// closed.
OdbcSession::OdbcSession()
    : message_{},
      lastState_{},
      resultCode_(0),
      environment_(nullptr),
      connection_(nullptr),
      statement_(nullptr),
      dataSource_{},
      userName_{},
      password_{},
      connected_(0) {}

OdbcSession::~OdbcSession() {
  // Handles are freed only after a completed connect; a failed open has already freed what it
  // took.
  if (connected_ == 1) CloseHandles();
  // The password is wiped whether or not the session ever connected.
  Wipe(password_, sizeof password_);
}

// Each handle is freed before its parent; preparedText_ is cleared because the prepared statement
// goes with the handle.
void OdbcSession::CloseHandles() {
  preparedText_.clear();
  SQLFreeStmt(statement_, SQL_DROP);
  SQLDisconnect(connection_);
  SQLFreeConnect(connection_);
  SQLFreeEnv(environment_);
  connected_ = 0;
}

// Fail and ClosedFailure both use code 1 and count in the database error metric.
int32_t OdbcSession::Fail(const char* text) {
  metrics::DatabaseErrors().Add();
  snprintf(message_, sizeof message_, "%s", text);
  resultCode_ = 1;
  return 1;
}

int32_t OdbcSession::ClosedFailure(const char* operation) {
  metrics::DatabaseErrors().Add();
  snprintf(message_, sizeof message_, "%s: Connection closed", operation);
  resultCode_ = 1;
  return 1;
}

// Reads the first diagnostic record of the given handles (null where one does not apply).
int32_t OdbcSession::FormatError(SQLHENV environment, SQLHDBC connection, SQLHSTMT statement,
                                 const char* label) {
  metrics::DatabaseErrors().Add();
  SQLCHAR state[SQL_SQLSTATE_SIZE + 1] = {};
  SQLINTEGER native = 0;
  SQLCHAR text[kDiagnosticTextSize] = {};
  SQLSMALLINT length = 0;
  // Only the first diagnostic record is read, and its return is not checked; the zero-filled
  // buffers then give an empty state and text.
  SQLError(environment, connection, statement, state, &native, text, kDiagnosticTextSize, &length);
  text[kDiagnosticTextSize - 1] = 0;
  state[SQL_SQLSTATE_SIZE] = 0;
  // lastState_ keeps the SQLSTATE for ConnectionLost, which matches its class prefix.
  memcpy(lastState_, state, sizeof lastState_);
  // A native code of 0 would read as success, so it becomes 1.
  resultCode_ = native != 0 ? native : 1;
  snprintf(message_, sizeof message_, "%s : %s : %ld : %s", label,
           reinterpret_cast<const char*>(state), static_cast<long>(native),
           reinterpret_cast<const char*>(text));
  return resultCode_;
}

int32_t OdbcSession::mOpen(const char* dataSource, const char* userName, const char* password) {
  // The stored copies are what mReOpen reads, so a later reconnect needs no arguments.
  CopyCut(dataSource_, sizeof dataSource_, dataSource);
  CopyCut(userName_, sizeof userName_, userName);
  CopyCut(password_, sizeof password_, password);
  resultCode_ = mReOpen();
  return resultCode_;
}

int32_t OdbcSession::mReOpen() {
  // The old handles are freed before new ones are taken.
  if (connected_ == 1) CloseHandles();
  // Any return other than SQL_SUCCESS fails here with code 1, even one with info.
  if (SQLAllocEnv(&environment_) != SQL_SUCCESS) return Fail("mReOpen: SQLAllocEnv failed");
  return AllocateConnection();
}

// Connection and statement on a fresh environment; a failed step frees what this attempt took.
int32_t OdbcSession::AllocateConnection() {
  SQLRETURN result = SQLAllocConnect(environment_, &connection_);
  if (!Succeeded(result)) {
    // A failed connection allocation reports through the environment, so the connection argument
    // is null.
    int32_t code = result == SQL_ERROR
                       ? FormatError(environment_, nullptr, nullptr, "SQLAllocConnect")
                       : Fail("mReOpen: SQLAllocConnect failed");
    SQLFreeEnv(environment_);
    return code;
  }
  if (loginTimeoutMs_ > 0) {
    // The scaled value is rounded up to whole seconds: 1500 gives 2, 1000 gives 1, and 0 is raised
    // to 1.
    const uint64_t seconds = (platform::ScaledMilliseconds(loginTimeoutMs_) + 999) / 1000;
    SQLSetConnectAttr(
        connection_, SQL_ATTR_LOGIN_TIMEOUT,
        reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(seconds > 0 ? seconds : 1)), 0);
  }
  result =
      SQLConnect(connection_, AsSqlText(dataSource_), TextLength(dataSource_), AsSqlText(userName_),
                 TextLength(userName_), AsSqlText(password_), TextLength(password_));
  if (!Succeeded(result)) {
    // Room for the 127-character name plus the fixed text around it.
    char failed[kNameSize + 40];
    snprintf(failed, sizeof failed, "mReOpen: SQLConnect (%s) failed", dataSource_);
    int32_t code = result == SQL_ERROR
                       ? FormatError(environment_, connection_, nullptr, "SQLConnect")
                       : Fail(failed);
    SQLFreeConnect(connection_);
    SQLFreeEnv(environment_);
    return code;
  }
  result = SQLAllocStmt(connection_, &statement_);
  if (!Succeeded(result)) {
    int32_t code = result == SQL_ERROR
                       ? FormatError(environment_, connection_, nullptr, "SQLAllocStmt")
                       : Fail("mReOpen: SQLAllocStmt failed");
    // Each failure undoes the earlier steps in reverse order, leaving connected_ at 0 with no
    // handle held.
    SQLDisconnect(connection_);
    SQLFreeConnect(connection_);
    SQLFreeEnv(environment_);
    return code;
  }
  // The session counts as open only if the setup statement succeeds; a connection that refuses it
  // is torn down.
  result = SQLExecDirect(statement_, AsSqlText(kSessionSetup), SQL_NTS);
  if (!Succeeded(result)) {
    int32_t code = result == SQL_ERROR
                       ? FormatError(environment_, connection_, statement_, "SQLExecDirect")
                       : Fail("mReOpen: SQLExecDirect failed");
    SQLFreeStmt(statement_, SQL_DROP);
    SQLDisconnect(connection_);
    SQLFreeConnect(connection_);
    SQLFreeEnv(environment_);
    return code;
  }
  // SQL_CLOSE ends any cursor of the setup statement but keeps the handle for later statements.
  SQLFreeStmt(statement_, SQL_CLOSE);
  connected_ = 1;
  return 0;
}

void OdbcSession::mGetErrorText(char* buffer, int32_t n) const {
  if (buffer == nullptr || n < 1) return;
  memset(buffer, 0, static_cast<size_t>(n));
  // count never exceeds message_ or n - 1, so the memset leaves buffer terminated.
  size_t count =
      static_cast<size_t>(n - 1) < sizeof message_ ? static_cast<size_t>(n - 1) : sizeof message_;
  strncpy(buffer, message_, count);
}

int32_t OdbcSession::StatementResult(SQLRETURN result, const char* label, const char* failedText) {
  // Success gives 0, SQL_ERROR reads the diagnostics of all three handles, and any other return
  // uses failedText.
  if (Succeeded(result)) return 0;
  if (result == SQL_ERROR) return FormatError(environment_, connection_, statement_, label);
  return Fail(failedText);
}

int32_t OdbcSession::ExecuteText(const char* statementText, const char* operation) {
  // lastState_ is cleared so that ConnectionLost looks only at failures since this execute.
  lastState_[0] = 0;
  preparedText_.clear();  // a text run directly replaces what the handle had prepared
  SQLRETURN result = SQLExecDirect(statement_, AsSqlText(statementText), SQL_NTS);
  // SQL_NEED_DATA comes back as the code itself, with its own message, and is not counted in the
  // error metric.
  if (result == SQL_NEED_DATA) {
    snprintf(message_, sizeof message_, "%s: SQLExecDirect result, SQL_NEED_DATA", operation);
    resultCode_ = SQL_NEED_DATA;
    return SQL_NEED_DATA;
  }
  // The null failedText is never used here, because this branch admits only success and SQL_ERROR.
  if (Succeeded(result) || result == SQL_ERROR) {
    return StatementResult(result, "SQLExecDirect", nullptr);
  }
  char failed[64];
  snprintf(failed, sizeof failed, "%s: SQLExecDirect failed", operation);
  return Fail(failed);
}

int32_t OdbcSession::mExecute(const char* statementText) {
  if (connected_ != 1) return ClosedFailure("mExecute");
  return ExecuteText(statementText, "mExecute");
}

int32_t OdbcSession::BindParameters(const char* operation,
                                    const std::vector<SqlParameter>& parameters,
                                    std::vector<SQLLEN>& lengths,
                                    std::vector<SQLINTEGER>& integers) {
  char failed[64];
  snprintf(failed, sizeof failed, "%s: SQLBindParameter failed", operation);
  int32_t code = 0;
  // Binding stops at the first refused parameter; its code is returned, and the caller still
  // resets the bindings.
  for (size_t i = 0; i < parameters.size() && code == 0; ++i) {
    const SqlParameter& parameter = parameters[i];
    SQLUSMALLINT number = static_cast<SQLUSMALLINT>(i + 1);
    SQLRETURN result;
    if (parameter.IsText()) {
      // The length slot also serves as the indicator; it lives in lengths, not in this frame, so
      // it is still valid at execute.
      lengths[i] = static_cast<SQLLEN>(parameter.text().size());
      // The driver only reads an input parameter's buffer.
      SQLPOINTER data = const_cast<char*>(parameter.text().data());
      // The column size is at least 1, so an empty text binds as VARCHAR(1) with length 0.
      result = SQLBindParameter(statement_, number, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                std::max<SQLULEN>(parameter.text().size(), 1), 0, data, lengths[i],
                                &lengths[i]);
    } else {
      // The value is copied into integers[i] because the driver reads it at execute, after this
      // loop.
      integers[i] = parameter.integer();
      result = SQLBindParameter(statement_, number, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                                &integers[i], 0, &lengths[i]);
    }
    code = StatementResult(result, "SQLBindParameter", failed);
  }
  return code;
}

// The buffers bound here live until the statement has run: the bindings are reset before return.
template <typename Execute>
int32_t OdbcSession::WithParameters(const char* operation,
                                    const std::vector<SqlParameter>& parameters, Execute execute) {
  if (connected_ != 1) return ClosedFailure(operation);
  // Both vectors are sized once before binding and never resized, so the addresses given to the
  // driver stay put until the reset.
  std::vector<SQLLEN> lengths;
  std::vector<SQLINTEGER> integers;
  try {
    lengths.resize(parameters.size());
    integers.resize(parameters.size());
  } catch (const std::bad_alloc&) {
    char failed[64];
    snprintf(failed, sizeof failed, "%s: Unable to allocate the parameters", operation);
    return Fail(failed);
  }
  int32_t code = BindParameters(operation, parameters, lengths, integers);
  if (code == 0) code = execute();
  // The reset runs on every path once binding began, so no binding is left pointing into the freed
  // vectors.
  SQLFreeStmt(statement_, SQL_RESET_PARAMS);
  return code;
}

int32_t OdbcSession::ExecuteWith(const char* statementText,
                                 const std::vector<SqlParameter>& parameters) {
  // ExecuteText clears preparedText_, since SQLExecDirect on the same handle replaces what was
  // prepared.
  return WithParameters("ExecuteWith", parameters,
                        [&] { return ExecuteText(statementText, "ExecuteWith"); });
}

int32_t OdbcSession::ExecutePrepared(const char* statementText,
                                     const std::vector<SqlParameter>& parameters) {
  if (connected_ != 1) return ClosedFailure("ExecutePrepared");
  lastState_[0] = 0;
  // Two calls with one text and ids 1 then 2 prepare once; any difference in the text prepares
  // again.
  if (preparedText_ != statementText) {
    // Cleared first, so a failed prepare leaves nothing remembered.
    preparedText_.clear();
    const int32_t code = StatementResult(SQLPrepare(statement_, AsSqlText(statementText), SQL_NTS),
                                         "SQLPrepare", "ExecutePrepared: SQLPrepare failed");
    if (code != 0) return code;
    try {
      preparedText_ = statementText;
    } catch (const std::bad_alloc&) {
      // Not remembered: the next call prepares it again.
    }
  }
  const int32_t code = WithParameters("ExecutePrepared", parameters, [&] {
    const SQLRETURN result = SQLExecute(statement_);
    if (result == SQL_NEED_DATA) {
      snprintf(message_, sizeof message_, "ExecutePrepared: SQLExecute result, SQL_NEED_DATA");
      resultCode_ = SQL_NEED_DATA;
      return static_cast<int32_t>(SQL_NEED_DATA);
    }
    return StatementResult(result, "SQLExecute", "ExecutePrepared: SQLExecute failed");
  });
  // Any failure, including a bind failure or SQL_NEED_DATA, forgets the text so that the next call
  // prepares afresh.
  if (code != 0) preparedText_.clear();
  return code;
}

bool OdbcSession::ConnectionLost() {
  if (connected_ != 1) return false;
  SQLUINTEGER dead = SQL_CD_FALSE;
  SQLRETURN result = SQLGetConnectAttr(connection_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
  if (Succeeded(result) && dead == SQL_CD_TRUE) return true;
  // When the driver cannot answer or says alive, the stored state decides: 08S01 and 57P01 count
  // as lost, and 42601 does not.
  return strncmp(lastState_, "08", 2) == 0 || strncmp(lastState_, "57P", 3) == 0;
}

int32_t OdbcSession::mGetNumColumns(int16_t* count) {
  if (connected_ != 1) return ClosedFailure("mGetNumColumns");
  SQLSMALLINT columns = 0;
  SQLRETURN result = SQLNumResultCols(statement_, &columns);
  // *count is written only on success.
  if (Succeeded(result)) *count = columns;
  return StatementResult(result, "SQLNumResultCols", "mGetNumColumns: SQLNumResultCols failed");
}

int32_t OdbcSession::mGetColumnInfo(uint16_t column, int16_t* sqlType, uint32_t* columnSize,
                                    int16_t* decimalDigits, int16_t* nullable, char* name,
                                    int16_t nameMax, int16_t* nameLength) {
  if (connected_ != 1) return ClosedFailure("mGetColumnInfo");
  // The zero-filled area gives strnlen an end even when the driver's name fills it.
  char area[kDescribeNameArea] = {};
  // The name is cleared first, so a failure leaves it empty.
  if (name != nullptr && nameMax > 0) memset(name, 0, static_cast<size_t>(nameMax));
  SQLSMALLINT length = 0, type = 0, digits = 0, canBeNull = 0;
  SQLULEN size = 0;
  SQLRETURN result = SQLDescribeCol(statement_, column, reinterpret_cast<SQLCHAR*>(area),
                                    kDescribeNameArea, &length, &type, &size, &digits, &canBeNull);
  if (!Succeeded(result)) {
    return StatementResult(result, "SQLDescribeCol", "mGetColumnInfo: SQLDescribeCol failed");
  }
  *sqlType = type;
  *columnSize = static_cast<uint32_t>(size);
  *decimalDigits = digits;
  *nullable = canBeNull;
  *nameLength = length;
  // *nameLength keeps the driver's full length, which can exceed what is copied below.
  if (name != nullptr && nameMax > 0) {
    // A 40-character name with nameMax 16 copies 15 characters, and the cleared tail ends it.
    size_t fits = strnlen(area, kDescribeNameArea - 1);
    if (fits > static_cast<size_t>(nameMax - 1)) fits = static_cast<size_t>(nameMax - 1);
    memcpy(name, area, fits);
  }
  return 0;
}

int32_t OdbcSession::mIsColumnMoney(uint16_t column, int16_t* money) {
  *money = 0;
  // *money is zeroed before the open check, so it is set even on failure.
  if (connected_ != 1) return ClosedFailure("mIsColumnMoney");
  SQLLEN value = 0;
  // The answer comes back through the numeric output; no character buffer is given.
  SQLRETURN result =
      SQLColAttributes(statement_, column, SQL_COLUMN_MONEY, nullptr, 4, nullptr, &value);
  if (!Succeeded(result)) {
    return StatementResult(result, "SQLDescribeCol", "mIsColumnMoney: SQLDescribeCol failed");
  }
  // Only exactly 1 sets the flag.
  if (value == 1) *money = 1;
  return 0;
}

int32_t OdbcSession::mBindColLowLevel(uint16_t column, int16_t targetType, void* buffer,
                                      uint32_t bufferLength, SQLLEN* indicator) {
  if (connected_ != 1) return ClosedFailure("mBindColLowLevel");
  SQLRETURN result = SQLBindCol(statement_, column, targetType, buffer,
                                static_cast<SQLLEN>(bufferLength), indicator);
  return StatementResult(result, "SQLBindCol", "mBindColLowLevel: SQLBindCol failed");
}

int32_t OdbcSession::mFetch(int16_t* rowFetched) {
  *rowFetched = 0;
  if (connected_ != 1) return ClosedFailure("mFetch");
  SQLRETURN result = SQLFetch(statement_);
  // End of data returns 0 here, because StatementResult would count SQL_NO_DATA_FOUND as a
  // failure.
  if (result == SQL_NO_DATA_FOUND) return 0;
  if (Succeeded(result)) *rowFetched = 1;
  return StatementResult(result, "SQLFetch", "mFetch: SQLFetch failed");
}

int32_t OdbcSession::mClose() {
  if (connected_ != 1) return ClosedFailure("mClose");
  return StatementResult(SQLFreeStmt(statement_, SQL_CLOSE), "SQLFreeStmt",
                         "mClose: SQLFreeStmt failed");
}

int32_t OdbcSession::mUnBind() {
  if (connected_ != 1) return ClosedFailure("mUnBind");
  return StatementResult(SQLFreeStmt(statement_, SQL_UNBIND), "SQLFreeStmt",
                         "mUnBind: SQLFreeStmt failed");
}

int32_t OdbcSession::mBindColTimestamp(uint16_t column, void* buffer, uint32_t length,
                                       SQLLEN* indicator) {
  // Unlike mBindColLowLevel, these front ends also store the result; a closed session gives 1.
  return resultCode_ = mBindColLowLevel(column, SQL_C_TIMESTAMP, buffer, length, indicator);
}

int32_t OdbcSession::mBindColTime(uint16_t column, void* buffer, uint32_t length,
                                  SQLLEN* indicator) {
  return resultCode_ = mBindColLowLevel(column, SQL_C_TIME, buffer, length, indicator);
}

int32_t OdbcSession::mBindColDate(uint16_t column, void* buffer, uint32_t length,
                                  SQLLEN* indicator) {
  return resultCode_ = mBindColLowLevel(column, SQL_C_DATE, buffer, length, indicator);
}

int32_t OdbcSession::mBindColLong(uint16_t column, void* buffer, uint32_t length,
                                  SQLLEN* indicator) {
  return resultCode_ = mBindColLowLevel(column, SQL_C_LONG, buffer, length, indicator);
}

int32_t OdbcSession::mBindColShort(uint16_t column, void* buffer, uint32_t length,
                                   SQLLEN* indicator) {
  return resultCode_ = mBindColLowLevel(column, SQL_C_SHORT, buffer, length, indicator);
}

int32_t OdbcSession::mBindColBinary(uint16_t column, void* buffer, uint32_t length,
                                    SQLLEN* indicator) {
  return resultCode_ = mBindColLowLevel(column, SQL_C_BINARY, buffer, length, indicator);
}

int32_t OdbcSession::mBindColChar(uint16_t column, void* buffer, uint32_t length,
                                  SQLLEN* indicator) {
  return resultCode_ = mBindColLowLevel(column, SQL_C_CHAR, buffer, length, indicator);
}

int32_t OdbcSession::mBindColText(uint16_t column, void* buffer, uint32_t length,
                                  SQLLEN* indicator) {
  // The same C type as mBindColChar; the two differ only in name.
  return resultCode_ = mBindColLowLevel(column, SQL_C_CHAR, buffer, length, indicator);
}

}  // namespace db
