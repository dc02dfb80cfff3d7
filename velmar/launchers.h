// Host entry points of the kernels: the launchers the host operators call.
// Both enqueue work on `stream` and return without waiting; both throw a
// c10::Error (velmar/utils.h) on a violated build configuration or a CUDA
// error. `extents` give
// the bytes behind each pointer of the record: the global memory the kernels
// may touch.
#pragma once

#include "velmar/flash_mla.h"
#include "velmar/platform/launch.h"

// Launches the tile-scheduler metadata kernel (one warp).
void get_mla_metadata_func(Mla_metadata_params& params, const Mla_metadata_extents& extents,
                           velmar::platform::stream_t stream);

// Launches the split-KV attention kernel and the split combine kernel for one
// element type (cutlass::bfloat16_t or cutlass::half_t) and head size 576.
template <typename Element, int kHeadDim>
void run_mha_fwd_splitkv_mla(Flash_fwd_mla_params& params, const Flash_fwd_mla_extents& extents,
                             velmar::platform::stream_t stream);

// The same over an e4m3 cache (params.kv_scale_ptr set); Element is the query
// and output type.
template <typename Element, int kHeadDim>
void run_mha_fwd_splitkv_mla_per_tensor_e4m3(Flash_fwd_mla_params& params, const Flash_fwd_mla_extents& extents,
                                             velmar::platform::stream_t stream);

// Sparse decode (params.sparse_indices_ptr set): each regrouped sequence is
// one (sequence, token) row attending to its listed cache rows; over a
// 16-bit cache, or (kPerTileCache, Element bf16) the per-tile-scaled 8-bit
// cache of 656-byte rows.
template <typename Element, bool kPerTileCache>
void run_mha_fwd_sparse_mla(Flash_fwd_mla_params& params, const Flash_fwd_mla_extents& extents,
                            velmar::platform::stream_t stream);

// Sparse decode over the per-tensor e4m3 cache (params.kv_scale_ptr set);
// Element is the query and output type.
template <typename Element>
void run_mha_fwd_sparse_mla_per_tensor_e4m3(Flash_fwd_mla_params& params, const Flash_fwd_mla_extents& extents,
                                            velmar::platform::stream_t stream);

// Dense decode over the per-tile-scaled 8-bit cache, bf16 queries, one key head.
void run_mha_fwd_per_tile_mla(Flash_fwd_mla_params& params, const Flash_fwd_mla_extents& extents,
                              velmar::platform::stream_t stream);

// Dense decode over pages of fewer keys than a block (params.page_block_size
// a power of two below 64), each in its own device image: the 16-bit cache
// (Element bf16 or fp16; kPerTileCache with bf16: the per-tile-scaled 8-bit
// cache) and the per-tensor e4m3 cache (Element the query and output type).
template <typename Element, bool kPerTileCache>
void run_mha_fwd_small_pages_mla(Flash_fwd_mla_params& params, const Flash_fwd_mla_extents& extents,
                                 velmar::platform::stream_t stream);
template <typename Element>
void run_mha_fwd_small_pages_mla_per_tensor_e4m3(Flash_fwd_mla_params& params, const Flash_fwd_mla_extents& extents,
                                                 velmar::platform::stream_t stream);
