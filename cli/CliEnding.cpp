/*
 * Turns the ways a port's run can end into exit statuses and into the words shown to programs and
 * people, using constant tables that are indexed by or searched for the enum values. Outcome
 * gathers one transfer's messages through Note, which sets its flags, lists its warnings and
 * passes reasons to Blame; DecideExitStatus then reads those flags. PortResult keeps one port's
 * end, and OverallExit folds several ports' results into one status. The static_asserts tie each
 * table's size to its enum at compile time, and for CliLine its order as well.
 */
#include "CliEnding.h"

#include <algorithm>

namespace kelvane::cli {

namespace {

struct CEndRow {
  PortEnd end;
  const char* word;
  int exit;
};
// The row is found by search, so the order of these rows does not matter; kUnusable shares its
// word with kFailed, and kInterrupted shares its exit status with kFailed.
constexpr CEndRow kEnds[] = {
    {PortEnd::kCompleted, "completed", kExitCompleted},   {PortEnd::kFailed, "failed", kExitFailed},
    {PortEnd::kUnusable, "failed", kExitUsage},           {PortEnd::kInterrupted, "interrupted", kExitFailed},
    {PortEnd::kOpenFailed, "open-failed", kExitOpen},     {PortEnd::kNoBox, "no-box", kExitWaitExpired},
};

// The words of Reason, in its order (the man page lists them).
constexpr const char* kReasonWords[] = {
    nullptr,          "refused",       "wrong-file",      "bad-answer",     "flash-write", "checksum",
    "silence",        "line-lost",     "overrun",         "speed-refused",  "pc-file",     "no-data",
    "size",           "verify-differs", "verify-shorter", "verify-not-read", "reads-differ", "power-command",
    "port-not-opened", "no-box",       "interrupted",
};
// Only the count is checked, so each word names its Reason only while this list keeps the enum's
// order; index 0, the kNone entry, is nullptr.
static_assert(sizeof kReasonWords / sizeof kReasonWords[0] == static_cast<size_t>(Reason::kCount));

constexpr const char* kSideWords[] = {nullptr, "box", "line", "lab", "pc", "operator"};
// As for the reasons, only the count is checked against Side.
static_assert(sizeof kSideWords / sizeof kSideWords[0] == static_cast<size_t>(Side::kCount));

using enum CliLine;
using R = Reason;
using S = Side;
constexpr MsgIcon kError = MsgIcon::Error;
// CliLineRow indexes these rows directly by CliLine; a row with Reason kNone adds no blame when
// noted, and the one Warning row is only listed among the warnings.
constexpr CCliLineRow kLines[] = {
    {kOpenFailure, "open-failure", R::kPortNotOpened, S::kLab, kError},
    {kFileUnreadable, "file-unreadable", R::kPcFile, S::kPc, kError},
    {kNotAPicture, "not-a-picture", R::kWrongFile, S::kPc, kError},
    {kNamedAsBackup, "named-as-backup", R::kWrongFile, S::kPc, kError},
    {kNoReadBack, "no-read-back", R::kWrongFile, S::kPc, kError},
    {kRefusedByEveryMode, "refused-by-every-linkmode", R::kWrongFile, S::kPc, kError},
    {kLoaderRule, "loader-rule", R::kWrongFile, S::kBox, kError},
    {kStalled, "stalled", R::kNone, S::kNone, kError},
    {kNothingMoved, "nothing-moved", R::kSilence, S::kLine, kError},
    {kNoBoxAnswered, "no-box", R::kNoBox, S::kOperator, kError},
    {kPowerNotStarted, "power-not-started", R::kPowerCommand, S::kLab, kError},
    {kPowerFailed, "power-failed", R::kPowerCommand, S::kLab, kError},
    {kPowerFailedLate, "power-failed-late", R::kPowerCommand, S::kLab, kError},
    {kCannotVerify, "cannot-verify", R::kVerifyNotRead, S::kPc, kError},
    {kVerifyNotReadBack, "verify-not-read-back", R::kNone, S::kNone, kError},
    {kVerifyUnreadable, "verify-unreadable", R::kVerifyNotRead, S::kPc, kError},
    {kVerifyDiffers, "verify-differs", R::kVerifyDiffers, S::kBox, kError},
    {kVerifyShorter, "verify-shorter", R::kVerifyShorter, S::kBox, kError},
    {kCannotReadTwice, "cannot-read-twice", R::kVerifyNotRead, S::kPc, kError},
    {kSecondReadIncomplete, "second-read-incomplete", R::kNone, S::kNone, kError},
    {kReadsNotCompared, "reads-not-compared", R::kVerifyNotRead, S::kPc, kError},
    {kReadsDiffer, "reads-differ", R::kReadsDiffer, S::kBox, kError},
    {kPowerOffFailed, "power-off-failed", R::kNone, S::kNone, MsgIcon::Warning},
    {kJournalFailed, "journal-failed", R::kPcFile, S::kPc, kError},
    {kSettleFailed, "settle-failed", R::kPortNotOpened, S::kLab, kError},
    {kNextBoxFailed, "next-box-failed", R::kPowerCommand, S::kLab, kError},
};

constexpr bool LinesInOrder() {
  if (sizeof kLines / sizeof kLines[0] != static_cast<size_t>(CliLine::kCount)) return false;
  for (size_t i = 0; i < sizeof kLines / sizeof kLines[0]; ++i)
    if (static_cast<size_t>(kLines[i].id) != i) return false;
  return true;
}
// A row added or moved out of the enum's order stops the build, instead of making CliLineRow
// return another line's row.
static_assert(LinesInOrder(), "one row per CliLine, in the enum's order");

const CEndRow& EndRow(PortEnd end) {
  for (const CEndRow& row : kEnds)
    if (row.end == end) return row;
  // Falls back to the kFailed row, so a PortEnd that is not in the table reads "failed" and exits
  // with 1.
  return kEnds[1];
}

}  // namespace

const char* EndWord(PortEnd end) { return EndRow(end).word; }
int ExitOf(PortEnd end) { return EndRow(end).exit; }

// The inverse of ExitOf, where one status can come from several ends: 1 comes from kFailed and
// from kInterrupted, so the flag decides; any status not listed above also lands on that last
// line.
PortEnd EndOfExit(int exitStatus, bool interrupted) {
  if (exitStatus == kExitCompleted) return PortEnd::kCompleted;
  if (exitStatus == kExitWaitExpired) return PortEnd::kNoBox;
  if (exitStatus == kExitOpen) return PortEnd::kOpenFailed;
  if (exitStatus == kExitUsage) return PortEnd::kUnusable;
  return interrupted ? PortEnd::kInterrupted : PortEnd::kFailed;
}

const char* ReasonWord(Reason reason) {
  const auto i = static_cast<size_t>(reason);
  // Bounds-checked: a value at or past kCount gives nullptr, as kNone does, instead of reading
  // past the table.
  return i < static_cast<size_t>(Reason::kCount) ? kReasonWords[i] : nullptr;
}

const char* SideWord(Side side) {
  const auto i = static_cast<size_t>(side);
  return i < static_cast<size_t>(Side::kCount) ? kSideWords[i] : nullptr;
}

const CCliLineRow& CliLineRow(CliLine id) {
  const auto i = static_cast<size_t>(id);
  // An out-of-range id gets the kStalled row; because its reason and side are kNone, Note counts
  // it as an error shown but blames nothing.
  return kLines[i < static_cast<size_t>(CliLine::kCount) ? i : static_cast<size_t>(kStalled)];
}

void Outcome::Blame(Reason r, Side s, bool error) {
  // Example: a warning blames reason A (not by error), then an error blames B, which replaces A
  // and locks it in; any later error or warning is ignored, and so is a kNone reason.
  if (r == Reason::kNone || blamedByError_ || (reason != Reason::kNone && !error)) return;
  reason = r;
  side = s;
  blamedByError_ = error;
}

void Outcome::Note(const CMessage& m) {
  const CMessageRow& row = MessageRow(m.id);
  if (m.Icon() == MsgIcon::Error) errorShown = true;
  if (m.Effect() == MsgEffect::kCompletes) completed = true;
  // A message that only remarks (a picture's size, a kind against the
  // file's marks) ends nothing; it is listed among the warnings instead.
  if (m.Effect() != MsgEffect::kInformation) Blame(row.reason, row.side, m.Icon() == MsgIcon::Error);
  // A warning that completes the transfer is left off the list; a warning whose effect is
  // information is listed, but it never blames.
  if (m.Icon() == MsgIcon::Warning && m.Effect() != MsgEffect::kCompletes) warnings.push_back(row.name);
}

void Outcome::Note(CliLine line) {
  const CCliLineRow& row = CliLineRow(line);
  // The front end's warnings only go on the list; they set no errorShown and no blame, so the
  // transfer's result stands.
  if (row.level != MsgIcon::Error) {
    warnings.push_back(row.name);
    return;
  }
  errorShown = true;
  // Blamed as an error, so this reason outranks a reason that a worker's warning gave earlier.
  Blame(row.reason, row.side);
}

int DecideExitStatus(const Outcome& o) {
  // The order matters: an expired wait gives 4 even if the run was also interrupted or completed,
  // and a completed transfer that showed an error still exits 1.
  if (o.waitExpired) return kExitWaitExpired;
  if (o.interrupted) return kExitFailed;
  return o.completed && !o.errorShown ? kExitCompleted : kExitFailed;
}

void PortResult::Fail(Reason r, Side s) {
  // Only a completed end turns into failed; every other end stays as it is, and so do the first
  // reason and side.
  if (end == PortEnd::kCompleted) end = PortEnd::kFailed;
  if (reason == Reason::kNone) {
    reason = r;
    side = s;
  }
}

bool ServedABox(const PortResult& r, bool powerCommand) {
  return r.answered || (r.end == PortEnd::kNoBox && powerCommand);
}

int OverallExit(const std::vector<PortResult>& results) {
  int status = kExitCompleted;
  for (const PortResult& r : results) {
    // A port that began and did not finish returns 1 at once, whatever the other ports did.
    if (r.began && !r.Completed()) return kExitFailed;
    // The statuses rise from 0 to 4, so the largest wins: ports ending 0, 3 and 4 give 4, and a
    // port that failed without beginning (1) next to one that could not open (3) gives 3.
    status = std::max(status, r.Exit());
  }
  return status;
}

}  // namespace kelvane::cli
