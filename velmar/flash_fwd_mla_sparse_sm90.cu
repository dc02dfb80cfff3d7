// Sparse decode instances of the attention launch (16-bit cache, bf16 and
// fp16; per-tensor e4m3 cache, bf16 and fp16; per-tile-scaled 8-bit cache,
// bf16): the one pipeline over the
// slot-list order and the gathering key source; its kernels form this file's
// device image.
#include <cutlass/numeric_types.h>

#include "velmar/flash_fwd_mla_fp8_kernel.h"
#include "velmar/flash_fwd_mla_kernel.h"
#include "velmar/kernel/sparse_gather.h"
#include "velmar/launchers.h"

template <typename Element, bool kPerTileCache>
void run_mha_fwd_sparse_mla(Flash_fwd_mla_params& params, const Flash_fwd_mla_extents& extents,
                            velmar::platform::stream_t stream) {
  namespace platform = velmar::platform;
  using Kernel_traits = Flash_fwd_kernel_traits_mla<576, 64, 64, 8, Element, 512>;
  using KeySource = flash::GatheredKeyRows<Kernel_traits, kPerTileCache>;
  host_assert(params.d_v == 512 && params.k_ptr == params.v_ptr && !params.is_causal);
  host_assert(params.sparse_indices_ptr != nullptr && params.num_heads == 1);
  const int num_row_tiles = (params.seqlen_q + Kernel_traits::kBlockM - 1) / Kernel_traits::kBlockM;
  constexpr int kSmemBytes = int(KeySource::Map::kBytes);
  // No causal instance: a slot list already says which keys its token sees.
  auto kernel = &flash::flash_fwd_splitkv_mla_kernel<Kernel_traits, false, KeySource, flash::SlotsFromEnd>;
  cuda_check(platform::set_max_dynamic_smem(kernel, kSmemBytes));
  cuda_check(platform::set_launch_bounds(kernel, Kernel_traits::kNumThreads));
  const platform::GlobalRanges ranges = attention_ranges(params, extents);
  platform::launch_kernel(kernel, platform::dim3_t{unsigned(num_row_tiles), 1u, unsigned(params.num_sm_parts)},
                          platform::dim3_t{unsigned(Kernel_traits::kNumThreads), 1u, 1u}, kSmemBytes, stream, ranges,
                          params);
  cuda_check(platform::last_error());
  run_flash_splitkv_combine<Element>(params, extents, stream);
}

template void run_mha_fwd_sparse_mla<cutlass::bfloat16_t, false>(Flash_fwd_mla_params&,
                                                                 const Flash_fwd_mla_extents&,
                                                                 velmar::platform::stream_t);
template void run_mha_fwd_sparse_mla<cutlass::half_t, false>(Flash_fwd_mla_params&, const Flash_fwd_mla_extents&,
                                                             velmar::platform::stream_t);
template void run_mha_fwd_sparse_mla<cutlass::bfloat16_t, true>(Flash_fwd_mla_params&,
                                                                const Flash_fwd_mla_extents&,
                                                                velmar::platform::stream_t);

// Sparse decode over the per-tensor e4m3 cache (one fp32 scale in
// params.kv_scale_ptr): the staging and widening of ScaledE4m3Keys, the
// staging buffers filled row by row from the listed slots.
template <typename Element>
void run_mha_fwd_sparse_mla_e4m3(Flash_fwd_mla_params& params, const Flash_fwd_mla_extents& extents,
                                 velmar::platform::stream_t stream) {
  namespace platform = velmar::platform;
  using Kernel_traits = Flash_fwd_kernel_traits_mla_fp8<576, 64, 64, 8, Element, 512>;
  using KeySource = flash::ScaledE4m3Keys<Kernel_traits, flash::GatheredStagedRows>;
  host_assert(params.d_v == 512 && params.k_ptr == params.v_ptr && !params.is_causal);
  host_assert(params.sparse_indices_ptr != nullptr && params.num_heads == 1 && params.kv_scale_ptr != nullptr);
  const int num_row_tiles = (params.seqlen_q + Kernel_traits::kBlockM - 1) / Kernel_traits::kBlockM;
  constexpr int kSmemBytes = int(KeySource::Map::kBytes);
  auto kernel = &flash::flash_fwd_splitkv_mla_kernel<Kernel_traits, false, KeySource, flash::SlotsFromEnd>;
  cuda_check(platform::set_max_dynamic_smem(kernel, kSmemBytes));
  cuda_check(platform::set_launch_bounds(kernel, Kernel_traits::kNumThreads));
  const platform::GlobalRanges ranges = attention_ranges(params, extents);
  platform::launch_kernel(kernel, platform::dim3_t{unsigned(num_row_tiles), 1u, unsigned(params.num_sm_parts)},
                          platform::dim3_t{unsigned(Kernel_traits::kNumThreads), 1u, 1u}, kSmemBytes, stream, ranges,
                          params);
  cuda_check(platform::last_error());
  run_flash_splitkv_combine<Element>(params, extents, stream);
}

template void run_mha_fwd_sparse_mla_e4m3<cutlass::bfloat16_t>(Flash_fwd_mla_params&, const Flash_fwd_mla_extents&,
                                                               velmar::platform::stream_t);
template void run_mha_fwd_sparse_mla_e4m3<cutlass::half_t>(Flash_fwd_mla_params&, const Flash_fwd_mla_extents&,
                                                           velmar::platform::stream_t);

// Dense decode over the per-tile-scaled 8-bit cache (bf16): the pages of a
// sequence read row by row through the same gathering key source.
void run_mha_fwd_per_tile_mla(Flash_fwd_mla_params& params, const Flash_fwd_mla_extents& extents,
                              velmar::platform::stream_t stream) {
  namespace platform = velmar::platform;
  using Kernel_traits = Flash_fwd_kernel_traits_mla<576, 64, 64, 8, cutlass::bfloat16_t, 512>;
  using KeySource = flash::GatheredKeyRows<Kernel_traits, true>;
  host_assert(params.d_v == 512 && params.k_ptr == params.v_ptr && params.num_heads == 1);
  const int page = params.page_block_size;
  host_assert(page >= 1 && page <= Kernel_traits::kBlockN && (page & (page - 1)) == 0);
  const int num_row_tiles = (params.seqlen_q + Kernel_traits::kBlockM - 1) / Kernel_traits::kBlockM;
  constexpr int kSmemBytes = int(KeySource::Map::kBytes);
  // 64-token pages: one block table entry per block; smaller pages: one per page.
  using flash::PageRowsFromEnd;
  using flash::SmallPageRowsFromEnd;
  auto kernel =
      page == Kernel_traits::kBlockN
          ? (params.is_causal ? &flash::flash_fwd_splitkv_mla_kernel<Kernel_traits, true, KeySource, PageRowsFromEnd>
                              : &flash::flash_fwd_splitkv_mla_kernel<Kernel_traits, false, KeySource, PageRowsFromEnd>)
          : (params.is_causal
                 ? &flash::flash_fwd_splitkv_mla_kernel<Kernel_traits, true, KeySource, SmallPageRowsFromEnd>
                 : &flash::flash_fwd_splitkv_mla_kernel<Kernel_traits, false, KeySource, SmallPageRowsFromEnd>);
  cuda_check(platform::set_max_dynamic_smem(kernel, kSmemBytes));
  cuda_check(platform::set_launch_bounds(kernel, Kernel_traits::kNumThreads));
  const platform::GlobalRanges ranges = attention_ranges(params, extents);
  platform::launch_kernel(kernel, platform::dim3_t{unsigned(num_row_tiles), 1u, unsigned(params.num_sm_parts)},
                          platform::dim3_t{unsigned(Kernel_traits::kNumThreads), 1u, 1u}, kSmemBytes, stream, ranges,
                          params);
  cuda_check(platform::last_error());
  run_flash_splitkv_combine<cutlass::bfloat16_t>(params, extents, stream);
}
