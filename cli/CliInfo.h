#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "CliOptions.h"

namespace kelvane::cli {

// --info FILE: what a Download of FILE would do, without opening a port: its
// size, the kind the window would preselect and why, and for each LinkMode
// whether the image check accepts it for that kind (options.kind, or the
// preselected one), the descriptor and request bytes, the number of blocks and
// the data phase's time at each speed. The same classification and check as
// a transfer. Writes the text (or, with options.json, one JSON object on one
// line) to *out; the exit status: 0 when some LinkMode accepts the file, 1
// when none does, 2 when it cannot be read.
int RunInfo(const CliOptions& options, std::string* out);

// The announcements answered for `kind` in `direction` (0 Download, 1
// Upload), from the table the receiver decides by: "03 04 31 (LinkMode
// 0x30), 03 04 41 (LinkMode 0x40), 03 04 20 or 03 04 F2 (LinkMode 0x20)";
// only those that start `linkMode` when it is not 0, without the LinkMode
// ("03 04 31"). "" when there are none.
std::string TakenAnnouncementsText(int kind, int direction, uint8_t linkMode = 0);

}  // namespace kelvane::cli
