// Key-source policy of the attention kernel over an 8-bit (e4m3) cache
// (StagedE4m3Keys): the key blocks arrive as 8-bit pages in one of two
// staging buffers and are widened on chip into the single 16-bit key tile the
// MMAs read; the rest of the pipeline is kernel/mainloop.h.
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

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "velmar/flash_mla.h"
#include "velmar/kernel/fragment.h"
#include "velmar/kernel/shared_storage.h"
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

  // Page `page` (rows of the item's key head: gKHead) into staging buffer
  // sStage, all 64 rows (see PageSource).
  VELMAR_DEVICE void load_page(const Flash_fwd_mla_params& params, uint32_t sStage, int page,
                               const uint8_t* gKHead) const {
    const PageSource<uint8_t> src(params, page, gKHead);
#pragma unroll
    for (int i = 0; i < kRowsPerThread; ++i) {
      const uint8_t* gSrc = src.gK + index_t(row0 + kRowStep * i) * params.k_row_stride + 16 * piece;
#pragma unroll
      for (int ch = 0; ch < kChunks; ++ch) {
        velmar::dev::cp_async_16_zfill(sStage + stage_offset0 + stage_row_step(i) + ch * kStageChunkBytes,
                                       gSrc + ch * kChunkCols, src.src_bytes);
      }
    }
  }

  // The first block of a work item: rows at or beyond rows_left (all rows,
  // for a page outside the cache) are zero-filled instead of read, so masked
  // keys and the value rows that share them are exactly zero, whatever the
  // page holds there.
  VELMAR_DEVICE void load_page_first(const Flash_fwd_mla_params& params, uint32_t sStage, int page,
                                     const uint8_t* gKHead, int rows_left) const {
    const PageSource<uint8_t> src(params, page, gKHead);
    if (src.src_bytes == 0) rows_left = 0;
#pragma unroll
    for (int i = 0; i < kRowsPerThread; ++i) {
      const int r = row0 + kRowStep * i;
      const uint32_t s_row = sStage + stage_offset0 + stage_row_step(i);
      if (r < rows_left) {
        const uint8_t* gSrc = src.gK + index_t(r) * params.k_row_stride + 16 * piece;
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
  // fences the stores to the async proxy that the MMAs read through. Every
  // finite code widens exactly; a NaN code (0x7F, 0xFF) in a row the call
  // reads gives a NaN for an fp16 query and +480 / -480 for a bf16 query
  // (widen_e4m3x4), so a cache must not hold NaN codes in rows it reads.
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
        for (int j = 0; j < 4; ++j) velmar::dev::widen_e4m3x4<Element>(w[j], e[2 * j], e[2 * j + 1]);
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

// What a RowGather's loads read ahead: the thread's slots of a block
// (RowGather::Slots), nothing for whole pages (the page index is an int).
struct NoRowSlots {};
template <class RowGather, class Kernel_traits, class StageMap>
struct RowGatherSlots {
  using type = typename RowGather::template Slots<Kernel_traits, StageMap>;
};
template <class Kernel_traits, class StageMap>
struct RowGatherSlots<void, Kernel_traits, StageMap> {
  using type = NoRowSlots;
};

// Key-source policy of an e4m3 cache with one dequantisation scale: pages
// land in two 8-bit staging buffers (page of block n in staging n % 2) two
// blocks ahead of the MMAs and are widened into the one 16-bit key tile; the
// page index is read three blocks ahead. Its shared storage region is the key
// tile and the staging buffers; its extra barrier is StagingReady (warpgroup
// 1 to warpgroup 0: the next page has landed). The scale is folded into the
// score scale and the output (kScaledCache; see flash_fwd_mla_per_tensor_e4m3_kernel.h).
//
// RowGather void: every block is one 64-row page (StagedKeyMap::load_page).
// Otherwise RowGather::load fills a staging buffer row by row from the slots
// the order names (pages of fewer keys, slot lists; see sparse_gather.h),
// the thread's slots of a block read when its page index would be (three
// blocks ahead, after the PScaleReady barrier).
template <class Kernel_traits, class RowGather = void>
struct StagedE4m3Keys {
  using Element = typename Kernel_traits::Element;
  using Staging = StagedKeyMap<Kernel_traits>;
  struct Tiles {
    alignas(1024) Element smem_k[Kernel_traits::kBlockM * Kernel_traits::kDimQK];
    alignas(1024) uint8_t smem_stage[2][Staging::kStageBytes];
  };
  using Map = SharedStorageMap<Kernel_traits, Tiles>;
  static constexpr bool kScaledCache = true;
  static constexpr uint32_t kOffsetK = Map::kOffsetKeys + offsetof(Tiles, smem_k);
  static constexpr uint32_t kOffsetStage = Map::kOffsetKeys + offsetof(Tiles, smem_stage);
  static_assert(offsetof(Tiles, smem_stage[1]) - offsetof(Tiles, smem_stage) == Staging::kStageBytes, "staging");
  static constexpr velmar::dev::SharedBuffer kKeyBuffers[] = {
      {"smem_k", offsetof(Tiles, smem_k), sizeof(Tiles::smem_k)},
      {"smem_stage[0]", offsetof(Tiles, smem_stage[0]), Staging::kStageBytes},
      {"smem_stage[1]", offsetof(Tiles, smem_stage[1]), Staging::kStageBytes}};
  static constexpr auto kSharedMap = shared_storage_buffers<Map>(kKeyBuffers);
  static_assert(sizeof(Tiles) == 2 * Map::kTileBytes && 2 * Staging::kStageBytes == Map::kTileBytes,
                "one 16-bit key tile and two 8-bit pages take the bytes of two 16-bit key tiles");
  static_assert(Map::kEpilogueBytes <= kOffsetStage, "the staged output stays clear of the staging");

  static constexpr bool kWholePages = std::is_void<RowGather>::value;

  Staging map;
  const uint8_t* gKHead;
  // The thread's slots of the next block to gather (read_ahead); empty for whole pages.
  mutable typename RowGatherSlots<RowGather, Kernel_traits, Staging>::type next_slots;

  VELMAR_DEVICE StagedE4m3Keys(const Flash_fwd_mla_params& params, int head_idx, int slot)
      : map(slot), gKHead(key_head_rows<uint8_t>(params, head_idx)) {}

  // What block n is loaded from: its page into page_next, or the thread's
  // slots of it into next_slots.
  template <class Order>
  VELMAR_DEVICE void read_ahead(const Flash_fwd_mla_params& params, const Order& order, int n, int& page_next) const {
    if constexpr (kWholePages) {
      page_next = order.page(params, n);
    } else {
      next_slots.read(params, order, n, map.row0);
    }
  }
  // Block n into its staging buffer from what read_ahead read (page `page`).
  VELMAR_DEVICE void load_block(const Flash_fwd_mla_params& params, uint32_t sBase, int n, int page) const {
    if constexpr (kWholePages) {
      map.load_page(params, sBase + staging(n), page, gKHead);
    } else {
      RowGather::template load<Kernel_traits>(map, params, sBase + staging(n), next_slots, gKHead);
    }
  }

  // Every block is read from the one key tile.
  VELMAR_DEVICE static uint32_t key_tile(int) { return kOffsetK; }
  // Page of key block n lands in staging buffer n % 2.
  VELMAR_DEVICE static uint32_t staging(int n) { return kOffsetStage + uint32_t(n & 1) * Staging::kStageBytes; }

  // ---- warpgroup 0: its value chunks of the first block, then of the next
  // block after its own P.V of each block.
  template <class Order>
  VELMAR_DEVICE void compute_prologue(uint32_t sBase, const Order& order) const {
    if (!order.empty()) {
      velmar::dev::named_barrier_sync(Kernel_traits::kBarrierStagingReady, Kernel_traits::kNumThreads);
      widen_value_chunks<Kernel_traits>(map, 0, sBase + staging(order.first()), sBase + kOffsetK);
    }
  }
  template <class Order>
  VELMAR_DEVICE void compute_after_block(uint32_t sBase, const Order& order, int n) const {
    const int next = order.ahead(n, 1);
    if (order.contains(next)) {
      velmar::dev::named_barrier_sync(Kernel_traits::kBarrierStagingReady, Kernel_traits::kNumThreads);
      widen_value_chunks<Kernel_traits>(map, 0, sBase + staging(next), sBase + kOffsetK);
    }
  }

  // ---- warpgroup 1. Copy groups: one per block (empty when there is no page
  // to copy) so that cp_async_wait<1> always leaves only the newest page in
  // flight.
  template <class Order>
  VELMAR_DEVICE void load_first_blocks(const Flash_fwd_mla_params& params, const Order& order, uint32_t sBase,
                                       int page_first, int seqlen_k, int& page_next) const {
    const int n = order.first();
    if constexpr (kWholePages) {
      map.load_page_first(params, sBase + staging(n), page_first, gKHead, seqlen_k - Kernel_traits::kBlockN * n);
    } else {
      // A gathered first block needs no length bound: no slot past the list or the key length is read.
      int page = page_first;
      read_ahead(params, order, n, page);
      load_block(params, sBase, n, page);
    }
    velmar::dev::cp_async_commit();
    if (order.contains(order.ahead(n, 1))) {
      int page = 0;
      read_ahead(params, order, order.ahead(n, 1), page);
      load_block(params, sBase, order.ahead(n, 1), page);
    }
    velmar::dev::cp_async_commit();
    if (order.contains(order.ahead(n, 2))) read_ahead(params, order, order.ahead(n, 2), page_next);
    velmar::dev::cp_async_wait<1>();
    // The MMAs read the query tile through the async proxy.
    velmar::dev::fence_proxy_async_shared();
    velmar::dev::named_barrier_arrive(Kernel_traits::kBarrierStagingReady, Kernel_traits::kNumThreads);
    widen_rope_chunk<Kernel_traits>(map, sBase + staging(n), sBase + kOffsetK);
    widen_value_chunks<Kernel_traits>(map, 1, sBase + staging(n), sBase + kOffsetK);
  }
  template <class Order>
  VELMAR_DEVICE void before_block(uint32_t, const Order&, int) const {}
  // Staging n % 2 held block n, widened before the block barrier.
  template <class Order>
  VELMAR_DEVICE void issue_copies(const Flash_fwd_mla_params& params, const Order& order, uint32_t sBase, int n,
                                  int page_next) const {
    const int two_ahead = order.ahead(n, 2);
    if (order.contains(two_ahead)) load_block(params, sBase, two_ahead, page_next);
    velmar::dev::cp_async_commit();
  }
  template <class Order>
  VELMAR_DEVICE void read_pages(const Flash_fwd_mla_params& params, const Order& order, int n, int& page_next) const {
    if (order.contains(order.ahead(n, 3))) read_ahead(params, order, order.ahead(n, 3), page_next);
  }
  // The rope chunk of the next block once S of block n is done (warpgroup 1
  // has waited for P), while warpgroup 0's P.V holds the tensor cores.
  template <class Order>
  VELMAR_DEVICE void before_values(uint32_t sBase, const Order& order, int n) const {
    const int next = order.ahead(n, 1);
    if (order.contains(next)) {
      velmar::dev::cp_async_wait<1>();  // page n - 1 has landed; page n - 2 may be in flight
      velmar::dev::named_barrier_arrive(Kernel_traits::kBarrierStagingReady, Kernel_traits::kNumThreads);
      widen_rope_chunk<Kernel_traits>(map, sBase + staging(next), sBase + kOffsetK);
    }
  }
  template <class Order>
  VELMAR_DEVICE void after_values(uint32_t sBase, const Order& order, int n) const {
    const int next = order.ahead(n, 1);
    if (order.contains(next)) widen_value_chunks<Kernel_traits>(map, 1, sBase + staging(next), sBase + kOffsetK);
  }
};

}  // namespace flash
