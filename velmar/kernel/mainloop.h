// Key loop of one work item of the split-KV attention kernel, one function per
// warpgroup role, over a key-source policy (how a key block reaches the 16-bit
// tile the MMAs read: CopiedKeyTiles in tile_loads.h, StagedE4m3Keys in
// per_tensor_e4m3_cache.h) and a block-order policy (which blocks, in which order, from
// which pages: PagesFromEnd in work_items.h). Per block n:
//   warpgroup 1: key source's before_block (16-bit: wait for and fence the
//   copies of block n)                                       | both:
//   counted named barrier KeyBlockReady (key tile of block n and, first time,
//   the query tile ready)                                    |
//   warpgroup 1: issue_copies (blocks ahead); warpgroup 0: S, mask, softmax,
//   publish P and the factors, arrive on PScaleReady, its P.V, the key
//   source's compute_after_block; warpgroup 1: wait on PScaleReady, read_pages,
//   read P and the factors, before_values, its P.V, after_values.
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

// Warpgroup 0: scores, masking, online softmax, its half of P.V, and what
// the key source adds per block (the e4m3 source: its share of the widening).
template <class Kernel_traits, bool IsCausal, class KeySource, class BlockOrder>
VELMAR_DEVICE void compute_warpgroup_mainloop(const Flash_fwd_mla_params& params, const WorkItem& item,
                                              const BlockOrder& order, int row_block, int head_idx, uint32_t sBase,
                                              int slot, float (&rO)[Kernel_traits::kOutRegs], RowStats& stats) {
  using Map = typename KeySource::Map;
  const KeySource keys(params, head_idx, slot);
  zero_accumulators<Kernel_traits>(rO);
  stats.row_max[0] = stats.row_max[1] = 0.0f;
  stats.row_sum[0] = stats.row_sum[1] = 0.0f;
  // Blocks still to be masked, counted down per block.
  int mask_blocks = 1;
  // The causal limits' per-row part: one division per row and item, none per block.
  CausalRowOffsets<Kernel_traits> causal_rows;
  if constexpr (IsCausal) {
    causal_rows = CausalRowOffsets<Kernel_traits>(slot, params.seqlen_q, params.ngroups, row_block);
    mask_blocks = causal_masked_blocks<Kernel_traits>(params.seqlen_q, params.ngroups, item.seqlen_k, row_block,
                                                      item.block_begin, item.block_end);
  }
  const uint32_t sQ = sBase + Map::kOffsetQ;
  const uint32_t sP = sBase + Map::kOffsetP;
  const uint32_t sScale = sBase + Map::kOffsetScale;
  const float scale_log2 = params.softmax_scale_log2;
  keys.compute_prologue(sBase, order);
  for (int n = order.first(); order.contains(n); n = order.ahead(n, 1)) {
    const uint32_t sK = sBase + KeySource::key_tile(n);
    velmar::dev::named_barrier_sync(Kernel_traits::kBarrierKeyBlockReady, Kernel_traits::kNumThreads);
    float rS[Kernel_traits::kScoreRegs];
    compute_scores<Kernel_traits>(sQ, sK, rS);
    float factor[2];
    if constexpr (BlockOrder::kMasksEveryBlock) {
      // Any block may hide any key (a slot list's -1 entries): every block is
      // masked, and a block may leave a row without a visible key.
      order.template mask_scores<Kernel_traits>(params, rS, slot, n);
      softmax_update<Kernel_traits, true>(rS, stats, n == order.first(), true, scale_log2, factor);
    } else {
      const bool masked = mask_blocks >= 1;
      if (masked) {
        mask_scores<Kernel_traits, IsCausal>(rS, slot, n, item.seqlen_k, causal_rows);
      }
      softmax_update<Kernel_traits, IsCausal>(rS, stats, n == order.first(), masked, scale_log2, factor);
    }
    uint32_t rP[Kernel_traits::kScoreRegs / 2];
    pack_probabilities<Kernel_traits>(rS, rP);
    publish_probabilities<Kernel_traits>(sP, sScale, slot, rP, factor);
    velmar::dev::named_barrier_arrive(Kernel_traits::kBarrierPScaleReady, Kernel_traits::kNumThreads);
    rescale_and_accumulate<Kernel_traits>(rO, rP, factor, sK);  // value channels 0..255
    keys.compute_after_block(sBase, order, n);
    --mask_blocks;
  }
}

// Warpgroup 1: the query tile, all key copies and page-table reads (when and
// how far ahead is the key source's), its half of P.V.
template <class Kernel_traits, class KeySource, class BlockOrder>
VELMAR_DEVICE void load_warpgroup_mainloop(const Flash_fwd_mla_params& params, const WorkItem& item,
                                           const BlockOrder& order, int row_block, int head_idx, uint32_t sBase,
                                           int slot, float (&rO)[Kernel_traits::kOutRegs]) {
  using Map = typename KeySource::Map;
  // The key head's rows are formed here, once per item, not per block.
  const KeySource keys(params, head_idx, slot);
  int page_next = 0;
  if (!order.empty()) {
    const int page_first = order.page(params, order.first());
    const TileLoader<Kernel_traits> query_loader(slot);
    query_loader.load_query_tile(params, sBase + Map::kOffsetQ, item.batch_idx, row_block, head_idx);
    keys.load_first_blocks(params, order, sBase, page_first, item.seqlen_k, page_next);
  }
  zero_accumulators<Kernel_traits>(rO);
  const uint32_t sP = sBase + Map::kOffsetP;
  const uint32_t sScale = sBase + Map::kOffsetScale;
  for (int n = order.first(); order.contains(n); n = order.ahead(n, 1)) {
    keys.before_block(sBase, order, n);
    velmar::dev::named_barrier_sync(Kernel_traits::kBarrierKeyBlockReady, Kernel_traits::kNumThreads);
    keys.issue_copies(params, order, sBase, n, page_next);
    velmar::dev::named_barrier_sync(Kernel_traits::kBarrierPScaleReady, Kernel_traits::kNumThreads);
    keys.read_pages(params, order, n, page_next);
    uint32_t rP[Kernel_traits::kScoreRegs / 2];
    float factor[2];
    read_probabilities<Kernel_traits>(sP, sScale, slot, rP, factor);
    keys.before_values(sBase, order, n);
    rescale_and_accumulate<Kernel_traits>(rO, rP, factor, sBase + KeySource::key_tile(n) + Map::kValueHalfOffset);
    keys.after_values(sBase, order, n);
  }
}

}  // namespace flash
