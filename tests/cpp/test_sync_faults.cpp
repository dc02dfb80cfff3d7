// Synchronisation faults: spin-waits that a warp collective keeps alive,
// memory ordered between lanes by an operation that orders nothing, a warp
// arriving at a named barrier again before its previous phase completed, and
// a race behind a flag only some interleavings set first. One row per fault,
// each a faulty toy kernel and its correct twin; the twin runs clean under
// the default schedule and every CI seed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fault_table.h"
#include "schedule_seeds.h"
#include "velmar/platform/device.h"
#include "velmar_emu/runtime.h"
#include "velmar_emu/sm90.h"

namespace {
namespace emu = velmar::emu;
namespace dev = velmar::dev;
using velmar_test::ld;
using velmar_test::Outcome;
using velmar_test::S;
using velmar_test::st;
using velmar_test::tid;

Outcome run(unsigned threads, const std::function<void()>& body) {
  return velmar_test::run_launch("sync fault", threads, 4096, body);
}

int warp() { return tid() / 32; }

// Global flags, one per block.
alignas(16) uint32_t g_flag[2];
uint32_t* flag() { return &g_flag[dev::block_idx_x()]; }

constexpr uint32_t kFlag = 0, kData = 64;

struct Row {
  const char* fault;
  unsigned threads;
  std::function<void(bool faulty)> kernel;
  std::vector<std::string> report;  // substrings of the faulty twin's report
  int sites;                        // call sites of this file the report names
  bool seeded;                      // reported under some CI seed, not the default schedule
  std::vector<std::string> any;     // substrings of its report under any schedule
};

const char kFile[] = "tests/cpp/test_sync_faults.cpp:";
const char kSpin[] =
    "makes no progress: it passed 65536 synchronising primitives (last: ";
const char kWriterWaits[] =
    "  threads 32-63 (warp 1, lane 0 to warp 1, lane 31): waiting in bar.sync on barrier 0 (__syncthreads)";

const Row kRows[] = {
    {"spin on a shared flag with __syncwarp while the writer waits at a barrier", 64,
     [](bool faulty) {
       if (tid() == 0) st(kFlag, 0);
       dev::sync_threads();
       if (!faulty && tid() == 32) st(kFlag, 1);
       if (!faulty) dev::sync_threads();  // the twin: the write is ordered before the spin
       if (warp() == 0) {
         while (ld(kFlag) == 0) dev::sync_warp();
       }
       dev::sync_threads();
       if (faulty && tid() == 32) st(kFlag, 1);
     },
     {"thread 0 (warp 0, lane 0) makes no progress: it passed 65536 synchronising primitives (last: __syncwarp at "
      "tests/cpp/test_sync_faults.cpp:",
      ") while no thread of the block changed shared or global memory or completed a barrier",
      "  thread 0 (warp 0, lane 0): spinning, stopped here; last call: __syncwarp at ",
      "  threads 1-31 (warp 0, lane 1 to warp 0, lane 31): ",
      "  threads 32-63 (warp 1, lane 0 to warp 1, lane 31): waiting in bar.sync on barrier 0 (__syncthreads) (all "
      "live warps, 32 arrived; 1 of 2 live warps); last call: __syncthreads at tests/cpp/test_sync_faults.cpp:"},
     3, false, {kSpin, "): spinning, stopped here; last call: __syncwarp at ", kWriterWaits}},
    {"spin on a global flag with a shuffle while the writer waits at a barrier", 64,
     [](bool faulty) {
       if (tid() == 0) dev::st_global(flag(), 0u);
       dev::sync_threads();
       // The twin's writer stores while the warp spins, so the spin ends.
       if (!faulty && tid() == 32) dev::st_global(flag(), 1u);
       if (warp() == 0) {
         while (dev::shfl_idx(dev::ld_global(flag()), 0) == 0) {
         }
       }
       dev::sync_threads();
       if (faulty && tid() == 32) dev::st_global(flag(), 1u);
     },
     {"thread 0 (warp 0, lane 0) makes no progress: it passed 65536 synchronising primitives (last: shfl.sync.idx "
      "at tests/cpp/test_sync_faults.cpp:",
      "  threads 32-63 (warp 1, lane 0 to warp 1, lane 31): waiting in bar.sync on barrier 0 (__syncthreads)"},
     3, false, {kSpin, "): spinning, stopped here; last call: shfl.sync.idx at ", kWriterWaits}},
    {"a shuffle taken for __syncwarp between a lane's write and another lane's read", 32,
     [](bool faulty) {
       if (tid() == 0) st(kData, 7);
       if (faulty) {
         (void)dev::shfl_xor(tid(), 1);
       } else {
         dev::sync_warp();
       }
       if (tid() == 1) (void)ld(kData);
     },
     {"shared-memory race (read-after-write) on dynamic shared memory offset 0x40",
      "write by thread 0 (warp 0, lane 0)", "ld.shared by thread 1 (warp 0, lane 1)",
      "no barrier, __syncwarp or wait orders the two accesses"},
     2, false, {"shared-memory race", "thread 0 (warp 0, lane 0)", "thread 1 (warp 0, lane 1)"}},
    {"a broadcast shuffle taken for __syncwarp between a lane's write and the others' reads", 32,
     [](bool faulty) {
       if (tid() == 5) st(kData, 7);
       if (faulty) {
         (void)dev::shfl_idx(tid(), 5);
       } else {
         dev::sync_warp();
       }
       if (tid() == 9) (void)ld(kData);
     },
     {"shared-memory race (read-after-write) on dynamic shared memory offset 0x40",
      "write by thread 5 (warp 0, lane 5)", "ld.shared by thread 9 (warp 0, lane 9)"},
     2, false, {"shared-memory race", "thread 5 (warp 0, lane 5)", "thread 9 (warp 0, lane 9)"}},
    {"a producer arrives at a named barrier again before the consumers' bar.sync is ordered before it", 64,
     [](bool faulty) {
       if (warp() == 0) {  // consumers
         dev::named_barrier_sync(1, 64);
         if (!faulty) dev::named_barrier_arrive(2, 64);
         dev::named_barrier_sync(1, 64);
       } else {  // the producer
         dev::named_barrier_arrive(1, 64);
         if (!faulty) dev::named_barrier_sync(2, 64);  // the twin waits for the consumers' release
         dev::named_barrier_arrive(1, 64);
       }
     },
     {"warp 1 arrives again at named barrier 1 before the completion of its previous phase is ordered before it: "
      "bar.arrive at tests/cpp/test_sync_faults.cpp:",
      "by thread 32 (lane 0) does not happen after the arrival of thread 0 (warp 0) at "
      "tests/cpp/test_sync_faults.cpp:",
      "the phase its bar.arrive at tests/cpp/test_sync_faults.cpp:"},
     3, false, {"warp 1 arrives ", " at named barrier 1 before ", "bar.arrive at tests/cpp/test_sync_faults.cpp:"}},
    {"a race behind a flag that only some interleavings set first", 64,
     [](bool faulty) {
       if (tid() == 0) dev::st_global(flag(), 0u);
       if (tid() == 40) st(kData, 0);
       dev::sync_threads();
       // Thread 1 writes the word thread 40 reads only if thread 63 set the
       // flag first: never in the default order (ascending thread ids).
       if (tid() == 63) dev::st_global(flag(), 1u);
       if (tid() == 40) (void)ld(kData);
       if (!faulty) dev::sync_threads();  // the twin orders the write after the read
       if (tid() == 1 && dev::ld_global(flag()) == 1u) st(kData, 7);
       if (faulty) dev::sync_threads();
     },
     {"shared-memory race", "by thread 1 (warp 0, lane 1) at tests/cpp/test_sync_faults.cpp:",
      "by thread 40 (warp 1, lane 8) at tests/cpp/test_sync_faults.cpp:"},
     2, true, {"shared-memory race", "thread 1 (warp 0, lane 1)", "thread 40 (warp 1, lane 8)"}},
};

void expect_report(const Outcome& bad, const std::vector<std::string>& report, int sites) {
  velmar_test::expect_report(bad, emu::ErrorLaunchFailure, report, kFile, sites);
}

class SyncFault : public ::testing::TestWithParam<Row> {};

TEST_P(SyncFault, ReportedUnderTheDefaultScheduleAndTheTwinRunsClean) {
  const Row& row = GetParam();
  const Outcome twin = run(row.threads, [&] { row.kernel(false); });
  EXPECT_EQ(twin.error, emu::Success) << twin.diag;
  if (row.seeded) GTEST_SKIP() << "the default schedule does not take the faulty path; see the CI seeds";
  ::testing::internal::CaptureStderr();
  const Outcome bad = run(row.threads, [&] { row.kernel(true); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  RecordProperty("report", bad.diag);
  expect_report(bad, row.report, row.sites);
  EXPECT_NE(err.find(bad.diag), std::string::npos) << "the report is printed";
}

// Under every CI seed the twin runs clean and the faulty kernel fails its
// launch; a schedule-dependent row is reported, with its text, under at
// least one seed.
TEST_P(SyncFault, ReportedUnderTheCiSeedsAndTheTwinRunsClean) {
  const Row& row = GetParam();
  int reported = 0;
  for (const std::uint64_t seed : velmar_test::ci_seeds()) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    emu::set_schedule_seed(seed);
    const Outcome twin = run(row.threads, [&] { row.kernel(false); });
    EXPECT_EQ(twin.error, emu::Success) << twin.diag;
    ::testing::internal::CaptureStderr();
    const Outcome bad = run(row.threads, [&] { row.kernel(true); });
    (void)::testing::internal::GetCapturedStderr();
    emu::clear_schedule_seed();
    if (!row.seeded || bad.error != emu::Success) {
      ++reported;
      expect_report(bad, row.any, row.sites);
    }
  }
  if (row.seeded) EXPECT_GT(reported, 0) << "no CI seed took the path with the fault";
  RecordProperty("seeds_reporting", reported);
}

INSTANTIATE_TEST_SUITE_P(Rows, SyncFault, ::testing::ValuesIn(kRows), velmar_test::row_name<Row>);

// Each barrier fault obeys the divergence switch: with it off the launch
// runs through (what the hardware does is undefined), with every check on
// it fails with its report.
TEST(SyncFaultSwitches, BarrierMisuseIsADivergenceFault) {
  struct Case {
    const char* what;
    unsigned threads;
    std::function<void()> kernel;
    const char* report;
  };
  const Case cases[] = {
      {"warps disagree on a barrier's thread count", 128, [] { dev::named_barrier_sync(1, tid() < 32 ? 128 : 64); },
       "warps disagree on the thread count of named barrier 1 in one generation: warp 1 uses count 64, earlier "
       "warps count 128"},
      {"lanes disagree on a barrier's thread count", 64, [] { dev::named_barrier_sync(2, tid() % 32 < 8 ? 64 : 32); },
       "lanes of warp 0 diverge at named barrier 2"},
      {"a warp arrives twice in one generation", 64,
       [] {
         if (warp() == 0) {
           dev::named_barrier_arrive(4, 64);
           dev::named_barrier_arrive(4, 64);
         }
       },
       "warp 0 arrives twice at named barrier 4 before it completes (undefined): bar.arrive at "
       "tests/cpp/test_sync_faults.cpp:"},
      {"a warpgroup thread exited before wgmma.wait_group", 128,
       [] {
         if (tid() == 127) return;
         dev::wgmma_wait<0>();
       },
       "wgmma.wait_group: thread 127 of the warpgroup has exited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStderr();
    const Outcome on = run(c.threads, c.kernel);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(on.error, emu::ErrorLaunchFailure);
    EXPECT_NE(on.diag.find(c.report), std::string::npos) << on.diag;
    ::setenv("VELMAR_EMULATED_CHECKS", "-divergence", 1);
    const Outcome off = run(c.threads, c.kernel);
    ::unsetenv("VELMAR_EMULATED_CHECKS");
    EXPECT_EQ(off.error, emu::Success) << off.diag;
  }
}

// The watchdog stops a warp that spins with a collective in its loop once
// its limit passes (here before the 65536-primitive budget would), naming
// what the spin lacks.
TEST(SyncFaultWatchdog, ACollectiveSpinIsStoppedByTheWatchdog) {
  ::setenv("VELMAR_EMULATED_WATCHDOG_SECONDS", "0.01", 1);
  ::testing::internal::CaptureStderr();
  const Outcome bad = run(64, [] {
    if (tid() == 0) st(kFlag, 0);
    dev::sync_threads();
    if (warp() == 0) {
      for (int i = 0;; ++i) {
        if (ld(kFlag) != 0) break;
        dev::sync_warp();
        // Slow enough that the watchdog's limit passes first.
        if (i % 64 == 63) {
          const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
          while (std::chrono::steady_clock::now() < until) {
          }
        }
      }
    }
    dev::sync_threads();
  });
  (void)::testing::internal::GetCapturedStderr();
  ::unsetenv("VELMAR_EMULATED_WATCHDOG_SECONDS");
  EXPECT_EQ(bad.error, emu::ErrorLaunchFailure);
  for (const std::string e :
       {"watchdog: thread ", " makes no progress: it kept calling into the emulator (last: ",
        " (VELMAR_EMULATED_WATCHDOG_SECONDS) while no thread of the block changed shared or global memory or "
        "completed a barrier\n",
        "  threads 32-63 (warp 1, lane 0 to warp 1, lane 31): waiting in bar.sync on barrier 0 (__syncthreads)"}) {
    EXPECT_NE(bad.diag.find(e), std::string::npos) << "missing: " << e << "\nin: " << bad.diag;
  }
}

}  // namespace
