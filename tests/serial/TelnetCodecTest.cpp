#include "serial/TelnetCodec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kelvane {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What a network serial server (ser2net 4.3) sends a new client: it will
// suppress go-ahead and echo, asks for no echo from us, offers binary both
// ways and asks for COM-PORT.
const Bytes kGreeting = {0xFF, 0xFB, 0x03, 0xFF, 0xFD, 0x03, 0xFF, 0xFB, 0x01, 0xFF, 0xFE, 0x01,
                         0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x2C};
const Bytes kModemState = {0xFF, 0xFA, 0x2C, 0x6B, 0x30, 0xFF, 0xF0};
const Bytes kBaud9600Answer = {0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x00, 0x25, 0x80, 0xFF, 0xF0};
const Bytes kDatasizeAnswer = {0xFF, 0xFA, 0x2C, 0x66, 0x08, 0xFF, 0xF0};
const Bytes kDtrOffAnswer = {0xFF, 0xFA, 0x2C, 0x69, 0x09, 0xFF, 0xF0};
// A speed whose value holds a 0xFF byte: the byte comes doubled inside the subnegotiation.
const Bytes kOddBaudAnswer = {0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x01, 0xC2, 0xFF, 0xFF, 0xFF, 0xF0};

struct Outcome {
  Bytes data;
  Bytes replies;
  bool accepted = false, refused = false, binary = false;
  uint32_t baudCount = 0, baudValue = 0, datasizeCount = 0, commands = 0;
  uint8_t modem = 0;
  bool dtrOffAnswered = false;

  bool operator==(const Outcome&) const = default;
};

// Feeds the stream in the given pieces (their lengths add up to the stream's).
Outcome Replay(const Bytes& stream, const std::vector<size_t>& pieces, bool startFirst) {
  CTelnetCodec codec;
  if (startFirst) codec.Start();
  Outcome o;
  size_t at = 0;
  for (size_t len : pieces) {
    codec.Feed(stream.data() + at, len, &o.data);
    const Bytes r = codec.TakeReplies();
    o.replies.insert(o.replies.end(), r.begin(), r.end());
    at += len;
  }
  o.accepted = codec.ComPortAccepted();
  o.refused = codec.ComPortRefused();
  o.binary = codec.BinaryBothWays();
  o.baudCount = codec.LastAnswer(telnet::kSetBaudrate).count;
  o.baudValue = codec.LastAnswer(telnet::kSetBaudrate).value;
  o.datasizeCount = codec.LastAnswer(telnet::kSetDatasize).count;
  o.commands = codec.CommandCount();
  o.modem = codec.ModemState();
  o.dtrOffAnswered = codec.ControlAnswered(telnet::kControlDtrOff);
  return o;
}

// The stream replayed whole, byte by byte and split in two at every point
// gives the same data, replies and state each time.
void ExpectSameAtEverySplit(const Bytes& stream, bool startFirst, const Outcome& expected) {
  EXPECT_EQ(Replay(stream, {stream.size()}, startFirst), expected) << "whole";
  EXPECT_EQ(Replay(stream, std::vector<size_t>(stream.size(), 1), startFirst), expected) << "byte by byte";
  for (size_t cut = 0; cut <= stream.size(); ++cut)
    EXPECT_EQ(Replay(stream, {cut, stream.size() - cut}, startFirst), expected) << "split at " << cut;
}

TEST(TelnetCodec, ServerSessionDecodesTheSameHoweverItIsSplit) {
  const Bytes stream = kGreeting + kModemState + Bytes{'A', 'B', 0xFF, 0xFF, 'C'} + kBaud9600Answer +
                       kDatasizeAnswer + Bytes{0xFF, 0xFF, 0xFF, 0xFF, 'x', 0xFF, 0xF1, 'y'} + kDtrOffAnswer +
                       kOddBaudAnswer + Bytes{0x00, 0xFF, 0xFF};

  Outcome asClient;  // after our own opening requests: only the echo is refused
  asClient.data = {'A', 'B', 0xFF, 'C', 0xFF, 0xFF, 'x', 'y', 0x00, 0xFF};
  asClient.replies = {0xFF, 0xFE, 0x01};
  asClient.accepted = true;
  asClient.binary = true;
  asClient.baudCount = 2;
  asClient.baudValue = 0x0001C2FF;
  asClient.datasizeCount = 1;
  asClient.commands = 7 + 5 + 1;  // seven negotiations, five subnegotiations, one NOP
  asClient.modem = 0x30;
  asClient.dtrOffAnswered = true;
  ExpectSameAtEverySplit(stream, true, asClient);

  // Without opening requests every offer the client accepts is answered once.
  Outcome unasked = asClient;
  unasked.replies = {0xFF, 0xFD, 0x03, 0xFF, 0xFB, 0x03, 0xFF, 0xFE, 0x01,
                     0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x2C};
  ExpectSameAtEverySplit(stream, false, unasked);
}

TEST(TelnetCodec, OpeningRequestsAskForComPortBinaryAndNoGoAhead) {
  CTelnetCodec codec;
  EXPECT_EQ(codec.Start(), (Bytes{0xFF, 0xFB, 0x2C, 0xFF, 0xFB, 0x00, 0xFF, 0xFB, 0x03, 0xFF, 0xFD, 0x00,
                                  0xFF, 0xFD, 0x03}));
  EXPECT_TRUE(codec.Start().empty()) << "requests pending are not repeated";
}

TEST(TelnetCodec, Negotiations) {
  struct Case {
    const char* what;
    Bytes fromServer;
    Bytes replies;
    bool accepted, refused, binary;
  };
  const Case cases[] = {
      {"a telnet server without the option refuses it", {0xFF, 0xFC, 0x00, 0xFF, 0xFE, 0x2C}, {}, false, true, false},
      {"options we do not know are refused both ways",
       kGreeting + Bytes{0xFF, 0xFB, 0x18, 0xFF, 0xFD, 0x18},
       {0xFF, 0xFE, 0x01, 0xFF, 0xFE, 0x18, 0xFF, 0xFC, 0x18},
       true, false, true},
      {"an option agreed again is not answered again (no loop)", kGreeting + kGreeting, {0xFF, 0xFE, 0x01, 0xFF, 0xFE, 0x01},
       true, false, true},
      {"binary taken back by the server is acknowledged and off",
       kGreeting + Bytes{0xFF, 0xFC, 0x00},
       {0xFF, 0xFE, 0x01, 0xFF, 0xFE, 0x00},
       true, false, false},
      {"COM-PORT taken back after it was agreed",
       kGreeting + Bytes{0xFF, 0xFE, 0x2C},
       {0xFF, 0xFE, 0x01, 0xFF, 0xFC, 0x2C},
       false, true, true},
  };
  for (const Case& c : cases) {
    const Outcome o = Replay(c.fromServer, {c.fromServer.size()}, true);
    EXPECT_EQ(o.replies, c.replies) << c.what;
    EXPECT_EQ(o.accepted, c.accepted) << c.what;
    EXPECT_EQ(o.refused, c.refused) << c.what;
    EXPECT_EQ(o.binary, c.binary) << c.what;
    EXPECT_TRUE(o.data.empty()) << c.what;
  }
}

TEST(TelnetCodec, MalformedSubnegotiationsCostNoData) {
  // Over-long: its tail is dropped, nothing is recorded, data after it flow.
  Bytes longSub = {0xFF, 0xFA, 0x2C, 0x65};
  longSub.insert(longSub.end(), 300, 0x11);
  longSub.insert(longSub.end(), {0xFF, 0xF0, 'o', 'k'});
  const Outcome o = Replay(longSub, {longSub.size()}, true);
  EXPECT_EQ(o.data, (Bytes{'o', 'k'}));
  EXPECT_EQ(o.baudCount, 0u);

  // A command inside a subnegotiation ends it; the command is still obeyed.
  const Bytes cut = {0xFF, 0xFA, 0x2C, 0x65, 0x00, 0xFF, 0xFB, 0x18, 'z'};
  const Outcome c = Replay(cut, {cut.size()}, true);
  EXPECT_EQ(c.data, (Bytes{'z'}));
  EXPECT_EQ(c.replies, (Bytes{0xFF, 0xFE, 0x18}));
  EXPECT_EQ(c.baudCount, 0u);
}

TEST(TelnetCodec, EncodesDataAndCommandsWithEveryIacDoubled) {
  Bytes out;
  const Bytes data = {0x00, 0xFF, 0xFF, 0x41};
  CTelnetCodec::Escape(data.data(), data.size(), &out);
  EXPECT_EQ(out, (Bytes{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x41}));

  EXPECT_EQ(CTelnetCodec::SetBaudrate(115200), (Bytes{0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x01, 0xC2, 0x00, 0xFF, 0xF0}));
  EXPECT_EQ(CTelnetCodec::SetBaudrate(0xFF00FF), (Bytes{0xFF, 0xFA, 0x2C, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0xFF,
                                                        0xFF, 0xF0}));
  EXPECT_EQ(CTelnetCodec::ComPortCommand(telnet::kSetControl, {telnet::kControlRtsOff}),
            (Bytes{0xFF, 0xFA, 0x2C, 0x05, 0x0C, 0xFF, 0xF0}));
}

TEST(TelnetCodec, EscapedDataComeBackUnchangedInAnyPieces) {
  // Images are full of 0xFF runs: descriptors, padding, erased flash.
  std::mt19937 rng(7);
  Bytes data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = (i / 64) % 3 == 0 ? 0xFF : static_cast<uint8_t>(rng());
  Bytes wire;
  CTelnetCodec::Escape(data.data(), data.size(), &wire);
  CTelnetCodec codec;
  Bytes back;
  for (size_t at = 0; at < wire.size();) {
    const size_t len = std::min<size_t>(wire.size() - at, 1 + rng() % 700);
    codec.Feed(wire.data() + at, len, &back);
    at += len;
  }
  EXPECT_EQ(back, data);
  EXPECT_TRUE(codec.TakeReplies().empty());
}

}  // namespace
}  // namespace kelvane
