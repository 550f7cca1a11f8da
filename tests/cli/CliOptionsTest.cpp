#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "CliOptions.h"

namespace kelvane::cli {
namespace {

// A scratch directory holding an image, a subdirectory, a FIFO and a
// read-only directory; the tests run inside it, so default Upload names land there.
class CliOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvane-cli-opts-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_NE(getcwd(oldCwd_, sizeof oldCwd_), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    std::ofstream("main.bin") << std::string(5000, 'x');
    mkdir("sub", 0755);
    mkfifo("fifo", 0644);
    mkdir("ro", 0555);
    std::ofstream("secret.bin") << "x";
    chmod("secret.bin", 0);
  }
  void TearDown() override {
    if (chdir(oldCwd_) != 0) ADD_FAILURE() << "cannot return to " << oldCwd_;
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string dir_;
  char oldCwd_[4096] = {};
};

ParseResult Parse(std::vector<std::string> args) { return ParseCommandLine(args); }

TEST_F(CliOptionsTest, ValuesAndDefaults) {
  struct Case {
    std::vector<std::string> args;
    int port;
    std::string device;
    int baud, kind;
    bool upload, keep, quiet, trace;
    double wait;
    std::string output;
  } cases[] = {
      // Defaults: COM1, 115200, the kind left to the file's contents.
      {{"main.bin"}, 1, "", 4, -1, false, false, false, false, 0, ""},
      {{"-p", "com3", "-s", "9600", "main.bin"}, 3, "", 0, -1, false, false, false, false, 0, ""},
      {{"--port=/dev/ttyUSB0", "--speed=57600", "main.bin"}, 0, "/dev/ttyUSB0", 3, -1, false, false, false, false, 0, ""},
      {{"-pCOM6", "-s19200", "-kKEYDATA", "main.bin"}, 6, "", 1, 6, false, false, false, false, 0, ""},
      {{"main.bin", "--keep-channels", "-q", "--trace", "-w", "2.5"}, 1, "", 4, -1, false, true, true, true, 2.5, ""},
      // The longest wait a 32-bit millisecond tick can time.
      {{"-w", "4294967", "main.bin"}, 1, "", 4, -1, false, false, false, false, 4294967, ""},
      {{"--", "main.bin"}, 1, "", 4, -1, false, false, false, false, 0, ""},
      // A later value wins, as usual (--port is the exception: each one is a port of its own).
      {{"-s", "9600", "-p", "COM2", "-s", "38400", "main.bin"}, 2, "", 2, -1, false, false, false, false, 0, ""},
      // Uploads: default names per area, in the current directory.
      {{"-u", "-k", "boot"}, 1, "", 4, 0, true, false, false, false, 0, "Boot.Dat"},
      {{"-uq", "-k", "data"}, 1, "", 4, 1, true, false, true, false, 0, "Data.Dat"},
      {{"--upload", "--kind", "program"}, 1, "", 4, 2, true, false, false, false, 0, "Program.Dat"},
      {{"-u", "-k", "all"}, 1, "", 4, 3, true, false, false, false, 0, "Flash.Dat"},
      {{"-u", "-k", "keydata"}, 1, "", 4, 6, true, false, false, false, 0, "Key.Dat"},
      {{"-u", "-k", "satcodx", "-o", "sub/list.sdx"}, 1, "", 4, 4, true, false, false, false, 0, "sub/list.sdx"},
      {{"-u", "-k", "still", "--output=pic.jpg"}, 1, "", 4, 5, true, false, false, false, 0, "pic.jpg"},
      // An existing destination may be replaced.
      {{"-u", "-k", "data", "-o", "main.bin"}, 1, "", 4, 1, true, false, false, false, 0, "main.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParseResult r = Parse(c.args);
    ASSERT_EQ(r.action, ParseResult::Run) << r.error;
    const CliOptions& o = r.options;
    EXPECT_EQ(o.portNumber, c.port);
    EXPECT_EQ(o.devicePath, c.device);
    EXPECT_EQ(o.baudIndex, c.baud);
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(o.upload, c.upload);
    EXPECT_EQ(o.keepChannels, c.keep);
    EXPECT_EQ(o.quiet, c.quiet);
    EXPECT_EQ(o.trace, c.trace);
    EXPECT_DOUBLE_EQ(o.waitSeconds, c.wait);
    EXPECT_EQ(o.output, c.output);
    if (!c.upload) {
      EXPECT_EQ(o.file, "main.bin");
    }
  }
}

// Every way to name a port: the port list's names, a device path, a stable
// by-id name (bare, or with its directory) and a USB adapter's serial number.
TEST_F(CliOptionsTest, PortForms) {
  struct Case {
    std::string port;
    int number;
    std::string device, serial;
  } cases[] = {
      {"COM2", 2, "", ""},
      {"/dev/ttyACM0", 0, "/dev/ttyACM0", ""},
      {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A60408VE-if00-port0", 0,
       "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A60408VE-if00-port0", ""},
      {"usb-FTDI_FT232R_USB_UART_A60408VE-if00-port0", 0,
       "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A60408VE-if00-port0", ""},
      {"serial:A60408VE", 0, "", "A60408VE"},
      // A kernel's name without its folder, as a by-id name without its own.
      {"ttyUSB0", 0, "/dev/ttyUSB0", ""},
      {"ttyS1", 0, "/dev/ttyS1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    const ParseResult r = Parse({"-p", c.port, "main.bin"});
    ASSERT_EQ(r.action, ParseResult::Run) << r.error;
    EXPECT_EQ(r.options.portNumber, c.number);
    EXPECT_EQ(r.options.devicePath, c.device);
    EXPECT_EQ(r.options.serialNumber, c.serial);
    EXPECT_EQ(r.options.portText, c.port);
    ASSERT_EQ(r.options.ports.size(), 1u);
    // As one of several ports, in the order given, each form whole: another
    // form next to it leaves nothing behind in it.
    const ParseResult several = Parse({"-p", "serial:OTHER", "-p", c.port, "-p", "/dev/ttyS0", "main.bin"});
    ASSERT_EQ(several.action, ParseResult::Run) << several.error;
    ASSERT_EQ(several.options.ports.size(), 3u);
    const PortChoice& p = several.options.ports[1];
    EXPECT_EQ(p.portNumber, c.number);
    EXPECT_EQ(p.devicePath, c.device);
    EXPECT_EQ(p.serialNumber, c.serial);
    EXPECT_EQ(p.portText, c.port);
    EXPECT_EQ(several.options.ports[0].serialNumber, "OTHER");
    EXPECT_EQ(several.options.ports[2].devicePath, "/dev/ttyS0");
    // The run's own port fields are the first port's.
    EXPECT_EQ(several.options.portText, "serial:OTHER");
  }
}

TEST_F(CliOptionsTest, SeveralPortsNameTheirUploadFiles) {
  struct Case {
    std::string port, output, file;
  } cases[] = {
      {"/dev/ttyUSB0", "Boot.Dat", "Boot-ttyUSB0.Dat"},
      {"/dev/pts/5", "Boot.Dat", "Boot-5.Dat"},
      {"rfc2217://127.0.0.1:4001", "Boot.Dat", "Boot-127.0.0.1_4001.Dat"},
      {"rfc2217://[::1]:4001", "Data.Dat", "Data-__1_4001.Dat"},
      {"/dev/ttyUSB0", "backup/area.bin", "backup/area-ttyUSB0.bin"},
      {"/dev/ttyUSB0", "backup/area", "backup/area-ttyUSB0"},
      {"/dev/ttyUSB0", "dir.d/area", "dir.d/area-ttyUSB0"},  // a dot in a directory is no extension
      {"/dev/ttyUSB0", ".hidden", ".hidden-ttyUSB0"},
      {"/dev/ttyUSB0", "a.tar.gz", "a.tar-ttyUSB0.gz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port + " " + c.output);
    PortChoice port;
    port.portNumber = 0;
    port.portText = c.port;
    if (c.port[0] == '/') port.devicePath = c.port;
    EXPECT_EQ(PortFileName(c.output, PortFileTag(port)), c.file);
  }
  // Through the parser: each port's options carry their own destination.
  const ParseResult r = Parse({"-u", "-k", "boot", "-p", "/dev/pts/5", "-p", "/dev/ttyUSB0"});
  ASSERT_EQ(r.action, ParseResult::Run) << r.error;
  EXPECT_EQ(r.options.output, "Boot.Dat");
  EXPECT_EQ(OptionsForPort(r.options, r.options.ports[0]).output, "Boot-5.Dat");
  const CliOptions second = OptionsForPort(r.options, r.options.ports[1]);
  EXPECT_EQ(second.output, "Boot-ttyUSB0.Dat");
  EXPECT_EQ(second.devicePath, "/dev/ttyUSB0");
  EXPECT_EQ(second.portText, "/dev/ttyUSB0");
  // A download keeps its file on every port.
  const ParseResult d = Parse({"-p", "/dev/pts/5", "-p", "/dev/ttyUSB0", "main.bin"});
  ASSERT_EQ(d.action, ParseResult::Run) << d.error;
  EXPECT_EQ(OptionsForPort(d.options, d.options.ports[1]).file, "main.bin");
}

// A label names what sits on a port: it goes with the port's options, and
// takes the device's place in an Upload's file name.
TEST_F(CliOptionsTest, LabelsAndAStation) {
  const ParseResult r = Parse({"-u", "-k", "keydata", "-p", "cust42=/dev/ttyUSB0", "-p", "bench_2-b=COM2", "-p",
                               "/dev/pts/5", "--station", "--count", "7", "--settle", "0.5", "--journal", "j.jsonl"});
  ASSERT_EQ(r.action, ParseResult::Run) << r.error;
  ASSERT_EQ(r.options.ports.size(), 3u);
  EXPECT_EQ(r.options.ports[0].label, "cust42");
  EXPECT_EQ(r.options.ports[0].devicePath, "/dev/ttyUSB0");
  EXPECT_EQ(r.options.ports[0].portText, "/dev/ttyUSB0");
  EXPECT_EQ(r.options.ports[1].label, "bench_2-b");
  EXPECT_EQ(r.options.ports[1].portNumber, 2);
  EXPECT_EQ(r.options.ports[2].label, "");
  EXPECT_EQ(OptionsForPort(r.options, r.options.ports[0]).output, "Key-cust42.Dat");
  EXPECT_EQ(OptionsForPort(r.options, r.options.ports[0]).label, "cust42");
  EXPECT_EQ(OptionsForPort(r.options, r.options.ports[2]).output, "Key-5.Dat");
  EXPECT_TRUE(r.options.station);
  EXPECT_EQ(r.options.count, 7);
  EXPECT_EQ(r.options.settleSeconds, 0.5);
  EXPECT_EQ(r.options.journal, "j.jsonl");
  // The defaults: no limit, three seconds of quiet.
  const ParseResult d = Parse({"--station", "main.bin"});
  ASSERT_EQ(d.action, ParseResult::Run) << d.error;
  EXPECT_EQ(d.options.count, 0);
  EXPECT_EQ(d.options.settleSeconds, 3);
  // A '=' after a '/' is part of a device path, not a label.
  const ParseResult p = Parse({"-p", "/dev/serial/by-path/a=b", "main.bin"});
  ASSERT_EQ(p.action, ParseResult::Run) << p.error;
  EXPECT_EQ(p.options.label, "");
  EXPECT_EQ(p.options.devicePath, "/dev/serial/by-path/a=b");
  // Labels that would give two ports one file.
  EXPECT_EQ(Parse({"-u", "-k", "data", "-p", "x=/dev/pts/5", "-p", "/dev/other/x"}).error,
            "ports '/dev/pts/5' and '/dev/other/x' would upload into the same file 'Data-x.Dat'");
}

TEST_F(CliOptionsTest, SeveralPortsThatWouldClash) {
  EXPECT_EQ(Parse({"-p", "/dev/ttyUSB0", "-p", "/dev/ttyUSB0", "main.bin"}).error, "port '/dev/ttyUSB0' given twice");
  // Two ports whose uploads would land in one file.
  EXPECT_EQ(Parse({"-u", "-k", "data", "-p", "/dev/pts/5", "-p", "/dev/other/5"}).error,
            "ports '/dev/pts/5' and '/dev/other/5' would upload into the same file 'Data-5.Dat'");
  // One device under two names (a link and its target) would find itself busy.
  ASSERT_EQ(symlink("/dev/null", "null-link"), 0);
  EXPECT_EQ(Parse({"-p", "/dev/null", "-p", dir_ + "/null-link", "main.bin"}).error,
            "ports '/dev/null' and '" + dir_ + "/null-link' are the same device");
  EXPECT_EQ(Parse({"-p", "/dev/null", "-p", "/dev/zero", "main.bin"}).action, ParseResult::Run);
  // A download writes no file: the same names do no harm.
  EXPECT_EQ(Parse({"-p", "/dev/pts/5", "-p", "/dev/other/5", "main.bin"}).action, ParseResult::Run);
}

TEST_F(CliOptionsTest, ListPortsTakesNoFileAndJsonGoesWithItOrATransfer) {
  EXPECT_EQ(Parse({"--list-ports"}).action, ParseResult::ListPorts);
  const ParseResult json = Parse({"--json", "--list-ports"});
  EXPECT_EQ(json.action, ParseResult::ListPorts);
  EXPECT_TRUE(json.options.json);
  EXPECT_EQ(Parse({"--list-ports", "main.bin"}).error, "--list-ports takes no FILE ('main.bin')");
  // --json goes with a transfer too.
  const ParseResult events = Parse({"--json", "main.bin"});
  EXPECT_EQ(events.action, ParseResult::Run) << events.error;
  EXPECT_TRUE(events.options.json);
}

TEST_F(CliOptionsTest, InfoTakesAFileToDownload) {
  const ParseResult r = Parse({"--info", "-k", "data", "--json", "main.bin"});
  ASSERT_EQ(r.action, ParseResult::Info) << r.error;
  EXPECT_EQ(r.options.file, "main.bin");
  EXPECT_EQ(r.options.kind, 1);
  EXPECT_TRUE(r.options.json);
  EXPECT_EQ(Parse({"--info"}).error, "--info needs a FILE");
  EXPECT_EQ(Parse({"--info", "-u", "-k", "data"}).error, "--info looks at a FILE to download; it takes no -u");
  EXPECT_EQ(Parse({"--info", "missing.bin"}).error, "cannot read 'missing.bin': No such file or directory");
}

TEST_F(CliOptionsTest, VerifyOnlyWhereTheAreaCanBeReadBackAndAPowerCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // "": accepted
  } cases[] = {
      {{"--verify", "main.bin"}, ""},  // the kind is settled from the file later
      {{"--verify", "-k", "program", "main.bin"}, ""},
      {{"--verify", "-u", "-k", "keydata"}, ""},
      {{"--verify", "-k", "still", "main.bin"},
       "--verify reads the area back from the box, and a box keeps no area it can read back for Still Image "
       "(still): verify applies to boot, data, program, all or keydata"},
      {{"--verify", "-u", "-k", "satcodx", "-o", "list.sdx"},
       "--verify reads the area back from the box, and a box keeps no area it can read back for SatcoDX "
       "(satcodx): verify applies to boot, data, program, all or keydata"},
      {{"--power-cmd", "  ", "main.bin"}, "the --power-cmd command is empty"},
      {{"--power-off-cmd", "", "main.bin"}, "the --power-off-cmd command is empty"},
      {{"--power-cmd", "main.bin"}, "no FILE given: name the image to download (or -u to upload)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParseResult r = Parse(c.args);
    if (c.error.empty()) {
      EXPECT_EQ(r.action, ParseResult::Run) << r.error;
      EXPECT_TRUE(r.options.verify);
    } else {
      EXPECT_EQ(r.action, ParseResult::UsageError);
      EXPECT_EQ(r.error, c.error);
    }
  }
  const ParseResult power = Parse({"--power-cmd=relay 3 on", "-p", "/dev/ttyUSB0", "-p", "/dev/ttyUSB1", "main.bin"});
  ASSERT_EQ(power.action, ParseResult::Run) << power.error;
  EXPECT_EQ(power.options.powerCommand, "relay 3 on");
  EXPECT_FALSE(power.options.verify);
  EXPECT_EQ(OptionsForPort(power.options, power.options.ports[1]).powerCommand, "relay 3 on");
  // A box the tool switches on itself is given a minute, unless -w says otherwise.
  EXPECT_EQ(power.options.waitSeconds, 60);
  EXPECT_EQ(Parse({"--power-cmd", "on", "-w", "5", "main.bin"}).options.waitSeconds, 5);
  EXPECT_EQ(Parse({"main.bin"}).options.waitSeconds, 0);
  const ParseResult off = Parse({"--power-off-cmd", "relay 3 off", "main.bin"});
  ASSERT_EQ(off.action, ParseResult::Run) << off.error;
  EXPECT_EQ(off.options.powerOffCommand, "relay 3 off");
  EXPECT_EQ(off.options.waitSeconds, 0);
}

TEST_F(CliOptionsTest, HelpAndVersionWinOverEverythingElse) {
  EXPECT_EQ(Parse({"--help"}).action, ParseResult::Help);
  EXPECT_EQ(Parse({"-h", "-u"}).action, ParseResult::Help);  // no kind needed to read the help
  EXPECT_EQ(Parse({"-V"}).action, ParseResult::Version);
  EXPECT_EQ(Parse({"--version", "missing.bin"}).action, ParseResult::Version);
  // An unknown option still is one, even next to --help.
  EXPECT_EQ(Parse({"--help", "--colour"}).action, ParseResult::UsageError);
  EXPECT_NE(VersionText().find(KELVANE_VERSION), std::string::npos);
  for (const char* word : {"--port", "--speed", "--kind", "--upload", "--output", "--keep-channels", "--wait",
                           "--quiet", "--trace", "Exit status"})
    EXPECT_NE(HelpText().find(word), std::string::npos) << word;
}

// The option table is the parser's: each of its options is taken (with a
// value where it needs one), named in --help and offered by the completion.
TEST_F(CliOptionsTest, EveryOptionOfTheTableIsTakenHelpedAndCompleted) {
  const std::string help = HelpText(), completion = BashCompletion();
  // The words offered for "-": compgen -W '--port --speed ...'.
  const size_t from = completion.find("compgen -W '--");
  ASSERT_NE(from, std::string::npos) << completion;
  const size_t start = completion.find('\'', from) + 1;
  const std::string offered = " " + completion.substr(start, completion.find('\'', start) - start) + " ";
  for (const OptionRow& row : kOptionRows) {
    const std::string name = std::string("--") + row.longName;
    SCOPED_TRACE(name);
    std::vector<std::string> args = {name};
    if (row.value != OptionRow::kNone) args.push_back("x");
    const ParseResult r = Parse(args);
    EXPECT_EQ(r.error.find("unknown option"), std::string::npos) << r.error;
    EXPECT_EQ(r.error.find("takes no value"), std::string::npos) << r.error;
    EXPECT_NE(help.find(name), std::string::npos);
    EXPECT_NE(offered.find(" " + name + " "), std::string::npos) << offered;
    if (row.shortName) {
      const ParseResult s = Parse({std::string("-") + row.shortName, "x"});
      EXPECT_EQ(s.error.find("unknown option"), std::string::npos) << s.error;
      EXPECT_NE(help.find(std::string("-") + row.shortName + ", " + name), std::string::npos);
    }
  }
  // The values the completion offers are the parser's.
  EXPECT_NE(completion.find("'9600 19200 38400 57600 115200'"), std::string::npos) << completion;
  EXPECT_NE(completion.find("'boot data program all satcodx still keydata'"), std::string::npos) << completion;
}

TEST_F(CliOptionsTest, UsageErrorsNameTheProblem) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // the one line, or a distinctive part of it
  } cases[] = {
      {{"--colour", "main.bin"}, "unknown option '--colour'"},
      {{"--colour=red", "main.bin"}, "unknown option '--colour'"},
      {{"-x", "main.bin"}, "unknown option '-x'"},
      {{"-qx", "main.bin"}, "unknown option '-x'"},
      {{"--quiet=yes", "main.bin"}, "option --quiet takes no value"},
      {{"main.bin", "-s"}, "option -s needs a value"},
      {{"main.bin", "--port"}, "option --port needs a value"},
      {{"-s", "4800", "main.bin"}, "bad speed '4800'"},
      {{"-s", "115200x", "main.bin"}, "bad speed '115200x'"},
      {{"-s", "", "main.bin"}, "bad speed ''"},
      {{"-k", "flash", "main.bin"}, "bad kind 'flash'"},
      {{"-p", "COM7", "main.bin"}, "bad port 'COM7'"},
      {{"-p", "COM0", "main.bin"}, "bad port 'COM0'"},
      {{"-p", "tty", "main.bin"}, "bad port 'tty'"},
      // Another machine's port in a form this program does not speak.
      {{"-p", "rfc2217:/127.0.0.1:4001", "main.bin"},
       "bad port 'rfc2217:/127.0.0.1:4001': a serial port on another machine is rfc2217://HOST:PORT"},
      {{"-p", "telnet://127.0.0.1:4001", "main.bin"},
       "bad port 'telnet://127.0.0.1:4001': a serial port on another machine is rfc2217://HOST:PORT"},
      {{"-p", "serial:", "main.bin"}, "bad port 'serial:'"},
      {{"-w", "0", "main.bin"}, "bad --wait '0'"},
      {{"-w", "-3", "main.bin"}, "bad --wait '-3'"},
      {{"-w", "1e3", "main.bin"}, "bad --wait '1e3'"},
      {{"-w", "soon", "main.bin"}, "bad --wait 'soon'"},
      // Beyond what the tick can time: it would run out at once, or at a wrong time.
      {{"-w", "4294967.5", "main.bin"}, "bad --wait '4294967.5'"},
      {{"-w", "5000000", "main.bin"}, "bad --wait '5000000'"},
      {{}, "no FILE given"},
      {{"-q"}, "no FILE given"},
      {{"main.bin", "other.bin"}, "more than one FILE given ('other.bin')"},
      {{"missing.bin"}, "cannot read 'missing.bin': No such file or directory"},
      {{"sub"}, "cannot read 'sub': it is a directory"},
      {{"fifo"}, "cannot read 'fifo': not a regular file"},
      {{"main.bin/x"}, "cannot read 'main.bin/x': Not a directory"},
      {{"-o", "out.bin", "main.bin"}, "-o/--output is for an upload (-u) only"},
      {{"-u"}, "an upload needs -k/--kind"},
      {{"-u", "-k", "data", "main.bin"}, "an upload takes no FILE ('main.bin')"},
      {{"-u", "-k", "satcodx"}, "an upload of kind satcodx needs -o/--output FILE"},
      {{"-u", "-k", "still"}, "an upload of kind still needs -o/--output FILE"},
      {{"-u", "-k", "data", "-o", ""}, "the output file name is empty"},
      {{"-u", "-k", "data", "-o", "sub"}, "cannot write 'sub': it is a directory"},
      {{"-u", "-k", "data", "-o", "sub/"}, "cannot write 'sub/': it names a directory"},
      {{"-u", "-k", "data", "-o", "nodir/Data.Dat"}, "cannot write 'nodir/Data.Dat': directory 'nodir': No such file or directory"},
      {{"-u", "-k", "data", "-o", "main.bin/Data.Dat"}, "cannot write 'main.bin/Data.Dat': 'main.bin' is not a directory"},
      {{"-p", "cust 42=/dev/ttyUSB0", "main.bin"}, "bad label 'cust 42' in 'cust 42=/dev/ttyUSB0'"},
      {{"-p", "cust.42=/dev/ttyUSB0", "main.bin"}, "bad label 'cust.42'"},
      {{"-p", "=/dev/ttyUSB0", "main.bin"}, "bad label ''"},
      {{"-p", "a=", "main.bin"}, "label 'a' names no port"},
      {{"-p", "a=b=/dev/ttyUSB0", "main.bin"}, "bad port 'a=b=/dev/ttyUSB0' (one label: LABEL=PORT)"},
      {{"-p", "a=/dev/ttyUSB0", "-p", "a=/dev/ttyUSB1", "main.bin"}, "label 'a' given twice"},
      {{"-p", "a=COM7", "main.bin"}, "bad port 'COM7'"},
      {{"--count", "3", "main.bin"}, "--count is for a station (--station) only"},
      {{"--settle", "1", "main.bin"}, "--settle is for a station (--station) only"},
      {{"--next-cmd", "true", "main.bin"}, "--next-cmd is for a station (--station) only"},
      {{"--station", "--count", "0", "main.bin"}, "bad --count '0'"},
      {{"--station", "--count", "2x", "main.bin"}, "bad --count '2x'"},
      {{"--station", "--count", "-1", "main.bin"}, "bad --count '-1'"},
      {{"--station", "--settle", "0", "main.bin"}, "bad --settle '0'"},
      {{"--station", "--settle", "4000", "main.bin"}, "bad --settle '4000'"},
      {{"--journal", "", "main.bin"}, "the journal file name is empty"},
      {{"--station", "--next-cmd", " ", "main.bin"}, "the --next-cmd command is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParseResult r = Parse(c.args);
    ASSERT_EQ(r.action, ParseResult::UsageError);
    EXPECT_NE(r.error.find(c.expected), std::string::npos) << r.error;
    EXPECT_EQ(r.error.find('\n'), std::string::npos) << "one line only";
  }
}

// Permission bits do not stop root, so these only mean something for a user.
TEST_F(CliOptionsTest, PermissionProblemsForAnOrdinaryUser) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads and writes regardless of permission bits";
  ParseResult r = Parse({"secret.bin"});
  ASSERT_EQ(r.action, ParseResult::UsageError);
  EXPECT_NE(r.error.find("cannot read 'secret.bin': Permission denied"), std::string::npos) << r.error;
  r = Parse({"-u", "-k", "boot", "-o", "ro/Boot.Dat"});
  ASSERT_EQ(r.action, ParseResult::UsageError);
  EXPECT_NE(r.error.find("directory 'ro': Permission denied"), std::string::npos) << r.error;
}

TEST_F(CliOptionsTest, KindNamesFollowTheKindList) {
  const char* names[] = {"boot", "data", "program", "all", "satcodx", "still", "keydata"};
  for (int k = 0; k < 7; ++k) {
    EXPECT_STREQ(KindOptionName(k), names[k]);
    const ParseResult r = Parse({"-k", names[k], "main.bin"});
    ASSERT_EQ(r.action, ParseResult::Run);
    EXPECT_EQ(r.options.kind, k);
  }
  EXPECT_EQ(KindOptionName(7), nullptr);
  EXPECT_EQ(KindOptionName(-1), nullptr);
  EXPECT_STREQ(KindDisplayName(3), "Program All");
}

}  // namespace
}  // namespace kelvane::cli
