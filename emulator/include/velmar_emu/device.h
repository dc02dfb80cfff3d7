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
void syncthreads();
// bar.sync id, count / bar.arrive id, count. count is in threads, a nonzero
// multiple of 32; id in [0, 16). Id 0 is the hardware barrier __syncthreads
// uses.
void bar_sync(int id, int count);
void bar_arrive(int id, int count);
// __syncwarp(): rendezvous of the live lanes of the warp, with memory ordering.
void syncwarp();

// ---- warp shuffles (full mask, width 32) -----------------------------------
uint32_t shfl_xor_b32(uint32_t value, int lane_mask);
uint32_t shfl_idx_b32(uint32_t value, int src_lane);

// ---- generic collectives (for feature models) ------------------------------
enum class Scope { Warp, Warpgroup };
// Rendezvous of every live thread of the caller's warp or warpgroup under the
// name `what`. Each participant passes a pointer to its own slot; the last
// arriver calls complete(slots, n, user) once, with slots indexed by position
// in the group (lane, or thread within the warpgroup) and null for exited
// threads, before any participant resumes. Mismatched names in one group are
// a fault; a rendezvous that can never complete is reported as a deadlock.
using CollectiveFn = void (*)(void* const* slots, int n, void* user);
void collective(Scope scope, const char* what, void* slot, CollectiveFn complete,
                void* user);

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
// The block's shared window: dynamic shared memory starts at shared address 0,
// which is 1024-byte aligned in host memory as well. Addresses are 32-bit
// offsets into the window; window_bytes() is the launch's dynamic size.
unsigned char* smem_window();
std::size_t smem_window_bytes();
// Host pointer of a shared address, checked against the window
// (`bytes` accessed from there).
void* smem_at(uint32_t addr, std::size_t bytes);

// Static shared storage: one instance per block, shared by its threads.
struct StaticSharedSlot {
  StaticSharedSlot(std::size_t bytes, std::size_t align);
  std::size_t bytes, align;
  int index;  // assigned at construction
};
void* static_shared(StaticSharedSlot& slot);

// ---- global memory ---------------------------------------------------------
// A global access of `bytes` at `p`: `align` must divide the address (the
// hardware faults otherwise), and, when the launch registered its tensors
// and the "global" check is on, [p, p + bytes) must lie inside one of them.
// A violation fails the grid with a report naming the thread, the address
// and the nearest registered range. bytes == 0 checks the alignment only.
enum class GlobalAccess { Load, Store, CopySource };
void check_global(const void* p, std::size_t bytes, std::size_t align, GlobalAccess kind);
// Checked loads and stores of 1, 2, 4, 8 or 16 bytes, aligned to their width.
void ld_global(void* dst, const void* src, std::size_t bytes);
void st_global(void* dst, const void* src, std::size_t bytes);

// ---- faults and output -----------------------------------------------------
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
