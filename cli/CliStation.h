#pragma once
// A station (--station): one port serving box after box. Between two boxes
// the port answers nothing until the line has been quiet for the settle
// time, so that a box that restarts after its flash write, and announces
// itself again, is never served twice.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "CliConsole.h"
#include "CliOptions.h"
#include "CliPlan.h"
#include "CliReport.h"
#include "CliSession.h"

namespace kelvane::cli {

// The operator's Enter on standard input, shared by every port of a station:
// one port asks at a time, and only a line typed after its question counts.
class CNextBoxPrompt {
 public:
  enum Answer { kEnter, kInterrupted, kClosed };
  explicit CNextBoxPrompt(int fd = 0) : fd_(fd) {}
  // Waits for this port's turn, then says `question` through `ask` and waits
  // for a line. kInterrupted when `interrupt` is raised first (it is left
  // raised); kClosed when standard input has ended.
  Answer Ask(CInterrupt& interrupt, const std::function<void()>& ask);

 private:
  Answer WaitForLine(CInterrupt& interrupt);
  bool TakeTurn(CInterrupt& interrupt);
  std::mutex mu_;
  const int fd_;
  bool closed_ = false;
};

// How a port's station went.
struct StationEnd {
  StationTally tally;
  int exit = 0;  // the port's exit status (see StationExit)
};

class CPortStation {
 public:
  CPortStation(const PortParts& parts, CNextBoxPrompt& prompt, bool terminal);

  // Serves boxes until Ctrl-C, --count boxes, or a port that cannot go on.
  StationEnd Serve();

 private:
  enum class Settled { kQuiet, kInterrupted, kFailed };
  // The line quiet for the settle time.
  Settled Settle();
  // The next box is in place: the operator's Enter or --next-cmd (kQuiet).
  Settled NextBox();
  // Where box `box`'s Upload goes: its number before the extension, never
  // the name of a file that is there.
  std::string FileFor(int box);
  void Say(CliLine line, const std::string& text);
  // A line that asks for the operator: with the terminal's bell.
  void Attention(const std::string& text);
  void ShowCounts();

  const PortParts p_;
  CNextBoxPrompt& prompt_;
  const bool terminal_;
  StationTally tally_;
  int nextFileNumber_ = 1;
};

// The exit status of a station's ports: 1 when any port's is 1 (a box that
// failed wants the operator first), otherwise the highest.
int StationExit(const std::vector<int>& exits);

}  // namespace kelvane::cli
