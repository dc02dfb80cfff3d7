// Host operators: argument validation, query regrouping, allocation of the
// results and split accumulators, the kernel parameter records, and the call
// into the launchers. Nothing here waits for the device or reads device data.

#include "velmar/velmar_api.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <cutlass/numeric_types.h>

#include "velmar/constants.h"
#include "velmar/engine_api.h"
#include "velmar/flash_mla.h"
#include "velmar/host_tensors.h"
#include "velmar/launchers.h"
#include "velmar/platform/host.h"
#include "velmar/utils.h"
#if !defined(VELMAR_BACKEND_SM90)
#include "velmar/kernel/work_items.h"
#endif

// torch/types.h's name of int32, which the metadata operator's dtype check
// spells in its message (that header would pull ATen's whole context in).
namespace torch {
constexpr auto kInt32 = at::kInt;
}  // namespace torch

namespace {

using velmar::byte_extent;
using velmar::kBlockM;
using velmar::kBlockN;
using velmar::kHeadSize;
using velmar::kHeadSizeV;
using velmar::kMaxBatchSize;
using velmar::kMaxKeyHeads;
using velmar::kMaxSmParts;
using velmar::kPerTileRowBytes;
using velmar::pieces_aligned;

#define CHECK_DEVICE(x) VELMAR_CHECK_DEVICE(x)

}  // namespace

namespace velmar {

void throw_assertion_failure(const char* file, int line, const char* function, const char* condition) {
  throw c10::Error(c10::SourceLocation{function, file, static_cast<uint32_t>(line)},
                   std::string("Assertion failed (") + file + ":" + std::to_string(line) + "): " + condition);
}

void throw_cuda_error(const char* file, int line, const char* function, platform::error_t error) {
  std::string message = std::string("CUDA error (") + file + ":" + std::to_string(line) +
                        "): " + platform::error_string(error);
#if !defined(VELMAR_BACKEND_SM90)
  // The emulator's report of a failed launch: the failing block and thread,
  // the fault, and what the kernel printed (a device assertion's line).
  const std::string report = emu::last_diagnostic();
  if (!report.empty()) message += "\n" + report;
#endif
  throw c10::AcceleratorError(c10::SourceLocation{function, file, static_cast<uint32_t>(line)},
                              static_cast<int32_t>(error), message);
}

}  // namespace velmar

void reset_emulated_device() {
#if defined(VELMAR_BACKEND_SM90)
  TORCH_CHECK(false,
              "reset_emulated_device: a GPU's CUDA context cannot be reset inside the process after a "
              "device fault; restart the process");
#else
  velmar::emu::reset_device();
#endif
}

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k) {
  CHECK_DEVICE(seqlens_k);
  TORCH_CHECK(seqlens_k.is_contiguous());
  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32);

  const int64_t num_sequences = seqlens_k.size(0);
  // The kernel reads size(0) key lengths from the start of the tensor; a
  // [1, 0] tensor has none to read.
  TORCH_CHECK(seqlens_k.numel() >= num_sequences, "seqlens_k must hold size(0) = ", num_sequences,
              " key lengths, got ", seqlens_k.numel(), " elements");
  TORCH_CHECK(num_heads_k >= 1, "num_heads_k must be at least 1, got ", num_heads_k);
  // The row-tile count is formed in 32-bit arithmetic as (x + 63) / 64.
  TORCH_CHECK(num_heads_per_head_k >= 1 &&
                  num_heads_per_head_k <= std::numeric_limits<int>::max() - (kBlockM - 1),
              "num_heads_per_head_k must be between 1 and ",
              std::numeric_limits<int>::max() - (kBlockM - 1), ", got ", num_heads_per_head_k);
  TORCH_CHECK(num_sequences > 0, "seqlens_k must hold at least one sequence");
  TORCH_CHECK(num_sequences <= kMaxBatchSize, "batch size must be at most ", kMaxBatchSize,
              ", got ", num_sequences);
  const int batch_size = static_cast<int>(num_sequences);
  int* seqlens_k_ptr = seqlens_k.data_ptr<int>();
  const auto options = seqlens_k.options();

  const int sm_count = velmar::platform::current_device_props().multi_processor_count;
  const int num_row_tiles = (static_cast<int>(num_heads_per_head_k) + kBlockM - 1) / kBlockM;
  const int num_sm_parts = static_cast<int>(velmar::num_sm_parts(sm_count, num_heads_per_head_k, num_heads_k));
  TORCH_CHECK(num_sm_parts > 0, "num_heads_k (", num_heads_k, ") x row tiles per head (",
              num_row_tiles, ") exceed the multiprocessor count (", sm_count,
              "): no SM part is left for the work partition");

  at::Tensor tile_scheduler_metadata =
      seqlens_k.new_empty({num_sm_parts, TileSchedulerMetaDataSize}, options);
  at::Tensor num_splits = seqlens_k.new_empty({batch_size + 1}, options);
  int* tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
  int* num_splits_ptr = num_splits.data_ptr<int>();

  velmar::platform::TensorDeviceGuard device_guard(seqlens_k);
  const velmar::platform::stream_t stream = velmar::platform::current_stream();

  Mla_metadata_params params = {};
  params.seqlens_k_ptr = seqlens_k_ptr;
  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata_ptr;
  params.num_splits_ptr = num_splits_ptr;
  params.batch_size = batch_size;
  params.block_size_n = kBlockN;
  params.fixed_overhead_num_blocks = velmar::kFixedOverheadBlocks;
  params.num_sm_parts = num_sm_parts;
  const Mla_metadata_extents extents = {byte_extent(seqlens_k), byte_extent(tile_scheduler_metadata),
                                        byte_extent(num_splits)};
  get_mla_metadata_func(params, extents, stream);

  return {tile_scheduler_metadata, num_splits};
}

namespace {

// The caller's result buffers and workspace (decode_attention_out); each may
// be absent.
struct AttentionBuffers {
  at::Tensor* out;
  at::Tensor* lse;
  const at::Tensor* workspace;
};

// Takes `bytes` (a multiple of the element size) of the workspace at *offset
// as a tensor of `sizes`, and moves *offset on to the next 256-byte boundary.
at::Tensor carve(const at::Tensor& workspace, int64_t& offset, at::IntArrayRef sizes, at::ScalarType dtype) {
  int64_t numel = 1;
  for (const int64_t n : sizes) numel *= n;
  const int64_t bytes = numel * static_cast<int64_t>(c10::elementSize(dtype));
  at::Tensor part = workspace.narrow(0, offset, bytes).view(dtype).view(sizes);
  offset = velmar::workspace_align(offset + bytes);
  return part;
}

// Every attention operator of a 16-bit or per-tensor e4m3 cache, and the
// buffer operator over any cache; kv_scale is given exactly for a per-tensor
// e4m3 cache, buffers when the caller passes its own (otherwise the results
// are fresh). small_pages: pages of a power of two below kBlockN tokens;
// per_tile: the per-tile-scaled 8-bit cache (uint8 rows of
// kPerTileRowBytes, one head, bf16 q).
std::vector<at::Tensor> run_attention(
    at::Tensor& q, const at::Tensor& kcache, const at::Tensor& vcache, const int64_t head_size_v,
    const at::Tensor& seqlens_k, const at::Tensor& block_table, const double softmax_scale,
    bool is_causal, const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
    const at::Tensor* kv_scale, const AttentionBuffers* buffers = nullptr, const at::Tensor* q_pe_ = nullptr,
    const bool small_pages = false, const bool per_tile = false) {
  const velmar::platform::DeviceProps dprops = velmar::platform::current_device_props();
  const bool is_sm90 = dprops.major == 9 && dprops.minor == 0;
  TORCH_CHECK(is_sm90);

  const auto q_dtype = q.dtype();
  if (per_tile) {
    TORCH_CHECK(q_dtype == at::kBFloat16, "q must have dtype bfloat16 over the per-tile-scaled cache, got ",
                q_dtype);
  } else if (kv_scale == nullptr) {
    TORCH_CHECK(kcache.dtype() == q_dtype, "query and key must have the same dtype");
  } else {
    TORCH_CHECK(kcache.dtype() == at::kFloat8_e4m3fn, "kcache must have dtype float8_e4m3fn, got ",
                kcache.dtype());
    TORCH_CHECK(vcache.dtype() == kcache.dtype(), "vcache must have the dtype of kcache");
    TORCH_CHECK(q_dtype == at::kBFloat16 || q_dtype == at::kHalf,
                "q must have dtype bfloat16 or float16 over a float8_e4m3fn cache, got ", q_dtype);
    TORCH_CHECK(kv_scale->dtype() == at::kFloat, "kv_scale must have dtype float32, got ",
                kv_scale->dtype());
    TORCH_CHECK(kv_scale->numel() == 1, "kv_scale must hold exactly one element, got ", kv_scale->numel());
    TORCH_CHECK(kv_scale->device() == q.device(), "kv_scale must be on the device of q (", q.device(),
                "), got ", kv_scale->device());
  }

  CHECK_DEVICE(q);
  CHECK_DEVICE(kcache);
  CHECK_DEVICE(vcache);

  TORCH_CHECK(q.stride(-1) == 1, "Input tensor must have contiguous last dimension");
  TORCH_CHECK(kcache.stride(-1) == 1, "Input tensor must have contiguous last dimension");
  TORCH_CHECK(vcache.stride(-1) == 1, "Input tensor must have contiguous last dimension");

  CHECK_DEVICE(block_table);
  TORCH_CHECK(block_table.dtype() == at::kInt, "block_table must have dtype torch.int32");
  TORCH_CHECK(block_table.stride(-1) == 1, "block_table must have contiguous last dimension");

  TORCH_CHECK(q.dim() == 4, "q must have shape (batch_size, seqlen_q, num_heads, head_size)");
  // Sizes are held as 32-bit ints from here on (a stride-0 view can be huge).
  for (int64_t d = 0; d < 4; ++d) {
    TORCH_CHECK(q.size(d) <= std::numeric_limits<int>::max(), "q.size(", d, ") = ", q.size(d),
                " exceeds the 32-bit size limit ", std::numeric_limits<int>::max());
  }
  const int batch_size = q.size(0);
  const int num_query_tokens = q.size(1);
  const int num_heads_q = q.size(2);
  // A query given as (q_nope, q_pe): q holds the 512 latent channels, q_pe
  // the 64 rotary ones; the kernel copies both into the query tile.
  at::Tensor q_pe;
  if (q_pe_ != nullptr) {
    q_pe = *q_pe_;
    CHECK_DEVICE(q_pe);
    TORCH_CHECK(q.size(3) == kHeadSizeV, "q_nope must have ", kHeadSizeV, " channels, got ", q.size(3));
    TORCH_CHECK(q_pe.dim() == 4 && q_pe.size(0) == q.size(0) && q_pe.size(1) == q.size(1) &&
                    q_pe.size(2) == q.size(2) && q_pe.size(3) == kHeadSize - kHeadSizeV,
                "q_pe must have shape [B, S, H, ", kHeadSize - kHeadSizeV, "] matching q_nope, got ", q_pe.sizes());
    TORCH_CHECK(q_pe.dtype() == q_dtype, "q_pe must have the dtype of q_nope");
    TORCH_CHECK(q_pe.device() == q.device(), "q_pe must be on the device of q_nope");
    TORCH_CHECK(q_pe.stride(-1) == 1, "q_pe must have a contiguous last dimension");
    TORCH_CHECK(pieces_aligned(q_pe), "q_pe must have 16-byte aligned data and strides that are multiples of 8 elements");
  }
  const int head_size = q.size(3) + (q_pe.defined() ? q_pe.size(3) : 0);
  const int q_channels = q.size(3);
  TORCH_CHECK(head_size % 8 == 0, "head_size should be a multiple of 8");
  TORCH_CHECK(head_size_v % 32 == 0, "head_size_v should be a multiple of 32");

  const int max_num_blocks_per_seq = block_table.size(1);
  const int num_pages = kcache.size(0);
  const int page_block_size = kcache.size(1);
  const int num_heads_k = kcache.size(2);
  TORCH_CHECK(batch_size > 0, "batch size must be postive");
  TORCH_CHECK(num_heads_k > 0, "kcache must have at least one head");
  TORCH_CHECK(num_heads_q % num_heads_k == 0,
              "Number of heads in key/value must divide number of heads in query");

  if (num_query_tokens == 1) {
    is_causal = false;
  }

  const int ngroups = num_heads_q / num_heads_k;
  const int64_t regrouped_rows = static_cast<int64_t>(num_query_tokens) * ngroups;
  TORCH_CHECK(regrouped_rows <= std::numeric_limits<int>::max(),
              "q has too many rows per key head: seqlen_q * (num_heads / num_heads_k) = ",
              regrouped_rows, " exceeds the 32-bit limit ", std::numeric_limits<int>::max());
  const int seqlen_q = static_cast<int>(regrouped_rows);
  const int num_heads = num_heads_k;
  q = q.view({batch_size, num_query_tokens, num_heads_k, ngroups, q_channels})
          .transpose(2, 3)
          .reshape({batch_size, seqlen_q, num_heads, q_channels});
  if (q_pe.defined()) {
    const int64_t pe_channels = q_pe.size(3);
    q_pe = q_pe.view({batch_size, num_query_tokens, num_heads_k, ngroups, pe_channels})
               .transpose(2, 3)
               .reshape({batch_size, seqlen_q, num_heads, pe_channels});
  }

  // A per-tile row holds the 576 channels in kPerTileRowBytes bytes.
  TORCH_CHECK(kcache.dim() == 4 &&
                  kcache.sizes() == at::IntArrayRef({num_pages, page_block_size, num_heads_k,
                                                     per_tile ? kPerTileRowBytes : head_size}),
              "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)");
  TORCH_CHECK(vcache.dim() == 4 &&
                  vcache.sizes() ==
                      at::IntArrayRef({num_pages, page_block_size, num_heads_k, head_size_v}),
              "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)");
  TORCH_CHECK(block_table.dim() == 2 &&
                  block_table.sizes() == at::IntArrayRef({batch_size, max_num_blocks_per_seq}),
              "block_table must have shape (batch_size, max_num_blocks_per_seq)");

  TORCH_CHECK(seqlens_k.dtype() == at::kInt, "seqlens_k must have dtype int32");
  CHECK_DEVICE(seqlens_k);
  TORCH_CHECK(seqlens_k.is_contiguous(), "seqlens_k must be contiguous");
  TORCH_CHECK(seqlens_k.dim() == 1 && seqlens_k.size(0) == batch_size,
              "seqlens_k must have shape (batch_size)");

  // The scheduling inputs are checked before the configuration checks and
  // the allocations: their messages come first whatever else is wrong.
  TORCH_CHECK(tile_scheduler_metadata.dtype() == at::kInt,
              "tile_scheduler_metadata must have dtype int32");
  TORCH_CHECK(tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize);
  CHECK_DEVICE(tile_scheduler_metadata);
  TORCH_CHECK(tile_scheduler_metadata.is_contiguous(), "tile_scheduler_metadata must be contiguous");

  TORCH_CHECK(num_splits.dtype() == at::kInt, "num_splits must have dtype int32");
  CHECK_DEVICE(num_splits);
  TORCH_CHECK(num_splits.is_contiguous(), "num_splits must be contiguous");
  TORCH_CHECK(num_splits.dim() == 1 && num_splits.size(0) == batch_size + 1,
              "num_splits must have shape (batch_size + 1)");

  const velmar::SoftmaxScale scale = velmar::checked_softmax_scale(softmax_scale);

  // The built configuration, checked here so that misuse is an error naming
  // the argument rather than the launchers' assertions.
  TORCH_CHECK(head_size_v == kHeadSizeV, "head_size_v must be ", kHeadSizeV, ", got ", head_size_v);
  TORCH_CHECK(vcache.data_ptr() == kcache.data_ptr(),
              "vcache must be a view of the first head_size_v channels of kcache "
              "(the same data address)");
  if (!small_pages) {
    TORCH_CHECK(page_block_size == kBlockN, "page_block_size must be ", kBlockN, ", got ",
                page_block_size);
  } else {
    TORCH_CHECK(page_block_size >= 1 && page_block_size < kBlockN && (page_block_size & (page_block_size - 1)) == 0,
                "page_block_size must be a power of two below ", kBlockN, ", got ", page_block_size);
  }
  if (small_pages || per_tile) {
    // Read row by row, as row page * page_block_size + row (a 32-bit slot) of the pool's rows.
    TORCH_CHECK(num_pages == 1 || kcache.stride(0) == page_block_size * kcache.stride(1),
                "kcache must have pages of contiguous rows (stride(0) == page_block_size * stride(1))");
    TORCH_CHECK(kcache.size(0) * page_block_size <= std::numeric_limits<int>::max(),
                "kcache must hold at most 2^31 - 1 token rows");
  }
  TORCH_CHECK(seqlen_q > 0, "q must have at least one query position and one head");
  TORCH_CHECK(num_heads_k <= kMaxKeyHeads, "kcache must have at most ", kMaxKeyHeads, " heads");
  TORCH_CHECK(pieces_aligned(q) && pieces_aligned(kcache),
              "q and kcache must have 16-byte aligned data and strides that are multiples "
              "of 8 elements");
  // A 16-byte piece of an 8-bit cache is 16 elements.
  TORCH_CHECK((kv_scale == nullptr && !per_tile) || pieces_aligned(kcache, 16),
              "kcache must have strides that are multiples of 16 elements (16-byte pieces of e4m3)");
  const int64_t num_sm_parts = tile_scheduler_metadata.size(0);
  TORCH_CHECK(num_sm_parts >= 1 && num_sm_parts <= kMaxSmParts,
              "tile_scheduler_metadata must have between 1 and ", kMaxSmParts,
              " rows (SM parts)");
  TORCH_CHECK(reinterpret_cast<uintptr_t>(tile_scheduler_metadata.data_ptr()) % 16 == 0,
              "tile_scheduler_metadata must have 16-byte aligned data (its rows are read as "
              "16-byte vectors)");
  // The kernels form accumulator, log-sum-exp and combine-grid offsets in
  // 32-bit signed arithmetic.
  const int64_t accum_elements = static_cast<int64_t>(batch_size + num_sm_parts) *
                                 num_heads * seqlen_q * head_size_v;
  TORCH_CHECK(accum_elements <= std::numeric_limits<int>::max(),
              "problem too large: (batch_size + num_sm_parts) * num_heads_k * seqlen_q * "
              "head_size_v = ", accum_elements, " exceeds the 32-bit offset limit ",
              std::numeric_limits<int>::max(), " of the split accumulators");

  velmar::platform::TensorDeviceGuard device_guard(q);

  const auto opts = q.options();
  // The kernels write out as [B, S x ngroups, H_kv, 512] (rows strided) and
  // lse as a contiguous [B, H_kv, S x ngroups]. A caller's buffer that is
  // such a view (always for out with H_kv = 1 or S = 1, for lse with S = 1)
  // is written directly; otherwise through a staging tensor and one copy.
  at::Tensor out, softmax_lse, softmax_lse_accum, out_accum, fault_record;
  bool stage_out = true, stage_lse = true;
  int64_t workspace_offset = 0;
  if (buffers != nullptr) {
    at::Tensor& user_out = *buffers->out;
    at::Tensor& user_lse = *buffers->lse;
    TORCH_CHECK(user_out.dim() == 4 &&
                    user_out.sizes() == at::IntArrayRef({batch_size, num_query_tokens, num_heads_q, head_size_v}),
                "out must have shape [B, S, H, ", head_size_v, "] = [", batch_size, ", ", num_query_tokens, ", ",
                num_heads_q, ", ", head_size_v, "], got ", user_out.sizes());
    TORCH_CHECK(user_out.dtype() == q_dtype, "out must have the dtype of q (", q_dtype, "), got ", user_out.dtype());
    TORCH_CHECK(user_out.device() == q.device(), "out must be on the device of q");
    TORCH_CHECK(user_out.stride(-1) == 1, "out must have a contiguous last dimension");
    TORCH_CHECK(user_lse.dim() == 3 &&
                    user_lse.sizes() == at::IntArrayRef({batch_size, num_heads_q, num_query_tokens}),
                "lse must have shape [B, H, S] = [", batch_size, ", ", num_heads_q, ", ", num_query_tokens, "], got ",
                user_lse.sizes());
    TORCH_CHECK(user_lse.dtype() == at::kFloat, "lse must have dtype float32, got ", user_lse.dtype());
    TORCH_CHECK(user_lse.device() == q.device(), "lse must be on the device of q");
    const int64_t head_stride = user_out.stride(2);
    if (num_query_tokens == 1 || user_out.stride(1) == ngroups * head_stride) {
      at::Tensor view = user_out.as_strided({batch_size, seqlen_q, num_heads, head_size_v},
                                            {user_out.stride(0), head_stride, ngroups * head_stride, 1});
      if (pieces_aligned(view)) {
        out = view;
        stage_out = false;
      }
    }
    if (num_query_tokens == 1 && (batch_size == 1 || user_lse.stride(0) == num_heads_q) &&
        (num_heads_q == 1 || user_lse.stride(1) == 1)) {
      softmax_lse = user_lse.as_strided({batch_size, num_heads, seqlen_q}, {seqlen_q * num_heads, seqlen_q, 1});
      stage_lse = false;
    }
    if (buffers->workspace != nullptr) {
      const at::Tensor& workspace = *buffers->workspace;
      const int64_t need = velmar::decode_workspace_bytes(batch_size, num_query_tokens, num_heads_q, num_sm_parts,
                                                          q.element_size());
      TORCH_CHECK(workspace.dtype() == at::kByte && workspace.dim() == 1 && workspace.is_contiguous(),
                  "workspace must be a contiguous one-dimensional uint8 tensor");
      TORCH_CHECK(workspace.device() == q.device(), "workspace must be on the device of q");
      TORCH_CHECK(reinterpret_cast<uintptr_t>(workspace.data_ptr()) % velmar::kWorkspaceAlign == 0,
                  "workspace must have 256-byte aligned data");
      TORCH_CHECK(workspace.numel() >= need, "workspace must hold at least ", need, " bytes for this call, got ",
                  workspace.numel());
      softmax_lse_accum = carve(workspace, workspace_offset, {batch_size + num_sm_parts, num_heads, seqlen_q},
                                at::kFloat);
      out_accum = carve(workspace, workspace_offset,
                        {batch_size + num_sm_parts, num_heads, seqlen_q, head_size_v}, at::kFloat);
      fault_record = carve(workspace, workspace_offset, {velmar::kFaultRecordFloats}, at::kFloat);
      if (stage_lse) softmax_lse = carve(workspace, workspace_offset, {batch_size, num_heads, seqlen_q}, at::kFloat);
      if (stage_out) {
        out = carve(workspace, workspace_offset, {batch_size, seqlen_q, num_heads, head_size_v},
                    q.scalar_type());
      }
    }
  }
  if (!out.defined()) out = q.new_empty({batch_size, seqlen_q, num_heads, head_size_v}, opts);
  if (!softmax_lse.defined()) softmax_lse = q.new_empty({batch_size, num_heads, seqlen_q}, opts.dtype(at::kFloat));

  Flash_fwd_mla_extents extents = {};
  Flash_fwd_mla_params params = velmar::attention_params(q, kcache, vcache, out, softmax_lse, seqlens_k,
                                                         tile_scheduler_metadata, num_splits, scale, extents);
  params.ngroups = ngroups;
  params.is_causal = is_causal;
  if (q_pe.defined()) {
    params.q_pe_ptr = q_pe.data_ptr();
    params.q_pe_batch_stride = q_pe.stride(0);
    params.q_pe_row_stride = q_pe.stride(-3);
    params.q_pe_head_stride = q_pe.stride(-2);
  }
  params.block_table_ptr = block_table.data_ptr<int>();
  params.block_table_batch_stride = block_table.stride(0);
  params.max_num_blocks_per_seq = max_num_blocks_per_seq;
  params.kv_scale_ptr = kv_scale == nullptr ? nullptr : kv_scale->data_ptr<float>();

  if (!softmax_lse_accum.defined()) {
    const velmar::SplitAccumulators accumulators =
        velmar::allocate_split_accumulators(q, {batch_size + params.num_sm_parts, num_heads, seqlen_q});
    softmax_lse_accum = accumulators.lse_accum;
    out_accum = accumulators.out_accum;
    fault_record = accumulators.fault_record;
  }
  velmar::set_split_accumulators(params, extents, {softmax_lse_accum, out_accum, fault_record});
  extents.q_pe = q_pe.defined() ? byte_extent(q_pe) : 0;
  extents.block_table = byte_extent(block_table);
  extents.kv_scale = kv_scale == nullptr ? 0 : byte_extent(*kv_scale);

  const velmar::platform::stream_t stream = velmar::platform::current_stream();
  // The message a bare TORCH_CHECK(head_size == 576) gives, the number from the constant.
  TORCH_CHECK(head_size == kHeadSize, "Expected head_size == ", kHeadSize,
              " to be true, but got false.  (Could this error message be improved?  If so, please report an "
              "enhancement request to PyTorch.)");

  if (per_tile) {
    if (small_pages) {
      run_mha_fwd_small_pages_mla<cutlass::bfloat16_t, true>(params, extents, stream);
    } else {
      run_mha_fwd_per_tile_mla(params, extents, stream);
    }
  } else if (small_pages) {
    if (kv_scale != nullptr) {
      if (q_dtype == at::kBFloat16) {
        run_mha_fwd_small_pages_mla_per_tensor_e4m3<cutlass::bfloat16_t>(params, extents, stream);
      } else {
        run_mha_fwd_small_pages_mla_per_tensor_e4m3<cutlass::half_t>(params, extents, stream);
      }
    } else if (q_dtype == at::kBFloat16) {
      run_mha_fwd_small_pages_mla<cutlass::bfloat16_t, false>(params, extents, stream);
    } else {
      run_mha_fwd_small_pages_mla<cutlass::half_t, false>(params, extents, stream);
    }
  } else if (kv_scale != nullptr) {
    if (q_dtype == at::kBFloat16) {
      run_mha_fwd_splitkv_mla_per_tensor_e4m3<cutlass::bfloat16_t, kHeadSize>(params, extents, stream);
    } else {
      run_mha_fwd_splitkv_mla_per_tensor_e4m3<cutlass::half_t, kHeadSize>(params, extents, stream);
    }
  } else if (q_dtype == at::kBFloat16) {
    run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, kHeadSize>(params, extents, stream);
  } else if (q_dtype == at::kHalf) {
    run_mha_fwd_splitkv_mla<cutlass::half_t, kHeadSize>(params, extents, stream);
  } else {
    TORCH_CHECK(false, "Unsupported tensor dtype for query");
  }

  if (buffers != nullptr) {
    // Staged results go to the caller's buffers with one copy each, on the
    // stream, in the regrouped order.
    if (stage_out) {
      buffers->out->unflatten(2, {num_heads_k, ngroups})
          .copy_(out.view({batch_size, num_query_tokens, ngroups, num_heads_k, head_size_v}).transpose(2, 3));
    }
    if (stage_lse) {
      buffers->lse->unflatten(1, {num_heads_k, ngroups})
          .copy_(softmax_lse.view({batch_size, num_heads_k, num_query_tokens, ngroups}).transpose(2, 3));
    }
    return {*buffers->out, *buffers->lse};
  }

  out = out.view({batch_size, num_query_tokens, ngroups, num_heads_k, head_size_v})
            .transpose(2, 3)
            .reshape({batch_size, num_query_tokens, num_heads_q, head_size_v});
  softmax_lse = softmax_lse.view({batch_size, num_heads_k, num_query_tokens, ngroups})
                    .transpose(2, 3)
                    .reshape({batch_size, num_heads_q, num_query_tokens});

  return {out, softmax_lse};
}

}  // namespace

std::vector<at::Tensor> mha_fwd_kvcache_mla(
    at::Tensor& q, const at::Tensor& kcache, const at::Tensor& vcache_, const int64_t head_size_v,
    const at::Tensor& seqlens_k, const at::Tensor& block_table, const double softmax_scale,
    bool is_causal_, const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
    const int64_t /*unknown_param*/) {
  return run_attention(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
                       tile_scheduler_metadata, num_splits, nullptr);
}

std::tuple<at::Tensor, at::Tensor> mha_fwd_kvcache_mla_per_tensor_e4m3(
    const at::Tensor& q, const at::Tensor& kv_cache, const at::Tensor& seqlens_k, const at::Tensor& block_table,
    const double softmax_scale, bool is_causal, const at::Tensor& tile_scheduler_metadata,
    const at::Tensor& num_splits, const at::Tensor& kv_scale) {
  TORCH_CHECK(kv_cache.dim() == 4 && kv_cache.size(3) == kHeadSize,
              "kv_cache must have shape (num_blocks, page_block_size, num_heads_k, ", kHeadSize, ")");
  at::Tensor query = q;
  std::vector<at::Tensor> result =
      run_attention(query, kv_cache, kv_cache.narrow(3, 0, kHeadSizeV), kHeadSizeV, seqlens_k, block_table,
                    softmax_scale, is_causal, tile_scheduler_metadata, num_splits, &kv_scale);
  return {result[0], result[1]};
}

std::tuple<at::Tensor, at::Tensor> mha_fwd_kvcache_mla_small_pages(
    const at::Tensor& q, const at::Tensor& kv_cache, const at::Tensor& seqlens_k, const at::Tensor& block_table,
    const double softmax_scale, bool is_causal, const at::Tensor& tile_scheduler_metadata,
    const at::Tensor& num_splits, const std::optional<at::Tensor>& kv_scale) {
  if (kv_cache.dtype() == at::kByte) {
    TORCH_CHECK(!kv_scale.has_value(), "kv_scale must be None over the per-tile-scaled 8-bit cache");
    return run_per_tile_attention(q, kv_cache, seqlens_k, block_table, softmax_scale, is_causal,
                                  tile_scheduler_metadata, num_splits, true);
  }
  TORCH_CHECK(kv_cache.dim() == 4 && kv_cache.size(3) == kHeadSize,
              "kv_cache must have shape (num_blocks, page_block_size, num_heads_k, ", kHeadSize, ")");
  at::Tensor query = q;
  std::vector<at::Tensor> result =
      run_attention(query, kv_cache, kv_cache.narrow(3, 0, kHeadSizeV), kHeadSizeV, seqlens_k, block_table,
                    softmax_scale, is_causal, tile_scheduler_metadata, num_splits,
                    kv_scale.has_value() ? &*kv_scale : nullptr, nullptr, nullptr, true);
  return {result[0], result[1]};
}

void decode_attention_out(const at::Tensor& q, const std::optional<at::Tensor>& q_pe, const at::Tensor& kv_cache,
                          const at::Tensor& seqlens_k, const at::Tensor& block_table, const double softmax_scale,
                          bool is_causal, const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
                          const std::optional<at::Tensor>& kv_scale, at::Tensor& out, at::Tensor& lse,
                          const std::optional<at::Tensor>& workspace) {
  // Every cache at every page size: the instance follows the cache's dtype and page size.
  const bool per_tile = kv_cache.dtype() == at::kByte;
  if (per_tile) {
    TORCH_CHECK(!kv_scale.has_value(), "kv_scale must be None over the per-tile-scaled 8-bit cache");
    TORCH_CHECK(kv_cache.dim() == 4 && kv_cache.size(2) == 1 && kv_cache.size(3) == kPerTileRowBytes,
                "kv_cache must have shape (num_blocks, page_block_size, 1, ", kPerTileRowBytes,
                ") over the per-tile-scaled cache");
  } else {
    TORCH_CHECK(kv_cache.dim() == 4 && kv_cache.size(3) == kHeadSize,
                "kv_cache must have shape (num_blocks, page_block_size, num_heads_k, ", kHeadSize, ")");
  }
  at::Tensor query = q;
  const AttentionBuffers buffers = {&out, &lse, workspace.has_value() ? &*workspace : nullptr};
  run_attention(query, kv_cache, kv_cache.narrow(3, 0, kHeadSizeV), kHeadSizeV, seqlens_k, block_table,
                softmax_scale, is_causal, tile_scheduler_metadata, num_splits,
                kv_scale.has_value() ? &*kv_scale : nullptr, &buffers, q_pe.has_value() ? &*q_pe : nullptr,
                kv_cache.size(1) < kBlockN, per_tile);
}
