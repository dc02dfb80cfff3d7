// Which of the emulator's strictness checks a launch runs. All are on unless
// VELMAR_EMULATED_CHECKS turns some off (the emulated backend is a testing
// device; the switch exists for speed). Only sources inside emulator/src may
// include it.
#pragma once

#ifndef VELMAR_EMU_INTERNAL
#error "check_config.h is private to the emulator"
#endif

#include <cstdint>

namespace velmar::emu::detail {

enum class Check : unsigned {
  Race,        // happens-before races on shared memory
  Async,       // accesses to copies and MMA operands in flight, the proxy rule
  Global,      // global accesses outside the launch's tensors, misaligned
  Uninit,      // reads of shared bytes nobody in the block wrote
  Divergence,  // participants of one barrier or collective at different sites
  Hang,        // threads that make no progress (spin-waits)
  Limits,      // __launch_bounds__, static + dynamic shared total
  kCount
};

// A set of checks, one bit each.
struct CheckSet {
  std::uint32_t bits = (1u << static_cast<unsigned>(Check::kCount)) - 1;
  bool on(Check c) const { return (bits >> static_cast<unsigned>(c)) & 1u; }
  void set(Check c, bool enabled) {
    const std::uint32_t m = 1u << static_cast<unsigned>(c);
    bits = enabled ? (bits | m) : (bits & ~m);
  }
};

// The check's name in VELMAR_EMULATED_CHECKS ("race", "async", ...).
const char* check_name(Check c);

// Parses a VELMAR_EMULATED_CHECKS value: null, empty or "all" → every check;
// "none" → none; otherwise a comma-separated list applied in order to the
// full set, each item "NAME" (on), "-NAME" (off), "all" or "none". An
// unknown item is reported once on stderr and ignored (checks stay on).
CheckSet parse_checks(const char* value);

// parse_checks(getenv("VELMAR_EMULATED_CHECKS")), read at every launch.
CheckSet checks_from_env();

}  // namespace velmar::emu::detail
