/*
 * Finds serial ports from sysfs and /dev under one root and maps port numbers, serial numbers and
 * environment variables to device paths. ScanSerialPorts does the scan. It keeps tty class names
 * of the known families whose node exists (for ttyS, also a known UART type), reads the driver,
 * latency timer and USB ids through ReadFacts, and attaches by-id links whose target resolves to
 * the same real path. ListSerialDevices, ResolvePortDevice, FindPortBySerialNumber and ListPorts
 * each scan again, so each result reflects the system at the time of the call. ListPorts adds
 * usage from CheckPortUsage.
 */
#include "serial/PortResolver.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>

namespace kelvane {
namespace {

// The families of serial devices, in the order the port numbers take them.
constexpr const char* kFamilies[] = {"ttyUSB", "ttyACM", "ttyS"};

// A directory that cannot be opened yields an empty list, so a missing sys or by-id directory
// simply means no ports or no links.
std::vector<std::string> DirectoryNames(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

// The number after a family's prefix, or -1 when the name is not "<prefix><digits>".
long NumberAfter(const std::string& name, const std::string& prefix) {
  // With prefix "ttyS", "ttyS12" gives 12, "ttyS" gives -1 because no digits follow, and "ttySA0"
  // gives -1.
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return -1;
  const std::string digits = name.substr(prefix.size());
  if (digits.size() > 6 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return -1;
  return std::strtol(digits.c_str(), nullptr, 10);
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  // A path that does not resolve gives "", which the callers treat as no match.
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The first line of a sysfs attribute, without its line break; "" if absent.
std::string Attribute(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void ReadFacts(const std::string& root, const std::string& realRoot, SerialPortInfo& port) {
  const std::string classDir = root + "/sys/class/tty/" + port.name;
  // Resolving the class entry's device link gives the absolute directory under sys/devices; when
  // it does not resolve, no facts are read.
  const std::string deviceDir = RealPath(classDir + "/device");
  if (deviceDir.empty()) return;
  char link[PATH_MAX];
  // readlink does not NUL-terminate, so the string is built from the returned length n.
  const ssize_t n = readlink((deviceDir + "/driver").c_str(), link, sizeof link - 1);
  if (n > 0) port.driver = BaseName(std::string(link, static_cast<size_t>(n)));
  // FTDI adapters publish their latency timer beside the port.
  const std::string latency = Attribute(deviceDir + "/latency_timer");
  // Only values made entirely of digits and shorter than six characters are parsed, so
  // latencyTimerMs stays -1 when the file is absent or holds anything else.
  if (!latency.empty() && std::all_of(latency.begin(), latency.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      latency.size() < 6)
    port.latencyTimerMs = std::atoi(latency.c_str());
  // The USB device is the nearest ancestor that carries the ids: the port's
  // interface (ttyACM) or the port under the interface (ttyUSB) sit below it.
  const std::string sysDevices = realRoot + "/sys/devices";
  std::string dir = deviceDir;
  // Climbs at most four levels and stops once dir leaves realRoot's sys/devices, so the id search
  // cannot wander into directories outside that tree.
  for (int depth = 0; depth < 4 && dir.size() > sysDevices.size() && dir.compare(0, sysDevices.size(), sysDevices) == 0;
       ++depth) {
    if (Exists(dir + "/idVendor")) {
      port.usb = true;
      port.vendorId = Attribute(dir + "/idVendor");
      port.productId = Attribute(dir + "/idProduct");
      port.manufacturer = Attribute(dir + "/manufacturer");
      port.product = Attribute(dir + "/product");
      port.serial = Attribute(dir + "/serial");
      return;
    }
    dir = dir.substr(0, dir.rfind('/'));
  }
}

// The variable that names port number n's device, and its value (nullptr when unset).
std::pair<std::string, const char*> OverrideOf(int portNumber) {
  // Port numbers 7 and above all share the KELVANE_TELNET variable.
  std::string var = portNumber >= 7 ? "KELVANE_TELNET" : "KELVANE_COM" + std::to_string(portNumber);
  const char* value = std::getenv(var.c_str());
  return {std::move(var), value};
}

}  // namespace

std::vector<SerialPortInfo> ScanSerialPorts(const std::string& root) {
  // The root is resolved because ReadFacts compares it against realpath results, so the prefix
  // check compares real paths with real paths.
  const std::string realRoot = root.empty() ? std::string() : RealPath(root);
  const std::vector<std::string> ttys = DirectoryNames(root + "/sys/class/tty");
  const std::string byIdDir = root + kSerialByIdDir;
  std::vector<std::pair<std::string, std::string>> links;  // by-id name, what it points at
  for (const auto& name : DirectoryNames(byIdDir)) links.emplace_back(byIdDir + "/" + name, RealPath(byIdDir + "/" + name));
  // Sorting by link path keeps each port's byId list in name order.
  std::sort(links.begin(), links.end());

  std::vector<SerialPortInfo> out;
  for (const std::string family : kFamilies) {
    std::vector<std::pair<long, std::string>> found;
    for (const auto& name : ttys)
      if (const long n = NumberAfter(name, family); n >= 0) found.emplace_back(n, name);
    std::sort(found.begin(), found.end());
    for (const auto& [number, name] : found) {
      SerialPortInfo port;
      port.name = name;
      port.device = root + "/dev/" + name;
      if (!Exists(port.device)) continue;
      if (family == std::string("ttyS")) {
        // Type 0 is PORT_UNKNOWN: no UART answered at that address.
        const std::string type = Attribute(root + "/sys/class/tty/" + name + "/type");
        // A missing type file is treated like type 0, and the port is skipped.
        if (type.empty() || std::atoi(type.c_str()) == 0) continue;
      }
      ReadFacts(root, realRoot, port);
      const std::string real = RealPath(port.device);
      for (const auto& [link, target] : links)
        if (!target.empty() && target == real) port.byId.push_back(link);
      out.push_back(std::move(port));
    }
  }
  return out;
}

std::vector<std::string> ListSerialDevices(const std::string& root) {
  std::vector<std::string> out;
  for (auto& p : ScanSerialPorts(root)) out.push_back(std::move(p.device));
  return out;
}

std::string ResolvePortDevice(int portNumber, const std::string& root) {
  if (portNumber <= 0) return "";
  const auto [var, value] = OverrideOf(portNumber);
  // The variable's value is returned as it stands, so it may name anything, including a network
  // port.
  if (value) return value;
  if (portNumber >= 7) return "";
  const auto devs = ListSerialDevices(root);
  // For example, with three scanned ports COM3 gives the third device and COM4 gives "".
  return static_cast<size_t>(portNumber) <= devs.size() ? devs[portNumber - 1] : "";
}

std::string FindPortBySerialNumber(const std::string& serial, const std::string& root) {
  if (serial.empty()) return "";
  for (const auto& p : ScanSerialPorts(root))
    if (p.usb && p.serial == serial) return p.device;
  return "";
}

std::vector<PortListEntry> ListPorts(const std::string& root, const std::string& procRoot) {
  const std::vector<SerialPortInfo> ports = ScanSerialPorts(root);
  std::vector<bool> reached(ports.size(), false);
  std::vector<PortListEntry> out;
  // Looks up usage for any entry whose device is an absolute path. For entries taken from a
  // variable, it also matches the real path against the scanned ports, so that a port reached this
  // way is marked and not listed again in the pass over unreached ports.
  auto facts = [&](PortListEntry& e) {
    if (e.device.empty() || e.device[0] != '/') return;  // not a device path
    e.usageChecked = true;
    e.usage = CheckPortUsage(e.device, procRoot);
    if (e.scanned) return;
    const std::string real = RealPath(e.device);
    for (size_t i = 0; i < ports.size(); ++i)
      if (!real.empty() && RealPath(ports[i].device) == real) {
        e.scanned = true;
        e.info = ports[i];
        reached[i] = true;
      }
  };
  for (int n = 1; n <= 6; ++n) {
    PortListEntry e;
    e.comName = "COM" + std::to_string(n);
    const auto [var, value] = OverrideOf(n);
    if (value) {
      e.overrideVar = var;
      e.device = value;
    } else if (static_cast<size_t>(n) <= ports.size()) {
      e.device = ports[n - 1].device;
      e.scanned = true;
      e.info = ports[n - 1];
      reached[n - 1] = true;
    } else {
      continue;
    }
    facts(e);
    out.push_back(std::move(e));
  }
  for (size_t i = 0; i < ports.size(); ++i) {
    if (reached[i]) continue;
    PortListEntry e;
    e.device = ports[i].device;
    e.scanned = true;
    e.info = ports[i];
    facts(e);
    out.push_back(std::move(e));
  }
  if (const auto [var, value] = OverrideOf(7); value) {
    PortListEntry e;
    e.comName = "COM7+";
    e.overrideVar = var;
    e.device = value;
    facts(e);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace kelvane
