// Host checks of the built configuration and of CUDA runtime results. A
// failed check throws into the caller through PyTorch's error mechanism, as
// PyTorch's own operators do, and never ends the process:
//   host_assert(cond)  c10::Error "Assertion failed (file:line): cond"
//   host_assert_equal(x, value)  the same for x == value, the text with
//                      value's number ("params.d_v == 512")
//   cuda_check(call)   c10::AcceleratorError "CUDA error (file:line): text",
//                      followed on the emulated device by the emulator's
//                      report of the failure (the device assertion's line)
// Python sees a RuntimeError (torch.AcceleratorError for CUDA errors).
#pragma once

#include <string>

#include "velmar/platform/launch.h"

namespace velmar {

// Both defined with the host operators (velmar_api.cu), which link torch.
[[noreturn]] void throw_assertion_failure(const char* file, int line, const char* function,
                                          const char* condition);
[[noreturn]] void throw_cuda_error(const char* file, int line, const char* function,
                                   platform::error_t error);

}  // namespace velmar

#define host_assert(cond)                                                     \
  do {                                                                        \
    if (!(cond)) ::velmar::throw_assertion_failure(__FILE__, __LINE__, __func__, #cond); \
  } while (0)

#define host_assert_equal(x, value)                                                                         \
  do {                                                                                                      \
    if (!((x) == (value))) {                                                                                \
      ::velmar::throw_assertion_failure(__FILE__, __LINE__, __func__,                                       \
                                        (std::string(#x " == ") + std::to_string(value)).c_str());         \
    }                                                                                                       \
  } while (0)

#define cuda_check(call)                                                      \
  do {                                                                        \
    const ::velmar::platform::error_t velmar_err_ = (call);                   \
    if (velmar_err_ != ::velmar::platform::success) {                         \
      ::velmar::throw_cuda_error(__FILE__, __LINE__, __func__, velmar_err_);  \
    }                                                                         \
  } while (0)
