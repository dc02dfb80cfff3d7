// AddressSanitizer follows the emulator's fiber stacks (sanitized build only:
// `make test-sanitize`). Positive controls: an overflow of a local array of
// an emulated thread, and of a heap buffer, must be reported as such, not
// missed and not misattributed, even after the thread has switched stacks at
// barriers. The absence of false positives is the rest of the suite running
// clean under the same build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "velmar_emu/device.h"
#include "velmar_emu/runtime.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define VELMAR_TEST_ASAN 1
#endif

namespace emu = velmar::emu;

namespace {

// A block of two warps whose threads pass two barriers and a shuffle (each a
// fiber switch) before thread `culprit` runs `fault`.
void launch_with_switches(unsigned culprit, void (*fault)()) {
  emu::launch(nullptr, "asan_probe", {2, 1, 1}, {64, 1, 1}, 0, nullptr,
              std::function<void()>([culprit, fault] {
                volatile int locals[8] = {};
                emu::syncthreads();
                locals[emu::thread_idx_x() % 8] = 1;
                emu::shfl_xor_b32(locals[0], 1);
                emu::syncthreads();
                if (emu::block_idx_x() == 1 && emu::thread_idx_x() == culprit) fault();
              }));
}

[[maybe_unused]] void report_to_stderr() {
#if defined(VELMAR_TEST_ASAN)
  // The suite's runner sends reports to files; the death test reads stderr.
  __sanitizer_set_report_path("stderr");
#endif
}

// UBSan would see these first (bounds, object size); the controls are for ASan.
__attribute__((no_sanitize_undefined, noinline)) void overflow_stack() {
  volatile char buf[24];
  volatile char* p = buf;
  volatile int i = 24 + static_cast<int>(emu::lane_id() % 1);
  p[i] = 1;
}

__attribute__((no_sanitize_undefined, noinline)) void overflow_heap() {
  volatile char* p = static_cast<volatile char*>(std::malloc(40));
  volatile int i = 40 + static_cast<int>(emu::lane_id() % 1);
  p[i] = 1;
  std::free(const_cast<char*>(p));
}

}  // namespace

TEST(SanitizedFibers, OverflowsOnFiberStacksAndHeapAreReported) {
#if !defined(VELMAR_TEST_ASAN)
  GTEST_SKIP() << "AddressSanitizer build only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    void (*fault)();
    const char* report;
  };
  const Case cases[] = {
      {"local array of an emulated thread", overflow_stack,
       "stack-buffer-overflow on address.*overflow_stack"},
      {"heap buffer written from a fiber", overflow_heap,
       "heap-buffer-overflow on address.*overflow_heap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (unsigned culprit : {0u, 37u}) {
      EXPECT_DEATH(
          {
            report_to_stderr();
            launch_with_switches(culprit, c.fault);
          },
          c.report);
    }
  }
#endif
}
