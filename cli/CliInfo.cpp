/*
 * Builds the --info report for a file without opening a port. The file is classified once. Then,
 * for each LinkMode, a freshly opened file goes through the same image check a transfer uses, and
 * an accepted mode counts only if some announcement in the receiver's table starts it. For each
 * mode that counts, the request bytes are built as a real Download builds them, and DataPhase
 * estimates the data phase at every speed index. The text and the JSON object are filled side by
 * side, and options.json picks which one is written.
 */
#include "CliInfo.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "CliConsole.h"
#include "image/ImageFile.h"
#include "image/Select.h"
#include "protocol/CheckImage.h"
#include "protocol/Handshake.h"
#include "protocol/Kinds.h"
#include "protocol/Protocol.h"
#include "protocol/Sender.h"
#include "serial/Speeds.h"

namespace kelvane::cli {

namespace {

using json = nlohmann::ordered_json;

// The markers every announcement opens with; 20 and 10 in their places do as well.
constexpr uint8_t kMarkers[2] = {0x03, 0x04};

// Why the preselection chose its kind, in words.
std::string RuleText(const CClassification& c) {
  // Only the size rules spell out the size; a rule value that matches no case leaves the text
  // empty.
  const std::string size = std::to_string(c.size) + " bytes";
  std::string text;
  switch (c.rule) {
    case ClassifyRule::kKeySize: text = size + ", the size of a key-data block"; break;
    case ClassifyRule::kKeyMark: text = "begins with the key-data mark 82 02"; break;
    case ClassifyRule::kBootSize: text = size + ", the size of a boot image"; break;
    case ClassifyRule::kDataSize: text = size + ", the size of a data area"; break;
    case ClassifyRule::kAllSize: text = size + ", the size of a whole flash"; break;
    case ClassifyRule::kOther: text = "no size, mark or name rule applies: the list's default"; break;
    case ClassifyRule::kSatcodx: text = "begins with SATCODX, a channel list"; break;
    case ClassifyRule::kJpeg:
      text = "named *jpg, a baseline JPEG of " + std::to_string(c.jpeg.width) + " x " +
             std::to_string(c.jpeg.height) + " pixels";
      break;
    case ClassifyRule::kUnread: text = "the file cannot be read"; break;
  }
  return text;
}

// What the picture check found in a file named *jpg that failed it.
std::string JpegFailure(const CClassification& c) {
  // The checks are made in this order: the size limit, a progressive frame, a missing baseline
  // header, a cut-off header. Only when none of these applies does it report the dimensions
  // against the maximum.
  if (c.jpegTooLong) return "more than " + std::to_string(kMaxJpegFileSize) + " bytes";
  if (c.jpeg.progressive) return "a progressive frame (FF C2)";
  if (c.jpeg.frames == 0) return "no baseline frame header (FF C0)";
  if (c.jpeg.lastFrameCut) return "the last frame header is cut off by the end of the file";
  return std::to_string(c.jpeg.width) + " x " + std::to_string(c.jpeg.height) + " pixels, over " +
         std::to_string(kMaxJpegWidth) + " x " + std::to_string(kMaxJpegHeight);
}

// The data phase of a Download of `size` bytes at `baud`: the bytes on the
// line each way (10 bit-times each) and, in LinkMode 0x30/0x40, the sender's
// pace between blocks.
struct Timing {
  double lineSeconds = 0, paceSeconds = 0;
};
// Both parts are in seconds; tau is one byte's time on the line, 10 bit-times, so at 9600 bit/s a
// byte takes 1/960 s.
Timing DataPhase(uint8_t linkMode, int kind, uint64_t size, uint32_t baud) {
  Timing t;
  // Blocks round up: one byte past a whole number of blocks needs one more block, and a size of 0
  // needs none.
  const uint64_t blocks = (size + kBlockSize - 1) / kBlockSize;
  const double tau = 10.0 / baud;
  // Example: 1000 bytes that make 2 blocks at 9600 bit/s take (1000 + 2 × 8) / 960 ≈ 1.06 s, with
  // no pace.
  if (linkMode == 0x20) {
    // Each packet: its 3-byte length and data, the box's 3-byte sum, 'K', the box's 'F'.
    t.lineSeconds = static_cast<double>(size + blocks * (3 + 3 + 1 + 1)) * tau;
  } else {
    // Each block: its data and 4-byte sum; the box's 'K' comes back meanwhile.
    t.lineSeconds = static_cast<double>(size + blocks * 4) * tau;
    const CKindRow* row = KindRow(kind);
    // The pause between blocks is the sender's pass plus the kind's own pause, or the pass alone
    // when KindRow finds no row for the kind.
    const uint32_t pauseMs = kSenderPassMs + (row ? row->blockPauseMs : 0);
    // Pauses come only between blocks, so n blocks pause n - 1 times: 3 blocks with a 100 ms pause
    // give 0.2 s. The blocks > 0 test keeps 0 blocks from wrapping blocks - 1 around.
    if (blocks > 0) t.paceSeconds = static_cast<double>(blocks - 1) * pauseMs / 1000.0;
  }
  return t;
}

}  // namespace

std::string TakenAnnouncementsText(int kind, int direction, uint8_t linkMode) {
  const std::vector<CTakenMode> taken = ModesTaken(kind, direction);
  std::string out;
  // The groups come out in this order, 0x30, 0x40, then 0x20, whatever order ModesTaken returns.
  for (uint8_t mode : {0x30, 0x40, 0x20}) {
    if (linkMode != 0 && mode != linkMode) continue;
    std::string group;
    int count = 0;
    for (const CTakenMode& t : taken) {
      if (t.linkMode != mode) continue;
      // Each announcement is the two markers plus the mode byte, such as 03 04 31, and
      // announcements of the same LinkMode are joined by " or ".
      group += std::string(count++ > 0 ? " or " : "") + HexBytes({kMarkers[0], kMarkers[1], t.mode});
    }
    if (count == 0) continue;
    char name[24];
    std::snprintf(name, sizeof name, " (LinkMode 0x%02X)", mode);
    // Groups are joined by ", ", and the LinkMode name is added only when every LinkMode is
    // listed.
    out += (out.empty() ? "" : ", ") + group + (linkMode == 0 ? name : "");
  }
  return out;
}

int RunInfo(const CliOptions& options, std::string* out) {
  const CClassification c = ClassifyImage(options.file, kDefaultKind, MessageFn());
  // A negative size also counts as unreadable, so the cast to uint64_t below never sees one; this
  // path writes text and returns 2 even with --json.
  if (c.rule == ClassifyRule::kUnread || c.size < 0) {
    *out = "kelvane-cli: cannot read '" + Printable(options.file) + "'\n";
    return kExitUsage;
  }
  // A negative options.kind means no --kind was given; the report still shows the preselected kind
  // and its rule next to the kind checked.
  const int kind = options.kind >= 0 ? options.kind : c.kind;
  const uint64_t size = static_cast<uint64_t>(c.size);

  json j;
  j["file"] = options.file;
  j["size"] = size;
  j["preselected"] = {{"kind", KindOptionName(c.kind)}, {"rule", RuleText(c)}};
  // The JPEG failure is reported, in the JSON and in the text, only for a file the picture check
  // ran on and failed.
  if (c.jpegChecked && !c.jpegPassed) j["preselected"]["jpeg_check_failed"] = JpegFailure(c);
  j["kind"] = KindOptionName(kind);
  j["speed"] = BaudForIndex(options.baudIndex);
  j["linkmodes"] = json::array();

  // The text passes the file name through Printable, while the JSON keeps it raw.
  std::string text = Printable(options.file) + ": " + std::to_string(size) + " bytes\n";
  text += std::string("preselected: ") + KindDisplayName(c.kind) + " (" + RuleText(c) + ")\n";
  if (c.jpegChecked && !c.jpegPassed)
    text += "  named *jpg, but the picture check fails: " + JpegFailure(c) + "\n";
  text += std::string("checked as: ") + KindDisplayName(kind) + (options.kind >= 0 ? " (--kind)" : "") + "\n";
  // Whether --verify can read back what a Download of this kind writes.
  j["verify"] = KindReadsBack(kind);
  text += KindReadsBack(kind) ? std::string("--verify: applies (the area is read back and compared)\n")
                              : std::string("--verify: does not apply: a box keeps no area it can read back for ") +
                                    KindDisplayName(kind) + " (it applies to " + ReadBackKindNames() + ")\n";

  bool anyAccepted = false;
  // Each LinkMode opens its own CImageFile, so no check starts from a file an earlier check has
  // used.
  for (uint8_t linkMode : {0x20, 0x30, 0x40}) {
    char name[8];
    std::snprintf(name, sizeof name, "0x%02X", linkMode);
    json m;
    m["linkmode"] = name;
    CImageFile file;
    uint8_t desc[5] = {};
    const char* refusal = nullptr;
    bool accepted = false;
    if (!file.Open(options.file)) {
      refusal = "the file cannot be read";
    } else if (size > 0xFFFFFFFFull) {
      // DownloadRequest takes the size as a uint32_t, so a larger file is refused here, before the
      // cast below.
      refusal = "a Download carries at most 4294967295 bytes";
    } else {
      accepted = CheckImage(linkMode, kind, file, desc);
      // When CheckImageRule gives nullptr, the refusal is written as an empty string.
      if (!accepted) refusal = CheckImageRule(linkMode, kind);
    }
    m["accepted"] = accepted;
    text += std::string("LinkMode ") + name + ": ";
    if (!accepted) {
      m["refusal"] = refusal ? refusal : "";
      text += std::string("refused: ") + (refusal ? refusal : "") + "\n";
      j["linkmodes"].push_back(m);
      continue;
    }
    // Accepted by the check; answered only for a box that announces itself so.
    const std::string announcements = TakenAnnouncementsText(kind, 0, linkMode);
    m["announcements"] = announcements;
    // A mode that the check accepts but no announcement starts is reported as refused: accepted is
    // switched back to false in the JSON, and the mode does not count for anyAccepted.
    if (announcements.empty()) {
      m["accepted"] = false;
      m["refusal"] = "no announcement starts this LinkMode for this kind";
      text += "refused: no announcement starts this LinkMode for " + std::string(KindDisplayName(kind)) + "\n";
      j["linkmodes"].push_back(m);
      continue;
    }
    // A mode counts only here, so the exit status is 0 only when a mode is both accepted and
    // announced.
    anyAccepted = true;
    const CDownloadRequest request =
        DownloadRequest(linkMode, desc, static_cast<uint32_t>(size), options.keepChannels, options.baudIndex);
    // The request shown is the opening, then the descriptor that CheckImage filled in, then the
    // header, in that order.
    std::vector<uint8_t> all = request.opening;
    all.insert(all.end(), request.descriptor.begin(), request.descriptor.end());
    all.insert(all.end(), request.header.begin(), request.header.end());
    const uint64_t blocks = (size + kBlockSize - 1) / kBlockSize;
    m["descriptor"] = HexBytes(request.descriptor);
    m["request"] = HexBytes(all);
    m["blocks"] = blocks;
    text += "accepted, by a box announcing " + announcements + " (20 10 in place of 03 04 too)\n  descriptor " + HexBytes(request.descriptor) + "\n  request    " + HexBytes(all) + " (at " +
            std::to_string(BaudForIndex(options.baudIndex)) + " bit/s)\n  " + std::to_string(blocks) + " blocks of " +
            std::to_string(kBlockSize) + " bytes\n";
    m["times"] = json::array();
    // There is one estimate per speed index, and the text shows the pace part only when it is
    // above zero.
    for (int b = 0; b < kSpeedCount; ++b) {
      const uint32_t baud = BaudForIndex(b);
      const Timing t = DataPhase(linkMode, kind, size, baud);
      m["times"].push_back({{"baud", baud},
                            {"line_seconds", t.lineSeconds},
                            {"pace_seconds", t.paceSeconds},
                            {"seconds", t.lineSeconds + t.paceSeconds}});
      char line[128];
      if (t.paceSeconds > 0)
        std::snprintf(line, sizeof line, "  %6u bit/s: %s (line %.1f s + pace %.1f s)\n", baud,
                      FormatDuration(t.lineSeconds + t.paceSeconds).c_str(), t.lineSeconds, t.paceSeconds);
      else
        std::snprintf(line, sizeof line, "  %6u bit/s: %s (line %.1f s)\n", baud,
                      FormatDuration(t.lineSeconds).c_str(), t.lineSeconds);
      text += line;
    }
    j["linkmodes"].push_back(m);
  }
  // With --json the object is dumped compact on one line, and bytes of the raw file name that are
  // not valid UTF-8 are replaced, so the dump does not throw.
  j["accepted"] = anyAccepted;
  *out = options.json ? j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n" : text;
  return anyAccepted ? kExitCompleted : kExitFailed;
}

}  // namespace kelvane::cli
