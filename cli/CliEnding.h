#pragma once
// How a port's run ends, as values: the result, the reason and who must act
// on it, the exit status. Their words for a program or a person are looked
// up here, in one table each, where they meet the outside (the JSON events,
// the summary table, the exit status); no decision compares a word.
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/Messages.h"

namespace kelvane::cli {

// Exit statuses of kelvane-cli.
enum ExitStatus : int {
  kExitCompleted = 0,  // the transfer completed and no error was shown
  kExitFailed = 1,     // failed, refused, timed out or interrupted
  kExitUsage = 2,      // bad command line or unusable file
  kExitOpen = 3,       // the port could not be opened
  kExitWaitExpired = 4 // --wait ran out before the box was accepted
};

// How one port's run ended.
enum class PortEnd : uint8_t {
  kCompleted,
  kFailed,
  kUnusable,     // the file was refused before the port opened
  kInterrupted,
  kOpenFailed,
  kNoBox,        // --wait ran out
};
// "completed", "failed", "interrupted", "open-failed", "no-box" (an unusable
// file reads "failed").
const char* EndWord(PortEnd end);
int ExitOf(PortEnd end);
PortEnd EndOfExit(int exitStatus, bool interrupted);

// "refused", "silence", ...; nullptr for Reason::kNone.
const char* ReasonWord(Reason reason);
// "box", "line", "lab", "pc", "operator"; nullptr for Side::kNone.
const char* SideWord(Side side);

// The front end's own lines about a failure (and one warning): each is also a
// "message" event, under its name, so that a program reading only the events
// loses no reason.
enum class CliLine : uint8_t {
  kOpenFailure,          // the device, the system's reason and a hint, after OPEN ERROR
  kFileUnreadable,
  kNotAPicture,          // named as a picture, but not one a box takes
  kNamedAsBackup,        // named as a backup of another kind than its size and marks preselect
  kNoReadBack,           // --verify with a kind no box can read back
  kRefusedByEveryMode,   // no loader could take the file as this kind
  kLoaderRule,           // the rule of the box's loader that refused the file
  kStalled,              // an error left the transfer standing
  kNothingMoved,         // the front end's own watchdog
  kNoBoxAnswered,        // --wait ran out
  kPowerNotStarted,
  kPowerFailed,
  kPowerFailedLate,      // the power command failed with the transfer under way
  kCannotVerify,         // no place for the area read back
  kVerifyNotReadBack,
  kVerifyUnreadable,
  kVerifyDiffers,
  kVerifyShorter,
  kCannotReadTwice,
  kSecondReadIncomplete,
  kReadsNotCompared,
  kReadsDiffer,
  kPowerOffFailed,       // the box may be left switched on; the transfer's result stands
  kJournalFailed,        // the journal could not take a box's line
  kSettleFailed,         // a station could not watch the line between boxes
  kNextBoxFailed,        // --next-cmd failed, or no operator can press Enter
  kCount
};
struct CCliLineRow {
  CliLine id;
  const char* name;  // the message event's stable "id"
  Reason reason;     // kNone: the line follows a failure that already has one
  Side side;
  MsgIcon level;     // Error: about a failure; Warning: the result stands
};
const CCliLineRow& CliLineRow(CliLine id);

// How one transfer over the port ended, as the exit status sees it.
struct Outcome {
  bool completed = false;    // a message that completes the transfer was shown
  bool errorShown = false;   // an error message, of the threads or of the front end
  bool interrupted = false;  // Ctrl-C
  bool waitExpired = false;  // --wait ran out before a signature was accepted
  bool answered = false;     // the box's announcement was answered
  Reason reason = Reason::kNone;  // the first failure's: of an error, else of a warning that ended the transfer
  Side side = Side::kNone;
  std::vector<std::string> warnings;  // names of the warnings shown

  // Takes in a message of the worker threads (or of the file's choice).
  void Note(const CMessage& m);
  // Takes in a line of the front end's own about a failure.
  void Note(CliLine line);
  // The first reason stands; later ones follow from it. An error's stands
  // before a warning's ("Abort Download" may come before the error that
  // caused it).
  void Blame(Reason r, Side s, bool error = true);

 private:
  bool blamedByError_ = false;
};
int DecideExitStatus(const Outcome& o);

// How one port's run ended: what the exit status, the summary table and the
// "end" event of --json say about it.
struct PortResult {
  PortEnd end = PortEnd::kFailed;
  Reason reason = Reason::kNone;
  Side side = Side::kNone;
  bool began = false;             // the box answered and data moved (or were to)
  bool answered = false;          // the box's announcement was answered: a box was there
  uint64_t bytes = 0;             // moved (so far, when it did not complete)
  double seconds = 0;             // of the data phase; 0 when it never began
  std::string file;               // a completed Upload's file
  uint64_t fileBytes = 0;         // its size and SHA-256 as stored
  std::string fileSha256;
  std::string kept;               // where an earlier, different file was kept
  bool unrecorded = false;        // the journal could not take the box's line
  std::vector<std::string> warnings;  // names of the warnings shown

  int Exit() const { return ExitOf(end); }
  bool Completed() const { return end == PortEnd::kCompleted; }
  // Ended as failed for `r`, unless it had failed already.
  void Fail(Reason r, Side s);
};

// A box was there: its announcement was answered, or the power command
// switched one on that never answered. A run that no box reached (a port that
// did not open, no box within --wait, Ctrl-C while waiting) served none.
bool ServedABox(const PortResult& r, bool powerCommand);

// The exit status of several ports: 1 when any port's transfer began and did
// not complete (a box left half-written needs the operator first), otherwise
// the highest of the ports' statuses.
int OverallExit(const std::vector<PortResult>& results);

}  // namespace kelvane::cli
