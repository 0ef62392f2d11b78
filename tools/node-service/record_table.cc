/*
 * Keeps the shared table Z7_FR_Record in step with this node's gallery: each (D_ID, O_ID) row
 * names a bucket and whether Held is set. Open, Enroll and Remove take turn_ with a bounded,
 * scaled wait and then make sure a session exists; every new session runs Settle before use, which
 * reconciles this bucket's rows with the gallery's pairs. Enroll claims the row, writes the
 * gallery, then marks the row held. Remove deletes from the gallery, then deletes the row. When a
 * row write fails after the gallery changed, the session is dropped so the next Settle repairs the
 * row.
 */
#include "tools/node-service/record_table.h"

#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include "config/settings.h"
#include "db/connection.h"
#include "db/odbc_session.h"
#include "platform/clock.h"
#include "tools/node-service/node_log.h"

namespace nodeservice {
namespace {

using db::SqlParameter;
using Pair = std::pair<std::string, std::string>;

// The answer when turn_ cannot be taken within kGalleryLockWaitMs after scaling.
constexpr const char* kBusyText = "Gallery busy.";
constexpr int kPasswordSize = 128;
constexpr int kErrorTextSize = 400;
// TextOf reads at most 255 characters of a column, even without a terminator.
constexpr int kIdentifierBuffer = 256;

// The row of a pair, looked up first: a pair enrolled again needs no write. A new pair's row is
// then inserted unless another node's insert came first, which the lookup then finds.
constexpr const char* kPairRow =
    "SELECT BucketNo, Held::integer FROM Z7_FR_Record WHERE D_ID = ? AND O_ID = ?";
// When another node inserted first, DO NOTHING returns no row, and Claim looks the pair up again.
// A new row starts with Held false until the gallery write succeeds.
constexpr const char* kClaim =
    "INSERT INTO Z7_FR_Record (D_ID, O_ID, BucketNo, Held) VALUES (?, ?, ?, false) "
    "ON CONFLICT (D_ID, O_ID) DO NOTHING RETURNING BucketNo, Held::integer";
// The bucket condition keeps a node from changing a row listed under another bucket.
constexpr const char* kMarkHeld =
    "UPDATE Z7_FR_Record SET Held = true WHERE D_ID = ? AND O_ID = ? AND BucketNo = ?";
constexpr const char* kRelease =
    "DELETE FROM Z7_FR_Record WHERE D_ID = ? AND O_ID = ? AND BucketNo = ?";
constexpr const char* kBucketRows =
    "SELECT D_ID, O_ID, Held::integer FROM Z7_FR_Record WHERE BucketNo = ?";
// An update that changes nothing makes RETURNING yield the existing row's bucket on conflict,
// which DO NOTHING would not. Settle compares that bucket with its own to detect a pair listed
// elsewhere.
constexpr const char* kAddHeld =
    "INSERT INTO Z7_FR_Record (D_ID, O_ID, BucketNo, Held) VALUES (?, ?, ?, true) "
    "ON CONFLICT (D_ID, O_ID) DO UPDATE SET BucketNo = Z7_FR_Record.BucketNo "
    "RETURNING BucketNo";

std::string UnreachableText(const std::string& why) {
  // Prefix for every failure to get a session, so the text says enrolments and deletions stop
  // until the database is reachable.
  return "The record table Z7_FR_Record cannot be reached, so this node takes no enrolments or "
         "deletions until it can: " +
         why;
}

std::string ListedElsewhereText(int32_t owner) {
  return "This D_ID and O_ID are enrolled on the node of bucket " + std::to_string(owner) +
         " (Z7_FR_Record); only that node replaces their template.";
}

std::string PairText(const std::string& dId, const std::string& oId) {
  return "D_ID \"" + Printable(dId) + "\" O_ID \"" + Printable(oId) + "\"";
}

std::string MessageOf(const db::OdbcSession& session) {
  char text[kErrorTextSize];
  // The error text of the session's last failure, cut to the 400-byte buffer.
  session.mGetErrorText(text, sizeof text);
  return text;
}

// The registry's database password, cleared when it goes out of scope.
class Password {
 public:
  Password() { config::GetDatabasePassword(text_, sizeof text_); }
  ~Password() {
    // Written through volatile so the zeroing stores are not dropped as dead writes.
    volatile char* bytes = text_;
    for (int i = 0; i < kPasswordSize; ++i) bytes[i] = 0;
  }
  Password(const Password&) = delete;
  Password& operator=(const Password&) = delete;
  const char* text() const { return text_; }

 private:
  char text_[kPasswordSize] = {};
};

// Reads the rows of the last statement, whose columns are all bound by bind, one fetch at a time.
template <typename Bind, typename Row>
bool ReadRows(db::OdbcSession& session, Bind bind, Row row, std::string* error) {
  // bind and mFetch return 0 on success, and fetched 0 means no rows are left. Close and unbind
  // run in every case, so the session is ready for the next statement; *error is set only on
  // failure.
  bool ok = bind() == 0;
  int16_t fetched = 1;
  while (ok) {
    ok = session.mFetch(&fetched) == 0;
    if (!ok || fetched == 0) break;
    row();
  }
  if (!ok) *error = MessageOf(session);
  session.mClose();
  session.mUnBind();
  return ok;
}

std::string TextOf(const char* buffer, SQLLEN indicator) {
  // A NULL column or a negative indicator gives "".
  if (indicator == SQL_NULL_DATA || indicator < 0) return "";
  return std::string(buffer, strnlen(buffer, kIdentifierBuffer - 1));
}

}  // namespace

RecordTable::RecordTable(RecordTableSettings settings, std::shared_ptr<Gallery> gallery)
    : settings_(std::move(settings)), gallery_(std::move(gallery)) {}

RecordTable::~RecordTable() = default;

bool RecordTable::Open(std::string* error) {
  std::unique_lock<std::timed_mutex> turn(
      turn_, std::chrono::milliseconds(platform::ScaledMilliseconds(kGalleryLockWaitMs)));
  if (!turn.owns_lock()) return (*error = kBusyText, false);
  // Open only makes sure a settled session exists, under the same bounded wait.
  return EnsureSession(error);
}

bool RecordTable::EnsureSession(std::string* error) {
  // A connected session is reused. Otherwise a new one must both connect and settle; on any
  // failure session_ is left null, which callers check.
  if (session_ != nullptr && session_->IsConnected()) return true;
  session_.reset();
  if (Connect(error) && Settle(error)) return true;
  session_.reset();
  return false;
}

bool RecordTable::Connect(std::string* error) {
  session_ = std::make_unique<db::OdbcSession>();
  // The password lives only during this call and is cleared when it goes out of scope.
  Password password;
  if (session_->mOpen(settings_.dataSource.c_str(), db::kDatabaseUser, password.text()) != 0) {
    *error = "data source " + settings_.dataSource + ": " + MessageOf(*session_);
    return false;
  }
  // Set on every new session, so no statement waits longer than kStatementTimeoutMs.
  std::string timeout = "SET statement_timeout = " + std::to_string(kStatementTimeoutMs);
  if (session_->mExecute(timeout.c_str()) != 0) {
    *error = MessageOf(*session_);
    return false;
  }
  session_->mClose();
  return true;
}

bool RecordTable::Settle(std::string* error) {
  std::vector<Pair> pairs;
  // The gallery's pairs count as the truth; held lets each row be looked up against them.
  if (!gallery_->Pairs(&pairs, error)) return false;
  std::set<Pair> held(pairs.begin(), pairs.end());
  std::map<Pair, bool> rows;
  // Reads only the rows of this node's bucket into rows, with their Held flags.
  if (session_->ExecuteWith(kBucketRows, {SqlParameter::Integer(settings_.bucket)}) != 0) {
    *error = MessageOf(*session_);
    return false;
  }
  char dId[kIdentifierBuffer], oId[kIdentifierBuffer];
  int32_t heldFlag = 0;
  SQLLEN dIdIndicator = 0, oIdIndicator = 0, heldIndicator = 0;
  bool read = ReadRows(
      *session_,
      [&] {
        if (session_->mBindColChar(1, dId, sizeof dId, &dIdIndicator) != 0) return 1;
        if (session_->mBindColChar(2, oId, sizeof oId, &oIdIndicator) != 0) return 1;
        return session_->mBindColLong(3, &heldFlag, sizeof heldFlag, &heldIndicator);
      },
      [&] { rows[Pair(TextOf(dId, dIdIndicator), TextOf(oId, oIdIndicator))] = heldFlag != 0; },
      error);
  if (!read) return false;
  size_t removed = 0, marked = 0, added = 0;
  // A row without a template is deleted; a row with a template but Held false is marked held.
  for (const auto& [pair, heldRow] : rows) {
    if (held.count(pair) == 0) {
      if (!ForPair(kRelease, pair.first, pair.second, error)) return false;
      ++removed;
    } else if (!heldRow) {
      if (!ForPair(kMarkHeld, pair.first, pair.second, error)) return false;
      ++marked;
    }
  }
  // A gallery pair with no row in this bucket gets one through kAddHeld, which returns the bucket
  // of the row that ends up listed.
  for (const Pair& pair : pairs) {
    if (rows.count(pair) != 0) continue;
    int32_t owner = settings_.bucket;
    int32_t ownerIndicatorValue = 0;
    SQLLEN ownerIndicator = 0;
    if (session_->ExecuteWith(kAddHeld,
                              {SqlParameter::Text(pair.first), SqlParameter::Text(pair.second),
                               SqlParameter::Integer(settings_.bucket)}) != 0 ||
        !ReadRows(
            *session_,
            [&] {
              return session_->mBindColLong(1, &ownerIndicatorValue, sizeof ownerIndicatorValue,
                                            &ownerIndicator);
            },
            [&] { owner = ownerIndicatorValue; }, error)) {
      // An execute failure leaves *error empty, while ReadRows fills it, so the message is read
      // here only when it is still missing.
      if (error->empty()) *error = MessageOf(*session_);
      return false;
    }
    if (owner == settings_.bucket) {
      ++added;
    } else {
      LogLine("record table: " + PairText(pair.first, pair.second) +
              " is held here but listed under bucket " + std::to_string(owner) +
              "; a delete of the pair still reaches this node");
    }
  }
  if (removed + marked + added > 0) {
    LogLine("record table: bucket " + std::to_string(settings_.bucket) + " settled against " +
            std::to_string(pairs.size()) + " templates: " + std::to_string(added) +
            " rows added, " + std::to_string(removed) + " without a template removed, " +
            std::to_string(marked) + " marked held");
  }
  return true;
}

bool RecordTable::Execute(const char* statement, const std::vector<SqlParameter>& parameters,
                          std::string* error) {
  // Only a lost connection is retried, and only once: EnsureSession opens a new session and
  // settles it, then the statement runs again. If the reopen fails, session_ stays null.
  if (session_->ExecuteWith(statement, parameters) == 0) return true;
  if (!session_->ConnectionLost()) {
    *error = MessageOf(*session_);
    return false;
  }
  LogLine("record table: the database ended the session (" + MessageOf(*session_) +
          "); opening a new one");
  session_.reset();
  if (!EnsureSession(error)) {
    *error = UnreachableText(*error);
    return false;
  }
  if (session_->ExecuteWith(statement, parameters) == 0) return true;
  *error = MessageOf(*session_);
  return false;
}

bool RecordTable::ForPair(const char* statement, const std::string& dId, const std::string& oId,
                          std::string* error) {
  // Always binds D_ID, O_ID and this bucket, and has no reconnect. It serves kRelease and
  // kMarkHeld.
  if (session_->ExecuteWith(statement, {SqlParameter::Text(dId), SqlParameter::Text(oId),
                                        SqlParameter::Integer(settings_.bucket)}) != 0) {
    *error = MessageOf(*session_);
    return false;
  }
  session_->mClose();
  return true;
}

// Gets the pair's bucket and Held. If a row exists it is returned as is. Otherwise this node
// inserts one with Held false; if the insert loses a race, the winner's row is read. For example,
// a new pair on bucket 3 yields owner 3 and held false.
bool RecordTable::Claim(const std::string& dId, const std::string& oId, int32_t* owner, bool* held,
                        std::string* error) {
  // The row's bucket and Held from the statement's result; *found tells whether there was one.
  auto readRow = [&](bool* found) {
    int32_t bucket = 0, heldFlag = 0;
    SQLLEN bucketIndicator = 0, heldIndicator = 0;
    *found = false;
    bool read = ReadRows(
        *session_,
        [&] {
          if (session_->mBindColLong(1, &bucket, sizeof bucket, &bucketIndicator) != 0) return 1;
          return session_->mBindColLong(2, &heldFlag, sizeof heldFlag, &heldIndicator);
        },
        [&] {
          *found = true;
          *owner = bucket;
          *held = heldFlag != 0;
        },
        error);
    return read;
  };
  const std::vector<SqlParameter> pair{SqlParameter::Text(dId), SqlParameter::Text(oId)};
  const std::vector<SqlParameter> row{SqlParameter::Text(dId), SqlParameter::Text(oId),
                                      SqlParameter::Integer(settings_.bucket)};
  bool found = false;
  if (!Execute(kPairRow, pair, error) || !readRow(&found)) return false;
  if (found) return true;
  if (!Execute(kClaim, row, error) || !readRow(&found)) return false;
  if (found) return true;
  if (!Execute(kPairRow, pair, error) || !readRow(&found)) return false;
  // Another node inserted the row, which made this insert return nothing, and then removed it
  // before the second lookup.
  if (!found) return (*error = "the row of the pair was deleted while it was written", false);
  return true;
}

void RecordTable::DropSession(const std::string& why) {
  // With the session gone, the next EnsureSession runs Settle, which corrects the row.
  LogLine("record table: " + why + "; the rows are settled when the next session opens");
  session_.reset();
}

bool RecordTable::Enroll(const std::string& dId, const std::string& oId,
                         const Descriptor& descriptor, bool* replaced, std::string* error) {
  std::unique_lock<std::timed_mutex> turn(
      turn_, std::chrono::milliseconds(platform::ScaledMilliseconds(kGalleryLockWaitMs)));
  if (!turn.owns_lock()) return (*error = kBusyText, false);
  if (!EnsureSession(error)) return (*error = UnreachableText(*error), false);
  int32_t owner = 0;
  bool held = false;
  if (!Claim(dId, oId, &owner, &held, error)) {
    // Without a session the text already says that the table cannot be reached.
    if (session_ != nullptr)
      *error = "The record table Z7_FR_Record refused the enrolment: " + *error;
    return false;
  }
  // A pair listed under another bucket is refused before the gallery is touched.
  if (owner != settings_.bucket) return (*error = ListedElsewhereText(owner), false);
  if (!gallery_->Enroll(dId, oId, descriptor, replaced, error)) {
    // A row that only this attempt wrote goes again; one the gallery stands behind stays.
    bool holds = true;
    std::string ignored;
    // Only a row this attempt claimed (held false) is deleted, and only when the gallery confirms
    // it does not hold the pair. If that delete fails, the session is dropped so that Settle
    // removes the row later.
    if (!held && gallery_->Holds(dId, oId, &holds, &ignored) && !holds &&
        !ForPair(kRelease, dId, oId, &ignored)) {
      DropSession("the row of " + PairText(dId, oId) + " of a failed enrolment stays: " + ignored);
    }
    return false;
  }
  std::string failure;
  // The enrolment is already in the gallery, so a failed mark does not fail it; the session is
  // dropped so that Settle marks the row.
  if (!held && !ForPair(kMarkHeld, dId, oId, &failure)) {
    DropSession("the row of " + PairText(dId, oId) + " stays Held = false: " + failure);
  }
  return true;
}

bool RecordTable::Remove(const std::string& dId, const std::string& oId, bool* existed,
                         std::string* error) {
  std::unique_lock<std::timed_mutex> turn(
      turn_, std::chrono::milliseconds(platform::ScaledMilliseconds(kGalleryLockWaitMs)));
  if (!turn.owns_lock()) return (*error = kBusyText, false);
  if (!EnsureSession(error)) return (*error = UnreachableText(*error), false);
  // The gallery is changed first, so a row left behind by a failed delete has no template, and
  // Settle then removes it.
  if (!gallery_->Remove(dId, oId, existed, error)) return false;
  std::string failure;
  if (!Execute(kRelease,
               {SqlParameter::Text(dId), SqlParameter::Text(oId),
                SqlParameter::Integer(settings_.bucket)},
               &failure)) {
    // With a session still present, it is dropped so that the next one settles. With none (the
    // reconnect in Execute failed), the next session settles anyway, so only a log line is
    // written. The delete itself has succeeded either way.
    if (session_ != nullptr) {
      DropSession("the row of the deleted " + PairText(dId, oId) + " stays: " + failure);
    } else {
      LogLine("record table: the row of the deleted " + PairText(dId, oId) +
              " stays until the next session settles it: " + failure);
    }
    return true;
  }
  // Closes the statement so the session can run the next one.
  session_->mClose();
  return true;
}

}  // namespace nodeservice
