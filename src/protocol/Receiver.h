#pragma once
#include <cstdint>
#include <memory>

namespace kelvane {
class CLinkSession;

// The receiver: listens to the line for as long as the connection is open,
// answers the box's announcement and runs Upload and the Download watch.
int ReceiverThread(std::shared_ptr<CLinkSession> session);

// The silence limits the receiver supervises (the link's dwRxTimeout): how
// long the line may stay quiet before the receiver ends what is going on.
// Outside a transfer a silence only empties the collected bytes; during one
// it ends the transfer with MsgId::kTimeOut.
constexpr uint32_t kSilenceAtConnectMs = 1000;  // from Connect on, before any byte has come
constexpr uint32_t kSilenceListenMs = 500;      // between the bytes of an announcement
constexpr uint32_t kSilenceReplyMs = 5000;      // the box's answer to a request, and to each block
constexpr uint32_t kSilenceUploadDataMs = 3000; // between the bytes of an Upload's data
constexpr uint32_t kSilenceFlashMs = 60000;     // the box writes its flash after the last Download block
constexpr uint32_t kSilenceFlashAllMs = 90000;  // ... a whole flash image; the longest limit

}  // namespace kelvane
