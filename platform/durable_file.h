// Durable files: an append-only file whose appends are on stable storage when the call returns,
// and an atomic, durable rename for replacing a file by a freshly written one.
//
// DurableAppendFile holds one open file for reading and appending under an exclusive advisory
// lock, so two processes never append to the same file at once (the lock ends with the process,
// also when it is killed). Append writes every byte and flushes the data and the file size to
// the disk (fdatasync) before it returns; an append that fails is cut off again, so the file
// never keeps half an append that the caller was told had failed. When the cut itself fails the
// object is broken and refuses every later append. Open flushes the folder's entry of a file it
// created, so a new file survives a crash as well.
//
// One thread at a time may use one object. Every failing call returns false (or null) and, when
// error is not null, one line of text that names the call, the path and the system's reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class DurableAppendFile {
 public:
  // Opens path for reading and appending, creating it (mode 0600) when missing. Fails when the
  // file cannot be opened or another open file description holds its lock.
  static std::unique_ptr<DurableAppendFile> Open(const std::string& path, std::string* error);
  ~DurableAppendFile();
  DurableAppendFile(const DurableAppendFile&) = delete;
  DurableAppendFile& operator=(const DurableAppendFile&) = delete;

  // Reads the whole file into contents. Fails when the file holds more than maxBytes.
  bool ReadAll(size_t maxBytes, std::string* contents, std::string* error);

  // Appends length bytes durably (see above).
  bool Append(const void* data, size_t length, std::string* error);

  // Cuts the file to length bytes (at most its size) and flushes that to the disk.
  bool Truncate(uint64_t length, std::string* error);

  // The size of the file as this object knows it: what was there at Open plus what it appended.
  uint64_t Size() const { return size_; }
  const std::string& path() const { return path_; }

 private:
  DurableAppendFile(int descriptor, std::string path, uint64_t size);
  bool Fail(const char* call, std::string* error) const;

  int descriptor_;
  std::string path_;
  uint64_t size_;
  bool broken_ = false;
};

// Renames from to to, replacing to atomically, and flushes the folder of to so that the rename
// survives a crash. Both must be in the same folder.
bool RenameDurably(const std::string& from, const std::string& to, std::string* error);

// Removes a file; a missing file is not a failure.
bool RemoveFileIfPresent(const std::string& path, std::string* error);

}  // namespace platform
