#pragma once
// A machine's serial ports as sysfs and udev show them, built in a temporary
// directory: sys/devices with the USB devices and their attributes, the
// sys/class/tty links, dev/ nodes (plain files) and a dev/serial/by-id link.
// The links are relative, as the kernel's are.
//
//   ttyUSB10  FTDI FT232R, serial A60408VE, ftdi_sio, latency timer 16 ms, by-id link
//   ttyUSB2   FTDI FT232R, serial FT9ZL3K2, ftdi_sio, latency timer 1 ms
//   ttyUSB3   CH340 (1a86:7523), no serial number, ch341, no latency timer
//   ttyUSB4   in sysfs, but its device node is missing
//   ttyACM0   u-blox modem, cdc_acm, serial 0123
//   ttyS0     a 16550A UART (type 4), serial8250
//   ttyS1     no UART behind it (type 0)
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace kelvane::testing {

class CFakeSysfs {
 public:
  CFakeSysfs() {
    char tmpl[] = "/tmp/kelvane-sysfs-XXXXXX";
    if (mkdtemp(tmpl)) root_ = tmpl;
    Build();
  }
  ~CFakeSysfs() {
    if (!root_.empty()) std::system(("rm -rf '" + root_ + "'").c_str());
  }
  CFakeSysfs(const CFakeSysfs&) = delete;
  CFakeSysfs& operator=(const CFakeSysfs&) = delete;

  const std::string& Root() const { return root_; }
  std::string Dev(const std::string& name) const { return root_ + "/dev/" + name; }
  static std::string FirstById() { return "usb-FTDI_FT232R_USB_UART_A60408VE-if00-port0"; }

  // Makes dev/NAME a link to another file (a pseudo-terminal, say), so that
  // the port can really be opened.
  void PointDevAt(const std::string& name, const std::string& target) const {
    unlink(Dev(name).c_str());
    Link(target, Dev(name));
  }

 private:
  static void MkDirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i)
      if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  }
  static void Write(const std::string& path, const std::string& text) {
    MkDirs(path.substr(0, path.rfind('/')));
    std::ofstream(path) << text << "\n";
  }
  static void Link(const std::string& target, const std::string& path) {
    MkDirs(path.substr(0, path.rfind('/')));
    if (symlink(target.c_str(), path.c_str()) != 0) std::abort();
  }
  // The relative path from directory `from` to `to`, both under the root.
  static std::string Relative(const std::string& from, const std::string& to) {
    std::string up;
    for (char c : from)
      if (c == '/') up += "../";
    return up + to;
  }

  void UsbDevice(const std::string& usbDir, const std::map<std::string, std::string>& attributes) const {
    for (const auto& [name, value] : attributes) Write(root_ + "/sys/devices/" + usbDir + "/" + name, value);
  }
  // A tty in class/tty whose `device` is `deviceDir` (relative to sys/devices).
  void Tty(const std::string& name, const std::string& deviceDir, const std::string& driverPath, bool node = true) const {
    const std::string ttyDir = "devices/" + deviceDir + "/tty/" + name;
    MkDirs(root_ + "/sys/" + ttyDir);
    Link(Relative("class/tty/", ttyDir), root_ + "/sys/class/tty/" + name);
    Link("../..", root_ + "/sys/" + ttyDir + "/device");
    MkDirs(root_ + "/sys/" + driverPath);
    Link(Relative("devices/" + deviceDir + "/", driverPath), root_ + "/sys/devices/" + deviceDir + "/driver");
    if (node) Write(Dev(name), "");
  }

  void Build() {
    if (root_.empty()) return;
    const std::string hub = "pci0000:00/0000:00:14.0/usb1/";
    UsbDevice(hub + "1-1", {{"idVendor", "0403"}, {"idProduct", "6001"}, {"manufacturer", "FTDI"},
                            {"product", "FT232R USB UART"}, {"serial", "A60408VE"}});
    Tty("ttyUSB10", hub + "1-1/1-1:1.0/ttyUSB10", "bus/usb-serial/drivers/ftdi_sio");
    Write(root_ + "/sys/devices/" + hub + "1-1/1-1:1.0/ttyUSB10/latency_timer", "16");
    UsbDevice(hub + "1-2", {{"idVendor", "0403"}, {"idProduct", "6001"}, {"manufacturer", "FTDI"},
                            {"product", "FT232R USB UART"}, {"serial", "FT9ZL3K2"}});
    Tty("ttyUSB2", hub + "1-2/1-2:1.0/ttyUSB2", "bus/usb-serial/drivers/ftdi_sio");
    Write(root_ + "/sys/devices/" + hub + "1-2/1-2:1.0/ttyUSB2/latency_timer", "1");
    UsbDevice(hub + "1-3", {{"idVendor", "1a86"}, {"idProduct", "7523"}, {"product", "USB Serial"}});
    Tty("ttyUSB3", hub + "1-3/1-3:1.0/ttyUSB3", "bus/usb-serial/drivers/ch341");
    UsbDevice(hub + "1-5", {{"idVendor", "0403"}, {"idProduct", "6015"}, {"serial", "GONE0001"}});
    Tty("ttyUSB4", hub + "1-5/1-5:1.0/ttyUSB4", "bus/usb-serial/drivers/ftdi_sio", false);
    UsbDevice(hub + "1-4", {{"idVendor", "1546"}, {"idProduct", "01a8"}, {"manufacturer", "u-blox AG"},
                            {"product", "u-blox GNSS receiver"}, {"serial", "0123"}});
    // An ACM port's device is the USB interface itself.
    Tty("ttyACM0", hub + "1-4/1-4:1.0", "bus/usb/drivers/cdc_acm");
    Tty("ttyS0", "platform/serial8250/serial8250:0/serial8250:0.0", "bus/serial-base/drivers/port");
    Write(root_ + "/sys/class/tty/ttyS0/type", "4");
    Tty("ttyS1", "platform/serial8250/serial8250:0/serial8250:0.1", "bus/serial-base/drivers/port");
    Write(root_ + "/sys/class/tty/ttyS1/type", "0");
    // Virtual terminals are in class/tty too and are no serial ports.
    MkDirs(root_ + "/sys/devices/virtual/tty/tty1");
    Link("../../devices/virtual/tty/tty1", root_ + "/sys/class/tty/tty1");
    Write(Dev("tty1"), "");
    Link("../../ttyUSB10", root_ + "/dev/serial/by-id/" + FirstById());
  }

  std::string root_;
};

}  // namespace kelvane::testing
