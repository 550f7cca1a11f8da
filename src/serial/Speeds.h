#pragma once
#include <termios.h>

#include <cstdint>

namespace kelvane {

// The speed list, one row per BaudIndex: the bit rate and its termios constant.
struct CSpeedRow {
  uint32_t baud;
  speed_t constant;
};
inline constexpr CSpeedRow kSpeedRows[] = {
    {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
};
inline constexpr int kSpeedCount = static_cast<int>(sizeof kSpeedRows / sizeof kSpeedRows[0]);

// Every connection starts at the list's first speed; the lists preselect its last.
inline constexpr int kConnectBaudIndex = 0;
inline constexpr int kDefaultBaudIndex = kSpeedCount - 1;

// BaudIndex -> bit rate; 0 for any other index.
constexpr uint32_t BaudForIndex(int index) { return index >= 0 && index < kSpeedCount ? kSpeedRows[index].baud : 0; }

// A bit rate of the list -> its termios constant; 0 if not in the list.
constexpr unsigned BaudConstant(uint32_t baud) {
  for (const CSpeedRow& s : kSpeedRows)
    if (s.baud == baud) return s.constant;
  return 0;
}
// A termios speed constant -> its bit rate; 0 if not in the list.
constexpr uint32_t BaudFromConstant(unsigned speedConstant) {
  for (const CSpeedRow& s : kSpeedRows)
    if (s.constant == speedConstant) return s.baud;
  return 0;
}

}  // namespace kelvane
