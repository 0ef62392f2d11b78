/*
 * Implements the durable append file and the crash-safe rename with POSIX calls: an append-mode
 * descriptor under an flock lock, fdatasync after each append, and fsync on the folder after
 * creating or renaming an entry. Open finds or creates the file, locks it, then records its size,
 * which Append and Truncate keep in step with what is on disk. A failed append is cut back to that
 * size; when the cut fails, broken_ makes every later append fail. Every failure goes through
 * SetError, which formats the call, the path and errno into one line.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/durable_file.h"

namespace platform {
namespace {

std::string SystemReason(int error) {
  char buffer[128];
  // The GNU form of strerror_r, which returns the text to use; that pointer need not point into
  // buffer.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return std::string(text) + " (" + std::to_string(error) + ")";
}

bool SetError(std::string* error, const char* call, const std::string& path, int code) {
  if (error != nullptr) *error = std::string(call) + " " + path + ": " + SystemReason(code);
  return false;
}

std::string FolderOf(const std::string& path) {
  // Examples: "log" gives ".", "/log" gives "/", and "a/b/log" gives "a/b".
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Flushes a folder so that the entries created or renamed in it survive a crash.
bool SyncFolder(const std::string& folder, std::string* error) {
  int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return SetError(error, "open folder", folder, errno);
  // errno is saved before close, which may change it, so the message names the fsync's reason.
  bool synced = fsync(descriptor) == 0;
  int code = errno;
  close(descriptor);
  return synced || SetError(error, "fsync folder", folder, code);
}

// Opens an existing file, or creates it; *created tells which happened.
int OpenOrCreate(const std::string& path, bool* created) {
  const int flags = O_RDWR | O_APPEND | O_CLOEXEC;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int descriptor = open(path.c_str(), flags);
    // Any error other than a missing file, such as a denied access, is returned as it is.
    if (descriptor >= 0 || errno != ENOENT) {
      *created = false;
      return descriptor;
    }
    // O_EXCL makes the create fail if another process created the file since the open above; the
    // loop then opens that file on its second attempt.
    descriptor = open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
    if (descriptor >= 0 || errno != EEXIST) {
      *created = true;
      return descriptor;
    }
  }
  // Reached only if the file vanished and reappeared twice; errno is then EEXIST.
  return -1;
}

}  // namespace

DurableAppendFile::DurableAppendFile(int descriptor, std::string path, uint64_t size)
    : descriptor_(descriptor), path_(std::move(path)), size_(size) {}

DurableAppendFile::~DurableAppendFile() {
  close(descriptor_);
}

bool DurableAppendFile::Fail(const char* call, std::string* error) const {
  return SetError(error, call, path_, errno);
}

std::unique_ptr<DurableAppendFile> DurableAppendFile::Open(const std::string& path,
                                                           std::string* error) {
  bool created = false;
  int descriptor = OpenOrCreate(path, &created);
  if (descriptor < 0) {
    SetError(error, "open", path, errno);
    return nullptr;
  }
  // The object owns the descriptor from here on, so each later failure closes it on return.
  std::unique_ptr<DurableAppendFile> file(new DurableAppendFile(descriptor, path, 0));
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting.
  if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      if (error != nullptr) *error = "lock " + path + ": the file is in use by another process";
    } else {
      file->Fail("lock", error);
    }
    return nullptr;
  }
  struct stat status {};
  if (fstat(descriptor, &status) != 0) {
    file->Fail("stat", error);
    return nullptr;
  }
  // The size is read only after the lock is taken, so no other locking process appends after this
  // reading.
  file->size_ = static_cast<uint64_t>(status.st_size);
  if (created && !SyncFolder(FolderOf(path), error)) return nullptr;
  return file;
}

bool DurableAppendFile::ReadAll(size_t maxBytes, std::string* contents, std::string* error) {
  struct stat status {};
  if (fstat(descriptor_, &status) != 0) return Fail("stat", error);
  // The limit is checked before any allocation, so an oversized file costs no memory.
  if (static_cast<uint64_t>(status.st_size) > maxBytes) {
    if (error != nullptr) {
      *error = "read " + path_ + ": the file holds " + std::to_string(status.st_size) +
               " bytes, more than " + std::to_string(maxBytes);
    }
    return false;
  }
  contents->assign(static_cast<size_t>(status.st_size), '\0');
  size_t done = 0;
  while (done < contents->size()) {
    // pread reads at explicit offsets and leaves the descriptor's position alone; appends go to
    // the end regardless of the position, because of O_APPEND.
    ssize_t n = pread(descriptor_, contents->data() + done, contents->size() - done,
                      static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("read", error);
    if (n == 0) break;  // the file shrank meanwhile; what was read is the file
    done += static_cast<size_t>(n);
  }
  // Keeps only what was read if the file shrank meanwhile.
  contents->resize(done);
  return true;
}

bool DurableAppendFile::Append(const void* data, size_t length, std::string* error) {
  if (broken_) {
    if (error != nullptr) *error = "append " + path_ + ": an earlier failed append left the file";
    return false;
  }
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  bool written = true;
  while (done < length) {
    ssize_t n = write(descriptor_, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so EIO stands in as the reason the message will name.
      if (n == 0) errno = EIO;
      written = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written && fdatasync(descriptor_) == 0) {
    // size_ grows only once the data is written and flushed, so it stays the offset where this
    // append began until then.
    size_ += length;
    return true;
  }
  // The error is recorded first, while errno still holds the failing call's reason.
  Fail(written ? "fdatasync" : "write", error);
  // Cut off what part of this append may have reached the file, so that the next append follows
  // the last complete one.
  if (ftruncate(descriptor_, static_cast<off_t>(size_)) != 0 || fsync(descriptor_) != 0) {
    broken_ = true;
  }
  return false;
}

bool DurableAppendFile::Truncate(uint64_t length, std::string* error) {
  // A length beyond the known size is clamped, so Truncate never grows the file.
  if (length > size_) length = size_;
  if (ftruncate(descriptor_, static_cast<off_t>(length)) != 0) return Fail("truncate", error);
  if (fsync(descriptor_) != 0) return Fail("fsync", error);
  // size_ changes only after both the cut and the flush succeed.
  size_ = length;
  return true;
}

bool RenameDurably(const std::string& from, const std::string& to, std::string* error) {
  // On failure the message names the source path.
  if (rename(from.c_str(), to.c_str()) != 0) return SetError(error, "rename", from, errno);
  // The folder of to is flushed so that the new entry survives a crash; both paths are in one
  // folder, so that also covers the removed from.
  return SyncFolder(FolderOf(to), error);
}

bool RemoveFileIfPresent(const std::string& path, std::string* error) {
  // ENOENT means the file is already gone, which counts as success.
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  return SetError(error, "remove", path, errno);
}

}  // namespace platform
