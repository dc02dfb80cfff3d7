// Score and softmax stage of the split-KV attention kernel: S = Q.K^T by
// warpgroup 0, masking, the online softmax with the scale folded into base-2
// exponents, the publication of P and the rescale factors, and O += P.V by
// either warpgroup.
// Fragments follow the accumulator layout of fragment.h.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "velmar/kernel/fragment.h"
#include "velmar/platform/device.h"

namespace flash {

// Smallest exponent whose ex2.approx.ftz result is a normal float.
inline constexpr float kExp2NormalMin = -126.0f;

// Single-precision 2^x that keeps subnormal results: below -126 the fast
// (flush-to-zero) exponential would return 0, so 2^(x/2) is squared instead.
VELMAR_DEVICE float exp2_keep_subnormal(float x) {
  if (x < kExp2NormalMin) {
    const float half = velmar::dev::exp2_approx(x * 0.5f);
    return half * half;
  }
  return velmar::dev::exp2_approx(x);
}

// A descriptor for an operand `bytes` further into the same tile: the start
// address field (bits 0..13, 16-byte units) grows by bytes / 16. Every tile
// lies below 256 KiB, so the field never carries into the next one.
VELMAR_DEVICE uint64_t advance_smem_desc(uint64_t desc, uint32_t bytes) { return desc + (bytes >> 4); }

// S = Q.K^T over all channels: 36 steps of 64x64x16, both operands K-major
// SW128 tiles of 9 chunks of 64 channels. All 128 threads of warpgroup 0.
template <class Kernel_traits>
VELMAR_DEVICE void compute_scores(uint32_t sQ, uint32_t sK, float (&rS)[Kernel_traits::kScoreRegs]) {
  using Element = typename Kernel_traits::Element;
  constexpr int kStepsPerChunk = Kernel_traits::kChunkCols / Kernel_traits::kMmaK;  // 4
  constexpr int kSteps = Kernel_traits::kDimQK / Kernel_traits::kMmaK;             // 36
  constexpr uint32_t kStepBytes = Kernel_traits::kMmaK * sizeof(Element);          // 32
  const uint64_t desc_q0 = velmar::dev::make_smem_desc_sw128(sQ, Kernel_traits::kKMajorLbo, Kernel_traits::kSwizzleAtomBytes);
  const uint64_t desc_k0 = velmar::dev::make_smem_desc_sw128(sK, Kernel_traits::kKMajorLbo, Kernel_traits::kSwizzleAtomBytes);
  velmar::dev::wgmma_fence_operand(rS);
  velmar::dev::wgmma_fence();
#pragma unroll
  for (int k = 0; k < kSteps; ++k) {
    const uint32_t offset = (k / kStepsPerChunk) * Kernel_traits::kChunkBytes + (k % kStepsPerChunk) * kStepBytes;
    const uint64_t desc_q = advance_smem_desc(desc_q0, offset);
    const uint64_t desc_k = advance_smem_desc(desc_k0, offset);
    velmar::dev::wgmma_m64n64k16_ss<Element>(desc_q, desc_k, rS, k > 0);
  }
  velmar::dev::wgmma_commit();
  velmar::dev::wgmma_wait<0>();
  velmar::dev::wgmma_fence_operand(rS);
}

// Number of key blocks, counted from the first processed (block_end - 1)
// downwards, that the causal kernel masks. Row i of the tile sees keys up to
// seqlen_k - 1 - q(i), q(i) = (seqlen_q - 1 - i) / ngroups; q falls with i,
// so the tile's first row is denied the most keys: every key at or above
// seqlen_k - q_max is hidden from it, and every block holding such a key is
// masked. The first block is always masked (length bound).
//
// Masking a block in which no valid row has a hidden key gives the same
// values as not masking it: the mask changes no score, and the one other
// difference of a masked non-first block, m_ref = 0 instead of m_ref = m_new,
// applies only when m_new = -inf. With nothing masked in the block, m_new is
// the maximum of the block's finite scores, so that case cannot arise.
template <class Kernel_traits>
VELMAR_DEVICE int causal_masked_blocks(int seqlen_q, int ngroups, int seqlen_k, int row_block,
                                       int block_begin, int block_end) {
  const int first_row = Kernel_traits::kBlockM * row_block;
  const int q_max = ngroups == 0 ? -1 : (seqlen_q - 1 - first_row) / ngroups;
  const int lowest_hidden_key = seqlen_k - q_max;
  const int lowest_masked_block = lowest_hidden_key <= 0 ? 0 : lowest_hidden_key / Kernel_traits::kBlockN;
  const int lowest = lowest_masked_block > block_begin ? lowest_masked_block : block_begin;
  const int blocks = block_end - lowest;
  return blocks > 1 ? blocks : 1;
}

// How far the causal limit of each of the thread's two rows lies below the
// key length: row i sees keys up to seqlen_k - 1 - q(i), so its limit in key
// block n is keys_left(n) + offset. Formed once per work item.
template <class Kernel_traits>
struct CausalRowOffsets {
  int offset[2] = {0, 0};
  CausalRowOffsets() = default;
  VELMAR_DEVICE CausalRowOffsets(int slot, int seqlen_q, int ngroups, int row_block) {
    const int r0 = frag_row0(slot);
#pragma unroll
    for (int h = 0; h < 2; ++h) {
      const int i = Kernel_traits::kBlockM * row_block + r0 + 8 * h;
      const int q = ngroups == 0 ? -1 : (seqlen_q - 1 - i) / ngroups;
      offset[h] = -1 - q;
    }
  }
};

// Sets masked scores of key block n to -inf. Non-causal: keys at or beyond
// seqlen_k. Causal: keys beyond the causal limit of the row.
template <class Kernel_traits, bool IsCausal>
VELMAR_DEVICE void mask_scores(float (&rS)[Kernel_traits::kScoreRegs], int slot, int n, int seqlen_k,
                               const CausalRowOffsets<Kernel_traits>& rows) {
  const int col0 = frag_col0(slot);
  const int keys_left = seqlen_k - Kernel_traits::kBlockN * n;
  if constexpr (!IsCausal) {
#pragma unroll
    for (int v = 0; v < Kernel_traits::kScoreRegs; ++v) {
      const int col = 8 * frag_col_group(v) + col0 + frag_col_odd(v);
      if (col >= keys_left) rS[v] = kNegInf;
    }
  } else {
    const int col_limit[2] = {keys_left + rows.offset[0], keys_left + rows.offset[1]};
#pragma unroll
    for (int v = 0; v < Kernel_traits::kScoreRegs; ++v) {
      const int col = 8 * frag_col_group(v) + col0 + frag_col_odd(v);
      if (col > col_limit[frag_row_half(v)]) rS[v] = kNegInf;
    }
  }
}

// Running statistics of the thread's two rows (warpgroup 0): m in unscaled
// score units, l the sum over the thread's own columns only.
struct RowStats {
  float row_max[2];
  float row_sum[2];
};

// One online-softmax step on the scores of a block. Turns rS into the
// probabilities, updates the statistics and returns the factor by which the
// output accumulators of each row must be rescaled.
template <class Kernel_traits, bool IsCausal>
VELMAR_DEVICE void softmax_update(float (&rS)[Kernel_traits::kScoreRegs], RowStats& stats, bool first_block,
                                  bool masked, float scale_log2, float (&factor)[2]) {
  constexpr int kValuesPerRow = Kernel_traits::kScoreRegs / 2;  // 16
#pragma unroll
  for (int h = 0; h < 2; ++h) {
    // Row maximum: the thread's values, then the quad (lanes xor 2, xor 1).
    float m_new = first_block ? rS[2 * h] : stats.row_max[h];
#pragma unroll
    for (int g = 0; g < kValuesPerRow / 2; ++g) {
#pragma unroll
      for (int e = 0; e < 2; ++e) m_new = fmaxf(m_new, rS[4 * g + 2 * h + e]);
    }
    m_new = fmaxf(m_new, velmar::dev::shfl_xor(m_new, 2));
    m_new = fmaxf(m_new, velmar::dev::shfl_xor(m_new, 1));
    // A row without any visible key keeps fma(-inf, c, 0) = -inf, p = 0.
    const float ms = m_new == kNegInf ? 0.0f : m_new * scale_log2;
    if (first_block) {
      factor[h] = 0.0f;  // the output accumulators are still zero
    } else {
      const float m_ref = (IsCausal && masked && m_new == kNegInf) ? 0.0f : m_new;
      const float diff = stats.row_max[h] - m_ref;
      factor[h] = exp2_keep_subnormal(diff * scale_log2);
    }
    float sum = 0.0f;
#pragma unroll
    for (int g = 0; g < kValuesPerRow / 2; ++g) {
#pragma unroll
      for (int e = 0; e < 2; ++e) {
        const int v = 4 * g + 2 * h + e;
        const float p = exp2_keep_subnormal(fmaf(rS[v], scale_log2, -ms));
        rS[v] = p;
        if (g == 0 && e == 0) {
          sum = first_block ? p : fmaf(factor[h], stats.row_sum[h], p);
        } else {
          sum += p;  // ascending column order
        }
      }
    }
    stats.row_sum[h] = sum;
    stats.row_max[h] = m_new;
  }
}

// P in the element type, packed per 8-column group g: word 2g holds row r0
// (columns c, c+1), word 2g+1 row r0+8; low column in the low half. Words
// 4k .. 4k+3 are the A fragment of reduction step k of P.V.
template <class Kernel_traits>
VELMAR_DEVICE void pack_probabilities(const float (&rS)[Kernel_traits::kScoreRegs],
                                      uint32_t (&rP)[Kernel_traits::kScoreRegs / 2]) {
  using Element = typename Kernel_traits::Element;
#pragma unroll
  for (int w = 0; w < Kernel_traits::kScoreRegs / 2; ++w) {
    rP[w] = velmar::dev::pack_float2<Element>(rS[2 * w], rS[2 * w + 1]);
  }
}

// Warpgroup 0 publishes P (chunk g at sP + 1024 g, slot s at 8 s) and the two
// row factors (sScale + 8 s) in fragment order.
template <class Kernel_traits>
VELMAR_DEVICE void publish_probabilities(uint32_t sP, uint32_t sScale, int slot,
                                         const uint32_t (&rP)[Kernel_traits::kScoreRegs / 2],
                                         const float (&factor)[2]) {
#pragma unroll
  for (int g = 0; g < Kernel_traits::kScoreRegs / 4; ++g) {
    velmar::dev::st_shared_v2(sP + g * Kernel_traits::kPChunkBytes + 8 * slot, rP[2 * g], rP[2 * g + 1]);
  }
  velmar::dev::st_shared_v2(sScale + 8 * slot, float_as_bits(factor[0]), float_as_bits(factor[1]));
}

// Warpgroup 1 reads what slot `slot` of warpgroup 0 published.
template <class Kernel_traits>
VELMAR_DEVICE void read_probabilities(uint32_t sP, uint32_t sScale, int slot,
                                      uint32_t (&rP)[Kernel_traits::kScoreRegs / 2], float (&factor)[2]) {
#pragma unroll
  for (int g = 0; g < Kernel_traits::kScoreRegs / 4; ++g) {
    const uint2 w = velmar::dev::ld_shared_v2(sP + g * Kernel_traits::kPChunkBytes + 8 * slot);
    rP[2 * g] = w.x;
    rP[2 * g + 1] = w.y;
  }
  const uint2 f = velmar::dev::ld_shared_v2(sScale + 8 * slot);
  factor[0] = bits_as_float(f.x);
  factor[1] = bits_as_float(f.y);
}

// O = factor * O + P.V for the warpgroup's 256 output channels: 4 steps of
// 64x256x16 over 16 keys each; the value tile is the key buffer read
// MN-major (channels contiguous), 64-channel chunks kChunkBytes apart, groups
// of 8 keys kSwizzleAtomBytes apart.
template <class Kernel_traits>
VELMAR_DEVICE void rescale_and_accumulate(float (&rO)[Kernel_traits::kOutRegs],
                                          const uint32_t (&rP)[Kernel_traits::kScoreRegs / 2],
                                          const float (&factor)[2], uint32_t sV) {
  using Element = typename Kernel_traits::Element;
#pragma unroll
  for (int v = 0; v < Kernel_traits::kOutRegs; ++v) rO[v] *= factor[frag_row_half(v)];
  constexpr int kSteps = Kernel_traits::kBlockN / Kernel_traits::kMmaK;  // 4
  constexpr uint32_t kStepBytes = Kernel_traits::kMmaK * Kernel_traits::kSwizzleRowBytes;  // 2048
  velmar::dev::wgmma_fence_operand(rO);
  velmar::dev::wgmma_fence();
#pragma unroll
  for (int k = 0; k < kSteps; ++k) {
    // The A fragment of step k is words 4k .. 4k+3 of rP itself: the MMA may
    // read its registers until the wait below, and rP is the caller's, kept
    // unchanged until then (a copy per step would be storage that ends with
    // the step, while the MMA still reads it).
    const uint32_t(&rA)[4] = *reinterpret_cast<const uint32_t(*)[4]>(&rP[4 * k]);
    const uint64_t desc_v = velmar::dev::make_smem_desc_sw128(sV + k * kStepBytes, Kernel_traits::kChunkBytes,
                                                              Kernel_traits::kSwizzleAtomBytes);
    velmar::dev::wgmma_m64n256k16_rs<Element>(rA, desc_v, rO, true);
  }
  velmar::dev::wgmma_commit();
  velmar::dev::wgmma_wait<0>();
  velmar::dev::wgmma_fence_operand(rO);
}

}  // namespace flash
