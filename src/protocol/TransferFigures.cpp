#include "protocol/TransferFigures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kelvane {

CTransferFigures TransferFigures(uint64_t done, uint64_t total, double elapsedSeconds) {
  CTransferFigures f;
  if (total > 0) done = std::min(done, total);
  // The first moments say nothing of the rate: a block that left at once
  // would promise an absurd figure.
  if (elapsedSeconds > 0.05) f.bytesPerSecond = static_cast<double>(done) / elapsedSeconds;
  if (f.bytesPerSecond > 0 && total > 0) f.secondsLeft = static_cast<double>(total - done) / f.bytesPerSecond;
  return f;
}

std::string FormatDuration(double seconds) {
  if (!(seconds >= 0)) seconds = 0;
  const auto s = static_cast<unsigned long long>(std::llround(std::min(seconds, 1e7)));
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%llu:%02llu", s / 60, s % 60);
  return buf;
}

}  // namespace kelvane
