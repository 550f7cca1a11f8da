#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <string>

#include "protocol/ReceiverState.h"

namespace kelvane {

namespace {

std::atomic<bool> gNamedTemporary{false};

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The mode a plain create would give the file: 0666 less the process's umask.
// umask() itself cannot be read without setting it (a race with other
// threads), so the value comes from the kernel's status file.
mode_t CreationMode() {
  mode_t mask = 022;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      mask = static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
      break;
    }
  }
  return 0666 & ~mask;
}

// A hidden name beside the destination that no area file can have:
// ".Boot.Dat.part-1a2b3c4d".
std::string TemporaryName(const std::string& dir, const std::string& name) {
  static thread_local std::mt19937 gen{std::random_device{}()};
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(gen()));
  return dir + "/." + name + ".part-" + suffix;
}

void SyncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// The names a process that must end at once removes (RemoveUnfinishedFilesAndExit).
// A slot is free (0), being filled by its owner (1), published (2), or taken
// by the remover (3), which never gives it back: the process is ending. Only
// lock-free atomics and unlink() are used on the remover's side, so it may run
// in a signal handler on any thread.
struct RemovalSlot {
  std::atomic<int> state{0};
  char path[PATH_MAX] = {};
};
static_assert(std::atomic<int>::is_always_lock_free);
constexpr int kRemovalSlots = 64;
RemovalSlot gRemoval[kRemovalSlots];

// A name is created or removed and its slot changed together, as one step
// the remover never sees half done: the owner's thread takes no signal
// meanwhile (so the remover, running in a signal handler, never interrupts
// it), and the remover on another thread waits until no such step runs.
// Once the remover has begun, a step that would begin waits for the end of
// the process instead, so no name is created after the remover has looked.
std::atomic<int> gNamingSteps{0};
std::atomic<bool> gEnding{false};
static_assert(std::atomic<bool>::is_always_lock_free);

class CNamingStep {
 public:
  CNamingStep() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved_);
    gNamingSteps.fetch_add(1);
    if (gEnding.load()) {
      gNamingSteps.fetch_sub(1);
      for (;;) pause();  // every signal is blocked: only the process's end comes
    }
  }
  ~CNamingStep() {
    gNamingSteps.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  CNamingStep(const CNamingStep&) = delete;
  CNamingStep& operator=(const CNamingStep&) = delete;

 private:
  sigset_t saved_;
};

// Lists a path for removal; its slot, or -1 when none is free (the file is
// then only removed the ordinary way).
int Publish(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return -1;
    full = std::string(cwd) + "/" + full;
  }
  if (full.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kRemovalSlots; ++i) {
    int expected = 0;
    if (gRemoval[i].state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
      std::memcpy(gRemoval[i].path, full.c_str(), full.size() + 1);
      gRemoval[i].state.store(2, std::memory_order_release);
      return i;
    }
  }
  return -1;
}

// Takes a path off the list. false: the remover has it (the process is
// ending and the file is being removed); the caller leaves it alone then.
bool Withdraw(int slot) {
  if (slot < 0) return true;
  int expected = 2;
  return gRemoval[slot].state.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
}

// A visible, unused name beside the destination for data that cannot take
// the destination's name: "Flash.Dat.received-1a2b3c4d". The temporary file
// is moved there without replacing anything; "" when that is impossible.
std::string MoveBeside(const std::string& tempPath, const std::string& finalPath) {
  static thread_local std::mt19937 gen{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(gen()));
    const std::string kept = finalPath + ".received-" + suffix;
    if (renameat2(AT_FDCWD, tempPath.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) return kept;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return "";
    // A file system that cannot rename without replacing: a second link
    // cannot replace anything either.
    if (link(tempPath.c_str(), kept.c_str()) == 0) {
      unlink(tempPath.c_str());
      return kept;
    }
    if (errno != EEXIST) return "";
  }
  return "";
}

}  // namespace

void CUploadFile::UseNamedTemporaryForTest(bool named) { gNamedTemporary.store(named); }

void CUploadFile::RemoveUnfinishedFilesAndExit(int status) {
  gEnding.store(true);
  // A step under way on another thread ends within a few system calls; one
  // stuck in the file system (a hung network share) is not waited for long.
  const timespec tick{0, 1000000};
  for (int waited = 0; gNamingSteps.load() > 0 && waited < 2000; ++waited) nanosleep(&tick, nullptr);
  bool taken[kRemovalSlots] = {};
  for (int i = 0; i < kRemovalSlots; ++i) {
    int expected = 2;
    taken[i] = gRemoval[i].state.compare_exchange_strong(expected, 3, std::memory_order_acq_rel);
    if (taken[i]) unlink(gRemoval[i].path);
  }
  // Directories once the files in them are gone.
  for (int i = 0; i < kRemovalSlots; ++i)
    if (taken[i]) rmdir(gRemoval[i].path);
  _exit(status);
}

int CUploadFile::ListForRemoval(const std::string& path) {
  CNamingStep step;
  return Publish(path);
}

void CUploadFile::Unlist(int place) {
  CNamingStep step;
  Withdraw(place);
}

CUploadFile::~CUploadFile() { Discard(); }

// The claim on a name is a lock on ".NAME.lock" beside it, removed again as
// it is let go. A lock taken on a file that has lost that name meanwhile (its
// holder was just letting go) claims nothing: then try again.
bool CUploadFile::Claim(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/." + name + ".lock";
  for (int attempt = 0; attempt < 20; ++attempt) {
    CNamingStep step;
    // O_NOFOLLOW: a link planted under the lock's name is refused, not
    // followed; O_NONBLOCK: a FIFO there cannot stall the open.
    const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat held {}, named {};
    if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      close(fd);
      return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK && errno != EOPNOTSUPP) {
      // Held by another Upload (ENOLCK, EOPNOTSUPP: a file system without
      // locks, where the name cannot be claimed at all; the Upload goes on).
      close(fd);
      inUse_ = true;
      return false;
    }
    if (lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
      close(fd);
      continue;
    }
    claimFd_ = fd;
    claimPath_ = path;
    claimSlot_ = Publish(path);
    return true;
  }
  return false;
}

void CUploadFile::ReleaseClaim() {
  if (claimFd_ < 0) return;
  // Removed while still locked, so nobody can lock the old file after it.
  {
    CNamingStep step;
    if (Withdraw(claimSlot_)) unlink(claimPath_.c_str());
  }
  claimSlot_ = -1;
  close(claimFd_);
  claimFd_ = -1;
  claimPath_.clear();
}

bool CUploadFile::Open(const std::string& finalPath) {
  Discard();
  inUse_ = false;
  keptPath_.clear();
  if (finalPath.empty() || finalPath.back() == '/') return false;

  // The name is what gets replaced, never what a link there points to. Only
  // a regular file or a link is ever replaced: never a directory or a device
  // such as /dev/null, which a rename would destroy.
  mode_t mode = CreationMode();
  struct stat st {};
  if (lstat(finalPath.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      if (access(finalPath.c_str(), W_OK) != 0) return false;
      mode = st.st_mode & 0777;  // a key backup kept at 0600 stays 0600
    } else if (!S_ISLNK(st.st_mode)) {
      return false;
    }
  }

  const std::string dir = DirectoryOf(finalPath);
  if (!Claim(dir, NameOf(finalPath))) return false;
  // Preferably an unnamed file in the destination's directory: it vanishes by
  // itself however the program ends, and gets a name only at Commit.
  if (!gNamedTemporary.load() && access("/proc/self/fd", X_OK) == 0) {
    fd_ = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      fchmod(fd_, mode);
      unnamed_ = true;
      finalPath_ = finalPath;
      return true;
    }
  }
  // File systems without unnamed files (FAT on a memory stick, network
  // shares): a hidden file of a unique name, removed again unless committed.
  std::string buf = dir + "/." + NameOf(finalPath) + ".part-XXXXXX";
  {
    CNamingStep step;
    fd_ = mkostemp(buf.data(), O_CLOEXEC);
    if (fd_ >= 0) tempSlot_ = Publish(buf);
  }
  if (fd_ < 0) {
    ReleaseClaim();
    return false;
  }
  fchmod(fd_, mode);
  unnamed_ = false;
  tempPath_ = buf;
  finalPath_ = finalPath;
  return true;
}

bool CUploadFile::Append(const uint8_t* data, int n) {
  if (fd_ < 0) return false;
  int done = 0;
  while (done < n) {
    const ssize_t w = write(fd_, data + done, static_cast<size_t>(n - done));
    if (w > 0) {
      done += static_cast<int>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      writeError_ = w < 0 ? errno : ENOSPC;
      return false;  // a full disk, a file too large, an I/O error
    }
  }
  return true;
}

bool CUploadFile::Commit() {
  keptPath_.clear();
  if (fd_ < 0) return false;
  // A full disk may show itself only when the data reach the disk.
  if (fsync(fd_) != 0) {
    writeError_ = errno;
    Discard();
    return false;
  }
  const std::string dir = DirectoryOf(finalPath_);
  if (unnamed_) {
    const std::string procPath = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string name = TemporaryName(dir, NameOf(finalPath_));
      CNamingStep step;
      if (linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        tempPath_ = name;
        tempSlot_ = Publish(name);
        break;
      }
      if (errno != EEXIST) {
        writeError_ = errno;
        break;
      }
    }
    if (tempPath_.empty()) {
      Discard();
      return false;
    }
    unnamed_ = false;
  }
  const bool closed = close(fd_) == 0;
  if (!closed) writeError_ = errno;
  fd_ = -1;
  if (!closed) {
    Discard();
    return false;
  }
  if (rename(tempPath_.c_str(), finalPath_.c_str()) == 0) {
    Withdraw(tempSlot_);
    tempSlot_ = -1;
    tempPath_.clear();
    SyncDirectory(dir);
    Discard();  // lets go of the claim
    return true;
  }
  // The name cannot be taken (someone else's file in a sticky folder, a
  // folder that has become read-only, a directory created under the name):
  // the data are complete and verified, so they are kept, under a visible
  // name beside the destination when one can be made, else where they are.
  std::string kept = MoveBeside(tempPath_, finalPath_);
  struct stat st {};
  if (kept.empty() && lstat(tempPath_.c_str(), &st) == 0) kept = tempPath_;
  if (!kept.empty() && Withdraw(tempSlot_)) {
    keptPath_ = kept;
    tempSlot_ = -1;
    tempPath_.clear();
    SyncDirectory(dir);
  }
  Discard();
  return false;
}

void CUploadFile::Discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!tempPath_.empty()) {
    CNamingStep step;
    if (Withdraw(tempSlot_)) unlink(tempPath_.c_str());
  }
  tempSlot_ = -1;
  tempPath_.clear();
  ReleaseClaim();
  finalPath_.clear();
  unnamed_ = false;
}

}  // namespace kelvane
