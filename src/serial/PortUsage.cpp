/*
 * Classifies a device as busy, not permitted or free without opening it. A holder is looked for
 * first among the open descriptors of processes under procRoot, then in the kernel's lock table; a
 * pid that is found is named by its comm. Only when nobody holds the device does access() decide
 * between NotPermitted and Free. A device that cannot be stat'ed returns the default PortUsage.
 */
#include "serial/PortUsage.h"

#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace kelvane {
namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  // Character devices are compared by device number, so two distinct nodes for one device count as
  // the same file.
  if (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode)) return a.st_rdev == b.st_rdev;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool IsNumber(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// The first process found holding the file open, or 0.
int FindOpener(const struct stat& target, const std::string& procRoot) {
  int found = 0;
  DIR* proc = opendir(procRoot.c_str());
  if (!proc) return 0;
  while (!found) {
    const dirent* p = readdir(proc);
    if (!p) break;
    // Only numeric entries are processes; entries such as "self" are skipped.
    if (!IsNumber(p->d_name)) continue;
    const std::string fdDir = procRoot + "/" + p->d_name + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (!fds) continue;  // gone, or another user's process
    while (const dirent* f = readdir(fds)) {
      if (!IsNumber(f->d_name)) continue;
      struct stat st {};
      // stat follows the fd link to the opened file itself.
      if (stat((fdDir + "/" + f->d_name).c_str(), &st) == 0 && SameFile(st, target)) {
        found = std::atoi(p->d_name);
        break;
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return found;
}

// The process holding a lock on the file (flock or fcntl), or 0. Lines read
// "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10953664 0 EOF"; waiters ("->") hold nothing.
int FindLocker(const struct stat& target, const std::string& procRoot) {
  std::ifstream in(procRoot + "/locks");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("->") != std::string::npos) continue;
    std::istringstream fields(line);
    std::string index, kind, advisory, mode, pid, id;
    if (!(fields >> index >> kind >> advisory >> mode >> pid >> id)) continue;
    unsigned maj = 0, min = 0;
    uintmax_t ino = 0;
    // The id field is major:minor:inode in hex, hex and decimal; "fe:00:10953664" gives major 254,
    // minor 0 and inode 10953664.
    if (std::sscanf(id.c_str(), "%x:%x:%ju", &maj, &min, &ino) != 3) continue;
    if (maj == major(target.st_dev) && min == minor(target.st_dev) && ino == target.st_ino)
      return std::atoi(pid.c_str());
  }
  return 0;
}

std::string ProgramOf(int pid, const std::string& procRoot) {
  std::ifstream in(procRoot + "/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

PortUsage CheckPortUsage(const std::string& device, const std::string& procRoot) {
  PortUsage u;
  struct stat st {};
  if (device.empty() || stat(device.c_str(), &st) != 0) return u;
  if (const group* g = getgrgid(st.st_gid)) u.group = g->gr_name;
  int holder = FindOpener(st, procRoot);
  if (!holder) holder = FindLocker(st, procRoot);
  if (holder) {
    u.use = PortUse::Busy;
    u.holderPid = holder;
    u.holderProgram = ProgramOf(holder, procRoot);
    return u;
  }
  // errno is checked so that failures other than permission, such as the node vanishing in
  // between, still end as Free.
  if (access(device.c_str(), R_OK | W_OK) != 0 && (errno == EACCES || errno == EPERM)) {
    u.use = PortUse::NotPermitted;
    return u;
  }
  u.use = PortUse::Free;
  return u;
}

}  // namespace kelvane
