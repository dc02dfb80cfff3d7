// The host operators registered with the dispatcher.
#pragma once

#include <optional>
#include <tuple>
#include <vector>

#include <ATen/core/Tensor.h>

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k);

std::vector<at::Tensor> mha_fwd_kvcache_mla(
    at::Tensor& q, const at::Tensor& kcache, const at::Tensor& vcache_, const int64_t head_size_v,
    const at::Tensor& seqlens_k, const at::Tensor& block_table, const double softmax_scale,
    bool is_causal_, const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
    const int64_t unknown_param);

// Attention over a float8_e4m3fn cache: kv_cache [pages, 64, H_kv, 576] (the
// values are its first 512 channels), kv_scale a one-element fp32 tensor on
// the device of q by which every cached code is multiplied. Results as above.
std::tuple<at::Tensor, at::Tensor> mha_fwd_kvcache_mla_per_tensor_e4m3(
    const at::Tensor& q, const at::Tensor& kv_cache, const at::Tensor& seqlens_k, const at::Tensor& block_table,
    const double softmax_scale, bool is_causal, const at::Tensor& tile_scheduler_metadata,
    const at::Tensor& num_splits, const at::Tensor& kv_scale);

// Clears the emulated device's sticky failure (the counterpart of a context
// reset), so that a process can go on after a device fault. On a GPU a
// faulted context cannot be reset in the process: raises.
void reset_emulated_device();

// Sparse decode: the work partition of the (sequence, token) rows of
// indices [B, S, k] int32 (each row one sequence of k keys) for num_heads_q
// query heads over num_heads_k key heads, as (tile_scheduler_metadata,
// num_splits [B * S + 1]).
std::tuple<at::Tensor, at::Tensor> sparse_mla_metadata(const at::Tensor& indices, const int64_t num_heads_q,
                                                       const int64_t num_heads_k);

// Sparse decode over a 16-bit cache kv_cache [pages, page_size, H_kv, 576]
// (or the per-tile-scaled uint8 cache [pages, page_size, 1, 656]): token s
// of sequence b attends to the cache rows (slot = page * page_size + row)
// listed in indices[b, s, :], -1 for none, query head i to key head i / (H /
// H_kv) of those rows. Returns out [B, S, H, 512] and lse [B, H, S].
std::tuple<at::Tensor, at::Tensor> sparse_decode_mla(const at::Tensor& q, const at::Tensor& kv_cache,
                                                     const at::Tensor& indices,
                                                     const at::Tensor& tile_scheduler_metadata,
                                                     const at::Tensor& num_splits, const double softmax_scale);

// The same over the per-tensor e4m3 cache kv_cache [pages, page_size, H_kv,
// 576] float8_e4m3fn with one float32 scale kv_scale (values are code x
// kv_scale), bf16 or fp16 q.
std::tuple<at::Tensor, at::Tensor> sparse_decode_mla_per_tensor_e4m3(const at::Tensor& q, const at::Tensor& kv_cache,
                                                                     const at::Tensor& indices,
                                                                     const at::Tensor& tile_scheduler_metadata,
                                                                     const at::Tensor& num_splits,
                                                                     const double softmax_scale,
                                                                     const at::Tensor& kv_scale);

// Dense decode over the per-tile-scaled 8-bit cache kv_cache [pages, 64, 1,
// 656] uint8 with bf16 q; otherwise as mha_fwd_kvcache_mla_per_tensor_e4m3.
std::tuple<at::Tensor, at::Tensor> mha_fwd_kvcache_mla_per_tile(const at::Tensor& q, const at::Tensor& kv_cache,
                                                                const at::Tensor& seqlens_k,
                                                                const at::Tensor& block_table,
                                                                const double softmax_scale, const bool is_causal,
                                                                const at::Tensor& tile_scheduler_metadata,
                                                                const at::Tensor& num_splits);

// The same with small_pages: pages of a power of two below 64 tokens
// (kv_cache [pages, page_size, 1, 656]).
std::tuple<at::Tensor, at::Tensor> run_per_tile_attention(const at::Tensor& q, const at::Tensor& kv_cache,
                                                          const at::Tensor& seqlens_k, const at::Tensor& block_table,
                                                          const double softmax_scale, const bool is_causal,
                                                          const at::Tensor& tile_scheduler_metadata,
                                                          const at::Tensor& num_splits, const bool small_pages);

// Dense decode over pages of a power of two below 64 tokens, each a
// contiguous run of rows, one block_table entry per page: a 16-bit cache
// [pages, page_size, H_kv, 576] (dtype of q), the per-tensor e4m3 cache of
// the same shape with kv_scale, or the per-tile-scaled 8-bit cache [pages,
// page_size, 1, 656] uint8 (bf16 q, no kv_scale). A block table shorter
// than a sequence's pages fails a device check. Results as
// mha_fwd_kvcache_mla_per_tensor_e4m3.
std::tuple<at::Tensor, at::Tensor> mha_fwd_kvcache_mla_small_pages(
    const at::Tensor& q, const at::Tensor& kv_cache, const at::Tensor& seqlens_k, const at::Tensor& block_table,
    const double softmax_scale, bool is_causal, const at::Tensor& tile_scheduler_metadata,
    const at::Tensor& num_splits, const std::optional<at::Tensor>& kv_scale);
