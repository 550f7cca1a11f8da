/*
 * Builds the one-line explanation of a failed open: the port text, the device in parentheses when
 * the text is not itself a path, the system's reason, and then a hint picked by failure kind and
 * audience. Network ports take their hint from NetworkOpenHint. Permission hints are read from the
 * device's owner, group and mode.
 */
#include "serial/OpenFailureText.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include "serial/LineDevice.h"
#include "serial/Rfc2217Device.h"
#include "serial/PortResolver.h"

namespace kelvane {

namespace {

// What it takes to be allowed to open `device`, from its owner, group and mode.
std::string PermissionHint(const std::string& device) {
  struct stat st {};
  // An empty device or one that cannot be stat'ed gets the generic dialout group hint.
  if (device.empty() || stat(device.c_str(), &st) != 0)
    return "; add your user to the 'dialout' group (sudo usermod -aG dialout $USER) and log in again";
  // If the group lacks read or write access, joining the group cannot help, so the owner is named
  // instead. For example, mode 0600 has neither group bit and names the owner, while 0660 has both
  // and names the group.
  if ((st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) {
    const passwd* pw = getpwuid(st.st_uid);
    const std::string owner = pw ? pw->pw_name : std::to_string(st.st_uid);
    return "; only its owner (" + owner + ") may open it: run as " + owner +
           ", or give its group read and write access (a udev rule)";
  }
  const group* gr = getgrgid(st.st_gid);
  const std::string name = gr ? gr->gr_name : std::to_string(st.st_gid);
  return "; add your user to the '" + name + "' group (sudo usermod -aG " + name + " $USER) and log in again";
}

}  // namespace

std::string ExplainOpenFailure(const std::string& portText, const std::string& device, OpenFailure failure,
                               const std::string& reason, OpenHintFor audience) {
  const bool isPath = portText.find('/') != std::string::npos;
  // For example, "COM1" with device "/dev/ttyUSB0" reads "COM1 (/dev/ttyUSB0)", while "/dev/ttyS0"
  // contains a slash and is shown alone.
  std::string who = isPath || device.empty() ? portText : portText + " (" + device + ")";
  std::string line = who + ": " + reason;
  if (const std::string& target = device.empty() ? portText : device; IsNetworkPort(target))
    return line + NetworkOpenHint(target, failure);
  // A four-character text such as "COM3" gives n = "3" for the KELVANE_COM3 hint; any other text
  // gives "N".
  const std::string n = portText.size() == 4 ? portText.substr(3) : "N";
  switch (failure) {
    case OpenFailure::Permission:
      line += PermissionHint(device);
      break;
    case OpenFailure::Busy:
      line += "; close the program that holds it (fuser -v " + (device.empty() ? std::string("DEVICE") : device) +
              " names it)";
      break;
    case OpenFailure::NotFound:
      // "serial:" names and by-id paths point at one particular adapter, so the hint asks whether
      // it is plugged in rather than suggesting a device name.
      if (portText.rfind("serial:", 0) == 0 || device.rfind(kSerialByIdDir, 0) == 0) {
        line += audience == OpenHintFor::kFrontEnd
                    ? "; is the adapter plugged in? kelvane-cli --list-ports lists the ports with their serial "
                      "numbers and stable names"
                    : "; is the adapter plugged in?";
      } else if (device.empty() && !isPath) {
        line += audience == OpenHintFor::kFrontEnd
                    ? "; plug in the serial adapter, or name the device: --port /dev/ttyUSB0 or KELVANE_COM" + n +
                          "=/dev/ttyUSB0"
                    : "; plug in the serial adapter, or name the device before starting: KELVANE_COM" + n +
                          "=/dev/ttyUSB0";
      } else if (device.rfind("/dev/ttyUSB", 0) == 0 || device.rfind("/dev/ttyACM", 0) == 0) {
        line += "; is the adapter plugged in? A service such as a braille-display daemon may have taken it "
                "over (see dmesg)";
      }
      break;
    case OpenFailure::NotATerminal:
      // A path already names a device, so that case also skips the variable hint.
      line += audience == OpenHintFor::kFrontEnd || isPath
                  ? "; name a serial device such as /dev/ttyUSB0"
                  : "; set KELVANE_COM" + n + " to a serial device such as /dev/ttyUSB0";
      break;
    default:
      break;
  }
  return line;
}

}  // namespace kelvane
