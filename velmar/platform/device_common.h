// Primitives defined the same way on both backends: element conversion and
// the encoding of shared-memory matrix descriptors (CuTe's GmmaDescriptor).
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include <cute/arch/mma_sm90_desc.hpp>
#include <cutlass/numeric_types.h>

#include "velmar/platform/config.h"

namespace velmar::dev {

// Any thread: float -> Element, round to nearest even.
template <class Element>
VELMAR_DEVICE Element to_element(float x) {
#if defined(VELMAR_BACKEND_EMULATED)
  // CUTLASS's host float -> half conversion shifts a signed 1 by 31 for
  // magnitudes in [2^-45, 2^-44) (undefined behaviour). Every magnitude up to
  // 2^-25, half the smallest fp16 subnormal, rounds to a signed zero, so
  // those never reach it.
  if constexpr (std::is_same_v<Element, cutlass::half_t>) {
    if (std::fabs(x) <= 0x1p-25f) return Element::bitcast(std::signbit(x) ? 0x8000 : 0x0000);
  }
#endif
  return Element(x);
}

// Any thread: two floats -> two Elements packed in 32 bits, `lo` in bits 0..15.
template <class Element>
VELMAR_DEVICE uint32_t pack_float2(float lo, float hi) {
  const Element a = to_element<Element>(lo), b = to_element<Element>(hi);
  return static_cast<uint32_t>(a.raw()) | (static_cast<uint32_t>(b.raw()) << 16);
}

// Any thread: 128B-swizzle shared-memory matrix descriptor, base_offset 0.
VELMAR_HOST_DEVICE uint64_t make_smem_desc_sw128(uint32_t addr, uint32_t lbo_bytes, uint32_t sbo_bytes) {
  cute::GmmaDescriptor desc;
  desc.bitfield.start_address_ = static_cast<uint16_t>((addr & 0x3FFFF) >> 4);
  desc.bitfield.leading_byte_offset_ = static_cast<uint16_t>(lbo_bytes >> 4);
  desc.bitfield.stride_byte_offset_ = static_cast<uint16_t>(sbo_bytes >> 4);
  desc.bitfield.base_offset_ = 0;
  desc.bitfield.layout_type_ = static_cast<uint8_t>(cute::SM90::GMMA::LayoutType::B128);
  return desc.desc_;
}

}  // namespace velmar::dev
