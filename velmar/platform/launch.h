// Host platform, launch half: what the launchers need from the CUDA runtime
// (no torch). sm90: the CUDA runtime; emulated: the emulator's runtime.
//
//   stream_t, error_t, success
//   GlobalRanges ranges; ranges.add(name, ptr, bytes)
//       the global memory a launch's kernel may touch, one tensor per range:
//       [ptr, ptr + bytes). The emulator checks every global access of the
//       kernel against them; on sm90 nothing is recorded.
//   launch_kernel(kernel, grid, block, smem_bytes, stream, ranges, args...)
//       enqueues kernel<<<grid, block, smem_bytes, stream>>>(args...)
//   set_max_dynamic_smem(kernel, bytes) -> error_t
//       cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, bytes)
//   set_launch_bounds(kernel, max_threads) -> error_t
//       the kernel's __launch_bounds__ (same constant as the attribute): on
//       sm90 compiled into the kernel, so nothing to do; the emulator refuses
//       a launch of more threads, as the GPU does
//   last_error() -> error_t         cudaGetLastError
//   error_string(error_t)           cudaGetErrorString
#pragma once

#include <cstddef>

#include "velmar/platform/config.h"

#if defined(VELMAR_BACKEND_SM90)
#include <cuda_runtime.h>

namespace velmar::platform {

using stream_t = cudaStream_t;
using error_t = cudaError_t;
inline constexpr error_t success = cudaSuccess;
using dim3_t = dim3;

struct GlobalRanges {
  void add(const char* /*name*/, const void* /*ptr*/, std::size_t /*bytes*/) {}
};

#if defined(__CUDACC__)
template <class... Params, class... Args>
inline void launch_kernel(void (*kernel)(Params...), dim3_t grid, dim3_t block,
                          size_t smem_bytes, stream_t stream, const GlobalRanges& /*ranges*/,
                          Args&&... args) {
  kernel<<<grid, block, smem_bytes, stream>>>(static_cast<Args&&>(args)...);
}
#endif

template <class... Params>
inline error_t set_max_dynamic_smem(void (*kernel)(Params...), int bytes) {
  return cudaFuncSetAttribute(reinterpret_cast<const void*>(kernel),
                              cudaFuncAttributeMaxDynamicSharedMemorySize, bytes);
}

template <class... Params>
inline error_t set_launch_bounds(void (*)(Params...), int /*max_threads*/) {
  return cudaSuccess;
}

inline error_t last_error() { return cudaGetLastError(); }
inline const char* error_string(error_t e) { return cudaGetErrorString(e); }

}  // namespace velmar::platform

#else
#include <cstring>
#include <tuple>
#include <type_traits>
#include <vector>

#include "velmar_emu/runtime.h"

namespace velmar::platform {

using stream_t = emu::Stream;
using error_t = int;
inline constexpr error_t success = emu::Success;
using dim3_t = emu::dim3_t;

class GlobalRanges {
 public:
  // `name` must outlive the launch (a string literal).
  void add(const char* name, const void* ptr, std::size_t bytes) { ranges_.push_back({name, ptr, bytes}); }
  const emu::GlobalRange* data() const { return ranges_.data(); }
  std::size_t size() const { return ranges_.size(); }

 private:
  std::vector<emu::GlobalRange> ranges_;
};

// Every pointer-sized word of a kernel argument that holds the start of a
// registered tensor is handed to the kernel tagged with that tensor, so that
// the emulator checks each access against the tensor its address was
// computed from (emu::tag_global_pointer).
template <class T>
inline void tag_tensor_pointers(T& arg, const GlobalRanges& ranges) {
  if constexpr (std::is_trivially_copyable_v<T> && alignof(T) >= alignof(void*)) {
    auto* bytes = reinterpret_cast<unsigned char*>(&arg);
    for (std::size_t off = 0; off + sizeof(void*) <= sizeof(T); off += alignof(void*)) {
      const void* p;
      std::memcpy(&p, bytes + off, sizeof p);
      p = emu::tag_global_pointer(ranges.data(), ranges.size(), p);
      std::memcpy(bytes + off, &p, sizeof p);
    }
  }
}

// The emulator records a launch's configuration error as the last error,
// like the CUDA runtime does for <<<>>>.
template <class... Params, class... Args>
inline void launch_kernel(void (*kernel)(Params...), dim3_t grid, dim3_t block,
                          size_t smem_bytes, stream_t stream, const GlobalRanges& ranges,
                          Args&&... args) {
  std::tuple<Params...> packed(static_cast<Args&&>(args)...);
  std::apply([&](auto&... a) { (tag_tensor_pointers(a, ranges), ...); }, packed);
  // A kernel of one by-value parameter passes its record too, for the PTX
  // executor (VELMAR_EMULATED_ISA=ptx).
  const void* record = nullptr;
  std::size_t record_bytes = 0;
  if constexpr (sizeof...(Params) == 1) {
    record = &std::get<0>(packed);
    record_bytes = sizeof(std::get<0>(packed));
  }
  emu::launch(reinterpret_cast<const void*>(kernel), nullptr, grid, block, smem_bytes, stream,
              ranges.data(), ranges.size(), record, record_bytes, [&packed, kernel] { std::apply(kernel, packed); });
}

template <class... Params>
inline error_t set_max_dynamic_smem(void (*kernel)(Params...), int bytes) {
  return emu::func_set_max_dynamic_smem(reinterpret_cast<const void*>(kernel), bytes);
}

template <class... Params>
inline error_t set_launch_bounds(void (*kernel)(Params...), int max_threads) {
  return emu::func_set_launch_bounds(reinterpret_cast<const void*>(kernel), max_threads);
}

inline error_t last_error() { return emu::get_last_error(); }
inline const char* error_string(error_t e) { return emu::error_string(e); }

}  // namespace velmar::platform
#endif
