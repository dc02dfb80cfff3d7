// Host platform, torch half: what the host operators need from PyTorch's CUDA
// layer. sm90: CUDA tensors, PyTorch's cached device properties, the current
// CUDA stream and CUDAGuard. emulated: CPU tensors stand for device memory and
// the emulator provides the device, stream and guard.
#pragma once

// ATen's Tensor alone: the operators make tensors through its methods
// (new_empty, new_full), since torch/all.h, at::empty's header and
// CUDAContext.h pull ATen's whole context into each operator file (three
// times the nvcc time of the file).
#include <ATen/core/Tensor.h>

#include "velmar/platform/launch.h"

#if defined(VELMAR_BACKEND_SM90)
#include <ATen/cuda/CUDAContextLight.h>
#include <c10/cuda/CUDAGuard.h>
#include <c10/cuda/CUDAStream.h>
#else
#include "velmar_emu/runtime.h"
#endif

namespace velmar::platform {

struct DeviceProps {
  int major;
  int minor;
  int multi_processor_count;
};

#if defined(VELMAR_BACKEND_SM90)

// Dispatch key the operators are registered for.
inline constexpr c10::DispatchKey kDeviceDispatchKey = c10::DispatchKey::CUDA;

inline bool on_device(const at::Tensor& t) { return t.is_cuda(); }

// PyTorch's cached properties of the current device.
inline DeviceProps current_device_props() {
  const cudaDeviceProp* p = at::cuda::getCurrentDeviceProperties();
  return {p->major, p->minor, p->multiProcessorCount};
}

// Makes the tensor's device current for its lifetime, restoring the previous
// one on every exit path.
class TensorDeviceGuard {
 public:
  explicit TensorDeviceGuard(const at::Tensor& t) : guard_(t.device()) {}

 private:
  c10::cuda::CUDAGuard guard_;
};

inline stream_t current_stream() { return c10::cuda::getCurrentCUDAStream().stream(); }

#else

inline constexpr c10::DispatchKey kDeviceDispatchKey = c10::DispatchKey::CPU;

inline bool on_device(const at::Tensor& t) { return t.device().is_cpu(); }

inline DeviceProps current_device_props() {
  const emu::DeviceProperties& p = emu::device_properties();
  return {p.major, p.minor, p.multi_processor_count};
}

class TensorDeviceGuard {
 public:
  explicit TensorDeviceGuard(const at::Tensor&) : guard_(0) {}

 private:
  emu::DeviceGuard guard_;
};

inline stream_t current_stream() { return emu::current_stream(); }

#endif

}  // namespace velmar::platform
