// Key loop of one work item of the split-KV attention kernel, one function per
// warpgroup role. Key blocks run from block_end - 1 down to block_begin; block
// n lives in key buffer n % 2. Per block:
//   warpgroup 1: wait for its copies, fence them to the async proxy   | both:
//   block-wide barrier (block n and, first time, the query tile ready) |
//   warpgroup 1: copy block n - 1; warpgroup 0: S, mask, softmax, publish P
//   and the factors, arrive on PScaleReady; warpgroup 1: wait on it, read the
//   page of block n - 2, read P and the factors; both: O = factor * O + P.V.
#pragma once

#include <cstdint>

#include "velmar/flash_mla.h"
#include "velmar/kernel/fragment.h"
#include "velmar/kernel/softmax.h"
#include "velmar/kernel/tile_loads.h"
#include "velmar/kernel/work_items.h"
#include "velmar/platform/device.h"

namespace flash {

template <class Kernel_traits>
VELMAR_DEVICE void zero_accumulators(float (&rO)[Kernel_traits::kOutRegs]) {
#pragma unroll
  for (int v = 0; v < Kernel_traits::kOutRegs; ++v) rO[v] = 0.0f;
}

// Warpgroup 0: scores, masking, online softmax, its half of P.V.
template <class Kernel_traits, bool IsCausal, class SharedStorage>
VELMAR_DEVICE void compute_warpgroup_mainloop(const Flash_fwd_mla_params& params, const WorkItem& item,
                                              int row_block, uint32_t sBase, int slot,
                                              float (&rO)[Kernel_traits::kOutRegs], RowStats& stats) {
  zero_accumulators<Kernel_traits>(rO);
  stats.row_max[0] = stats.row_max[1] = 0.0f;
  stats.row_sum[0] = stats.row_sum[1] = 0.0f;
  // Blocks still to be masked, counted down per block.
  int mask_blocks = 1;
  if constexpr (IsCausal) {
    mask_blocks = causal_masked_blocks<Kernel_traits>(params.seqlen_q, params.ngroups, item.seqlen_k, row_block,
                                                      item.block_begin, item.block_end);
  }
  const uint32_t sQ = sBase + SharedStorage::kOffsetQ;
  const uint32_t sP = sBase + SharedStorage::kOffsetP;
  const uint32_t sScale = sBase + SharedStorage::kOffsetScale;
  const float scale_log2 = params.softmax_scale_log2;
  for (int n = item.block_end - 1; n >= item.block_begin; --n) {
    const uint32_t sK = sBase + SharedStorage::kv_buffer(n);
    velmar::dev::named_barrier_sync(Kernel_traits::kBarrierKeyBlockReady, Kernel_traits::kNumThreads);
    float rS[Kernel_traits::kScoreRegs];
    compute_scores<Kernel_traits>(sQ, sK, rS);
    const bool masked = mask_blocks >= 1;
    if (masked) {
      mask_scores<Kernel_traits, IsCausal>(rS, slot, n, item.seqlen_k, params.seqlen_q, params.ngroups,
                                           row_block);
    }
    float factor[2];
    softmax_update<Kernel_traits, IsCausal>(rS, stats, n == item.block_end - 1, masked, scale_log2, factor);
    uint32_t rP[Kernel_traits::kScoreRegs / 2];
    pack_probabilities<Kernel_traits>(rS, rP);
    publish_probabilities<Kernel_traits>(sP, sScale, slot, rP, factor);
    velmar::dev::named_barrier_arrive(Kernel_traits::kBarrierPScaleReady, Kernel_traits::kNumThreads);
    rescale_and_accumulate<Kernel_traits>(rO, rP, factor, sK);  // value channels 0..255
    --mask_blocks;
  }
}

// Warpgroup 1: all copies and page-table reads, its half of P.V.
template <class Kernel_traits, class SharedStorage>
VELMAR_DEVICE void load_warpgroup_mainloop(const Flash_fwd_mla_params& params, const WorkItem& item,
                                           int row_block, int head_idx, uint32_t sBase, int slot,
                                           float (&rO)[Kernel_traits::kOutRegs]) {
  const TileLoader<Kernel_traits> loader(slot);
  int page_next = 0;
  if (item.block_end > item.block_begin) {
    const int n_first = item.block_end - 1;
    const int page_cur = read_page(params, item.batch_idx, n_first);
    loader.load_query_tile(params, sBase + SharedStorage::kOffsetQ, item.batch_idx, row_block, head_idx);
    loader.load_key_block_first(params, sBase + SharedStorage::kv_buffer(n_first), page_cur, n_first,
                                item.seqlen_k, head_idx);
    velmar::dev::cp_async_commit();
    if (n_first - 1 >= item.block_begin) page_next = read_page(params, item.batch_idx, n_first - 1);
  }
  zero_accumulators<Kernel_traits>(rO);
  const uint32_t sP = sBase + SharedStorage::kOffsetP;
  const uint32_t sScale = sBase + SharedStorage::kOffsetScale;
  for (int n = item.block_end - 1; n >= item.block_begin; --n) {
    velmar::dev::cp_async_wait<0>();
    // The MMAs read the tiles through the async proxy.
    velmar::dev::fence_proxy_async_shared();
    velmar::dev::named_barrier_sync(Kernel_traits::kBarrierKeyBlockReady, Kernel_traits::kNumThreads);
    if (n - 1 >= item.block_begin) {
      loader.load_key_block(params, sBase + SharedStorage::kv_buffer(n - 1), page_next, head_idx);
      velmar::dev::cp_async_commit();
    }
    velmar::dev::named_barrier_sync(Kernel_traits::kBarrierPScaleReady, Kernel_traits::kNumThreads);
    if (n - 2 >= item.block_begin) page_next = read_page(params, item.batch_idx, n - 2);
    uint32_t rP[Kernel_traits::kScoreRegs / 2];
    float factor[2];
    read_probabilities<Kernel_traits>(sP, sScale, slot, rP, factor);
    rescale_and_accumulate<Kernel_traits>(rO, rP, factor,
                                          sBase + SharedStorage::kv_buffer(n) + SharedStorage::kValueHalfOffset);
  }
}

}  // namespace flash
