#pragma once
// What a run knows before any port opens: the file's kind, size, hash and
// whether some loader takes it, learnt once and handed to every port.
#include <cstdint>
#include <string>
#include <vector>

#include "CliConsole.h"
#include "CliEnding.h"
#include "CliOptions.h"
#include "protocol/Messages.h"

namespace kelvane::cli {

// The kind, the status line (the Upload's destination, or the Download's
// "name  size Bytes") and the Download's size and hash, as the window would
// set them on choosing the file; the messages the choice showed; and, when
// the file cannot go to any box, the line that said why.
struct RunPlan {
  int kind = -1;
  std::string status;
  uint64_t knownTotal = 0;
  std::string sha256;  // the Download's file
  std::vector<CMessage> messages;
  bool usable = true;
  CliLine refusal = CliLine::kFileUnreadable;  // when not usable
  std::string refusalText;                     // its line, without the program's name
};

// Settles the Download's kind (its preselection messages count only when they
// choose the kind; they go to `console`), and refuses, said on `console`, a
// file that cannot be read, is named as a picture but is none, cannot be read
// back for --verify or is taken by no loader.
RunPlan PlanRun(const CliOptions& options, CConsole& console);
// "Download of 'main.bin' (5000 bytes) as Program Only at 115200 bit/s".
std::string BannerText(const CliOptions& options, const RunPlan& plan);

// The size of a regular file; 0 for anything else.
uint64_t FileSize(const std::string& path);

}  // namespace kelvane::cli
