// Host operators: argument validation, query regrouping, allocation of the
// results and split accumulators, the kernel parameter records, and the call
// into the launchers. Nothing here waits for the device or reads device data.

#include "velmar/velmar_api.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <cutlass/numeric_types.h>

#include "velmar/flash_mla.h"
#include "velmar/launchers.h"
#include "velmar/platform/host.h"

namespace {

constexpr int kBlockM = 64;             // query rows per attention tile
constexpr int kBlockN = 64;             // keys per block = tokens per cache page
constexpr int kFixedOverheadBlocks = 5;  // scheduling cost of one sequence piece
constexpr int kMaxBatchSize = 4096;     // capacity of the metadata kernel
constexpr int kHeadSize = 576;
constexpr int kHeadSizeV = 512;
constexpr int kMaxSmParts = 160;        // largest split bound of the combine kernel
constexpr int64_t kMaxGridYZ = 65535;

#define CHECK_DEVICE(x) TORCH_CHECK(velmar::platform::on_device(x), #x " must be on CUDA")

// Two rows, alignment and strides of a tensor whose 16-byte pieces the
// kernels copy with vector instructions.
bool pieces_aligned(const at::Tensor& t, int64_t piece_elements = 8) {
  if (reinterpret_cast<std::uintptr_t>(t.data_ptr()) % 16 != 0) return false;
  for (int64_t d = 0; d + 1 < t.dim(); ++d) {
    if (t.size(d) > 1 && t.stride(d) % piece_elements != 0) return false;
  }
  return true;
}

// Bytes from t's first element to the end of its last (torch strides are
// never negative): the global memory a kernel may touch through data_ptr().
size_t byte_extent(const at::Tensor& t) {
  if (t.numel() == 0) return 0;
  int64_t last = 0;
  for (int64_t d = 0; d < t.dim(); ++d) last += (t.size(d) - 1) * t.stride(d);
  return static_cast<size_t>(last + 1) * t.element_size();
}

}  // namespace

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
  TORCH_CHECK(num_sequences < kMaxBatchSize, "batch size must be below ", kMaxBatchSize,
              ", got ", num_sequences);
  const int batch_size = static_cast<int>(num_sequences);
  int* seqlens_k_ptr = seqlens_k.data_ptr<int>();
  const auto options = seqlens_k.options();

  const int sm_count = velmar::platform::current_device_props().multi_processor_count;
  const int num_row_tiles = (static_cast<int>(num_heads_per_head_k) + kBlockM - 1) / kBlockM;
  const int num_sm_parts = static_cast<int>(sm_count / num_heads_k / num_row_tiles);
  TORCH_CHECK(num_sm_parts > 0, "num_heads_k (", num_heads_k, ") x row tiles per head (",
              num_row_tiles, ") exceed the multiprocessor count (", sm_count,
              "): no SM part is left for the work partition");

  at::Tensor tile_scheduler_metadata =
      torch::empty({num_sm_parts, TileSchedulerMetaDataSize}, options);
  at::Tensor num_splits = torch::empty({batch_size + 1}, options);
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
  params.fixed_overhead_num_blocks = kFixedOverheadBlocks;
  params.num_sm_parts = num_sm_parts;
  const Mla_metadata_extents extents = {byte_extent(seqlens_k), byte_extent(tile_scheduler_metadata),
                                        byte_extent(num_splits)};
  get_mla_metadata_func(params, extents, stream);

  return {tile_scheduler_metadata, num_splits};
}

namespace {

// Both attention operators; kv_scale is given exactly for an e4m3 cache.
std::vector<at::Tensor> run_attention(
    at::Tensor& q, const at::Tensor& kcache, const at::Tensor& vcache_, const int64_t head_size_v,
    const at::Tensor& seqlens_k, const at::Tensor& block_table, const double softmax_scale,
    bool is_causal_, const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
    const at::Tensor* kv_scale) {
  const velmar::platform::DeviceProps dprops = velmar::platform::current_device_props();
  const bool is_sm90 = dprops.major == 9 && dprops.minor == 0;
  TORCH_CHECK(is_sm90);

  const at::Tensor vcache = vcache_;

  const auto q_dtype = q.dtype();
  if (kv_scale == nullptr) {
    TORCH_CHECK(kcache.dtype() == q_dtype, "query and key must have the same dtype");
  } else {
    TORCH_CHECK(kcache.dtype() == at::kFloat8_e4m3fn, "kcache must have dtype float8_e4m3fn, got ",
                kcache.dtype());
    TORCH_CHECK(vcache_.dtype() == kcache.dtype(), "vcache must have the dtype of kcache");
    TORCH_CHECK(q_dtype == torch::kBFloat16 || q_dtype == torch::kHalf,
                "q must have dtype bfloat16 or float16 over a float8_e4m3fn cache, got ", q_dtype);
    TORCH_CHECK(kv_scale->dtype() == torch::kFloat, "kv_scale must have dtype float32, got ",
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
  TORCH_CHECK(block_table.dtype() == torch::kInt32, "block_table must have dtype torch.int32");
  TORCH_CHECK(block_table.stride(-1) == 1, "block_table must have contiguous last dimension");

  TORCH_CHECK(q.dim() == 4, "q must have shape (batch_size, seqlen_q, num_heads, head_size)");
  // Sizes are held as 32-bit ints from here on (a stride-0 view can be huge).
  for (int64_t d = 0; d < 4; ++d) {
    TORCH_CHECK(q.size(d) <= std::numeric_limits<int>::max(), "q.size(", d, ") = ", q.size(d),
                " exceeds the 32-bit size limit ", std::numeric_limits<int>::max());
  }
  const int batch_size = q.size(0);
  const int seqlen_q_ori = q.size(1);
  const int num_heads_ori = q.size(2);
  const int head_size = q.size(3);
  TORCH_CHECK(head_size % 8 == 0, "head_size should be a multiple of 8");
  TORCH_CHECK(head_size_v % 32 == 0, "head_size_v should be a multiple of 32");

  const int max_num_blocks_per_seq = block_table.size(1);
  const int num_blocks = kcache.size(0);
  const int page_block_size = kcache.size(1);
  const int num_heads_k = kcache.size(2);
  TORCH_CHECK(batch_size > 0, "batch size must be postive");
  TORCH_CHECK(num_heads_k > 0, "kcache must have at least one head");
  TORCH_CHECK(num_heads_ori % num_heads_k == 0,
              "Number of heads in key/value must divide number of heads in query");

  if (seqlen_q_ori == 1) {
    is_causal_ = false;
  }

  const int ngroups = num_heads_ori / num_heads_k;
  const int64_t regrouped_rows = static_cast<int64_t>(seqlen_q_ori) * ngroups;
  TORCH_CHECK(regrouped_rows <= std::numeric_limits<int>::max(),
              "q has too many rows per key head: seqlen_q * (num_heads / num_heads_k) = ",
              regrouped_rows, " exceeds the 32-bit limit ", std::numeric_limits<int>::max());
  const int seqlen_q = static_cast<int>(regrouped_rows);
  const int num_heads = num_heads_k;
  q = q.view({batch_size, seqlen_q_ori, num_heads_k, ngroups, head_size})
          .transpose(2, 3)
          .reshape({batch_size, seqlen_q, num_heads, head_size});

  TORCH_CHECK(q.dim() == 4 && q.sizes() == at::IntArrayRef({batch_size, seqlen_q, num_heads, head_size}),
              "q must have shape (batch_size, seqlen_q, num_heads, head_size)");
  TORCH_CHECK(kcache.dim() == 4 &&
                  kcache.sizes() ==
                      at::IntArrayRef({num_blocks, page_block_size, num_heads_k, head_size}),
              "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)");
  TORCH_CHECK(vcache.dim() == 4 &&
                  vcache.sizes() ==
                      at::IntArrayRef({num_blocks, page_block_size, num_heads_k, head_size_v}),
              "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)");
  TORCH_CHECK(block_table.dim() == 2 &&
                  block_table.sizes() == at::IntArrayRef({batch_size, max_num_blocks_per_seq}),
              "block_table must have shape (batch_size, max_num_blocks_per_seq)");

  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32, "seqlens_k must have dtype int32");
  CHECK_DEVICE(seqlens_k);
  TORCH_CHECK(seqlens_k.is_contiguous(), "seqlens_k must be contiguous");
  TORCH_CHECK(seqlens_k.dim() == 1 && seqlens_k.size(0) == batch_size,
              "seqlens_k must have shape (batch_size)");

  // The scheduling inputs are checked before the configuration checks and
  // the allocations: their messages come first whatever else is wrong.
  TORCH_CHECK(tile_scheduler_metadata.dtype() == torch::kInt32,
              "tile_scheduler_metadata must have dtype int32");
  TORCH_CHECK(tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize);
  CHECK_DEVICE(tile_scheduler_metadata);
  TORCH_CHECK(tile_scheduler_metadata.is_contiguous(), "tile_scheduler_metadata must be contiguous");

  TORCH_CHECK(num_splits.dtype() == torch::kInt32, "num_splits must have dtype int32");
  CHECK_DEVICE(num_splits);
  TORCH_CHECK(num_splits.is_contiguous(), "num_splits must be contiguous");
  TORCH_CHECK(num_splits.dim() == 1 && num_splits.size(0) == batch_size + 1,
              "num_splits must have shape (batch_size + 1)");

  // The kernels take the scale and scale * log2(e) in single precision, and
  // their masking arithmetic requires both finite and positive.
  const float softmax_scale_f = static_cast<float>(softmax_scale);
  const float softmax_scale_log2_f = static_cast<float>(softmax_scale * M_LOG2E);
  TORCH_CHECK(softmax_scale_f > 0.0f && std::isfinite(softmax_scale_log2_f),
              "softmax_scale must be a finite positive number in float32, got ", softmax_scale);

  // The built configuration, checked here so that misuse is an error the
  // caller can catch rather than the launchers' fatal assertions.
  TORCH_CHECK(head_size_v == kHeadSizeV, "head_size_v must be ", kHeadSizeV, ", got ", head_size_v);
  TORCH_CHECK(vcache.data_ptr() == kcache.data_ptr(),
              "vcache must be a view of the first head_size_v channels of kcache "
              "(the same data address)");
  TORCH_CHECK(page_block_size == kBlockN, "page_block_size must be ", kBlockN, ", got ",
              page_block_size);
  TORCH_CHECK(seqlen_q > 0, "q must have at least one query position and one head");
  TORCH_CHECK(num_heads_k <= kMaxGridYZ, "kcache must have at most ", kMaxGridYZ, " heads");
  TORCH_CHECK(pieces_aligned(q) && pieces_aligned(kcache),
              "q and kcache must have 16-byte aligned data and strides that are multiples "
              "of 8 elements");
  // A 16-byte piece of an 8-bit cache is 16 elements.
  TORCH_CHECK(kv_scale == nullptr || pieces_aligned(kcache, 16),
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
  at::Tensor out = torch::empty({batch_size, seqlen_q, num_heads, head_size_v}, opts);
  at::Tensor softmax_lse = torch::empty({batch_size, num_heads, seqlen_q}, opts.dtype(at::kFloat));

  Flash_fwd_mla_params params = {};
  params.batch_size = batch_size;
  params.seqlen_q = seqlen_q;
  params.d = head_size;
  params.d_v = head_size_v;
  params.num_heads = num_heads;
  params.head_ratio = 1;
  params.ngroups = ngroups;
  params.is_causal = is_causal_;
  params.softmax_scale = softmax_scale_f;
  params.softmax_scale_log2 = softmax_scale_log2_f;
  params.seqlens_k_ptr = seqlens_k.data_ptr<int>();
  params.q_ptr = q.data_ptr();
  params.k_ptr = kcache.data_ptr();
  params.v_ptr = vcache.data_ptr();
  params.out_ptr = out.data_ptr();
  params.lse_ptr = softmax_lse.data_ptr();
  params.q_batch_stride = q.stride(0);
  params.k_batch_stride = kcache.stride(0);
  params.v_batch_stride = vcache.stride(0);
  params.out_batch_stride = out.stride(0);
  params.q_row_stride = q.stride(-3);
  params.k_row_stride = kcache.stride(-3);
  params.v_row_stride = vcache.stride(-3);
  params.out_row_stride = out.stride(-3);
  params.q_head_stride = q.stride(-2);
  params.k_head_stride = kcache.stride(-2);
  params.v_head_stride = vcache.stride(-2);
  params.out_head_stride = out.stride(-2);
  params.block_table_ptr = block_table.data_ptr<int>();
  params.block_table_batch_stride = block_table.stride(0);
  params.page_block_size = page_block_size;
  params.num_pages = num_blocks;
  params.max_num_blocks_per_seq = max_num_blocks_per_seq;

  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
  params.num_sm_parts = static_cast<int>(num_sm_parts);
  params.num_splits_ptr = num_splits.data_ptr<int>();

  at::Tensor softmax_lse_accum =
      torch::empty({batch_size + params.num_sm_parts, num_heads, seqlen_q}, opts.dtype(at::kFloat));
  // The output accumulators and, after them, the call's fault record (zeroed
  // here, on the call's stream: each call reports only its own faults).
  static_assert(sizeof(Attention_fault_record) % sizeof(float) == 0 && alignof(Attention_fault_record) <= 16);
  const int64_t out_accum_elements = (batch_size + params.num_sm_parts) * num_heads * seqlen_q * head_size_v;
  const int64_t fault_record_elements = sizeof(Attention_fault_record) / sizeof(float);
  at::Tensor accum_storage = torch::empty({out_accum_elements + fault_record_elements}, opts.dtype(at::kFloat));
  at::Tensor out_accum = accum_storage.narrow(0, 0, out_accum_elements)
                             .view({batch_size + params.num_sm_parts, num_heads, seqlen_q, head_size_v});
  at::Tensor fault_record = accum_storage.narrow(0, out_accum_elements, fault_record_elements);
  fault_record.zero_();
  params.lse_accum_ptr = softmax_lse_accum.data_ptr();
  params.out_accum_ptr = out_accum.data_ptr();
  params.fault_record_ptr = static_cast<Attention_fault_record*>(fault_record.data_ptr());
  params.kv_scale_ptr = kv_scale == nullptr ? nullptr : kv_scale->data_ptr<float>();

  Flash_fwd_mla_extents extents = {};
  extents.q = byte_extent(q);
  extents.kcache = byte_extent(kcache);
  extents.seqlens_k = byte_extent(seqlens_k);
  extents.block_table = byte_extent(block_table);
  extents.tile_scheduler_metadata = byte_extent(tile_scheduler_metadata);
  extents.num_splits = byte_extent(num_splits);
  extents.out = byte_extent(out);
  extents.softmax_lse = byte_extent(softmax_lse);
  extents.softmax_lse_accum = byte_extent(softmax_lse_accum);
  extents.out_accum = byte_extent(out_accum);
  extents.kv_scale = kv_scale == nullptr ? 0 : byte_extent(*kv_scale);
  extents.fault_record = byte_extent(fault_record);

  const velmar::platform::stream_t stream = velmar::platform::current_stream();
  TORCH_CHECK(head_size == 576);

  if (kv_scale != nullptr) {
    if (q_dtype == torch::kBFloat16) {
      run_mha_fwd_splitkv_mla_fp8<cutlass::bfloat16_t, kHeadSize>(params, extents, stream);
    } else {
      run_mha_fwd_splitkv_mla_fp8<cutlass::half_t, kHeadSize>(params, extents, stream);
    }
  } else if (q_dtype == torch::kBFloat16) {
    run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, kHeadSize>(params, extents, stream);
  } else if (q_dtype == torch::kHalf) {
    run_mha_fwd_splitkv_mla<cutlass::half_t, kHeadSize>(params, extents, stream);
  } else {
    TORCH_CHECK(false, "Unsupported tensor dtype for query");
  }

  out = out.view({batch_size, seqlen_q_ori, ngroups, num_heads_k, head_size_v})
            .transpose(2, 3)
            .reshape({batch_size, seqlen_q_ori, num_heads_ori, head_size_v});
  softmax_lse = softmax_lse.view({batch_size, num_heads_k, seqlen_q_ori, ngroups})
                    .transpose(2, 3)
                    .reshape({batch_size, num_heads_ori, seqlen_q_ori});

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

std::tuple<at::Tensor, at::Tensor> mha_fwd_kvcache_mla_fp8(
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
