// Device side of the emulator: what an emulated kernel thread can call. Every
// function here must be called from inside a launch (from a kernel fiber);
// outside one it aborts with a message naming the function.
//
// Scheduling model: a block's threads are fibers on one worker; a thread runs
// until it reaches a synchronising primitive (barrier, warp collective,
// warpgroup MMA wait, trap), so code between two such points is atomic with
// respect to the other threads of its block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmar::emu {

// Source location of a kernel's call into the emulator, captured by default
// arguments at the call site: race, divergence and hang reports name it.
struct SrcLoc {
  const char* file = nullptr;
  int line = 0;
  static constexpr SrcLoc here(const char* f = __builtin_FILE(), int l = __builtin_LINE()) {
    return SrcLoc{f, l};
  }
};

// ---- indices ---------------------------------------------------------------
unsigned thread_idx_x();
unsigned block_idx_x();
unsigned block_idx_y();
unsigned block_idx_z();
unsigned block_dim_x();
unsigned grid_dim_x();
unsigned grid_dim_y();
unsigned grid_dim_z();

// ---- barriers --------------------------------------------------------------
// bar.sync 0 over all threads of the block (__syncthreads).
void syncthreads(SrcLoc at = SrcLoc::here());
// bar.sync id, count / bar.arrive id, count. count is in threads, a nonzero
// multiple of 32; id in [0, 16). Id 0 is the hardware barrier __syncthreads
// uses.
void bar_sync(int id, int count, SrcLoc at = SrcLoc::here());
void bar_arrive(int id, int count, SrcLoc at = SrcLoc::here());
// __syncwarp(): rendezvous of the live lanes of the warp, with memory ordering.
void syncwarp(SrcLoc at = SrcLoc::here());

// ---- warp shuffles (full mask, width 32) -----------------------------------
uint32_t shfl_xor_b32(uint32_t value, int lane_mask, SrcLoc at = SrcLoc::here());
uint32_t shfl_idx_b32(uint32_t value, int src_lane, SrcLoc at = SrcLoc::here());

// ---- generic collectives (for feature models) ------------------------------
enum class Scope { Warp, Warpgroup };
// Rendezvous of every live thread of the caller's warp or warpgroup under the
// name `what`. Each participant passes a pointer to its own slot; the last
// arriver calls complete(slots, n, user) once, with slots indexed by position
// in the group (lane, or thread within the warpgroup) and null for exited
// threads, before any participant resumes. Mismatched names in one group are
// a fault, and so are participants at different call sites `at`; a
// rendezvous that can never complete is reported as a deadlock. A warp
// rendezvous orders its lanes' memory accesses (every access before it
// happens before every access after it); a warpgroup rendezvous orders
// nothing (it models one warpgroup instruction, such as wgmma.wait_group,
// whose ordering the feature model states itself).
using CollectiveFn = void (*)(void* const* slots, int n, void* user);
void collective(Scope scope, const char* what, void* slot, CollectiveFn complete,
                void* user, SrcLoc at = SrcLoc::here());

// Position of the calling thread in its block, warp and warpgroup.
int lane_id();
int warp_id();          // thread / 32
int warpgroup_id();     // thread / 128

// Per-block and per-thread storage for feature models, created zeroed on first
// use in a block/thread and destroyed with it. `key` identifies the model
// (use the address of a static object of the model).
void* block_state(const void* key, std::size_t bytes, void (*destroy)(void*));
void* thread_state(const void* key, std::size_t bytes, void (*destroy)(void*));

// ---- shared memory ---------------------------------------------------------
// The block's shared window. Shared address A is host byte smem_window()[A];
// dynamic shared memory occupies [smem_dynamic_base(), smem_window_bytes()).
// The base is a non-zero multiple of 1024 chosen per block (from the
// schedule seed), so a kernel that forgets to add it addresses bytes outside
// the dynamic storage and faults.
unsigned char* smem_window();
std::size_t smem_window_bytes();
uint32_t smem_dynamic_base();
// A kernel's shared-storage map: the named buffers of its dynamic storage,
// [offset, offset + bytes) from smem_dynamic_base(). Buffers of different
// phases (a main loop's tiles, an epilogue's staging) may overlap.
struct SharedBuffer {
  const char* name;
  std::uint32_t offset;
  std::uint32_t bytes;
};
// Declares the calling block's map (any of its threads may call it, each
// with the same array, which must outlive the launch). From then on every
// dynamic shared access of the block (loads, stores, cp.async destinations,
// stmatrix rows, MMA operand pieces) must lie inside one buffer of the map:
// one outside every buffer, or across a buffer's end, fails the grid naming
// the access and the nearest buffer.
void declare_shared_map(const SharedBuffer* buffers, std::size_t num_buffers);
// Host pointer of a shared address, checked against the dynamic storage
// (`bytes` accessed from there). Untracked by the race and uninitialised-read
// checks: kernels access shared memory through the loads and stores below.
void* smem_at(uint32_t addr, std::size_t bytes);
// Shared loads and stores of `bytes` bytes (1, 2, 4, 8 or 16, naturally
// aligned) by the calling thread, checked for races, uninitialised reads,
// copies in flight and the window bounds. `generic` marks a generic-proxy
// access (all of a kernel's own loads and stores).
void smem_store(uint32_t addr, const void* data, int bytes, SrcLoc at = SrcLoc::here());
void smem_load(uint32_t addr, void* data, int bytes, SrcLoc at = SrcLoc::here());

// Static shared storage: one instance per block, shared by its threads.
// Kernels reach it through static_shared_load/store (VELMAR_STATIC_SHARED
// declares an array whose elements do), which check every index against the
// array and track the access like a dynamic shared one: races, uninitialised
// reads, in reports that name the array. static_shared() gives the raw
// storage, untracked; guard bytes follow each instance, and a write past its
// end through it is reported when the block ends.
struct StaticSharedSlot {
  StaticSharedSlot(std::size_t bytes, std::size_t align, const char* name = nullptr, std::size_t elem_bytes = 1);
  std::size_t bytes, align;
  int index;  // assigned at construction
  const char* name;
  std::size_t elem_bytes;  // element size, for reports
};
void* static_shared(StaticSharedSlot& slot);
// Element `index` (elem_bytes each) of the block's instance of `slot`, read
// into `data` or written from it by the calling thread. An index outside the
// array fails the grid (whatever VELMAR_EMULATED_CHECKS says).
void static_shared_load(StaticSharedSlot& slot, std::int64_t index, std::size_t elem_bytes, void* data,
                        SrcLoc at = SrcLoc::here());
void static_shared_store(StaticSharedSlot& slot, std::int64_t index, std::size_t elem_bytes, const void* data,
                         SrcLoc at = SrcLoc::here());

// ---- global memory ---------------------------------------------------------
// A global access of `bytes` at `p`: `align` must divide the address (the
// hardware faults otherwise), and, when the launch registered its tensors
// and the "global" check is on, [p, p + bytes) must lie inside one of them.
// A violation fails the grid with a report naming the thread, the address
// and the nearest registered range, and the sticky error the GPU gives
// (ErrorMisalignedAddress, ErrorIllegalAddress). bytes == 0 checks the
// alignment only. `at` (the kernel's call site, if known) is what the hang
// check and the watchdog name.
enum class GlobalAccess { Load, Store, CopySource, Atomic };
void check_global(const void* p, std::size_t bytes, std::size_t align, GlobalAccess kind, SrcLoc at = SrcLoc{});
// Checked loads and stores of 1, 2, 4, 8 or 16 bytes, aligned to their width.
// A thread that loads one address 65536 times in a row, or makes 2^24 global
// accesses, without passing a synchronising primitive is reported as a
// spin-wait that makes no progress (the "hang" check).
void ld_global(void* dst, const void* src, std::size_t bytes, SrcLoc at = SrcLoc::here());
void st_global(void* dst, const void* src, std::size_t bytes, SrcLoc at = SrcLoc::here());
// Global atomics on an aligned 4-byte word (atom.global.add/exch/cas.b32),
// checked like any global access; each returns the old value. For the hang
// check an atomic that leaves the word unchanged (an add of 0, a failed
// compare-and-swap) is a load: polling a flag with it counts as a spin.
uint32_t atomic_add_global(uint32_t* p, uint32_t v, SrcLoc at = SrcLoc::here());
uint32_t atomic_exch_global(uint32_t* p, uint32_t v, SrcLoc at = SrcLoc::here());
uint32_t atomic_cas_global(uint32_t* p, uint32_t compare, uint32_t v, SrcLoc at = SrcLoc::here());

// ---- faults and output -----------------------------------------------------
// A value (its 4-byte words) the kernel hands to an instruction `what` at
// `at`: fails the grid if it was read from the accumulator or A registers
// of a warpgroup MMA in flight (velmar_emu/sm90.h). The emulator's stores
// and stmatrix check their data themselves; the interface checks the
// operands of shuffles, static shared stores and the fast exponentials.
void check_register_value(const void* data, std::size_t bytes, const char* what, SrcLoc at = SrcLoc::here());

// Device printf: formats and writes to stdout like the GPU's printf buffer.
int device_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// trap: ends the calling thread and fails the grid; the host sees
// ErrorLaunchFailure at its next call. As on the GPU, where a trap takes
// effect asynchronously, the block's other threads run on until each ends,
// traps or waits, so a block-uniform device assertion prints from every
// thread; then the block unwinds. No further block of the grid starts.
[[noreturn]] void trap();
// A feature the emulator does not model, or a use it can prove undefined:
// aborts the grid with the message as diagnostic (never a silent guess).
[[noreturn]] void fault(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace velmar::emu
