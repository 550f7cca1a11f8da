/*
 * A Telnet codec for a COM-PORT connection. Start sends the first option requests. Feed runs a
 * byte state machine over the input: it passes plain data to the caller, handles option verbs by
 * queueing replies for TakeReplies, and collects subnegotiations whose COM-PORT answers update the
 * modem state, the line state and the per-command answers. rx_ survives between Feed calls, so a
 * command split across two reads is still decoded. Escape, ComPortCommand and SetBaudrate build
 * outgoing bytes.
 */
#include "serial/TelnetCodec.h"

namespace kelvane {

using namespace telnet;

namespace {
// A subnegotiation longer than this is not one of COM-PORT's: its tail is dropped.
constexpr size_t kMaxSub = 64;

// A DO for any option other than these is answered with WONT.
bool AcceptLocal(uint8_t option) { return option == kBinary || option == kComPort || option == kSuppressGoAhead; }
// The server's echo is refused: data must come back only from the far line.
bool AcceptRemote(uint8_t option) { return option == kBinary || option == kSuppressGoAhead; }
}  // namespace

std::vector<uint8_t> CTelnetCodec::Start() {
  std::vector<uint8_t> out;
  for (uint8_t option : {kComPort, kBinary, kSuppressGoAhead}) {
    // Only options still off are asked for, so a second Start sends nothing. kWantYes marks the
    // request as ours, so OnVerb does not answer the server's reply.
    if (local_[option] == kNo) {
      local_[option] = kWantYes;
      out.insert(out.end(), {kIac, kWill, option});
    }
  }
  // Echo is not among the options asked of the server.
  for (uint8_t option : {kBinary, kSuppressGoAhead}) {
    if (remote_[option] == kNo) {
      remote_[option] = kWantYes;
      out.insert(out.end(), {kIac, kDo, option});
    }
  }
  return out;
}

void CTelnetCodec::Feed(const uint8_t* in, size_t n, std::vector<uint8_t>* data) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = in[i];
    switch (rx_) {
      case Rx::Data:
        if (b == kIac)
          rx_ = Rx::Iac;
        else
          data->push_back(b);
        break;
      case Rx::Iac:
        // A doubled IAC is one literal data byte.
        if (b == kIac) {
          data->push_back(b);
          rx_ = Rx::Data;
        } else if (b == kWill || b == kWont || b == kDo || b == kDont) {
          verb_ = b;
          rx_ = Rx::Verb;
        } else if (b == kSb) {
          sub_.clear();
          subOverflow_ = false;
          rx_ = Rx::Sub;
        } else {
          ++commands_;  // NOP, GA, a stray SE and the like carry nothing for us
          rx_ = Rx::Data;
        }
        break;
      case Rx::Verb:
        ++commands_;
        OnVerb(verb_, b);
        rx_ = Rx::Data;
        break;
      case Rx::Sub:
        // Bytes past kMaxSub are dropped, but the bytes are still read up to SE so the stream
        // stays in step; an overflowed subnegotiation is discarded at SE.
        if (b == kIac) {
          rx_ = Rx::SubIac;
        } else if (sub_.size() < kMaxSub) {
          sub_.push_back(b);
        } else {
          subOverflow_ = true;
        }
        break;
      case Rx::SubIac:
        if (b == kIac) {
          if (sub_.size() < kMaxSub)
            sub_.push_back(b);
          else
            subOverflow_ = true;
          rx_ = Rx::Sub;
        } else if (b == kSe) {
          ++commands_;
          if (!subOverflow_) OnSubnegotiation();
          rx_ = Rx::Data;
        } else {
          // A command inside a subnegotiation ends it unfinished; the command
          // itself still counts.
          rx_ = Rx::Iac;
          // Re-reading this byte in the Iac state handles it as a fresh command; for example, IAC
          // SB … IAC WILL x processes the WILL for x.
          --i;
        }
        break;
    }
  }
}

std::vector<uint8_t> CTelnetCodec::TakeReplies() {
  std::vector<uint8_t> out;
  out.swap(replies_);
  return out;
}

void CTelnetCodec::Reply(uint8_t verb, uint8_t option) { replies_.insert(replies_.end(), {kIac, verb, option}); }

void CTelnetCodec::OnVerb(uint8_t verb, uint8_t option) {
  // DO and DONT concern our side (local_); WILL and WONT concern the server's (remote_).
  const bool local = verb == kDo || verb == kDont;  // about what we do
  const bool yes = verb == kDo || verb == kWill;
  OptionState& state = local ? local_[option] : remote_[option];
  const bool accept = local ? AcceptLocal(option) : AcceptRemote(option);
  const uint8_t agree = local ? kWill : kDo;
  const uint8_t refuse = local ? kWont : kDont;
  if (yes) {
    // An option already on gets no reply, which keeps the two sides from acknowledging each other
    // forever.
    if (state == kYes) return;
    if (!accept) {
      Reply(refuse, option);  // a refused option stays off; the server does not ask again
      return;
    }
    // Only a request from kNo is answered; from kWantYes it is the answer to our own request. For
    // example, a DO COM-PORT after Start just sets kYes.
    if (state == kNo) Reply(agree, option);
    state = kYes;
  } else {
    // From kWantYes the option turns off without a reply.
    if (state == kYes) Reply(refuse, option);
    // comPortRefused_ is set only when COM-PORT had been asked for or agreed.
    if (local && option == kComPort && state != kNo) comPortRefused_ = true;
    state = kNo;
  }
}

void CTelnetCodec::OnSubnegotiation() {
  if (sub_.size() < 2 || sub_[0] != kComPort) return;
  const uint8_t code = sub_[1];
  // Only server answers within the command range pass this check. For example, kServerOffset +
  // kSetBaudrate becomes kSetBaudrate, and the check also keeps answers_ indexed in range.
  if (code <= kServerOffset || code > kServerOffset + kPurgeData) return;
  const uint8_t command = static_cast<uint8_t>(code - kServerOffset);
  uint32_t value = 0;
  // Up to four value bytes, big-endian: 00 00 25 80 gives 9600, and the single byte 03 gives 3.
  for (size_t i = 2; i < sub_.size() && i < 6; ++i) value = (value << 8) | sub_[i];
  if (command == kNotifyModemstate) {
    modemState_ = static_cast<uint8_t>(value);
  } else if (command == kNotifyLinestate) {
    lineState_ = static_cast<uint8_t>(value);
  } else if (command == kSetControl && value < 32) {
    controlAnswered_ |= 1u << value;
  }
  ++answers_[command].count;
  answers_[command].value = value;
}

CTelnetCodec::Answer CTelnetCodec::LastAnswer(uint8_t command) const {
  // Commands past kPurgeData get an empty Answer.
  return command <= kPurgeData ? answers_[command] : Answer{};
}

void CTelnetCodec::Escape(const uint8_t* in, size_t n, std::vector<uint8_t>* out) {
  out->reserve(out->size() + n);
  for (size_t i = 0; i < n; ++i) {
    out->push_back(in[i]);
    // Each IAC in the data is doubled so the receiver reads it as data.
    if (in[i] == kIac) out->push_back(kIac);
  }
}

std::vector<uint8_t> CTelnetCodec::ComPortCommand(uint8_t command, const std::vector<uint8_t>& value) {
  std::vector<uint8_t> out = {kIac, kSb, kComPort, command};
  // Only the value is escaped; the header and the trailing IAC SE stay as commands.
  Escape(value.data(), value.size(), &out);
  out.insert(out.end(), {kIac, kSe});
  return out;
}

std::vector<uint8_t> CTelnetCodec::SetBaudrate(uint32_t baud) {
  // Four bytes, big-endian: 115200 is sent as 00 01 C2 00.
  return ComPortCommand(kSetBaudrate, {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
                                       static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)});
}

}  // namespace kelvane
