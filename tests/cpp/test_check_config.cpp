// VELMAR_EMULATED_CHECKS parsing: which checks a launch runs.
#define VELMAR_EMU_INTERNAL 1

#include <gtest/gtest.h>

#include "check_config.h"

namespace {

using velmar::emu::detail::Check;
using velmar::emu::detail::CheckSet;
using velmar::emu::detail::parse_checks;

// With n checks this sets bits 0 to n-1, one for each value below kCount. The shift is defined
// only while n stays below 32.
constexpr std::uint32_t kAll = (1u << static_cast<unsigned>(Check::kCount)) - 1;
constexpr std::uint32_t bit(Check c) { return 1u << static_cast<unsigned>(c); }

TEST(CheckConfig, ParsesTheVariable) {
  struct Case {
    const char* value;
    std::uint32_t bits;
  };
  const Case cases[] = {
      {nullptr, kAll},
      {"", kAll},
      {"all", kAll},
      {"none", 0},
      {"-race", kAll & ~bit(Check::Race)},
      {"-race, -uninit", kAll & ~bit(Check::Race) & ~bit(Check::Uninit)},
      {"none,global", bit(Check::Global)},
      {"none,global,all", kAll},
      {"-hang,hang", kAll},
      {"-bogus", kAll},  // unknown names leave the checks on
      {"none,limits,divergence,async", bit(Check::Limits) | bit(Check::Divergence) | bit(Check::Async)},
  };
  // Entries take effect from left to right, so "none,global,all" ends with every bit set and
  // "-hang,hang" switches hang back on.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_checks(c.value).bits, c.bits) << (c.value ? c.value : "(unset)");
  }
}

TEST(CheckConfig, NamesRoundTrip) {
  // Feeding each check_name back through parse_checks with a minus ties the two together: a check
  // whose name the parser does not know would stay on and fail here.
  for (unsigned i = 0; i < static_cast<unsigned>(Check::kCount); ++i) {
    const Check c = static_cast<Check>(i);
    const std::string off = std::string("-") + velmar::emu::detail::check_name(c);
    const CheckSet s = parse_checks(off.c_str());
    EXPECT_FALSE(s.on(c)) << off;
    EXPECT_EQ(s.bits | bit(c), kAll) << off;
  }
}

}  // namespace
