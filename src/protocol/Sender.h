#pragma once
#include <cstdint>
#include <memory>

namespace kelvane {
class CLinkSession;

// The pass of the sender's loop, and so the pace of LinkMode 0x30/0x40
// Download blocks: one block a pass, with the kind's own pause after it.
constexpr uint32_t kSenderPassMs = 10;

// The sender: checks the file and sends the Download request and blocks.
int SenderThread(std::shared_ptr<CLinkSession> session);

}  // namespace kelvane
