#pragma once
// A run over its ports: the file learnt once, the run announced, then one
// session per port (on a thread each when there are several), and the exit
// status. One port is the case of one, shown without names or table.
#include "CliConsole.h"
#include "CliOptions.h"
#include "CliReport.h"
#include "CliSession.h"

namespace kelvane::cli {

// Runs the transfer on every port of `options` (options.ports, or the one
// port of the options when none was given), events to `json` when given.
// `board`: several ports shown on it, each line with its port's name, the
// summary table at the end; nullptr: one port on `console`. Ctrl-C through
// `interrupt` reaches every port. The run's exit status.
int RunPorts(const CliOptions& options, CConsole& console, CBoard* board, CInterrupt& interrupt, CJsonOut* json,
             const RunLimits& limits = RunLimits());

// One port on `console`: RunPorts without a board.
int RunTransfer(const CliOptions& options, CConsole& console, CInterrupt& interrupt,
                const RunLimits& limits = RunLimits(), CJsonOut* json = nullptr);

}  // namespace kelvane::cli
