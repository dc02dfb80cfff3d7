// Pure parts of the sm_90a feature models: descriptor decoding and checking,
// operand gathers through the 128-byte swizzle, accumulator fragment
// gather/scatter, the dense m64nNk16 arithmetic, and ex2/lg2.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "velmar_emu/sm90.h"

namespace velmar::emu::sm90 {

// Each address field holds 14 bits in units of 16 bytes, so the shift by 4 turns it into a byte
// offset: a start field of 0x40 becomes 1024. Bits that belong to no decoded field are kept in
// reserved, which lets check_desc refuse them instead of losing them silently.
SmemDesc decode_desc(uint64_t d) {
  SmemDesc s;
  s.start = static_cast<uint32_t>(d & 0x3FFF) << 4;
  s.lbo = static_cast<uint32_t>((d >> 16) & 0x3FFF) << 4;
  s.sbo = static_cast<uint32_t>((d >> 32) & 0x3FFF) << 4;
  s.base_offset = static_cast<uint32_t>((d >> 49) & 7);
  s.layout_type = static_cast<uint32_t>(d >> 62);
  constexpr uint64_t kFields = 0x3FFFull | (0x3FFFull << 16) | (0x3FFFull << 32) | (7ull << 49) |
                               (3ull << 62);
  s.reserved = d & ~kFields;
  return s;
}

namespace {
std::string format(const char* fmt, unsigned long long a, unsigned long long b = 0,
                   unsigned long long c = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, a, b, c);
  return buf;
}
}  // namespace

// Returns an empty string when the operand can be modelled, otherwise a message for the first rule
// that fails. The footprint test comes last because its arithmetic relies on the alignment and
// stride rules checked before it.
std::string check_desc(uint64_t desc, Major major, int rows, std::size_t window_bytes) {
  const SmemDesc s = decode_desc(desc);
  if (s.layout_type != 1)
    return format("descriptor 0x%016llx: layout type %llu is not modelled (only 1 = 128B swizzle)",
                  desc, s.layout_type);
  if (s.base_offset != 0)
    return format("descriptor 0x%016llx: base_offset %llu is not modelled (pattern must start "
                  "1024-aligned, base_offset 0)",
                  desc, s.base_offset);
  if (s.reserved != 0)
    return format("descriptor 0x%016llx: reserved bits 0x%016llx are set (bits 14-15 set means a "
                  "carry out of the start address field)",
                  desc, s.reserved);
  const uint32_t in_pattern = s.start & 0x3FF;
  // A K-major row of the pattern is 128 bytes and an operand uses 16 elements of 2 bytes, so it
  // may begin at offset 0, 32, 64 or 96. MN-major operands must begin exactly on the pattern.
  if (major == Major::K ? (in_pattern & ~0x60u) != 0 : in_pattern != 0)
    return format("descriptor 0x%016llx: start 0x%llx is not on a K-block of a 1024-aligned SW128 "
                  "pattern (offset %llu inside the pattern)",
                  desc, s.start, in_pattern);
  if (s.sbo == 0 || s.sbo % 1024 != 0)
    return format("descriptor 0x%016llx: SBO %llu is not a nonzero multiple of 1024 (non-canonical "
                  "SW128 layout)",
                  desc, s.sbo);
  uint64_t end;  // one past the last byte of the footprint
  if (major == Major::K) {
    if (rows % 8 != 0) return format("K-major operand of %llu rows (need a multiple of 8)", rows);
    // Start is rounded down so that the whole 1024-byte pattern counts, whichever K-block is used.
    // With 64 rows, SBO 1024 and start 0x20 the end is 7 * 1024 + 1024 = 8192.
    end = (s.start & ~0x3FFu) + uint64_t(s.sbo) * (rows / 8 - 1) + 1024;
  } else {
    if (rows % 64 != 0) return format("MN-major operand of %llu rows (need a multiple of 64)", rows);
    // With exactly 64 rows LBO is multiplied by zero, both here and in operand_addr, so its value
    // is not checked.
    if (rows > 64 && (s.lbo == 0 || s.lbo % 1024 != 0))
      return format("descriptor 0x%016llx: LBO %llu is not a nonzero multiple of 1024 "
                    "(non-canonical MN-major SW128 layout)",
                    desc, s.lbo);
    // k 0-7 lie in one pattern and k 8-15 lie SBO bytes further on. For 128 rows, start 0, LBO
    // 2048 and SBO 1024 the end is 2048 + 1024 + 1024 = 4096.
    end = s.start + uint64_t(s.lbo) * (rows / 64 - 1) + s.sbo + 1024;
  }
  if (end > window_bytes)
    return format("descriptor 0x%016llx: operand footprint ends at 0x%llx, beyond the shared "
                  "window of %llu bytes",
                  desc, end, window_bytes);
  return {};
}

// Builds the linear byte address first and swizzles the complete sum, start included. In K-major
// with start 0 and SBO 1024, r = 9 and k = 3 give 128 + 1024 + 6 = 1158 before the swizzle.
uint32_t operand_addr(const SmemDesc& d, Major major, int r, int k) {
  uint32_t L;
  if (major == Major::K)
    L = d.start + 128u * (r % 8) + d.sbo * (r / 8) + 2u * k;
  else
    L = d.start + 2u * (r % 64) + d.lbo * (r / 64) + 128u * (k % 8) + d.sbo * (k / 8);
  return swizzle128(L);
}

namespace {
struct HalfTable {
  float v[65536];
  HalfTable() {
    for (uint32_t h = 0; h < 65536; ++h) {
      const uint32_t sign = (h >> 15) & 1, exp = (h >> 10) & 31, man = h & 1023;
      float f;
      // Zero and subnormals share this branch, as neither has the implicit leading 1. Normal
      // values add it as 1024, so 0x3C00 gives 1024 * 2^(15 - 25) = 1.
      if (exp == 0)
        f = std::ldexp(static_cast<float>(man), -24);
      else if (exp == 31)
        f = man ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
      else
        f = std::ldexp(static_cast<float>(man | 1024), static_cast<int>(exp) - 25);
      v[h] = sign ? -f : f;
    }
  }
};
const HalfTable& half_table() {
  // Built on first use and then shared; initialisation of a local static is thread-safe.
  static const HalfTable t;
  return t;
}
inline float bf16_to_float(uint16_t b) {
  const uint32_t u = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
// Eight consecutive 16-bit elements at p to floats.
inline void load8(Elem e, const unsigned char* p, float* out, std::ptrdiff_t stride) {
  uint16_t h[8];
  std::memcpy(h, p, 16);
  if (e == Elem::BF16) {
    for (int i = 0; i < 8; ++i) out[i * stride] = bf16_to_float(h[i]);
  } else {
    const float* t = half_table().v;
    for (int i = 0; i < 8; ++i) out[i * stride] = t[h[i]];
  }
}
}  // namespace

float elem_to_float(Elem e, uint16_t bits) {
  return e == Elem::BF16 ? bf16_to_float(bits) : half_table().v[bits];
}

// Only the first address of each 16-byte chunk is computed, which relies on the swizzle moving
// such chunks whole. Nothing is bounds-checked here, so the descriptor must already have passed
// check_desc for the same major, rows and window.
void gather_operand(const unsigned char* window, uint64_t desc, Major major, int rows, Elem e,
                    bool transpose_out, float* out) {
  const SmemDesc d = decode_desc(desc);
  // out index of (r, k): rows-major (r*16 + k) or k-major (k*rows + r).
  const std::ptrdiff_t sr = transpose_out ? 1 : 16, sk = transpose_out ? rows : 1;
  if (major == Major::K) {
    for (int r = 0; r < rows; ++r)
      for (int g = 0; g < 2; ++g)  // two 16-byte chunks of 8 k each
        load8(e, window + operand_addr(d, major, r, 8 * g), out + r * sr + 8 * g * sk, sk);
  } else {
    for (int k = 0; k < 16; ++k)
      for (int r = 0; r < rows; r += 8)  // 16-byte chunks of 8 consecutive rows
        load8(e, window + operand_addr(d, major, r, k), out + r * sr + k * sk, sr);
  }
}

// A is 64 x 16 by rows, while Bt is k-major, as gather_operand writes it with transpose_out. That
// keeps the inner loop on contiguous memory. The three arrays must not overlap.
void mma_dense(const float* __restrict A, const float* __restrict Bt, float* __restrict D, int n,
               bool accumulate) {
  for (int m = 0; m < 64; ++m) {
    float* __restrict Dm = D + static_cast<std::ptrdiff_t>(m) * n;
    if (!accumulate)
      for (int j = 0; j < n; ++j) Dm[j] = 0.0f;
    for (int k = 0; k < 16; ++k) {
      const float a = A[m * 16 + k];
      const float* __restrict B = Bt + static_cast<std::ptrdiff_t>(k) * n;
      for (int j = 0; j < n; ++j) Dm[j] += a * B[j];
    }
  }
}

// 128 threads with n / 2 registers each supply the 64 * n elements of D. scatter_accum uses the
// same index map in the other direction, so the two must change together.
void gather_accum(float* const* regs, int n, float* D) {
  for (int t = 0; t < 128; ++t) {
    const float* r = regs[t];
    for (int v = 0; v < n / 2; ++v) D[accum_row(t, v) * n + accum_col(t, v)] = r[v];
  }
}

void scatter_accum(const float* D, int n, float* const* regs) {
  for (int t = 0; t < 128; ++t) {
    float* r = regs[t];
    for (int v = 0; v < n / 2; ++v) r[v] = D[accum_row(t, v) * n + accum_col(t, v)];
  }
}

void gather_afrag(const uint32_t* const* regs, Elem e, float* A) {
  for (int t = 0; t < 128; ++t)
    for (int v = 0; v < 8; ++v) {
      // Each register packs two elements, the even v in the low half: v = 5 is the high half of
      // register 2.
      const uint32_t reg = regs[t][v / 2];
      const uint16_t bits = static_cast<uint16_t>((v & 1) ? reg >> 16 : reg & 0xFFFF);
      A[afrag_row(t, v) * 16 + afrag_col(t, v)] = elem_to_float(e, bits);
    }
}

float exp2_approx(float x) {
  if (std::isnan(x)) return std::numeric_limits<float>::quiet_NaN();
  if (std::fpclassify(x) == FP_SUBNORMAL) x = 0.0f;  // .ftz: subnormal input is +-0 -> 1
  // Computed in double and rounded once to float. An input of -127 gives a subnormal float, which
  // the next line flushes to zero.
  const float r = static_cast<float>(std::exp2(static_cast<double>(x)));
  return std::fpclassify(r) == FP_SUBNORMAL ? 0.0f : r;  // .ftz: subnormal result is +0
}

float log2_approx(float x) {
  if (std::isnan(x)) return std::numeric_limits<float>::quiet_NaN();
  // Must precede the negative test, or negative subnormals would give NaN instead of -Inf.
  if (std::fpclassify(x) == FP_SUBNORMAL || x == 0.0f)  // .ftz: +-subnormal is +-0 -> -Inf
    return -std::numeric_limits<float>::infinity();
  if (x < 0.0f) return std::numeric_limits<float>::quiet_NaN();
  if (std::isinf(x)) return x;
  return static_cast<float>(std::log2(static_cast<double>(x)));
}

namespace {
// One e4m3 code (1 sign, 4 exponent bits of bias 7, 3 mantissa bits; no
// infinities, S.1111.111 is NaN) as the bits of e.
uint16_t e4m3_to_elem(Elem e, uint8_t code) {
  const uint16_t sign = static_cast<uint16_t>((code >> 7) << 15);
  const int exponent = (code >> 3) & 0xF;
  int mantissa = code & 0x7;
  if (exponent == 0xF && mantissa == 0x7) return 0x7FFF;
  // Keeps the sign of zero, and also protects the loop below, which would never end with a zero
  // mantissa.
  if (exponent == 0 && mantissa == 0) return sign;
  // Value 2^(exponent - 7) * 1.mantissa; a subnormal code is normalised first
  // (0.m * 2^-6). Both target types hold every such value as a normal number.
  int unbiased = exponent - 7;
  if (exponent == 0) {
    unbiased = -6;
    // Code 0x01 shifts three times, leaving mantissa 0 and exponent -9, that is 2^-9.
    while ((mantissa & 0x8) == 0) {
      mantissa <<= 1;
      --unbiased;
    }
    mantissa &= 0x7;
  }
  if (e == Elem::F16) {
    // The unbiased exponent runs from -9 to 8, so the F16 field stays within 6 to 23. Code 0x38
    // (1.0) becomes 0x3C00 here and 0x3F80 as BF16.
    return static_cast<uint16_t>(sign | ((unbiased + 15) << 10) | (mantissa << 7));
  }
  return static_cast<uint16_t>(sign | ((unbiased + 127) << 7) | (mantissa << 4));
}
}  // namespace

// The low byte fills the low half: as F16, 0x3801 becomes 0x3C001800.
uint32_t cvt_e4m3x2(Elem e, uint16_t bits) {
  return static_cast<uint32_t>(e4m3_to_elem(e, static_cast<uint8_t>(bits & 0xFF))) |
         (static_cast<uint32_t>(e4m3_to_elem(e, static_cast<uint8_t>(bits >> 8))) << 16);
}

}  // namespace velmar::emu::sm90
