// Execution engine: a pool of worker OS threads runs the blocks of a grid;
// each block's threads are fibers on one worker, scheduled cooperatively from
// a run queue. A thread leaves the CPU only inside a synchronising primitive
// (wait_here), so a block's state needs no lock. The checks live in the files
// of their kind: the hang policy and the deadlock report in hang.cpp, the
// static shared arrays' guard bytes and size limit in shared_storage.cpp.
#define VELMAR_EMU_INTERNAL 1

#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <exception>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "engine_internal.h"

#if defined(VELMAR_ASAN_FIBERS)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace velmar::emu::detail {

namespace ctx = boost::context;

namespace {

// ---- configuration from the environment (read once) -----------------------

std::size_t env_positive(const char* var, std::size_t fallback, std::size_t max) {
  const char* v = std::getenv(var);
  if (v == nullptr) return fallback;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(v, &end, 10);
  if (*v == '\0' || *v == '-' || errno != 0 || *end != '\0' || n == 0 || n > max) {
    std::fprintf(stderr, "velmar emulator: ignoring %s='%s' (expected a positive integer up to %zu); using %zu\n",
                 var, v, max, fallback);
    return fallback;
  }
  return static_cast<std::size_t>(n);
}

std::size_t stack_bytes() {
  // VELMAR_EMULATED_STACK_KIB: per-thread fiber stack (default 256 KiB).
  static const std::size_t bytes = env_positive("VELMAR_EMULATED_STACK_KIB", 256, 1 << 20) * 1024;
  return bytes;
}

// ---- stacks ---------------------------------------------------------------

// Fiber stacks with a guard page below, reused across blocks. Owned by one
// worker, so no lock.
class StackPool {
 public:
  ~StackPool() {
    for (const ctx::stack_context& s : free_) {
#if defined(VELMAR_ASAN_FIBERS)
      // Frames of the fibers left their redzones in the shadow; the next
      // mapping at these addresses (a Python arena, say) must start clean.
      __asan_unpoison_memory_region(static_cast<char*>(s.sp) - s.size, s.size);
#endif
      ::munmap(static_cast<char*>(s.sp) - s.size - page(), s.size + page());
    }
  }
  ctx::stack_context acquire() {
    if (!free_.empty()) {
      ctx::stack_context s = free_.back();
      free_.pop_back();
      return s;
    }
    const std::size_t size = stack_bytes();
    void* base = ::mmap(nullptr, size + page(), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
      std::fprintf(stderr, "velmar emulator: cannot map a %zu-byte fiber stack\n", size);
      std::abort();
    }
    ::mprotect(base, page(), PROT_NONE);
    ctx::stack_context s;
    s.size = size;
    s.sp = static_cast<char*>(base) + page() + size;
    return s;
  }
  void release(const ctx::stack_context& s) { free_.push_back(s); }

 private:
  static std::size_t page() {
    static const std::size_t p = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return p;
  }
  std::vector<ctx::stack_context> free_;
};

// Boost.Context stack allocator handing finished fibers' stacks back to the pool.
struct PooledStack {
  StackPool* pool;
  ctx::stack_context allocate() { return pool->acquire(); }
  void deallocate(ctx::stack_context& s) noexcept { pool->release(s); }
};

// Everything a worker OS thread owns. The launching thread is a worker too.
struct Worker {
  StackPool stacks;
  BlockCtx block;
  unsigned char* smem = nullptr;
  std::size_t smem_capacity = 0;
  std::uint64_t generation = 0;
  ctx::fiber scheduler;  // the scheduler's continuation, while a kernel fiber runs
  // ASan: the scheduler stack's bounds and fake-stack handle.
  const void* main_bottom = nullptr;
  std::size_t main_size = 0;
  void* main_fake_stack = nullptr;

  ~Worker() {
    watchdog_forget(block);
    std::free(smem);
  }
};

thread_local Worker* tl_worker = nullptr;
thread_local BlockCtx* tl_block = nullptr;
thread_local ThreadCtx* tl_thread = nullptr;

Worker& this_worker() {
  thread_local std::unique_ptr<Worker> w;
  if (!w) {
    w = std::make_unique<Worker>();
    tl_worker = w.get();
  }
  return *w;
}

[[noreturn]] void outside_launch(const char* fn) {
  std::fprintf(stderr, "velmar emulator: %s called outside a kernel launch\n", fn);
  std::abort();
}

// ---- the one place that switches stacks -----------------------------------

// to_kernel: scheduler → kernel fiber `t`; otherwise kernel fiber `t` →
// scheduler. Under ASan the switch is announced and its completion confirmed,
// so fake stacks and stack bounds follow the fiber.
void switch_fiber(Worker& w, ThreadCtx& t, bool to_kernel) {
#if defined(VELMAR_ASAN_FIBERS)
  if (to_kernel) {
    __sanitizer_start_switch_fiber(&w.main_fake_stack, t.stack_bottom, t.stack_size);
    t.fiber = std::move(t.fiber).resume();
    __sanitizer_finish_switch_fiber(w.main_fake_stack, nullptr, nullptr);
  } else {
    __sanitizer_start_switch_fiber(&t.asan_fake_stack, w.main_bottom, w.main_size);
    w.scheduler = std::move(w.scheduler).resume();
    __sanitizer_finish_switch_fiber(t.asan_fake_stack, &w.main_bottom, &w.main_size);
  }
#else
  if (to_kernel) {
    t.fiber = std::move(t.fiber).resume();
  } else {
    w.scheduler = std::move(w.scheduler).resume();
  }
#endif
}

// First entry into a kernel fiber and its final exit (ASan bookkeeping only).
inline void fiber_entered(Worker& w) {
#if defined(VELMAR_ASAN_FIBERS)
  __sanitizer_finish_switch_fiber(nullptr, &w.main_bottom, &w.main_size);
#else
  (void)w;
#endif
}
inline void fiber_leaving(Worker& w) {
#if defined(VELMAR_ASAN_FIBERS)
  __sanitizer_start_switch_fiber(nullptr, w.main_bottom, w.main_size);
#else
  (void)w;
#endif
}

std::uint64_t splitmix64(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

void permute(BlockCtx& b, std::vector<int>& v) {
  if (!b.job->random_schedule) return;
  for (std::size_t i = v.size(); i > 1; --i) {
    const std::size_t j = splitmix64(b.rng) % i;
    std::swap(v[i - 1], v[j]);
  }
}

void destroy_storage(std::vector<Storage>& s) {
  for (auto it = s.rbegin(); it != s.rend(); ++it) {
    if (it->destroy != nullptr) it->destroy(it->ptr);
    std::free(it->ptr);
  }
  s.clear();
}

void* find_or_create(std::vector<Storage>& s, const void* key, std::size_t bytes,
                     void (*destroy)(void*)) {
  for (const Storage& e : s) {
    if (e.key == key) return e.ptr;
  }
  const std::size_t size = (std::max<std::size_t>(bytes, 1) + 63) / 64 * 64;
  void* p = std::aligned_alloc(64, size);
  if (p == nullptr) {
    std::fprintf(stderr, "velmar emulator: out of memory for %zu bytes of model state\n", bytes);
    std::abort();
  }
  std::memset(p, 0, size);
  s.push_back({key, p, destroy});
  return p;
}

// Called when a block has to stop: every suspended thread is resumed once so
// that its primitive throws KernelAbort and its stack unwinds.
void enqueue_aborted(BlockCtx& b) {
  b.aborting = true;
  if (b.abort_enqueued) return;
  b.abort_enqueued = true;
  for (unsigned i = 0; i < b.num_threads; ++i) {
    ThreadCtx& t = b.threads[i];
    if (t.state == ThreadState::Blocked) {
      t.state = ThreadState::Ready;
      b.queue.push(static_cast<int>(t.tid));
    }
  }
}

// ---- stopping a thread in a loop that makes no interface call ---------------
//
// The watchdog signals the worker's OS thread; the handler runs on the kernel
// thread's own fiber stack. If that thread is still the one the watchdog
// found stuck (the block's progress and call counts unchanged, the handler's
// frame inside the thread's stack), the handler switches to the scheduler and
// never comes back: the fiber stays suspended inside the handler, its stack
// allocated, and nothing on it is destroyed (the thread was between interface
// calls, in code of its own, so it holds no emulator state). Otherwise the
// handler returns and the thread goes on.

int preempt_signal() { return SIGRTMIN + 7; }

void on_preempt_signal(int) {
  const int saved_errno = errno;
  Worker* w = tl_worker;
  BlockCtx* b = tl_block;
  ThreadCtx* t = tl_thread;
  if (w != nullptr && b != nullptr && t != nullptr && b->running.load(std::memory_order_relaxed) == static_cast<int>(t->tid)) {
    const std::uint64_t p = b->preempt_progress.load(std::memory_order_relaxed);
    const std::uint64_t c = b->preempt_calls.load(std::memory_order_relaxed);
    const char here = 0;
    const char* lo = static_cast<const char*>(t->stack_bottom);
    if (p != BlockCtx::kNoStop && p == b->progress.load(std::memory_order_relaxed) &&
        c == b->calls.load(std::memory_order_relaxed) && &here >= lo && &here < lo + t->stack_size) {
      b->preempt_progress.store(BlockCtx::kNoStop, std::memory_order_relaxed);
      t->abandoned = true;
      errno = saved_errno;
      switch_fiber(*w, *t, false);  // does not return: the fiber is never resumed
    }
  }
  errno = saved_errno;
}

// The scheduler's side, once the handler switched away from `t`.
void abandon_thread(BlockCtx& b, ThreadCtx& t) {
  // The signal stays blocked on this OS thread after a handler that did not
  // return.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, preempt_signal());
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  // Leaked on purpose: destroying the continuation would unwind the
  // handler's frame and the kernel code below it, which has no unwind
  // entry at an arbitrary instruction.
  new ctx::fiber(std::move(t.fiber));
  const std::string report = watchdog_abandoned_report(b, t);
  destroy_storage(t.storage);
  t.state = ThreadState::Done;
  t.wait = WaitKind::None;
  ++b.done;
  fail_block(b, report, true);
}

void run_block(Worker& w, GridJob& job, std::uint64_t linear) {
  BlockCtx& b = w.block;
  const dim3_t g = job.grid, bd = job.block;
  b.job = &job;
  b.linear = linear;
  b.idx = {static_cast<unsigned>(linear % g.x), static_cast<unsigned>(linear / g.x % g.y),
           static_cast<unsigned>(linear / (std::uint64_t{g.x} * g.y))};
  const unsigned n = bd.x * bd.y * bd.z;
  b.num_threads = n;
  b.num_warps = (n + kWarpSize - 1) / kWarpSize;
  b.num_warpgroups = (n + kWarpgroupSize - 1) / kWarpgroupSize;
  b.done = 0;
  b.aborting = b.abort_enqueued = b.trapped = false;
  b.queue.reset(n);
  b.warp_live.assign(b.num_warps, 0);
  for (unsigned i = 0; i < n; ++i) b.warp_live[i / kWarpSize] |= 1u << (i % kWarpSize);
  b.warpgroup_live.assign(b.num_warpgroups, 0);
  for (unsigned i = 0; i < n; ++i) ++b.warpgroup_live[i / kWarpgroupSize];
  b.live_warps = static_cast<int>(b.num_warps);
  for (Barrier& br : b.bars) br = Barrier{};
  b.warp_bars.assign(std::size_t{kNumBarriers} * b.num_warps, WarpBar{});
  std::fill(std::begin(b.completed), std::end(b.completed), 0);
  b.warp_phases.assign(std::size_t{kNumBarriers} * b.num_warps, WarpPhase{});
  auto reset_rv = [](std::vector<Rendezvous>& v, unsigned groups, unsigned group_size,
                     unsigned threads) {
    v.resize(groups);
    for (unsigned i = 0; i < groups; ++i) {
      Rendezvous& r = v[i];
      r.what = nullptr;
      r.fn = nullptr;
      r.user = nullptr;
      r.orders = false;
      r.arrived = 0;
      r.size = static_cast<int>(std::min(group_size, threads - i * group_size));
      r.slots.assign(r.size, nullptr);
      std::fill(std::begin(r.bits), std::end(r.bits), 0u);
    }
  };
  reset_rv(b.warp_rv, b.num_warps, kWarpSize, n);
  reset_rv(b.warpgroup_rv, b.num_warpgroups, kWarpgroupSize, n);
  b.generation = ++w.generation;
  b.rng = job.seed ^ (0x2545f4914f6cdd1dull * (linear + 1));

  // The dynamic shared window: reused per worker, refilled per block. The
  // dynamic storage starts at a per-block base; the bytes below it are
  // allocated but outside every valid access.
  const std::uint32_t base = choose_dynamic_base(job.seed, linear, job.dynamic_smem);
  const std::size_t window = base + std::max<std::size_t>(job.dynamic_smem, 1);
  if (w.smem_capacity < window) {
    std::free(w.smem);
    w.smem_capacity = (window + 1023) / 1024 * 1024;
    w.smem = static_cast<unsigned char*>(std::aligned_alloc(1024, w.smem_capacity));
    if (w.smem == nullptr) {
      std::fprintf(stderr, "velmar emulator: cannot allocate the shared window\n");
      std::abort();
    }
  }
  std::memset(w.smem, kGarbageByte, window);
  b.smem = w.smem;
  b.smem_bytes = job.dynamic_smem;
  b.dyn_base = base;
  b.smem_end = base + job.dynamic_smem;
  b.static_bytes = 0;
  b.shadow.reset();
  b.clocks.reset(n, b.num_warpgroups, job.checks.on(Check::Race) || job.checks.on(Check::Async));

  if (b.threads.size() < n) b.threads.resize(n);
  std::vector<int>& order = b.released;
  order.clear();
  for (unsigned i = 0; i < n; ++i) {
    ThreadCtx& t = b.threads[i];
    t.tid = i;
    t.state = ThreadState::Ready;
    t.wait = WaitKind::None;
    t.asan_fake_stack = nullptr;
    t.abandoned = false;
    t.at_schedule_point = nullptr;
    t.schedule_point_arg = nullptr;
    t.hang.reset();
    t.last_call.clear();
    const ctx::stack_context s = w.stacks.acquire();
    t.stack_bottom = static_cast<char*>(s.sp) - s.size;
    t.stack_size = s.size;
    BlockCtx* bp = &b;
    t.fiber = ctx::fiber(
        std::allocator_arg, ctx::preallocated(s.sp, s.size, s), PooledStack{&w.stacks},
        [bp, i](ctx::fiber&& scheduler) -> ctx::fiber {
          Worker& wk = *tl_worker;
          fiber_entered(wk);
          wk.scheduler = std::move(scheduler);
          BlockCtx& blk = *bp;
          ThreadCtx& th = blk.threads[i];
          if (!blk.aborting) {
            try {
              (*blk.job->body)();
              on_thread_exit(blk, th);
            } catch (const KernelAbort&) {
              // Unwound by trap, fault or the block's abort; already recorded.
            } catch (const ctx::detail::forced_unwind&) {
              throw;
            } catch (const std::exception& e) {
              fail_block(blk, block_label(blk) + " thread " + std::to_string(th.tid) +
                                  ": kernel threw an exception: " + e.what(),
                         true);
            } catch (...) {
              fail_block(blk, block_label(blk) + " thread " + std::to_string(th.tid) +
                                  ": kernel threw an exception",
                         true);
            }
          }
          destroy_storage(th.storage);
          th.state = ThreadState::Done;
          th.wait = WaitKind::None;
          ++blk.done;
          fiber_leaving(wk);
          return std::move(wk.scheduler);
        });
    order.push_back(static_cast<int>(i));
  }
  permute(b, order);
  for (int t : order) b.queue.push(t);
  order.clear();

  tl_block = &b;
  b.os_thread = ::pthread_self();
  b.stop_at.store(BlockCtx::kNoStop, std::memory_order_relaxed);
  b.preempt_progress.store(BlockCtx::kNoStop, std::memory_order_relaxed);
  b.preempt_calls.store(BlockCtx::kNoStop, std::memory_order_relaxed);
  hang_progress(b);
  b.active.store(true, std::memory_order_release);
  for (;;) {
    while (!b.queue.empty()) {
      if (!b.abort_enqueued &&
          (b.aborting || (!b.trapped && job.abort.load(std::memory_order_relaxed)))) {
        enqueue_aborted(b);
      }
      // A seeded schedule runs any runnable thread next, not only the head.
      const int next = job.random_schedule && b.queue.size > 1
                           ? b.queue.pop_at(splitmix64(b.rng) % b.queue.size)
                           : b.queue.pop();
      ThreadCtx& t = b.threads[next];
      tl_thread = &t;
      b.running.store(next, std::memory_order_relaxed);
      switch_fiber(w, t, true);
      b.running.store(-1, std::memory_order_relaxed);
      tl_thread = nullptr;
      if (t.abandoned) abandon_thread(b, t);
    }
    if (b.done == n) break;
    if (!b.aborting && !b.trapped) report_deadlock(b);
    enqueue_aborted(b);
  }
  b.active.store(false, std::memory_order_release);
  tl_block = nullptr;
  destroy_storage(b.storage);
  shared_storage_block_ends(b);
}

void run_blocks(GridJob& job) {
  Worker& w = this_worker();
  if (job.watchdog_seconds > 0) watchdog_watch(w.block);
  for (;;) {
    if (job.abort.load(std::memory_order_relaxed)) return;
    const std::uint64_t i = job.next_block.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.num_thread_blocks) return;
    run_block(w, job, i);
  }
}

// ---- worker pool ----------------------------------------------------------

struct Pool {
  std::mutex m;
  std::condition_variable work_cv, done_cv;
  std::uint64_t epoch = 0;
  GridJob* job = nullptr;
  unsigned participants = 0;  // background workers taking part in `job`
  unsigned remaining = 0;
  unsigned size = 0;          // background workers
};

Pool* g_pool = nullptr;
std::once_flag g_atfork_once;

void worker_main(Pool* pool, unsigned index) {
  std::uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(pool->m);
  for (;;) {
    pool->work_cv.wait(lock, [&] { return pool->epoch != seen; });
    seen = pool->epoch;
    if (index >= pool->participants) continue;
    GridJob* job = pool->job;
    lock.unlock();
    run_blocks(*job);
    lock.lock();
    if (--pool->remaining == 0) pool->done_cv.notify_one();
  }
}

// The CPUs this process may run on (its affinity mask, as taskset or a
// container's cpuset leaves it), not every CPU of the machine: one worker per
// usable CPU, since more only take turns on the same cores.
unsigned usable_cpus() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

Pool& pool() {
  if (g_pool == nullptr) {
    // A forked child has none of the parent's worker threads: start afresh.
    std::call_once(g_atfork_once, [] { ::pthread_atfork(nullptr, nullptr, [] { g_pool = nullptr; }); });
    unsigned hw = usable_cpus();
    const std::size_t workers = env_positive("VELMAR_EMULATED_WORKERS", hw, 4096);
    Pool* p = new Pool;  // lives for the process; its threads are detached
    p->size = static_cast<unsigned>(workers - 1);
    for (unsigned i = 0; i < p->size; ++i) std::thread(worker_main, p, i).detach();
    g_pool = p;
  }
  return *g_pool;
}

}  // namespace

// ---- engine interface -----------------------------------------------------

void run_grid(GridJob& job) {
  watchdog_launch_begins(job);
  Pool& p = pool();
  const unsigned helpers =
      static_cast<unsigned>(std::min<std::uint64_t>(p.size, job.num_thread_blocks - 1));
  if (helpers > 0) {
    std::lock_guard<std::mutex> lock(p.m);
    p.job = &job;
    p.participants = helpers;
    p.remaining = helpers;
    ++p.epoch;
    p.work_cv.notify_all();
  }
  run_blocks(job);
  if (helpers > 0) {
    std::unique_lock<std::mutex> lock(p.m);
    p.done_cv.wait(lock, [&] { return p.remaining == 0; });
    p.job = nullptr;
  }
  watchdog_launch_ends();
}

BlockCtx* current_block_or_null() { return tl_block; }

const CheckSet& current_checks() {
  static const CheckSet all;
  return tl_block != nullptr ? tl_block->job->checks : all;
}
ThreadCtx* current_thread_or_null() { return tl_thread; }

BlockCtx& current_block(const char* fn) {
  if (tl_thread == nullptr) outside_launch(fn);
  return *tl_block;
}

ThreadCtx& current_thread(const char* fn) {
  if (tl_thread == nullptr) outside_launch(fn);
  return *tl_thread;
}

void wait_here(BlockCtx& b, ThreadCtx& t) {
  hang_sync_point(b, t);
  if (b.aborting && t.state == ThreadState::Blocked) throw KernelAbort{};
  if (t.at_schedule_point != nullptr) t.at_schedule_point(t.schedule_point_arg);
  switch_fiber(*tl_worker, t, false);
  if (b.aborting) throw KernelAbort{};
}

std::uint64_t schedule_random(BlockCtx& b) { return splitmix64(b.rng); }

void release(BlockCtx& b, std::vector<int>& tids) {
  permute(b, tids);
  for (int i : tids) {
    ThreadCtx& t = b.threads[i];
    t.state = ThreadState::Ready;
    t.wait = WaitKind::None;
    b.queue.push(i);
  }
  tids.clear();
}

std::string kernel_name(const GridJob& job) {
  if (job.name != nullptr) return job.name;
  if (job.func == nullptr) return "<anonymous kernel>";
  Dl_info info;
  if (::dladdr(job.func, &info) != 0 && info.dli_sname != nullptr) {
    int status = 0;
    char* d = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::string s = status == 0 && d != nullptr ? d : info.dli_sname;
    std::free(d);
    return s;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "kernel@%p", job.func);
  return buf;
}

std::string site_text(SrcLoc at) {
  if (at.file == nullptr) return "an unknown site";
  const std::string f = at.file;
  // The last source-tree directory in the path starts the relative name, so
  // a checkout whose own directory has one of these names reads the same.
  std::size_t start = std::string::npos;
  for (const char* root : {"/velmar/", "/tests/", "/emulator/", "/bench/"}) {
    const std::size_t p = f.rfind(root);
    if (p != std::string::npos && (start == std::string::npos || p > start)) start = p;
  }
  return (start == std::string::npos ? f : f.substr(start + 1)) + ":" + std::to_string(at.line);
}

std::string block_label(const BlockCtx& b) {
  return "kernel '" + kernel_name(*b.job) + "' block (" + std::to_string(b.idx.x) + ", " +
         std::to_string(b.idx.y) + ", " + std::to_string(b.idx.z) + ")";
}

bool request_preemption(BlockCtx& b, std::uint64_t progress, std::uint64_t calls) {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    // Only a free slot is taken: a host program's own handler stays.
    struct sigaction old {};
    if (::sigaction(preempt_signal(), nullptr, &old) != 0) return;
    if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) return;
    struct sigaction sa {};
    sa.sa_handler = on_preempt_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    installed = ::sigaction(preempt_signal(), &sa, nullptr) == 0;
  });
  if (!installed) return false;
  b.preempt_calls.store(calls, std::memory_order_relaxed);
  b.preempt_progress.store(progress, std::memory_order_relaxed);
  return ::pthread_kill(b.os_thread, preempt_signal()) == 0;
}

void fail_block(BlockCtx& b, const std::string& diagnostic, bool print, int error) {
  b.aborting = true;
  record_grid_failure(b, diagnostic, print, error);
}

void record_grid_failure(BlockCtx& b, const std::string& diagnostic, bool print, int error) {
  const bool first = !b.job->abort.exchange(true);
  if (!first) return;  // the grid is already failing; report the first cause only
  record_device_failure(diagnostic, error);
  if (print) std::fprintf(stderr, "velmar emulator: %s\n", diagnostic.c_str());
}

}  // namespace velmar::emu::detail

// ---- device-side primitives that need no synchronisation ------------------

namespace velmar::emu {

using namespace detail;

unsigned thread_idx_x() {
  ThreadCtx& t = current_thread("thread_idx_x");
  return t.tid % tl_block->job->block.x;
}
unsigned block_idx_x() { return current_block("block_idx_x").idx.x; }
unsigned block_idx_y() { return current_block("block_idx_y").idx.y; }
unsigned block_idx_z() { return current_block("block_idx_z").idx.z; }
unsigned block_dim_x() { return current_block("block_dim_x").job->block.x; }
unsigned grid_dim_x() { return current_block("grid_dim_x").job->grid.x; }
unsigned grid_dim_y() { return current_block("grid_dim_y").job->grid.y; }
unsigned grid_dim_z() { return current_block("grid_dim_z").job->grid.z; }

int lane_id() { return static_cast<int>(current_thread("lane_id").tid % kWarpSize); }
int warp_id() { return static_cast<int>(current_thread("warp_id").tid / kWarpSize); }
int warpgroup_id() {
  return static_cast<int>(current_thread("warpgroup_id").tid / kWarpgroupSize);
}

void* block_state(const void* key, std::size_t bytes, void (*destroy)(void*)) {
  return find_or_create(current_block("block_state").storage, key, bytes, destroy);
}

void* thread_state(const void* key, std::size_t bytes, void (*destroy)(void*)) {
  return find_or_create(current_thread("thread_state").storage, key, bytes, destroy);
}

int device_printf(const char* fmt, ...) {
  current_thread("device_printf");
  static std::mutex m;
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  const int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  std::string big;
  const char* text = small;
  if (n >= static_cast<int>(sizeof small)) {
    big.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), fmt, ap2);
    text = big.c_str();
  }
  va_end(ap2);
  if (n > 0) {
    std::lock_guard<std::mutex> lock(m);
    std::fwrite(text, 1, static_cast<std::size_t>(n), stdout);
    std::fflush(stdout);
    note_device_output(text, static_cast<std::size_t>(n));
  }
  return n;
}

void trap() {
  BlockCtx& b = current_block("trap");
  ThreadCtx& t = *tl_thread;
  record_grid_failure(b, block_label(b) + " thread " + std::to_string(t.tid) + ": trap", false);
  b.trapped = true;
  throw KernelAbort{};
}

void fault(const char* fmt, ...) {
  BlockCtx& b = current_block("fault");
  ThreadCtx& t = *tl_thread;
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  fail_block(b, block_label(b) + " thread " + std::to_string(t.tid) + ": " + msg, true);
  throw KernelAbort{};
}

}  // namespace velmar::emu
