#include <gtest/gtest.h>

#include <vector>

#include "protocol/ByteOrder.h"

namespace kelvane {
namespace {

// Lengths and sums as the box reads and writes them.
TEST(ByteOrder, LineFormsOfLengthsAndSums) {
  struct Case {
    uint32_t value;
    std::vector<uint8_t> be32, le24;
  } cases[] = {
      {0, {0, 0, 0, 0}, {0, 0, 0}},
      {0x00012345, {0x00, 0x01, 0x23, 0x45}, {0x45, 0x23, 0x01}},
      {0x00FFFFFF, {0x00, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF}},
      // A sum past 24 bits goes out in 3 bytes as its low 24 bits.
      {0x12345678, {0x12, 0x34, 0x56, 0x78}, {0x78, 0x56, 0x34}},
      {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    uint8_t be[4], le[3];
    PutBe32(be, c.value);
    PutLe24(le, c.value);
    EXPECT_EQ(std::vector<uint8_t>(be, be + 4), c.be32) << std::hex << c.value;
    EXPECT_EQ(std::vector<uint8_t>(le, le + 3), c.le24) << std::hex << c.value;
    EXPECT_EQ(GetBe32(c.be32.data()), c.value);
    EXPECT_EQ(GetLe24(c.le24.data()), c.value & 0xFFFFFF);

    std::vector<uint8_t> appended = {0xAA};
    AppendBe32(appended, c.value);
    AppendLe24(appended, c.value);
    std::vector<uint8_t> want = {0xAA};
    want.insert(want.end(), c.be32.begin(), c.be32.end());
    want.insert(want.end(), c.le24.begin(), c.le24.end());
    EXPECT_EQ(appended, want);
  }
}

TEST(ByteOrder, BlockCountTakesAShortLastBlock) {
  struct Case {
    uint64_t length;
    uint32_t blocks;
  } cases[] = {
      {0, 0}, {1, 1}, {2047, 1}, {2048, 1}, {2049, 2}, {4096, 2}, {0x100000, 512}, {0x100001, 513},
      // The largest length a request can announce does not overflow.
      {0xFFFFFFFF, 0x200000},
  };
  for (const auto& c : cases) EXPECT_EQ(BlockCount(c.length), c.blocks) << c.length;
}

}  // namespace
}  // namespace kelvane
