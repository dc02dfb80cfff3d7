// What an emulated kernel finds at launch: a block larger than the kernel's
// launch bound is refused as the GPU refuses it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>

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

}  // namespace
