// Split combine stage: merges the fp32 partial results of the pieces of one
// regrouped output row, weighted by their log-sum-exp, with the accurate
// natural exponential and logarithm.
#pragma once

#include <cstdint>

#include "velmar/flash_mla.h"
#include "velmar/kernel/fragment.h"
#include "velmar/platform/device.h"

namespace flash {

// The output row a combine block owns.
struct CombineRow {
  int batch_idx;
  int row_in_batch;  // head * seqlen_q + row
  int head;
  int row;
  int rows_per_batch;
};

VELMAR_DEVICE CombineRow make_combine_row(const Flash_fwd_mla_params& params, int block) {
  CombineRow c;
  c.rows_per_batch = params.num_heads * params.seqlen_q;
  c.batch_idx = block / c.rows_per_batch;
  c.row_in_batch = block % c.rows_per_batch;
  c.head = c.row_in_batch / params.seqlen_q;
  c.row = c.row_in_batch % params.seqlen_q;
  return c;
}

// Warp 0: weights of the pieces into sScale[s], final log-sum-exp to gLse (by
// lane 0). Lane l holds pieces l + 32 j. All 32 lanes take part. sScale is
// the static shared array of kMaxSplits floats (VELMAR_STATIC_SHARED).
template <int kMaxSplits, class ScaleArray>
VELMAR_DEVICE void combine_weights(const float* gLseAccum, int64_t piece_step, int actual_num_splits,
                                   float* gLse, ScaleArray& sScale) {
  constexpr int kPerLane = kMaxSplits / 32;
  const int lane = velmar::dev::lane_id();
  float rLse[kPerLane];
#pragma unroll
  for (int j = 0; j < kPerLane; ++j) {
    const int s = lane + 32 * j;
    rLse[j] = s < actual_num_splits ? velmar::dev::ld_global(&gLseAccum[int64_t(s) * piece_step]) : kNegInf;
  }
  float lse_peak = kNegInf;
#pragma unroll
  for (int j = 0; j < kPerLane; ++j) lse_peak = fmaxf(lse_peak, rLse[j]);
#pragma unroll
  for (int mask = 16; mask >= 1; mask /= 2) lse_peak = fmaxf(lse_peak, velmar::dev::shfl_xor(lse_peak, mask));
  // All pieces without weight: keep the subtraction free of -inf - -inf.
  const float lse_shift = lse_peak == kNegInf ? 0.0f : lse_peak;
  float weight_sum = 0.0f;
#pragma unroll
  for (int j = 0; j < kPerLane; ++j) weight_sum += velmar::dev::expf_accurate(rLse[j] - lse_shift);
#pragma unroll
  for (int mask = 16; mask >= 1; mask /= 2) weight_sum += velmar::dev::shfl_xor(weight_sum, mask);
  const bool no_weight = weight_sum == 0.0f || weight_sum != weight_sum;
  const float lse_final = no_weight ? kPosInf : velmar::dev::logf_accurate(weight_sum) + lse_shift;
  if (lane == 0) velmar::dev::st_global(gLse, lse_final);
  // Without weight (lse_final = +inf) every piece gets weight 0: exp(v - inf)
  // is 0 for every v below +inf, and a NaN log-sum-exp must not become a NaN
  // weight.
#pragma unroll
  for (int j = 0; j < kPerLane; ++j) {
    const int s = lane + 32 * j;
    if (s < actual_num_splits) sScale[s] = no_weight ? 0.0f : velmar::dev::expf_accurate(rLse[j] - lse_final);
  }
}

// One thread's four channels: o = fma(piece value, weight, o) over the pieces
// in increasing order, unrolled by four pieces.
template <int kMaxSplits, class ScaleArray>
VELMAR_DEVICE void combine_accumulate(const float* gOutAccum, int64_t piece_step, int actual_num_splits,
                                      const ScaleArray& sScale, float (&rO)[4]) {
  constexpr int kUnroll = 4;
  auto add_piece = [&](int s) {
    const float4 v = velmar::dev::ld_global(reinterpret_cast<const float4*>(gOutAccum + int64_t(s) * piece_step));
    const float w = sScale[s];
    rO[0] = fmaf(v.x, w, rO[0]);
    rO[1] = fmaf(v.y, w, rO[1]);
    rO[2] = fmaf(v.z, w, rO[2]);
    rO[3] = fmaf(v.w, w, rO[3]);
  };
  int s = 0;
  for (; s + kUnroll <= actual_num_splits; s += kUnroll) {
#pragma unroll
    for (int u = 0; u < kUnroll; ++u) add_piece(s + u);
  }
  for (; s < actual_num_splits; ++s) add_piece(s);
}

}  // namespace flash
