// Global memory of a launch: the byte ranges of the tensor arguments its
// launcher registered, against which every global access of the kernel is
// checked (global_memory.cpp). Only sources inside emulator/src may include it.
#pragma once

#ifndef VELMAR_EMU_INTERNAL
#error "global_memory.h is private to the emulator"
#endif

#include <cstddef>
#include <cstdint>

#include "velmar_emu/runtime.h"

namespace velmar::emu::detail {

// Installs the ranges of the launch about to run for the duration of its
// grid. Launches run one at a time (runtime.cpp holds a lock around each),
// so exactly one set is live while a grid runs. `ranges` null: the launch
// registered nothing and accesses are checked for alignment only.
class GlobalRangeScope {
 public:
  GlobalRangeScope(const GlobalRange* ranges, std::size_t num_ranges);
  ~GlobalRangeScope();
  GlobalRangeScope(const GlobalRangeScope&) = delete;
  GlobalRangeScope& operator=(const GlobalRangeScope&) = delete;
};

// The host address of a global address a kernel computed (without the
// provenance tag of tag_global_pointer).
inline const void* global_host_address(const void* p) {
  return reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) & ((std::uintptr_t{1} << 48) - 1));
}

}  // namespace velmar::emu::detail
