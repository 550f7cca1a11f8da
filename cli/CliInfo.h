#pragma once
#include <string>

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

}  // namespace kelvane::cli
