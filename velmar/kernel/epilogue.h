// Output stage of the split-KV attention kernel: the row statistics pass from
// warpgroup 0 to warpgroup 1, both normalise their halves of the output tile
// and stage them in shared memory, then warpgroup 0 writes 16-byte vectors:
// the final output and log-sum-exp for an item covering its whole sequence,
// otherwise the fp32 partial result and log-sum-exp of its split slot.
//
// Staging layout (both forms): 8 sub-tiles of 64 columns; element (r, e) of a
// sub-tile at element index r * 64 + (e ^ 8 * (r % 8)).
#pragma once

#include <cstdint>

#include "velmar/flash_mla.h"
#include "velmar/kernel/fragment.h"
#include "velmar/kernel/softmax.h"
#include "velmar/kernel/work_items.h"
#include "velmar/platform/device.h"

namespace flash {

// ln 2 in single precision, and the scaling that keeps log2 of a subnormal
// row sum finite under the flush-to-zero logarithm.
inline constexpr float kLn2 = 0.693147182f;
inline constexpr float kLog2NormalMin = 1.17549435e-38f;  // 2^-126
inline constexpr float kSubnormalScale = 16777216.0f;     // 2^24
inline constexpr float kSubnormalScaleLog2 = 24.0f;

VELMAR_DEVICE float natural_log_of_sum(float sum) {
  if (sum < kLog2NormalMin) {
    return kLn2 * (velmar::dev::log2_approx(sum * kSubnormalScale) - kSubnormalScaleLog2);
  }
  return kLn2 * velmar::dev::log2_approx(sum);
}

// Element index of (r, e) inside a staging sub-tile.
VELMAR_DEVICE int staged_index(int r, int e) { return r * 64 + (e ^ (8 * (r % 8))); }

template <class Kernel_traits, class SharedStorage>
VELMAR_DEVICE void store_output(const Flash_fwd_mla_params& params, const WorkItem& item, int row_block,
                                int head_idx, int warpgroup, int slot, uint32_t sBase,
                                float (&rO)[Kernel_traits::kOutRegs], RowStats& stats) {
  using Element = typename Kernel_traits::Element;
  using index_t = typename Kernel_traits::index_t;
  constexpr int kStageCols = SharedStorage::kStageSubtileCols;  // 64
  const uint32_t sRowMax = sBase + SharedStorage::kOffsetRowMax;
  const uint32_t sRowSum = sBase + SharedStorage::kOffsetRowSum;
  const uint32_t sO = sBase + SharedStorage::kOffsetO;

  // 1. Row statistics from warpgroup 0 to warpgroup 1 (same slot, same rows).
  if (warpgroup == 0) {
    velmar::dev::st_shared_v2(sRowMax + 8 * slot, float_as_bits(stats.row_max[0]), float_as_bits(stats.row_max[1]));
    velmar::dev::st_shared_v2(sRowSum + 8 * slot, float_as_bits(stats.row_sum[0]), float_as_bits(stats.row_sum[1]));
    velmar::dev::named_barrier_arrive(Kernel_traits::kBarrierRowStatsReady, Kernel_traits::kNumThreads);
  } else {
    velmar::dev::named_barrier_sync(Kernel_traits::kBarrierRowStatsReady, Kernel_traits::kNumThreads);
    const uint2 m = velmar::dev::ld_shared_v2(sRowMax + 8 * slot);
    const uint2 l = velmar::dev::ld_shared_v2(sRowSum + 8 * slot);
    stats.row_max[0] = bits_as_float(m.x);
    stats.row_max[1] = bits_as_float(m.y);
    stats.row_sum[0] = bits_as_float(l.x);
    stats.row_sum[1] = bits_as_float(l.y);
  }

  // 2.-3. Quad sum of the partial row sums; normalisation and log-sum-exp.
  float lse[2];
#pragma unroll
  for (int h = 0; h < 2; ++h) {
    float sum = stats.row_sum[h];
    sum += velmar::dev::shfl_xor(sum, 2);
    sum += velmar::dev::shfl_xor(sum, 1);
    const bool valid = sum != 0.0f && sum == sum;  // neither zero nor NaN
    const float inverse = valid ? 1.0f / sum : 1.0f;
#pragma unroll
    for (int v = 0; v < Kernel_traits::kOutRegs; ++v) {
      if (frag_row_half(v) == h) rO[v] *= inverse;
    }
    lse[h] = valid ? fmaf(stats.row_max[h], params.softmax_scale, natural_log_of_sum(sum))
                   : (item.no_split ? kPosInf : kNegInf);
  }

  // 4. The query and key tiles are dead from here on.
  velmar::dev::sync_threads();

  // 5. Staging: sub-tiles 4w .. 4w+3 belong to warpgroup w. Both rows of a
  // slot, and all rows a thread copies out below, share one value of r % 8,
  // so each address is a per-thread base plus a swizzled group offset.
  const int r0 = frag_row0(slot);
  const int col0 = frag_col0(slot);
  constexpr int kSubtilesPerWarpgroup = Kernel_traits::kDimVPerWarpgroup / kStageCols;  // 4
  constexpr int kGroupsPerSubtile = kStageCols / 8;                                      // 8
  if (!item.no_split) {
    const int rx = r0 % 8;
    const uint32_t sThread = sO + warpgroup * kSubtilesPerWarpgroup * SharedStorage::kStageSubtileBytesF32 +
                             uint32_t(sizeof(float)) * (r0 * kStageCols + col0);
#pragma unroll
    for (int g = 0; g < Kernel_traits::kOutRegs / 4; ++g) {
      const uint32_t group = uint32_t(sizeof(float)) * 8 * ((g % kGroupsPerSubtile) ^ rx);
#pragma unroll
      for (int h = 0; h < 2; ++h) {
        const uint32_t addr = sThread + (g / kGroupsPerSubtile) * SharedStorage::kStageSubtileBytesF32 +
                              uint32_t(sizeof(float)) * 8 * h * kStageCols + group;
        velmar::dev::st_shared_v2(addr, float_as_bits(rO[4 * g + 2 * h]), float_as_bits(rO[4 * g + 2 * h + 1]));
      }
    }
  } else {
    // stmatrix per 16 x 16 block s of the warp's rows: lane L gives row
    // L % 8 + 8 ((L >> 3) & 1), column 8 (L >> 4) of the block; register j
    // carries fragment values 8s + 2j, 8s + 2j + 1.
    const int lane = slot % 32;
    const int r = 16 * (slot / 32) + lane % 8 + 8 * ((lane >> 3) & 1);
    const int rx = lane % 8;
    const uint32_t sThread = sO + warpgroup * kSubtilesPerWarpgroup * SharedStorage::kStageSubtileBytesElem +
                             uint32_t(sizeof(Element)) * (r * kStageCols);
    constexpr int kBlocksPerSubtile = kStageCols / 16;  // 4
#pragma unroll
    for (int s = 0; s < Kernel_traits::kOutRegs / 8; ++s) {
      const int group = 2 * (s % kBlocksPerSubtile) + (lane >> 4);  // 8-column group in the sub-tile
      const uint32_t addr = sThread + (s / kBlocksPerSubtile) * SharedStorage::kStageSubtileBytesElem +
                            uint32_t(sizeof(Element)) * 8 * (group ^ rx);
      velmar::dev::stmatrix_x4(addr, velmar::dev::pack_float2<Element>(rO[8 * s + 0], rO[8 * s + 1]),
                               velmar::dev::pack_float2<Element>(rO[8 * s + 2], rO[8 * s + 3]),
                               velmar::dev::pack_float2<Element>(rO[8 * s + 4], rO[8 * s + 5]),
                               velmar::dev::pack_float2<Element>(rO[8 * s + 6], rO[8 * s + 7]));
    }
  }

  // The next work item's MMAs read the query tile through the async proxy,
  // and rows of it beyond seqlen_q keep what the row statistics and the
  // staging just wrote: hand those generic writes to the async proxy.
  velmar::dev::fence_proxy_async_shared();

  // 6. Staging complete; warpgroup 1 is done with the item.
  velmar::dev::sync_threads();
  if (warpgroup != 0) return;

  const int rows_left = params.seqlen_q - Kernel_traits::kBlockM * row_block;
  const int split_slot =
      item.no_split ? 0 : velmar::dev::ld_global(&params.num_splits_ptr[item.batch_idx]) + item.split_idx;

  // 7. Log-sum-exp: the lanes holding column 0 of their rows.
  if (slot % 4 == 0) {
    float* gLse = item.no_split ? static_cast<float*>(params.lse_ptr) +
                                      (item.batch_idx * params.num_heads + head_idx) * params.seqlen_q
                                : static_cast<float*>(params.lse_accum_ptr) +
                                      (split_slot * params.num_heads + head_idx) * params.seqlen_q;
#pragma unroll
    for (int h = 0; h < 2; ++h) {
      const int r = r0 + 8 * h;
      if (r < rows_left) velmar::dev::st_global(&gLse[Kernel_traits::kBlockM * row_block + r], lse[h]);
    }
  }

  // 8. Output rows, 16-byte vectors.
  const int t = slot;
  constexpr int kSubtiles = Kernel_traits::kDimV / kStageCols;  // 8
  if (!item.no_split) {
    constexpr int kThreadsPerRow = kStageCols / 4;                          // 16
    constexpr int kRowStep = Kernel_traits::kWarpgroupThreads / kThreadsPerRow;  // 8
    const int e = 4 * (t % kThreadsPerRow);
    static_assert(kRowStep % 8 == 0, "the rows of a thread share r % 8");
    const uint32_t sThread = sO + uint32_t(sizeof(float)) * staged_index(t / kThreadsPerRow, e);
#pragma unroll
    for (int a = 0; a < Kernel_traits::kBlockM / kRowStep; ++a) {
      const int r = t / kThreadsPerRow + kRowStep * a;
      if (r < rows_left) {
        float* gRow = static_cast<float*>(params.out_accum_ptr) +
                      ((split_slot * params.num_heads + head_idx) * params.seqlen_q +
                       Kernel_traits::kBlockM * row_block + r) *
                          params.d_v;
#pragma unroll
        for (int j = 0; j < kSubtiles; ++j) {
          const uint4 v = velmar::dev::ld_shared_v4(sThread + j * SharedStorage::kStageSubtileBytesF32 +
                                                    uint32_t(sizeof(float)) * kRowStep * a * kStageCols);
          velmar::dev::st_global(reinterpret_cast<uint4*>(gRow + kStageCols * j + e), v);
        }
      }
    }
  } else {
    constexpr int kThreadsPerRow = kStageCols / 8;                          // 8
    constexpr int kRowStep = Kernel_traits::kWarpgroupThreads / kThreadsPerRow;  // 16
    const int e = 8 * (t % kThreadsPerRow);
    static_assert(kRowStep % 8 == 0, "the rows of a thread share r % 8");
    const uint32_t sThread = sO + uint32_t(sizeof(Element)) * staged_index(t / kThreadsPerRow, e);
#pragma unroll
    for (int a = 0; a < Kernel_traits::kBlockM / kRowStep; ++a) {
      const int r = t / kThreadsPerRow + kRowStep * a;
      if (r < rows_left) {
        Element* gRow = static_cast<Element*>(params.out_ptr) + index_t(item.batch_idx) * params.out_batch_stride +
                        index_t(Kernel_traits::kBlockM * row_block + r) * params.out_row_stride +
                        index_t(head_idx) * params.out_head_stride;
#pragma unroll
        for (int j = 0; j < kSubtiles; ++j) {
          const uint4 v = velmar::dev::ld_shared_v4(sThread + j * SharedStorage::kStageSubtileBytesElem +
                                                    uint32_t(sizeof(Element)) * kRowStep * a * kStageCols);
          velmar::dev::st_global(reinterpret_cast<uint4*>(gRow + kStageCols * j + e), v);
        }
      }
    }
  }
}

}  // namespace flash
