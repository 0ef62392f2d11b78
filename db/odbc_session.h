// OdbcSession: the broker's only way into its SQL database.
//
// One object owns one ODBC environment, one connection and one statement handle, opened together
// by mOpen/mReOpen and closed together by the destructor or the next mReOpen. Right after it
// connects, a session sets standard_conforming_strings = on, so that no server, database or role
// setting changes how a text reads. It speaks the ODBC core calls of the driver manager (no
// transactions); values reach a statement only as bound input parameters (ExecuteWith,
// ExecutePrepared), never inside its text. The statement handle holds at most one prepared
// statement: the text that ExecutePrepared ran last, until another text runs on the handle.
//
// Every operation returns a result code, 0 for success. On failure it writes one line into the
// session's message (read with mGetErrorText) and stores the code:
//   - the ODBC call returned SQL_ERROR: the first diagnostic record, formatted as
//     "<label> : <SQLSTATE> : <native error> : <driver text>", and the native error as the code
//     (1 when the driver gave 0);
//   - any other unexpected return: the operation's "... failed" text and code 1;
//   - a statement operation on a closed session: the operation's "... Connection closed" text and
//     code 1, without any ODBC call.
// A later success does not clear the message. A session belongs to one thread.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace db {

// One input parameter of a statement (a "?" in its text): a text, sent as SQL_C_CHAR for a
// VARCHAR parameter, or a 32-bit integer, sent as SQL_C_SLONG for an INTEGER parameter. The
// parameter holds its own copy of the value.
class SqlParameter {
 public:
  // A null text counts as empty.
  static SqlParameter Text(const char* text);
  static SqlParameter Text(std::string_view text);
  static SqlParameter Integer(int32_t value);

  bool IsText() const { return isText_; }
  const std::string& text() const { return text_; }
  int32_t integer() const { return integer_; }

 private:
  SqlParameter(bool isText, std::string text, int32_t integer)
      : isText_(isText), text_(std::move(text)), integer_(integer) {}

  bool isText_;
  std::string text_;
  int32_t integer_;
};

class OdbcSession {
 public:
  OdbcSession();
  // Closes an open session (statement dropped, connection closed, handles freed).
  ~OdbcSession();
  OdbcSession(const OdbcSession&) = delete;
  OdbcSession& operator=(const OdbcSession&) = delete;

  // Stores the three names (each cut to 127 characters) and connects with mReOpen; the result is
  // also stored as the session's result code.
  int32_t mOpen(const char* dataSource, const char* userName, const char* password);
  // Closes an open connection and connects again with the stored names.
  int32_t mReOpen();
  // How long each later connect may take in service milliseconds (the driver's login time-out,
  // in whole seconds, at least 1); 0, the default, leaves it to the driver, which waits as long
  // as the network does. A connect that runs out fails with the driver's diagnostic.
  void SetLoginTimeout(uint32_t serviceMs) { loginTimeoutMs_ = serviceMs; }
  // Fills buffer (size n) with zeros and copies at most n - 1 characters of the message.
  void mGetErrorText(char* buffer, int32_t n) const;

  // Statement operations; each needs an open session.
  int32_t mExecute(const char* statementText);
  // Runs statementText with its "?" markers bound, in order, to parameters. Results, failure
  // texts and codes are those of mExecute ("SQLExecDirect : ..."); a parameter the driver refuses
  // gives "SQLBindParameter : ...". The bindings are released before it returns, so a result is
  // read as after mExecute.
  int32_t ExecuteWith(const char* statementText, const std::vector<SqlParameter>& parameters);
  // The same, with statementText prepared on the server and kept: a session that runs the same
  // text again with new parameters skips its parse and plan, which is what a statement asked on
  // every request wants. A failed prepare gives "SQLPrepare : ..."; a failed execute
  // "SQLExecute : ...", and the next call prepares afresh.
  int32_t ExecutePrepared(const char* statementText, const std::vector<SqlParameter>& parameters);
  // True when the connection of an open session is known to be lost (the server ended it): the
  // driver says so, or a failure since the last execute carried an SQLSTATE of class 08
  // (connection exception) or 57P (operator intervention). False for a closed session.
  bool ConnectionLost();
  int32_t mGetNumColumns(int16_t* count);
  // Describes a column (1-based). The outputs are written only on success; the name is cut to
  // nameMax - 1 characters.
  int32_t mGetColumnInfo(uint16_t column, int16_t* sqlType, uint32_t* columnSize,
                         int16_t* decimalDigits, int16_t* nullable, char* name, int16_t nameMax,
                         int16_t* nameLength);
  // *money is 1 when the driver marks the column as a money column, else 0.
  int32_t mIsColumnMoney(uint16_t column, int16_t* money);
  int32_t mBindColLowLevel(uint16_t column, int16_t targetType, void* buffer, uint32_t bufferLength,
                           SQLLEN* indicator);
  // 0 both for a fetched row (*rowFetched = 1) and at the end of the data (*rowFetched = 0).
  int32_t mFetch(int16_t* rowFetched);
  // Closes the cursor; the bindings and the connection stay.
  int32_t mClose();
  // Releases the column bindings.
  int32_t mUnBind();

  // Typed front ends of mBindColLowLevel; each stores its result as the result code.
  int32_t mBindColTimestamp(uint16_t column, void* buffer, uint32_t length, SQLLEN* indicator);
  int32_t mBindColTime(uint16_t column, void* buffer, uint32_t length, SQLLEN* indicator);
  int32_t mBindColDate(uint16_t column, void* buffer, uint32_t length, SQLLEN* indicator);
  int32_t mBindColLong(uint16_t column, void* buffer, uint32_t length, SQLLEN* indicator);
  int32_t mBindColShort(uint16_t column, void* buffer, uint32_t length, SQLLEN* indicator);
  int32_t mBindColBinary(uint16_t column, void* buffer, uint32_t length, SQLLEN* indicator);
  int32_t mBindColChar(uint16_t column, void* buffer, uint32_t length, SQLLEN* indicator);
  int32_t mBindColText(uint16_t column, void* buffer, uint32_t length, SQLLEN* indicator);

  int32_t ResultCode() const { return resultCode_; }
  bool IsConnected() const { return connected_ == 1; }
  // The statement handle of an open session, for callers that need a driver call the session
  // does not offer (tests); null while closed.
  SQLHSTMT StatementHandle() const { return connected_ == 1 ? statement_ : nullptr; }

 private:
  static constexpr int kMessageSize = 400;
  static constexpr int kNameSize = 128;

  void CloseHandles();
  int32_t Fail(const char* text);
  int32_t FormatError(SQLHENV environment, SQLHDBC connection, SQLHSTMT statement,
                      const char* label);
  int32_t ClosedFailure(const char* operation);
  int32_t StatementResult(SQLRETURN result, const char* label, const char* failedText);
  int32_t AllocateConnection();
  int32_t ExecuteText(const char* statementText, const char* operation);
  // Binds parameters, in order, to the statement's markers; lengths and integers (one slot per
  // parameter) hold what the driver reads at execute.
  int32_t BindParameters(const char* operation, const std::vector<SqlParameter>& parameters,
                         std::vector<SQLLEN>& lengths, std::vector<SQLINTEGER>& integers);
  // Runs execute() with parameters bound, then releases the bindings.
  template <typename Execute>
  int32_t WithParameters(const char* operation, const std::vector<SqlParameter>& parameters,
                         Execute execute);

  char message_[kMessageSize];
  char lastState_[SQL_SQLSTATE_SIZE + 1];
  int32_t resultCode_;
  SQLHENV environment_;
  SQLHDBC connection_;
  SQLHSTMT statement_;
  char dataSource_[kNameSize];
  char userName_[kNameSize];
  char password_[kNameSize];
  int32_t connected_;
  std::string preparedText_;  // the statement prepared on statement_; empty when none
  uint32_t loginTimeoutMs_ = 0;
};

}  // namespace db
