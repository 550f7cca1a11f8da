#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "protocol/EndingGate.h"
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
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0666 & ~mask;
  std::string text;
  char buf[1024];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fd);
  if (const size_t at = text.find("\nUmask:"); at != std::string::npos)
    mask = static_cast<mode_t>(std::strtoul(text.c_str() + at + 7, nullptr, 8));
  return 0666 & ~mask;
}

// What stands for the destination's name in the hidden names beside it: the
// name itself when short, else its start and a hash of the whole, so that a
// hidden name never fails for being too long.
std::string HiddenStem(const std::string& name) {
  constexpr size_t kWhole = 48, kStart = 32;
  if (name.size() <= kWhole) return name;
  size_t cut = kStart;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
  char hex[20];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return name.substr(0, cut) + "~" + hex;
}

// A visible name beside `finalPath` that ends in `suffix`: the destination's
// name and the suffix, the name shortened when both would not fit in a name.
std::string BesideName(const std::string& finalPath, const std::string& suffix) {
  const std::string dir = finalPath.rfind('/') == std::string::npos ? "" : finalPath.substr(0, finalPath.rfind('/') + 1);
  std::string name = finalPath.substr(dir.size());
  if (name.size() + suffix.size() > NAME_MAX) {
    size_t cut = NAME_MAX - suffix.size();
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return dir + name + suffix;
}

// A hidden name beside the destination that no area file can have:
// ".Boot.Dat.part-1a2b3c4d".
std::string TemporaryName(const std::string& dir, const std::string& name) {
  static thread_local std::mt19937 gen{std::random_device{}()};
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(gen()));
  return dir + "/." + HiddenStem(name) + ".part-" + suffix;
}

// "1a2b3c4d": a random suffix for a name that must not exist yet.
std::string RandomHex() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(gen()));
  return suffix;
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
static_assert(std::atomic<void*>::is_always_lock_free);

// Slots come in chunks: the first is always there, and a chunk is added
// whenever every slot is in use (each Upload holds two, a read-back
// directory one and one per file in it, so many ports with --verify need
// more than a fixed number). Chunks are never freed, so the remover can
// walk them at any moment; their slots are used again once free.
constexpr int kChunkSlots = 64;
struct RemovalChunk {
  RemovalSlot slots[kChunkSlots];
  std::atomic<RemovalChunk*> next{nullptr};
};
RemovalChunk gRemoval;

// The slot of a place Publish gave out; nullptr for -1 or a place never given.
RemovalSlot* SlotAt(int place) {
  if (place < 0) return nullptr;
  RemovalChunk* chunk = &gRemoval;
  for (int skip = place / kChunkSlots; skip > 0 && chunk; --skip) chunk = chunk->next.load(std::memory_order_acquire);
  return chunk ? &chunk->slots[place % kChunkSlots] : nullptr;
}

// A name is created or removed and its slot changed together, as one step
// that the remover never sees half done.
CEndingGate gNaming;
using CNamingStep = CEndingGate::CStep;

// Lists a path for removal; its place, or -1 when it cannot be listed (a
// path too long to hold, no memory for another chunk: the file is then only
// removed the ordinary way).
int Publish(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return -1;
    full = std::string(cwd) + "/" + full;
  }
  if (full.size() >= PATH_MAX) return -1;
  RemovalChunk* chunk = &gRemoval;
  for (int base = 0;; base += kChunkSlots) {
    for (int i = 0; i < kChunkSlots; ++i) {
      RemovalSlot& slot = chunk->slots[i];
      int expected = 0;
      if (slot.state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
        std::memcpy(slot.path, full.c_str(), full.size() + 1);
        slot.state.store(2, std::memory_order_release);
        return base + i;
      }
    }
    RemovalChunk* next = chunk->next.load(std::memory_order_acquire);
    if (!next) {
      auto* added = new (std::nothrow) RemovalChunk;
      if (!added) return -1;
      if (chunk->next.compare_exchange_strong(next, added, std::memory_order_acq_rel)) {
        next = added;
      } else {
        delete added;  // another thread added one first: `next` is it
      }
    }
    chunk = next;
  }
}

// Takes a path off the list. false: the remover has it (the process is
// ending and the file is being removed); the caller leaves it alone then.
bool Withdraw(int place) {
  RemovalSlot* slot = SlotAt(place);
  if (!slot) return true;
  int expected = 2;
  return slot->state.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
}

// A visible, unused name beside the destination for data that cannot take
// the destination's name: "Flash.Dat.received-1a2b3c4d". The temporary file
// is moved there without replacing anything; "" when that is impossible.
std::string MoveBeside(const std::string& tempPath, const std::string& finalPath) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string kept = BesideName(finalPath, ".received-" + RandomHex());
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

// The same for an unnamed file (its /proc/self/fd path) that could not get
// its hidden name: it gets the visible one straight away.
std::string LinkBeside(const std::string& procPath, const std::string& finalPath) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string kept = BesideName(finalPath, ".received-" + RandomHex());
    if (linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, kept.c_str(), AT_SYMLINK_FOLLOW) == 0) return kept;
    if (errno != EEXIST) return "";
  }
  return "";
}

// Whether the regular file at `path` holds exactly what descriptor `fd`
// holds. A file that cannot be read counts as different.
bool SameContent(const std::string& path, int fd) {
  const int other = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (other < 0) return false;
  struct stat a {}, b {};
  bool same = fstat(other, &a) == 0 && fstat(fd, &b) == 0 && S_ISREG(a.st_mode) && a.st_size == b.st_size;
  std::vector<char> x(65536), y(65536);
  for (off_t at = 0; same && at < b.st_size;) {
    const auto want = static_cast<size_t>(std::min<off_t>(b.st_size - at, static_cast<off_t>(x.size())));
    const ssize_t n = pread(other, x.data(), want, at);
    same = n > 0 && pread(fd, y.data(), static_cast<size_t>(n), at) == n && std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) == 0;
    at += n > 0 ? n : 0;
  }
  close(other);
  return same;
}

// The number after the highest numbered backup of `name` in `dir`
// ("Data.Dat.~3~" makes 4), as `cp --backup=numbered` numbers them.
unsigned long NextBackupNumber(const std::string& dir, const std::string& name) {
  unsigned long highest = 0;
  DIR* d = opendir(dir.c_str());
  if (!d) return 1;
  const std::string head = name + ".~";
  while (const dirent* e = readdir(d)) {
    const std::string entry = e->d_name;
    if (entry.size() < head.size() + 2 || entry.compare(0, head.size(), head) != 0 || entry.back() != '~') continue;
    const std::string digits = entry.substr(head.size(), entry.size() - head.size() - 1);
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    highest = std::max(highest, std::stoul(digits));
  }
  closedir(d);
  return highest + 1;
}

}  // namespace

void CUploadFile::UseNamedTemporaryForTest(bool named) { gNamedTemporary.store(named); }

void CUploadFile::RemoveUnfinishedFilesAndExit(int status) {
  gNaming.Close();
  for (RemovalChunk* c = &gRemoval; c; c = c->next.load(std::memory_order_acquire)) {
    for (RemovalSlot& slot : c->slots) {
      int expected = 2;
      if (slot.state.compare_exchange_strong(expected, 3, std::memory_order_acq_rel)) unlink(slot.path);
    }
  }
  // Directories once the files in them are gone. Only the remover marks a
  // slot 3, and it never gives one back.
  for (RemovalChunk* c = &gRemoval; c; c = c->next.load(std::memory_order_acquire))
    for (RemovalSlot& slot : c->slots)
      if (slot.state.load(std::memory_order_acquire) == 3) rmdir(slot.path);
  _exit(status);
}

int CUploadFile::ListForRemoval(const std::string& path) {
  CNamingStep step(gNaming);
  return Publish(path);
}

void CUploadFile::Unlist(int place) {
  CNamingStep step(gNaming);
  Withdraw(place);
}

bool CUploadFile::MakeListedDirectory(const std::string& path, int* place) {
  CNamingStep step(gNaming);
  if (mkdir(path.c_str(), 0700) != 0) return false;
  *place = Publish(path);
  return true;
}

CUploadFile::~CUploadFile() { Discard(); }

// The claim on a name is a lock on ".NAME.lock" beside it (NAME shortened
// when long), removed again as it is let go. A lock taken on a file that has lost that name meanwhile (its
// holder was just letting go) claims nothing: then try again.
bool CUploadFile::Claim(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/." + HiddenStem(name) + ".lock";
  for (int attempt = 0; attempt < 20; ++attempt) {
    CNamingStep step(gNaming);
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
    CNamingStep step(gNaming);
    if (Withdraw(claimSlot_)) unlink(claimPath_.c_str());
  }
  claimSlot_ = -1;
  close(claimFd_);
  claimFd_ = -1;
  claimPath_.clear();
}

bool CUploadFile::Open(const std::string& finalPath, bool ownerOnly) {
  Discard();
  inUse_ = false;
  keptPath_.clear();
  backupPath_.clear();
  if (finalPath.empty() || finalPath.back() == '/') return false;

  // The name is what gets replaced, never what a link there points to. Only
  // a regular file or a link is ever replaced: never a directory or a device
  // such as /dev/null, which a rename would destroy.
  mode_t mode = ownerOnly ? 0600 : CreationMode();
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
    // Readable too: Commit compares the data with an earlier file.
    fd_ = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      fchmod(fd_, mode);
      unnamed_ = true;
      finalPath_ = finalPath;
      return true;
    }
  }
  // File systems without unnamed files (FAT on a memory stick, network
  // shares): a hidden file of a unique name, removed again unless committed.
  std::string buf = dir + "/." + HiddenStem(NameOf(finalPath)) + ".part-XXXXXX";
  {
    CNamingStep step(gNaming);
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

bool CUploadFile::Commit() { return Finish(false); }

bool CUploadFile::KeepBeside() {
  Finish(true);
  return !keptPath_.empty();
}

// Gives an unnamed file its hidden name, or, when it cannot have one, a
// visible name beside the destination at once (then keptPath_). The data
// are complete: whatever fails, they are not dropped while a name can be had.
bool CUploadFile::NameTheData(const std::string& dir) {
  if (!unnamed_) return true;
  const std::string procPath = "/proc/self/fd/" + std::to_string(fd_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = TemporaryName(dir, NameOf(finalPath_));
    CNamingStep step(gNaming);
    if (linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      tempPath_ = name;
      tempSlot_ = Publish(name);
      unnamed_ = false;
      return true;
    }
    if (errno != EEXIST) {
      writeError_ = errno;
      break;
    }
  }
  keptPath_ = LinkBeside(procPath, finalPath_);
  if (!keptPath_.empty()) SyncDirectory(dir);
  return false;
}

// An earlier regular file under the destination's name whose content differs
// from the new data gets a numbered name of its own before the new data take
// the name. A second link leaves the name in place meanwhile; where the file
// system has no links (FAT), the earlier file is moved to its numbered name.
// false: there is such a file and it could not be kept.
bool CUploadFile::KeepEarlier() {
  struct stat st {};
  if (lstat(finalPath_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;  // nothing to lose: a link is replaced as mv replaces it
  if (SameContent(finalPath_, fd_)) return true;
  const std::string dir = DirectoryOf(finalPath_), name = NameOf(finalPath_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string backup = finalPath_ + ".~" + std::to_string(NextBackupNumber(dir, name)) + "~";
    if (link(finalPath_.c_str(), backup.c_str()) == 0) {
      backupPath_ = backup;
      return true;
    }
    if (errno == EEXIST) continue;  // made meanwhile: the next scan sees it
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return false;
    if (renameat2(AT_FDCWD, finalPath_.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) {
      backupPath_ = backup;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool CUploadFile::Finish(bool besideOnly) {
  keptPath_.clear();
  backupPath_.clear();
  if (fd_ < 0) return false;
  // A full disk may show itself only when the data reach the disk.
  if (fsync(fd_) != 0) {
    writeError_ = errno;
    Discard();
    return false;
  }
  const std::string dir = DirectoryOf(finalPath_);
  if (!NameTheData(dir)) {
    Discard();  // keptPath_ tells whether the data were kept beside
    return false;
  }
  // The earlier file is compared while the new data can still be read.
  const bool replace = !besideOnly && KeepEarlier();
  const bool closed = close(fd_) == 0;
  if (!closed) writeError_ = errno;
  fd_ = -1;
  if (!closed) {
    Discard();
    return false;
  }
  bool renamed = false;
  if (replace) {
    CNamingStep step(gNaming);
    renamed = rename(tempPath_.c_str(), finalPath_.c_str()) == 0;
  }
  if (renamed) {
    Withdraw(tempSlot_);
    tempSlot_ = -1;
    tempPath_.clear();
    SyncDirectory(dir);
    Discard();  // lets go of the claim
    return true;
  }
  // The earlier file still stands under its name: a second link made of it
  // for its backup is of no use.
  struct stat named {}, copy {};
  if (!backupPath_.empty() && lstat(finalPath_.c_str(), &named) == 0 && lstat(backupPath_.c_str(), &copy) == 0 &&
      named.st_dev == copy.st_dev && named.st_ino == copy.st_ino) {
    unlink(backupPath_.c_str());
    backupPath_.clear();
  }
  // The data are complete but do not go under the name: they must not (a
  // size the kind cannot take), or cannot (someone else's file in a sticky
  // folder, a folder that has become read-only, a directory created under
  // the name, an earlier file that could not be kept). They are kept, under
  // a visible name beside the destination when one can be made, else where
  // they are.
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
    CNamingStep step(gNaming);
    if (Withdraw(tempSlot_)) unlink(tempPath_.c_str());
  }
  tempSlot_ = -1;
  tempPath_.clear();
  ReleaseClaim();
  finalPath_.clear();
  unnamed_ = false;
}

}  // namespace kelvane
