// What an emulated kernel finds at launch: a block larger than the kernel's
// launch bound is refused as the GPU refuses it, and locals that the kernel
// never wrote hold the compiler's pattern instead of a lucky zero.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "velmar_emu/device.h"
#include "velmar_emu/runtime.h"

namespace {
namespace emu = velmar::emu;

TEST(LaunchBounds, BlocksAboveTheBoundAreRefused) {
  static const char kBounded = 0, kUnbounded = 0;
  emu::reset_device();
  ASSERT_EQ(emu::func_set_launch_bounds(&kBounded, 128), emu::Success);
  struct Case {
    const char* what;
    const void* func;
    emu::dim3_t block;
    const char* checks;  // VELMAR_EMULATED_CHECKS, null: unset
    int expected;
  };
  const Case cases[] = {
      {"at the bound", &kBounded, {128, 1, 1}, nullptr, emu::Success},
      {"below the bound", &kBounded, {32, 1, 1}, nullptr, emu::Success},
      {"one warp above", &kBounded, {160, 1, 1}, nullptr, emu::ErrorLaunchOutOfResources},
      {"above in 2-D", &kBounded, {64, 3, 1}, nullptr, emu::ErrorLaunchOutOfResources},
      {"above with -limits", &kBounded, {160, 1, 1}, "-limits", emu::Success},
      {"another check off", &kBounded, {160, 1, 1}, "-global", emu::ErrorLaunchOutOfResources},
      {"no bound declared", &kUnbounded, {1024, 1, 1}, nullptr, emu::Success},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.checks != nullptr) setenv("VELMAR_EMULATED_CHECKS", c.checks, 1);
    std::atomic<int> ran{0};
    const int rc = emu::launch(c.func, "bounded", {2, 1, 1}, c.block, 0, nullptr, [&] { ran.fetch_add(1); });
    unsetenv("VELMAR_EMULATED_CHECKS");
    EXPECT_EQ(rc, c.expected);
    const int threads = int(c.block.x * c.block.y * c.block.z) * 2;
    EXPECT_EQ(ran.load(), c.expected == emu::Success ? threads : 0);
    if (c.expected != emu::Success) {
      EXPECT_NE(emu::last_diagnostic().find("exceeds the kernel's launch bound of 128 threads"), std::string::npos)
          << emu::last_diagnostic();
    }
    // A configuration error, not a device fault: reported once, then cleared.
    EXPECT_EQ(emu::get_last_error(), c.expected);
    EXPECT_EQ(emu::get_last_error(), emu::Success);
  }
  EXPECT_STREQ(emu::error_string(emu::ErrorLaunchOutOfResources), "too many resources requested for launch");
  EXPECT_EQ(emu::func_set_launch_bounds(&kBounded, 0), emu::ErrorInvalidValue);
  EXPECT_EQ(emu::func_set_launch_bounds(&kBounded, 1025), emu::ErrorInvalidValue);
  EXPECT_EQ(emu::get_last_error(), emu::ErrorInvalidValue);
  emu::reset_device();
}

// Compiled with the module's kernel flags: a local the kernel never writes
// reads as 0xFE bytes (a huge negative float), not as the zero a fresh fiber
// stack would give.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(KernelLocals, StartAsThePattern) {
  constexpr int kThreads = 64;
  std::vector<std::uint32_t> scalar(kThreads), element(kThreads);
  emu::reset_device();
  const int rc = emu::launch(nullptr, "locals", {1, 1, 1}, {kThreads, 1, 1}, 0, nullptr, [&] {
    float x;
    float row[8];
    std::memcpy(&scalar[emu::thread_idx_x()], &x, 4);
    std::memcpy(&element[emu::thread_idx_x()], &row[emu::thread_idx_x() % 8], 4);
  });
  ASSERT_EQ(rc, emu::Success);
  ASSERT_EQ(emu::get_last_error(), emu::Success);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(scalar[t], 0xFEFEFEFEu) << "thread " << t;
    EXPECT_EQ(element[t], 0xFEFEFEFEu) << "thread " << t;
  }
}
#pragma GCC diagnostic pop

}  // namespace
