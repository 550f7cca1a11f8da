#pragma once
// Simulated boxes with a power switch (a FIFO in a scratch directory) and the
// stand-in power command that presses the switch of the box on
// $KELVANE_PORT: it writes a byte into the FIFO and the box starts again and
// announces itself.
#include <filesystem>
#include <string>

#include "box/Box.h"

namespace kelvane::test {

// A box that stays off until its power switch `dir`/`fifo` is pressed, and
// serves until it is stopped.
inline box::BoxConfig SwitchedBox(const std::string& dir, const std::string& fifo) {
  box::BoxConfig c;
  c.repeatMs = 100;
  c.flashWriteMs = 50;
  c.transfers = 0;
  c.powerFifo = dir + "/" + fifo;
  return c;
}

// Presses the switch linked under the port's device name ("power-5" for
// /dev/pts/5) in `dir`.
inline std::string PressSwitchCommand(const std::string& dir) {
  return "printf x > '" + dir + "'/power-${KELVANE_PORT##*/}";
}

// Links the switch of `box` in `dir` under the name the command presses; the
// link's name. A pseudo-terminal's number comes again: an earlier link goes.
inline std::string LinkSwitch(const std::string& dir, const box::CBox& box) {
  const std::string name = "power-" + box.SlavePath().substr(box.SlavePath().rfind('/') + 1);
  std::filesystem::remove(dir + "/" + name);
  std::filesystem::create_symlink(box.Config().powerFifo, dir + "/" + name);
  return name;
}

}  // namespace kelvane::test
