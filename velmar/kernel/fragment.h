// Register-fragment helpers shared by the stages of the attention kernel.
//
// Warpgroup-MMA fp32 accumulator layout: value v of slot s (thread within the
// warpgroup) holds row r0 + 8 * ((v >> 1) & 1) and column
// 8 * (v >> 2) + 2 * (s % 4) + (v & 1), with r0 = 16 * (s / 32) + (s % 32) / 4.
// The four slots with equal s / 4 (a quad) share their two rows.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

#include "velmar/platform/device.h"

namespace flash {

inline constexpr float kNegInf = -std::numeric_limits<float>::infinity();
inline constexpr float kPosInf = std::numeric_limits<float>::infinity();

// Fragment coordinates of value v (compile-time after unrolling).
VELMAR_HOST_DEVICE constexpr int frag_row_half(int v) { return (v >> 1) & 1; }
VELMAR_HOST_DEVICE constexpr int frag_col_group(int v) { return v >> 2; }
VELMAR_HOST_DEVICE constexpr int frag_col_odd(int v) { return v & 1; }

// Rows and column offset of a slot.
VELMAR_DEVICE int frag_row0(int slot) { return 16 * (slot / 32) + (slot % 32) / 4; }
VELMAR_DEVICE int frag_col0(int slot) { return 2 * (slot % 4); }

VELMAR_DEVICE uint32_t float_as_bits(float x) {
  uint32_t u;
  std::memcpy(&u, &x, sizeof(u));
  return u;
}
VELMAR_DEVICE float bits_as_float(uint32_t u) {
  float x;
  std::memcpy(&x, &u, sizeof(x));
  return x;
}

}  // namespace flash
