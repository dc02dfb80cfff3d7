// The hang policy, whole: what counts as a block's progress, the per-thread
// budgets between synchronising primitives (shared and global accesses,
// loads of one address in a row), the spin check at synchronising
// primitives, the deadlock report, and the watchdog.
//
// Progress is a change of shared or global memory that another thread of the
// block can observe (a thread's writes count at its next synchronising
// primitive, when the others can run), a barrier that completes, or a thread
// that exits. A fiber resumption or a warp collective is not progress: a warp
// that spins on a flag with __syncwarp or a shuffle in its loop passes those
// forever while the writer waits behind a barrier.
//
// The watchdog: one thread of the emulator that samples, every twentieth of
// the launch's limit, the progress of each running block and its interface
// calls. Both come from relaxed counters the worker bumps, so watching costs
// the kernel threads two stores per call and no system call.
//
// A block that made no progress for the limit is stuck. If its running
// thread kept calling into the emulator meanwhile, its next call fails the
// launch (a sticky error; the process lives on). If it made no call for the
// limit either, it is in a loop the emulator cannot see (pure compute, or
// work outside the interface): the watchdog signals the block's worker, whose
// handler stops the thread where it runs and fails the launch the same way
// (engine.cpp). Only if that cannot be done (the signal's slot belongs to the
// host program, or the thread is still stuck a limit after the signal) does
// the watchdog print the state of every thread of the block and end the
// process.
#define VELMAR_EMU_INTERNAL 1

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_internal.h"

namespace velmar::emu::detail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kDefaultSeconds = 60;
// Exit status of a process the watchdog ends (as timeout(1) uses).
constexpr int kExitStatus = 124;

struct Watched {
  BlockCtx* block = nullptr;
  std::uint64_t launch = 0;  // the launch the samples below belong to
  std::uint64_t progress = 0, calls = 0;
  Clock::time_point progress_at, calls_at;
  bool stopping = false;
  bool preempting = false;  // signalled; ends the process if still stuck a limit later
  Clock::time_point preempt_at;
};

struct Watchdog {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Watched> blocks;
  const GridJob* job = nullptr;  // the running launch, null between launches
  double limit = 0;
  std::uint64_t launch = 0;
  bool started = false;
};

Watchdog* g_dog = nullptr;
std::once_flag g_atfork_once;

Watchdog& dog() {
  if (g_dog == nullptr) {
    // A forked child has no watchdog thread: it starts afresh (the parent's
    // object may be locked by the thread that is gone; it is left behind).
    std::call_once(g_atfork_once, [] { ::pthread_atfork(nullptr, nullptr, [] { g_dog = nullptr; }); });
    g_dog = new Watchdog;  // lives for the process; its thread is detached
  }
  return *g_dog;
}

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", s);
  return buf;
}

std::string thread_range(unsigned first, unsigned last) {
  const auto pos = [](unsigned t) {
    return "warp " + std::to_string(t / kWarpSize) + ", lane " + std::to_string(t % kWarpSize);
  };
  if (first == last) return "thread " + std::to_string(first) + " (" + pos(first) + ")";
  return "threads " + std::to_string(first) + "-" + std::to_string(last) + " (" + pos(first) + " to " +
         pos(last) + ")";
}

std::string who(const ThreadCtx& t) { return thread_range(t.tid, t.tid); }

// One more unit of the block's progress (one writer: its worker).
inline void bump(BlockCtx& b) {
  b.progress.store(b.progress.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// One thread's state. The watchdog reads a stuck block's threads while its
// worker runs kernel code that has made no interface call for the whole
// limit, so the fields the emulator writes inside calls are at rest.
std::string thread_state(const BlockCtx& b, const ThreadCtx& t, const char* running) {
  std::string s;
  if (running != nullptr) {
    s = running;
  } else if (t.state == ThreadState::Blocked) {
    s = "waiting in " + describe_wait(b, t);
  } else if (t.state == ThreadState::Ready) {
    s = "ready, not running (a block's threads take turns at synchronising primitives)";
  } else {
    s = "exited";
  }
  const char* what = t.last_call.what.load(std::memory_order_relaxed);
  if (what == nullptr) return s + "; no interface call yet";
  const SrcLoc at{t.last_call.file.load(std::memory_order_relaxed), t.last_call.line.load(std::memory_order_relaxed)};
  return s + "; last call: " + what + " at " + site_text(at);
}

[[noreturn]] void end_process(const std::vector<const BlockCtx*>& stuck, double limit) {
  std::string text;
  for (const BlockCtx* b : stuck) {
    text += "velmar emulator: watchdog: " + block_label(*b) + " made no progress for " + seconds_text(limit) +
            " (VELMAR_EMULATED_WATCHDOG_SECONDS): no thread reached a synchronising primitive or made an "
            "emulator call\n" +
            describe_threads(*b, b->running.load(std::memory_order_relaxed),
                             "running, in a loop that makes no emulator call (pure compute, or work the emulator "
                             "does not see)");
  }
  text +=
      "velmar emulator: watchdog: the thread in a loop that makes no emulator call could not be stopped; ending "
      "the process (exit status " +
      std::to_string(kExitStatus) + ")\n";
  std::fflush(stdout);
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(kExitStatus);
}

void watch_loop(Watchdog* d) {
  std::unique_lock<std::mutex> lock(d->m);
  for (;;) {
    d->cv.wait(lock, [&] { return d->job != nullptr; });
    const auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(d->limit));
    const auto period = std::clamp<Clock::duration>(limit / 20, std::chrono::milliseconds(5), std::chrono::seconds(1));
    d->cv.wait_for(lock, period);
    if (d->job == nullptr) continue;
    const Clock::time_point now = Clock::now();
    std::vector<const BlockCtx*> stuck;
    for (Watched& w : d->blocks) {
      BlockCtx& b = *w.block;
      const bool active = b.active.load(std::memory_order_acquire);
      const std::uint64_t p = b.progress.load(std::memory_order_relaxed);
      const std::uint64_t c = b.calls.load(std::memory_order_relaxed);
      if (!active || w.launch != d->launch || p != w.progress) {
        w.launch = d->launch;
        w.progress = p;
        w.calls = c;
        w.progress_at = w.calls_at = now;
        w.stopping = w.preempting = false;
        continue;
      }
      if (c != w.calls) {
        w.calls = c;
        w.calls_at = now;
      }
      if (now - w.progress_at < limit) continue;
      if (now - w.calls_at < limit) {
        // Still calling into the emulator: its next call fails the launch.
        if (!w.stopping) b.stop_at.store(p, std::memory_order_relaxed);
        w.stopping = true;
        continue;
      }
      if (!w.preempting) {
        if (request_preemption(b, p, c)) {
          w.preempting = true;
          w.preempt_at = now;
          continue;
        }
      } else if (now - w.preempt_at < limit) {
        continue;
      }
      stuck.push_back(&b);
    }
    if (!stuck.empty()) end_process(stuck, d->limit);
  }
}

}  // namespace

double watchdog_seconds(const CheckSet& checks) {
  if (!checks.on(Check::Hang)) return 0;
  const char* v = std::getenv("VELMAR_EMULATED_WATCHDOG_SECONDS");
  if (v == nullptr) return kDefaultSeconds;
  char* end = nullptr;
  errno = 0;
  const double s = std::strtod(v, &end);
  if (*v == '\0' || errno != 0 || *end != '\0' || !(s > 0) || s > 1e6) {
    static std::once_flag warned;
    std::call_once(warned, [v] {
      std::fprintf(stderr,
                   "velmar emulator: ignoring VELMAR_EMULATED_WATCHDOG_SECONDS='%s' (expected a positive number "
                   "of seconds); using %g\n",
                   v, kDefaultSeconds);
    });
    return kDefaultSeconds;
  }
  return s;
}

void watchdog_launch_begins(const GridJob& job) {
  if (job.watchdog_seconds <= 0) return;
  Watchdog& d = dog();
  std::lock_guard<std::mutex> lock(d.m);
  if (!d.started) {
    std::thread(watch_loop, &d).detach();
    d.started = true;
  }
  d.job = &job;
  d.limit = job.watchdog_seconds;
  ++d.launch;
  d.cv.notify_all();
}

void watchdog_launch_ends() {
  if (g_dog == nullptr) return;
  std::lock_guard<std::mutex> lock(g_dog->m);
  g_dog->job = nullptr;
}

void watchdog_watch(BlockCtx& b) {
  Watchdog& d = dog();
  if (b.watched_by == &d) return;
  std::lock_guard<std::mutex> lock(d.m);
  Watched w;
  w.block = &b;
  d.blocks.push_back(w);
  b.watched_by = &d;
}

void watchdog_forget(BlockCtx& b) {
  if (g_dog == nullptr || b.watched_by != g_dog) return;
  std::lock_guard<std::mutex> lock(g_dog->m);
  auto& v = g_dog->blocks;
  v.erase(std::remove_if(v.begin(), v.end(), [&](const Watched& w) { return w.block == &b; }), v.end());
  b.watched_by = nullptr;
}

void watchdog_stop(BlockCtx& b, ThreadCtx& t) {
  const std::uint64_t at = b.stop_at.exchange(BlockCtx::kNoStop, std::memory_order_relaxed);
  // A stop meant for an earlier state of this worker (the block has moved
  // on since the watchdog sampled it) is dropped.
  if (at != b.progress.load(std::memory_order_relaxed)) return;
  const char* what = t.last_call.what.load(std::memory_order_relaxed);
  const SrcLoc site{t.last_call.file.load(std::memory_order_relaxed), t.last_call.line.load(std::memory_order_relaxed)};
  // A thread that passed synchronising primitives meanwhile spins with
  // collectives in its loop; one that passed none never let another run.
  const std::string why = t.hang.idle_syncs > 0
                              ? " while no thread of the block changed shared or global memory or completed a "
                                "barrier\n"
                              : " without reaching a barrier, warp collective or wait\n";
  fail_block(b,
             block_label(b) + ": watchdog: " + thread_range(t.tid, t.tid) + " makes no progress: it kept calling "
                 "into the emulator (last: " + what + " at " + site_text(site) + ") for " +
                 seconds_text(b.job->watchdog_seconds) + " (VELMAR_EMULATED_WATCHDOG_SECONDS)" + why +
                 describe_threads(b, static_cast<int>(t.tid), "running, stopped by the watchdog"),
             true);
  throw KernelAbort{};
}

std::string watchdog_abandoned_report(const BlockCtx& b, const ThreadCtx& t) {
  return block_label(b) + ": watchdog: " + thread_range(t.tid, t.tid) + " makes no progress: it made no emulator "
         "call for " + seconds_text(b.job->watchdog_seconds) +
         " (VELMAR_EMULATED_WATCHDOG_SECONDS) while no thread of the block reached a synchronising primitive; it "
         "was stopped where it ran and is never resumed (its stack stays allocated)\n" +
         describe_threads(b, static_cast<int>(t.tid),
                          "running, in a loop that makes no emulator call (pure compute, or work the emulator does "
                          "not see), stopped by the watchdog");
}

std::string describe_threads(const BlockCtx& b, int running, const char* running_state) {
  std::string out;
  unsigned first = 0;
  std::string state;
  const auto flush = [&](unsigned last) {
    if (!state.empty()) out += "  " + thread_range(first, last) + ": " + state + "\n";
  };
  for (unsigned i = 0; i < b.num_threads; ++i) {
    std::string s = thread_state(b, b.threads[i], static_cast<int>(i) == running ? running_state : nullptr);
    if (s != state) {
      flush(i - 1);
      first = i;
      state = std::move(s);
    }
  }
  flush(b.num_threads - 1);
  return out;
}

// ---- progress and the checks ---------------------------------------------------

void hang_memory_changed(ThreadCtx& t) { t.hang.wrote = true; }

void hang_progress(BlockCtx& b) { bump(b); }

void hang_shared_access(BlockCtx& b, ThreadCtx& t, bool read, std::uint32_t addr, SrcLoc at) {
  HangState& h = t.hang;
  ++h.accesses_since_sync;
  if (read) {
    if (addr == h.last_load_addr) {
      ++h.same_loads;
    } else {
      h.last_load_addr = addr;
      h.same_loads = 1;
    }
  } else {
    h.same_loads = 0;
    h.last_load_addr = ~0u;
  }
  if (h.same_loads < kHangSameLoads && h.accesses_since_sync < kHangAccesses) return;
  char buf[160];
  std::snprintf(buf, sizeof buf, "shared address 0x%x", addr);
  fail_block(b,
             block_label(b) + ": " + who(t) + " makes no progress: " +
                 (h.same_loads >= kHangSameLoads
                      ? std::to_string(h.same_loads) + " loads of " + buf + " in a row"
                      : std::to_string(h.accesses_since_sync) + " shared accesses (last: " + buf + ")") +
                 " at " + site_text(at) +
                 " without passing a barrier, warp collective or wait (a spin-wait on shared memory never sees "
                 "another thread's write: threads switch only at synchronising primitives)",
             true);
  throw KernelAbort{};
}

// As on shared memory: `poll` reads of one address in a row (loads, and
// atomics that left the word unchanged), or kHangAccesses global accesses,
// without a synchronising primitive in between. Nothing else of the block
// runs meanwhile, and no other block or host thread is bound to, so the
// value cannot be expected to change.
void hang_global_access(BlockCtx& b, ThreadCtx& t, std::uintptr_t a, bool poll, const char* what, SrcLoc at) {
  HangState& h = t.hang;
  ++h.global_accesses_since_sync;
  if (poll) {
    if (a == h.last_global_read && h.same_global_reads != 0) {
      ++h.same_global_reads;
    } else {
      h.last_global_read = a;
      h.same_global_reads = 1;
    }
  } else {
    h.same_global_reads = 0;
  }
  const bool same = h.same_global_reads >= kHangSameLoads;
  if (!same && h.global_accesses_since_sync < kHangAccesses) return;
  char addr[64];
  std::snprintf(addr, sizeof addr, "global address 0x%" PRIxPTR, a);
  fail_block(b,
             block_label(b) + ": " + who(t) + " makes no progress: " +
                 (same ? std::to_string(h.same_global_reads) + " reads of " + addr + " in a row"
                       : std::to_string(h.global_accesses_since_sync) + " global accesses (last: " + addr + ")") +
                 " (" + what + " at " + site_text(at) +
                 ") without passing a barrier, warp collective or wait (a spin-wait on global memory: no other "
                 "thread of the block runs until this one reaches a synchronising primitive, and no other block "
                 "or the host is bound to run meanwhile)",
             true);
  throw KernelAbort{};
}

void hang_sync_point(BlockCtx& b, ThreadCtx& t) {
  HangState& h = t.hang;
  h.accesses_since_sync = 0;
  h.same_loads = 0;
  h.last_load_addr = ~0u;
  h.global_accesses_since_sync = 0;
  h.same_global_reads = 0;
  if (h.wrote) {
    h.wrote = false;
    bump(b);
  }
  const std::uint64_t p = b.progress.load(std::memory_order_relaxed);
  if (p != h.seen_progress) {
    h.seen_progress = p;
    h.idle_syncs = 0;
    return;
  }
  if (++h.idle_syncs < kHangIdleSyncs || !b.job->checks.on(Check::Hang)) return;
  const char* what = t.last_call.what.load(std::memory_order_relaxed);
  const SrcLoc site{t.last_call.file.load(std::memory_order_relaxed), t.last_call.line.load(std::memory_order_relaxed)};
  fail_block(b,
             block_label(b) + ": " + who(t) + " makes no progress: it passed " + std::to_string(h.idle_syncs) +
                 " synchronising primitives (last: " + (what != nullptr ? what : "?") + " at " + site_text(site) +
                 ") while no thread of the block changed shared or global memory or completed a barrier (a "
                 "spin-wait with a warp collective in its loop: the collective orders the spinning lanes only, "
                 "and the thread that would end the wait cannot get there)\n" +
                 describe_threads(b, static_cast<int>(t.tid), "spinning, stopped here"),
             true);
  throw KernelAbort{};
}

void report_deadlock(BlockCtx& b) {
  // Group threads with the same state into compact ranges, in thread order.
  std::vector<std::pair<std::string, std::string>> groups;  // description, ranges
  std::map<std::string, std::size_t> where;
  std::vector<unsigned> last_of;  // last thread added to each group
  for (unsigned i = 0; i < b.num_threads; ++i) {
    const ThreadCtx& t = b.threads[i];
    std::string d = t.state == ThreadState::Done ? "exited" : "wait at " + describe_wait(b, t);
    auto it = where.find(d);
    if (it == where.end()) {
      where.emplace(d, groups.size());
      groups.emplace_back(d, std::to_string(t.tid));
      last_of.push_back(t.tid);
      continue;
    }
    std::string& r = groups[it->second].second;
    unsigned& last = last_of[it->second];
    if (t.tid == last + 1) {
      // Extend "a" or "a-b" to "a-tid".
      const std::size_t cut = r.find_last_of(", -");
      if (cut != std::string::npos && r[cut] == '-') r.resize(cut);
      r += "-" + std::to_string(t.tid);
    } else {
      r += ", " + std::to_string(t.tid);
    }
    last = t.tid;
  }
  std::string msg = "deadlock in " + block_label(b) + ": no thread can proceed";
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const std::string& r = groups[i].second;
    const bool many = r.find_first_of(",-") != std::string::npos;
    msg += "\n  " + std::string(many ? "threads " : "thread ") + r + " " + groups[i].first;
  }
  fail_block(b, msg, true);
}

}  // namespace velmar::emu::detail
