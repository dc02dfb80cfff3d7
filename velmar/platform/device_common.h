// Primitives defined the same way on both backends: element conversion and
// the encoding of shared-memory matrix descriptors (CuTe's GmmaDescriptor).
#pragma once

#include <cstdint>

#include <cute/arch/mma_sm90_desc.hpp>
#include <cutlass/numeric_types.h>

#include "velmar/platform/config.h"

namespace velmar::dev {

// Any thread: float -> Element, round to nearest even.
template <class Element>
VELMAR_DEVICE Element to_element(float x) {
  return Element(x);
}

// Any thread: two floats -> two Elements packed in 32 bits, `lo` in bits 0..15.
template <class Element>
VELMAR_DEVICE uint32_t pack_float2(float lo, float hi) {
  const Element a(lo), b(hi);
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
