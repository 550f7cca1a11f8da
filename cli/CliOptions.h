#pragma once
#include <string>
#include <vector>

#include "CliEnding.h"
#include "serial/Speeds.h"

namespace kelvane::cli {

// How long a --power-cmd may run before it is taken as hung.
constexpr int kPowerCommandLimitSeconds = 30;
// --wait with a --power-cmd and no -w: a box the tool itself switched on that
// has not announced itself by then never will.
constexpr double kPowerWaitSeconds = 60;

// One --port: a port-list number (COM1..COM6 -> 1..6), a device path (also
// for a by-id name), or the serial number of a USB adapter (serial:NUMBER).
struct PortChoice {
  int portNumber = 1;
  std::string devicePath;
  std::string serialNumber;
  std::string portText = "COM1";  // as the operator wrote it, for messages
  std::string label;  // LABEL of --port LABEL=PORT: what sits on the port; "" when none
};

// A label of --port LABEL=PORT: letters, digits, '-' and '_'.
bool IsPortLabel(const std::string& text);

// The settle time of a station when --settle is not given, in seconds.
constexpr double kDefaultSettleSeconds = 3;

struct CliOptions {
  // The port of this run (the first --port, or COM1 when none was given).
  int portNumber = 1;
  std::string devicePath;
  std::string serialNumber;
  std::string portRoot;  // where the ports are looked up: "" for this machine (tests use a fake tree)
  std::string portText = "COM1";  // as the operator wrote it, for messages
  std::string label;               // the first --port's label
  // Every --port in the order given; more than one runs the same transfer on
  // each of them (RunSeveral). Empty when no --port was given.
  std::vector<PortChoice> ports;

  int baudIndex = kDefaultBaudIndex;
  int kind = -1;      // ImageKind 0..6; -1: not given
  bool upload = false;
  std::string file;    // the Download's image
  std::string output;  // the Upload's destination (resolved: never empty for an Upload)
  bool keepChannels = false;
  // 0: wait until interrupted. With a power command, counted from its end
  // (kPowerWaitSeconds when not given).
  double waitSeconds = 0;
  bool quiet = false;
  bool trace = false;
  bool json = false;  // one JSON object per line on stdout (events, or --list-ports' ports)
  // A Download: read the area back and compare it with the file. An Upload:
  // read the area twice and keep it only when both reads are the same.
  bool verify = false;
  std::string powerCommand;  // run through the shell to switch the box on; "": the operator does
  std::string powerOffCommand;  // run once a port's transfers have ended, whatever the result
  std::string journal;       // --journal: one JSON line per box appended here; "": none
  // --station: each port serves box after box until Ctrl-C or `count` boxes
  // (0: no limit); after a box an announcement is answered only once the line
  // has been quiet for `settleSeconds`.
  bool station = false;
  int count = 0;
  double settleSeconds = kDefaultSettleSeconds;
  std::string nextCommand;  // --next-cmd: returns when the next box is in place; "": ask the operator
};

// Why --verify cannot apply to ImageKind `kind`; "" when it can.
std::string VerifyProblem(int kind);
// The --kind names --verify applies to: "boot, data, ... or keydata".
std::string ReadBackKindNames();

// This run's options for one of several ports: the port's fields set, and an
// Upload's destination named after the port (PortFileName).
CliOptions OptionsForPort(const CliOptions& options, const PortChoice& port);

// The name that tells one port's files from another's: the device's file
// name ("/dev/ttyUSB0" -> "ttyUSB0", "/dev/pts/5" -> "5"), "HOST_PORT" for a
// network port, the resolved device's name for COMn and serial:NUMBER when
// one is there (otherwise "COM2", the serial number).
std::string PortFileTag(const PortChoice& port, const std::string& portRoot = "");
// `path` with "-TAG" inserted before the extension of its last component:
// ("Boot.Dat", "ttyUSB0") -> "Boot-ttyUSB0.Dat"; ("dir/backup", "5") -> "dir/backup-5".
std::string PortFileName(const std::string& path, const std::string& tag);

struct ParseResult {
  enum Action { Run, Help, Version, ListPorts, Info, UsageError } action = Run;
  CliOptions options;
  std::string error;  // one line, without the program name, for UsageError
};

// Reads the arguments (argv[0] excluded) and checks what can be checked
// before the port opens: values, a readable FILE for a Download, a kind and a
// writable destination for an Upload. The Download's default kind is left at
// -1: it depends on the file's contents and is settled by the runner.
ParseResult ParseCommandLine(const std::vector<std::string>& args);

// Names of the kinds on the command line, by ImageKind; nullptr out of range.
const char* KindOptionName(int kind);
// The kind list's text ("Program Only" ...), by ImageKind.
const char* KindDisplayName(int kind);

// Every option the command line takes: the parser's table, from which the
// shell's completion is made too, so that neither falls behind.
struct OptionRow {
  const char* longName;
  char shortName;  // 0: none
  enum Value { kNone, kPort, kSpeed, kKind, kFile, kCommand, kNumber } value;  // what follows it
};
extern const std::vector<OptionRow> kOptionRows;

// The bash completion script for kelvane-cli: its options from kOptionRows,
// the speeds and kinds from their tables, ports as --list-ports finds them.
std::string BashCompletion();

// The --help text and the --version line.
std::string HelpText();
std::string VersionText();

}  // namespace kelvane::cli
