// A block's shared memory and its shadow state: the window (dynamic storage
// at a per-block base, static arrays in a shadow range of their own), and for
// every 4-byte word the last write, the reads since it, which bytes were ever
// written, and the asynchronous operations in flight on it (a pending
// cp.async, MMAs that may still read it). A word accessed in part gets one
// access cell per byte, so the checks are exact per byte. Every tracked
// access goes through shared_access() or static_shared_access(), which apply
// the race, uninitialised-read, in-flight and hang checks. Only sources
// inside emulator/src may include it.
#pragma once

#ifndef VELMAR_EMU_INTERNAL
#error "shared_memory.h is private to the emulator"
#endif

#include <cstdint>
#include <memory>
#include <vector>

#include "velmar_emu/device.h"

namespace velmar::emu::detail {

struct BlockCtx;
struct ThreadCtx;

// A shared block may hold this many bytes, static and dynamic together.
inline constexpr std::uint32_t kMaxSharedBytes = 232448;  // 227 KiB
inline constexpr int kMaxMmaWarpgroups = 8;                // 1024 threads
inline constexpr std::uint16_t kNoThread = 0xFFFF;
inline constexpr std::uint16_t kSharedReads = 0xFFFE;      // reads kept in a clock vector

// Shadow of one 4-byte shared word. Its access fields (last write, reads
// since) describe all four bytes while every access to the word covered it
// whole; after a partial access they move to four byte cells (`split`) and
// the word's own access fields are unused until a whole-word write.
struct ShadowWord {
  std::uint32_t w_clock;   // writer's clock at the write; 0: never written
  std::uint32_t r_clock;   // reader's clock, or index of the read vector
  std::uint16_t w_tid;
  std::uint16_t r_tid;     // kNoThread, a thread, or kSharedReads
  std::uint8_t init;       // bytes ever written in this block (bit per byte)
  std::uint8_t pending;    // 1 while a cp.async to this word is in flight
  std::uint16_t copy_tid;  // issuer of the pending copy
  SrcLoc w_at, r_at;
  std::uint32_t split;     // 0, or 1 + index of the word's byte cells in SharedShadow::splits
};

// Last write and reads of one byte of a split word (fields as in ShadowWord).
struct ByteCell {
  std::uint32_t w_clock, r_clock;
  std::uint16_t w_tid, r_tid;
  SrcLoc w_at, r_at;
};
struct SplitWord {
  ByteCell byte[4];
};

// A static shared array of the block: its bytes in the shadow start at
// `base` (at or above kStaticShadowBase, outside every dynamic address).
struct StaticRegion {
  std::uint32_t base, bytes, elem_bytes;
  const char* name;
};
inline constexpr std::uint32_t kStaticShadowBase = 0x40000;  // above the largest dynamic window

// Async-read marks of one word: per warpgroup, the newest commit group
// whose MMA reads it, and which MMA (index into SharedShadow::mmas).
struct MmaMark {
  std::uint32_t group[kMaxMmaWarpgroups];
  std::uint32_t mma[kMaxMmaWarpgroups];
};

// An MMA as a shared reader, for reports.
struct MmaRecord {
  int warpgroup;
  SrcLoc at;
};

inline constexpr std::uint32_t kPageWords = 256;  // 1 KiB of shared memory per page

struct SharedShadow {
  std::vector<std::unique_ptr<ShadowWord[]>> pages;  // kept across blocks
  std::vector<std::uint8_t> live;                     // page holds this block's state
  std::vector<std::unique_ptr<MmaMark[]>> mma_pages;
  std::vector<std::uint32_t> touched, mma_touched;  // pages to clear for the next block
  std::vector<std::vector<std::uint32_t>> read_vectors;  // by index, clocks per thread
  std::vector<std::uint32_t> free_read_vectors;
  std::vector<MmaRecord> mmas;
  std::vector<SplitWord> splits;  // byte cells of split words
  std::vector<std::uint32_t> free_splits;
  std::vector<StaticRegion> statics;  // the block's static arrays, by first use
  std::uint32_t static_next = kStaticShadowBase;
  // The kernel's shared-storage map, once declared in this block.
  const SharedBuffer* map = nullptr;
  std::size_t map_size = 0;

  ShadowWord& word(std::uint32_t w);
  const ShadowWord* find(std::uint32_t w) const;
  MmaMark& mma_mark(std::uint32_t w);
  const MmaMark* find_mma(std::uint32_t w) const;
  // Clears the state of the previous block (the pages it touched only).
  void reset();
  // Shadow base of a static array the block uses for the first time.
  std::uint32_t add_static(std::uint32_t bytes, std::uint32_t elem_bytes, const char* name);
};

// Dynamic shared base of a block: a non-zero multiple of 1024 leaving room
// for the dynamic bytes within the block's shared limit, and no smaller than
// the dynamic bytes where the limit leaves room for that, so that an address
// with the base added twice lies outside the storage.
std::uint32_t choose_dynamic_base(std::uint64_t seed, std::uint64_t block, std::size_t dynamic_bytes);

enum class AccessKind : std::uint8_t { Read, Write };

// A tracked access of [addr, addr + bytes) by thread `t`, checked per byte.
// `what` names the instruction in diagnostics. Faults (and does not return)
// on any check.
void shared_access(BlockCtx& b, ThreadCtx& t, AccessKind kind, std::uint32_t addr, std::uint32_t bytes,
                   const char* what, SrcLoc at);
// A tracked access of element `index` (`elem_bytes` each) of the static
// array whose shadow starts at `base`: an index outside the array faults
// (whatever the checks), then the access is checked as shared_access() does.
void static_shared_access(BlockCtx& b, ThreadCtx& t, AccessKind kind, std::uint32_t base, std::int64_t index,
                          std::uint32_t elem_bytes, SrcLoc at);
// Bounds of a shared access against the dynamic storage and the kernel's
// shared-storage map, if it declared one; faults outside.
void check_shared_bounds(BlockCtx& b, const char* what, std::uint32_t addr, std::uint32_t bytes);

// cp.async by `t` into the 16 bytes at dst: checked as a write at issue (the
// copy may land at once), then marked pending until land_copy().
void issue_copy(BlockCtx& b, ThreadCtx& t, std::uint32_t dst, SrcLoc at);
// The copy's wait in its issuing thread: the bytes become a write by `t` at
// its current clock.
void land_copy(BlockCtx& b, ThreadCtx& t, std::uint32_t dst, SrcLoc at);

// An MMA operand read of the 16 bytes at addr, issued by the warpgroup whose
// issuers' joined clock vector is `issue_vc`: the last write must happen
// before the issue, been followed by its writer's fence.proxy.async, and that
// fence must happen before the issue; then the word is marked as read by
// commit group `group` of warpgroup `wg` until a wait completes it. Returns
// whether all 16 bytes were written in this block (a landed cp.async counts,
// one in flight does not); the caller reports an uninitialised read.
bool mma_operand_read(BlockCtx& b, const std::uint32_t* issue_vc, int wg, std::uint32_t group,
                      std::uint32_t mma, std::uint32_t addr, const char* what, SrcLoc at);

}  // namespace velmar::emu::detail
