// Sparse decode as policies of the one attention pipeline: a block order over
// a (sequence, token) row's slot list (SlotsFromEnd) and a key source that
// gathers the listed cache rows into the 16-bit key tiles (GatheredKeyRows).
//
// The host regroups the call so that each (sequence, token) row is one
// "sequence" of the pipeline whose key count is k, the length of its slot
// list, and whose query rows for key head h (grid y, as on the dense path)
// are the token's query heads of h's group: a tile never mixes tokens nor
// key heads. Key j of the row is row indices[row, j] of key head h of the
// cache (one list for all key heads); -1 lists no key.
#pragma once

#include <cstdint>
#include <type_traits>

#include <cutlass/numeric_types.h>

#include "velmar/flash_mla.h"
#include "velmar/kernel/fragment.h"
#include "velmar/kernel/tile_loads.h"
#include "velmar/kernel/work_items.h"
#include "velmar/platform/device.h"

namespace flash {

inline constexpr int kNoSlot = -1;

// Block-order policy of a slot list: block n holds list entries 64 n ..
// 64 n + 63, visited from the item's last block down (the first visited is
// the list's tail, the only one that may be partial). Every block is
// masked: a -1 entry or an entry past the list's end hides its key.
struct SlotsFromEnd {
  static constexpr bool kMasksEveryBlock = true;
  static constexpr bool kSmallPages = false;  // no block table
  int batch_idx;  // the (sequence, token) row
  int block_begin;
  int block_end;
  int num_listed;  // k

  VELMAR_DEVICE explicit SlotsFromEnd(const WorkItem& item)
      : batch_idx(item.batch_idx), block_begin(item.block_begin), block_end(item.block_end),
        num_listed(item.seqlen_k) {}
  VELMAR_DEVICE bool empty() const { return block_end <= block_begin; }
  VELMAR_DEVICE int first() const { return block_end - 1; }
  VELMAR_DEVICE static int ahead(int n, int k) { return n - k; }
  VELMAR_DEVICE bool contains(int n) const { return n >= block_begin; }
  // A gathered block has no page of its own: its "page" is the block index,
  // which the gathering key source turns into list entries.
  VELMAR_DEVICE int page(const Flash_fwd_mla_params&, int n) const { return n; }

  VELMAR_DEVICE const int* list(const Flash_fwd_mla_params& params) const {
    return params.sparse_indices_ptr + int64_t(batch_idx) * params.sparse_indices_row_stride;
  }
  // Slot of key j of the list, kNoSlot past its end (nothing is read there).
  VELMAR_DEVICE int slot_of(const Flash_fwd_mla_params& params, int j) const {
    return j < num_listed ? velmar::dev::ld_global(list(params) + j) : kNoSlot;
  }

  // Sets the scores of the keys of block n that no slot lists to -inf: the
  // thread's 16 columns, read from the list (the key source zero-filled
  // those rows of the tile instead of reading them).
  template <class Kernel_traits>
  VELMAR_DEVICE void mask_scores(const Flash_fwd_mla_params& params, float (&rS)[Kernel_traits::kScoreRegs],
                                 int thread_slot, int n) const {
    const int col0 = frag_col0(thread_slot);
    const int j0 = Kernel_traits::kBlockN * n + col0;
#pragma unroll
    for (int v = 0; v < Kernel_traits::kScoreRegs; ++v) {
      const int j = j0 + 8 * frag_col_group(v) + frag_col_odd(v);
      if (slot_of(params, j) == kNoSlot) rS[v] = kNegInf;
    }
  }
};

// Block-order policy of a paged sequence read row by row (the per-tile
// cache on the dense path): the blocks and pages of PagesFromEnd, key j of
// the sequence at slot page(j / 64) * 64 + j % 64, none past seqlen_k (the
// length and causal masks of the dense path hide those keys).
struct PageRowsFromEnd : PagesFromEnd {
  int seqlen_k;
  VELMAR_DEVICE explicit PageRowsFromEnd(const WorkItem& item) : PagesFromEnd(item), seqlen_k(item.seqlen_k) {}
  // A page outside the cache fails page_index_in_cache; its rows are not read.
  VELMAR_DEVICE int slot_of(const Flash_fwd_mla_params& params, int j) const {
    if (j >= seqlen_k) return kNoSlot;
    const int p = page(params, j / 64);
    return page_in_cache(params, p) ? p * 64 + j % 64 : kNoSlot;
  }
};

// Block-order policy of a paged sequence whose pages hold fewer keys than a
// block (page_block_size 1, 2, 4, 8, 16 or 32): the 64-key blocks of
// PagesFromEnd, key j at row j % page_size of page block_table[j /
// page_size] (shifts), gathered row by row; none past seqlen_k (the length
// and causal masks of the dense path hide those keys). make_work_item
// checks that the table covers the sequence, page by page.
struct SmallPageRowsFromEnd : PagesFromEnd {
  static constexpr bool kSmallPages = true;
  int seqlen_k;
  VELMAR_DEVICE explicit SmallPageRowsFromEnd(const WorkItem& item) : PagesFromEnd(item), seqlen_k(item.seqlen_k) {}
  // A block has no page of its own: its "page" is the block index, and the
  // gathering key source reads each row's page (slot_of).
  VELMAR_DEVICE int page(const Flash_fwd_mla_params&, int n) const { return n; }
  // A page outside the cache fails page_index_in_cache; its rows are not read.
  VELMAR_DEVICE int slot_of(const Flash_fwd_mla_params& params, int j) const {
    if (j >= seqlen_k) return kNoSlot;
    const int shift = page_shift(params);
    const int p = velmar::dev::ld_global(
        &params.block_table_ptr[int64_t(batch_idx) * params.block_table_batch_stride + (j >> shift)]);
    return page_in_cache(params, p) ? (p << shift) + (j & ((1 << shift) - 1)) : kNoSlot;
  }
};

// Whether `s` is a slot of the pool or kNoSlot; any other value records the fault.
VELMAR_DEVICE bool slot_in_pool_or_none(const Flash_fwd_mla_params& params, int s) {
  const bool slot_in_pool = s == kNoSlot || static_cast<unsigned>(s) < static_cast<unsigned>(params.sparse_num_slots);
  return VELMAR_ATTENTION_CHECK(slot_in_pool);
}

// The slots of a thread's rows of one key block (rows row0 + kRowStep i of
// block n, as its gather maps them), read ahead of the gather that uses
// them: after the PScaleReady barrier, where their loads overlap the
// current block's P.V instead of delaying the gather's copies. The 16-bit
// and per-tile gather (GatheredKeyRows) and the e4m3 staging gather
// (GatheredStagedRows) read them the same way.
template <int kBlockN, int kRowsPerThread, int kRowStep>
struct BlockSlots {
  int slot[kRowsPerThread];

  template <class Order>
  VELMAR_DEVICE void read(const Flash_fwd_mla_params& params, const Order& order, int n, int row0) {
#pragma unroll
    for (int i = 0; i < kRowsPerThread; ++i) slot[i] = order.slot_of(params, kBlockN * n + row0 + kRowStep * i);
  }
};

// Row layout of the per-tile-scaled 8-bit cache (656 bytes a token): the
// e4m3 codes of channels 0..511, four fp32 scales (scale t multiplies the
// codes of channels 128 t .. 128 t + 127), the 64 rotary channels in bf16.
struct PerTileRowLayout {
  static constexpr int kCodeBytes = velmar::kHeadSizeV;
  static constexpr int kScaleOffset = kCodeBytes;
  static constexpr int kTileChannels = velmar::kPerTileChannels;
  static constexpr int kRopeOffset = kScaleOffset + 4 * (kCodeBytes / kTileChannels);  // 528
  static constexpr int kRowBytes = velmar::kPerTileRowBytes;
  static_assert(kRopeOffset + 2 * velmar::kRopeSize == kRowBytes, "the rows of velmar/constants.h");
  static_assert(kScaleOffset % 16 == 0 && kRopeOffset % 16 == 0 && kRowBytes % 16 == 0, "16-byte pieces");
};

// Key-source policy of sparse decode: the two key tiles of CopiedKeyTiles,
// each block gathered row by row from the slots its list entries name, one
// block ahead of the MMAs, in the thread mapping of TileLoader (rows
// row0 + 16 i, piece `piece` of each 64-channel chunk). A -1 entry or the
// tail of a partial block is zero-filled, never read; a slot outside the
// pool fails a check and its row is zero-filled.
//
// The slots of a block are read one block before its gather, after the
// PScaleReady barrier (read_pages), so their loads overlap the current
// block's P.V instead of delaying its copies.
//
// kPerTileCache false: a 16-bit cache, every piece one 16-byte cp.async.
// kPerTileCache true: the per-tile-scaled 8-bit cache (PerTileRowLayout,
// bf16 MMAs): the thread loads the 8 codes of each of its 8 value/nope
// pieces and its row's four scales, widens code x scale into the tile with
// generic stores (fenced to the async proxy by before_block, with the
// copies), and copies its rotary piece with cp.async as it is.
template <class Kernel_traits, bool kPerTileCache = false>
struct GatheredKeyRows : CopiedKeyTiles<Kernel_traits> {
  using Base = CopiedKeyTiles<Kernel_traits>;
  using Element = typename Kernel_traits::Element;
  using Loader = TileLoader<Kernel_traits>;
  using Base::Base;
  using Base::key_tile;
  static_assert(!kPerTileCache || std::is_same<Element, cutlass::bfloat16_t>::value,
                "the per-tile cache's rotary channels are bf16");
  static_assert(!kPerTileCache || (Loader::kChunks == 9 && Loader::kPieceElems == 8), "8 code chunks, one rotary");

  VELMAR_DEVICE static bool slot_in_pool_or_none(const Flash_fwd_mla_params& params, int s) {
    return flash::slot_in_pool_or_none(params, s);
  }

  using Slots = BlockSlots<Kernel_traits::kBlockN, Loader::kRowsPerThread, Loader::kRowStep>;
  // Slots of the thread's rows of the next block to gather (read_pages).
  mutable Slots next_slots;

  template <class Order>
  VELMAR_DEVICE void read_slots(const Flash_fwd_mla_params& params, const Order& order, int n, Slots& slots) const {
    slots.read(params, order, n, this->loader.row0);
  }

  VELMAR_DEVICE void gather_block(const Flash_fwd_mla_params& params, uint32_t sK, const Slots& slots) const {
    const Loader& loader = this->loader;
#pragma unroll
    for (int i = 0; i < Loader::kRowsPerThread; ++i) {
      const int s = slots.slot[i];
      const bool read = slot_in_pool_or_none(params, s) && s != kNoSlot;
      const int64_t row = read ? s : 0;
      const int src_bytes = read ? 16 : 0;
      const uint32_t sRow = sK + loader.s_dst_offset(i);
      if constexpr (!kPerTileCache) {
        const Element* gSrc = this->gKHead + row * params.k_row_stride + Loader::kPieceElems * loader.piece;
#pragma unroll
        for (int ch = 0; ch < Loader::kChunks; ++ch) {
          velmar::dev::cp_async_16_zfill(sRow + ch * Kernel_traits::kChunkBytes,
                                         gSrc + ch * Kernel_traits::kChunkCols, src_bytes);
        }
      } else {
        using L = PerTileRowLayout;
        const uint8_t* gRow = static_cast<const uint8_t*>(params.k_ptr) + row * params.k_row_stride;
        constexpr int kRope = Loader::kChunks - 1;
        velmar::dev::cp_async_16_zfill(sRow + kRope * Kernel_traits::kChunkBytes,
                                       gRow + L::kRopeOffset + 16 * loader.piece, src_bytes);
        if (!read) {
#pragma unroll
          for (int ch = 0; ch < kRope; ++ch) {
            velmar::dev::st_shared_v4(sRow + ch * Kernel_traits::kChunkBytes, 0u, 0u, 0u, 0u);
          }
          continue;
        }
        const int4 scale_bits = velmar::dev::ld_global_v4(reinterpret_cast<const int*>(gRow + L::kScaleOffset));
        const float scales[4] = {bits_as_float(uint32_t(scale_bits.x)), bits_as_float(uint32_t(scale_bits.y)),
                                 bits_as_float(uint32_t(scale_bits.z)), bits_as_float(uint32_t(scale_bits.w))};
#pragma unroll
        for (int ch = 0; ch < kRope; ++ch) {
          const uint2 codes = velmar::dev::ld_global(
              reinterpret_cast<const uint2*>(gRow + ch * Kernel_traits::kChunkCols + 8 * loader.piece));
          const float scale = scales[ch * Kernel_traits::kChunkCols / L::kTileChannels];
          // The bf16 widening of the dense e4m3 path (exact for every finite
          // code; the NaN codes give +-480), then the tile's scale in fp32.
          uint32_t w[4];
          velmar::dev::widen_e4m3x4<Element>(codes.x, w[0], w[1]);
          velmar::dev::widen_e4m3x4<Element>(codes.y, w[2], w[3]);
#pragma unroll
          for (int h = 0; h < 4; ++h) {
            w[h] = velmar::dev::pack_float2<Element>(bits_as_float(w[h] << 16) * scale,
                                                     bits_as_float(w[h] & 0xFFFF0000u) * scale);
          }
          velmar::dev::st_shared_v4(sRow + ch * Kernel_traits::kChunkBytes, w[0], w[1], w[2], w[3]);
        }
      }
    }
  }

  template <class Order>
  VELMAR_DEVICE void load_first_blocks(const Flash_fwd_mla_params& params, const Order& order, uint32_t sBase,
                                       int, int, int&) const {
    Slots slots;
    read_slots(params, order, order.first(), slots);
    gather_block(params, sBase + key_tile(order.first()), slots);
    velmar::dev::cp_async_commit();
    const int next = order.ahead(order.first(), 1);
    if (order.contains(next)) read_slots(params, order, next, next_slots);
  }
  template <class Order>
  VELMAR_DEVICE void issue_copies(const Flash_fwd_mla_params& params, const Order& order, uint32_t sBase, int n,
                                  int) const {
    const int next = order.ahead(n, 1);
    if (order.contains(next)) {
      gather_block(params, sBase + key_tile(next), next_slots);
      velmar::dev::cp_async_commit();
    }
  }
  // The slots of the block two ahead, gathered by the next block's issue_copies.
  template <class Order>
  VELMAR_DEVICE void read_pages(const Flash_fwd_mla_params& params, const Order& order, int n, int&) const {
    const int two_ahead = order.ahead(n, 2);
    if (order.contains(two_ahead)) read_slots(params, order, two_ahead, next_slots);
  }
};

// Loads of the e4m3 staging buffers (StagedE4m3Keys's RowGather) row by
// row from the slots an order's slot_of names, for pages of fewer keys than
// a block and for slot lists: the thread's rows of StagedKeyMap (row0 and
// row0 + 32), its 16-byte piece of each of the 9 chunks, one zero-fill
// cp.async each. No slot (-1, past the list or the key length, a page
// outside the cache) is zero-filled, never read; a slot outside the pool
// fails slot_in_pool and is zero-filled too. The slots are the thread's
// BlockSlots of the block, which StagedE4m3Keys reads ahead (read_ahead).
struct GatheredStagedRows {
  template <class Kernel_traits, class StageMap>
  using Slots = BlockSlots<Kernel_traits::kBlockN, StageMap::kRowsPerThread, StageMap::kRowStep>;

  template <class Kernel_traits, class StageMap>
  VELMAR_DEVICE static void load(const StageMap& map, const Flash_fwd_mla_params& params, uint32_t sStage,
                                 const Slots<Kernel_traits, StageMap>& slots, const uint8_t* gKHead) {
#pragma unroll
    for (int i = 0; i < StageMap::kRowsPerThread; ++i) {
      const int s = slots.slot[i];
      const bool read = slot_in_pool_or_none(params, s) && s != kNoSlot;
      const uint8_t* gSrc = gKHead + int64_t(read ? s : 0) * params.k_row_stride + 16 * map.piece;
      const uint32_t sRow = sStage + map.stage_offset0 + StageMap::stage_row_step(i);
#pragma unroll
      for (int ch = 0; ch < StageMap::kChunks; ++ch) {
        velmar::dev::cp_async_16_zfill(sRow + ch * StageMap::kStageChunkBytes, gSrc + ch * StageMap::kChunkCols,
                                       read ? 16 : 0);
      }
    }
  }
};

}  // namespace flash
