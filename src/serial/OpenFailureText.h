#pragma once
#include <string>

#include "serial/SerialDevice.h"

namespace kelvane {

// Who reads the hint: the window (ports are named by KELVANE_COMn) or the
// front end (which also takes --port).
enum class OpenHintFor { kWindow, kFrontEnd };

// What the operator can do about a port that did not open, on one line: the
// port as the operator named it (and the device it stands for), the system's
// reason and, where one helps, a hint. Shown below the open-failure message by the window
// and by the front end; the message itself stays as it is. A permission hint
// names the group that owns the device, or its owner when only the owner may
// open it.
std::string ExplainOpenFailure(const std::string& portText, const std::string& device, OpenFailure failure,
                               const std::string& reason, OpenHintFor audience);

}  // namespace kelvane
