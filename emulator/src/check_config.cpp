// VELMAR_EMULATED_CHECKS: which strictness checks a launch runs.
#define VELMAR_EMU_INTERNAL 1

#include "check_config.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

namespace velmar::emu::detail {

namespace {

// Parses the text of VELMAR_EMULATED_CHECKS into a CheckSet, applying items left to right so that
// a later one overrides an earlier one.
constexpr const char* kNames[] = {"race", "async", "global", "uninit", "divergence", "hang", "limits"};
// A name's index is its Check value, so both lists need the same order; this catches a differing
// count, not a swap.
static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<unsigned>(Check::kCount));

// The set of reported items outlives the call because the variable is parsed again at every
// launch.
void warn_unknown(const std::string& item) {
  static std::mutex m;
  static std::set<std::string> warned;
  std::lock_guard<std::mutex> lock(m);
  if (!warned.insert(item).second) return;
  std::fprintf(stderr,
               "velmar emulator: ignoring '%s' in VELMAR_EMULATED_CHECKS (known: all, none, "
               "race, async, global, uninit, divergence, hang, limits; '-NAME' turns one off)\n",
               item.c_str());
}

}  // namespace

const char* check_name(Check c) { return kNames[static_cast<unsigned>(c)]; }

CheckSet parse_checks(const char* value) {
  CheckSet s;
  if (value == nullptr) return s;
  const std::string v(value);
  std::size_t pos = 0;
  // The last item sets pos to size + 1, which ends the loop; a trailing comma yields one empty
  // item, skipped below.
  while (pos <= v.size()) {
    std::size_t end = v.find(',', pos);
    if (end == std::string::npos) end = v.size();
    std::string item = v.substr(pos, end - pos);
    pos = end + 1;
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (item.empty()) continue;
    if (item == "all") {
      s = CheckSet{};
      continue;
    }
    if (item == "none") {
      // Later names add to the empty set: "none,async" gives bits 0, then 2.
      s.bits = 0;
      continue;
    }
    // "-all" and "-none" miss the comparisons above and are reported as unknown.
    const bool enable = item.front() != '-';
    const std::string name = enable ? item : item.substr(1);
    bool known = false;
    for (unsigned i = 0; i < static_cast<unsigned>(Check::kCount); ++i) {
      if (name == kNames[i]) {
        s.set(static_cast<Check>(i), enable);
        known = true;
      }
    }
    if (!known) warn_unknown(item);
  }
  return s;
}

CheckSet checks_from_env() { return parse_checks(std::getenv("VELMAR_EMULATED_CHECKS")); }

}  // namespace velmar::emu::detail
