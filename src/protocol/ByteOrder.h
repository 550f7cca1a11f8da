#pragma once
#include <cstdint>
#include <vector>

#include "protocol/Protocol.h"

namespace kelvane {

// Lengths and sums on the line: 4 bytes big-endian in LinkMode 0x30/0x40,
// 3 bytes little-endian (the low 24 bits) in LinkMode 0x20.
constexpr uint32_t GetBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
constexpr uint32_t GetLe24(const uint8_t* p) { return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16); }

constexpr void PutBe32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}
constexpr void PutLe24(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v >> 16);
}

inline void AppendBe32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  PutBe32(b, v);
  out.insert(out.end(), b, b + 4);
}
inline void AppendLe24(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[3];
  PutLe24(b, v);
  out.insert(out.end(), b, b + 3);
}

// The number of kBlockSize blocks `length` bytes take, the last one short.
constexpr uint32_t BlockCount(uint64_t length) {
  return static_cast<uint32_t>(length / kBlockSize + (length % kBlockSize != 0 ? 1 : 0));
}

}  // namespace kelvane
