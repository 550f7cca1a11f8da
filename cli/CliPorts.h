#pragma once
#include <string>
#include <vector>

#include "serial/PortResolver.h"

namespace kelvane::cli {

// --list-ports for a person: one block per port, its COMn (or "-" where no
// port number reaches it), device and state on the first line, then what is
// known about it on indented lines.
std::string FormatPortList(const std::vector<PortListEntry>& ports);

// --list-ports --json: one JSON object per port, one per line, in the same
// order (as the transfer events of --json are one object per line).
std::string FormatPortListJson(const std::vector<PortListEntry>& ports);

}  // namespace kelvane::cli
