#pragma once
// The transfer step of a port's session: one open link watched until it
// closes.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "CliEnding.h"
#include "CliOwner.h"
#include "CliSession.h"
#include "CliTrace.h"

namespace kelvane::cli {

// Watches the open `link` of one leg until it has closed and its threads
// have ended: Ctrl-C, --wait, what the threads' messages mean, a stalled
// transfer, the watchdog, the power command and the progress bar. The
// outcome, and the bytes moved.
Outcome WatchTransfer(CPortSession& session, const Leg& leg, CCliOwner& owner, CLineMonitor& monitor,
                      CSerialLink& link, CPowerCommand* power, uint64_t* bytesMoved);

// The line for a box that sends what is no announcement taken for `kind`:
// the last bytes it sent and the announcements that would be taken.
std::string IgnoredAnnouncementLine(const std::vector<uint8_t>& received, int kind, int direction);

double SecondsBetween(SteadyClock::time_point a, SteadyClock::time_point b);

}  // namespace kelvane::cli
