// Split-KV decode attention over a paged 8-bit (e4m3) cache with one fp32
// dequantisation scale: shared storage, the attention kernel and its launch.
// The query, the MMAs, the output and the combine are those of the 16-bit
// kernel (flash_fwd_mla_kernel.h); the key loop is kernel/fp8_cache.h.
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
#include "velmar/kernel/fp8_cache.h"
#include "velmar/kernel/work_items.h"
#include "velmar/platform/device.h"
#include "velmar/platform/launch.h"
#include "velmar/utils.h"

template <int kHeadDim_, int kBlockM_, int kBlockN_, int kNWarps_, typename Element_, int kHeadDimV_>
struct Flash_fwd_kernel_traits_mla_fp8
    : Flash_fwd_kernel_traits_mla<kHeadDim_, kBlockM_, kBlockN_, kNWarps_, Element_, kHeadDimV_> {
  using ElementCache = cutlass::float_e4m3_t;  // cache element; Element stays the MMA element
  // Warpgroup 1 to warpgroup 0: the next page is in its staging buffer
  // (after the base traits' barriers, kBarrierKeyBlockReady the last).
  static constexpr int kBarrierStagingReady = 4;
  static_assert(kBarrierStagingReady > Flash_fwd_kernel_traits_mla<kHeadDim_, kBlockM_, kBlockN_, kNWarps_, Element_,
                                                                   kHeadDimV_>::kBarrierKeyBlockReady,
                "a barrier id of its own");
};

namespace flash {

// Dynamic shared storage over an 8-bit cache, the same 230400 bytes as the
// 16-bit kernel: the query tile, one 16-bit key tile, two 8-bit staging
// buffers (together the size of the second 16-bit key buffer), P and the
// factors. After the key loop the epilogue's row statistics and staged output
// overlay the query and key tiles exactly as in the 16-bit kernel; they stay
// clear of the staging buffers.
template <class Kernel_traits>
struct SharedStorageMLAFp8 {
  using Element = typename Kernel_traits::Element;
  static constexpr int kTileElems = Kernel_traits::kBlockM * Kernel_traits::kDimQK;
  static constexpr uint32_t kStageBytes = StagedKeyMap<Kernel_traits>::kStageBytes;

  struct Mainloop {
    alignas(1024) Element smem_q[kTileElems];
    alignas(1024) Element smem_k[kTileElems];
    alignas(1024) uint8_t smem_stage[2][kStageBytes];
    alignas(1024) Element smem_p[Kernel_traits::kBlockM * Kernel_traits::kBlockN];
    alignas(1024) float smem_scale[Kernel_traits::kWarpgroupThreads * 2];
  };
  using Epilogue = typename SharedStorageMLA<Kernel_traits>::Epilogue;
  union {
    Mainloop mainloop;
    Epilogue epilogue;
  };

  static constexpr uint32_t kOffsetQ = 0x00000;
  static constexpr uint32_t kOffsetK = 0x12000;
  static constexpr uint32_t kOffsetStage = 0x24000;
  static constexpr uint32_t kOffsetP = 0x36000;
  static constexpr uint32_t kOffsetScale = 0x38000;
  static constexpr uint32_t kOffsetRowMax = SharedStorageMLA<Kernel_traits>::kOffsetRowMax;
  static constexpr uint32_t kOffsetRowSum = SharedStorageMLA<Kernel_traits>::kOffsetRowSum;
  static constexpr uint32_t kOffsetO = SharedStorageMLA<Kernel_traits>::kOffsetO;
  static constexpr uint32_t kBytes = 0x38400;

  static constexpr uint32_t kValueHalfOffset = SharedStorageMLA<Kernel_traits>::kValueHalfOffset;
  static constexpr int kStageSubtileCols = SharedStorageMLA<Kernel_traits>::kStageSubtileCols;
  static constexpr uint32_t kStageSubtileBytesF32 = SharedStorageMLA<Kernel_traits>::kStageSubtileBytesF32;
  static constexpr uint32_t kStageSubtileBytesElem = SharedStorageMLA<Kernel_traits>::kStageSubtileBytesElem;

  // Page of key block n lands in staging buffer n % 2.
  VELMAR_DEVICE static uint32_t staging(int n) { return kOffsetStage + uint32_t(n & 1) * kStageBytes; }

  // The buffers of both phases, for the emulator's shared-storage check.
  static constexpr velmar::dev::SharedBuffer kMap[] = {
      {"smem_q", kOffsetQ, sizeof(Mainloop::smem_q)},
      {"smem_k", kOffsetK, sizeof(Mainloop::smem_k)},
      {"smem_stage[0]", kOffsetStage, kStageBytes},
      {"smem_stage[1]", kOffsetStage + kStageBytes, kStageBytes},
      {"smem_p", kOffsetP, sizeof(Mainloop::smem_p)},
      {"smem_scale", kOffsetScale, sizeof(Mainloop::smem_scale)},
      {"smem_row_max", kOffsetRowMax, sizeof(Epilogue::smem_row_max)},
      {"smem_row_sum", kOffsetRowSum, sizeof(Epilogue::smem_row_sum)},
      {"smem_o", kOffsetO, sizeof(Epilogue::smem_o)}};
};

template <class Kernel_traits>
VELMAR_HOST_DEVICE constexpr bool check_shared_storage_layout_fp8() {
  using S = SharedStorageMLAFp8<Kernel_traits>;
  static_assert(offsetof(S, mainloop.smem_q) == S::kOffsetQ, "smem_q offset");
  static_assert(offsetof(S, mainloop.smem_k) == S::kOffsetK, "smem_k offset");
  static_assert(offsetof(S, mainloop.smem_stage) == S::kOffsetStage, "smem_stage offset");
  static_assert(offsetof(S, mainloop.smem_stage[1]) == S::kOffsetStage + S::kStageBytes, "smem_stage[1] offset");
  static_assert(offsetof(S, mainloop.smem_p) == S::kOffsetP, "smem_p offset");
  static_assert(offsetof(S, mainloop.smem_scale) == S::kOffsetScale, "smem_scale offset");
  static_assert(offsetof(S, epilogue.smem_row_max) == S::kOffsetRowMax, "smem_row_max offset");
  static_assert(offsetof(S, epilogue.smem_row_sum) == S::kOffsetRowSum, "smem_row_sum offset");
  static_assert(offsetof(S, epilogue.smem_o) == S::kOffsetO, "smem_o offset");
  static_assert(sizeof(S) == S::kBytes, "230400 bytes of dynamic shared memory");
  static_assert(sizeof(typename S::Epilogue) <= S::kOffsetStage, "the staged output stays clear of the staging");
  static_assert(2 * S::kStageBytes == sizeof(typename Kernel_traits::Element) * S::kTileElems,
                "two 8-bit pages take the bytes of one 16-bit key tile");
  return true;
}

template <class Kernel_traits, bool IsCausal, class SharedStorage>
__global__ void __launch_bounds__(Kernel_traits::kNumThreads, 1)
    flash_fwd_splitkv_mla_fp8_kernel(const Flash_fwd_mla_params params) {
  static_assert(check_shared_storage_layout_fp8<Kernel_traits>(), "shared storage layout");
  static_assert(Kernel_traits::kNumThreads == 256 && Kernel_traits::kNumWarpgroups == 2,
                "one compute and one load warpgroup");
  static_assert(sizeof(typename Kernel_traits::ElementCache) == 1, "8-bit cache");
  static_assert(sizeof(SharedStorage) == 230400, "dynamic shared memory of the launch");

  namespace dev = velmar::dev;
  VELMAR_DECLARE_SHARED_MAP(SharedStorage::kMap);
  const int warpgroup = dev::shfl_idx(dev::thread_idx() >> 7, 0);
  const int slot = dev::thread_idx() % Kernel_traits::kWarpgroupThreads;
  const int row_block = dev::block_idx_x();
  const int head_idx = dev::block_idx_y();
  const int sm_part = dev::block_idx_z();
  const uint32_t sBase = dev::dynamic_smem_addr();

  const int* gMetaRow = params.tile_scheduler_metadata_ptr + sm_part * TileSchedulerMetaDataSize;
  const SchedulerRun run = load_scheduler_run(gMetaRow);
  if (run.first_batch >= params.batch_size) {
    // SM part without work; the batch is never empty, so part 0 has work.
    const bool earlier_part_holds_the_batch = sm_part > 0;
    VELMAR_ATTENTION_CHECK(earlier_part_holds_the_batch);
    return;
  }
  const int first_split = dev::ld_global(&gMetaRow[kMetaFirstSplit]);
  // A failed check has recorded its message; the block reads nothing more.
  if (!check_run_links<Kernel_traits::kBlockN>(params, sm_part, run, first_split)) return;

  // The host never reads the scale. The stages see it folded into the score
  // scale: the softmax exponents and the log-sum-exp then come out in the
  // units of the dequantised keys.
  const float kv_scale = dev::ld_global(params.kv_scale_ptr);
  Flash_fwd_mla_params scaled = params;
  scaled.softmax_scale = params.softmax_scale * kv_scale;
  scaled.softmax_scale_log2 = params.softmax_scale_log2 * kv_scale;
  // The masking needs both folded scales finite and positive, as the host
  // requires of softmax_scale: this refuses a zero, negative or non-finite
  // scale, and one whose product under- or overflows (the host scale is
  // positive and below its log2 form, so two comparisons cover both).
  const bool folded_scales_finite_and_positive =
      scaled.softmax_scale > 0.0f && scaled.softmax_scale_log2 <= FLT_MAX;
  if (!VELMAR_ATTENTION_CHECK(folded_scales_finite_and_positive)) return;

  float rO[Kernel_traits::kOutRegs];
  RowStats stats;
  int batch_idx = run.first_batch;
  while (true) {
    WorkItem item;
    if (!make_work_item<Kernel_traits::kBlockN>(scaled, run, first_split, batch_idx, item)) return;
    if (batch_idx > run.first_batch) dev::sync_threads();
    if (warpgroup == 0) {
      compute_warpgroup_mainloop_fp8<Kernel_traits, IsCausal, SharedStorage>(scaled, item, row_block, sBase, slot,
                                                                            rO, stats);
    } else {
      load_warpgroup_mainloop_fp8<Kernel_traits, SharedStorage>(scaled, item, row_block, head_idx, sBase, slot,
                                                               rO);
    }
    // Values were accumulated from the raw codes.
#pragma unroll
    for (int v = 0; v < Kernel_traits::kOutRegs; ++v) rO[v] *= kv_scale;
    store_output<Kernel_traits, SharedStorage>(scaled, item, row_block, head_idx, warpgroup, slot, sBase, rO,
                                               stats);
    if (batch_idx >= run.last_batch) break;
    ++batch_idx;
  }
}

}  // namespace flash

template <typename Kernel_traits, typename SharedStorage>
void run_flash_splitkv_fwd_mla_fp8(Flash_fwd_mla_params& params, const Flash_fwd_mla_extents& extents,
                                   velmar::platform::stream_t stream) {
  namespace platform = velmar::platform;
  using Element = typename Kernel_traits::Element;
  host_assert(params.page_block_size == Kernel_traits::kBlockN);
  host_assert(params.kv_scale_ptr != nullptr);
  const int num_row_tiles = (params.seqlen_q + Kernel_traits::kBlockM - 1) / Kernel_traits::kBlockM;
  constexpr int kSmemBytes = int(sizeof(SharedStorage));
  auto kernel = params.is_causal ? &flash::flash_fwd_splitkv_mla_fp8_kernel<Kernel_traits, true, SharedStorage>
                                 : &flash::flash_fwd_splitkv_mla_fp8_kernel<Kernel_traits, false, SharedStorage>;
  cuda_check(platform::set_max_dynamic_smem(kernel, kSmemBytes));
  cuda_check(platform::set_launch_bounds(kernel, Kernel_traits::kNumThreads));
  platform::GlobalRanges ranges = attention_ranges(params, extents);
  platform::launch_kernel(kernel,
                          platform::dim3_t{unsigned(num_row_tiles), unsigned(params.num_heads),
                                           unsigned(params.num_sm_parts)},
                          platform::dim3_t{unsigned(Kernel_traits::kNumThreads), 1u, 1u}, kSmemBytes, stream, ranges,
                          params);
  cuda_check(platform::last_error());
  run_flash_splitkv_combine<Element>(params, extents, stream);
}

// Element is the query/output type (bf16 or fp16) and the MMA element; the
// cache holds e4m3 codes.
template <typename Element, int kHeadDim>
void run_mha_fwd_splitkv_mla_fp8(Flash_fwd_mla_params& params, const Flash_fwd_mla_extents& extents,
                                 velmar::platform::stream_t stream) {
  static_assert(kHeadDim == 576, "query/key rows of 576 channels");
  host_assert(params.d_v == 512);
  host_assert(params.k_ptr == params.v_ptr);
  using Kernel_traits = Flash_fwd_kernel_traits_mla_fp8<576, 64, 64, 8, Element, 512>;
  run_flash_splitkv_fwd_mla_fp8<Kernel_traits, flash::SharedStorageMLAFp8<Kernel_traits>>(params, extents, stream);
}
