// Key loop of the attention kernel over an 8-bit (e4m3) cache. The query
// tile and the warpgroup MMAs are those of the 16-bit kernel; the key blocks
// arrive as 8-bit pages in one of two staging buffers and are widened on chip
// into the single 16-bit key tile the MMAs read.
//
// Per block n (blocks from block_end - 1 down; the key tile holds block n):
//   both: block-wide barrier (key tile of block n and the query tile ready)
//   warpgroup 1: copy page n - 2 into staging (n - 2) % 2 (= n % 2)
//   warpgroup 0: S, mask, softmax, publish P, arrive on PScaleReady, its P.V
//   warpgroup 1: wait on PScaleReady, read P, wait for page n - 1, arrive on
//                StagingReady, widen its rope chunk 8 (read by S only), its
//                P.V, widen its value chunks 4..7
//   warpgroup 0: wait on StagingReady, widen its value chunks 0..3
//   each widening thread fences its stores to the async proxy
// Warpgroup 1 reaches its chunks only after S (it waited for P), warpgroup 0
// only after its own P.V, so no chunk is rewritten while an MMA reads it; the
// rope chunk is widened while warpgroup 0's P.V holds the tensor cores.
#pragma once

#include <cstdint>

#include "velmar/flash_mla.h"
#include "velmar/kernel/fragment.h"
#include "velmar/kernel/mainloop.h"
#include "velmar/kernel/softmax.h"
#include "velmar/kernel/tile_loads.h"
#include "velmar/kernel/work_items.h"
#include "velmar/platform/device.h"

namespace flash {

// Staging layout of one 8-bit key block: 9 chunks of 64 channels x 64 rows,
// row r of chunk c at c * 4096 + 64 r (unswizzled: eight consecutive 16-byte
// pieces are 128 contiguous bytes, so the copies and the widening reads of a
// quarter-warp hit distinct banks).
//
// One thread (u = slot within its warpgroup) owns piece u % 4 of rows u / 4
// and u / 4 + 32 of every chunk, both when warpgroup 1 copies it and when
// either warpgroup widens it: each thread of warpgroup 1 widens exactly the
// bytes it copied, and warpgroup 0 reads those of its partner slot after the
// StagingReady barrier.
template <class Kernel_traits>
struct StagedKeyMap {
  using Element = typename Kernel_traits::Element;
  using index_t = typename Kernel_traits::index_t;
  static constexpr int kChunkCols = Kernel_traits::kChunkCols;                       // 64
  static constexpr int kChunks = Kernel_traits::kNumChunksQK;                        // 9
  static constexpr uint32_t kStageRowBytes = kChunkCols;                             // 64
  static constexpr uint32_t kStageChunkBytes = Kernel_traits::kBlockN * kStageRowBytes;  // 4096
  static constexpr uint32_t kStageBytes = kChunks * kStageChunkBytes;                // 36864
  static constexpr int kPiecesPerRow = int(kStageRowBytes / 16);                     // 4
  static constexpr int kRowStep = Kernel_traits::kWarpgroupThreads / kPiecesPerRow;  // 32
  static constexpr int kRowsPerThread = Kernel_traits::kBlockN / kRowStep;           // 2
  static_assert(kRowsPerThread * kRowStep == Kernel_traits::kBlockN, "whole rows per thread");
  static_assert(sizeof(Element) == 2 && kChunkCols == 64, "a 16-byte 8-bit piece widens to two 16-byte pieces");
  static_assert(kRowStep % Kernel_traits::kSwizzleRows == 0, "one swizzle phase for all rows of a thread");

  int row0;
  int piece;
  uint32_t stage_offset0;  // (row0, piece) in chunk 0 of a staging buffer
  uint32_t tile_offset0;   // the first of its two 16-byte pieces in chunk 0 of the key tile
  uint32_t tile_offset1;   // the second

  VELMAR_DEVICE explicit StagedKeyMap(int u)
      : row0(u / kPiecesPerRow),
        piece(u % kPiecesPerRow),
        stage_offset0(uint32_t(row0) * kStageRowBytes + 16u * uint32_t(piece)),
        tile_offset0(uint32_t(row0 * Kernel_traits::kSwizzleRowBytes +
                              16 * ((2 * piece) ^ (row0 % Kernel_traits::kSwizzleRows)))),
        tile_offset1(uint32_t(row0 * Kernel_traits::kSwizzleRowBytes +
                              16 * ((2 * piece + 1) ^ (row0 % Kernel_traits::kSwizzleRows)))) {}

  VELMAR_DEVICE static uint32_t stage_row_step(int i) { return uint32_t(kRowStep * i) * kStageRowBytes; }
  VELMAR_DEVICE static uint32_t tile_row_step(int i) {
    return uint32_t(kRowStep * i * Kernel_traits::kSwizzleRowBytes);
  }

  // Page `page` of the key heads of head_idx into staging buffer sStage.
  // With rows_left < 64 (the first block of a work item), rows at or beyond
  // it are zero-filled instead of read: masked keys and the value rows that
  // share them are then exactly zero, whatever the page holds there.
  VELMAR_DEVICE void load_page(const Flash_fwd_mla_params& params, uint32_t sStage, int page, int head_idx,
                               int rows_left) const {
    // A page outside the cache is not read (the check records the fault):
    // its rows are zero-filled like masked ones, so the widening that follows
    // reads written bytes.
    if (!page_in_cache(params, page)) rows_left = 0;
    const int kv_head = head_idx / params.head_ratio;
    const uint8_t* gK = static_cast<const uint8_t*>(params.k_ptr) + index_t(page) * params.k_batch_stride +
                        index_t(kv_head) * params.k_head_stride;
#pragma unroll
    for (int i = 0; i < kRowsPerThread; ++i) {
      const int r = row0 + kRowStep * i;
      const uint32_t s_row = sStage + stage_offset0 + stage_row_step(i);
      if (r < rows_left) {
        const uint8_t* gSrc = gK + index_t(r) * params.k_row_stride + 16 * piece;
#pragma unroll
        for (int ch = 0; ch < kChunks; ++ch) {
          velmar::dev::cp_async_16(s_row + ch * kStageChunkBytes, gSrc + ch * kChunkCols);
        }
      } else {
#pragma unroll
        for (int ch = 0; ch < kChunks; ++ch) {
          velmar::dev::st_shared_v4(s_row + ch * kStageChunkBytes, 0u, 0u, 0u, 0u);
        }
      }
    }
  }

  // Widens chunks [first, first + count) of staging buffer sStage into the
  // swizzled 16-bit key tile sK (K-major SW128, as the query tile), then
  // fences the stores to the async proxy that the MMAs read through.
  template <int kFirst, int kCount>
  VELMAR_DEVICE void widen_chunks(uint32_t sStage, uint32_t sK) const {
#pragma unroll
    for (int c = 0; c < kCount; ++c) {
      const int ch = kFirst + c;
#pragma unroll
      for (int i = 0; i < kRowsPerThread; ++i) {
        const uint4 codes = velmar::dev::ld_shared_v4(sStage + ch * kStageChunkBytes + stage_offset0 + stage_row_step(i));
        const uint32_t w[4] = {codes.x, codes.y, codes.z, codes.w};
        uint32_t e[8];
#pragma unroll
        for (int j = 0; j < 4; ++j) {
          e[2 * j] = velmar::dev::cvt_e4m3x2<Element>(static_cast<uint16_t>(w[j] & 0xFFFFu));
          e[2 * j + 1] = velmar::dev::cvt_e4m3x2<Element>(static_cast<uint16_t>(w[j] >> 16));
        }
        const uint32_t s_row = sK + ch * Kernel_traits::kChunkBytes + tile_row_step(i);
        velmar::dev::st_shared_v4(s_row + tile_offset0, e[0], e[1], e[2], e[3]);
        velmar::dev::st_shared_v4(s_row + tile_offset1, e[4], e[5], e[6], e[7]);
      }
    }
    velmar::dev::fence_proxy_async_shared();
  }
};

// Chunks of the key tile each warpgroup widens: the value chunks only it
// reads after S, and warpgroup 1 also the rope chunk that only S reads.
template <class Kernel_traits>
struct WidenSplit {
  static constexpr int kValueChunksPerWarpgroup = Kernel_traits::kDimVPerWarpgroup / Kernel_traits::kChunkCols;  // 4
  static constexpr int kRopeChunk = Kernel_traits::kDimV / Kernel_traits::kChunkCols;                           // 8
  static_assert(kRopeChunk + 1 == Kernel_traits::kNumChunksQK, "one chunk past the values");
};

template <class Kernel_traits>
VELMAR_DEVICE void widen_value_chunks(const StagedKeyMap<Kernel_traits>& map, int warpgroup, uint32_t sStage,
                                      uint32_t sK) {
  using W = WidenSplit<Kernel_traits>;
  if (warpgroup == 0) {
    map.template widen_chunks<0, W::kValueChunksPerWarpgroup>(sStage, sK);
  } else {
    map.template widen_chunks<W::kValueChunksPerWarpgroup, W::kValueChunksPerWarpgroup>(sStage, sK);
  }
}

template <class Kernel_traits>
VELMAR_DEVICE void widen_rope_chunk(const StagedKeyMap<Kernel_traits>& map, uint32_t sStage, uint32_t sK) {
  map.template widen_chunks<WidenSplit<Kernel_traits>::kRopeChunk, 1>(sStage, sK);
}

// Warpgroup 0: scores, masking, online softmax (scale_log2 already includes
// the cache scale), its half of P.V, its share of the widening.
template <class Kernel_traits, bool IsCausal, class SharedStorage>
VELMAR_DEVICE void compute_warpgroup_mainloop_fp8(const Flash_fwd_mla_params& params, const WorkItem& item,
                                                  int row_block, uint32_t sBase, int slot,
                                                  float (&rO)[Kernel_traits::kOutRegs], RowStats& stats) {
  zero_accumulators<Kernel_traits>(rO);
  stats.row_max[0] = stats.row_max[1] = 0.0f;
  stats.row_sum[0] = stats.row_sum[1] = 0.0f;
  int mask_blocks = 1;
  if constexpr (IsCausal) {
    mask_blocks = causal_masked_blocks<Kernel_traits>(params.seqlen_q, params.ngroups, item.seqlen_k, row_block,
                                                      item.block_begin, item.block_end);
  }
  const StagedKeyMap<Kernel_traits> map(slot);
  const uint32_t sQ = sBase + SharedStorage::kOffsetQ;
  const uint32_t sK = sBase + SharedStorage::kOffsetK;
  const uint32_t sP = sBase + SharedStorage::kOffsetP;
  const uint32_t sScale = sBase + SharedStorage::kOffsetScale;
  const float scale_log2 = params.softmax_scale_log2;
  if (item.block_end > item.block_begin) {
    velmar::dev::named_barrier_sync(Kernel_traits::kBarrierStagingReady, Kernel_traits::kNumThreads);
    widen_value_chunks<Kernel_traits>(map, 0, sBase + SharedStorage::staging(item.block_end - 1), sK);
  }
  for (int n = item.block_end - 1; n >= item.block_begin; --n) {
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
    if (n - 1 >= item.block_begin) {
      velmar::dev::named_barrier_sync(Kernel_traits::kBarrierStagingReady, Kernel_traits::kNumThreads);
      widen_value_chunks<Kernel_traits>(map, 0, sBase + SharedStorage::staging(n - 1), sK);
    }
    --mask_blocks;
  }
}

// Warpgroup 1: query and page copies, page-table reads, its half of P.V, its
// share of the widening. Copy groups: one per block (empty when there is no
// page to copy) so that cp_async_wait<1> always leaves only the newest page
// in flight.
template <class Kernel_traits, class SharedStorage>
VELMAR_DEVICE void load_warpgroup_mainloop_fp8(const Flash_fwd_mla_params& params, const WorkItem& item,
                                               int row_block, int head_idx, uint32_t sBase, int slot,
                                               float (&rO)[Kernel_traits::kOutRegs]) {
  const StagedKeyMap<Kernel_traits> map(slot);
  const uint32_t sK = sBase + SharedStorage::kOffsetK;
  int page_next = 0;
  if (item.block_end > item.block_begin) {
    const int n_first = item.block_end - 1;
    const TileLoader<Kernel_traits> query_loader(slot);
    query_loader.load_query_tile(params, sBase + SharedStorage::kOffsetQ, item.batch_idx, row_block, head_idx);
    map.load_page(params, sBase + SharedStorage::staging(n_first), read_page(params, item.batch_idx, n_first),
                  head_idx, item.seqlen_k - Kernel_traits::kBlockN * n_first);
    velmar::dev::cp_async_commit();
    if (n_first - 1 >= item.block_begin) {
      map.load_page(params, sBase + SharedStorage::staging(n_first - 1),
                    read_page(params, item.batch_idx, n_first - 1), head_idx, Kernel_traits::kBlockN);
    }
    velmar::dev::cp_async_commit();
    if (n_first - 2 >= item.block_begin) page_next = read_page(params, item.batch_idx, n_first - 2);
    velmar::dev::cp_async_wait<1>();
    // The MMAs read the query tile through the async proxy.
    velmar::dev::fence_proxy_async_shared();
    velmar::dev::named_barrier_arrive(Kernel_traits::kBarrierStagingReady, Kernel_traits::kNumThreads);
    widen_rope_chunk<Kernel_traits>(map, sBase + SharedStorage::staging(n_first), sK);
    widen_value_chunks<Kernel_traits>(map, 1, sBase + SharedStorage::staging(n_first), sK);
  }
  zero_accumulators<Kernel_traits>(rO);
  const uint32_t sP = sBase + SharedStorage::kOffsetP;
  const uint32_t sScale = sBase + SharedStorage::kOffsetScale;
  for (int n = item.block_end - 1; n >= item.block_begin; --n) {
    velmar::dev::named_barrier_sync(Kernel_traits::kBarrierKeyBlockReady, Kernel_traits::kNumThreads);
    // Staging n % 2 held block n, widened before the barrier.
    if (n - 2 >= item.block_begin) {
      map.load_page(params, sBase + SharedStorage::staging(n - 2), page_next, head_idx, Kernel_traits::kBlockN);
    }
    velmar::dev::cp_async_commit();
    velmar::dev::named_barrier_sync(Kernel_traits::kBarrierPScaleReady, Kernel_traits::kNumThreads);
    if (n - 3 >= item.block_begin) page_next = read_page(params, item.batch_idx, n - 3);
    uint32_t rP[Kernel_traits::kScoreRegs / 2];
    float factor[2];
    read_probabilities<Kernel_traits>(sP, sScale, slot, rP, factor);
    if (n - 1 >= item.block_begin) {
      velmar::dev::cp_async_wait<1>();  // page n - 1 has landed; page n - 2 may be in flight
      velmar::dev::named_barrier_arrive(Kernel_traits::kBarrierStagingReady, Kernel_traits::kNumThreads);
      widen_rope_chunk<Kernel_traits>(map, sBase + SharedStorage::staging(n - 1), sK);  // S of block n is done
    }
    rescale_and_accumulate<Kernel_traits>(rO, rP, factor, sK + SharedStorage::kValueHalfOffset);
    if (n - 1 >= item.block_begin) {
      widen_value_chunks<Kernel_traits>(map, 1, sBase + SharedStorage::staging(n - 1), sK);
    }
  }
}

}  // namespace flash
