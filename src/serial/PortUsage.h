#pragma once
#include <string>

namespace kelvane {

// Whether a serial device could be opened now, found without opening it.
enum class PortUse {
  Free,          // no holder found, and this user may open it
  Busy,          // another process holds it open or locked
  NotPermitted,  // this user may not open it (usually: not in its group)
  Missing        // no such device
};

struct PortUsage {
  PortUse use = PortUse::Missing;
  int holderPid = 0;          // Busy: the holder's process id, where it can be found (0 otherwise)
  std::string holderProgram;  // Busy: the holder's program name, where it can be read
  std::string group;          // the device's group (NotPermitted: the one to join)
};

// Looks for a holder among the open descriptors of every process this user
// may inspect (procRoot/PID/fd) and among the file locks (procRoot/locks),
// which name their process even when its descriptors are out of sight; then
// checks this user's access. A program that holds the port without a lock in
// another user's process cannot be seen, and shows as Free or NotPermitted.
PortUsage CheckPortUsage(const std::string& device, const std::string& procRoot = "/proc");

}  // namespace kelvane
