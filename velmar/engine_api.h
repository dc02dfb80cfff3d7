// Host operators of the calls a serving engine makes around the decode step:
// the merge of two partial attention results by their log-sum-exp, and the
// write of new tokens' latent rows into the paged cache pool. Both enqueue
// one kernel on the current stream and never wait for the device.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>

#include <ATen/core/Tensor.h>

// out_a, out_b [B, S, H, D] (bf16, fp16 or fp32, last dimension contiguous),
// lse_a, lse_b [B, H, S] float32 (natural log, +inf or -inf: no weight).
// Writes the exact merge into out (dtype of out_a) and lse; out may be the
// very tensor out_a or out_b, lse the very tensor lse_a or lse_b.
void merge_attention_states_out(const at::Tensor& out_a, const at::Tensor& lse_a, const at::Tensor& out_b,
                                const at::Tensor& lse_b, at::Tensor& out, at::Tensor& lse);

// The same into fresh contiguous tensors: (out, lse).
std::tuple<at::Tensor, at::Tensor> merge_attention_states(const at::Tensor& out_a, const at::Tensor& lse_a,
                                                          const at::Tensor& out_b, const at::Tensor& lse_b);

// Writes T tokens' rows (kv_c [T, 512], k_pe [T, 64]) into kv_cache
// [pages, page_size, 1, W] at slot_mapping [T] (page * page_size + row; -1
// skips the token). W = 576 for a 16-bit cache (cast) or an e4m3 cache
// (codes of x / kv_scale), W = 656 for the per-tile uint8 cache.
void append_kv_cache(at::Tensor& kv_cache, const at::Tensor& slot_mapping, const at::Tensor& kv_c,
                     const at::Tensor& k_pe, const std::optional<at::Tensor>& kv_scale);

// Attention as mha_fwd_kvcache_mla_per_tensor_e4m3 (kv_scale given), over a 16-bit
// cache (kv_scale absent) or over the per-tile-scaled 8-bit cache (uint8
// [pages, page_size, 1, 656], bf16 q, no kv_scale), with pages of any power
// of two up to 64 tokens (below 64: as mha_fwd_kvcache_mla_small_pages),
// into the caller's out [B, S, H, 512] and lse [B, H, S]. With q_pe, q is q_nope [B, S, H, 512] and q_pe [B, S, H, 64]
// the rotary channels, both read in place. With a workspace (velmar::decode_workspace_bytes of uint8,
// 256-byte aligned) the call allocates nothing: the split accumulators and
// any staging of out or lse (needed when a buffer is not a view of the
// kernels' regrouped layout) live in it.
void decode_attention_out(const at::Tensor& q, const std::optional<at::Tensor>& q_pe, const at::Tensor& kv_cache,
                          const at::Tensor& seqlens_k, const at::Tensor& block_table, const double softmax_scale,
                          bool is_causal, const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
                          const std::optional<at::Tensor>& kv_scale, at::Tensor& out, at::Tensor& lse,
                          const std::optional<at::Tensor>& workspace);
