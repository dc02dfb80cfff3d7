// The two host operators registered with the dispatcher.
#pragma once

#include <vector>

#include <torch/all.h>

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k);

std::vector<at::Tensor> mha_fwd_kvcache_mla(
    at::Tensor& q, const at::Tensor& kcache, const at::Tensor& vcache_, const int64_t head_size_v,
    const at::Tensor& seqlens_k, const at::Tensor& block_table, const double softmax_scale,
    bool is_causal_, const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
    const int64_t unknown_param);
