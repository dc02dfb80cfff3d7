// Settings of the emulated device changed from inside the process: the
// multiprocessor count of set_sm_count(), its C entry, and the return to the
// environment's count.
#include <gtest/gtest.h>

#include "velmar_emu/runtime.h"

extern "C" int velmar_emu_set_sm_count(int sm_count);

namespace {
namespace emu = velmar::emu;

TEST(DeviceSettings, SmCountOverridesTheEnvironmentUntilCleared) {
  const int from_env = emu::device_properties().multi_processor_count;
  ASSERT_EQ(emu::set_sm_count(5), emu::Success);
  EXPECT_EQ(emu::device_properties().multi_processor_count, 5);
  // Everything else stays as the device has it.
  EXPECT_EQ(emu::device_properties().max_threads_per_block, 1024);
  ASSERT_EQ(emu::set_sm_count(65536), emu::Success);
  EXPECT_EQ(emu::device_properties().multi_processor_count, 65536);
  for (const int bad : {0, -3, 65537}) {
    EXPECT_EQ(emu::set_sm_count(bad), emu::ErrorInvalidValue) << bad;
    EXPECT_EQ(emu::device_properties().multi_processor_count, 65536) << bad;
  }
  emu::clear_sm_count();
  EXPECT_EQ(emu::device_properties().multi_processor_count, from_env);
}

TEST(DeviceSettings, CEntrySetsAndClears) {
  const int from_env = emu::device_properties().multi_processor_count;
  ASSERT_EQ(velmar_emu_set_sm_count(9), emu::Success);
  EXPECT_EQ(emu::device_properties().multi_processor_count, 9);
  EXPECT_EQ(velmar_emu_set_sm_count(-1), emu::ErrorInvalidValue);
  EXPECT_EQ(emu::device_properties().multi_processor_count, 9);
  ASSERT_EQ(velmar_emu_set_sm_count(0), emu::Success);
  EXPECT_EQ(emu::device_properties().multi_processor_count, from_env);
}

}  // namespace
