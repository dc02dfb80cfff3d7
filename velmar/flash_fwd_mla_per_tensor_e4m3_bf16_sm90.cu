// bf16 instance of the attention launch over an e4m3 cache; its kernels form
// this file's device image.
#include <cutlass/numeric_types.h>

#include "velmar/flash_fwd_mla_per_tensor_e4m3_kernel.h"

template void run_mha_fwd_splitkv_mla_per_tensor_e4m3<cutlass::bfloat16_t, velmar::kHeadSize>(Flash_fwd_mla_params&,
                                                                                              const Flash_fwd_mla_extents&,
                                                                                              velmar::platform::stream_t);
