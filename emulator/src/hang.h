// The hang policy (hang.cpp): what counts as a block's progress, the
// per-thread budgets between synchronising primitives, the spin check at
// synchronising primitives, the deadlock report and the watchdog. Only
// sources inside emulator/src may include it (through engine_internal.h).
#pragma once

#ifndef VELMAR_EMU_INTERNAL
#error "hang.h is private to the emulator"
#endif

#include <cstdint>
#include <string>

#include "velmar_emu/device.h"

namespace velmar::emu::detail {

struct BlockCtx;
struct ThreadCtx;
struct GridJob;
struct CheckSet;

// A thread that makes this many shared (or global) accesses, or this many
// loads of one address in a row, without passing a synchronising primitive
// does not progress: no other thread of its block runs meanwhile.
inline constexpr std::uint64_t kHangAccesses = std::uint64_t{1} << 24;
inline constexpr std::uint32_t kHangSameLoads = 1u << 16;
// A thread that passes this many synchronising primitives while no thread of
// its block makes progress spins on something nothing will change.
inline constexpr std::uint32_t kHangIdleSyncs = 1u << 16;

// One thread's hang state.
struct HangState {
  // Since the thread's last synchronising primitive, for shared and for
  // global memory.
  std::uint64_t accesses_since_sync = 0;
  std::uint32_t last_load_addr = ~0u;
  std::uint32_t same_loads = 0;
  std::uint64_t global_accesses_since_sync = 0;
  std::uintptr_t last_global_read = 0;
  std::uint32_t same_global_reads = 0;
  // The thread changed memory since its last synchronising primitive: the
  // change becomes the block's progress there, when others can run and see it.
  bool wrote = false;
  // The block's progress count at the thread's last synchronising primitive,
  // and how many it passed since without the count moving.
  std::uint64_t seen_progress = 0;
  std::uint32_t idle_syncs = 0;

  void reset() { *this = HangState{}; }
};

// ---- progress --------------------------------------------------------------
// A block progresses when a change of shared or global memory becomes
// visible to its other threads, when a barrier completes, and when a thread
// exits; not when a thread resumes or a warp collective completes (a spin
// loop passes those forever).

// The calling thread changed shared or global memory (a store that changed
// bytes, an atomic that changed its word).
void hang_memory_changed(ThreadCtx& t);
// Progress of the whole block at once: a barrier completed, a thread exited,
// an asynchronous copy landed.
void hang_progress(BlockCtx& b);

// ---- the checks ------------------------------------------------------------
// A shared access of thread t (reads count towards "loads in a row").
void hang_shared_access(BlockCtx& b, ThreadCtx& t, bool read, std::uint32_t addr, SrcLoc at);
// A global access of thread t; `poll`: a read that leaves the word as it was.
void hang_global_access(BlockCtx& b, ThreadCtx& t, std::uintptr_t a, bool poll, const char* what, SrcLoc at);
// Thread t is at a synchronising primitive, about to leave the CPU: its
// writes become progress, its per-primitive budgets restart, and a thread
// that passed kHangIdleSyncs primitives without any progress of its block
// fails the launch with every thread's state.
void hang_sync_point(BlockCtx& b, ThreadCtx& t);
// No thread of the block can run and some have not finished: every
// thread's wait, and the launch fails.
void report_deadlock(BlockCtx& b);

// ---- the watchdog ----------------------------------------------------------
// A thread of the emulator that samples the progress of every running block.
// A block that makes no progress for the launch's limit while one of its
// threads keeps calling into the emulator fails the launch at that thread's
// next call (watchdog_stop). One whose running thread has made no interface
// call for the limit either (a loop the emulator cannot see) is stopped by a
// signal to its worker: the thread is left suspended where it ran, never
// resumed, and the launch fails with every thread's state. Only if the
// signal cannot stop it (its handler slot is taken by the host program, or
// the thread stays outside kernel code for another limit) does the process
// end, with the same report.

// The launch's limit in seconds: VELMAR_EMULATED_WATCHDOG_SECONDS (default
// 60), 0 when the hang check is off.
double watchdog_seconds(const CheckSet& checks);
// The launch about to run / just finished (launches run one at a time).
void watchdog_launch_begins(const GridJob& job);
void watchdog_launch_ends();
// Makes the watchdog sample the worker's block (once per process and worker).
void watchdog_watch(BlockCtx& b);
void watchdog_forget(BlockCtx& b);
// Called by the calling thread's next interface call once the watchdog found
// its block stuck: reports and unwinds (returns if the stop is stale).
void watchdog_stop(BlockCtx& b, ThreadCtx& t);
// The launch's failure for a thread the watchdog stopped where it ran.
std::string watchdog_abandoned_report(const BlockCtx& b, const ThreadCtx& t);
// Asks the worker running `b` to stop its running thread if the block still
// shows these samples; false if no signal could be sent (engine.cpp).
bool request_preemption(BlockCtx& b, std::uint64_t progress, std::uint64_t calls);
// The state of a block's threads, one line per run of threads in the same
// state, each "  thread(s) ...: state; last call: what at file:line";
// thread `running` is described as `running_state`.
std::string describe_threads(const BlockCtx& b, int running, const char* running_state);

}  // namespace velmar::emu::detail
