// Global-memory checking: every load, store and cp.async source of a kernel
// is checked for the alignment of its width and, when the launch registered
// its tensors, against their byte ranges (what compute-sanitizer's memcheck
// reports on the GPU). A violation fails the grid like a trap, with a report
// naming the thread, the access and the nearest registered range.
#define VELMAR_EMU_INTERNAL 1

#include "global_memory.h"

#include <cinttypes>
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

// "nearest 'name' [base, +size bytes): offset +N, M bytes past its end".
std::string describe_miss(const std::vector<GlobalRange>& ranges, std::uintptr_t a, std::size_t bytes) {
  if (ranges.empty()) return "no tensor is registered for this launch";
  const GlobalRange* best = &ranges[0];
  for (const GlobalRange& r : ranges) {
    if (gap(r, a, bytes) < gap(*best, a, bytes)) best = &r;
  }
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
  std::snprintf(text, sizeof text, "outside every registered tensor; nearest '%s' [0x%" PRIxPTR ", +%zu bytes): offset %+lld, %s",
                best->name != nullptr ? best->name : "?", base, best->bytes, offset, where);
  return text;
}

[[noreturn]] void report(GlobalAccess kind, std::uintptr_t a, std::size_t bytes, const std::string& why) {
  BlockCtx& b = current_block("check_global");
  const ThreadCtx& t = current_thread("check_global");
  char head[160];
  std::snprintf(head, sizeof head, " thread %u (warp %u, lane %u): global %s of %zu bytes at 0x%" PRIxPTR ": ",
                t.tid, t.tid / kWarpSize, t.tid % kWarpSize, access_name(kind), bytes, a);
  fail_block(b, block_label(b) + head + why, true);
  throw KernelAbort{};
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

void check_global(const void* p, std::size_t bytes, std::size_t align, GlobalAccess kind) {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  if (align > 1 && a % align != 0) {
    report(kind, a, bytes, "the address is not " + std::to_string(align) + "-byte aligned");
  }
  const LiveRanges& l = live();
  if (bytes == 0 || !l.registered || !current_checks().on(Check::Global)) return;
  for (const GlobalRange& r : l.ranges) {
    if (inside(r, a, bytes)) return;
  }
  report(kind, a, bytes, describe_miss(l.ranges, a, bytes));
}

namespace {
void check_width(const char* what, std::size_t bytes) {
  if (bytes != 1 && bytes != 2 && bytes != 4 && bytes != 8 && bytes != 16) {
    fault("%s of %zu bytes: global accesses are 1, 2, 4, 8 or 16 bytes wide", what, bytes);
  }
}
}  // namespace

void ld_global(void* dst, const void* src, std::size_t bytes) {
  check_width("ld.global", bytes);
  check_global(src, bytes, bytes, GlobalAccess::Load);
  std::memcpy(dst, src, bytes);
}

void st_global(void* dst, const void* src, std::size_t bytes) {
  check_width("st.global", bytes);
  check_global(dst, bytes, bytes, GlobalAccess::Store);
  std::memcpy(dst, src, bytes);
}

}  // namespace velmar::emu
