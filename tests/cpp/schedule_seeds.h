// The seeded schedules the fault tables run under, as the end-to-end
// schedule exploration's: VELMAR_SCHEDULE_PROFILE=ci (default, 6 seeds) or
// long (64 seeds).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace velmar_test {

inline std::vector<std::uint64_t> ci_seeds() {
  const char* p = std::getenv("VELMAR_SCHEDULE_PROFILE");
  const int n = p != nullptr && std::strcmp(p, "long") == 0 ? 64 : 6;
  std::vector<std::uint64_t> seeds;
  for (int i = 1; i <= n; ++i) seeds.push_back(static_cast<std::uint64_t>(i));
  return seeds;
}

}  // namespace velmar_test
