// The rows of the fault matrix: for each direction and LinkMode, each fault
// and what the operator must see afterwards.
#include <string>

#include "FaultMatrix.h"
#include "protocol/Protocol.h"

namespace kelvane::faults {

namespace {

using box::BoxFault;
using box::BoxFaultKind;
using box::BoxPhase;
using Texts = std::vector<CMessage>;

BoxFault Fault(BoxFaultKind kind, int block = 2, BoxPhase phase = BoxPhase::kBlock) {
  BoxFault f;
  f.kind = kind;
  f.block = block;
  f.phase = phase;
  return f;
}

BoxFault WithText(BoxFault f, const std::string& text) {
  f.bytes.assign(text.begin(), text.end());
  return f;
}

// The box goes quiet at block 2 for a moment, then starts afresh and
// announces itself, as a box that was switched off and on again does.
BoxFault Reset() {
  BoxFault f = Fault(BoxFaultKind::kSilence);
  f.silenceMs = 50;
  return f;
}

const std::vector<uint8_t> kLineNoise = {0x00, 0x55, 0xAA};

void DownloadRows(uint8_t mode, std::vector<FaultRow>& rows) {
  const bool packets = mode == 0x20;
  auto row = [&](std::string fault) {
    FaultRow r;
    r.fault = std::move(fault);
    r.dir = Dir::kDownload;
    r.mode = mode;
    return r;
  };
  const Texts complete = {MsgId::kUpgradeComplete};
  // While blocks remain the sender reports the end of the transfer as well,
  // if it is still sending when the receiver ends it.
  const Texts aborted = {MsgId::kAbortDownload};

  {
    FaultRow r = row("none");
    r.messages = {complete};
    r.busy = {1, 0};
    r.dest = Dest::kWhole;
    rows.push_back(r);
  }
  {
    FaultRow r = row("noise before the announcement");
    r.noise = kLineNoise;
    r.messages = {complete};
    r.busy = {1, 0};
    r.dest = Dest::kWhole;
    rows.push_back(r);
  }
  // A byte damaged on its way to the box: in blocks the box finds the sum
  // wrong and answers 'N'; in packets the PC finds the box's sum wrong.
  for (auto [name, kind] : {std::pair{"flipped byte in block 2", BoxFaultKind::kFlipByte},
                            std::pair{"duplicated byte in block 2", BoxFaultKind::kDupByte}}) {
    FaultRow r = row(name);
    r.faults = {Fault(kind)};
    r.busy = {1, 0};
    if (packets) {
      r.ending = Ending::kLeftOpen;
      r.messages = {{MsgId::kPacketSumError}};
    } else {
      r.messages = {{MsgId::kUpgradeError}};
      r.maybe = aborted;
    }
    rows.push_back(r);
  }
  {
    FaultRow r = row("dropped byte in block 2");
    r.faults = {Fault(BoxFaultKind::kDropByte)};
    r.busy = {1, 0};
    if (packets) {
      // The box waits for the byte it lost, the PC for the box's sum: no
      // silence limit runs while the sender waits, the operator cancels.
      r.ending = Ending::kLeftOpen;
      r.messages = {{}};
    } else {
      r.messages = {{MsgId::kUpgradeError}};
      r.maybe = aborted;
    }
    rows.push_back(r);
  }
  {
    FaultRow r = row("noise before the acceptance");
    r.faults = {WithText(Fault(BoxFaultKind::kStrayBeforeAccept), "\x55\xAA")};
    r.ending = Ending::kSilence;
    r.limitMs = 5000;
    r.messages = {{MsgId::kTimeOut}};
    r.busy = {0};
    r.dest = Dest::kUntouched;
    rows.push_back(r);
  }
  {
    FaultRow r = row("noise before the reply to block 2");
    r.faults = {Fault(BoxFaultKind::kNoise)};
    r.busy = {1, 0};
    if (packets) {
      // Noise and sum in one read are more than a sum: the sender keeps
      // waiting; split apart, the noise reads as a wrong sum.
      r.ending = Ending::kLeftOpen;
      r.messages = {{}, {MsgId::kPacketSumError}};
    } else {
      r.messages = {aborted};
    }
    rows.push_back(r);
  }
  {
    FaultRow r = row("silence: no answer to the request");
    r.faults = {Fault(BoxFaultKind::kSilence, 1, BoxPhase::kRequest)};
    r.ending = Ending::kSilence;
    r.limitMs = 5000;
    r.messages = {{MsgId::kTimeOut}};
    r.busy = {0};
    r.dest = Dest::kUntouched;
    rows.push_back(r);
  }
  {
    FaultRow r = row("silence: no reply to block 2");
    r.faults = {Fault(BoxFaultKind::kSilence)};
    r.busy = {1, 0};
    if (packets) {
      r.ending = Ending::kLeftOpen;
      r.messages = {{}};
    } else {
      // The sender sends every block, then the flash-write limit runs.
      r.ending = Ending::kSilence;
      r.limitMs = 60000;
      r.messages = {{MsgId::kTimeOut}};
    }
    rows.push_back(r);
  }
  if (!packets) {
    // Noise ahead of the last block's 'K', while the box has yet to write
    // its flash: taken for the closing reply, it would let the operator
    // switch the box off in the middle of the write.
    // Noise read in the same read as the 'K' is no answer of its own and
    // goes unheeded: the box then writes its flash and closes as usual.
    FaultRow r = row("noise before the reply to the last block");
    r.faults = {Fault(BoxFaultKind::kNoise, static_cast<int>((r.size + 2047) / 2048))};
    r.messages = {{MsgId::kUpgradeError}, {complete}};
    r.mayComplete = true;
    r.busy = {1, 0};
    rows.push_back(r);
  }
  if (!packets) {
    // The closing reply right behind the last 'K', often in the same read.
    FaultRow r = row("quick box: closing reply right after the last 'K'");
    r.flashWriteMs = 0;
    r.messages = {complete};
    r.busy = {1, 0};
    r.dest = Dest::kWhole;
    rows.push_back(r);
  }
  if (!packets) {
    FaultRow r = row("silence: no closing reply");
    r.faults = {Fault(BoxFaultKind::kSilence, 1, BoxPhase::kClosing)};
    r.ending = Ending::kSilence;
    r.limitMs = 60000;
    r.messages = {{MsgId::kTimeOut}};
    r.busy = {1, 0};
    rows.push_back(r);
  }
  {
    FaultRow r = row("refusal");
    r.faults = {WithText(Fault(BoxFaultKind::kRefuse, 1), "OLD LOADER")};
    r.messages = {{CMessage(MsgId::kVersionMismatch, "OLD LOADER")}};
    r.busy = {0};
    r.dest = Dest::kUntouched;
    rows.push_back(r);
  }
  {
    FaultRow r = row("refusal whose text never ends");
    r.faults = {WithText(Fault(BoxFaultKind::kRefuseUnended, 1), "OLD")};
    r.ending = Ending::kSilence;
    r.limitMs = 5000;
    r.messages = {{MsgId::kRefusalUnended}};
    r.busy = {0};
    r.dest = Dest::kUntouched;
    rows.push_back(r);
  }
  if (packets) {
    FaultRow r = row("'N': the box's sum of packet 2 is wrong");
    r.faults = {Fault(BoxFaultKind::kWrongSum)};
    r.ending = Ending::kLeftOpen;
    r.messages = {{MsgId::kPacketSumError}};
    r.busy = {1, 0};
    rows.push_back(r);
  } else {
    FaultRow r = row("'N' for block 2");
    r.faults = {Fault(BoxFaultKind::kNak)};
    r.messages = {{MsgId::kUpgradeError}};
    r.maybe = aborted;
    r.busy = {1, 0};
    rows.push_back(r);

    // The box goes on after a failed flash write, but what it holds is not
    // what was sent: no success at the end.
    FaultRow e = row("'e' for block 2 (flash write error)");
    e.faults = {Fault(BoxFaultKind::kFlashError)};
    e.messages = {{MsgId::kFlashWriteError, MsgId::kUpgradeError}};
    e.busy = {1, 0};
    e.dest = Dest::kWhole;
    rows.push_back(e);

    // The operator reads that message for longer than the silence limit
    // while the blocks go on and the box answers them: no silence.
    FaultRow held = e;
    held.fault = "'e' for block 2, its message read for longer than the limit";
    held.holdMessage = MsgId::kFlashWriteError;
    held.holdTickMs = 6000;
    rows.push_back(held);

    // Behind an acknowledgement, while blocks remain, only 'e' and 'N' count.
    FaultRow stray = row("stray letter behind the 'K' for block 2");
    stray.faults = {WithText(Fault(BoxFaultKind::kTrailing), "x")};
    stray.messages = {complete};
    stray.busy = {1, 0};
    stray.dest = Dest::kWhole;
    rows.push_back(stray);

    FaultRow nak = row("'N' behind the 'K' for block 2");
    nak.faults = {WithText(Fault(BoxFaultKind::kTrailing), "N")};
    nak.messages = {{MsgId::kUpgradeError}};
    nak.maybe = aborted;
    nak.busy = {1, 0};
    rows.push_back(nak);

    FaultRow fwe = row("'e' behind the 'K' for block 2");
    fwe.faults = {WithText(Fault(BoxFaultKind::kTrailing), "e")};
    fwe.messages = {{MsgId::kFlashWriteError, MsgId::kUpgradeError}};
    fwe.busy = {1, 0};
    fwe.dest = Dest::kWhole;
    rows.push_back(fwe);

    // Every block answered, then the box starts afresh instead of finishing
    // its flash write: its announcement is no closing reply.
    FaultRow restart = row("box restarts after the last block instead of its closing reply");
    restart.faults = {Fault(BoxFaultKind::kSilence, 1, BoxPhase::kClosing)};
    restart.faults[0].silenceMs = 50;
    restart.transfers = 2;
    restart.messages = {{MsgId::kUpgradeError}};
    restart.busy = {1, 0};
    rows.push_back(restart);
  }
  {
    // The box announces itself again and again instead of accepting: the
    // announcements are no answer and do not hold the phase open.
    FaultRow r = row("box announces itself instead of accepting");
    r.faults = {Fault(BoxFaultKind::kAnnounceInstead, 1)};
    r.ending = Ending::kAnswerLimit;
    r.limitMs = 5000;
    r.messages = {{MsgId::kTimeOut}};
    r.busy = {0};
    r.dest = Dest::kUntouched;
    rows.push_back(r);
  }
  {
    // The port's driver keeps 9600 bit/s when asked for the chosen speed:
    // the box, now at that speed, would hear garbage.
    FaultRow r = row("the port refuses the chosen speed");
    r.keepSpeed = 115200;
    r.messages = {{MsgId::kBaudRateError}};
    r.busy = {0};
    r.dest = Dest::kUntouched;
    rows.push_back(r);
  }
  {
    // The first block's bytes never reach the wire (the drain fails).
    FaultRow r = row("the port's drain fails for the first block");
    r.failDrainFrom = kBlockSize;
    r.busy = {1, 0};
    if (packets) {
      r.messages = {{MsgId::kConnectionLost}};
    } else {
      r.ending = Ending::kSilence;
      r.limitMs = 5000;
      r.messages = {{MsgId::kTimeOut}};
    }
    rows.push_back(r);
  }
  {
    FaultRow r = row("box resets and announces itself again at block 2");
    r.faults = {Reset()};
    r.transfers = 2;
    r.busy = {1, 0};
    if (packets) {
      // The announcement arrives where the sender waits for the box's sum.
      r.ending = Ending::kLeftOpen;
      r.messages = {{MsgId::kPacketSumError}};
    } else {
      // The box comes back once the blocks have stopped, while the PC waits
      // for the end of the flash write; it confirmed block 1 only, so this
      // is no completion.
      r.messages = {{MsgId::kUpgradeError}};
      r.maybe = aborted;
    }
    rows.push_back(r);
  }
  {
    FaultRow r = row("line hung up before block 2");
    r.faults = {Fault(BoxFaultKind::kHangUp)};
    r.messages = {{MsgId::kConnectionLost}};
    if (!packets) r.maybe = aborted;
    r.busy = {1, 0};
    rows.push_back(r);
  }
  {
    FaultRow r = row("source file deleted after selection");
    r.action = Action::kDeleteBefore;
    r.messages = {{MsgId::kFileOpenError}};
    r.busy = {0};
    r.dest = Dest::kUntouched;
    rows.push_back(r);
  }
  {
    FaultRow r = row("source file truncated after selection");
    r.action = Action::kTruncateBefore;
    r.messages = {{MsgId::kFileIncorrect}};
    r.busy = {0};
    r.dest = Dest::kUntouched;
    rows.push_back(r);
  }
  {
    // The open file keeps its bytes: the transfer completes from it.
    FaultRow r = row("source file deleted mid-transfer");
    r.action = Action::kDeleteDuring;
    r.messages = {complete};
    r.busy = {1, 0};
    r.dest = Dest::kWhole;
    rows.push_back(r);
  }
  {
    FaultRow r = row("source file truncated mid-transfer");
    r.action = Action::kTruncateDuring;
    r.messages = {{MsgId::kFileReadError}};
    r.busy = {1, 0};
    rows.push_back(r);
  }
}

void UploadRows(uint8_t mode, std::vector<FaultRow>& rows) {
  const bool packets = mode == 0x20;
  auto row = [&](std::string fault) {
    FaultRow r;
    r.fault = std::move(fault);
    r.dir = Dir::kUpload;
    r.mode = mode;
    r.size = 5 * 2048 + 100;
    r.busy = {1, 0};
    r.dest = Dest::kKept;
    return r;
  };
  const Texts timeOut = {MsgId::kTimeOut};
  auto silence = [&](FaultRow r, uint32_t limit) {
    r.ending = Ending::kSilence;
    r.limitMs = limit;
    r.messages = {timeOut};
    return r;
  };

  {
    FaultRow r = row("none");
    r.messages = {{MsgId::kDataUploadComplete}};
    r.dest = Dest::kWhole;
    rows.push_back(r);
  }
  {
    FaultRow r = row("noise before the announcement");
    r.noise = kLineNoise;
    r.messages = {{MsgId::kDataUploadComplete}};
    r.dest = Dest::kWhole;
    rows.push_back(r);
  }
  {
    // In blocks the PC finds the sum wrong and answers 'N'; in packets the
    // box judges the PC's sum of the damaged bytes and answers 'N'.
    FaultRow r = row("flipped byte in block 2");
    r.faults = {Fault(BoxFaultKind::kFlipByte)};
    if (packets) {
      r.ending = Ending::kLeftOpen;
      r.messages = {{MsgId::kErrorPacket}};
    } else {
      r.messages = {{MsgId::kBlockSumError}};
    }
    rows.push_back(r);
  }
  {
    // One byte short: the PC waits for it, the box for the PC's answer.
    FaultRow r = row("dropped byte in block 2");
    r.faults = {Fault(BoxFaultKind::kDropByte)};
    rows.push_back(silence(r, 3000));
  }
  {
    FaultRow r = row("duplicated byte in block 2");
    r.faults = {Fault(BoxFaultKind::kDupByte)};
    if (packets) {
      // One byte more than the packet announced: when it arrives with the
      // packet's last bytes the packet's end cannot be told; when a read
      // ends exactly at the announced length the box judges the sum.
      r.ending = Ending::kLeftOpen;
      r.messages = {{MsgId::kReadBufferOver}, {MsgId::kErrorPacket}};
    } else {
      r.messages = {{MsgId::kBlockSumError}};
    }
    rows.push_back(r);
  }
  {
    FaultRow r = row("noise after the size record");
    r.faults = {Fault(BoxFaultKind::kExtraSizeByte, 1)};
    r.busy = {0};
    rows.push_back(silence(r, 5000));
  }
  {
    FaultRow r = row("noise before block 2");
    r.faults = {Fault(BoxFaultKind::kNoise)};
    if (packets) {
      // The noise is taken for the packet's length, far beyond a packet.
      r.ending = Ending::kLeftOpen;
      r.messages = {{MsgId::kReadBufferOver}};
    } else {
      r.messages = {{MsgId::kBlockSumError}};
    }
    rows.push_back(r);
  }
  {
    FaultRow r = row("silence: no size record");
    r.faults = {Fault(BoxFaultKind::kSilence, 1, BoxPhase::kRequest)};
    r.busy = {0};
    rows.push_back(silence(r, 5000));
  }
  {
    // Blocks: the window turns busy only with the box's 'E'; packets: with the PC's.
    FaultRow r = row("silence: no data after the size record");
    r.faults = {Fault(BoxFaultKind::kSilence, 1, BoxPhase::kStart)};
    r.busy = packets ? std::vector<int>{1, 0} : std::vector<int>{0};
    rows.push_back(silence(r, 3000));
  }
  {
    FaultRow r = row("silence: block 2 never comes");
    r.faults = {Fault(BoxFaultKind::kSilence)};
    rows.push_back(silence(r, 3000));
  }
  if (packets) {
    FaultRow r = row("'N': the box rejects packet 2");
    r.faults = {Fault(BoxFaultKind::kVerdictN)};
    r.ending = Ending::kLeftOpen;
    r.messages = {{MsgId::kErrorPacket}};
    rows.push_back(r);
  } else {
    FaultRow r = row("'N': the box's sum of block 2 is wrong");
    r.faults = {Fault(BoxFaultKind::kBadBlockSum)};
    r.messages = {{MsgId::kBlockSumError}};
    rows.push_back(r);
  }
  {
    FaultRow r = row("box resets and announces itself again at block 2");
    r.faults = {Fault(BoxFaultKind::kReset)};
    r.transfers = 2;
    if (packets) {
      // The announcement is taken for the next packet's length.
      r.ending = Ending::kLeftOpen;
      r.messages = {{MsgId::kReadBufferOver}};
      rows.push_back(r);
    } else {
      rows.push_back(silence(r, 3000));
    }
  }
  {
    FaultRow r = row("line hung up before block 2");
    r.faults = {Fault(BoxFaultKind::kHangUp)};
    r.messages = {{MsgId::kConnectionLost}};
    rows.push_back(r);
  }
  if (!packets) {
    // A size of 0x4500 bytes read in pieces, as a slow line delivers it: a
    // read that begins with its 0x45 is no 'E'.
    FaultRow r = row("size record read byte by byte, a size of 0x4500");
    r.size = 0x4500;
    r.faults = {Fault(BoxFaultKind::kSplitRecord, 1)};
    r.messages = {{MsgId::kDataUploadComplete}};
    r.dest = Dest::kWhole;
    rows.push_back(r);
  }
  if (!packets) {
    // No such area, or a restart: the box announces itself instead of
    // sending its size record. (In packets an announcement has the size
    // record's length and reads as one.)
    FaultRow r = row("box announces itself instead of the size record");
    r.faults = {Fault(BoxFaultKind::kAnnounceInstead, 1)};
    r.ending = Ending::kAnswerLimit;
    r.limitMs = 5000;
    r.messages = {timeOut};
    r.busy = {0};
    rows.push_back(r);
  }
  {
    FaultRow r = row("the port refuses the chosen speed");
    r.keepSpeed = 115200;
    r.messages = {{MsgId::kBaudRateError}};
    r.busy = {0};
    rows.push_back(r);
  }
  {
    FaultRow r = row("destination disk full");
    r.action = Action::kDiskFull;
    r.messages = {{MsgId::kFileWriteError}};
    rows.push_back(r);
  }
}

}  // namespace

std::vector<FaultRow> MatrixRows() {
  std::vector<FaultRow> rows;
  for (uint8_t mode : {0x20, 0x30, 0x40}) DownloadRows(mode, rows);
  for (uint8_t mode : {0x20, 0x30, 0x40}) UploadRows(mode, rows);
  return rows;
}

}  // namespace kelvane::faults
