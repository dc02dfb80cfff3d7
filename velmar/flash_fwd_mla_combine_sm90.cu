// The combine launches of both element types; their kernels (one per split
// bound) form this file's device image, the only one that holds them.
#include <cutlass/numeric_types.h>

#include "velmar/flash_fwd_mla_kernel.h"

template void run_flash_splitkv_combine<cutlass::bfloat16_t>(Flash_fwd_mla_params&, const Flash_fwd_mla_extents&,
                                                             velmar::platform::stream_t);
template void run_flash_splitkv_combine<cutlass::half_t>(Flash_fwd_mla_params&, const Flash_fwd_mla_extents&,
                                                         velmar::platform::stream_t);
