#pragma once

namespace kelvane {

// Low-latency mode of a serial driver. USB adapters hold received bytes for
// up to their latency timer (16 ms on FTDI adapters) before passing them on;
// in an exchange where every block waits for a one-byte reply that hold is
// paid once per block. ASYNC_LOW_LATENCY asks the driver to pass bytes on at
// once (the FTDI driver sets its timer to 1 ms). Drivers without the serial
// ioctls (pseudo-terminals, many USB drivers) refuse it: the port works as
// before.
class CLowLatency {
 public:
  // Asks for low-latency mode. True when the driver runs in it afterwards;
  // the previous setting is remembered only when this call changed it.
  bool Request(int fd);
  // Puts back the setting Request found, if Request changed it; only the
  // low-latency flag is touched.
  void Restore(int fd);

  // The driver's serial-info ioctl (TIOCGSERIAL/TIOCSSERIAL). Tests stand a
  // driver in for one that has no hardware here; nullptr puts ioctl back.
  using IoctlFn = int (*)(int fd, unsigned long request, void* serialInfo);
  static void SetIoctlForTest(IoctlFn fn);

 private:
  bool changed_ = false;  // Request turned the mode on: Restore turns it off again
};

}  // namespace kelvane
