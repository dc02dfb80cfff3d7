// Emulated side of the sm_90a feature primitives (included by
// device_emulated.h). Each primitive forwards to the emulator's feature models
// (emulator/include/velmar_emu/sm90.h); the comments on the sm90 side
// (device_sm90_features.h) say who must call each one and what it orders.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <cute/arch/mma_sm90_desc.hpp>
#include <cutlass/numeric_types.h>
#include <vector_types.h>

#include "velmar_emu/sm90.h"

namespace velmar::dev {

namespace detail {
template <class Element>
constexpr emu::sm90::Elem elem_of() {
  static_assert(std::is_same_v<Element, cutlass::bfloat16_t> || std::is_same_v<Element, cutlass::half_t>,
                "warpgroup MMA element must be cutlass::bfloat16_t or cutlass::half_t");
  return std::is_same_v<Element, cutlass::bfloat16_t> ? emu::sm90::Elem::BF16 : emu::sm90::Elem::F16;
}
}  // namespace detail

// ---- shared-memory stores and loads (one thread; generic proxy) -------------
VELMAR_DEVICE void st_shared_v4(uint32_t addr, uint32_t x, uint32_t y, uint32_t z, uint32_t w,
                                SrcLoc at = SrcLoc::here()) {
  const uint32_t v[4] = {x, y, z, w};
  emu::sm90::st_shared(addr, v, 16, at);
}
VELMAR_DEVICE void st_shared_v2(uint32_t addr, uint32_t x, uint32_t y, SrcLoc at = SrcLoc::here()) {
  const uint32_t v[2] = {x, y};
  emu::sm90::st_shared(addr, v, 8, at);
}
VELMAR_DEVICE void st_shared_v1(uint32_t addr, uint32_t x, SrcLoc at = SrcLoc::here()) {
  emu::sm90::st_shared(addr, &x, 4, at);
}
VELMAR_DEVICE uint4 ld_shared_v4(uint32_t addr, SrcLoc at = SrcLoc::here()) {
  uint32_t v[4];
  emu::sm90::ld_shared(addr, v, 16, at);
  return uint4{v[0], v[1], v[2], v[3]};
}
VELMAR_DEVICE uint2 ld_shared_v2(uint32_t addr, SrcLoc at = SrcLoc::here()) {
  uint32_t v[2];
  emu::sm90::ld_shared(addr, v, 8, at);
  return uint2{v[0], v[1]};
}

// ---- asynchronous copies (one thread) --------------------------------------
VELMAR_DEVICE void cp_async_16(uint32_t smem_dst, const void* gmem_src, SrcLoc at = SrcLoc::here()) {
  emu::sm90::cp_async_16(smem_dst, gmem_src, 16, at);
}
VELMAR_DEVICE void cp_async_16_zfill(uint32_t smem_dst, const void* gmem_src, int src_bytes,
                                     SrcLoc at = SrcLoc::here()) {
  emu::sm90::cp_async_16(smem_dst, gmem_src, src_bytes, at);
}
VELMAR_DEVICE void cp_async_commit() { emu::sm90::cp_async_commit(); }
template <int N>
VELMAR_DEVICE void cp_async_wait(SrcLoc at = SrcLoc::here()) {
  static_assert(N >= 0, "cp.async.wait_group needs N >= 0");
  if constexpr (N == 0)
    emu::sm90::cp_async_wait_all(at);
  else
    emu::sm90::cp_async_wait_group(N, at);
}
VELMAR_DEVICE void fence_proxy_async_shared(SrcLoc at = SrcLoc::here()) {
  emu::sm90::fence_proxy_async_shared(at);
}

// ---- warpgroup MMA (all 128 threads of a warpgroup) ------------------------
VELMAR_DEVICE void wgmma_fence(SrcLoc at = SrcLoc::here()) { emu::sm90::wgmma_fence(at); }
VELMAR_DEVICE void wgmma_commit() { emu::sm90::wgmma_commit(); }
template <int N>
VELMAR_DEVICE void wgmma_wait(SrcLoc at = SrcLoc::here()) {
  static_assert(N >= 0 && N <= 7, "wgmma.wait_group: N must be in [0, 7]");
  emu::sm90::wgmma_wait(N, at);
}
// A compiler-ordering fence on the GPU; each emulated thread runs its code in
// program order, so there is nothing to do.
template <class T, int N>
VELMAR_DEVICE void wgmma_fence_operand(T (&)[N]) {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, uint32_t>, "32-bit operand registers");
}

template <class Element>
VELMAR_DEVICE void wgmma_m64n64k16_ss(uint64_t desc_a, uint64_t desc_b, float (&d)[32], bool accumulate,
                                      SrcLoc at = SrcLoc::here()) {
  emu::sm90::wgmma_m64n64k16_ss(detail::elem_of<Element>(), desc_a, desc_b, d, accumulate, at);
}
template <class Element>
VELMAR_DEVICE void wgmma_m64n256k16_rs(const uint32_t (&a)[4], uint64_t desc_b, float (&d)[128], bool accumulate,
                                       SrcLoc at = SrcLoc::here()) {
  emu::sm90::wgmma_m64n256k16_rs(detail::elem_of<Element>(), a, desc_b, d, accumulate, at);
}

// ---- 8-bit float widening (one thread) --------------------------------------
template <class Element>
VELMAR_DEVICE uint32_t cvt_e4m3x2(uint16_t bits) {
  return emu::sm90::cvt_e4m3x2(detail::elem_of<Element>(), bits);
}

namespace detail {
// prmt.b32 d, a, 0, sel (default mode): result byte i is byte sel_i & 7 of
// {0, a}, or that byte's sign replicated when sel_i & 8.
constexpr uint32_t prmt_with_zero(uint32_t a, uint32_t sel) {
  uint32_t r = 0;
  for (int i = 0; i < 4; ++i) {
    const uint32_t s = (sel >> (4 * i)) & 0xF;
    uint32_t byte = (s & 7) < 4 ? (a >> (8 * (s & 7))) & 0xFF : 0;
    if (s & 8) byte = (byte & 0x80) ? 0xFF : 0;
    r |= byte << (8 * i);
  }
  return r;
}
// One bf16 of mul.rn.bf16x2: the exact product (a double holds it), rounded
// once to nearest even with subnormals kept; a NaN gives the canonical 0x7FFF.
inline uint16_t mul_bf16_rn(uint16_t a, uint16_t b) {
  const auto value = [](uint16_t x) {
    float f;
    const uint32_t u = static_cast<uint32_t>(x) << 16;
    std::memcpy(&f, &u, 4);
    return static_cast<double>(f);
  };
  const double p = value(a) * value(b);
  if (std::isnan(p)) return 0x7FFF;
  const uint16_t sign = std::signbit(p) ? 0x8000 : 0;
  const double m = std::fabs(p);
  if (m == 0) return sign;
  if (std::isinf(m)) return sign | 0x7F80;
  const int quantum = std::max(std::ilogb(m), -126) - 7;  // bf16 spacing at m (2^-133 below the normals)
  const double r = std::ldexp(std::nearbyint(std::ldexp(m, -quantum)), quantum);
  if (r >= 0x1p128) return sign | 0x7F80;
  const float f = static_cast<float>(r);  // exact: r is a bf16 value
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return static_cast<uint16_t>(sign | (u >> 16));
}
inline uint32_t mul_bf16x2_rn(uint32_t a, uint32_t b) {
  return mul_bf16_rn(static_cast<uint16_t>(a), static_cast<uint16_t>(b)) |
         (static_cast<uint32_t>(mul_bf16_rn(static_cast<uint16_t>(a >> 16), static_cast<uint16_t>(b >> 16))) << 16);
}
}  // namespace detail

// Four e4m3 codes to four Elements, the same bits as the sm90 side: f16 two
// cvt_e4m3x2; bf16 the operations of VELMAR_PTX_WIDEN_E4M3X4_BF16 one by one.
template <class Element>
VELMAR_DEVICE void widen_e4m3x4(uint32_t codes, uint32_t& lo, uint32_t& hi) {
  if constexpr (!std::is_same_v<Element, cutlass::bfloat16_t>) {
    lo = cvt_e4m3x2<Element>(static_cast<uint16_t>(codes & 0xFFFFu));
    hi = cvt_e4m3x2<Element>(static_cast<uint16_t>(codes >> 16));
  } else {
    constexpr uint32_t kTwoPow120 = 0x7B807B80u;
    lo = detail::mul_bf16x2_rn((detail::prmt_with_zero(codes, 0x9180) << 4) & 0x87F087F0u, kTwoPow120);
    hi = detail::mul_bf16x2_rn((detail::prmt_with_zero(codes, 0xB3A2) << 4) & 0x87F087F0u, kTwoPow120);
  }
}

// ---- stmatrix (all 32 lanes of a warp) -------------------------------------
VELMAR_DEVICE void stmatrix_x4(uint32_t row_addr, uint32_t r0, uint32_t r1, uint32_t r2, uint32_t r3,
                               SrcLoc at = SrcLoc::here()) {
  emu::sm90::stmatrix_x4(row_addr, r0, r1, r2, r3, at);
}

// ---- math (one thread) -----------------------------------------------------
// An operand read from registers of an MMA in flight is a fault (the
// instructions return a canonical NaN, which would drop the MMA's name).
VELMAR_DEVICE float exp2_approx(float x, SrcLoc at = SrcLoc::here()) {
  emu::check_register_value(&x, 4, "ex2.approx", at);
  return emu::sm90::exp2_approx(x);
}
VELMAR_DEVICE float log2_approx(float x, SrcLoc at = SrcLoc::here()) {
  emu::check_register_value(&x, 4, "lg2.approx", at);
  return emu::sm90::log2_approx(x);
}
VELMAR_DEVICE float expf_accurate(float x) { return std::exp(x); }
VELMAR_DEVICE float logf_accurate(float x) { return std::log(x); }

}  // namespace velmar::dev
