// Kernels that each break one rule tools/sass_lint.py enforces on the
// attention kernels, so tests/py/test_sass_lint.py can show the lint fails on
// them. Never launched. ptxas reports the first one while building the probe
// library; that message is expected.
#include "velmar/platform/device.h"

namespace {
namespace dev = velmar::dev;

// Adds to an accumulator between two wgmmas of one group: ptxas has to wait
// for the first wgmma and serialises the pipeline.
__global__ void __launch_bounds__(128) lint_fault_serialized(float* __restrict__ out, uint64_t da, uint64_t db) {
  float d[32];
#pragma unroll
  for (int i = 0; i < 32; ++i) d[i] = 0.f;
  dev::wgmma_fence();
  dev::wgmma_m64n64k16_ss<cutlass::bfloat16_t>(da, db, d, true);
  d[3] += 1.0f;
  dev::wgmma_m64n64k16_ss<cutlass::bfloat16_t>(da, db, d, true);
  dev::wgmma_commit();
  dev::wgmma_wait<0>();
  float s = 0.f;
#pragma unroll
  for (int i = 0; i < 32; ++i) s += d[i];
  out[dev::thread_idx()] = s;
}

// A dynamically indexed array: stored to and loaded back from local memory.
__global__ void __launch_bounds__(128) lint_fault_local_array(float* __restrict__ out, int i, int j) {
  float a[64];
  for (int k = 0; k < 64; ++k) a[k] = out[k * 128 + dev::thread_idx()];
  a[i & 63] += 1.0f;
  out[dev::thread_idx()] = a[j & 63];
}

// 64 live values under a 32-register cap: ptxas spills.
__global__ void __maxnreg__(32) lint_fault_spill(float* __restrict__ out) {
  float a[64];
#pragma unroll
  for (int k = 0; k < 64; ++k) a[k] = out[k * 128 + dev::thread_idx()];
  float s = 0.f;
#pragma unroll
  for (int k = 0; k < 64; ++k) s += a[k] * a[63 - k] * out[k];
#pragma unroll
  for (int k = 0; k < 64; ++k) out[k * 256 + dev::thread_idx()] = a[k] + s;
}
}  // namespace

// Keeps the kernels referenced.
extern "C" const void* velmar_probe_lint_faults(int i) {
  const void* kernels[] = {reinterpret_cast<const void*>(&lint_fault_serialized),
                           reinterpret_cast<const void*>(&lint_fault_local_array),
                           reinterpret_cast<const void*>(&lint_fault_spill)};
  return kernels[i % 3];
}
