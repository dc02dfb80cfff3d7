// The block's shared storage as kernels reach it: the dynamic window's
// accessors, and the static shared arrays with their per-block instances,
// the guard bytes after each (a write past an array's end shows there), and
// the limit on a block's static and dynamic shared bytes.
#define VELMAR_EMU_INTERNAL 1

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine_internal.h"

namespace velmar::emu::detail {

namespace {

struct StaticInstance {
  void* ptr = nullptr;
  std::size_t capacity = 0;
  std::uint64_t generation = 0;
  const StaticSharedSlot* slot = nullptr;
  std::uint32_t shadow_base = 0;  // of the current block's instance
};

// Guard bytes after each static shared instance, and their fill.
constexpr std::size_t kStaticGuard = 64;
constexpr unsigned char kGuardByte = 0xA5;

// A worker OS thread's static shared instances, by StaticSharedSlot::index
// (the blocks a worker runs take turns, so no lock).
struct StaticStore {
  std::vector<StaticInstance> statics;
  ~StaticStore() {
    for (StaticInstance& s : statics) std::free(s.ptr);
  }
};

thread_local StaticStore tl_store;

// A write past the end of a static shared instance the block used shows in
// its guard bytes.
void check_static_guards(BlockCtx& b) {
  if (!b.job->checks.on(Check::Limits)) return;
  for (StaticInstance& s : tl_store.statics) {
    if (s.ptr == nullptr || s.generation != b.generation) continue;
    unsigned char* g = static_cast<unsigned char*>(s.ptr) + s.slot->bytes;
    std::size_t bad = kStaticGuard;
    for (std::size_t i = 0; i < kStaticGuard; ++i) {
      if (g[i] != kGuardByte) {
        bad = i;
        break;
      }
    }
    if (bad != kStaticGuard) {
      std::memset(g, kGuardByte, kStaticGuard);
      record_grid_failure(b,
                          block_label(b) + ": static shared array '" +
                              (s.slot->name != nullptr ? s.slot->name : "?") + "' of " +
                              std::to_string(s.slot->bytes) + " bytes written past its end (byte " +
                              std::to_string(s.slot->bytes + bad) + ")",
                          true);
    }
  }
}

}  // namespace

void shared_storage_block_ends(BlockCtx& b) { check_static_guards(b); }

}  // namespace velmar::emu::detail

namespace velmar::emu {

using namespace detail;

unsigned char* smem_window() { return current_block("smem_window").smem; }
std::size_t smem_window_bytes() { return current_block("smem_window_bytes").smem_end; }
uint32_t smem_dynamic_base() { return current_block("smem_dynamic_base").dyn_base; }

void* smem_at(uint32_t addr, std::size_t bytes) {
  BlockCtx& b = current_block("smem_at");
  if (addr < b.dyn_base || std::uint64_t{addr} + bytes > b.smem_end) {
    fault("shared address 0x%x + %zu outside the dynamic shared storage [0x%x, 0x%zx)", addr, bytes,
          b.dyn_base, b.smem_end);
  }
  return b.smem + addr;
}

void smem_store(uint32_t addr, const void* data, int bytes, SrcLoc at) {
  BlockCtx& b = current_block("smem_store");
  if (bytes != 1 && bytes != 2 && bytes != 4 && bytes != 8 && bytes != 16) {
    fault("shared store of %d bytes (1, 2, 4, 8 or 16)", bytes);
  }
  shared_access(b, *current_thread_or_null(), AccessKind::Write, addr, static_cast<std::uint32_t>(bytes), "st.shared", at);
  if (std::memcmp(b.smem + addr, data, static_cast<std::size_t>(bytes)) != 0) hang_memory_changed(*current_thread_or_null());
  std::memcpy(b.smem + addr, data, static_cast<std::size_t>(bytes));
}

void smem_load(uint32_t addr, void* data, int bytes, SrcLoc at) {
  BlockCtx& b = current_block("smem_load");
  if (bytes != 1 && bytes != 2 && bytes != 4 && bytes != 8 && bytes != 16) {
    fault("shared load of %d bytes (1, 2, 4, 8 or 16)", bytes);
  }
  shared_access(b, *current_thread_or_null(), AccessKind::Read, addr, static_cast<std::uint32_t>(bytes), "ld.shared", at);
  std::memcpy(data, b.smem + addr, static_cast<std::size_t>(bytes));
}

namespace {
std::atomic<int> g_next_static_slot{0};
}

StaticSharedSlot::StaticSharedSlot(std::size_t bytes_, std::size_t align_, const char* name_,
                                   std::size_t elem_bytes_)
    : bytes(bytes_), align(align_), index(g_next_static_slot.fetch_add(1)), name(name_), elem_bytes(elem_bytes_) {}

namespace {

// The block's instance of `slot`, created (and its shadow placed) on the
// block's first use.
StaticInstance& static_instance(BlockCtx& b, StaticSharedSlot& slot) {
  StaticStore& w = tl_store;
  if (w.statics.size() <= static_cast<std::size_t>(slot.index)) w.statics.resize(slot.index + 1);
  StaticInstance& s = w.statics[slot.index];
  if (s.generation != b.generation) {
    const std::size_t align = std::max<std::size_t>(slot.align, 16);
    const std::size_t size = (slot.bytes + kStaticGuard + align - 1) / align * align;
    if (s.ptr == nullptr) {
      s.ptr = std::aligned_alloc(align, size);
      s.capacity = size;
      s.slot = &slot;
      if (s.ptr == nullptr) {
        std::fprintf(stderr, "velmar emulator: out of memory for static shared storage\n");
        std::abort();
      }
      // Guard bytes right after the storage (static sizes are fixed per slot).
      std::memset(static_cast<char*>(s.ptr) + slot.bytes, kGuardByte, kStaticGuard);
    }
    std::memset(s.ptr, kGarbageByte, slot.bytes);
    s.generation = b.generation;
    s.shadow_base = b.shadow.add_static(static_cast<std::uint32_t>(slot.bytes),
                                        static_cast<std::uint32_t>(slot.elem_bytes), slot.name);
    b.static_bytes += slot.bytes;
    if (b.static_bytes + b.smem_bytes > kMaxSharedBytes && current_checks().on(Check::Limits)) {
      fault("static shared storage of %zu bytes and %zu dynamic bytes exceed the %u bytes a block may "
            "have",
            b.static_bytes, b.smem_bytes, kMaxSharedBytes);
    }
  }
  return s;
}

}  // namespace

void* static_shared(StaticSharedSlot& slot) {
  return static_instance(current_block("static_shared"), slot).ptr;
}

void static_shared_load(StaticSharedSlot& slot, std::int64_t index, std::size_t elem_bytes, void* data, SrcLoc at) {
  BlockCtx& b = current_block("static_shared_load");
  const StaticInstance& s = static_instance(b, slot);
  static_shared_access(b, *current_thread_or_null(), AccessKind::Read, s.shadow_base, index,
                       static_cast<std::uint32_t>(elem_bytes), at);
  std::memcpy(data, static_cast<const unsigned char*>(s.ptr) + index * elem_bytes, elem_bytes);
}

void static_shared_store(StaticSharedSlot& slot, std::int64_t index, std::size_t elem_bytes, const void* data,
                         SrcLoc at) {
  BlockCtx& b = current_block("static_shared_store");
  const StaticInstance& s = static_instance(b, slot);
  static_shared_access(b, *current_thread_or_null(), AccessKind::Write, s.shadow_base, index,
                       static_cast<std::uint32_t>(elem_bytes), at);
  unsigned char* p = static_cast<unsigned char*>(s.ptr) + index * elem_bytes;
  if (std::memcmp(p, data, elem_bytes) != 0) hang_memory_changed(*current_thread_or_null());
  std::memcpy(p, data, elem_bytes);
}

}  // namespace velmar::emu
