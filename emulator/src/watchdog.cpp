// The watchdog: one thread of the emulator that samples, every twentieth of the
// launch's limit, the progress of each running block (fiber resumptions) and
// its interface calls. Both come from relaxed counters the worker bumps, so
// watching costs the kernel threads two stores per call and no system call.
//
// A block that resumed no thread for the limit is stuck. If its running
// thread kept calling into the emulator meanwhile, its next call fails the
// launch (a sticky error; the process lives on). If it made no call for the
// limit either, it is in a loop the emulator cannot see and cannot unwind
// (pure compute, or work outside the interface): the watchdog prints the
// state of every thread of each stuck block and ends the process.
#define VELMAR_EMU_INTERNAL 1

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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
      "velmar emulator: watchdog: a thread in a loop that makes no emulator call cannot be unwound; ending the "
      "process (exit status " +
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
        w.stopping = false;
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
  fail_block(b,
             block_label(b) + ": watchdog: " + thread_range(t.tid, t.tid) + " makes no progress: it kept calling "
                 "into the emulator (last: " + what + " at " + site_text(site) + ") for " +
                 seconds_text(b.job->watchdog_seconds) +
                 " (VELMAR_EMULATED_WATCHDOG_SECONDS) without reaching a barrier, warp collective or wait\n" +
                 describe_threads(b, static_cast<int>(t.tid), "running, stopped by the watchdog"),
             true);
  throw KernelAbort{};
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

}  // namespace velmar::emu::detail
