// sm_90a side of the device-primitive interface: CUDA intrinsics, and CuTe's
// atoms and PTX wrappers for the sm_90a features (device_sm90_features.h).
// The only place where PTX enters the kernels.
#pragma once

#include <cstdint>
#include <cstdio>

#include <cutlass/numeric_types.h>

namespace velmar::dev {

// ---- indices ---------------------------------------------------------------
VELMAR_DEVICE int thread_idx() { return static_cast<int>(threadIdx.x); }
VELMAR_DEVICE int block_idx_x() { return static_cast<int>(blockIdx.x); }
VELMAR_DEVICE int block_idx_y() { return static_cast<int>(blockIdx.y); }
VELMAR_DEVICE int block_idx_z() { return static_cast<int>(blockIdx.z); }
VELMAR_DEVICE int block_dim_x() { return static_cast<int>(blockDim.x); }
VELMAR_DEVICE int lane_id() { return static_cast<int>(threadIdx.x) & 31; }

// ---- barriers --------------------------------------------------------------
// Block: all threads; barrier 0.
VELMAR_DEVICE void sync_threads() { __syncthreads(); }
// Named barriers: `num_threads` (a multiple of 32) over id 1..15.
VELMAR_DEVICE void named_barrier_sync(int id, int num_threads) {
  asm volatile("bar.sync %0, %1;" ::"r"(id), "r"(num_threads) : "memory");
}
VELMAR_DEVICE void named_barrier_arrive(int id, int num_threads) {
  asm volatile("bar.arrive %0, %1;" ::"r"(id), "r"(num_threads) : "memory");
}
// Warp: all 32 lanes, with memory ordering among them.
VELMAR_DEVICE void sync_warp() { __syncwarp(); }

// ---- shuffles (all 32 lanes) -----------------------------------------------
VELMAR_DEVICE float shfl_xor(float v, int mask) { return __shfl_xor_sync(0xffffffffu, v, mask); }
VELMAR_DEVICE int shfl_xor(int v, int mask) { return __shfl_xor_sync(0xffffffffu, v, mask); }
VELMAR_DEVICE uint32_t shfl_xor(uint32_t v, int mask) { return __shfl_xor_sync(0xffffffffu, v, mask); }
VELMAR_DEVICE float shfl_idx(float v, int lane) { return __shfl_sync(0xffffffffu, v, lane); }
VELMAR_DEVICE int shfl_idx(int v, int lane) { return __shfl_sync(0xffffffffu, v, lane); }
VELMAR_DEVICE uint32_t shfl_idx(uint32_t v, int lane) { return __shfl_sync(0xffffffffu, v, lane); }

// ---- shared memory ---------------------------------------------------------
// Shared address of the dynamic shared storage; 1024-byte aligned.
VELMAR_DEVICE uint32_t dynamic_smem_addr() {
  extern __shared__ __align__(1024) unsigned char velmar_dynamic_smem[];
  return static_cast<uint32_t>(__cvta_generic_to_shared(velmar_dynamic_smem));
}

// A kernel's shared-storage map (named buffers, offsets from
// dynamic_smem_addr()), checked by the emulator only: on the GPU
// VELMAR_DECLARE_SHARED_MAP(map) does nothing.
struct SharedBuffer {
  const char* name;
  uint32_t offset;
  uint32_t bytes;
};

// ---- global memory ---------------------------------------------------------
// Plain accesses: the compiler emits the LDG/STG of T's width, exactly as for
// a dereference in the kernel. A misaligned address is a device fault.
template <class T>
VELMAR_DEVICE T ld_global(const T* p) { return *p; }
template <class T>
VELMAR_DEVICE void st_global(T* p, const T& v) { *p = v; }
VELMAR_DEVICE int4 ld_global_v4(const int* p) { return *reinterpret_cast<const int4*>(p); }
VELMAR_DEVICE uint32_t atomic_cas_global(uint32_t* p, uint32_t compare, uint32_t v) {
  return atomicCAS(p, compare, v);
}

// ---- faults ----------------------------------------------------------------
[[noreturn]] VELMAR_DEVICE void device_trap() {
  __trap();
  __builtin_unreachable();
}

}  // namespace velmar::dev

// Static shared storage: one instance per block. T may be an array type.
#define VELMAR_STATIC_SHARED(T, name) \
  using name##_velmar_type = T;       \
  __shared__ __align__(16) name##_velmar_type name

#define VELMAR_DECLARE_SHARED_MAP(map) ((void)0)

// Device printf (formatted output through the GPU printf buffer).
#define VELMAR_DEVICE_PRINTF printf

#define VELMAR_DEVICE_ASSERT(cond)                                              \
  do {                                                                          \
    if (!(cond)) {                                                              \
      printf("Assertion failed (%s:%d): %s\n", __FILE__, __LINE__, #cond);      \
      ::velmar::dev::device_trap();                                             \
    }                                                                           \
  } while (0)

#if __has_include("velmar/platform/device_sm90_features.h")
#include "velmar/platform/device_sm90_features.h"
#endif
