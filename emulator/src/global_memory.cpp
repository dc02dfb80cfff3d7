// Global-memory checking: every load, store, atomic and cp.async source of a
// kernel is checked for the alignment of its width and, when the launch
// registered its tensors, against their byte ranges (what compute-sanitizer's
// memcheck reports on the GPU). A violation fails the grid with the GPU's
// error (misaligned address, illegal address) and a report naming the
// thread, the access and the nearest registered range. Threads that spin on
// global memory without passing a synchronising primitive are reported too
// (the hang check).
#define VELMAR_EMU_INTERNAL 1

#include "global_memory.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "check_config.h"
#include "engine_internal.h"
#include "velmar_emu/device.h"

namespace velmar::emu::detail {

namespace {

// The live launch's ranges. Written by the launching host thread before the
// grid's workers start and after they finish; read-only while they run.
struct LiveRanges {
  bool registered = false;
  std::vector<GlobalRange> ranges;
};
LiveRanges& live() {
  static LiveRanges* l = new LiveRanges;  // leaked: usable from static destructors
  return *l;
}

const char* access_name(GlobalAccess kind) {
  switch (kind) {
    case GlobalAccess::Load: return "load";
    case GlobalAccess::Store: return "store";
    case GlobalAccess::CopySource: return "cp.async source read";
    case GlobalAccess::Atomic: return "atomic";
  }
  return "access";
}

bool inside(const GlobalRange& r, std::uintptr_t a, std::size_t bytes) {
  const auto base = reinterpret_cast<std::uintptr_t>(r.base);
  return a >= base && bytes <= r.bytes && a - base <= r.bytes - bytes;
}

// How far [a, a + bytes) lies from r (0 when it overlaps r partly).
std::uintptr_t gap(const GlobalRange& r, std::uintptr_t a, std::size_t bytes) {
  const auto base = reinterpret_cast<std::uintptr_t>(r.base);
  const std::uintptr_t end = base + r.bytes;
  if (a >= end) return a - end;
  if (a + bytes <= base) return base - (a + bytes);
  return 0;
}

// "'name' [base, +size bytes): offset +N, M bytes past its end".
std::string range_text(const GlobalRange* best, std::uintptr_t a, std::size_t bytes) {
  const auto base = reinterpret_cast<std::uintptr_t>(best->base);
  const std::uintptr_t end = base + best->bytes;
  char where[96];
  if (a >= end) {
    std::snprintf(where, sizeof where, "%" PRIuPTR " bytes past its end", a - end);
  } else if (a + bytes <= base) {
    std::snprintf(where, sizeof where, "%" PRIuPTR " bytes before its start", base - (a + bytes));
  } else if (a < base) {
    std::snprintf(where, sizeof where, "its first %" PRIuPTR " bytes before its start", base - a);
  } else {
    std::snprintf(where, sizeof where, "its last %" PRIuPTR " bytes past its end", a + bytes - end);
  }
  const long long offset = a >= base ? static_cast<long long>(a - base) : -static_cast<long long>(base - a);
  char text[256];
  std::snprintf(text, sizeof text, "'%s' [0x%" PRIxPTR ", +%zu bytes): offset %+lld, %s",
                best->name != nullptr ? best->name : "?", base, best->bytes, offset, where);
  return text;
}

// "outside every registered tensor; nearest 'name' [...]: ...".
std::string describe_miss(const std::vector<GlobalRange>& ranges, std::uintptr_t a, std::size_t bytes) {
  if (ranges.empty()) return "no tensor is registered for this launch";
  const GlobalRange* best = &ranges[0];
  for (const GlobalRange& r : ranges) {
    if (gap(r, a, bytes) < gap(*best, a, bytes)) best = &r;
  }
  return "outside every registered tensor; nearest " + range_text(best, a, bytes);
}

// An access through an address computed from tensor `from` that leaves it.
std::string describe_escape(const std::vector<GlobalRange>& ranges, const GlobalRange& from, std::uintptr_t a,
                            std::size_t bytes) {
  std::string why = "outside the tensor its address was computed from, " + range_text(&from, a, bytes);
  for (const GlobalRange& r : ranges) {
    const auto base = reinterpret_cast<std::uintptr_t>(r.base);
    if (&r == &from || a >= base + r.bytes || a + bytes <= base) continue;
    why += std::string(inside(r, a, bytes) ? "; the bytes lie inside the tensor '" : "; the bytes overlap the tensor '") +
           (r.name != nullptr ? r.name : "?") + "'";
    break;
  }
  return why;
}

constexpr unsigned kTagShift = 48;
constexpr std::uintptr_t kAddressMask = (std::uintptr_t{1} << kTagShift) - 1;

[[noreturn]] void report(GlobalAccess kind, std::uintptr_t a, std::size_t bytes, const std::string& why,
                         int error) {
  BlockCtx& b = current_block("check_global");
  const ThreadCtx& t = current_thread("check_global");
  char head[160];
  std::snprintf(head, sizeof head, " thread %u (warp %u, lane %u): global %s of %zu bytes at 0x%" PRIxPTR ": ",
                t.tid, t.tid / kWarpSize, t.tid % kWarpSize, access_name(kind), bytes, a);
  fail_block(b, block_label(b) + head + why, true, error);
  throw KernelAbort{};
}

// The address checks of one global access under the launch's `checks`;
// `tagged` may carry the provenance tag of tag_global_pointer.
void check_address(const CheckSet& checks, std::uintptr_t tagged, std::size_t bytes, std::size_t align,
                   GlobalAccess kind) {
  const std::uintptr_t a = tagged & kAddressMask;
  const std::size_t tag = static_cast<std::size_t>((tagged >> kTagShift) & 0xFF);
  if (align > 1 && a % align != 0) {
    report(kind, a, bytes, "the address is not " + std::to_string(align) + "-byte aligned", ErrorMisalignedAddress);
  }
  const LiveRanges& l = live();
  if (bytes == 0 || !l.registered || !checks.on(Check::Global)) return;
  if (tag != 0 && tag <= l.ranges.size()) {
    const GlobalRange& from = l.ranges[tag - 1];
    if (inside(from, a, bytes)) return;
    report(kind, a, bytes, describe_escape(l.ranges, from, a, bytes), ErrorIllegalAddress);
  }
  for (const GlobalRange& r : l.ranges) {
    if (inside(r, a, bytes)) return;
  }
  report(kind, a, bytes, describe_miss(l.ranges, a, bytes), ErrorIllegalAddress);
}

// One global access of the calling kernel thread: the interface call, the
// address, and the hang check with `poll` (a read that leaves the word as
// it was). An atomic knows only afterwards whether it changed the word: it
// passes `hang` false and runs the hang check itself.
// Returns the host address to access.
void* access(const void* p, std::size_t bytes, GlobalAccess kind, bool poll, bool hang, const char* what, SrcLoc at) {
  const auto tagged = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t a = tagged & kAddressMask;
  ThreadCtx* t = current_thread_or_null();
  if (t == nullptr) {
    check_address(current_checks(), tagged, bytes, bytes, kind);
    return reinterpret_cast<void*>(a);
  }
  BlockCtx& b = *current_block_or_null();
  note_call(b, *t, what, at);
  const CheckSet& checks = b.job->checks;
  check_address(checks, tagged, bytes, bytes, kind);
  if (hang && checks.on(Check::Hang)) hang_global_access(b, *t, a, poll, what, at);
  return reinterpret_cast<void*>(a);
}

// The hang check of an atomic after it ran.
void atomic_spin_check(const void* p, bool unchanged, const char* what, SrcLoc at) {
  ThreadCtx* t = current_thread_or_null();
  if (t == nullptr) return;
  BlockCtx& b = *current_block_or_null();
  if (!unchanged) hang_memory_changed(*t);
  if (b.job->checks.on(Check::Hang))
    hang_global_access(b, *t, reinterpret_cast<std::uintptr_t>(p) & kAddressMask, unchanged, what, at);
}

}  // namespace

GlobalRangeScope::GlobalRangeScope(const GlobalRange* ranges, std::size_t num_ranges) {
  LiveRanges& l = live();
  l.registered = ranges != nullptr;
  l.ranges.assign(ranges, ranges + (ranges != nullptr ? num_ranges : 0));
}

GlobalRangeScope::~GlobalRangeScope() {
  LiveRanges& l = live();
  l.registered = false;
  l.ranges.clear();
}

}  // namespace velmar::emu::detail

namespace velmar::emu {

using namespace detail;

const void* tag_global_pointer(const GlobalRange* ranges, std::size_t num_ranges, const void* p) {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  if (p == nullptr || (a >> kTagShift) != 0) return p;
  // A non-empty range that starts there; else an empty one (every access
  // through it is outside).
  std::size_t tag = 0;
  for (std::size_t i = 0; i < num_ranges && i < 255; ++i) {
    if (ranges[i].base != p) continue;
    if (ranges[i].bytes > 0) {
      tag = i + 1;
      break;
    }
    if (tag == 0) tag = i + 1;
  }
  return tag == 0 ? p : reinterpret_cast<const void*>(a | (static_cast<std::uintptr_t>(tag) << kTagShift));
}

void check_global(const void* p, std::size_t bytes, std::size_t align, GlobalAccess kind, SrcLoc at) {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  if (at.file != nullptr) {
    // A call from outside global_memory.cpp (a cp.async source): it counts
    // as the thread's interface call and global access.
    BlockCtx& b = current_block("check_global");
    ThreadCtx& t = *current_thread_or_null();
    note_call(b, t, access_name(kind), at);
    if (b.job->checks.on(Check::Hang)) hang_global_access(b, t, a & kAddressMask, false, access_name(kind), at);
  }
  check_address(current_checks(), a, bytes, align, kind);
}

namespace {
void check_width(const char* what, std::size_t bytes) {
  if (bytes != 1 && bytes != 2 && bytes != 4 && bytes != 8 && bytes != 16) {
    fault("%s of %zu bytes: global accesses are 1, 2, 4, 8 or 16 bytes wide", what, bytes);
  }
}

}  // namespace

void ld_global(void* dst, const void* src, std::size_t bytes, SrcLoc at) {
  check_width("ld.global", bytes);
  const void* h = access(src, bytes, GlobalAccess::Load, true, true, "ld.global", at);
  std::memcpy(dst, h, bytes);
}

void st_global(void* dst, const void* src, std::size_t bytes, SrcLoc at) {
  check_width("st.global", bytes);
  void* h = access(dst, bytes, GlobalAccess::Store, false, true, "st.global", at);
  check_register_values(src, bytes, "st.global", at);
  if (ThreadCtx* t = current_thread_or_null(); t != nullptr && std::memcmp(h, src, bytes) != 0) {
    hang_memory_changed(*t);
  }
  std::memcpy(h, src, bytes);
}

// Blocks on other workers may touch the same word: real atomics on the host
// word (relaxed, as atom.global without .sem).
uint32_t atomic_add_global(uint32_t* p, uint32_t v, SrcLoc at) {
  p = static_cast<uint32_t*>(access(p, 4, GlobalAccess::Atomic, false, false, "atom.global.add", at));
  const uint32_t old = __atomic_fetch_add(p, v, __ATOMIC_RELAXED);
  atomic_spin_check(p, v == 0, "atom.global.add", at);
  return old;
}

uint32_t atomic_exch_global(uint32_t* p, uint32_t v, SrcLoc at) {
  p = static_cast<uint32_t*>(access(p, 4, GlobalAccess::Atomic, false, false, "atom.global.exch", at));
  const uint32_t old = __atomic_exchange_n(p, v, __ATOMIC_RELAXED);
  atomic_spin_check(p, old == v, "atom.global.exch", at);
  return old;
}

uint32_t atomic_cas_global(uint32_t* p, uint32_t compare, uint32_t v, SrcLoc at) {
  p = static_cast<uint32_t*>(access(p, 4, GlobalAccess::Atomic, false, false, "atom.global.cas", at));
  uint32_t old = compare;
  __atomic_compare_exchange_n(p, &old, v, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
  atomic_spin_check(p, old != compare || compare == v, "atom.global.cas", at);
  return old;
}

}  // namespace velmar::emu
