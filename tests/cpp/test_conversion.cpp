// Round-to-nearest-even conversion of the emulated device primitives
// (the rounding of P and of the output), against bit patterns worked out by
// hand (and checked with numpy and torch), around the fp16 subnormal range where the emulated side takes its
// own path.
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "velmar/platform/device.h"

namespace {

struct Case {
  float x;
  uint16_t half_bits;
  uint16_t bf16_bits;
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();

const Case kCases[] = {
    {0.0f, 0x0000, 0x0000},
    {-0.0f, 0x8000, 0x8000},
    {1.0f, 0x3c00, 0x3f80},
    {-2.5f, 0xc100, 0xc020},
    {1.0f / 3.0f, 0x3555, 0x3eab},
    {0x1p-45f, 0x0000, 0x2900},             // inside [2^-45, 2^-44): fp16 rounds to zero
    {-0x1.8p-45f, 0x8000, 0xa940},
    {0x1p-25f, 0x0000, 0x3300},             // half the smallest fp16 subnormal: tie to even, zero
    {0x1.000002p-25f, 0x0001, 0x3300},      // just above: the smallest subnormal
    {0x1p-24f, 0x0001, 0x3380},             // smallest fp16 subnormal
    {0x1.8p-24f, 0x0002, 0x33c0},           // tie between subnormals 1 and 2: even
    {0x1p-14f, 0x0400, 0x3880},             // smallest normal fp16
    {65504.0f, 0x7bff, 0x4780},             // largest finite fp16
    {65520.0f, 0x7c00, 0x4780},             // rounds to infinity in fp16
    {std::numeric_limits<float>::infinity(), 0x7c00, 0x7f80},
};

TEST(Conversion, RoundToNearestEvenBitPatterns) {
  for (const Case& c : kCases) {
    EXPECT_EQ(velmar::dev::to_element<cutlass::half_t>(c.x).raw(), c.half_bits) << c.x;
    EXPECT_EQ(velmar::dev::to_element<cutlass::bfloat16_t>(c.x).raw(), c.bf16_bits) << c.x;
    const uint32_t packed = velmar::dev::pack_float2<cutlass::half_t>(c.x, -c.x);
    EXPECT_EQ(packed & 0xffff, c.half_bits) << c.x;
    EXPECT_EQ(packed >> 16, uint16_t(c.half_bits ^ 0x8000)) << c.x;
  }
}

TEST(Conversion, NaNStaysNaN) {
  EXPECT_TRUE(std::isnan(float(velmar::dev::to_element<cutlass::half_t>(kNaN))));
  EXPECT_TRUE(std::isnan(float(velmar::dev::to_element<cutlass::bfloat16_t>(kNaN))));
}

// Widening of e4m3 codes against CUTLASS's host conversions, bit for bit over
// all 256 codes in both pair positions (code c beside code 255 - c).
template <class Element>
void expect_e4m3_pairs_match_cutlass() {
  for (int c = 0; c < 256; ++c) {
    const uint8_t lo = static_cast<uint8_t>(c), hi = static_cast<uint8_t>(255 - c);
    const uint32_t got = velmar::dev::cvt_e4m3x2<Element>(static_cast<uint16_t>(lo | (hi << 8)));
    const auto want = [](uint8_t code) {
      return static_cast<uint32_t>(Element(float(cutlass::float_e4m3_t::bitcast(code))).raw());
    };
    EXPECT_EQ(got & 0xFFFF, want(lo)) << "code 0x" << std::hex << c;
    EXPECT_EQ(got >> 16, want(hi)) << "code 0x" << std::hex << (255 - c);
  }
}

TEST(Conversion, E4m3ToHalfMatchesCutlass) { expect_e4m3_pairs_match_cutlass<cutlass::half_t>(); }
TEST(Conversion, E4m3ToBfloat16MatchesCutlass) { expect_e4m3_pairs_match_cutlass<cutlass::bfloat16_t>(); }

}  // namespace
