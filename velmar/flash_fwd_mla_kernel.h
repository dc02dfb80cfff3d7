// Split-KV decode attention over a paged cache and the combine of split
// pieces: kernel configuration, the attention kernel (one pipeline over a
// key-source and a block-order policy), the combine kernel and their launch
// templates. The stages and the policies live in kernel/; the e4m3 cache's
// policy is completed in flash_fwd_mla_per_tensor_e4m3_kernel.h.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <cutlass/numeric_types.h>

#include "velmar/flash_mla.h"
#include "velmar/kernel/combine.h"
#include "velmar/kernel/epilogue.h"
#include "velmar/kernel/fragment.h"
#include "velmar/kernel/mainloop.h"
#include "velmar/kernel/shared_storage.h"
#include "velmar/kernel/softmax.h"
#include "velmar/kernel/sparse_gather.h"
#include "velmar/kernel/tile_loads.h"
#include "velmar/kernel/work_items.h"
#include "velmar/platform/device.h"
#include "velmar/platform/launch.h"
#include "velmar/utils.h"

template <int kHeadDim_, int kBlockM_, int kBlockN_, int kNWarps_, typename Element_, int kHeadDimV_>
struct Flash_fwd_kernel_traits_mla {
  using Element = Element_;
  using ElementAccum = float;
  using index_t = int64_t;

  static constexpr int kDimQK = kHeadDim_;   // channels of query and key rows
  static constexpr int kBlockM = kBlockM_;   // query rows per tile
  static constexpr int kBlockN = kBlockN_;   // keys per block (= cache page)
  static constexpr int kNumWarps = kNWarps_;
  static constexpr int kNumThreads = kNumWarps * 32;
  static constexpr int kDimV = kHeadDimV_;   // value channels: the first kDimV key channels

  static constexpr int kWarpgroupThreads = 128;
  static constexpr int kNumWarpgroups = kNumThreads / kWarpgroupThreads;
  static constexpr int kDimVPerWarpgroup = kDimV / kNumWarpgroups;

  // Warpgroup-MMA shapes: S is m64 n64, each output half m64 n256, k16 steps.
  static constexpr int kMmaK = 16;
  static constexpr int kScoreRegs = kBlockM * kBlockN / kWarpgroupThreads;           // 32
  static constexpr int kOutRegs = kBlockM * kDimVPerWarpgroup / kWarpgroupThreads;  // 128

  // 128-byte swizzle: rows of 128 bytes, atoms of 8 rows; tiles are stored as
  // chunks of 64 columns x kBlockM rows.
  static constexpr int kSwizzleRowBytes = 128;
  static constexpr int kSwizzleRows = 8;
  static constexpr uint32_t kSwizzleAtomBytes = kSwizzleRowBytes * kSwizzleRows;  // 1024: SBO
  static constexpr uint32_t kKMajorLbo = 16;  // unused by K-major SW128 (encoded as 1)
  static constexpr int kChunkCols = kSwizzleRowBytes / int(sizeof(Element));        // 64
  static constexpr int kNumChunksQK = kDimQK / kChunkCols;                          // 9
  static constexpr uint32_t kChunkBytes = kBlockM * kSwizzleRowBytes;              // 0x2000
  static constexpr uint32_t kPChunkBytes = kBlockM * 8 * sizeof(Element);          // 1024

  // Named barriers (ids other than 0, which sync_threads uses).
  static constexpr int kBarrierPScaleReady = 1;
  static constexpr int kBarrierRowStatsReady = 2;
  // Both warpgroups at the top of every key block: the block's tile has
  // landed and is fenced, and the buffer the next copy overwrites is free.
  // A counted barrier, since the two warpgroups reach it at different sites
  // (__syncthreads must be reached by the whole block at one site).
  static constexpr int kBarrierKeyBlockReady = 3;

  static_assert(sizeof(Element) == 2, "16-bit elements");
  static_assert(kDimQK % kChunkCols == 0 && kDimV % kChunkCols == 0, "whole 64-column chunks");
  static_assert(kBlockM == 64 && kBlockN == 64, "one m64 warpgroup tile, one 64-token page per block");
};

// The build's one configuration (velmar/constants.h): rows of kHeadSize
// channels whose first kHeadSizeV are the values, tiles of kBlockM query rows
// and kBlockN keys, two warpgroups.
inline constexpr int kAttentionWarps = 8;
template <typename Element>
using Mla_kernel_traits = Flash_fwd_kernel_traits_mla<velmar::kHeadSize, velmar::kBlockM, velmar::kBlockN,
                                                      kAttentionWarps, Element, velmar::kHeadSizeV>;

namespace flash {

// The work loop over the items of the block's run, with the call's
// parameters as the stages see them (over a scaled cache: the scale folded
// into the score scale; output_scale applies it to the values).
template <class Kernel_traits, bool IsCausal, class KeySource, class BlockOrder>
VELMAR_DEVICE void run_work_items(const Flash_fwd_mla_params& params, const velmar::MetadataRun& run, int first_split,
                                  int warpgroup, int slot, int row_block, int head_idx, uint32_t sBase,
                                  float output_scale) {
  namespace dev = velmar::dev;
  float rO[Kernel_traits::kOutRegs];
  RowStats stats;
  int batch_idx = run.first_batch;
  while (true) {
    WorkItem item;
    if (!make_work_item<Kernel_traits::kBlockN, BlockOrder::kSmallPages>(params, run, first_split, batch_idx, item)) {
      return;
    }
    const BlockOrder order(item);
    // The previous item's output copy reads the staging area the new loads overwrite.
    if (batch_idx > run.first_batch) dev::sync_threads();
    if (warpgroup == 0) {
      compute_warpgroup_mainloop<Kernel_traits, IsCausal, KeySource>(params, item, order, row_block, head_idx, sBase,
                                                                     slot, rO, stats);
    } else {
      load_warpgroup_mainloop<Kernel_traits, KeySource>(params, item, order, row_block, head_idx, sBase, slot, rO);
    }
    if constexpr (KeySource::kScaledCache) {
      // Values were accumulated from the raw codes.
#pragma unroll
      for (int v = 0; v < Kernel_traits::kOutRegs; ++v) rO[v] *= output_scale;
    }
    store_output<Kernel_traits, typename KeySource::Map>(params, item, row_block, head_idx, warpgroup, slot, sBase,
                                                         rO, stats);
    if (batch_idx >= run.last_batch) break;
    ++batch_idx;
  }
}

// The attention kernel, one pipeline for every cache format: KeySource says
// how key blocks reach the 16-bit key tile (and owns its shared-storage
// region), BlockOrder which blocks a work item visits in which order.
template <class Kernel_traits, bool IsCausal, class KeySource, class BlockOrder>
__global__ void __launch_bounds__(Kernel_traits::kNumThreads, 1)
    flash_fwd_splitkv_mla_kernel(const Flash_fwd_mla_params params) {
  static_assert(Kernel_traits::kNumThreads == 256 && Kernel_traits::kNumWarpgroups == 2,
                "one compute and one load warpgroup");
  static_assert(Kernel_traits::kDimVPerWarpgroup == 256, "each warpgroup holds 256 output channels");
  static_assert(Kernel_traits::kOutRegs == 128 && Kernel_traits::kScoreRegs == 32, "m64n256 / m64n64 fragments");
  static_assert(KeySource::Map::kBytes == 230400, "dynamic shared memory of the launch");

  namespace dev = velmar::dev;
  VELMAR_DECLARE_SHARED_MAP(KeySource::kSharedMap.buffers);
  // Warp-uniform role: the warpgroup of lane 0.
  const int warpgroup = dev::shfl_idx(dev::thread_idx() >> 7, 0);
  const int slot = dev::thread_idx() % Kernel_traits::kWarpgroupThreads;
  const int row_block = dev::block_idx_x();
  const int head_idx = dev::block_idx_y();
  const int sm_part = dev::block_idx_z();
  const uint32_t sBase = dev::dynamic_smem_addr();

  const velmar::MetadataRow* gMetaRow = metadata_row(params, sm_part);
  const velmar::MetadataRun run = load_metadata_run(gMetaRow);
  if (run.first_batch >= params.batch_size) {
    // SM part without work; the batch is never empty, so part 0 has work.
    const bool earlier_part_holds_the_batch = sm_part > 0;
    VELMAR_ATTENTION_CHECK(earlier_part_holds_the_batch);
    return;
  }
  const int first_split = dev::ld_global(&gMetaRow->first_split);
  // A failed check has recorded its message; the block reads nothing more.
  if (!check_run_links<Kernel_traits::kBlockN>(params, sm_part, run, first_split)) return;

  if constexpr (KeySource::kScaledCache) {
    Flash_fwd_mla_params scaled = params;
    float output_scale;
    if (!KeySource::fold_cache_scale(params, scaled, output_scale)) return;
    run_work_items<Kernel_traits, IsCausal, KeySource, BlockOrder>(scaled, run, first_split, warpgroup, slot,
                                                                   row_block, head_idx, sBase, output_scale);
  } else {
    run_work_items<Kernel_traits, IsCausal, KeySource, BlockOrder>(params, run, first_split, warpgroup, slot,
                                                                   row_block, head_idx, sBase, 1.0f);
  }
}

// Threads per block the combine kernel is compiled for.
inline constexpr int kCombineMaxThreads = 256;

template <typename Element, typename ElementAccum, typename index_t, int kHeadDimV, int kMaxSplits>
__global__ void __launch_bounds__(kCombineMaxThreads)
    flash_fwd_splitkv_mla_combine_kernel(const Flash_fwd_mla_params params) {
  static_assert(kHeadDimV == velmar::kHeadSizeV, "the build's value channels");
  static_assert(kMaxSplits % 32 == 0 && kMaxSplits >= 32 && kMaxSplits <= velmar::kMaxSmParts, "whole warps of pieces");
  static_assert(sizeof(ElementAccum) == 4 && sizeof(index_t) == 8, "fp32 accumulators, 64-bit offsets");
  constexpr int kChannelsPerThread = 4;
  static_assert(kHeadDimV / kChannelsPerThread == 128, "128 threads of four channels, as launched");

  namespace dev = velmar::dev;
  // A check of this call's attention kernel failed: report it here (see work_items.h).
  if (const char* fault = recorded_attention_fault(params.fault_record_ptr)) {
    if (dev::thread_idx() == 0) VELMAR_DEVICE_PRINTF("%s", fault);
    dev::device_trap();
  }
  const CombineRow row = make_combine_row(params, dev::block_idx_x());
  const int split_begin = dev::ld_global(&params.num_splits_ptr[row.batch_idx]);
  const int split_end = dev::ld_global(&params.num_splits_ptr[row.batch_idx + 1]);
  const bool split_slots_in_accumulators =
      0 <= split_begin && split_begin < split_end && split_end <= params.batch_size + params.num_sm_parts;
  VELMAR_DEVICE_ASSERT(split_slots_in_accumulators);
  const int actual_num_splits = split_end - split_begin;
  VELMAR_DEVICE_ASSERT(actual_num_splits <= kMaxSplits);
  if (actual_num_splits == 1) return;  // written by the attention kernel

  using ScaleArray = float[kMaxSplits];
  VELMAR_STATIC_SHARED(ScaleArray, split_scale);

  // Accumulator offsets: row base in 32 bits, widened before the per-piece and
  // per-channel terms.
  const int lse_base = split_begin * row.rows_per_batch + row.row_in_batch;
  const index_t out_base = lse_base * kHeadDimV;
  const index_t out_piece_step = row.rows_per_batch * kHeadDimV;

  const int warp = dev::shfl_idx(dev::thread_idx() / 32, 0);
  if (warp == 0) {
    combine_weights<kMaxSplits>(static_cast<const ElementAccum*>(params.lse_accum_ptr) + index_t(lse_base),
                                row.rows_per_batch, actual_num_splits,
                                static_cast<ElementAccum*>(params.lse_ptr) + dev::block_idx_x(), split_scale);
  }
  dev::sync_threads();

  const int t = dev::thread_idx();
  float rO[kChannelsPerThread] = {0.0f, 0.0f, 0.0f, 0.0f};
  combine_accumulate<kMaxSplits>(static_cast<const ElementAccum*>(params.out_accum_ptr) + out_base +
                                     kChannelsPerThread * t,
                                 out_piece_step, actual_num_splits, split_scale, rO);
  Element* gOut = static_cast<Element*>(params.out_ptr) + index_t(row.batch_idx) * params.out_batch_stride +
                  index_t(row.row) * params.out_row_stride + index_t(row.head) * params.out_head_stride +
                  kChannelsPerThread * t;
  uint2 packed;
  packed.x = dev::pack_float2<Element>(rO[0], rO[1]);
  packed.y = dev::pack_float2<Element>(rO[2], rO[3]);
  dev::st_global(reinterpret_cast<uint2*>(gOut), packed);
}

}  // namespace flash

// The tensors an attention kernel reads and writes (either cache), for the
// launch's global-memory check.
inline velmar::platform::GlobalRanges attention_ranges(const Flash_fwd_mla_params& params,
                                                       const Flash_fwd_mla_extents& extents) {
  velmar::platform::GlobalRanges ranges;
  ranges.add("q", params.q_ptr, extents.q);
  if (params.q_pe_ptr != nullptr) ranges.add("q_pe", params.q_pe_ptr, extents.q_pe);
  ranges.add("kcache", params.k_ptr, extents.kcache);
  ranges.add("seqlens_k", params.seqlens_k_ptr, extents.seqlens_k);
  ranges.add("block_table", params.block_table_ptr, extents.block_table);
  ranges.add("tile_scheduler_metadata", params.tile_scheduler_metadata_ptr, extents.tile_scheduler_metadata);
  ranges.add("num_splits", params.num_splits_ptr, extents.num_splits);
  ranges.add("out", params.out_ptr, extents.out);
  ranges.add("softmax_lse", params.lse_ptr, extents.softmax_lse);
  ranges.add("softmax_lse_accum", params.lse_accum_ptr, extents.softmax_lse_accum);
  ranges.add("out_accum", params.out_accum_ptr, extents.out_accum);
  if (params.kv_scale_ptr != nullptr) ranges.add("kv_scale", params.kv_scale_ptr, extents.kv_scale);
  if (params.sparse_indices_ptr != nullptr) ranges.add("indices", params.sparse_indices_ptr, extents.sparse_indices);
  ranges.add("fault_record", params.fault_record_ptr, extents.fault_record);
  return ranges;
}

// Launches the combine kernel over all regrouped output rows, sized by the
// number of SM parts. The launch registers the tensors the kernel reads and
// writes. Instantiated once per element type, in flash_fwd_mla_combine_sm90.cu
// (the combine kernels' one device image): every attention path of an element
// type launches those kernels, whatever the host compiler inlines.
template <typename Element>
void run_flash_splitkv_combine(Flash_fwd_mla_params& params, const Flash_fwd_mla_extents& extents,
                               velmar::platform::stream_t stream);
extern template void run_flash_splitkv_combine<cutlass::bfloat16_t>(Flash_fwd_mla_params&,
                                                                    const Flash_fwd_mla_extents&,
                                                                    velmar::platform::stream_t);
extern template void run_flash_splitkv_combine<cutlass::half_t>(Flash_fwd_mla_params&, const Flash_fwd_mla_extents&,
                                                                velmar::platform::stream_t);

template <typename Element>
void run_flash_splitkv_combine(Flash_fwd_mla_params& params, const Flash_fwd_mla_extents& extents,
                               velmar::platform::stream_t stream) {
  namespace platform = velmar::platform;
  constexpr int kCombineThreads = velmar::kHeadSizeV / 4;  // four output channels per thread
  const platform::dim3_t combine_grid{unsigned(params.batch_size * params.num_heads * params.seqlen_q), 1u, 1u};
  const platform::dim3_t combine_block{unsigned(kCombineThreads), 1u, 1u};
  platform::GlobalRanges combine_ranges;
  combine_ranges.add("num_splits", params.num_splits_ptr, extents.num_splits);
  combine_ranges.add("softmax_lse_accum", params.lse_accum_ptr, extents.softmax_lse_accum);
  combine_ranges.add("out_accum", params.out_accum_ptr, extents.out_accum);
  combine_ranges.add("out", params.out_ptr, extents.out);
  combine_ranges.add("softmax_lse", params.lse_ptr, extents.softmax_lse);
  combine_ranges.add("fault_record", params.fault_record_ptr, extents.fault_record);
  auto launch_combine = [&](auto max_splits) {
    constexpr int kMaxSplits = decltype(max_splits)::value;
    auto combine = &flash::flash_fwd_splitkv_mla_combine_kernel<Element, float, long, velmar::kHeadSizeV, kMaxSplits>;
    cuda_check(platform::set_launch_bounds(combine, flash::kCombineMaxThreads));
    platform::launch_kernel(combine, combine_grid, combine_block, 0, stream, combine_ranges, params);
  };
  if (params.num_sm_parts <= 32) {
    launch_combine(std::integral_constant<int, 32>{});
  } else if (params.num_sm_parts <= 64) {
    launch_combine(std::integral_constant<int, 64>{});
  } else if (params.num_sm_parts <= 96) {
    launch_combine(std::integral_constant<int, 96>{});
  } else if (params.num_sm_parts <= 128) {
    launch_combine(std::integral_constant<int, 128>{});
  } else if (params.num_sm_parts <= velmar::kMaxSmParts) {
    static_assert(velmar::kMaxSmParts == 128 + 32, "the instances step by one warp of pieces");
    launch_combine(std::integral_constant<int, velmar::kMaxSmParts>{});
  } else {
    host_assert(false);
  }
  cuda_check(platform::last_error());
}

// Launches `kernel` (an instance over Kernel_traits and KeySource) over
// (query tiles, heads, SM parts), then the combine kernel over all regrouped
// output rows. Each launch registers the tensors its kernel reads and writes.
// BlockOrder says how the block table maps keys to pages: one page of kBlockN
// keys per block, or (kSmallPages) pages of a smaller power of two.
template <typename Kernel_traits, typename KeySource, typename BlockOrder = flash::PagesFromEnd, typename Kernel>
void launch_splitkv_attention(Kernel kernel, Flash_fwd_mla_params& params,
                              const Flash_fwd_mla_extents& extents, velmar::platform::stream_t stream) {
  namespace platform = velmar::platform;
  static_assert(Kernel_traits::kDimQK == velmar::kHeadSize && Kernel_traits::kDimV == velmar::kHeadSizeV,
                "the build's row widths");
  host_assert_equal(params.d_v, velmar::kHeadSizeV);
  host_assert(params.k_ptr == params.v_ptr);
  if constexpr (BlockOrder::kSmallPages) {
    host_assert(params.page_block_size >= 1 && params.page_block_size < Kernel_traits::kBlockN &&
                (params.page_block_size & (params.page_block_size - 1)) == 0);
  } else {
    host_assert(params.page_block_size == Kernel_traits::kBlockN);
  }
  const int num_row_tiles = (params.seqlen_q + Kernel_traits::kBlockM - 1) / Kernel_traits::kBlockM;
  constexpr int kSmemBytes = int(KeySource::Map::kBytes);
  cuda_check(platform::set_max_dynamic_smem(kernel, kSmemBytes));
  cuda_check(platform::set_launch_bounds(kernel, Kernel_traits::kNumThreads));
  platform::GlobalRanges ranges = attention_ranges(params, extents);
  platform::launch_kernel(kernel,
                          platform::dim3_t{unsigned(num_row_tiles), unsigned(params.num_heads),
                                           unsigned(params.num_sm_parts)},
                          platform::dim3_t{unsigned(Kernel_traits::kNumThreads), 1u, 1u}, kSmemBytes, stream, ranges,
                          params);
  cuda_check(platform::last_error());

  run_flash_splitkv_combine<typename Kernel_traits::Element>(params, extents, stream);
}

// The causal or non-causal instance, as the record asks.
template <typename Kernel_traits, typename KeySource, typename BlockOrder = flash::PagesFromEnd>
void run_flash_splitkv_fwd_mla(Flash_fwd_mla_params& params, const Flash_fwd_mla_extents& extents,
                               velmar::platform::stream_t stream) {
  // Instantiated causal first: nvcc registers kernels in reverse order of
  // instantiation (non-causal, then causal).
  auto kernel = params.is_causal ? &flash::flash_fwd_splitkv_mla_kernel<Kernel_traits, true, KeySource, BlockOrder>
                                 : &flash::flash_fwd_splitkv_mla_kernel<Kernel_traits, false, KeySource, BlockOrder>;
  launch_splitkv_attention<Kernel_traits, KeySource, BlockOrder>(kernel, params, extents, stream);
}

template <typename Element, int kHeadDim>
void run_mha_fwd_splitkv_mla(Flash_fwd_mla_params& params, const Flash_fwd_mla_extents& extents,
                             velmar::platform::stream_t stream) {
  static_assert(kHeadDim == velmar::kHeadSize, "the build's head size");
  using Kernel_traits = Mla_kernel_traits<Element>;
  run_flash_splitkv_fwd_mla<Kernel_traits, flash::CopiedKeyTiles<Kernel_traits>>(params, extents, stream);
}

// Pages of fewer keys than a block, 16-bit cache: each key row gathered from
// its page (kPerTileCache: the per-tile-scaled 8-bit cache, bf16 only).
template <typename Element, bool kPerTileCache>
void run_mha_fwd_small_pages_mla(Flash_fwd_mla_params& params, const Flash_fwd_mla_extents& extents,
                                 velmar::platform::stream_t stream) {
  static_assert(!kPerTileCache || std::is_same_v<Element, cutlass::bfloat16_t>, "per-tile cache: bf16 queries");
  using Kernel_traits = Mla_kernel_traits<Element>;
  host_assert(!kPerTileCache || params.num_heads == 1);
  run_flash_splitkv_fwd_mla<Kernel_traits, flash::GatheredKeyRows<Kernel_traits, kPerTileCache>,
                            flash::SmallPageRowsFromEnd>(params, extents, stream);
}
