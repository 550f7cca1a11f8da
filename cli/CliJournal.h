#pragma once
// The journal of --journal: one JSON line per box, appended to a file and
// flushed to the disk as each box ends, so that a crash loses at most the box
// in progress.
#include <mutex>
#include <string>

namespace kelvane::cli {

class CJournal {
 public:
  CJournal() = default;
  ~CJournal();
  CJournal(const CJournal&) = delete;
  CJournal& operator=(const CJournal&) = delete;

  // Opens `path` for appending (created when missing). false, with *error
  // (the system's reason), when it cannot be.
  bool Open(const std::string& path, std::string* error);
  const std::string& Path() const { return path_; }
  // Appends `line` and a line break and waits until they are on the disk.
  // false, with *error, when they may not be: a full disk, an I/O error, a
  // file that has become read-only. Every later Append fails too: a journal
  // with a hole in it is no record. Safe from any thread.
  bool Append(const std::string& line, std::string* error);
  // An Append has failed.
  bool Failed();

 private:
  std::mutex mu_;
  int fd_ = -1;
  bool failed_ = false;
  std::string path_, failure_;
};

}  // namespace kelvane::cli
