#pragma once
#include <string>
#include <vector>

#include "serial/PortUsage.h"

namespace kelvane {

// What sysfs tells about one serial port, read without opening the device.
struct SerialPortInfo {
  std::string name;               // the kernel's name: ttyUSB0, ttyACM1, ttyS0
  std::string device;             // the device node: /dev/ttyUSB0
  std::vector<std::string> byId;  // /dev/serial/by-id/ links that name it (udev makes them)
  std::string driver;             // the kernel driver: ftdi_sio, ch341, cdc_acm, serial8250 ...
  // For ports behind USB: the ids as four hex digits, and the strings the
  // adapter reports (empty where it reports none).
  bool usb = false;
  std::string vendorId, productId, manufacturer, product, serial;
  int latencyTimerMs = -1;  // the adapter's receive latency timer; -1 where sysfs has none
};

// Every place the machine's serial ports are read from, under one root:
// "" for the running system, a directory holding sys/ and dev/ for tests.
// The ports, in the order COM1, COM2, ... take them: USB adapters first
// (ttyUSB*, then ttyACM*), then ttyS* ports whose UART type the kernel knows
// (a ttyS node exists for every possible legacy port; only those have
// hardware behind them), each group in numeric order. A port counts only when
// its device node exists.
std::vector<SerialPortInfo> ScanSerialPorts(const std::string& root = "");

// The device nodes of ScanSerialPorts, in the same order.
std::vector<std::string> ListSerialDevices(const std::string& root = "");

// The device a port number of the port list stands for on this machine.
//  - KELVANE_COM<n> in the environment, when set, names it directly.
//  - Otherwise COM<n> is the n-th port of ScanSerialPorts.
//  - Port numbers 7 and up stand for a network serial port: they resolve to
//    KELVANE_TELNET when set, and otherwise to nothing; never to COM7's device.
//  - 0 and numbers that find no device resolve to nothing ("").
std::string ResolvePortDevice(int portNumber, const std::string& root = "");

// The device of the USB adapter reporting this serial number ("" when no
// port present has it; the first in COM order when several do).
std::string FindPortBySerialNumber(const std::string& serial, const std::string& root = "");

// One line of the port listing.
struct PortListEntry {
  std::string comName;      // "COM1".."COM6"; "COM7+" for the network port; "" for a port no COMn reaches
  std::string overrideVar;  // "KELVANE_COM1" ... or "KELVANE_TELNET" when the entry comes from it; "" otherwise
  std::string device;       // the device path (or whatever the variable names)
  bool scanned = false;     // info holds the port's sysfs facts
  SerialPortInfo info;
  bool usageChecked = false;  // usage was looked up (only for device paths)
  PortUsage usage;
};

// Every port the machine has, in the order the port numbers resolve them:
// COM1..COM6 (each from its KELVANE_COMn when set, else the n-th port of
// ScanSerialPorts), then the ports that no COMn reaches (beyond the sixth, or
// hidden by a variable), then the network port when KELVANE_TELNET is set.
// Free, busy or not permitted comes from CheckPortUsage under procRoot.
std::vector<PortListEntry> ListPorts(const std::string& root = "", const std::string& procRoot = "/proc");

// The directory of the stable names udev gives serial ports.
inline constexpr const char* kSerialByIdDir = "/dev/serial/by-id";

}  // namespace kelvane
