// Fatal host checks of the built configuration and of CUDA runtime results.
// Both print one line to stderr and end the process with exit status 1.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "velmar/platform/launch.h"

#define host_assert(cond)                                                            \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "Assertion failed (%s:%d): %s\n", __FILE__, __LINE__, #cond); \
      std::exit(1);                                                                  \
    }                                                                                \
  } while (0)

#define cuda_check(call)                                                             \
  do {                                                                               \
    const ::velmar::platform::error_t velmar_err_ = (call);                          \
    if (velmar_err_ != ::velmar::platform::success) {                                \
      std::fprintf(stderr, "CUDA error (%s:%d): %s\n", __FILE__, __LINE__,           \
                   ::velmar::platform::error_string(velmar_err_));                   \
      std::exit(1);                                                                  \
    }                                                                                \
  } while (0)
