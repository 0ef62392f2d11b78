// RecordTable: this node's rows of Z7_FR_Record, the table that the broker asks before it sends a
// delete to any node. Given a data source and the node's bucket number, every enrolment and
// deletion of the gallery goes through here, so that the table lists exactly the pairs whose
// templates this node holds, under its bucket number.
//
// - Enroll writes the row of a pair not yet listed (D_ID, O_ID, BucketNo = this node's bucket,
//   Held = false) before the template is written to the gallery file, and sets Held once the
//   template is on the disk; a pair listed under this bucket is replaced without a write. When
//   the table already lists the pair under another bucket, the enrolment is refused with a text
//   that names that bucket and nothing changes: the broker tries its next node, and the node of
//   that bucket replaces the template. So a pair lives on one node.
// - Remove deletes the template from the gallery file first and this bucket's row after that
//   (also a row without a template); a row of another bucket is never touched.
// A crash between the two steps leaves at worst a row without a template, which a delete still
// reaches, never a template without its row.
// - Without a working session the node does not diverge from the table: the enrolment or deletion
//   is refused with a text that says the record table cannot be reached, and the gallery is left
//   as it was. A step after the gallery change that fails is logged; the session is then dropped
//   and the next one settles the rows.
// - Each time a session opens it settles this bucket's rows against the gallery: rows of pairs the
//   gallery does not hold are deleted, rows left with Held = false are set, and each pair of the
//   gallery without a row gets one (a pair already listed under another bucket is logged).
//
// One session, opened on first need and kept for the next calls; a session the server ended is
// opened again once within a call. The login is the broker's: role HBX with the
// "DatabasePassword" of the registry file named by ROVUZAVEVU_REGISTRY. Each statement may run at
// most kStatementTimeoutMs on the server. Calls run one at a time; a call waits at most
// kGalleryLockWaitMs for its turn and otherwise fails with "Gallery busy.". Any thread may call.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/node-service/gallery.h"

namespace db {
class OdbcSession;
class SqlParameter;
}  // namespace db

namespace nodeservice {

constexpr uint32_t kStatementTimeoutMs = 30000;
constexpr int32_t kMaxBucket = 2147483647;

struct RecordTableSettings {
  std::string dataSource;  // the unixODBC data source of the broker's database
  int32_t bucket = 0;      // this node's BucketNo, 0..kMaxBucket, one per node
};

class RecordTable {
 public:
  RecordTable(RecordTableSettings settings, std::shared_ptr<Gallery> gallery);
  ~RecordTable();
  RecordTable(const RecordTable&) = delete;
  RecordTable& operator=(const RecordTable&) = delete;

  // Opens the session and settles the rows now, rather than at the first enrolment or deletion.
  // False with the reason when the database cannot be reached; later calls try again.
  bool Open(std::string* error);

  // The gallery's Enroll and Remove, with the rows kept as described above.
  bool Enroll(const std::string& dId, const std::string& oId, const Descriptor& descriptor,
              bool* replaced, std::string* error);
  bool Remove(const std::string& dId, const std::string& oId, bool* existed, std::string* error);

  int32_t bucket() const { return settings_.bucket; }

 private:
  bool EnsureSession(std::string* error);
  bool Connect(std::string* error);
  bool Settle(std::string* error);
  // Runs a statement; when the server ended the session, opens a new one and runs it once more.
  // A result, if any, is left to read.
  bool Execute(const char* statement, const std::vector<db::SqlParameter>& parameters,
               std::string* error);
  bool Claim(const std::string& dId, const std::string& oId, int32_t* owner, bool* held,
             std::string* error);
  bool ForPair(const char* statement, const std::string& dId, const std::string& oId,
               std::string* error);
  void DropSession(const std::string& why);

  RecordTableSettings settings_;
  std::shared_ptr<Gallery> gallery_;
  std::timed_mutex turn_;
  std::unique_ptr<db::OdbcSession> session_;
};

}  // namespace nodeservice
