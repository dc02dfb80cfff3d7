// Probe kernels of the sm_90a feature primitives: each primitive of
// device_sm90_features.h is used once so that the build proves they compile
// for sm_90a and tools/kernel_report.py can show the instructions they emit.
#include "velmar/platform/device.h"

namespace {
using velmar::dev::make_smem_desc_sw128;

constexpr uint32_t kChunkBytes = 0x2000;  // 64 rows x 128 B
constexpr uint32_t kAtomBytes = 1024;     // 8 rows x 128 B

template <class Element>
__global__ void __launch_bounds__(128) probe_primitives(const uint4* __restrict__ gsrc, int valid_bytes,
                                                         float* __restrict__ gout) {
  namespace dev = velmar::dev;
  const int tid = dev::thread_idx();
  const uint32_t sA = dev::dynamic_smem_addr();        // 64 x 16 K-major, then V at +0x2000
  const uint32_t sV = sA + kChunkBytes;                // 8 chunks of 64 keys x 64 channels
  const uint32_t sOut = sV + 8 * kChunkBytes;

  // Async copies: one full and one partial (zero-filled) row per thread.
  for (int i = tid; i < 9 * int(kChunkBytes) / 16; i += 128)
    dev::cp_async_16(sA + 16 * i, gsrc + i);
  dev::cp_async_16_zfill(sA + 16 * tid, gsrc + tid, valid_bytes);
  dev::cp_async_commit();
  dev::cp_async_wait<1>();
  dev::cp_async_wait<0>();
  dev::st_shared_v4(sOut + 16 * tid, 0u, 0u, 0u, 0u);
  dev::st_shared_v2(sOut + 2048 + 8 * tid, 1u, 2u);
  dev::st_shared_v1(sOut + 4096 + 4 * tid, 3u);
  dev::fence_proxy_async_shared();
  dev::sync_threads();

  float rS[32];
  float rO[128];
  dev::wgmma_fence();
  for (int k = 0; k < 4; ++k) {
    const uint64_t da = make_smem_desc_sw128(sA + 32 * k, 16, kAtomBytes);
    const uint64_t db = make_smem_desc_sw128(sV + 32 * k, 16, kAtomBytes);
    dev::wgmma_m64n64k16_ss<Element>(da, db, rS, k > 0);
  }
  dev::wgmma_commit();
  dev::wgmma_wait<0>();

  uint32_t rP[16];
  for (int i = 0; i < 16; ++i) rP[i] = dev::pack_float2<Element>(rS[2 * i], rS[2 * i + 1]);
  dev::wgmma_fence();
  for (int k = 0; k < 4; ++k) {
    const uint32_t rA[4] = {rP[4 * k], rP[4 * k + 1], rP[4 * k + 2], rP[4 * k + 3]};
    dev::wgmma_m64n256k16_rs<Element>(rA, make_smem_desc_sw128(sV + 2048 * k, kChunkBytes, kAtomBytes), rO,
                                      k > 0);
  }
  dev::wgmma_commit();
  dev::wgmma_wait<0>();

  const int lane = dev::lane_id(), warp = tid / 32;
  const uint32_t row = sOut + 16 * 32 * (16 * warp + lane % 8 + 8 * ((lane >> 3) & 1)) + 16 * (lane >> 4);
  dev::stmatrix_x4(row, rP[0], rP[1], rP[2], rP[3]);
  dev::named_barrier_sync(8, 128);
  const uint4 q = dev::ld_shared_v4(sOut + 16 * tid);
  const uint2 h = dev::ld_shared_v2(sOut + 8 * tid);

  float acc = dev::log2_approx(dev::exp2_approx(rS[0])) + dev::expf_accurate(rO[0]) + dev::logf_accurate(rO[127]);
  for (int v = 0; v < 128; ++v) acc += rO[v];
  gout[tid] = acc + float(q.x ^ q.w ^ h.y);
}

template __global__ void probe_primitives<cutlass::bfloat16_t>(const uint4*, int, float*);
template __global__ void probe_primitives<cutlass::half_t>(const uint4*, int, float*);
}  // namespace

// Host entry that keeps the instantiations referenced and records the launch
// attribute (dynamic shared memory) the way the product does.
extern "C" int velmar_probe_set_attributes() {
  constexpr int kSmem = 10 * kChunkBytes;
  int rc = cudaFuncSetAttribute(probe_primitives<cutlass::bfloat16_t>,
                                cudaFuncAttributeMaxDynamicSharedMemorySize, kSmem);
  rc |= cudaFuncSetAttribute(probe_primitives<cutlass::half_t>, cudaFuncAttributeMaxDynamicSharedMemorySize,
                             kSmem);
  return rc;
}
