#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvane {

// Telnet bytes and the COM-PORT option a network serial server speaks.
namespace telnet {
constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250, kSe = 240;
constexpr uint8_t kBinary = 0, kEcho = 1, kSuppressGoAhead = 3, kComPort = 44;
// Client commands of the COM-PORT option; the server answers each at +100.
constexpr uint8_t kSetBaudrate = 1, kSetDatasize = 2, kSetParity = 3, kSetStopsize = 4, kSetControl = 5,
                  kNotifyLinestate = 6, kNotifyModemstate = 7, kPurgeData = 12;
constexpr uint8_t kServerOffset = 100;
// Values of the commands above.
constexpr uint8_t kParityNone = 1, kStopsizeOne = 1;
constexpr uint8_t kControlNoFlow = 1, kControlDtrOff = 9, kControlRtsOff = 12, kControlInboundNoFlow = 14;
constexpr uint8_t kPurgeBoth = 3;
}  // namespace telnet

// The client side of a telnet connection to a serial server, as pure code:
// bytes from the server go in (in pieces of any size, split anywhere), the
// data bytes among them come out unescaped, and the option negotiation and
// the server's COM-PORT answers are kept as state. The replies the
// negotiation needs are queued for the caller to send. Nothing here touches
// a socket or a clock.
class CTelnetCodec {
 public:
  // The answer to one COM-PORT command: how many have arrived, and the value
  // of the last (the 4-byte speed, big-endian, or the one-byte value).
  struct Answer {
    uint32_t count = 0;
    uint32_t value = 0;
  };

  // What the client asks for at once: it will send COM-PORT and binary data,
  // it wants binary data from the server, and no go-aheads either way.
  std::vector<uint8_t> Start();

  // Decodes the next bytes from the server. Data bytes are appended to *data.
  void Feed(const uint8_t* in, size_t n, std::vector<uint8_t>* data);
  // The negotiation's replies queued since the last call, to be sent in order.
  std::vector<uint8_t> TakeReplies();

  // Data bytes for the server: every 0xFF doubled.
  static void Escape(const uint8_t* in, size_t n, std::vector<uint8_t>* out);
  // A COM-PORT command with its value (escaped), framed as a subnegotiation.
  static std::vector<uint8_t> ComPortCommand(uint8_t command, const std::vector<uint8_t>& value);
  static std::vector<uint8_t> SetBaudrate(uint32_t baud);

  // The server agreed to COM-PORT (it said DO to our WILL), or refused it.
  bool ComPortAccepted() const { return local_[telnet::kComPort] == kYes; }
  bool ComPortRefused() const { return comPortRefused_; }
  // Binary data in both directions has been agreed.
  bool BinaryBothWays() const { return local_[telnet::kBinary] == kYes && remote_[telnet::kBinary] == kYes; }
  // The last answer to a client command (1..12); count 0 until one arrives.
  Answer LastAnswer(uint8_t command) const;
  // Whether SET-CONTROL with this value (0..31) has been answered with it.
  bool ControlAnswered(uint8_t value) const { return value < 32 && (controlAnswered_ >> value) & 1u; }
  // The last modem-state and line-state notifications (0 before any).
  uint8_t ModemState() const { return modemState_; }
  uint8_t LineState() const { return lineState_; }
  // Telnet commands (negotiations, subnegotiations, others) seen so far.
  uint32_t CommandCount() const { return commands_; }

 private:
  enum OptionState : uint8_t { kNo, kWantYes, kYes };
  enum class Rx : uint8_t { Data, Iac, Verb, Sub, SubIac };

  void OnVerb(uint8_t verb, uint8_t option);
  void OnSubnegotiation();
  void Reply(uint8_t verb, uint8_t option);

  Rx rx_ = Rx::Data;
  uint8_t verb_ = 0;
  std::vector<uint8_t> sub_;
  bool subOverflow_ = false;
  std::vector<uint8_t> replies_;
  OptionState local_[256] = {};   // what we do (the server's DO/DONT)
  OptionState remote_[256] = {};  // what the server does (its WILL/WONT)
  bool comPortRefused_ = false;
  Answer answers_[13];
  uint32_t controlAnswered_ = 0;
  uint8_t modemState_ = 0;
  uint8_t lineState_ = 0;
  uint32_t commands_ = 0;
};

}  // namespace kelvane
