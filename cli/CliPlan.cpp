#include "CliPlan.h"

#include <sys/stat.h>

#include <cstdio>
#include <utility>

#include "image/ImageFile.h"
#include "image/Select.h"
#include "protocol/CheckImage.h"
#include "protocol/Kinds.h"
#include "protocol/ReadBack.h"

namespace kelvane::cli {

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

namespace {

// True when a loader of some LinkMode accepts the file as `kind`; otherwise
// the rules that refused it, per LinkMode. The file is opened once for all.
bool AcceptedByAnyLinkMode(const std::string& path, int kind, std::string* rules) {
  CImageFile file;
  if (!file.Open(path)) return true;  // unreadable now: the transfer reports it as it goes
  std::vector<std::pair<std::string, std::string>> refused;  // LinkModes, the rule they share
  for (uint8_t mode : {0x20, 0x30, 0x40}) {
    uint8_t desc[5] = {};
    if (CheckImage(mode, kind, file, desc)) return true;
    char name[8];
    snprintf(name, sizeof name, "0x%02X", mode);
    const std::string rule = CheckImageRule(mode, kind);
    if (!refused.empty() && refused.back().second == rule) refused.back().first += std::string("/") + name;
    else refused.emplace_back(name, rule);
  }
  rules->clear();
  for (const auto& [modes, rule] : refused) *rules += (rules->empty() ? "LinkMode " : "; LinkMode ") + modes + ": " + rule;
  return false;
}

RunPlan Refused(RunPlan plan, CConsole& console, CliLine line, std::string text) {
  console.Line("kelvane-cli: " + text);
  plan.usable = false;
  plan.refusal = line;
  plan.refusalText = std::move(text);
  return plan;
}

}  // namespace

RunPlan PlanRun(const CliOptions& options, CConsole& console) {
  RunPlan plan;
  plan.kind = options.kind;
  plan.status = options.output;
  if (options.upload) return plan;
  MessageFn show = [&](const CMessage& m) {
    console.Line(FormatMessage(m));
    plan.messages.push_back(m);
  };
  const CSelection sel = SelectImageFile(options.file, kDefaultKind, plan.kind < 0 ? show : MessageFn());
  const std::string file = "'" + Printable(options.file) + "'";
  if (!sel.selected) return Refused(std::move(plan), console, CliLine::kFileUnreadable, "cannot read " + file);
  // A file that says it is a picture but fails the picture check would be
  // sent as whatever its size suggests: only on the operator's word.
  if (plan.kind < 0 && EndsInJpg(options.file) && sel.kind != kStillImage)
    return Refused(std::move(plan), console, CliLine::kNotAPicture,
                   file + " is named as a picture but is not one a box takes; give --kind " + KindOptionName(sel.kind) +
                       " if it is really meant as " + KindDisplayName(sel.kind));
  // A file named as one of this program's own backups, whose size and marks
  // suggest another kind: a data backup would go into the program area.
  if (const int named = KindOfBackupName(options.file); plan.kind < 0 && named >= 0 && named != sel.kind)
    return Refused(std::move(plan), console, CliLine::kNamedAsBackup,
                   file + " is named as a " + KindDisplayName(named) + " backup, but its size and marks preselect " +
                       KindDisplayName(sel.kind) + "; give --kind " + KindOptionName(named) + " to send it back as " +
                       KindDisplayName(named) + ", or --kind " + KindOptionName(sel.kind) +
                       " if it is really meant as " + KindDisplayName(sel.kind));
  if (plan.kind < 0) plan.kind = sel.kind;
  // The operator's kind goes, but not without a word when the file says otherwise.
  if (const CFileMarks marks = ReadFileMarks(options.file); options.kind >= 0 && marks.Contradict(options.kind)) {
    const CMessage m(MsgId::kKindAgainstMarks, KindOptionName(options.kind),
                     std::string(KindDisplayName(marks.first)) + " (" + marks.mark + ")");
    console.Line(FormatMessageLines(m.Text(), false));
    plan.messages.push_back(m);
  }
  if (options.verify) {
    if (const std::string problem = VerifyProblem(plan.kind); !problem.empty())
      return Refused(std::move(plan), console, CliLine::kNoReadBack,
                     file + " is taken as " + KindDisplayName(plan.kind) + "; " + problem);
  }
  plan.status = sel.status;
  plan.knownTotal = FileSize(options.file);
  // No box could take it: say why now, not after the box has been switched on.
  std::string rules;
  if (!AcceptedByAnyLinkMode(options.file, plan.kind, &rules))
    return Refused(std::move(plan), console, CliLine::kRefusedByEveryMode,
                   file + " cannot be sent as " + KindDisplayName(plan.kind) + ": " + rules);
  plan.sha256 = FileSha256(options.file);
  return plan;
}

std::string BannerText(const CliOptions& options, const RunPlan& plan) {
  const std::string speed = std::to_string(BaudForIndex(options.baudIndex)) + " bit/s";
  if (options.upload)
    return "Upload of " + std::string(KindDisplayName(plan.kind)) + " into '" + Printable(options.output) + "' at " +
           speed;
  return "Download of '" + Printable(options.file) + "' (" + std::to_string(plan.knownTotal) + " bytes) as " +
         KindDisplayName(plan.kind) + " at " + speed;
}

}  // namespace kelvane::cli
