// Host operators of sparse decode: every (sequence, token) row attends to the
// cache rows its slot list names. The call is regrouped so that the attention
// pipeline sees each row as one sequence of k keys (k = the list length)
// per key head, whose query rows are the token's query heads of that key
// head's group; the work partition is the dense one over those rows.

#include "velmar/velmar_api.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <cutlass/numeric_types.h>

#include "velmar/constants.h"
#include "velmar/flash_mla.h"
#include "velmar/host_tensors.h"
#include "velmar/launchers.h"
#include "velmar/platform/host.h"

namespace {

using velmar::byte_extent;
using velmar::kBlockM;
using velmar::kBlockN;
using velmar::kHeadSize;
using velmar::kHeadSizeV;
using velmar::kMaxBatchSize;
using velmar::kMaxSmParts;
using velmar::kPerTileRowBytes;

#define SPARSE_CHECK_DEVICE(x) VELMAR_CHECK_DEVICE(x)

void check_indices(const at::Tensor& indices) {
  SPARSE_CHECK_DEVICE(indices);
  TORCH_CHECK(indices.dtype() == at::kInt, "indices must have dtype int32, got ", indices.dtype());
  TORCH_CHECK(indices.dim() == 3, "indices must have shape (batch_size, seqlen_q, topk)");
  TORCH_CHECK(indices.size(2) >= 1 && indices.size(2) <= std::numeric_limits<int>::max() - (kBlockN - 1),
              "indices must list at least one slot per row");
  const int64_t rows = indices.size(0) * indices.size(1);
  TORCH_CHECK(rows >= 1 && rows <= kMaxBatchSize, "indices must have between 1 and ", kMaxBatchSize,
              " (sequence, token) rows, got ", rows);
}

// One key count, k, per (sequence, token) row.
at::Tensor row_key_counts(const at::Tensor& indices) {
  return indices.new_full({indices.size(0) * indices.size(1)}, indices.size(2), indices.options());
}

// The fields both operators set alike: q_view [sequences, rows_per_sequence,
// key heads, 576] names the regrouped layout (lse_rows is [sequences, key
// heads, rows_per_sequence]); key head h's rows of a sequence read 64-entry
// key blocks of head h of kv_cache's rows; out and lse_rows are contiguous;
// the accumulators and fault record are fresh, kept alive by the caller's
// `accumulators` for the launch.
Flash_fwd_mla_params regrouped_params(const at::Tensor& q_view, const at::Tensor& kv_cache, const at::Tensor& seqlens_k,
                                     const at::Tensor& out, const at::Tensor& lse_rows,
                                     const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
                                     const velmar::SoftmaxScale& scale, Flash_fwd_mla_extents& extents,
                                     velmar::SplitAccumulators& accumulators) {
  const int64_t sequences = q_view.size(0), rows_per_sequence = q_view.size(1), heads_k = q_view.size(2);
  // out holds key head h's rows of a sequence together: [sequences, key
  // heads, rows_per_sequence, 512] in memory, seen as the record reads it.
  const at::Tensor out_view = out.view({sequences, heads_k, rows_per_sequence, kHeadSizeV}).permute({0, 2, 1, 3});
  Flash_fwd_mla_params params = velmar::attention_params(q_view, kv_cache, kv_cache, out_view, lse_rows, seqlens_k,
                                                         tile_scheduler_metadata, num_splits, scale, extents);
  // Blocks of kBlockN keys (or list entries) whatever the pool's page size.
  params.page_block_size = kBlockN;
  accumulators =
      velmar::allocate_split_accumulators(q_view, {sequences + params.num_sm_parts, heads_k, rows_per_sequence});
  velmar::set_split_accumulators(params, extents, accumulators);
  return params;
}

}  // namespace

std::tuple<at::Tensor, at::Tensor> sparse_mla_metadata(const at::Tensor& indices, const int64_t num_heads_q,
                                                       const int64_t num_heads_k) {
  check_indices(indices);
  TORCH_CHECK(num_heads_q >= 1 && num_heads_q <= std::numeric_limits<int>::max() - (kBlockM - 1),
              "num_heads_q must be at least 1, got ", num_heads_q);
  TORCH_CHECK(num_heads_k >= 1 && num_heads_k <= velmar::kMaxKeyHeads && num_heads_q % num_heads_k == 0,
              "num_heads_q (", num_heads_q, ") must be a multiple of num_heads_k (", num_heads_k, "), which must be 1 to ",
              velmar::kMaxKeyHeads);
  at::Tensor key_counts = row_key_counts(indices);
  // Every key head of a row shares its list: the partition over rows is the
  // same for all of them, and the SM parts are cut for all key heads.
  std::vector<at::Tensor> result = get_mla_metadata(key_counts, num_heads_q / num_heads_k, num_heads_k);
  // The unused ints of a row are zeroed so that the result is a function of the inputs.
  result[0].narrow(1, velmar::kMetadataUsedInts, TileSchedulerMetaDataSize - velmar::kMetadataUsedInts).zero_();
  return {result[0], result[1]};
}

namespace {

// Both sparse operators; kv_scale is given exactly for the per-tensor e4m3 cache.
std::tuple<at::Tensor, at::Tensor> run_sparse_decode(const at::Tensor& q, const at::Tensor& kv_cache,
                                                     const at::Tensor& indices,
                                                     const at::Tensor& tile_scheduler_metadata,
                                                     const at::Tensor& num_splits, const double softmax_scale,
                                                     const at::Tensor* kv_scale) {
  const velmar::platform::DeviceProps dprops = velmar::platform::current_device_props();
  TORCH_CHECK(dprops.major == 9 && dprops.minor == 0);
  SPARSE_CHECK_DEVICE(q);
  SPARSE_CHECK_DEVICE(kv_cache);
  check_indices(indices);
  TORCH_CHECK(q.dtype() == at::kBFloat16 || q.dtype() == at::kHalf, "q must have dtype bfloat16 or float16");
  // The per-tile-scaled 8-bit cache: uint8 rows of kPerTileRowBytes, bf16 queries.
  const bool per_tile = kv_cache.dtype() == at::kByte;
  if (kv_scale != nullptr) {
    // The per-tensor e4m3 cache: one float32 scale in device memory.
    TORCH_CHECK(kv_cache.dtype() == at::kFloat8_e4m3fn, "kv_cache must have dtype float8_e4m3fn, got ",
                kv_cache.dtype());
    TORCH_CHECK(kv_cache.dim() == 4 && kv_cache.size(3) == kHeadSize,
                "kv_cache must have shape (num_pages, page_size, num_heads_k, ", kHeadSize, ")");
    TORCH_CHECK(kv_scale->dtype() == at::kFloat && kv_scale->numel() == 1,
                "kv_scale must be a float32 tensor of one element");
    TORCH_CHECK(kv_scale->device() == q.device(), "kv_scale must be on the device of q");
  } else if (per_tile) {
    TORCH_CHECK(q.dtype() == at::kBFloat16, "q must have dtype bfloat16 over the per-tile-scaled cache");
    TORCH_CHECK(kv_cache.dim() == 4 && kv_cache.size(3) == kPerTileRowBytes,
                "kv_cache must have shape (num_pages, page_size, 1, ", kPerTileRowBytes, ")");
    TORCH_CHECK(kv_cache.size(2) == 1, "the per-tile-scaled cache holds one latent head: kv_cache must have shape "
                "(num_pages, page_size, 1, ", kPerTileRowBytes, "), got ", kv_cache.size(2), " heads");
  } else {
    TORCH_CHECK(kv_cache.dtype() == q.dtype(), "query and key must have the same dtype");
    TORCH_CHECK(kv_cache.dim() == 4 && kv_cache.size(3) == kHeadSize,
                "kv_cache must have shape (num_pages, page_size, num_heads_k, ", kHeadSize, ")");
  }
  TORCH_CHECK(q.dim() == 4 && q.size(3) == kHeadSize, "q must have shape (batch_size, seqlen_q, num_heads, ", kHeadSize, ")");
  const int64_t batch = q.size(0), seqlen = q.size(1), heads = q.size(2);
  TORCH_CHECK(indices.size(0) == batch && indices.size(1) == seqlen,
              "indices must have shape (batch_size, seqlen_q, topk) of q's batch and tokens");
  TORCH_CHECK(heads >= 1 && heads <= std::numeric_limits<int>::max() - (kBlockM - 1), "q must have at least one head");
  // Query head i reads key head i / (H / H_kv), as on the dense path.
  const int64_t heads_k = kv_cache.size(2);
  TORCH_CHECK(heads_k >= 1 && heads_k <= velmar::kMaxKeyHeads && heads % heads_k == 0, "q's num_heads (", heads,
              ") must be a multiple of kv_cache's num_heads_k (", heads_k, "), which must be 1 to ",
              velmar::kMaxKeyHeads);
  const int64_t groups = heads / heads_k;
  const int64_t num_slots = kv_cache.size(0) * kv_cache.size(1);
  TORCH_CHECK(num_slots >= 1 && num_slots <= std::numeric_limits<int>::max(),
              "kv_cache must hold between 1 and 2^31 - 1 slots, got ", num_slots);
  // Slot s is row s of the pool seen as [slots, 576]: pages of contiguous rows.
  TORCH_CHECK(kv_cache.stride(3) == 1 && (kv_cache.size(0) == 1 || kv_cache.stride(0) == kv_cache.size(1) * kv_cache.stride(1)),
              "kv_cache must have pages of contiguous rows (stride(0) == page_size * stride(1)) and a contiguous "
              "last dimension");
  // Key head h's query rows of (sequence, token) row r: q_rows[r, h].
  at::Tensor q_rows = q.reshape({batch * seqlen, heads_k, groups, kHeadSize});
  // 16-byte pieces: 8 elements of a 16-bit q or cache, 16 of the uint8 cache.
  auto aligned = [](const at::Tensor& t) { return velmar::pieces_aligned(t, 16 / t.element_size()); };
  TORCH_CHECK(aligned(q_rows) && aligned(kv_cache),
              "q and kv_cache must have 16-byte aligned data and strides that are multiples of 16 bytes");

  TORCH_CHECK(tile_scheduler_metadata.dtype() == at::kInt && tile_scheduler_metadata.dim() == 2 &&
                  tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize &&
                  tile_scheduler_metadata.is_contiguous(),
              "tile_scheduler_metadata must be a contiguous int32 (num_sm_parts, ", TileSchedulerMetaDataSize, ") tensor");
  SPARSE_CHECK_DEVICE(tile_scheduler_metadata);
  const int64_t num_sm_parts = tile_scheduler_metadata.size(0);
  TORCH_CHECK(num_sm_parts >= 1 && num_sm_parts <= kMaxSmParts, "tile_scheduler_metadata must have between 1 and ",
              kMaxSmParts, " rows (SM parts)");
  TORCH_CHECK(reinterpret_cast<uintptr_t>(tile_scheduler_metadata.data_ptr()) % 16 == 0,
              "tile_scheduler_metadata must have 16-byte aligned data");
  SPARSE_CHECK_DEVICE(num_splits);
  TORCH_CHECK(num_splits.dtype() == at::kInt && num_splits.dim() == 1 && num_splits.is_contiguous() &&
                  num_splits.size(0) == batch * seqlen + 1,
              "num_splits must be a contiguous int32 tensor of batch_size * seqlen_q + 1 elements");

  const velmar::SoftmaxScale scale = velmar::checked_softmax_scale(softmax_scale);

  const int rows = static_cast<int>(batch * seqlen);
  const int topk = static_cast<int>(indices.size(2));
  const int64_t accum_elements = (rows + num_sm_parts) * heads * int64_t(kHeadSizeV);
  TORCH_CHECK(accum_elements <= std::numeric_limits<int>::max(),
              "problem too large for the 32-bit offsets of the split accumulators");
  // The partition depends on the head counts only through its SM-part
  // count: a record of the count this call's heads give is the one
  // sparse_mla_metadata computes for them; any other was computed for other
  // heads.
  const int64_t expected_parts = velmar::num_sm_parts(dprops.multi_processor_count, groups, heads_k);
  TORCH_CHECK(num_sm_parts == expected_parts, "tile_scheduler_metadata has ", num_sm_parts, " SM parts, but ", heads,
              " query heads over ", heads_k, " key heads need ", expected_parts,
              ": compute it with sparse_mla_metadata(indices, ", heads, ", ", heads_k, ")");

  velmar::platform::TensorDeviceGuard device_guard(q);
  const auto opts = q.options();
  at::Tensor key_counts = row_key_counts(indices);
  // One list per (sequence, token) row, entries contiguous (a view when the layout allows).
  at::Tensor index_rows = indices.reshape({rows, topk});
  if (index_rows.stride(1) != 1) index_rows = index_rows.contiguous();
  at::Tensor out = q.new_empty({batch, seqlen, heads, kHeadSizeV}, opts);
  at::Tensor lse_rows = q.new_empty({rows, heads_k, groups}, opts.dtype(at::kFloat));

  // Each (sequence, token) row is a sequence whose query rows for key head h
  // are the token's query heads of that group.
  Flash_fwd_mla_extents extents = {};
  velmar::SplitAccumulators accumulators;
  Flash_fwd_mla_params params = regrouped_params(q_rows.permute({0, 2, 1, 3}), kv_cache, key_counts, out, lse_rows,
                                                 tile_scheduler_metadata, num_splits, scale, extents, accumulators);
  params.ngroups = static_cast<int>(groups);
  params.is_causal = false;
  // No block table: the slot-list order names the rows. page_block_size is
  // the key loop's block (64 list entries), not the pool's page size.
  params.block_table_ptr = nullptr;
  params.max_num_blocks_per_seq = (topk + kBlockN - 1) / kBlockN;
  params.sparse_indices_ptr = index_rows.data_ptr<int>();
  params.sparse_indices_row_stride = index_rows.stride(0);
  params.sparse_topk = topk;
  extents.sparse_indices = byte_extent(index_rows);
  params.kv_scale_ptr = kv_scale == nullptr ? nullptr : kv_scale->data_ptr<float>();
  extents.kv_scale = kv_scale == nullptr ? 0 : byte_extent(*kv_scale);

  const velmar::platform::stream_t stream = velmar::platform::current_stream();
  if (kv_scale != nullptr) {
    if (q.dtype() == at::kBFloat16) {
      run_mha_fwd_sparse_mla_per_tensor_e4m3<cutlass::bfloat16_t>(params, extents, stream);
    } else {
      run_mha_fwd_sparse_mla_per_tensor_e4m3<cutlass::half_t>(params, extents, stream);
    }
  } else if (per_tile) {
    run_mha_fwd_sparse_mla<cutlass::bfloat16_t, true>(params, extents, stream);
  } else if (q.dtype() == at::kBFloat16) {
    run_mha_fwd_sparse_mla<cutlass::bfloat16_t, false>(params, extents, stream);
  } else {
    run_mha_fwd_sparse_mla<cutlass::half_t, false>(params, extents, stream);
  }
  // lse of row (b, s), query head i is at lse_rows[b * S + s, i / groups, i % groups].
  at::Tensor lse = lse_rows.view({batch, seqlen, heads}).transpose(1, 2).contiguous();
  return {out, lse};
}

}  // namespace

std::tuple<at::Tensor, at::Tensor> sparse_decode_mla(const at::Tensor& q, const at::Tensor& kv_cache,
                                                     const at::Tensor& indices,
                                                     const at::Tensor& tile_scheduler_metadata,
                                                     const at::Tensor& num_splits, const double softmax_scale) {
  return run_sparse_decode(q, kv_cache, indices, tile_scheduler_metadata, num_splits, softmax_scale, nullptr);
}

std::tuple<at::Tensor, at::Tensor> sparse_decode_mla_per_tensor_e4m3(const at::Tensor& q, const at::Tensor& kv_cache,
                                                                     const at::Tensor& indices,
                                                                     const at::Tensor& tile_scheduler_metadata,
                                                                     const at::Tensor& num_splits, const double softmax_scale,
                                                                     const at::Tensor& kv_scale) {
  return run_sparse_decode(q, kv_cache, indices, tile_scheduler_metadata, num_splits, softmax_scale, &kv_scale);
}

std::tuple<at::Tensor, at::Tensor> run_per_tile_attention(const at::Tensor& q, const at::Tensor& kv_cache,
                                                          const at::Tensor& seqlens_k, const at::Tensor& block_table,
                                                          const double softmax_scale, const bool is_causal,
                                                          const at::Tensor& tile_scheduler_metadata,
                                                          const at::Tensor& num_splits, const bool small_pages) {
  const velmar::platform::DeviceProps dprops = velmar::platform::current_device_props();
  TORCH_CHECK(dprops.major == 9 && dprops.minor == 0);
  SPARSE_CHECK_DEVICE(q);
  SPARSE_CHECK_DEVICE(kv_cache);
  SPARSE_CHECK_DEVICE(seqlens_k);
  SPARSE_CHECK_DEVICE(block_table);
  SPARSE_CHECK_DEVICE(tile_scheduler_metadata);
  SPARSE_CHECK_DEVICE(num_splits);
  TORCH_CHECK(q.dtype() == at::kBFloat16, "q must have dtype bfloat16 over the per-tile-scaled cache");
  TORCH_CHECK(q.dim() == 4 && q.size(3) == kHeadSize, "q must have shape (batch_size, seqlen_q, num_heads, ", kHeadSize, ")");
  if (!small_pages) {
    TORCH_CHECK(kv_cache.dtype() == at::kByte && kv_cache.dim() == 4 && kv_cache.size(1) == kBlockN &&
                    kv_cache.size(2) == 1 && kv_cache.size(3) == kPerTileRowBytes,
                "kv_cache must be a uint8 tensor of shape (num_pages, ", kBlockN, ", 1, ", kPerTileRowBytes, ")");
  } else {
    TORCH_CHECK(kv_cache.dtype() == at::kByte && kv_cache.dim() == 4 && kv_cache.size(2) == 1 &&
                    kv_cache.size(3) == kPerTileRowBytes,
                "kv_cache must be a uint8 tensor of shape (num_pages, page_size, 1, ", kPerTileRowBytes, ")");
    const int64_t page = kv_cache.size(1);
    TORCH_CHECK(page >= 1 && page < kBlockN && (page & (page - 1)) == 0,
                "kv_cache must have pages of a power of two below ", kBlockN, " tokens, got ", page);
  }
  const int64_t page_size = kv_cache.size(1);
  TORCH_CHECK(kv_cache.stride(3) == 1 && (kv_cache.size(0) == 1 || kv_cache.stride(0) == page_size * kv_cache.stride(1)),
              "kv_cache must have pages of contiguous rows and a contiguous last dimension");
  const bool rows_fit = kv_cache.size(0) >= 1 && kv_cache.size(0) * page_size <= std::numeric_limits<int>::max();
  if (small_pages) {
    TORCH_CHECK(rows_fit, "kv_cache must hold between 1 and 2^31 - 1 token rows");
  } else {
    TORCH_CHECK(rows_fit, "kv_cache must hold between 1 and (2^31 - 1) / ", kBlockN, " pages");
  }
  const int64_t batch = q.size(0), seqlen = q.size(1), heads = q.size(2);
  TORCH_CHECK(batch >= 1 && batch <= kMaxBatchSize && seqlen >= 1 && heads >= 1 &&
                  seqlen * heads <= std::numeric_limits<int>::max() - (kBlockM - 1),
              "q must have 1 to ", kMaxBatchSize, " sequences and at least one token and head");
  TORCH_CHECK(seqlens_k.dtype() == at::kInt && seqlens_k.dim() == 1 && seqlens_k.size(0) == batch &&
                  seqlens_k.is_contiguous(),
              "seqlens_k must be a contiguous int32 tensor of shape (batch_size)");
  TORCH_CHECK(block_table.dtype() == at::kInt && block_table.dim() == 2 && block_table.size(0) == batch &&
                  block_table.stride(1) == 1,
              "block_table must be an int32 tensor of shape (batch_size, max_num_blocks_per_seq), last dimension "
              "contiguous");
  TORCH_CHECK(tile_scheduler_metadata.dtype() == at::kInt && tile_scheduler_metadata.dim() == 2 &&
                  tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize &&
                  tile_scheduler_metadata.is_contiguous() && tile_scheduler_metadata.size(0) >= 1 &&
                  tile_scheduler_metadata.size(0) <= kMaxSmParts &&
                  reinterpret_cast<uintptr_t>(tile_scheduler_metadata.data_ptr()) % 16 == 0,
              "tile_scheduler_metadata must be a contiguous, 16-byte aligned int32 (1..", kMaxSmParts, ", ", TileSchedulerMetaDataSize, ") tensor");
  TORCH_CHECK(num_splits.dtype() == at::kInt && num_splits.dim() == 1 && num_splits.is_contiguous() &&
                  num_splits.size(0) == batch + 1,
              "num_splits must be a contiguous int32 tensor of batch_size + 1 elements");
  const velmar::SoftmaxScale scale = velmar::checked_softmax_scale(softmax_scale);

  // One key head: token s, head h is regrouped row s * H + h.
  const int rows = static_cast<int>(seqlen * heads);
  at::Tensor q_rows = q.reshape({batch, rows, kHeadSize});
  TORCH_CHECK(reinterpret_cast<std::uintptr_t>(q_rows.data_ptr()) % 16 == 0 && q_rows.stride(0) % 8 == 0 &&
                  q_rows.stride(1) % 8 == 0 && q_rows.stride(2) == 1 &&
                  reinterpret_cast<std::uintptr_t>(kv_cache.data_ptr()) % 16 == 0 &&
                  (kv_cache.size(0) == 1 || kv_cache.stride(0) % 16 == 0) && kv_cache.stride(1) % 16 == 0,
              "q and kv_cache must have 16-byte aligned data and rows");
  const int64_t num_sm_parts = tile_scheduler_metadata.size(0);
  const int64_t accum_elements = (batch + num_sm_parts) * rows * int64_t(kHeadSizeV);
  TORCH_CHECK(accum_elements <= std::numeric_limits<int>::max(),
              "problem too large for the 32-bit offsets of the split accumulators");

  velmar::platform::TensorDeviceGuard device_guard(q);
  const auto opts = q.options();
  at::Tensor out = q.new_empty({batch, seqlen, heads, kHeadSizeV}, opts);
  at::Tensor lse_rows = q.new_empty({batch, 1, rows}, opts.dtype(at::kFloat));

  Flash_fwd_mla_extents extents = {};
  velmar::SplitAccumulators accumulators;
  Flash_fwd_mla_params params = regrouped_params(q_rows.unsqueeze(2), kv_cache, seqlens_k, out, lse_rows,
                                                 tile_scheduler_metadata, num_splits, scale, extents, accumulators);
  params.ngroups = static_cast<int>(heads);
  params.is_causal = is_causal && seqlen > 1;
  params.block_table_ptr = block_table.data_ptr<int>();
  params.block_table_batch_stride = block_table.stride(0);
  params.max_num_blocks_per_seq = static_cast<int>(block_table.size(1));
  params.page_block_size = static_cast<int>(page_size);
  extents.block_table = byte_extent(block_table);
  if (small_pages) {
    run_mha_fwd_small_pages_mla<cutlass::bfloat16_t, true>(params, extents, velmar::platform::current_stream());
  } else {
    run_mha_fwd_per_tile_mla(params, extents, velmar::platform::current_stream());
  }
  at::Tensor lse = lse_rows.view({batch, seqlen, heads}).transpose(1, 2).contiguous();
  return {out, lse};
}

std::tuple<at::Tensor, at::Tensor> mha_fwd_kvcache_mla_per_tile(const at::Tensor& q, const at::Tensor& kv_cache,
                                                                const at::Tensor& seqlens_k,
                                                                const at::Tensor& block_table,
                                                                const double softmax_scale, const bool is_causal,
                                                                const at::Tensor& tile_scheduler_metadata,
                                                                const at::Tensor& num_splits) {
  return run_per_tile_attention(q, kv_cache, seqlens_k, block_table, softmax_scale, is_causal,
                                tile_scheduler_metadata, num_splits, false);
}
