// Host entry points of the kernels: the launchers the host operators call.
// Both enqueue work on `stream` and return without waiting; both end the
// process on a violated build configuration or a CUDA error.
#pragma once

#include "velmar/flash_mla.h"
#include "velmar/platform/launch.h"

// Launches the tile-scheduler metadata kernel (one warp).
void get_mla_metadata_func(Mla_metadata_params& params, velmar::platform::stream_t stream);

// Launches the split-KV attention kernel and the split combine kernel for one
// element type (cutlass::bfloat16_t or cutlass::half_t) and head size 576.
template <typename Element, int kHeadDim>
void run_mha_fwd_splitkv_mla(Flash_fwd_mla_params& params, velmar::platform::stream_t stream);

// The same over an e4m3 cache (params.kv_scale_ptr set); Element is the query
// and output type.
template <typename Element, int kHeadDim>
void run_mha_fwd_splitkv_mla_fp8(Flash_fwd_mla_params& params, velmar::platform::stream_t stream);
