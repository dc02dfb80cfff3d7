// Seeded schedules against deliberately broken barriers: each test-only
// kernel below has a correct twin and a twin with one barrier broken the way
// kernels break them (missing, too small a count, skipped by an early exit).
// The correct twin must give the same bits under every schedule; the broken
// one must be caught, either as a result that changes with the schedule or as
// the deadlock diagnostic, under the schedules a test run explores.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "velmar_emu/device.h"
#include "velmar_emu/runtime.h"

namespace emu = velmar::emu;

namespace {

constexpr unsigned kBlocks = 3;
constexpr unsigned kThreads = 256;      // two warpgroups, as the attention kernel
constexpr unsigned kHalf = kThreads / 2;
constexpr int kIterations = 4;          // producer/consumer rounds
constexpr int kSeeds = 48;              // schedules explored besides the default

// Named barrier ids of the producer/consumer kernels.
constexpr int kFull = 1;
constexpr int kEmpty = 2;

using Out = std::vector<std::int64_t>;  // [block][thread]

struct Ctx {
  bool broken;
  Out* out;
};

int* smem_ints() { return reinterpret_cast<int*>(emu::smem_window()); }

std::int64_t& slot(const Ctx& c) {
  return (*c.out)[emu::block_idx_x() * kThreads + emu::thread_idx_x()];
}

// Exchange through shared memory: write, barrier, read a neighbour, then
// overwrite the own slot and read again. The broken twin lacks the barrier
// between the first read and the overwrite (a write-after-read race).
void exchange_kernel(const Ctx& c) {
  int* s = smem_ints();
  const int t = static_cast<int>(emu::thread_idx_x());
  const int b = static_cast<int>(emu::block_idx_x());
  s[t] = 1000 * b + t + 1;
  emu::syncthreads();
  const int x = s[(t + 32) % kThreads];
  if (!c.broken) emu::syncthreads();
  s[t] = -(1000 * b + t + 1);
  emu::syncthreads();
  const int y = s[(t + 64) % kThreads];
  slot(c) = std::int64_t{x} * 1000000 + y;
}

// Warpgroup 1 computes a value with a warp collective, stores it and arrives
// at FULL; warpgroup 0 waits at FULL and reads. The broken twin counts only
// the readers at FULL (128 instead of 256), so FULL can complete before some
// writers have stored.
void too_small_count_kernel(const Ctx& c) {
  int* s = smem_ints();
  const int t = static_cast<int>(emu::thread_idx_x());
  const int count = c.broken ? kHalf : kThreads;
  if (t >= static_cast<int>(kHalf)) {
    const int v = static_cast<int>(emu::shfl_xor_b32(static_cast<uint32_t>(t), 1));
    s[t - kHalf] = 3 * v + 1;
    emu::bar_arrive(kFull, count);
  } else {
    emu::bar_sync(kFull, count);
    slot(c) = s[t];
  }
}

// Producer warpgroup 1 fills a buffer per round and signals FULL; consumer
// warpgroup 0 waits on FULL, reads the buffer and signals EMPTY. The consumer
// warp whose rows are empty in the second round leaves the loop early (the
// broken twin) instead of still taking part in the barriers (the correct twin
// keeps it in and skips only the work). Barriers count whole warps, so it
// takes a warp, not a lane, to hang them.
void early_exit_kernel(const Ctx& c) {
  int* s = smem_ints();
  const int t = static_cast<int>(emu::thread_idx_x());
  std::int64_t acc = 0;
  for (int k = 0; k < kIterations; ++k) {
    if (t >= static_cast<int>(kHalf)) {
      if (k > 0) emu::bar_sync(kEmpty, kThreads);
      s[t - kHalf] = 10 * (k + 1) + (t - kHalf);
      emu::bar_arrive(kFull, kThreads);
    } else {
      const bool empty_row = k == 1 && t / 32 == 1;
      if (empty_row && c.broken) break;
      emu::bar_sync(kFull, kThreads);
      if (!empty_row) acc += s[t];
      if (k + 1 < kIterations) emu::bar_arrive(kEmpty, kThreads);
    }
  }
  slot(c) = acc;
}

struct LaunchResult {
  int launch_rc;
  int error;
  std::string diagnostic;
  Out out;
};

// One launch under the default schedule (seed < 0) or a seeded one.
LaunchResult run_once(void (*kernel)(const Ctx&), bool broken, int seed) {
  emu::reset_device();
  if (seed < 0) {
    emu::clear_schedule_seed();
  } else {
    emu::set_schedule_seed(static_cast<std::uint64_t>(seed));
  }
  LaunchResult r;
  r.out.assign(std::size_t{kBlocks} * kThreads, -1);
  const Ctx ctx{broken, &r.out};
  ::testing::internal::CaptureStderr();
  r.launch_rc = emu::launch(nullptr, "broken_barrier_probe", {kBlocks, 1, 1}, {kThreads, 1, 1},
                            kThreads * sizeof(int), nullptr,
                            std::function<void()>([&ctx, kernel] { kernel(ctx); }));
  ::testing::internal::GetCapturedStderr();
  r.error = emu::get_last_error();
  r.diagnostic = emu::last_diagnostic();
  emu::clear_schedule_seed();
  emu::reset_device();
  return r;
}

struct Exploration {
  std::set<Out> results;          // distinct results of the completed launches
  int completed = 0;
  std::vector<std::string> deadlocks;  // diagnostics of failed launches
};

Exploration explore(void (*kernel)(const Ctx&), bool broken) {
  Exploration e;
  for (int seed = -1; seed < kSeeds; ++seed) {
    LaunchResult r = run_once(kernel, broken, seed);
    EXPECT_EQ(r.launch_rc, emu::Success);
    if (r.error == emu::Success) {
      e.results.insert(r.out);
      ++e.completed;
    } else {
      EXPECT_EQ(r.error, emu::ErrorLaunchFailure);
      e.deadlocks.push_back(r.diagnostic);
    }
  }
  return e;
}

enum class Caught { ScheduleDependentResult, Deadlock };

struct Case {
  const char* what;
  void (*kernel)(const Ctx&);
  Caught caught;
  std::vector<const char*> diagnostic;  // for Caught::Deadlock
};

const Case kCases[] = {
    {"missing barrier between a read and the overwrite", exchange_kernel,
     Caught::ScheduleDependentResult, {}},
    {"named barrier counting the readers only", too_small_count_kernel,
     Caught::ScheduleDependentResult, {}},
    {"consumers leave the loop before the named barrier", early_exit_kernel, Caught::Deadlock,
     {"deadlock in kernel 'broken_barrier_probe' block (",
      "wait at bar.sync on named barrier 1 (count 256, ",
      "threads 32-63 exited"}},
};

// Host-side expectation of the correct twins.
Out expected_result(void (*kernel)(const Ctx&)) {
  Out out(std::size_t{kBlocks} * kThreads);
  for (unsigned b = 0; b < kBlocks; ++b) {
    for (unsigned tt = 0; tt < kThreads; ++tt) {
      const int t = static_cast<int>(tt);
      std::int64_t v = 0;
      if (kernel == exchange_kernel) {
        const int x = 1000 * b + (t + 32) % kThreads + 1;
        const int y = -(1000 * static_cast<int>(b) + (t + 64) % kThreads + 1);
        v = std::int64_t{x} * 1000000 + y;
      } else if (kernel == too_small_count_kernel) {
        v = t < static_cast<int>(kHalf) ? 3 * ((t + static_cast<int>(kHalf)) ^ 1) + 1 : -1;
      } else {
        if (t < static_cast<int>(kHalf)) {
          for (int k = 0; k < kIterations; ++k) {
            if (!(k == 1 && t / 32 == 1)) v += 10 * (k + 1) + t;
          }
        }
      }
      out[b * kThreads + tt] = v;
    }
  }
  return out;
}

}  // namespace

TEST(ScheduleExploration, CorrectTwinsAreScheduleIndependent) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const Exploration e = explore(c.kernel, false);
    EXPECT_TRUE(e.deadlocks.empty()) << e.deadlocks.front();
    EXPECT_EQ(e.completed, kSeeds + 1);
    ASSERT_EQ(e.results.size(), 1u) << "the correct twin's result changes with the schedule";
    EXPECT_EQ(*e.results.begin(), expected_result(c.kernel));
  }
}

TEST(ScheduleExploration, BrokenBarriersAreCaught) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const Exploration e = explore(c.kernel, true);
    if (c.caught == Caught::ScheduleDependentResult) {
      EXPECT_TRUE(e.deadlocks.empty()) << e.deadlocks.front();
      EXPECT_GE(e.results.size(), 2u) << "the broken barrier gives one result under "
                                      << e.completed << " schedules";
    } else {
      // The detector must not depend on the schedule: every run reports it.
      EXPECT_EQ(e.completed, 0);
      ASSERT_EQ(e.deadlocks.size(), static_cast<std::size_t>(kSeeds + 1));
      for (const std::string& d : e.deadlocks) {
        for (const char* part : c.diagnostic) {
          EXPECT_NE(d.find(part), std::string::npos) << "missing: " << part << "\nin: " << d;
        }
      }
    }
  }
}

// The seed alone decides the schedule: the broken twin's result under one
// seed is the same on every repetition (a failing seed can be replayed).
TEST(ScheduleExploration, BrokenResultIsReproduciblePerSeed) {
  for (const Case& c : kCases) {
    if (c.caught != Caught::ScheduleDependentResult) continue;
    SCOPED_TRACE(c.what);
    for (int seed : {3, 17, 40}) {
      const LaunchResult a = run_once(c.kernel, true, seed);
      const LaunchResult b = run_once(c.kernel, true, seed);
      EXPECT_EQ(a.error, emu::Success);
      EXPECT_EQ(a.out, b.out) << "seed " << seed;
    }
  }
}
