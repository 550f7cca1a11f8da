#pragma once
#include <cstdint>
#include <string>

namespace kelvane {

// The figures shown beside a running transfer, the same in the window and
// the front end: the average rate since the data began and the time left at
// that rate.
struct CTransferFigures {
  double bytesPerSecond = 0;  // 0: not known yet (too early to say)
  double secondsLeft = -1;    // -1: not known (no rate yet, or no total)
};
// `done` of `total` bytes (total 0: unknown) after `elapsedSeconds`.
CTransferFigures TransferFigures(uint64_t done, uint64_t total, double elapsedSeconds);

// 75 -> "1:15", 3725 -> "1:02:05".
std::string FormatDuration(double seconds);

}  // namespace kelvane
