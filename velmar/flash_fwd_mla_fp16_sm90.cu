// fp16 instance of the attention launch; its kernels form this file's device image.
#include <cutlass/numeric_types.h>

#include "velmar/flash_fwd_mla_kernel.h"

template void run_mha_fwd_splitkv_mla<cutlass::half_t, velmar::kHeadSize>(Flash_fwd_mla_params&,
                                                                          const Flash_fwd_mla_extents&,
                                                                          velmar::platform::stream_t);
