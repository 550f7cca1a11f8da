/*
 * Renders the --list-ports entries, either as aligned text blocks or as one JSON object per line.
 * StateName gives the short state word for JSON, and StateText gives the human line with its
 * hints. An entry whose usage was not checked shows "unknown" in JSON and no state in text. An
 * entry that was not scanned gets no detail lines or fields. Text output passes strings through
 * Printable, while JSON replaces invalid UTF-8.
 */
#include "CliPorts.h"

#include <nlohmann/json.hpp>

#include "CliConsole.h"

namespace kelvane::cli {
namespace {

const char* StateName(const PortListEntry& e) {
  // Unchecked usage and any use outside the four cases both give "unknown".
  if (!e.usageChecked) return "unknown";
  switch (e.usage.use) {
    case PortUse::Free: return "free";
    case PortUse::Busy: return "busy";
    case PortUse::NotPermitted: return "not-permitted";
    case PortUse::Missing: return "missing";
  }
  return "unknown";
}

std::string StateText(const PortListEntry& e) {
  // The empty string tells FormatPortList to add nothing after the device.
  if (!e.usageChecked) return "";
  const PortUsage& u = e.usage;
  switch (u.use) {
    case PortUse::Free: return "free";
    case PortUse::Busy:
      // A holderPid of 0 means no holder is known; pid 1234 with no program name gives "busy: held
      // by a process (pid 1234)".
      if (u.holderPid == 0) return "busy";
      return "busy: held by " + (u.holderProgram.empty() ? std::string("a process") : Printable(u.holderProgram)) +
             " (pid " + std::to_string(u.holderPid) + ")";
    case PortUse::NotPermitted: {
      // Without a known group, the hint names dialout.
      const std::string group = u.group.empty() ? std::string("dialout") : Printable(u.group);
      return "not permitted: join the group '" + group + "' (sudo usermod -aG " + group + " $USER) and log in again";
    }
    case PortUse::Missing: return "missing: no such device";
  }
  return "";
}

}  // namespace

std::string FormatPortList(const std::vector<PortListEntry>& ports) {
  if (ports.empty())
    return "No serial ports found. Plug in the adapter, or name its device with --port or KELVANE_COMn.\n";
  std::string out;
  for (const auto& e : ports) {
    std::string name = e.comName.empty() ? "-" : e.comName;
    // Names are padded to 6 columns so the devices line up ("COM1" becomes "COM1  "); longer names
    // are not cut.
    name.resize(std::max<size_t>(name.size(), 6), ' ');
    std::string head = name + " " + Printable(e.device);
    if (const std::string state = StateText(e); !state.empty()) head += "  " + state;
    out += head + "\n";
    // Seven spaces, the 6-wide name plus its separator, put detail lines under the device column.
    const std::string indent(7, ' ');
    if (!e.overrideVar.empty()) out += indent + "set by " + Printable(e.overrideVar) + "\n";
    if (e.comName.empty()) out += indent + "beyond the port list: use --port " + Printable(e.device) + "\n";
    // Unscanned entries stop after the override and port-list lines.
    if (!e.scanned) continue;
    const SerialPortInfo& i = e.info;
    for (const auto& link : i.byId) out += indent + "by-id   " + Printable(link) + "\n";
    if (i.usb) {
      std::string usb = indent + "usb     " + Printable(i.vendorId) + ":" + Printable(i.productId);
      for (const std::string* s : {&i.manufacturer, &i.product})
        if (!s->empty()) usb += "  " + Printable(*s);
      if (!i.serial.empty()) usb += "  serial " + Printable(i.serial);
      out += usb + "\n";
    }
    // The driver line appears when either fact is known; a negative latency means unknown, and a
    // missing driver shows "?".
    if (!i.driver.empty() || i.latencyTimerMs >= 0) {
      std::string line = indent + "driver  " + (i.driver.empty() ? std::string("?") : Printable(i.driver));
      if (i.latencyTimerMs >= 0) line += ", latency timer " + std::to_string(i.latencyTimerMs) + " ms";
      out += line + "\n";
    }
  }
  return out;
}

std::string FormatPortListJson(const std::vector<PortListEntry>& ports) {
  using nlohmann::json;
  std::string out;
  for (const auto& e : ports) {
    json j;
    // Missing values become null rather than being left out, so the port, device, override and
    // state keys are in every object.
    j["port"] = e.comName.empty() ? json(nullptr) : json(e.comName);
    j["device"] = e.device;
    j["override"] = e.overrideVar.empty() ? json(nullptr) : json(e.overrideVar);
    j["state"] = StateName(e);
    if (e.usageChecked && e.usage.use == PortUse::Busy && e.usage.holderPid != 0)
      j["holder"] = {{"pid", e.usage.holderPid}, {"program", e.usage.holderProgram}};
    // The group is written for any checked entry that has one, not only for not-permitted ports.
    if (e.usageChecked && !e.usage.group.empty()) j["group"] = e.usage.group;
    if (e.scanned) {
      const SerialPortInfo& i = e.info;
      j["name"] = i.name;
      j["by_id"] = i.byId;
      j["driver"] = i.driver.empty() ? json(nullptr) : json(i.driver);
      if (i.usb)
        j["usb"] = {{"vendor_id", i.vendorId}, {"product_id", i.productId}, {"manufacturer", i.manufacturer},
                    {"product", i.product}, {"serial", i.serial}};
      if (i.latencyTimerMs >= 0) j["latency_timer_ms"] = i.latencyTimerMs;
    }
    // Strings from sysfs or the environment need not be UTF-8: replace what is not.
    out += j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  }
  return out;
}

}  // namespace kelvane::cli
