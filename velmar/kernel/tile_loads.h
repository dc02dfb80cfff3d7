// Load stage of the split-KV attention kernel: warpgroup 1 copies the query
// tile and the paged key blocks into the swizzled shared tiles; the key-source
// policy of a 16-bit cache. Every copy is one 16-byte cp.async; the 128 threads of the
// warpgroup cover a 64 x 576 tile with 36 copies each.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velmar/flash_mla.h"
#include "velmar/kernel/shared_storage.h"
#include "velmar/kernel/work_items.h"
#include "velmar/platform/device.h"

namespace flash {

// Whether `page` indexes a page of the cache. A page outside it is not read:
// the check records the fault and the loaders zero-fill the page's tile (the
// results are not returned).
VELMAR_DEVICE bool page_in_cache(const Flash_fwd_mla_params& params, int page) {
  const bool page_index_in_cache = static_cast<unsigned>(page) < static_cast<unsigned>(params.num_pages);
  return VELMAR_ATTENTION_CHECK(page_index_in_cache);
}

// Where the copies of page `page` read (rows of the key head at gKHead) and
// how many bytes of each 16-byte piece. A page outside the cache is not read
// (the check records the fault): the same copies, with a source size of 0,
// zero-fill the destination, so what reads it next reads written bytes and
// the key loop keeps one copy path.
template <class T>
struct PageSource {
  const T* gK;
  int src_bytes;
  VELMAR_DEVICE PageSource(const Flash_fwd_mla_params& params, int page, const T* gKHead) {
    const bool in_cache = page_in_cache(params, page);
    gK = gKHead + int64_t(in_cache ? page : 0) * params.k_batch_stride;
    src_bytes = in_cache ? 16 : 0;
  }
};

// Copy mapping of one load thread (u = thread index - 128): rows u / 8 + 16 i
// (i < kRowsPerThread), 16-byte piece u % 8 of each 64-column chunk.
template <class Kernel_traits>
struct TileLoader {
  using Element = typename Kernel_traits::Element;
  using index_t = typename Kernel_traits::index_t;
  static constexpr int kPieceElems = 16 / int(sizeof(Element));              // 8
  static constexpr int kPiecesPerRow = Kernel_traits::kChunkCols / kPieceElems;  // 8
  static constexpr int kRowStep = Kernel_traits::kWarpgroupThreads / kPiecesPerRow;  // 16
  static constexpr int kRowsPerThread = Kernel_traits::kBlockM / kRowStep;   // 4
  static constexpr int kChunks = Kernel_traits::kNumChunksQK;               // 9
  static_assert(Kernel_traits::kBlockM == Kernel_traits::kBlockN, "query and key tiles share one mapping");
  static_assert(kRowsPerThread * kChunks == 36, "36 copies per thread per tile");
  // First column of the last chunk: the 64 rotary channels of a query row.
  static constexpr int kPeColumn = (kChunks - 1) * Kernel_traits::kChunkCols;  // 512
  static_assert(Kernel_traits::kChunkCols == velmar::kRopeSize && kPeColumn == velmar::kHeadSizeV,
                "the last chunk is the rotary part");

  int row0;              // first row of this thread
  int piece;             // 16-byte piece within a chunk row
  // Swizzled offset of (row0, piece) in chunk 0. The rows of a thread are
  // 16 apart, so they share row % 8 and with it the swizzled piece position.
  uint32_t s_dst_offset0;
  static_assert(kRowStep % Kernel_traits::kSwizzleRows == 0, "one swizzle phase for all rows of a thread");

  VELMAR_DEVICE explicit TileLoader(int u)
      : row0(u / kPiecesPerRow),
        piece(u % kPiecesPerRow),
        s_dst_offset0(static_cast<uint32_t>(row0 * Kernel_traits::kSwizzleRowBytes +
                                            16 * (piece ^ (row0 % Kernel_traits::kSwizzleRows)))) {}

  VELMAR_DEVICE uint32_t s_dst_offset(int i) const {
    return s_dst_offset0 + uint32_t(kRowStep * i * Kernel_traits::kSwizzleRowBytes);
  }

  // The query rows of this tile; rows at or beyond seqlen_q are zero-filled.
  // The MMA reads every row of the tile and each output row depends only on
  // its own query row, so those rows' results are discarded, but their
  // bytes must still be defined.
  VELMAR_DEVICE void load_query_tile(const Flash_fwd_mla_params& params, uint32_t sQ, int batch_idx,
                                     int row_block, int head_idx) const {
    const Element* gQ = static_cast<const Element*>(params.q_ptr) +
                        index_t(batch_idx) * params.q_batch_stride +
                        index_t(head_idx) * params.q_head_stride;
    // The last chunk (the rotary channels) comes from q_pe when it is given.
    const bool separate_pe = params.q_pe_ptr != nullptr;
    const Element* gQPe = separate_pe ? static_cast<const Element*>(params.q_pe_ptr) +
                                            index_t(batch_idx) * params.q_pe_batch_stride +
                                            index_t(head_idx) * params.q_pe_head_stride
                                      : gQ + kPeColumn;
    const index_t pe_row_stride = separate_pe ? params.q_pe_row_stride : params.q_row_stride;
    const int rows_left = params.seqlen_q - Kernel_traits::kBlockM * row_block;
#pragma unroll
    for (int i = 0; i < kRowsPerThread; ++i) {
      const int r = row0 + kRowStep * i;
      if (r < rows_left) {
        const index_t row = Kernel_traits::kBlockM * row_block + r;
        copy_query_row(sQ + s_dst_offset(i), gQ + row * params.q_row_stride, gQPe + row * pe_row_stride);
      } else {
        zero_row(sQ + s_dst_offset(i));
      }
    }
  }

  // A key block from cache page `page`, all 64 rows (see PageSource).
  VELMAR_DEVICE void load_key_block(const Flash_fwd_mla_params& params, uint32_t sK, int page,
                                    const Element* gKHead) const {
    const PageSource<Element> src(params, page, gKHead);
#pragma unroll
    for (int i = 0; i < kRowsPerThread; ++i) {
      const Element* gSrc = src.gK + index_t(row0 + kRowStep * i) * params.k_row_stride + kPieceElems * piece;
#pragma unroll
      for (int ch = 0; ch < kChunks; ++ch) {
        velmar::dev::cp_async_16_zfill(sK + s_dst_offset(i) + ch * Kernel_traits::kChunkBytes,
                                       gSrc + ch * Kernel_traits::kChunkCols, src.src_bytes);
      }
    }
  }

  // Key block n, the first of a work item: rows at or beyond seqlen_k are
  // zero-filled instead of read, so that the masked keys and the value rows
  // that share them are exactly zero (all rows, for a page outside the cache).
  VELMAR_DEVICE void load_key_block_first(const Flash_fwd_mla_params& params, uint32_t sK, int page,
                                          int n, int seqlen_k, const Element* gKHead) const {
    const PageSource<Element> src(params, page, gKHead);
    const int rows_left = src.src_bytes != 0 ? seqlen_k - Kernel_traits::kBlockN * n : 0;
#pragma unroll
    for (int i = 0; i < kRowsPerThread; ++i) {
      const int r = row0 + kRowStep * i;
      if (r < rows_left) {
        copy_row(sK + s_dst_offset(i), src.gK + index_t(r) * params.k_row_stride);
      } else {
        zero_row(sK + s_dst_offset(i));
      }
    }
  }

 private:
  // Zeros into the 9 chunk pieces of one row (generic stores: the thread
  // fences them to the async proxy with its copies, before the barrier the
  // MMAs wait on).
  VELMAR_DEVICE void zero_row(uint32_t s_dst) const {
#pragma unroll
    for (int ch = 0; ch < kChunks; ++ch) {
      velmar::dev::st_shared_v4(s_dst + ch * Kernel_traits::kChunkBytes, 0u, 0u, 0u, 0u);
    }
  }

  // The 9 chunk pieces of one row; gRow points at the row's first element.
  // A query row from two sources: chunks 0 .. kChunks - 2 (the latent
  // channels) from gNope, the last chunk from gPe (its channel 0).
  VELMAR_DEVICE void copy_query_row(uint32_t s_dst, const Element* gNope, const Element* gPe) const {
#pragma unroll
    for (int ch = 0; ch + 1 < kChunks; ++ch) {
      velmar::dev::cp_async_16(s_dst + ch * Kernel_traits::kChunkBytes,
                               gNope + kPieceElems * piece + ch * Kernel_traits::kChunkCols);
    }
    velmar::dev::cp_async_16(s_dst + (kChunks - 1) * Kernel_traits::kChunkBytes, gPe + kPieceElems * piece);
  }

  VELMAR_DEVICE void copy_row(uint32_t s_dst, const Element* gRow) const {
    const Element* gSrc = gRow + kPieceElems * piece;
#pragma unroll
    for (int ch = 0; ch < kChunks; ++ch) {
      velmar::dev::cp_async_16(s_dst + ch * Kernel_traits::kChunkBytes,
                               gSrc + ch * Kernel_traits::kChunkCols);
    }
  }
};

// The rows of key head head_idx of page 0; page p's rows are p * k_batch_stride
// further. The regrouped query has one head per key head (grid y is the key
// head), so the query's head index is the cache's. Formed once per work item.
template <class T>
VELMAR_DEVICE const T* key_head_rows(const Flash_fwd_mla_params& params, int head_idx) {
  return static_cast<const T*>(params.k_ptr) + int64_t(head_idx) * params.k_head_stride;
}

// Key-source policy of a 16-bit cache: each key block is copied straight from
// its page into one of two key tiles (block n in tile n % 2), one block ahead
// of the MMAs, and the page index is read two blocks ahead. Per block n the
// load warpgroup waits for its copies of n and fences them to the async proxy
// (before_block), then after the block barrier copies the next block
// (issue_copies) and, after the P barrier, reads the page of the one after
// (read_pages). The compute warpgroup has nothing to add.
template <class Kernel_traits>
struct CopiedKeyTiles {
  using Element = typename Kernel_traits::Element;
  struct Tiles {
    alignas(1024) Element smem_kv[2][Kernel_traits::kBlockM * Kernel_traits::kDimQK];
  };
  using Map = SharedStorageMap<Kernel_traits, Tiles>;
  static constexpr bool kScaledCache = false;  // no dequantisation scale
  static constexpr uint32_t kTileStride = offsetof(Tiles, smem_kv[1]);
  static_assert(kTileStride == Map::kTileBytes && sizeof(Tiles) == 2 * Map::kTileBytes, "two key tiles");
  static constexpr velmar::dev::SharedBuffer kKeyBuffers[] = {
      {"smem_kv[0]", offsetof(Tiles, smem_kv[0]), sizeof(Tiles::smem_kv[0])},
      {"smem_kv[1]", offsetof(Tiles, smem_kv[1]), sizeof(Tiles::smem_kv[1])}};
  static constexpr auto kSharedMap = shared_storage_buffers<Map>(kKeyBuffers);

  TileLoader<Kernel_traits> loader;
  const Element* gKHead;

  VELMAR_DEVICE CopiedKeyTiles(const Flash_fwd_mla_params& params, int head_idx, int slot)
      : loader(slot), gKHead(key_head_rows<Element>(params, head_idx)) {}

  // The key tile block n is read from (scores and values).
  VELMAR_DEVICE static uint32_t key_tile(int n) { return Map::kOffsetKeys + uint32_t(n & 1) * kTileStride; }

  template <class Order>
  VELMAR_DEVICE void compute_prologue(uint32_t, const Order&) const {}
  template <class Order>
  VELMAR_DEVICE void compute_after_block(uint32_t, const Order&, int) const {}

  // The first block (rows beyond the key length zero-filled) into its tile,
  // one copy group; the page of the second.
  template <class Order>
  VELMAR_DEVICE void load_first_blocks(const Flash_fwd_mla_params& params, const Order& order, uint32_t sBase,
                                       int page_first, int seqlen_k, int& page_next) const {
    const int n = order.first();
    loader.load_key_block_first(params, sBase + key_tile(n), page_first, n, seqlen_k, gKHead);
    velmar::dev::cp_async_commit();
    if (order.contains(order.ahead(n, 1))) page_next = order.page(params, order.ahead(n, 1));
  }
  template <class Order>
  VELMAR_DEVICE void before_block(uint32_t, const Order&, int) const {
    velmar::dev::cp_async_wait<0>();
    // The MMAs read the tiles through the async proxy.
    velmar::dev::fence_proxy_async_shared();
  }
  template <class Order>
  VELMAR_DEVICE void issue_copies(const Flash_fwd_mla_params& params, const Order& order, uint32_t sBase, int n,
                                  int page_next) const {
    const int next = order.ahead(n, 1);
    if (order.contains(next)) {
      loader.load_key_block(params, sBase + key_tile(next), page_next, gKHead);
      velmar::dev::cp_async_commit();
    }
  }
  template <class Order>
  VELMAR_DEVICE void read_pages(const Flash_fwd_mla_params& params, const Order& order, int n, int& page_next) const {
    if (order.contains(order.ahead(n, 2))) page_next = order.page(params, order.ahead(n, 2));
  }
  template <class Order>
  VELMAR_DEVICE void before_values(uint32_t, const Order&, int) const {}
  template <class Order>
  VELMAR_DEVICE void after_values(uint32_t, const Order&, int) const {}
};

}  // namespace flash
