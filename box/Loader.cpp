// The simulated box's loader: one session per transfer, the protocol as a
// box's boot loader speaks it, with the faults it was told to inject.
#include <algorithm>
#include <cstdio>

#include "box/Box.h"
#include "protocol/ByteOrder.h"
#include "protocol/Protocol.h"
#include "serial/Speeds.h"

namespace kelvane::box {

using namespace std::chrono;

// ---- one transfer -----------------------------------------------------------

class CBox::Session {
 public:
  // restarted: the box comes back from a reset fault, not from a power-on.
  Session(CBox& box, int index, bool restarted) : box_(box), cfg_(box.cfg_), index_(index), restarted_(restarted) {}

  BoxTransfer t;
  bool started = false;  // a request has begun
  bool reset = false;    // ended by a kReset: the box starts again and announces itself
  bool booted = false;   // no request within bootAfterMs: the firmware runs, the loader is quiet
  int quietMs = -1;      // ended by a kSilence: how long to stay quiet (0: until stopped)

  void Serve();

 private:
  const BoxFault* Fault(BoxFaultKind kind, int block = -1, std::optional<BoxPhase> phase = std::nullopt) {
    for (const BoxFault& f : cfg_.faults) {
      if (f.kind != kind || (f.transfer != -1 && f.transfer != index_)) continue;
      if (block >= 0 && f.block != block) continue;
      if (phase && f.phase != *phase) continue;
      return &f;
    }
    return nullptr;
  }
  const BoxFault* Fire(BoxFaultKind kind, int block = -1, std::optional<BoxPhase> phase = std::nullopt) {
    const BoxFault* f = Fault(kind, block, phase);
    if (f) t.faultFired = true;
    return f;
  }
  void End(BoxResult r, std::string detail) {
    if (t.result != BoxResult::kPending) return;
    // Whatever a fault led to is the fault's doing, even a transfer that got through.
    t.result = (r != BoxResult::kRefused && t.faultFired) ? BoxResult::kFaultInjected : r;
    t.detail = std::move(detail);
  }
  // Ends the transfer after a read that did not deliver.
  void Lost(Rd rd, const std::string& what) {
    if (rd == Rd::kStop) End(BoxResult::kError, "stopped while waiting for " + what);
    else if (rd == Rd::kGone) End(BoxResult::kError, "line gone while waiting for " + what);
    else End(BoxResult::kError, "nothing from the PC while waiting for " + what);
  }
  Rd Read(uint8_t* buf, int n) {
    for (int i = 0; i < n; ++i) {
      const Rd rd = box_.ReadByte(buf[i], BoxClock::now() + milliseconds(cfg_.peerTimeoutMs));
      if (rd != Rd::kOk) return rd;
    }
    return Rd::kOk;
  }
  bool Put(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return true;
    // A power-on that came while the box answers this transfer is not one
    // for the next: what is there before each reply is forgotten.
    box_.DiscardPower();
    if (box_.Send(bytes)) return true;
    End(BoxResult::kError, "could not write to the line");
    return false;
  }
  // The transfer ends here; the box then stays quiet (see BoxFault::silenceMs).
  void Silence(const BoxFault* f, const std::string& where) {
    End(BoxResult::kFaultInjected, "silent " + where);
    quietMs = f->silenceMs;
  }
  bool HangUpIf(int block) {
    if (!Fire(BoxFaultKind::kHangUp, block)) return false;
    box_.HangUp();
    End(BoxResult::kFaultInjected, "hung up before block " + std::to_string(block));
    return true;
  }
  bool ResetIf(int block) {
    if (!Fire(BoxFaultKind::kReset, block)) return false;
    reset = true;
    End(BoxResult::kFaultInjected, "reset before block " + std::to_string(block));
    return true;
  }
  bool SwitchSpeed() {
    const uint32_t want = BaudForIndex(t.baudIndex);
    if (!box_.WaitSlaveSpeed(want, cfg_.switchTimeoutMs)) {
      End(BoxResult::kError, "the PC did not switch to " + std::to_string(want) + " bit/s");
      return false;
    }
    t.baudAfter = want;
    return true;
  }
  // Where a fault's byte offset falls in a block of n bytes (n > 0).
  static long At(const BoxFault* f, size_t n) {
    return static_cast<long>(std::min<size_t>(static_cast<size_t>(std::max(0, f->offset)), n - 1));
  }
  // Reads one Download frame of n bytes, as the line delivers it.
  Rd ReadFrame(std::vector<uint8_t>& frame, int n, int block) {
    frame.assign(static_cast<size_t>(n), 0);
    Rd rd = Read(frame.data(), n);
    if (rd != Rd::kOk) return rd;
    if (const BoxFault* f = Fire(BoxFaultKind::kFlipByte, block)) frame[static_cast<size_t>(At(f, frame.size()))] ^= 0xFF;
    if (const BoxFault* f = Fire(BoxFaultKind::kDropByte, block)) {
      // The lost byte's place is taken by the next one on the line.
      frame.erase(frame.begin() + At(f, frame.size()));
      uint8_t more = 0;
      rd = Read(&more, 1);
      if (rd != Rd::kOk) return rd;
      frame.push_back(more);
    }
    if (const BoxFault* f = Fire(BoxFaultKind::kDupByte, block)) {
      // The doubled byte pushes the frame's last byte into the next frame.
      const long at = At(f, frame.size());
      frame.insert(frame.begin() + at, frame[static_cast<size_t>(at)]);
      box_.PushBack(frame.back());
      frame.pop_back();
    }
    return Rd::kOk;
  }
  // Sends a block after the line has done to it what the faults say.
  std::vector<uint8_t> Damage(std::vector<uint8_t> data, int block) {
    if (const BoxFault* f = Fire(BoxFaultKind::kFlipByte, block); f && !data.empty())
      data[static_cast<size_t>(At(f, data.size()))] ^= 0xFF;
    if (const BoxFault* f = Fire(BoxFaultKind::kDropByte, block); f && !data.empty())
      data.erase(data.begin() + At(f, data.size()));
    if (const BoxFault* f = Fire(BoxFaultKind::kDupByte, block); f && !data.empty()) {
      const long at = At(f, data.size());
      data.insert(data.begin() + at, data[static_cast<size_t>(at)]);
    }
    return data;
  }
  // An unsteady read: the area as this Upload reads it.
  void Misread(std::vector<uint8_t>& image) {
    if (const BoxFault* f = Fault(BoxFaultKind::kMisread)) {
      const size_t from = static_cast<size_t>(f->offset);
      const size_t to = std::min(image.size(), from + static_cast<size_t>(std::max(1, f->count)));
      for (size_t i = from; i < to; ++i) image[i] ^= 0xFF;
      if (from < to) t.faultFired = true;
    }
  }
  std::vector<uint8_t> NoiseBytes(const BoxFault* f) {
    return f->bytes.empty() ? std::vector<uint8_t>{0x55, 0xAA, 0x00} : f->bytes;
  }

  bool ReadRequest();
  void Download();
  void Download20();
  void Completed(std::string detail);
  void Upload();
  void Upload20();

  CBox& box_;
  const BoxConfig& cfg_;
  int index_;
  bool restarted_;
};

bool CBox::Session::ReadRequest() {
  const int mode = cfg_.linkMode ? cfg_.linkMode
                   : (cfg_.signature[2] & 0xF0) == 0x30 ? 0x30
                   : (cfg_.signature[2] & 0xF0) == 0x40 ? 0x40
                                                         : 0x20;
  t.linkMode = mode;
  if (box_.powerFd_ >= 0 && !restarted_) {
    // Switched off: the announcement waits for the power to come on.
    if (!box_.WaitPower() || !box_.Announce()) return false;
  } else if ((cfg_.announceAtStart || index_ > 0) && !box_.Announce()) {
    return false;
  }
  // Announce again after each quiet spell until the PC starts a request;
  // whatever comes before its 'C' is line noise.
  uint8_t b = 0;
  const auto bootAt = BoxClock::now() + milliseconds(cfg_.bootAfterMs);
  for (;;) {
    if (cfg_.bootAfterMs > 0 && BoxClock::now() >= bootAt) {
      booted = true;
      return false;
    }
    // Repeats follow the first announcement, which a scripted start leaves
    // to the test: until it has gone out, look again every 10 ms.
    const bool repeat = cfg_.repeatMs > 0 && box_.Announcements() > 0;
    auto deadline = repeat               ? BoxClock::now() + milliseconds(cfg_.repeatMs)
                    : cfg_.repeatMs > 0 ? BoxClock::now() + milliseconds(10)
                                        : BoxClock::time_point::max();
    if (cfg_.bootAfterMs > 0) deadline = std::min(deadline, bootAt);
    const Rd rd = box_.ReadByte(b, deadline);
    if (rd == Rd::kStop || rd == Rd::kGone) return false;
    if (rd == Rd::kTimeout) {
      if (repeat && !box_.Announce()) return false;
      continue;
    }
    if (b == kLetterRequest) break;
  }
  started = true;
  t.request.push_back(b);
  uint8_t kindByte = 0;
  Rd rd = Read(&kindByte, 1);
  if (rd != Rd::kOk) {
    Lost(rd, "the request");
    return false;
  }
  t.request.push_back(kindByte);
  int rest = -1;
  if (mode == 0x20) {
    if (kindByte == kLetterDownload || kindByte == kLetterKeyData) rest = 4 + 3 + 2;
    else if (kindByte == kLetterUpload20) rest = 1;
  } else {
    if (kindByte == kLetterDownload) rest = (mode == 0x40 ? 5 : 4) + 4 + 2;
    else if (kindByte == kLetterUpload) rest = (mode == 0x40 ? 5 : 4) + 5 + 1;
  }
  if (rest < 0) {
    char hex[8];
    snprintf(hex, sizeof hex, "%02X", kindByte);
    End(BoxResult::kError, std::string("unexpected request letter 0x") + hex);
    return false;
  }
  std::vector<uint8_t> body(static_cast<size_t>(rest));
  rd = Read(body.data(), rest);
  t.request.insert(t.request.end(), body.begin(), body.end());
  if (rd != Rd::kOk) {
    Lost(rd, "the rest of the request");
    return false;
  }
  // The request came at this speed; the PC switches only after it (Download)
  // or after the size record (Upload).
  t.baudBefore = box_.SlaveSpeed();
  t.upload = kindByte == kLetterUpload || kindByte == kLetterUpload20;
  t.keyData = kindByte == kLetterKeyData;
  t.baudIndex = body.back();
  if (t.upload) {
    if (mode != 0x20) t.area = body[mode == 0x40 ? 1 : 0];
  } else {
    const size_t d = mode == 0x40 ? 5 : 4;
    t.descriptor.assign(body.begin(), body.begin() + static_cast<long>(d));
    t.length = mode == 0x20 ? GetLe24(&body[d]) : GetBe32(&body[d]);
    t.channelByte = body[body.size() - 2];
  }
  return true;
}

void CBox::Session::Serve() {
  if (!ReadRequest()) return;
  if (const BoxFault* f = Fire(BoxFaultKind::kAnnounceInstead)) {
    // A box that has restarted, or that lacks what was asked for, and keeps
    // announcing itself: the PC must give up on its own.
    End(BoxResult::kFaultInjected, "announced itself instead of answering");
    const int gap = f->silenceMs > 0 ? f->silenceMs : 100;
    while (box_.SleepFor(gap) && box_.Announce()) {
    }
    return;
  }
  if (t.upload) {
    if (t.linkMode == 0x20) Upload20();
    else Upload();
  } else {
    Download();
  }
}

void CBox::Session::Download() {
  // What this loader refuses on its own: a speed it does not know, nothing to
  // write, more than its flash holds, key data of the wrong size.
  std::string refusal;
  if (BaudForIndex(t.baudIndex) == 0) refusal = "BAD SPEED";
  else if (t.length == 0 || t.length > cfg_.maxImageSize) refusal = "BAD SIZE";
  else if (t.keyData && t.length != 16384) refusal = "BAD KEY";
  if (const BoxFault* f = Fault(BoxFaultKind::kSilence, -1, BoxPhase::kRequest)) {
    t.faultFired = true;
    return Silence(f, "after the request");
  }
  const BoxFault* refuse = Fire(BoxFaultKind::kRefuse);
  const BoxFault* unended = refuse ? nullptr : Fire(BoxFaultKind::kRefuseUnended);
  if (BaudForIndex(t.baudIndex) == 0) {
    // Nothing to switch to: answer at the speed the line runs at.
    t.baudAfter = t.baudBefore;
  } else if (!SwitchSpeed()) {
    return;
  }
  if (refuse || unended || !refusal.empty()) {
    const BoxFault* f = refuse ? refuse : unended;
    std::string text = f && !f->bytes.empty() ? std::string(f->bytes.begin(), f->bytes.end())
                       : refusal.empty()      ? cfg_.refuseText
                                              : refusal;
    std::vector<uint8_t> out{kLetterRefuse};
    // g++ 12 warns that inserting into a vector of one byte reads out of
    // bounds inside its own memmove: a false alarm (GCC bug 107852).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
    out.insert(out.end(), text.begin(), text.end());
#pragma GCC diagnostic pop
    if (!unended) out.push_back(0x00);
    if (!Put(out)) return;
    if (unended) return Silence(unended, "in the middle of the refusal");
    t.result = BoxResult::kRefused;
    t.detail = "refused: " + text;
    return;
  }
  std::vector<uint8_t> accept;
  if (const BoxFault* f = Fire(BoxFaultKind::kStrayBeforeAccept)) accept = f->bytes.empty() ? std::vector<uint8_t>{0x00} : f->bytes;
  accept.push_back(kLetterAccept);
  if (!Put(accept)) return;
  if (t.linkMode == 0x20) return Download20();

  const int blocks = static_cast<int>(BlockCount(t.length));
  std::vector<uint8_t> frame;
  for (int block = 1; block <= blocks; ++block) {
    if (HangUpIf(block) || ResetIf(block)) return;
    const int n = static_cast<int>(std::min<uint32_t>(kBlockSize, t.length - static_cast<uint32_t>(block - 1) * kBlockSize));
    const Rd rd = ReadFrame(frame, n + 4, block);
    if (rd != Rd::kOk) return Lost(rd, "block " + std::to_string(block));
    if (const BoxFault* f = Fire(BoxFaultKind::kSilence, block, BoxPhase::kBlock))
      return Silence(f, "after block " + std::to_string(block));
    std::vector<uint8_t> reply;
    if (const BoxFault* f = Fire(BoxFaultKind::kNoise, block)) reply = NoiseBytes(f);
    const bool good = ByteSum(frame.data(), n) == GetBe32(&frame[static_cast<size_t>(n)]);
    if (!good || Fire(BoxFaultKind::kNak, block)) {
      reply.push_back(kLetterBad);
      Put(reply);
      return End(good ? BoxResult::kFaultInjected : BoxResult::kError,
                 "block " + std::to_string(block) + (good ? ": answered 'N'" : ": sum mismatch"));
    }
    reply.push_back(Fire(BoxFaultKind::kFlashError, block) ? kLetterRefuse : kLetterGood);
    if (const BoxFault* f = Fire(BoxFaultKind::kTrailing, block)) {
      const std::vector<uint8_t> trailing = f->bytes.empty() ? std::vector<uint8_t>{'x'} : f->bytes;
      reply.insert(reply.end(), trailing.begin(), trailing.end());
    }
    t.flash.insert(t.flash.end(), frame.begin(), frame.begin() + n);
    t.blocks = block;
    if (!Put(reply)) return;
  }
  if (const BoxFault* f = Fire(BoxFaultKind::kSilence, -1, BoxPhase::kClosing)) return Silence(f, "instead of the closing reply");
  if (!box_.SleepFor(cfg_.flashWriteMs)) return End(BoxResult::kError, "stopped or hung up while writing the flash");
  if (!Put({cfg_.closingReply})) return;
  Completed("flash written");
}

void CBox::Session::Download20() {
  uint32_t got = 0;
  std::vector<uint8_t> frame;
  for (int packet = 1; got < t.length; ++packet) {
    if (HangUpIf(packet) || ResetIf(packet)) return;
    uint8_t head[3];
    Rd rd = Read(head, 3);
    if (rd != Rd::kOk) return Lost(rd, "the length of packet " + std::to_string(packet));
    const uint32_t n = GetLe24(head);
    if (n == 0 || n > t.length - got || n > 0x10000)
      return End(BoxResult::kError, "packet " + std::to_string(packet) + " announces " + std::to_string(n) + " bytes");
    rd = ReadFrame(frame, static_cast<int>(n), packet);
    if (rd != Rd::kOk) return Lost(rd, "packet " + std::to_string(packet));
    if (const BoxFault* f = Fire(BoxFaultKind::kSilence, packet, BoxPhase::kBlock))
      return Silence(f, "after packet " + std::to_string(packet));
    uint32_t sum = ByteSum(frame.data(), static_cast<int>(n)) & 0xFFFFFF;
    if (Fire(BoxFaultKind::kWrongSum, packet)) sum = (sum + 1) & 0xFFFFFF;
    std::vector<uint8_t> reply;
    if (const BoxFault* f = Fire(BoxFaultKind::kNoise, packet)) reply = NoiseBytes(f);
    AppendLe24(reply, sum);
    if (!Put(reply)) return;
    uint8_t verdict = 0;
    rd = Read(&verdict, 1);
    if (rd != Rd::kOk) return Lost(rd, "the verdict on packet " + std::to_string(packet));
    if (verdict != kLetterGood)
      return End(BoxResult::kError, "packet " + std::to_string(packet) + (verdict == kLetterBad ? ": the PC answered 'N'" : ": no verdict"));
    t.flash.insert(t.flash.end(), frame.begin(), frame.end());
    got += n;
    t.blocks = packet;
    if (!Put({kLetterReady})) return;
  }
  Completed("all packets confirmed");
}

// The Download went through: the box keeps the image where an Upload of its
// kind reads it back. LinkMode 0x20 names no area (its Upload neither); the
// long forms by the descriptor's area byte.
void CBox::Session::Completed(std::string detail) {
  End(BoxResult::kDone, std::move(detail));
  if (t.result != BoxResult::kDone) return;  // a fault on the way: the areas stay as they were
  std::optional<uint8_t> area;
  if (t.linkMode != 0x20) {
    const uint8_t a = t.descriptor[t.linkMode == 0x40 ? 1 : 0];
    // A picture's descriptor begins 10 as a boot image's may; a boot image
    // is always 65536 bytes, a picture at most 65528.
    if (a == 0x10 && t.length != 0x10000) return;
    if (a >= 0x10 && a <= 0x1F) area = 0x1F;       // boot
    else if (a == 0x2F) area = 0x2F;               // data
    else if (a >= 0x40 && a <= 0x4F) area = 0x4F;  // program
    else if (a >= 0x70 && a <= 0x7F) area = 0x7F;  // the whole flash
    else if (a == 0x20) area = 0x20;               // key data
    else return;                                   // a channel list (80), or an area no Upload reads
  }
  std::vector<uint8_t> image = t.flash;
  if (const BoxFault* f = Fault(BoxFaultKind::kMisstore)) {
    // Stored wrongly, unseen on the line: the Download still reports done.
    const size_t from = static_cast<size_t>(f->offset);
    const size_t to = std::min(image.size(), from + static_cast<size_t>(std::max(1, f->count)));
    for (size_t i = from; i < to; ++i) image[i] ^= 0xFF;
    if (from < to) t.faultFired = true;
  }
  if (const BoxFault* f = Fault(BoxFaultKind::kShortArea)) {
    // An area smaller than the image: the rest is lost, unseen on the line.
    const size_t keep = static_cast<size_t>(std::max(0, f->count));
    if (keep < image.size()) {
      image.resize(keep);
      t.faultFired = true;
    }
  }
  box_.Keep(area, std::move(image));
}

void CBox::Session::Upload() {
  std::optional<std::vector<uint8_t>> image = box_.UploadImage(t.linkMode, t.area);
  if (!image) return End(BoxResult::kError, "no image for the requested area");
  Misread(*image);
  const std::vector<uint8_t>* area = &*image;
  t.length = static_cast<uint32_t>(area->size());
  if (const BoxFault* f = Fire(BoxFaultKind::kSilence, -1, BoxPhase::kRequest)) return Silence(f, "after the request");
  // The size record echoes the request's opening; only the size counts.
  std::vector<uint8_t> record{kLetterRequest, kLetterUpload};
  if (t.linkMode == 0x40) record.push_back(0x00);
  record.insert(record.end(), {t.area, 0xFF, 0xFF, 0xFF});
  AppendBe32(record, t.length);
  record.insert(record.end(), {0xFF, 0xFF});
  if (const BoxFault* f = Fire(BoxFaultKind::kExtraSizeByte)) record.push_back(f->bytes.empty() ? 0xFF : f->bytes[0]);
  if (const BoxFault* f = Fire(BoxFaultKind::kSplitRecord)) {
    // As a slow line delivers it: every byte a read of its own.
    for (size_t i = 0; i < record.size(); ++i) {
      if (i > 0 && !box_.SleepFor(f->silenceMs > 0 ? f->silenceMs : 20)) return End(BoxResult::kError, "stopped");
      if (!Put({record[i]})) return;
    }
    if (!SwitchSpeed()) return;
  } else if (!Put(record) || !SwitchSpeed()) {
    return;
  }
  if (const BoxFault* f = Fire(BoxFaultKind::kSilence, -1, BoxPhase::kStart)) return Silence(f, "after the size record");

  const int blocks = static_cast<int>(BlockCount(t.length));
  std::vector<uint8_t> out{kLetterAccept};
  if (blocks == 0 || cfg_.startApart) {
    if (!Put(out)) return;
    out.clear();
  }
  for (int block = 1; block <= blocks; ++block) {
    if (HangUpIf(block) || ResetIf(block)) return;
    if (const BoxFault* f = Fire(BoxFaultKind::kSilence, block, BoxPhase::kBlock)) {
      Put(out);  // a pending 'E' still goes out
      return Silence(f, "before block " + std::to_string(block));
    }
    if (const BoxFault* f = Fire(BoxFaultKind::kNoise, block)) {
      const auto noise = NoiseBytes(f);
      out.insert(out.begin(), noise.begin(), noise.end());
    }
    const size_t off = static_cast<size_t>(block - 1) * kBlockSize;
    const size_t n = std::min<size_t>(kBlockSize, area->size() - off);
    std::vector<uint8_t> data(area->begin() + static_cast<long>(off), area->begin() + static_cast<long>(off + n));
    uint32_t sum = ByteSum(data.data(), static_cast<int>(n));
    if (Fire(BoxFaultKind::kBadBlockSum, block)) sum += 1;
    data = Damage(std::move(data), block);
    out.insert(out.end(), data.begin(), data.end());
    AppendBe32(out, sum);
    if (!Put(out)) return;
    out.clear();
    // The PC's answer: 'K' for the next block, 'N' to stop; anything else is noise.
    uint8_t b = 0;
    do {
      const Rd rd = Read(&b, 1);
      if (rd != Rd::kOk) return Lost(rd, "the answer to block " + std::to_string(block));
    } while (b != kLetterGood && b != kLetterBad);
    if (b == kLetterBad) return End(BoxResult::kError, "the PC answered 'N' to block " + std::to_string(block));
    t.blocks = block;
  }
  End(BoxResult::kDone, "area sent");
}

void CBox::Session::Upload20() {
  std::optional<std::vector<uint8_t>> image = box_.UploadImage(t.linkMode, t.area);
  if (!image) return End(BoxResult::kError, "no image to send");
  Misread(*image);
  const std::vector<uint8_t>* area = &*image;
  if (area->size() > 0xFFFFFF) return End(BoxResult::kError, "the image is too large for a 3-byte size");
  t.length = static_cast<uint32_t>(area->size());
  if (const BoxFault* f = Fire(BoxFaultKind::kSilence, -1, BoxPhase::kRequest)) return Silence(f, "after the request");
  std::vector<uint8_t> record;
  AppendLe24(record, t.length);
  if (const BoxFault* f = Fire(BoxFaultKind::kExtraSizeByte)) record.push_back(f->bytes.empty() ? 0xFF : f->bytes[0]);
  if (!Put(record) || !SwitchSpeed()) return;
  uint8_t b = 0;
  do {
    const Rd rd = Read(&b, 1);
    if (rd != Rd::kOk) return Lost(rd, "'E'");
  } while (b != kLetterAccept);
  if (const BoxFault* f = Fire(BoxFaultKind::kSilence, -1, BoxPhase::kStart)) return Silence(f, "after the PC's 'E'");

  const size_t packetSize = static_cast<size_t>(std::clamp(cfg_.packetSize, 1, 0xFFFFFF));
  size_t off = 0;
  for (int packet = 1; off < area->size(); ++packet) {
    if (HangUpIf(packet) || ResetIf(packet)) return;
    if (const BoxFault* f = Fire(BoxFaultKind::kSilence, packet, BoxPhase::kBlock))
      return Silence(f, "before packet " + std::to_string(packet));
    const size_t n = std::min(packetSize, area->size() - off);
    std::vector<uint8_t> data(area->begin() + static_cast<long>(off), area->begin() + static_cast<long>(off + n));
    uint32_t sum = ByteSum(data.data(), static_cast<int>(n)) & 0xFFFFFF;
    if (Fire(BoxFaultKind::kBadBlockSum, packet)) sum = (sum + 1) & 0xFFFFFF;
    std::vector<uint8_t> out;
    if (const BoxFault* f = Fire(BoxFaultKind::kNoise, packet)) out = NoiseBytes(f);
    AppendLe24(out, static_cast<uint32_t>(n));
    data = Damage(std::move(data), packet);
    out.insert(out.end(), data.begin(), data.end());
    if (!Put(out)) return;
    uint8_t theirs[3];
    Rd rd = Read(theirs, 3);
    if (rd != Rd::kOk) return Lost(rd, "the PC's sum of packet " + std::to_string(packet));
    const bool good = GetLe24(theirs) == sum && !Fire(BoxFaultKind::kVerdictN, packet);
    if (!Put({good ? kLetterGood : kLetterBad})) return;
    if (!good) return End(BoxResult::kError, "packet " + std::to_string(packet) + ": answered 'N'");
    do {
      rd = Read(&b, 1);
      if (rd != Rd::kOk) return Lost(rd, "'F' after packet " + std::to_string(packet));
    } while (b != kLetterReady);
    off += n;
    t.blocks = packet;
  }
  End(BoxResult::kDone, "area sent");
}

void CBox::Run() {
  loaderId_.store(std::this_thread::get_id());
  if (!cfg_.loader) {
    while (!stop_.load() && Pump(10) != Rd::kGone) {
    }
  } else {
    int served = 0;
    bool restarted = false;
    for (int index = 0; !stop_.load() && !gone_.load(); ++index) {
      Session s(*this, index, restarted);
      s.Serve();
      if (s.booted) {
        // The firmware runs until the power goes off and on again; without a
        // switch, for good.
        if (powerFd_ < 0) {
          Quiet(0);
          break;
        }
        restarted = false;
        --index;
        continue;
      }
      if (!s.started && s.t.result == BoxResult::kPending) break;  // stopped before any request
      if (s.t.result == BoxResult::kPending) s.t.result = BoxResult::kError;
      Publish(std::move(s.t));
      restarted = s.reset;
      if (s.quietMs >= 0) Quiet(s.quietMs);
      // A reset is not a transfer served: the box starts again as at power-on.
      if (!s.reset) ++served;
      if (cfg_.transfers > 0 && served >= cfg_.transfers) break;
      // What the PC still sends for the transfer that ended is not the start
      // of the next: the box starts again (and announces itself) once the
      // line has been still for a moment, as a loader does after its reboot.
      Quiet(-100);
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  finished_ = true;
  cv_.notify_all();
}


}  // namespace kelvane::box
