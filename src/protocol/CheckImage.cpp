#include "protocol/CheckImage.h"

#include "image/ImageFile.h"
#include "protocol/Protocol.h"

namespace kelvane {

namespace {

// Reads exactly n bytes at an absolute offset; false on an error or when the
// file ends first.
bool ReadAt(CImageFile& file, uint64_t offset, uint8_t* buf, int n) {
  return file.Seek(offset) && file.Read(buf, n) == n;
}

// The first n bytes, missing ones left as 00 (a short file cannot hold a mark
// or the channel-list magic); false on an error.
bool ReadFirst(CImageFile& file, uint8_t* buf, int n) {
  for (int i = 0; i < n; ++i) buf[i] = 0;
  return file.Seek(0) && file.Read(buf, n) >= 0;
}

// Records why a check failed; always false.
bool Refuse(const char** refusal, const char* why) {
  if (refusal && !*refusal) *refusal = why;
  return false;
}

constexpr const char* kUnreadable = "the file cannot be read where the check looks";
constexpr const char* kNoKeyMark = "the file must begin with the key-data mark BA B0 or 82 02";

bool HasKeyMark(CImageFile& file, bool& ok) {
  uint8_t m[2];
  ok = ReadFirst(file, m, 2);
  return ok && ((m[0] == 0xBA && m[1] == 0xB0) || (m[0] == 0x82 && m[1] == 0x02));
}

bool InRange(uint8_t v, uint8_t lo, uint8_t hi) { return v >= lo && v <= hi; }

// LinkMode 0x20: four descriptor bytes, copied from the file unchanged.
bool CheckShort(int kind, CImageFile& file, uint64_t n, uint8_t desc[5], const char** why) {
  switch (kind) {
    case kBootOnly:
      if (n != 0x2000) return Refuse(why, "Boot Only takes exactly 8192 bytes in LinkMode 0x20");
      return ReadAt(file, 0x1FD0, desc, 4) || Refuse(why, kUnreadable);
    case kProgramOnly:
      // A file shorter than its descriptor has nowhere to read it from.
      if (n < 4) return Refuse(why, "shorter than its 4-byte descriptor");
      if (n > 0xF0000) return Refuse(why, "Program Only takes at most 983040 bytes in LinkMode 0x20");
      if (n == 0x2000) return Refuse(why, "an 8192-byte file is a boot image in LinkMode 0x20");
      return ReadAt(file, n - 4, desc, 4) || Refuse(why, kUnreadable);
    case kKeyData: {
      bool ok;
      if (!HasKeyMark(file, ok)) return Refuse(why, ok ? kNoKeyMark : kUnreadable);
      if (n != 0x4000) return Refuse(why, "KeyData takes exactly 16384 bytes in LinkMode 0x20");
      desc[0] = 0x37, desc[1] = 0x22, desc[2] = 0x72, desc[3] = 0x01;
      return true;
    }
    default:  // Data Only, Program All, SatcoDX, Still Image, no selection
      return Refuse(why, "LinkMode 0x20 takes no Data Only, Program All, SatcoDX or Still Image");
  }
}

// LinkMode 0x30 (4 bytes, area byte first) and 0x40 (5 bytes, area byte second).
bool CheckLong(bool five, int kind, CImageFile& file, uint64_t n, uint8_t desc[5], const char** why) {
  const int len = five ? 5 : 4;
  const int area = five ? 1 : 0;
  // The descriptor window: the len bytes that end 8 bytes before the end point
  // e (e - 11 .. e - 8, or e - 12 .. e - 8), so the area byte is always at e - 11.
  auto window = [&](uint64_t e) {
    return ReadAt(file, e - 7 - static_cast<uint64_t>(len), desc, len) || Refuse(why, kUnreadable);
  };
  // A fixed descriptor: the area byte and its three bytes.
  auto fixed = [&](uint8_t a, uint8_t b1, uint8_t b2, uint8_t b3) {
    desc[area] = a, desc[area + 1] = b1, desc[area + 2] = b2, desc[area + 3] = b3;
    return true;
  };
  constexpr const char* kBootArea = "the area byte at offset 0xFFF5 must lie in 0x10..0x1F";
  switch (kind) {
    case kBootOnly:
      if (n != 0x10000) return Refuse(why, "Boot Only takes exactly 65536 bytes");
      return window(0x10000) && (InRange(desc[area], 0x10, 0x1F) || Refuse(why, kBootArea));
    case kDataOnly: {
      if (n != 0x20000 && n != 0x40000 && n != 0x80000)
        return Refuse(why, "Data Only takes 131072, 262144 or 524288 bytes");
      uint8_t head[2];
      return (ReadAt(file, 0, head, 2) || Refuse(why, kUnreadable)) && fixed(0x2F, 0xFF, 0xF0, head[1]);
    }
    case kProgramOnly:
      if (n < 7u + static_cast<uint64_t>(len)) return Refuse(why, "shorter than its descriptor");
      return window(n) &&
             (InRange(desc[area], 0x40, 0x4F) || Refuse(why, "the area byte 11 bytes before the end must lie in 0x40..0x4F"));
    case kProgramAll:
      if (n != 0x100000 && n != 0x200000) return Refuse(why, "Program All takes 1048576 or 2097152 bytes");
      if (!window(0x10000)) return false;
      if (!InRange(desc[area], 0x10, 0x1F)) return Refuse(why, kBootArea);
      desc[area] |= 0x70;
      return true;
    case kSatcoDX: {
      uint8_t magic[7];
      static constexpr uint8_t kMagic[7] = {'S', 'A', 'T', 'C', 'O', 'D', 'X'};
      if (!ReadFirst(file, magic, 7)) return Refuse(why, kUnreadable);
      for (int i = 0; i < 7; ++i)
        if (magic[i] != kMagic[i]) return Refuse(why, "a channel list must begin with SATCODX");
      return fixed(0x80, 0, 0, 0);
    }
    case kStillImage:
      if (n > 0xFFF8) return Refuse(why, "Still Image takes at most 65528 bytes");
      return fixed(0x10, 0, 0, 0);
    case kKeyData: {
      bool ok;
      if (!HasKeyMark(file, ok)) return Refuse(why, ok ? kNoKeyMark : kUnreadable);
      if (n != 0x4000 && n != 0x10000) return Refuse(why, "KeyData takes 16384 or 65536 bytes");
      return fixed(0x20, 0, 0, 0);
    }
    default:
      return Refuse(why, "no kind selected");
  }
}

}  // namespace

bool CheckImage(uint8_t linkMode, int kind, CImageFile& file, uint8_t desc[5], const char** refusal) {
  const char* why = nullptr;
  const int64_t length = file.Length();
  bool ok = false;
  if (length < 0) {
    why = kUnreadable;
  } else {
    const uint64_t n = static_cast<uint64_t>(length);
    if (linkMode == 0x20)
      ok = CheckShort(kind, file, n, desc, &why);
    else if (linkMode == 0x30 || linkMode == 0x40)
      ok = CheckLong(linkMode == 0x40, kind, file, n, desc, &why);
    else
      why = "no such LinkMode";
  }
  // The sender reads the file from here on: back to the start, whatever the verdict.
  if (!file.Seek(0) && ok) {
    ok = false;
    why = kUnreadable;
  }
  if (refusal) *refusal = ok ? nullptr : why;
  return ok;
}

}  // namespace kelvane
