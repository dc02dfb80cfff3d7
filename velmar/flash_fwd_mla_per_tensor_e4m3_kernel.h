// Split-KV decode attention over a paged 8-bit (e4m3) cache with one fp32
// dequantisation scale: the kernel traits, the key source and the launch. The
// kernel is the one pipeline of flash_fwd_mla_kernel.h; the staging and
// widening of the pages are kernel/per_tensor_e4m3_cache.h.
//
// The scale s is read from device memory by the kernel, so a captured graph
// can change it between replays. It enters twice, never per element:
// S = (q . k_code) s softmax_scale, folded into the score scale, and
// O = sum p (v_code s), applied to the accumulators before the normalisation.
#pragma once

#include <cfloat>
#include <cstddef>
#include <cstdint>

#include <cutlass/numeric_types.h>

#include "velmar/flash_fwd_mla_kernel.h"
#include "velmar/flash_mla.h"
#include "velmar/kernel/epilogue.h"
#include "velmar/kernel/per_tensor_e4m3_cache.h"
#include "velmar/kernel/sparse_gather.h"
#include "velmar/kernel/work_items.h"
#include "velmar/platform/device.h"
#include "velmar/platform/launch.h"
#include "velmar/utils.h"

template <int kHeadDim_, int kBlockM_, int kBlockN_, int kNWarps_, typename Element_, int kHeadDimV_>
struct Flash_fwd_kernel_traits_mla_per_tensor_e4m3
    : Flash_fwd_kernel_traits_mla<kHeadDim_, kBlockM_, kBlockN_, kNWarps_, Element_, kHeadDimV_> {
  using ElementCache = cutlass::float_e4m3_t;  // cache element; Element stays the MMA element
  // Warpgroup 1 to warpgroup 0: the next page is in its staging buffer
  // (after the base traits' barriers, kBarrierKeyBlockReady the last).
  static constexpr int kBarrierStagingReady = 4;
  static_assert(kBarrierStagingReady > Flash_fwd_kernel_traits_mla<kHeadDim_, kBlockM_, kBlockN_, kNWarps_, Element_,
                                                                   kHeadDimV_>::kBarrierKeyBlockReady,
                "a barrier id of its own");
};

// The build's one configuration over this cache (see Mla_kernel_traits).
template <typename Element>
using Mla_per_tensor_e4m3_kernel_traits =
    Flash_fwd_kernel_traits_mla_per_tensor_e4m3<velmar::kHeadSize, velmar::kBlockM, velmar::kBlockN, kAttentionWarps,
                                                Element, velmar::kHeadSizeV>;

namespace flash {

// The key source of an e4m3 cache with one fp32 scale s in device memory:
// the staging and widening of StagedE4m3Keys, and the scale folded into the
// score scale and applied to the output accumulators. RowGather as for
// StagedE4m3Keys.
template <class Kernel_traits, class RowGather>
struct ScaledStagedE4m3Keys : StagedE4m3Keys<Kernel_traits, RowGather> {
  using StagedE4m3Keys<Kernel_traits, RowGather>::StagedE4m3Keys;

  // The host never reads the scale. The stages see it folded into the score
  // scale: the softmax exponents and the log-sum-exp then come out in the
  // units of the dequantised keys. False (a fault recorded) for a scale the
  // masking cannot use.
  VELMAR_DEVICE static bool fold_cache_scale(const Flash_fwd_mla_params& params, Flash_fwd_mla_params& scaled,
                                             float& output_scale) {
    const float kv_scale = velmar::dev::ld_global(params.kv_scale_ptr);
    scaled.softmax_scale = params.softmax_scale * kv_scale;
    scaled.softmax_scale_log2 = params.softmax_scale_log2 * kv_scale;
    output_scale = kv_scale;
    // The masking needs both folded scales finite and positive, as the host
    // requires of softmax_scale: this refuses a zero, negative or non-finite
    // scale, and one whose product under- or overflows (the host scale is
    // positive and below its log2 form, so two comparisons cover both).
    const bool folded_scales_finite_and_positive =
        scaled.softmax_scale > 0.0f && scaled.softmax_scale_log2 <= FLT_MAX;
    return VELMAR_ATTENTION_CHECK(folded_scales_finite_and_positive);
  }
};

// Every block one 64-row page.
template <class Kernel_traits>
struct PerTensorE4m3Keys : ScaledStagedE4m3Keys<Kernel_traits, void> {
  using ScaledStagedE4m3Keys<Kernel_traits, void>::ScaledStagedE4m3Keys;
};

// The staging buffers filled row by row from the slots the block order
// names (pages of fewer keys than a block, slot lists).
template <class Kernel_traits>
struct ScaledE4m3Rows : ScaledStagedE4m3Keys<Kernel_traits, GatheredStagedRows> {
  using ScaledStagedE4m3Keys<Kernel_traits, GatheredStagedRows>::ScaledStagedE4m3Keys;
};

}  // namespace flash

// Element is the query/output type (bf16 or fp16) and the MMA element; the
// cache holds e4m3 codes.
template <typename Element, int kHeadDim>
void run_mha_fwd_splitkv_mla_per_tensor_e4m3(Flash_fwd_mla_params& params, const Flash_fwd_mla_extents& extents,
                                             velmar::platform::stream_t stream) {
  static_assert(kHeadDim == velmar::kHeadSize, "the build's head size");
  host_assert(params.kv_scale_ptr != nullptr);
  using Kernel_traits = Mla_per_tensor_e4m3_kernel_traits<Element>;
  static_assert(sizeof(typename Kernel_traits::ElementCache) == 1, "8-bit cache");
  run_flash_splitkv_fwd_mla<Kernel_traits, flash::PerTensorE4m3Keys<Kernel_traits>>(params, extents, stream);
}

// Pages of fewer keys than a block over an e4m3 cache: the staging buffers
// filled row by row.
template <typename Element>
void run_mha_fwd_small_pages_mla_per_tensor_e4m3(Flash_fwd_mla_params& params, const Flash_fwd_mla_extents& extents,
                                                 velmar::platform::stream_t stream) {
  host_assert(params.kv_scale_ptr != nullptr);
  using Kernel_traits = Mla_per_tensor_e4m3_kernel_traits<Element>;
  run_flash_splitkv_fwd_mla<Kernel_traits, flash::ScaledE4m3Rows<Kernel_traits>,
                            flash::SmallPageRowsFromEnd>(params, extents, stream);
}
