// Sparse decode instances of the attention launch (16-bit cache, bf16 and
// fp16; per-tensor e4m3 cache, bf16 and fp16; per-tile-scaled 8-bit cache,
// bf16): the one pipeline over the
// slot-list order and the gathering key source; its kernels form this file's
// device image.
#include <cutlass/numeric_types.h>

#include "velmar/flash_fwd_mla_per_tensor_e4m3_kernel.h"
#include "velmar/flash_fwd_mla_kernel.h"
#include "velmar/kernel/sparse_gather.h"
#include "velmar/launchers.h"

template <typename Element, bool kPerTileCache>
void run_mha_fwd_sparse_mla(Flash_fwd_mla_params& params, const Flash_fwd_mla_extents& extents,
                            velmar::platform::stream_t stream) {
  using Kernel_traits = Mla_kernel_traits<Element>;
  using KeySource = flash::GatheredKeyRows<Kernel_traits, kPerTileCache>;
  host_assert(!params.is_causal);
  // Several key heads (grid y) on the 16-bit cache; the per-tile rows hold one.
  host_assert(params.sparse_indices_ptr != nullptr && (!kPerTileCache || params.num_heads == 1));
  // No causal instance: a slot list already says which keys its token sees.
  launch_splitkv_attention<Kernel_traits, KeySource>(
      &flash::flash_fwd_splitkv_mla_kernel<Kernel_traits, false, KeySource, flash::SlotsFromEnd>, params, extents,
      stream);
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
// params.kv_scale_ptr): the staging and widening of PerTensorE4m3Keys, the
// staging buffers filled row by row from the listed slots.
template <typename Element>
void run_mha_fwd_sparse_mla_per_tensor_e4m3(Flash_fwd_mla_params& params, const Flash_fwd_mla_extents& extents,
                                            velmar::platform::stream_t stream) {
  using Kernel_traits = Mla_per_tensor_e4m3_kernel_traits<Element>;
  using KeySource = flash::ScaledE4m3Rows<Kernel_traits>;
  host_assert(!params.is_causal);
  host_assert(params.sparse_indices_ptr != nullptr && params.kv_scale_ptr != nullptr);
  launch_splitkv_attention<Kernel_traits, KeySource>(
      &flash::flash_fwd_splitkv_mla_kernel<Kernel_traits, false, KeySource, flash::SlotsFromEnd>, params, extents,
      stream);
}

template void run_mha_fwd_sparse_mla_per_tensor_e4m3<cutlass::bfloat16_t>(Flash_fwd_mla_params&,
                                                                          const Flash_fwd_mla_extents&,
                                                                          velmar::platform::stream_t);
template void run_mha_fwd_sparse_mla_per_tensor_e4m3<cutlass::half_t>(Flash_fwd_mla_params&,
                                                                      const Flash_fwd_mla_extents&,
                                                                      velmar::platform::stream_t);

// Dense decode over the per-tile-scaled 8-bit cache (bf16): the pages of a
// sequence read row by row through the same gathering key source.
void run_mha_fwd_per_tile_mla(Flash_fwd_mla_params& params, const Flash_fwd_mla_extents& extents,
                              velmar::platform::stream_t stream) {
  using Kernel_traits = Mla_kernel_traits<cutlass::bfloat16_t>;
  using KeySource = flash::GatheredKeyRows<Kernel_traits, true>;
  host_assert(params.num_heads == 1);
  // Chosen here rather than through run_flash_splitkv_fwd_mla: the kernels
  // are instantiated in this function's body, which keeps their place in the
  // image's registration order.
  auto kernel =
      params.is_causal
          ? &flash::flash_fwd_splitkv_mla_kernel<Kernel_traits, true, KeySource, flash::PageRowsFromEnd>
          : &flash::flash_fwd_splitkv_mla_kernel<Kernel_traits, false, KeySource, flash::PageRowsFromEnd>;
  launch_splitkv_attention<Kernel_traits, KeySource>(kernel, params, extents, stream);
}
