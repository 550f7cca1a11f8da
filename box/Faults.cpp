// The faults the simulated box can inject: one table of them, and the
// parsing of their descriptions.
#include <cstdlib>

#include "box/Box.h"

namespace kelvane::box {

namespace {

// Holds one row per fault kind, giving the name that descriptions use, its direction group and its
// help text. A constant-evaluated check ties the rows to the enum's order, so a row can be found
// by kind or by name. FaultKindName and ParseFault search the rows, and FaultHelp lays them out as
// aligned, wrapped help lines. ParseFault reads "kind[:key=value,...]" into a BoxFault whose
// fields start at their defaults, using ParseInt for numbers and ParseHexBytes for bytes.
struct CFaultRow {
  BoxFaultKind kind;
  const char* name;   // as --fault and ParseFault take it
  const char* group;  // "Download", "Upload" or "Both"
  const char* usage;  // the name with the keys it takes, for --help
  const char* help;   // what it does, for --help
};

// One row per BoxFaultKind, in the enum's order.
constexpr CFaultRow kFaultRows[] = {
    {BoxFaultKind::kRefuse, "refuse", "Download", "refuse[:text=T]", "'e', text, 0x00"},
    {BoxFaultKind::kRefuseUnended, "refuse-unended", "Download", "refuse-unended", "'e', text, then silence"},
    {BoxFaultKind::kNak, "nak", "Download", "nak:block=N", "'N' for block N"},
    {BoxFaultKind::kFlashError, "flash-error", "Download", "flash-error:block=N", "'e' for block N, and go on"},
    {BoxFaultKind::kWrongSum, "wrong-sum", "Download", "wrong-sum:block=N", "wrong 3-byte sum (LinkMode 0x20)"},
    {BoxFaultKind::kStrayBeforeAccept, "stray", "Download", "stray[:bytes=HEX]", "stray byte(s) before 'E'"},
    {BoxFaultKind::kTrailing, "trailing", "Download", "trailing:block=N[,bytes=HEX]",
     "byte(s) ('x') right behind the reply to block N, in the same write"},
    {BoxFaultKind::kMisstore, "misstore", "Download", "misstore:offset=K[,count=C]",
     "the Download completes, but C bytes (1) from byte K of the image are kept inverted in the area an Upload reads"},
    {BoxFaultKind::kShortArea, "short-area", "Download", "short-area:count=C",
     "the Download completes, but its area keeps only the image's first C bytes"},
    {BoxFaultKind::kBadBlockSum, "bad-sum", "Upload", "bad-sum:block=N", "wrong 4-byte sum (LinkMode 0x20: 'N')"},
    {BoxFaultKind::kVerdictN, "verdict-n", "Upload", "verdict-n:block=N", "'N' for packet N (LinkMode 0x20)"},
    {BoxFaultKind::kExtraSizeByte, "extra-size-byte", "Upload", "extra-size-byte[:bytes=HEX]",
     "one byte more after the size record"},
    {BoxFaultKind::kSplitRecord, "split-record", "Upload", "split-record[:ms=M]",
     "the size record a byte at a time, M ms (20) apart"},
    {BoxFaultKind::kMisread, "misread", "Upload", "misread:offset=K[,count=C]",
     "C bytes (1) from byte K of the area go out inverted, with sums to match: an unsteady read"},
    {BoxFaultKind::kReset, "reset", "Both", "reset:block=N", "restart before block N, announce again"},
    {BoxFaultKind::kSilence, "silence", "Both", "silence:phase=P[,block=N][,ms=M]", "the box goes quiet"},
    {BoxFaultKind::kHangUp, "hangup", "Both", "hangup:block=N", "the line goes away before block N"},
    {BoxFaultKind::kFlipByte, "flip", "Both", "flip:block=N,offset=K", "a byte inverted"},
    {BoxFaultKind::kDropByte, "drop", "Both", "drop:block=N,offset=K", "a byte lost"},
    {BoxFaultKind::kDupByte, "dup", "Both", "dup:block=N,offset=K", "a byte doubled"},
    {BoxFaultKind::kNoise, "noise", "Both", "noise:block=N[,bytes=HEX]", "noise before the reply / block"},
    {BoxFaultKind::kAnnounceInstead, "announce-instead", "Both", "announce-instead[:ms=M]",
     "announce again every M ms (100) instead of answering the request"},
};

// Each row's kind must equal its index, and the row count must be one more than the last
// enumerator. A kind added after kAnnounceInstead therefore also needs the comparison at the end
// changed.
constexpr bool FaultRowsInOrder() {
  for (size_t i = 0; i < sizeof kFaultRows / sizeof kFaultRows[0]; ++i)
    if (static_cast<size_t>(kFaultRows[i].kind) != i) return false;
  return sizeof kFaultRows / sizeof kFaultRows[0] == static_cast<size_t>(BoxFaultKind::kAnnounceInstead) + 1;
}
static_assert(FaultRowsInOrder(), "one row per BoxFaultKind, in the enum's order");

}  // namespace

// A linear search; "?" only for a value with no row.
const char* FaultKindName(BoxFaultKind kind) {
  for (const CFaultRow& f : kFaultRows)
    if (f.kind == kind) return f.name;
  return "?";
}

std::string FaultHelp() {
  std::string out;
  std::string group;
  for (const CFaultRow& f : kFaultRows) {
    std::string line = "  ";
    // The first row of a group gets "Group:" padded to 10 columns ("Download" takes 8 characters
    // plus ':' and 1 space, "Both" takes 4 plus ':' and 5 spaces), and later rows of that group
    // get 10 spaces. A group name must stay under 10 characters for 9 - size not to wrap around.
    line += group == f.group ? std::string(10, ' ') : std::string(f.group) + ":" + std::string(9 - std::string(f.group).size(), ' ');
    group = f.group;
    line += f.usage;
    // Pads the usage to column 33, or adds just 2 spaces when it is already longer. For example, "
    // Download: trailing:block=N[,bytes=HEX]" is 40 characters long, so it gets 2 spaces.
    line += std::string(line.size() + 2 <= 33 ? 33 - line.size() : 2, ' ');
    // The help's words, wrapped at 79 columns under its first word.
    const std::string help = f.help;
    size_t pos = 0;
    bool first = true;
    while (pos < help.size()) {
      size_t end = help.find(' ', pos);
      if (end == std::string::npos) end = help.size();
      const std::string word = help.substr(pos, end - pos);
      // The first word always stays on the usage line. A later word that would pass column 79
      // starts a new line indented 33, and a single word longer than 46 characters still
      // overflows.
      if (!first && line.size() + 1 + word.size() > 79) {
        out += line + "\n";
        line = std::string(33, ' ') + word;
      } else {
        line += (first ? "" : " ") + word;
      }
      first = false;
      // After the last word, end is help.size(), so pos moves past the end and the loop stops. Two
      // spaces in a row would yield an empty word.
      pos = end + 1;
    }
    out += line + "\n";
  }
  return out;
}

// "?" covers a value cast from outside the enum.
const char* BoxResultName(BoxResult r) {
  switch (r) {
    case BoxResult::kPending: return "pending";
    case BoxResult::kDone: return "done";
    case BoxResult::kRefused: return "refused";
    case BoxResult::kFaultInjected: return "fault injected";
    case BoxResult::kError: return "error";
  }
  return "?";
}


namespace {

// Base 0 reads "0x10" as hex and "010" as octal. Trailing characters fail, and the range starts at
// -1 so that transfer=-1 (every transfer) passes. On failure *out is left as it was.
bool ParseInt(const std::string& s, int* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 0);
  if (*end != '\0' || v < -1 || v > 0x7FFFFFFF) return false;
  *out = static_cast<int>(v);
  return true;
}


}  // namespace

std::optional<BoxFault> ParseFault(const std::string& text, std::string* error) {
  // error may be null; the reason is then dropped.
  auto fail = [&](const std::string& why) -> std::optional<BoxFault> {
    if (error) *error = "bad fault \"" + text + "\": " + why;
    return std::nullopt;
  };
  // Without a colon, substr(0, npos) takes the whole text as the name, and rest becomes empty
  // below.
  const size_t colon = text.find(':');
  const std::string name = text.substr(0, colon);
  BoxFault f;
  bool known = false;
  for (const CFaultRow& row : kFaultRows)
    if (name == row.name) {
      f.kind = row.kind;
      known = true;
    }
  if (!known) return fail("unknown kind");
  // "nak:" has no keys and leaves every field at its BoxFault default, such as block 1 and count
  // 1.
  std::string rest = colon == std::string::npos ? "" : text.substr(colon + 1);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    // An empty item, as in "nak:block=2,,count=3", has no '=' and fails. A single trailing comma
    // just ends the loop.
    const std::string item = rest.substr(0, comma);
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    const size_t eq = item.find('=');
    if (eq == std::string::npos) return fail("expected key=value");
    const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    // A repeated key overwrites the earlier value. Both bytes and text write f.bytes, so whichever
    // comes last wins. block takes any value ParseInt accepts, -1 included.
    if (key == "block") {
      if (!ParseInt(value, &f.block)) return fail("block");
    } else if (key == "offset") {
      // ParseInt lets -1 through, so offset, count and ms add their own lower bounds.
      if (!ParseInt(value, &f.offset) || f.offset < 0) return fail("offset");
    } else if (key == "count") {
      if (!ParseInt(value, &f.count) || f.count < 1) return fail("count");
    } else if (key == "ms") {
      if (!ParseInt(value, &f.silenceMs) || f.silenceMs < 0) return fail("ms");
    } else if (key == "transfer") {
      if (!ParseInt(value, &f.transfer)) return fail("transfer");
    } else if (key == "bytes") {
      if (!ParseHexBytes(value, &f.bytes)) return fail("bytes must be hex");
    } else if (key == "text") {
      f.bytes.assign(value.begin(), value.end());
    } else if (key == "phase") {
      if (value == "request") f.phase = BoxPhase::kRequest;
      else if (value == "start") f.phase = BoxPhase::kStart;
      else if (value == "block") f.phase = BoxPhase::kBlock;
      else if (value == "closing") f.phase = BoxPhase::kClosing;
      else return fail("phase is request, start, block or closing");
    } else {
      return fail("unknown key " + key);
    }
  }
  return f;
}

// Separators are removed anywhere in the string, not only between pairs. For example, "0-30 4"
// gives 03 04. An empty string succeeds with no bytes.
bool ParseHexBytes(const std::string& s, std::vector<uint8_t>* out) {
  std::string digits;
  for (char c : s)
    if (c != ' ' && c != ':' && c != '-') digits += c;
  if (digits.size() % 2 != 0) return false;
  // *out is cleared only after the length check. A failing pair later on leaves the bytes before
  // it in *out.
  out->clear();
  for (size_t i = 0; i < digits.size(); i += 2) {
    char* end = nullptr;
    const std::string two = digits.substr(i, 2);
    const long v = std::strtol(two.c_str(), &end, 16);
    if (*end != '\0') return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}


}  // namespace kelvane::box
