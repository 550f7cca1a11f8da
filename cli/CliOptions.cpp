/*
 * Turns kelvane-cli's argument list into a ParseResult: a usage error with a one-line message, a
 * plain action (help, version, list ports, info), or checked CliOptions for a download or an
 * upload. ParseCommandLine reads the arguments once, uses kOptionRows to tell value options from
 * flags, and passes each option to applyValue or applyFlag. It then applies the rules between
 * options in a fixed order. The first of several -p ports is copied into the single-port fields,
 * and OptionsForPort later gives each port its own copy, with an upload file named by PortFileTag
 * and PortFileName. The help text and a bash completion script are built from the same option,
 * kind and speed tables, so their lists follow the parser's.
 */
#include "CliOptions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <strings.h>

#include "protocol/Kinds.h"
#include "serial/PortResolver.h"
#include "serial/SerialLink.h"

namespace kelvane::cli {
namespace {

// "a, b or c".
std::string ListWithOr(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // The separator goes before every item but the first: " or " before the last item and ", "
    // before the others. So a, b, c gives "a, b or c", two items give "a or b", one item stands
    // alone and none gives "".
    if (i > 0) out += i + 1 == items.size() ? " or " : ", ";
    out += items[i];
  }
  return out;
}

// The --kind names, all of them or only those with an Upload file name.
std::string KindNames(bool uploadFileOnly) {
  std::vector<std::string> names;
  // Names keep the order of kKindRows, so help, errors and completion list kinds alike.
  for (const CKindRow& k : kKindRows)
    if (!uploadFileOnly || k.uploadFile) names.push_back(k.optionName);
  return ListWithOr(names);
}

// The help of -o: the default file names and the kinds that have none.
std::string OutputHelp() {
  std::vector<std::string> files, without;
  // Each kind goes into exactly one list: its default upload file name, or its option name when it
  // has none, which is why the help calls -o required for it.
  for (const CKindRow& k : kKindRows) {
    if (k.uploadFile) files.push_back(k.uploadFile);
    else without.push_back(k.optionName);
  }
  const std::string text = "where an upload goes (default " + ListWithOr(files) +
                           " in the current directory; required for " + ListWithOr(without) +
                           "). An earlier file of that name is replaced only when the upload completes";
  // Words wrapped as the other options' help: from column 23, at most 78 wide.
  const std::string indent(23, ' ');
  // The prefix is exactly 23 characters, so the first line's text starts in the same column as the
  // indented continuation lines.
  std::string out = "  -o, --output FILE    ", line;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(pos, end - pos);
    // A word wraps when indent, line, a joining space and the word together pass 78 columns. A
    // line that is still empty takes the word anyway, so a word over 55 characters gets a line of
    // its own instead of looping.
    if (!line.empty() && indent.size() + line.size() + 1 + word.size() > 78) {
      out += line + "\n" + indent;
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    // Stepping past the single space reaches the next word. At the last word end is text.size(),
    // so pos passes the end and the loop stops.
    pos = end + 1;
  }
  // The last line has no trailing break; HelpText puts one after it.
  return out + line;
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// COM1..COM6 (any letter case) -> 1..6; 0 for anything else.
int PortNumberOf(const std::string& text) {
  // The size check refuses COM10 and COM7x, and strncasecmp accepts com2 or Com2. applyValue uses
  // the result as a truth value, 0 meaning no COM name.
  if (text.size() != 4 || strncasecmp(text.c_str(), "COM", 3) != 0) return 0;
  const char d = text[3];
  return d >= '1' && d <= '6' ? d - '0' : 0;
}

int BaudIndexOf(const std::string& text) {
  // The text must equal a table speed's decimal form exactly, so 09600 or 9600.0 are refused.
  for (int i = 0; i < kSpeedCount; ++i)
    if (text == std::to_string(BaudForIndex(i))) return i;
  return -1;
}

// "9600, 19200, ... or 115200".
std::string SpeedList() {
  std::vector<std::string> speeds;
  for (const CSpeedRow& s : kSpeedRows) speeds.push_back(std::to_string(s.baud));
  return ListWithOr(speeds);
}

int KindOf(const std::string& text) {
  // Kind names match regardless of letter case; -1 means no such kind.
  for (const CKindRow& k : kKindRows)
    if (strcasecmp(text.c_str(), k.optionName) == 0) return k.kind;
  return -1;
}

// A positive number of seconds, with an optional fraction; false otherwise.
// The longest wait the front end can time: its clock is a 32-bit millisecond
// tick, whose differences reach 2^32 - 1 ms (49.7 days).
constexpr double kMaxWaitSeconds = 4294967;

bool ParseSeconds(const std::string& text, double* out) {
  // An empty text, or one over 32 characters, is refused before strtod sees it.
  if (text.empty() || text.size() > 32) return false;
  char* end = nullptr;
  // errno is cleared first so that only this call's ERANGE counts.
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // end must reach the text's end, so 5s is refused, and v <= 0 refuses 0 and 0.0. Example:
  // 4294967 passes, being 4294967000 ms and within 2^32 - 1, while 4294968 is above the cap.
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v) || v <= 0 || v > kMaxWaitSeconds)
    return false;
  // strtod also takes hexadecimal, "inf" and leading blanks: only plain decimals here.
  for (char c : text)
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  *out = v;
  return true;
}

// "" when the file can be opened for reading and is a regular file;
// otherwise the reason, for one line on stderr.
std::string ReadableFileProblem(const std::string& path) {
  // With O_NONBLOCK, open does not wait on a FIFO or a device with no peer; such files are then
  // refused below as not regular.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "cannot read " + Quoted(path) + ": " + std::strerror(errno);
  struct stat st {};
  const bool ok = fstat(fd, &st) == 0;
  // errno is saved before close, which may overwrite it, so the message reports fstat's own
  // failure.
  const int err = errno;
  close(fd);
  if (!ok) return "cannot read " + Quoted(path) + ": " + std::strerror(err);
  if (S_ISDIR(st.st_mode)) return "cannot read " + Quoted(path) + ": it is a directory";
  if (!S_ISREG(st.st_mode)) return "cannot read " + Quoted(path) + ": not a regular file";
  return "";
}

// "" when an Upload may create `path`: its directory exists and can be
// written, and the name itself is not a directory.
std::string WritableDestinationProblem(const std::string& path) {
  const std::string what = "cannot write " + Quoted(path) + ": ";
  // Without this check an empty name would pass: rfind finds no '/', and the current directory
  // would be tested instead.
  if (path.empty()) return "the output file name is empty";
  // A trailing slash names a directory whether one exists yet or not.
  if (path.back() == '/') return what + "it names a directory";
  struct stat st {};
  // Only an existing directory is refused here; an existing regular file of that name is allowed.
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return what + "it is a directory";
  const size_t slash = path.rfind('/');
  // The containing directory: out.dat gives ".", /out.dat gives "/", a/b/out.dat gives "a/b".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (stat(dir.c_str(), &st) != 0) return what + "directory " + Quoted(dir) + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return what + Quoted(dir) + " is not a directory";
  // Adding an entry to dir needs write and search permission on it; access tests these for the
  // real user ID.
  if (access(dir.c_str(), W_OK | X_OK) != 0)
    return what + "directory " + Quoted(dir) + ": " + std::strerror(errno);
  return "";
}

// A stable name as udev gives it to a serial port in /dev/serial/by-id
// ("usb-FTDI_FT232R_USB_UART_A60408VE-if00-port0"): one that is there now, or
// one of the USB form, so that an adapter not plugged in yet is an open
// failure rather than a bad command line.
bool IsByIdName(const std::string& text) {
  // Without this test, . and .. would pass the lstat below whenever kSerialByIdDir exists.
  if (text.empty() || text == "." || text == "..") return false;
  // A usb- name is taken unchecked, whether its link exists now or not.
  if (text.rfind("usb-", 0) == 0) return true;
  struct stat st {};
  // lstat looks at the link itself, so a by-id entry counts even when its target is gone.
  return lstat((std::string(kSerialByIdDir) + "/" + text).c_str(), &st) == 0;
}

// A device named without its folder, as the kernel names serial ports
// ("ttyUSB0", "ttyACM1", "ttyS0"): /dev holds it, or will once the adapter
// is plugged in, which is then an open failure rather than a bad command line.
bool IsBareTtyName(const std::string& text) {
  // More than three characters, starting with tty and holding no '/': tty alone and paths are
  // refused, ttyUSB0 is taken.
  return text.size() > 3 && text.rfind("tty", 0) == 0 && text.find('/') == std::string::npos;
}

// "scheme:" at the start of a port ("rfc2217:/host:4001", "telnet://host"):
// meant for a port on another machine, whatever the form.
bool HasScheme(const std::string& text) {
  const size_t colon = text.find(':');
  // The colon must exist, must not start the text and must come before any '/', so /dev/a:b and :x
  // have no scheme.
  if (colon == std::string::npos || colon == 0 || text.find('/') < colon) return false;
  for (size_t i = 0; i < colon; ++i)
    if (!std::isalnum(static_cast<unsigned char>(text[i])) && text[i] != '+' && text[i] != '-' && text[i] != '.')
      return false;
  // A text with no '/' at all has no scheme, so serial:NUMBER and a bare host:port fall through to
  // the other port forms.
  return text.find('/') != std::string::npos;
}

// The device a port stands for, where it can be known before opening: the
// path, the port list's n-th device, the adapter with the serial number.
std::string DeviceOfPort(const PortChoice& port, const std::string& portRoot) {
  // Port number, then serial number, then path; applyValue sets only one of the three for each
  // port.
  if (port.portNumber > 0) return ResolvePortDevice(port.portNumber, portRoot);
  if (!port.serialNumber.empty()) return FindPortBySerialNumber(port.serialNumber, portRoot);
  return port.devicePath;
}

// Two of the ports that are one device under two names (a link and its
// target, COMn and its device): the second would find the port taken by the
// first. "" when there are none.
std::string SameDeviceProblem(const std::vector<PortChoice>& ports, const std::string& portRoot) {
  // ids and known are indexed like ports. A port whose device cannot be found, is a network port,
  // or fails stat is left out of the comparison and not reported.
  std::vector<struct stat> ids(ports.size());
  std::vector<bool> known(ports.size(), false);
  for (size_t i = 0; i < ports.size(); ++i) {
    const std::string device = DeviceOfPort(ports[i], portRoot);
    // stat follows links, so /dev/ttyUSB0 and a by-id link to it give the same st_dev and st_ino.
    known[i] = !device.empty() && !IsNetworkPort(device) && stat(device.c_str(), &ids[i]) == 0;
    // Each known port is compared with all earlier known ones, so the first clash in command-line
    // order is reported.
    for (size_t j = 0; known[i] && j < i; ++j)
      if (known[j] && ids[j].st_dev == ids[i].st_dev && ids[j].st_ino == ids[i].st_ino)
        return "ports " + Quoted(ports[j].portText) + " and " + Quoted(ports[i].portText) + " are the same device";
  }
  return "";
}

// A usage error carries only its message; the options parsed so far are dropped.
ParseResult Usage(std::string error) {
  ParseResult r;
  r.action = ParseResult::UsageError;
  r.error = std::move(error);
  return r;
}

}  // namespace

// The option table: ParseCommandLine reads from it which long names take a value and which letter
// is which short option, and BashCompletion builds its option list and case patterns from it. A
// short name of 0 means no short form.
const std::vector<OptionRow> kOptionRows = {
    {"port", 'p', OptionRow::kPort},        {"speed", 's', OptionRow::kSpeed},
    {"kind", 'k', OptionRow::kKind},        {"upload", 'u', OptionRow::kNone},
    {"output", 'o', OptionRow::kFile},      {"keep-channels", 0, OptionRow::kNone},
    {"wait", 'w', OptionRow::kNumber},      {"power-cmd", 0, OptionRow::kCommand},
    {"power-off-cmd", 0, OptionRow::kCommand}, {"station", 0, OptionRow::kNone},
    {"count", 0, OptionRow::kNumber},       {"settle", 0, OptionRow::kNumber},
    {"next-cmd", 0, OptionRow::kCommand},   {"journal", 0, OptionRow::kFile},
    {"verify", 0, OptionRow::kNone},        {"quiet", 'q', OptionRow::kNone},
    {"trace", 0, OptionRow::kNone},         {"list-ports", 0, OptionRow::kNone},
    {"info", 0, OptionRow::kNone},          {"json", 0, OptionRow::kNone},
    {"help", 'h', OptionRow::kNone},        {"version", 'V', OptionRow::kNone},
};

// KindRow gives null for an unknown kind; the option name is then nullptr, while the display name
// becomes "none".
const char* KindOptionName(int kind) { return KindRow(kind) ? KindRow(kind)->optionName : nullptr; }
const char* KindDisplayName(int kind) { return KindRow(kind) ? KindRow(kind)->listText : "none"; }

// The first bad option ends parsing with a usage error. Only after every argument is read are
// help, version, list-ports and info chosen, in that order, so -h wins over any other valid
// option.
ParseResult ParseCommandLine(const std::vector<std::string>& args) {
  ParseResult result;
  CliOptions& o = result.options;
  std::vector<std::string> positional;
  // These flags mark options given on the line, for the later mode checks: -o only with -u, and
  // --count and --settle only with --station.
  bool outputGiven = false, countGiven = false, settleGiven = false;


  // A std::function and not a plain lambda, because the LABEL=PORT branch calls applyValue again
  // on the part after the label.
  std::function<std::string(const std::string&, const std::string&)> applyValue;
  applyValue = [&](const std::string& name, const std::string& value) -> std::string {
    if (name == "port") {
      PortChoice port;
      port.portNumber = 0;
      std::string label;
      // LABEL=PORT: a '=' before any '/' (a device path may hold one after).
      if (const size_t eq = value.find('='); eq != std::string::npos && value.find('/') > eq) {
        label = value.substr(0, eq);
        if (!IsPortLabel(label))
          return "bad label " + Quoted(label) + " in " + Quoted(value) +
                 " (a label holds letters, digits, '-' and '_': -p cust42=/dev/ttyUSB0)";
        for (const PortChoice& p : o.ports)
          if (p.label == label) return "label " + Quoted(label) + " given twice";
        const std::string rest = value.substr(eq + 1);
        if (rest.empty()) return "label " + Quoted(label) + " names no port";
        // One label per port: in a=b=/dev/ttyUSB0 the rest would carry a second label.
        if (const size_t eq2 = rest.find('='); eq2 != std::string::npos && rest.find('/') > eq2)
          return "bad port " + Quoted(value) + " (one label: LABEL=PORT)";
        // The recursive call runs every port check on the rest, including the twice-given test on
        // its text. On success it has pushed exactly one PortChoice, which is why back() receives
        // the label.
        if (std::string e = applyValue("port", rest); !e.empty()) return e;
        o.ports.back().label = label;
        return "";
      }
      // A scheme form that IsNetworkPort does not take is refused before the '/' test below could
      // take it for a device path; one it does take goes on to that test and is kept as
      // devicePath.
      if (HasScheme(value) && !IsNetworkPort(value)) {
        return "bad port " + Quoted(value) + ": a serial port on another machine is rfc2217://HOST:PORT";
      } else if (value.find('/') != std::string::npos) {
        port.devicePath = value;
      } else if (const int n = PortNumberOf(value)) {
        port.portNumber = n;
      } else if (value.rfind("serial:", 0) == 0 && value.size() > 7) {
        port.serialNumber = value.substr(7);
      } else if (IsBareTtyName(value)) {
        port.devicePath = "/dev/" + value;
      } else if (IsByIdName(value)) {
        port.devicePath = std::string(kSerialByIdDir) + "/" + value;
      } else {
        return "bad port " + Quoted(value) +
               " (COM1..COM6, a device path such as /dev/ttyUSB0, a name in " + kSerialByIdDir +
               ", serial:NUMBER or rfc2217://HOST:PORT)";
      }
      // Duplicates are found by the text as typed, so COM1 and com1 pass here; SameDeviceProblem
      // later catches two names of one device when both resolve.
      port.portText = value;
      for (const PortChoice& p : o.ports)
        if (p.portText == value) return "port " + Quoted(value) + " given twice";
      o.ports.push_back(port);
    } else if (name == "speed") {
      const int i = BaudIndexOf(value);
      // The message lists every speed the table offers.
      if (i < 0) return "bad speed " + Quoted(value) + " (" + SpeedList() + ")";
      o.baudIndex = i;
    } else if (name == "kind") {
      const int k = KindOf(value);
      if (k < 0) return "bad kind " + Quoted(value) + " (" + KindNames(false) + ")";
      o.kind = k;
    } else if (name == "output") {
      if (value.empty()) return "the output file name is empty";
      o.output = value;
      outputGiven = true;
    } else if (name == "power-cmd") {
      // A command of only blanks and tabs counts as empty, for all three command options.
      if (value.find_first_not_of(" \t") == std::string::npos) return "the --power-cmd command is empty";
      o.powerCommand = value;
    } else if (name == "power-off-cmd") {
      if (value.find_first_not_of(" \t") == std::string::npos) return "the --power-off-cmd command is empty";
      o.powerOffCommand = value;
    } else if (name == "journal") {
      if (value.empty()) return "the journal file name is empty";
      o.journal = value;
    } else if (name == "next-cmd") {
      if (value.find_first_not_of(" \t") == std::string::npos) return "the --next-cmd command is empty";
      o.nextCommand = value;
    } else if (name == "count") {
      char* end = nullptr;
      errno = 0;
      const long n = std::strtol(value.c_str(), &end, 10);
      // The first character must be a digit, which refuses +5, -1 and leading blanks that strtol
      // would accept. *end != 0 refuses trailing text, and errno catches a value beyond long.
      if (value.empty() || !std::isdigit(static_cast<unsigned char>(value[0])) || *end != 0 || errno != 0 || n < 1 ||
          n > 999999)
        return "bad --count " + Quoted(value) + " (a number of boxes per port, 1 to 999999)";
      o.count = static_cast<int>(n);
      countGiven = true;
    } else if (name == "settle") {
      // ParseSeconds allows up to 4294967 s; the settle time is also capped at one hour. Example:
      // 0.5 is taken, 3600.1 refused.
      if (!ParseSeconds(value, &o.settleSeconds) || o.settleSeconds > 3600)
        return "bad --settle " + Quoted(value) + " (a number of seconds above 0, at most 3600)";
      settleGiven = true;
    } else if (name == "wait") {
      // The wait keeps ParseSeconds' full range, the most the front end's 32-bit millisecond clock
      // can time.
      if (!ParseSeconds(value, &o.waitSeconds))
        return "bad --wait " + Quoted(value) + " (a number of seconds above 0, at most 4294967: 49 days)";
    }
    return "";
  };

  bool help = false, version = false, listPorts = false, info = false;
  // applyFlag gives false for a name that is no flag, which the long-option path turns into an
  // unknown-option error.
  auto applyFlag = [&](const std::string& name) {
    if (name == "upload") o.upload = true;
    else if (name == "quiet") o.quiet = true;
    else if (name == "trace") o.trace = true;
    else if (name == "keep-channels") o.keepChannels = true;
    else if (name == "list-ports") listPorts = true;
    else if (name == "json") o.json = true;
    else if (name == "info") info = true;
    else if (name == "verify") o.verify = true;
    else if (name == "station") o.station = true;
    else if (name == "help") help = true;
    else if (name == "version") version = true;
    else return false;
    return true;
  };
  auto rowOfShort = [](char c) -> const OptionRow* {
    for (const OptionRow& row : kOptionRows)
      if (row.shortName == c) return &row;
    return nullptr;
  };

  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-", any word not starting with '-', and everything after "--" are positional FILEs.
    if (optionsEnded || a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    if (a[1] == '-') {
      const size_t eq = a.find('=');
      // For --name=value the name ends at the first '=', so the value may itself hold '='.
      const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      bool takesValue = false;
      // takesValue is set when a row of this long name takes a value. An unknown name leaves it
      // false and goes on to applyFlag, which reports it.
      for (const OptionRow& row : kOptionRows) takesValue |= name == row.longName && row.value != OptionRow::kNone;
      if (takesValue) {
        std::string value;
        if (eq != std::string::npos) {
          value = a.substr(eq + 1);
        } else if (i + 1 < args.size()) {
          // Without '=', the next argument is the value even when it starts with '-': --output -x
          // writes to -x.
          value = args[++i];
        } else {
          return Usage("option --" + name + " needs a value");
        }
        if (std::string e = applyValue(name, value); !e.empty()) return Usage(e);
      } else if (eq != std::string::npos) {
        bool known = applyFlag(name);
        return Usage(known ? "option --" + name + " takes no value"
                           : "unknown option " + Quoted(a.substr(0, eq)) + " (kelvane-cli --help lists them)");
      } else if (!applyFlag(name)) {
        return Usage("unknown option " + Quoted(a) + " (kelvane-cli --help lists them)");
      }
      continue;
    }
    // One or more short options: -uq, -p COM2, -pCOM2.
    for (size_t j = 1; j < a.size(); ++j) {
      const char c = a[j];
      const OptionRow* row = rowOfShort(c);
      if (!row) return Usage(std::string("unknown option '-") + c + "' (kelvane-cli --help lists them)");
      // A letter that takes a value uses the rest of this argument, or the next one when it is
      // last. In -upCOM2, -u is set, -p gets COM2, and the loop stops because the value used up
      // the argument.
      if (row->value != OptionRow::kNone) {
        std::string value;
        if (j + 1 < a.size()) {
          value = a.substr(j + 1);
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return Usage(std::string("option -") + c + " needs a value");
        }
        if (std::string e = applyValue(row->longName, value); !e.empty()) return Usage(e);
        break;
      }
      // Every lettered row without a value (u, q, h, V) is a name applyFlag knows, so its result
      // is not checked here.
      applyFlag(row->longName);
    }
  }

  // Help and version need no FILE and override every other option.
  if (help) {
    result.action = ParseResult::Help;
    return result;
  }
  if (version) {
    result.action = ParseResult::Version;
    return result;
  }
  if (listPorts) {
    if (!positional.empty()) return Usage("--list-ports takes no FILE (" + Quoted(positional[0]) + ")");
    result.action = ParseResult::ListPorts;
    return result;
  }
  // The first port also fills the single-port fields, so code that reads one port sees the first
  // -p; with no -p those fields keep their defaults.
  if (!o.ports.empty()) {
    const PortChoice& first = o.ports.front();
    o.portNumber = first.portNumber;
    o.devicePath = first.devicePath;
    o.serialNumber = first.serialNumber;
    o.portText = first.portText;
    o.label = first.label;
  }
  // --count, --settle and --next-cmd need --station; only the first of them, in this order, is
  // named.
  if (!o.station) {
    const char* stationOnly = countGiven              ? "--count"
                              : settleGiven           ? "--settle"
                              : !o.nextCommand.empty() ? "--next-cmd"
                                                      : nullptr;
    if (stationOnly) return Usage(std::string(stationOnly) + " is for a station (--station) only");
  }

  if (positional.size() > 1) return Usage("more than one FILE given (" + Quoted(positional[1]) + ")");
  // --power-cmd without a positive --wait gets kPowerWaitSeconds, the default the help gives.
  if (!o.powerCommand.empty() && o.waitSeconds <= 0) o.waitSeconds = kPowerWaitSeconds;
  // Only several ports can clash, so a single port skips the device lookups.
  if (o.ports.size() > 1)
    if (std::string e = SameDeviceProblem(o.ports, o.portRoot); !e.empty()) return Usage(e);

  // --info reads FILE without a port and returns before the download and upload rules below.
  if (info) {
    if (o.upload) return Usage("--info looks at a FILE to download; it takes no -u");
    if (positional.empty()) return Usage("--info needs a FILE");
    o.file = positional[0];
    if (std::string e = ReadableFileProblem(o.file); !e.empty()) return Usage(e);
    result.action = ParseResult::Info;
    return result;
  }

  // With no -k the check waits, since a download guesses its kind from FILE later; a given kind
  // with no read-back area is refused now.
  if (o.verify && o.kind >= 0)
    if (std::string e = VerifyProblem(o.kind); !e.empty()) return Usage(e);

  if (!o.upload) {
    if (positional.empty()) return Usage("no FILE given: name the image to download (or -u to upload)");
    if (outputGiven) return Usage("-o/--output is for an upload (-u) only");
    o.file = positional[0];
    if (std::string e = ReadableFileProblem(o.file); !e.empty()) return Usage(e);
    return result;
  }

  if (!positional.empty())
    return Usage("an upload takes no FILE (" + Quoted(positional[0]) + "): name the destination with -o");
  if (o.kind < 0) return Usage("an upload needs -k/--kind: the area to read (" + KindNames(true) + ")");
  if (!outputGiven) {
    // A kind's default upload file name, null for kinds without one, which then need -o.
    const char* name = UploadFileNameForKind(o.kind);
    if (!name)
      return Usage(std::string("an upload of kind ") + KindOptionName(o.kind) + " needs -o/--output FILE");
    o.output = name;
  }
  // The base name is checked here; PortFileName later changes only its last component, so per-port
  // files land in this same directory.
  if (std::string e = WritableDestinationProblem(o.output); !e.empty()) return Usage(e);
  // Several ports write several files: no two of them may share a name.
  for (size_t i = 0; o.ports.size() > 1 && i < o.ports.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (PortFileTag(o.ports[i]) == PortFileTag(o.ports[j]))
        return Usage("ports " + Quoted(o.ports[j].portText) + " and " + Quoted(o.ports[i].portText) +
                     " would upload into the same file " + Quoted(PortFileName(o.output, PortFileTag(o.ports[i]))));
  return result;
}

std::string ReadBackKindNames() {
  std::vector<std::string> names;
  for (const CKindRow& k : kKindRows)
    if (k.readBack) names.push_back(k.optionName);
  return ListWithOr(names);
}

// Empty when the kind keeps an area that can be read back; otherwise one line naming the kind and
// the kinds that can.
std::string VerifyProblem(int kind) {
  if (KindReadsBack(kind)) return "";
  return std::string("--verify reads the area back from the box, and a box keeps no area it can read back for ") +
         KindDisplayName(kind) + " (" + KindOptionName(kind) + "): verify applies to " + ReadBackKindNames();
}

// A copy of the options for one port of several: the single-port fields and ports hold only that
// port, and an upload's output gets the port's tag, so Boot.Dat on /dev/ttyUSB0 becomes
// Boot-ttyUSB0.Dat.
CliOptions OptionsForPort(const CliOptions& options, const PortChoice& port) {
  CliOptions o = options;
  o.portNumber = port.portNumber;
  o.devicePath = port.devicePath;
  o.serialNumber = port.serialNumber;
  o.portText = port.portText;
  o.label = port.label;
  o.ports = {port};
  if (o.upload) o.output = PortFileName(options.output, PortFileTag(port, options.portRoot));
  return o;
}

namespace {

// What follows the last '/', or "" when nothing does.
std::string LastComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Letters, digits, '.', '-' and '_' stay; anything else becomes '_'.
std::string FileNameSafe(const std::string& text) {
  // Each byte is judged alone; in the C locale a multi-byte UTF-8 character becomes several '_'.
  std::string out;
  for (unsigned char c : text)
    out += std::isalnum(c) || c == '.' || c == '-' || c == '_' ? static_cast<char>(c) : '_';
  return out;
}

}  // namespace

// One to 64 letters, digits, '-' and '_'. With no '.', '/' or '=' a label can serve as a file tag
// unchanged.
bool IsPortLabel(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  for (unsigned char c : text)
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  return true;
}

std::string PortFileTag(const PortChoice& port, const std::string& portRoot) {
  if (!port.label.empty()) return port.label;
  const std::string& text = port.portText;
  if (const size_t scheme = text.find("://"); scheme != std::string::npos) {
    // A network port: HOST_PORT, an IPv6 address without its brackets.
    std::string where = text.substr(scheme + 3);
    while (!where.empty() && where.back() == '/') where.pop_back();
    std::string bare;
    for (char c : where)
      if (c != '[' && c != ']') bare += c;
    return FileNameSafe(bare);
  }
  std::string device = port.devicePath;
  // A COMn or serial: port is resolved here, so its tag is the device's name such as ttyUSB0, not
  // the text typed.
  if (port.portNumber > 0) device = ResolvePortDevice(port.portNumber, portRoot);
  if (!port.serialNumber.empty()) device = FindPortBySerialNumber(port.serialNumber, portRoot);
  std::string tag = FileNameSafe(LastComponent(device));
  // A device that could not be resolved, or that ends in '/', "." or "..", leaves no usable name;
  // the serial number or the typed text serves instead.
  if (tag.empty() || tag == "." || tag == "..")
    tag = FileNameSafe(!port.serialNumber.empty() ? port.serialNumber : text);
  return tag;
}

// The tag goes before the last dot of the last component: Boot.Dat with ttyUSB0 gives
// Boot-ttyUSB0.Dat, and out.d/raw gives out.d/raw-ttyUSB0, because that dot lies in the directory.
std::string PortFileName(const std::string& path, const std::string& tag) {
  const size_t slash = path.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  // A dot that begins the name ("~/.backup") is no extension.
  if (dot == std::string::npos || dot <= nameStart) return path + "-" + tag;
  return path.substr(0, dot) + "-" + tag + path.substr(dot);
}

// Speeds, kinds, the -o text, read-back kinds and the power constants are spliced in from the
// tables and constants the parser uses, so the help's lists follow them.
std::string HelpText() {
  return R"(Usage: kelvane-cli [OPTIONS] FILE          send FILE into the box (download)
       kelvane-cli -u -k KIND [OPTIONS]     read an area of the box into a file (upload)

Moves data between this PC and a satellite set-top box over a serial line.
Start kelvane-cli, then switch the box on: its loader announces itself, and
the transfer runs at the chosen speed. Messages, progress and the summary go
to standard error.

Options:
  -p, --port [LABEL=]PORT
                       COM1..COM6, a device path such as /dev/ttyUSB0, a
                       name from /dev/serial/by-id, serial:NUMBER (the
                       USB adapter with that serial number), or a serial
                       port on another machine: rfc2217://HOST:PORT.
                       Default COM1; COMn is $KELVANE_COMn when set,
                       otherwise the n-th serial device: USB adapters first
                       (see --list-ports). Give it several times to run the
                       same transfer on each port at once, each on its own
                       line and threads
  -s, --speed BAUD     )" + SpeedList() + " (default " + std::to_string(BaudForIndex(kDefaultBaudIndex)) + R"()
  -k, --kind KIND      )" + KindNames(false) + R"(;
                       a download guesses it from FILE's size and contents,
                       an upload needs it
  -u, --upload         read the area of KIND from the box (default: download)
)" + OutputHelp() + R"(
      --keep-channels  ask the box to keep its channel list (default: clear)
      --verify         a download: once it is complete, start the box again,
                       read the area back and compare it with FILE (for
                       )" + ReadBackKindNames() + R"(); an upload:
                       read the area twice and keep it only when both
                       reads agree
      --power-cmd CMD  switch the box on with the shell command CMD each
                       time it must start (KELVANE_PORT holds the port);
                       a failing command, or one still running after )" +
         std::to_string(kPowerCommandLimitSeconds) + R"( s,
                       ends that port (default: ask the operator)
      --power-off-cmd CMD
                       switch the box off with CMD once a port's transfer
                       (and read-back) has ended, whatever the result
  -w, --wait SECONDS   give up when no box has been answered within SECONDS
                       (default: wait until interrupted; with --power-cmd,
                       )" + std::to_string(static_cast<int>(kPowerWaitSeconds)) + R"( s, counted from the command's end); the
                       transfer itself may then take as long as it needs
      --station        serve box after box on each port until Ctrl-C: after
                       each box the port answers no announcement until the
                       line has been quiet for the settle time, so a box
                       that restarts after its flash write is never served
                       twice; an upload writes each box to its own file
                       (Key-ttyUSB0-0007.Dat); a table of boxes per hour
                       at the end
      --count N        a station stops after N boxes per port
      --settle SECONDS how long the line must be quiet before a station
                       answers the next box (default 3)
      --next-cmd CMD   a station with --power-cmd runs CMD, which returns
                       once the next box is in place, instead of asking
                       for Enter
      --journal FILE   append one JSON line per box to FILE, flushed to the
                       disk as each box ends: port, label, box, result,
                       reason, file and SHA-256 (see the man page)
  -q, --quiet          no prompt and no progress bar (messages and the
                       summary stay)
      --trace          every byte on the line as timestamped hex, and each
                       speed switch, on standard error
      --list-ports     list the serial ports in COMn order: device, by-id
                       name, USB ids, serial number, driver, latency timer,
                       and whether each is free, busy (and by what) or not
                       permitted; then exit
      --info           say what a download of FILE would do, without a port:
                       its size, the kind preselected and why, and for each
                       LinkMode whether the check takes it (or the rule that
                       does not), the descriptor and request bytes, the
                       blocks and the time at each speed; exit 0 when some
                       LinkMode takes it, 1 when none does
      --json           one JSON object per line on standard output for each
                       event of each port (waiting, start, progress,
                       message, end); with -q nothing goes to standard
                       error. With --list-ports: one object per port;
                       with --info: one object
  -h, --help           show this help and exit
  -V, --version        show the version and exit

Ctrl-C cancels the transfer (a second Ctrl-C quits at once). Serial ports
usually belong to the group 'dialout': join it to open them without root.

Several ports: each message line starts with its port; an upload writes
one file per port, the device's name before the extension (Boot-ttyUSB0.Dat,
Boot-5.Dat for /dev/pts/5); a table sums the ports up at the end. The exit
status is 1 when any port's transfer began and did not complete (a box left
half-written comes first), otherwise the highest of the ports' statuses.

A label (-p cust42=/dev/ttyUSB0: letters, digits, '-' and '_') names what
sits on the port: it replaces the device's name in upload file names and
goes into the events and the journal beside the port.

Exit status:
  0  the transfer completed without an error
  1  the transfer failed, was refused, timed out or was interrupted
  2  bad command line, or FILE cannot be read or the output cannot be written
  3  the port could not be opened
  4  --wait ran out
  A station: 0 when every box served completed, 1 when any failed (or the
  journal could not take a box), otherwise 2, 3 or 4 as above.

Examples:
  kelvane-cli -p /dev/ttyUSB0 main.bin           send a program image
  kelvane-cli -u -k data -o data-backup.dat      save the data area
  kelvane-cli -p serial:A60408VE main.bin        the adapter with that serial number
  kelvane-cli -p /dev/ttyUSB0 -p /dev/ttyUSB1 --json main.bin > log.jsonl
                                  two boxes at once, events for a script
  kelvane-cli --station -p a=/dev/ttyUSB0 -p b=/dev/ttyUSB1 \
              --journal shop.jsonl main.bin   box after box on two adapters
  kelvane-cli --info main.bin     what a download of main.bin would do
  KELVANE_COM1=/dev/ttyACM0 kelvane-cli -s 57600 -k keydata key.bin
)";
}

// Builds a bash completion script: the option names, speeds and kinds come from the tables, and
// each value category gets one case on the previous word.
std::string BashCompletion() {
  std::string speeds, kinds, options, cases;
  for (const CSpeedRow& s : kSpeedRows) speeds += (speeds.empty() ? "" : " ") + std::to_string(s.baud);
  for (const CKindRow& k : kKindRows) kinds += (kinds.empty() ? "" : " ") + std::string(k.optionName);
  // The options whose value is completed alike, as one case pattern each.
  std::vector<std::string> patterns(OptionRow::kNumber + 1);
  // Options sharing a value category share one case pattern: the file rows give -o | --output |
  // --journal, the command rows --power-cmd | --power-off-cmd | --next-cmd.
  for (const OptionRow& row : kOptionRows) {
    options += (options.empty() ? "" : " ") + std::string("--") + row.longName;
    if (row.value == OptionRow::kNone) continue;
    std::string& p = patterns[row.value];
    // The short form, when there is one, comes first in its pattern.
    if (row.shortName) p += (p.empty() ? "" : " | ") + std::string("-") + row.shortName;
    p += (p.empty() ? "" : " | ") + std::string("--") + row.longName;
  }
  // actions is indexed by OptionRow value, so its entries must follow that enum's order from kNone
  // to kNumber. The kNone entry is never used, and the empty kNumber entry only returns, so a
  // number is not completed to a file name.
  const char* actions[] = {
      nullptr,
      "            local IFS=$'\\n'\n"
      "            COMPREPLY=($(compgen -W \"$(printf 'COM%s\\n' 1 2 3 4 5 6; _kelvane_cli_ports \"$1\")\" -- \"$cur\"))\n"
      "            __ltrim_colon_completions \"$cur\"\n",
      "            COMPREPLY=($(compgen -W '@SPEEDS@' -- \"$cur\"))\n",
      "            COMPREPLY=($(compgen -W '@KINDS@' -- \"$cur\"))\n",
      "            _filedir\n",
      "            COMPREPLY=($(compgen -c -- \"$cur\"))\n",
      "",
  };
  // A category without rows has an empty pattern and is left out.
  for (int v = OptionRow::kPort; v <= OptionRow::kNumber; ++v) {
    if (patterns[v].empty()) continue;
    cases += "        " + patterns[v] + ")\n" + actions[v] + "            return\n            ;;\n";
  }
  std::string script = R"(# bash completion for kelvane-cli                          -*- shell-script -*-
# Made by kelvane-cli's build from the program's own option table.

# The ports kelvane-cli --list-ports finds: devices, by-id names and the
# serial numbers of USB adapters, read from its one-object-per-line JSON.
_kelvane_cli_ports()
{
    local listing
    listing=$("${1:-kelvane-cli}" --list-ports --json 2>/dev/null) || return
    printf '%s\n' "$listing" | grep -o '"device":"[^"]*"' | cut -d'"' -f4
    printf '%s\n' "$listing" | grep -o '/dev/serial/by-id/[^"]*'
    printf '%s\n' "$listing" | grep -o '"serial":"[^"]\+"' | cut -d'"' -f4 | sed 's/^/serial:/'
}

_kelvane_cli()
{
    local cur prev words cword split
    _init_completion -s -n : || return

    case $prev in
@CASES@    esac

    $split && return

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '@OPTIONS@' -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi

    _filedir
} &&
    complete -F _kelvane_cli kelvane-cli

# ex: filetype=sh
)";
  auto put = [&script](const std::string& key, const std::string& value) {
    for (size_t at; (at = script.find(key)) != std::string::npos;) script.replace(at, key.size(), value);
  };
  // @CASES@ must go in first: its speed and kind actions carry @SPEEDS@ and @KINDS@, which only
  // the later calls replace.
  put("@CASES@", cases);
  put("@SPEEDS@", speeds);
  put("@KINDS@", kinds);
  put("@OPTIONS@", options);
  return script;
}

// One line ending in a break, the version coming from the KELVANE_VERSION macro.
std::string VersionText() { return std::string("kelvane-cli ") + KELVANE_VERSION + "\n"; }

}  // namespace kelvane::cli
