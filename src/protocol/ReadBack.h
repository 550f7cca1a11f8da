#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kelvane {

// What checks a transfer after the fact: an area read back compared with the
// file that was sent (or a second read with the first), the files' SHA-256,
// and a private place for what is read back. The window and the front end
// both verify with these.

// Two files, byte for byte.
struct CByteComparison {
  bool read = false;          // both files could be read to the end
  uint64_t firstBytes = 0;    // the sizes of the two files
  uint64_t secondBytes = 0;
  uint64_t compared = 0;      // bytes compared: the shorter file's size, at most the limit
  uint64_t differing = 0;     // bytes of those that differ
  int64_t firstDifference = -1;  // offset of the first of them; -1: none
};
// Compares the first `limit` bytes of `first` and `second` (UINT64_MAX: all).
CByteComparison CompareFiles(const std::string& first, const std::string& second, uint64_t limit = UINT64_MAX);

// "4660 (0x1234)".
std::string OffsetText(uint64_t offset);

// The SHA-256 of a file as 64 lower-case hex digits; "" when it cannot be read.
std::string FileSha256(const std::string& path);

// A directory of this process's own for areas read back, never among the
// operator's files: in $TMPDIR (or /tmp), mode 0700, removed with everything
// in it at the end, even when a second Ctrl-C ends the program at once.
class CReadBackDir {
 public:
  CReadBackDir() = default;
  ~CReadBackDir();
  CReadBackDir(const CReadBackDir&) = delete;
  CReadBackDir& operator=(const CReadBackDir&) = delete;

  // false, with *error, when it cannot be made.
  bool Create(std::string* error);
  // A file name inside it, listed for removal.
  std::string File(const std::string& name);
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int place_ = -1;
  std::vector<std::pair<std::string, int>> files_;
};

}  // namespace kelvane
