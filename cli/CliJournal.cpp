#include "CliJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvane::cli {

CJournal::~CJournal() {
  if (fd_ >= 0) close(fd_);
}

bool CJournal::Open(const std::string& path, std::string* error) {
  path_ = path;
  fd_ = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd_ < 0) {
    *error = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = S_ISDIR(st.st_mode) ? "it is a directory" : "not a regular file";
    close(fd_);
    fd_ = -1;
    return false;
  }
  // A journal created now: its name reaches the disk with its first line's
  // fsync only when the directory is flushed too.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    fsync(d);
    close(d);
  }
  return true;
}

bool CJournal::Append(const std::string& line, std::string* error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0 || failed_) {
    *error = failure_.empty() ? "the journal is not open" : failure_;
    return false;
  }
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure_ = n < 0 ? std::strerror(errno) : "nothing could be written";
      break;
    }
    done += static_cast<size_t>(n);
  }
  // A full disk may show itself only when the data reach it.
  if (failure_.empty() && fsync(fd_) != 0) failure_ = std::strerror(errno);
  if (failure_.empty()) return true;
  failed_ = true;
  // Half a line would join the next run's first: what went out is cut off.
  if (done > 0) {
    struct stat st {};
    if (fstat(fd_, &st) == 0 && st.st_size >= static_cast<off_t>(done)) {
      const int cut = ftruncate(fd_, st.st_size - static_cast<off_t>(done));
      (void)cut;  // the journal has failed either way
    }
  }
  *error = failure_;
  return false;
}

bool CJournal::Failed() {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_;
}

}  // namespace kelvane::cli
