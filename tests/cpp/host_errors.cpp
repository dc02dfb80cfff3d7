// The host checks' throwing functions for the C++ tests, which call the
// launchers but do not link torch: the same messages, as std::runtime_error.
#include <stdexcept>
#include <string>

#include "velmar/utils.h"

namespace velmar {

void throw_assertion_failure(const char* file, int line, const char*, const char* condition) {
  throw std::runtime_error(std::string("Assertion failed (") + file + ":" + std::to_string(line) +
                           "): " + condition);
}

void throw_cuda_error(const char* file, int line, const char*, platform::error_t error) {
  throw std::runtime_error(std::string("CUDA error (") + file + ":" + std::to_string(line) +
                           "): " + platform::error_string(error));
}

}  // namespace velmar
