/*
 * Sets and clears the driver's ASYNC_LOW_LATENCY flag with the get/set serial-info ioctls, called
 * through a swappable function pointer so tests can stand in a driver. Request comes first, and
 * changed_ links it to Restore, so Restore clears only a flag that Request itself set.
 */
#include "serial/LowLatency.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <atomic>

namespace kelvane {
namespace {

int SystemIoctl(int fd, unsigned long request, void* info) { return ioctl(fd, request, info); }

// Atomic so that SetIoctlForTest can swap the function while another thread loads it.
std::atomic<CLowLatency::IoctlFn> g_ioctl{&SystemIoctl};

}  // namespace

void CLowLatency::SetIoctlForTest(IoctlFn fn) { g_ioctl.store(fn ? fn : &SystemIoctl); }

bool CLowLatency::Request(int fd) {
  changed_ = false;
  const IoctlFn call = g_ioctl.load();
  serial_struct info{};
  if (fd < 0 || call(fd, TIOCGSERIAL, &info) != 0) return false;
  if (info.flags & ASYNC_LOW_LATENCY) return true;
  info.flags |= ASYNC_LOW_LATENCY;
  if (call(fd, TIOCSSERIAL, &info) != 0) return false;
  changed_ = true;
  return true;
}

void CLowLatency::Restore(int fd) {
  if (!changed_ || fd < 0) return;
  changed_ = false;
  const IoctlFn call = g_ioctl.load();
  serial_struct info{};
  if (call(fd, TIOCGSERIAL, &info) != 0) return;
  info.flags &= ~ASYNC_LOW_LATENCY;  // it was off: Request changes nothing otherwise
  call(fd, TIOCSSERIAL, &info);
}

}  // namespace kelvane
