// Private state of the emulator's execution engine: the grid job, the block
// and thread contexts, and the helpers the device-side primitives and the
// feature models share. Only sources inside emulator/src may include it.
#pragma once

#ifndef VELMAR_EMU_INTERNAL
#error "engine_internal.h is private to the emulator; include velmar_emu/device.h or runtime.h"
#endif

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/context/fiber.hpp>

#include "check_config.h"
#include "hang.h"
#include "happens_before.h"
#include "shared_memory.h"
#include "velmar_emu/device.h"
#include "velmar_emu/runtime.h"

namespace velmar::emu::detail {

inline constexpr int kNumBarriers = 16;
inline constexpr int kWarpSize = 32;
inline constexpr int kWarpgroupSize = 128;
// Thread count of a barrier operation without a count (__syncthreads).
inline constexpr int kAllThreads = -1;
// Fresh shared memory holds all-ones bytes: NaN in every float and 16-bit
// float format, -1 in integers, so reads of unwritten bytes poison results
// even with the uninitialised-read check off.
inline constexpr unsigned char kGarbageByte = 0xFF;

// Thrown inside a kernel fiber to unwind it when its block aborts (trap, fault,
// deadlock, or another block's failure). Caught at the fiber entry only.
struct KernelAbort {};

// One launch, shared by every worker that runs its blocks.
struct GridJob {
  const void* func = nullptr;
  const char* name = nullptr;
  dim3_t grid, block;
  std::size_t dynamic_smem = 0;
  const std::function<void()>* body = nullptr;
  bool random_schedule = false;
  std::uint64_t seed = 0;
  // The strictness checks this launch runs (VELMAR_EMULATED_CHECKS at launch).
  CheckSet checks;
  // The watchdog's limit for this launch in seconds (0: off).
  double watchdog_seconds = 0;
  std::uint64_t num_thread_blocks = 0;
  std::atomic<std::uint64_t> next_block{0};
  std::atomic<bool> abort{false};
};

enum class ThreadState : std::uint8_t { Ready, Blocked, Done };
enum class WaitKind : std::uint8_t { None, BarWarp, BarSync, Collective };

struct Storage {
  const void* key;
  void* ptr;
  void (*destroy)(void*);
};

// An interface call of a kernel thread: what it was and where the kernel
// made it. Copyable so that ThreadCtx stays movable.
struct LastCall {
  std::atomic<const char*> what{nullptr};
  std::atomic<const char*> file{nullptr};
  std::atomic<int> line{0};
  LastCall() = default;
  LastCall(const LastCall&) {}
  LastCall& operator=(const LastCall&) { return *this; }
  void record(const char* w, SrcLoc at) {
    what.store(w, std::memory_order_relaxed);
    file.store(at.file, std::memory_order_relaxed);
    line.store(at.line, std::memory_order_relaxed);
  }
  void clear() { record(nullptr, SrcLoc{}); }
};

struct ThreadCtx {
  unsigned tid = 0;
  ThreadState state = ThreadState::Ready;
  boost::context::fiber fiber;
  // What a blocked thread waits for (for the deadlock report).
  WaitKind wait = WaitKind::None;
  int wait_id = 0;
  int wait_count = 0;
  bool wait_sync = false;
  const char* wait_what = nullptr;
  Scope wait_scope = Scope::Warp;
  SrcLoc wait_at;
  std::vector<Storage> storage;
  // The hang check's state (hang.cpp).
  HangState hang;
  // The last interface call with a call site, for the watchdog's report
  // (read by the watchdog thread, hence relaxed atomics).
  LastCall last_call;
  // Under a seeded schedule, the feature models' asynchronous work in
  // flight that may complete at any of the thread's scheduling points
  // (wait_here calls before the wait that completes it): called just before
  // the thread leaves the CPU. Null when there is none.
  void (*at_schedule_point)(void* arg) = nullptr;
  void* schedule_point_arg = nullptr;
  // Stack bounds and ASan's fake-stack handle for fiber switch annotations.
  const void* stack_bottom = nullptr;
  std::size_t stack_size = 0;
  void* asan_fake_stack = nullptr;
  // Set when the watchdog stopped the thread where it ran (a loop that makes
  // no interface call): its fiber is left suspended and never resumed.
  bool abandoned = false;
};

// Lanes of one warp that have reached a barrier operation on one id, before
// the warp's arrival is recorded (the warp is the arrival unit).
struct WarpBar {
  std::uint32_t lanes = 0;
  int count = 0;
  bool sync = false;
  SrcLoc at;  // call site of the first lane
};

// A warp's last arrival at one barrier: the generation it arrived in (1 +
// the barrier's count of completed generations then; 0: none yet) and where.
struct WarpPhase {
  std::uint64_t generation = 0;
  SrcLoc at;
  bool sync = false;
};

// One generation of a hardware barrier.
struct Barrier {
  int count = 0;               // thread count of the open generation (kAllThreads: none)
  int arrived_warps = 0;
  int arrived_threads = 0;
  std::uint32_t arrived_mask = 0;
  std::uint32_t sync_lanes[kWarpSize] = {};  // per arrived warp: lanes blocked in bar.sync
  SrcLoc at{};                 // call site of the generation's first arriving warp
};

// A warp or warpgroup rendezvous in progress.
struct Rendezvous {
  const char* what = nullptr;
  SrcLoc at;                         // call site of the first arriver
  CollectiveFn fn = nullptr;
  void* user = nullptr;
  bool orders = false;               // orders memory between the lanes (__syncwarp)
  int arrived = 0;
  int size = 0;                      // positions of the group that exist in the block
  std::vector<void*> slots;          // by position, null unless arrived
  std::uint32_t bits[kWarpgroupSize / kWarpSize] = {};  // arrived positions
};

// Ring of runnable thread indices; each thread is queued at most once.
struct RunQueue {
  std::vector<int> ring;
  std::size_t head = 0, size = 0;
  void reset(std::size_t capacity) {
    ring.assign(capacity, 0);
    head = size = 0;
  }
  bool empty() const { return size == 0; }
  void push(int t) { ring[(head + size++) % ring.size()] = t; }
  int pop() {
    const int t = ring[head];
    head = (head + 1) % ring.size();
    --size;
    return t;
  }
  // Removes the i-th queued thread (0 = head), keeping the others' order.
  int pop_at(std::size_t i) {
    const std::size_t n = ring.size();
    const int t = ring[(head + i) % n];
    for (std::size_t j = i; j > 0; --j) ring[(head + j) % n] = ring[(head + j - 1) % n];
    head = (head + 1) % n;
    --size;
    return t;
  }
};

struct BlockCtx {
  GridJob* job = nullptr;
  dim3_t idx;
  std::uint64_t linear = 0;
  unsigned num_threads = 0, num_warps = 0, num_warpgroups = 0;
  std::vector<ThreadCtx> threads;
  RunQueue queue;
  unsigned done = 0;
  bool aborting = false;
  bool abort_enqueued = false;
  // A thread trapped: the others run on until each ends, traps or waits,
  // then the block unwinds (a GPU trap ends the grid asynchronously, so
  // every thread of a failing device assertion prints its message).
  bool trapped = false;

  std::vector<std::uint32_t> warp_live;  // live lanes per warp
  std::vector<int> warpgroup_live;       // live threads per warpgroup
  int live_warps = 0;

  Barrier bars[kNumBarriers];
  std::vector<WarpBar> warp_bars;  // [id * num_warps + warp]
  WarpBar& warp_bar(int id, unsigned warp) { return warp_bars[id * num_warps + warp]; }
  std::uint64_t completed[kNumBarriers] = {};  // completed generations per barrier
  std::vector<WarpPhase> warp_phases;            // [id * num_warps + warp]
  WarpPhase& warp_phase(int id, unsigned warp) { return warp_phases[id * num_warps + warp]; }

  std::vector<Rendezvous> warp_rv, warpgroup_rv;
  std::vector<Storage> storage;

  unsigned char* smem = nullptr;  // host byte of shared address 0
  std::size_t smem_bytes = 0;     // the launch's dynamic bytes
  std::uint32_t dyn_base = 0;     // shared address of the dynamic storage
  std::size_t smem_end = 0;       // dyn_base + smem_bytes
  std::size_t static_bytes = 0;   // static shared storage the block has used
  SharedShadow shadow;
  Clocks clocks;
  std::uint64_t generation = 0;  // per worker, distinguishes blocks for static shared

  // The watchdog's view (hang.cpp), written by the worker with relaxed
  // stores and sampled by the watchdog thread. `progress` counts the block's
  // progress (hang.h: visible memory changes, completed barriers, exited
  // threads) and block starts, `calls` interface calls; `running` is the
  // thread on the CPU (-1: the scheduler); `active` is set while a block
  // runs. `stop_at` holds the progress value at which the watchdog found the
  // block stuck while a thread kept calling into the emulator: that thread's
  // next call fails the launch (kNoStop: none).
  static constexpr std::uint64_t kNoStop = ~std::uint64_t{0};
  std::atomic<std::uint64_t> progress{0};
  std::atomic<std::uint64_t> calls{0};
  std::atomic<int> running{-1};
  std::atomic<bool> active{false};
  std::atomic<std::uint64_t> stop_at{kNoStop};
  const void* watched_by = nullptr;  // the watchdog instance sampling this block
  // A block stuck in a loop that makes no interface call: the watchdog
  // signals the worker's OS thread `os_thread`, whose handler stops the
  // running thread if the block still shows these samples of `progress` and
  // `calls` (kNoStop: no request).
  pthread_t os_thread{};
  std::atomic<std::uint64_t> preempt_progress{kNoStop};
  std::atomic<std::uint64_t> preempt_calls{kNoStop};

  std::uint64_t rng = 0;
  std::vector<int> released;  // scratch for release()
  std::vector<std::uint32_t> clock_scratch;
};

// The calling kernel thread and its block; aborts naming `fn` outside a launch.
BlockCtx& current_block(const char* fn);
ThreadCtx& current_thread(const char* fn);
BlockCtx* current_block_or_null();
ThreadCtx* current_thread_or_null();
// The checks of the launch the calling kernel thread belongs to; every check
// when called outside a launch.
const CheckSet& current_checks();

// Suspends the calling thread (already marked Blocked or queued Ready) until
// the scheduler resumes it; throws KernelAbort if its block aborted meanwhile.
void wait_here(BlockCtx& b, ThreadCtx& t);
// Makes the listed threads runnable, in schedule order (ascending, or permuted
// from the seed). Clears `tids`.
void release(BlockCtx& b, std::vector<int>& tids);

// The next number of the block's seeded schedule stream (only under a
// seeded schedule: the default schedule draws none).
std::uint64_t schedule_random(BlockCtx& b);

// Records a device failure of the calling thread's block and aborts the grid.
// `print` writes the diagnostic to stderr; `error` is the sticky error code
// the host sees.
void fail_block(BlockCtx& b, const std::string& diagnostic, bool print, int error = ErrorLaunchFailure);
// Records the grid's failure (the first cause only) without stopping the block.
void record_grid_failure(BlockCtx& b, const std::string& diagnostic, bool print,
                         int error = ErrorLaunchFailure);
// "kernel 'name' block (x, y, z)".
std::string block_label(const BlockCtx& b);
std::string kernel_name(const GridJob& job);
// "file:line" of a kernel call site, the file relative to the source tree.
std::string site_text(SrcLoc at);

// Bookkeeping when a thread finishes its body: live counts shrink, and
// barriers/rendezvous waiting only for it may complete.
void on_thread_exit(BlockCtx& b, ThreadCtx& t);
// One wait description per blocked thread, for the deadlock report.
std::string describe_wait(const BlockCtx& b, const ThreadCtx& t);

// The block has finished: the checks of its static shared arrays' guard
// bytes (shared_storage.cpp).
void shared_storage_block_ends(BlockCtx& b);

// Runs every block of the grid on the worker pool; returns when all finished.
void run_grid(GridJob& job);

// Every interface call of a kernel thread with its call site: the watchdog's
// evidence of activity, and the point where a stuck block is stopped.
inline void note_call(BlockCtx& b, ThreadCtx& t, const char* what, SrcLoc at) {
  t.last_call.record(what, at);
  b.calls.store(b.calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (b.stop_at.load(std::memory_order_relaxed) != BlockCtx::kNoStop) watchdog_stop(b, t);
}

// ---- registers of MMAs in flight (sm90_device.cpp) ---------------------------
// Accumulator and RS A registers of a warpgroup MMA hold a signalling-NaN
// poison word from its issue to the wait that completes it: exponent all
// ones, bits 8-21 kPoisonBase's, bits 0-7 the MMA's record. Sign and quiet
// bit may change as the value passes through arithmetic.
inline constexpr std::uint32_t kPoisonBase = 0x7FAB5A00u;
inline bool is_register_poison(std::uint32_t w) { return (w & 0x7FBFFF00u) == kPoisonBase; }
// Fails the launch: `what` at `at` by the calling thread uses `word`, a value
// of registers read while their MMA was in flight.
[[noreturn]] void pending_register_read(std::uint32_t word, const char* what, SrcLoc at);
// Checks the 4-byte words of a value the kernel hands to the emulator.
inline void check_register_values(const void* data, std::size_t bytes, const char* what, SrcLoc at) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i + 4 <= bytes; i += 4) {
    std::uint32_t w;
    __builtin_memcpy(&w, p + i, 4);
    if (is_register_poison(w)) pending_register_read(w, what, at);
  }
}

// Host-side error state (runtime.cpp): records the running launch's first
// failure, which becomes the sticky error when its grid has finished.
void record_device_failure(const std::string& diagnostic, int error);
// Host-side capture of a launch's device_printf output (runtime.cpp): a
// failed launch's report ends with what its kernel printed.
void note_device_output(const char* text, std::size_t bytes);
// Device properties with VELMAR_EMULATED_SM_COUNT = `sm_count` (may be null).
DeviceProperties make_device_properties(const char* sm_count);

}  // namespace velmar::emu::detail
