// Tests of the emulator's runtime stand-in and execution engine: launch
// validation and sticky errors, shared storage, barriers, warp collectives,
// the deadlock detector and the seeded schedule.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "velmar_emu/device.h"
#include "velmar_emu/runtime.h"

namespace emu = velmar::emu;

namespace {

// Launches body under the fixed name "test_kernel", which the deadlock test looks for in its
// diagnostic. The tests read their captured counters right after this returns, so they rely on the
// launch having finished by then. A null func means no attribute was set for the launch; only the
// configuration test passes a key of its own.
template <class F>
int run(emu::dim3_t grid, emu::dim3_t block, F&& body, std::size_t smem = 0,
        const void* func = nullptr) {
  return emu::launch(func, "test_kernel", grid, block, smem, nullptr, std::function<void()>(body));
}

// Every test starts and ends with a clean error state.
class Engine : public ::testing::Test {
 protected:
  // A fault stays in force until reset_device(), and a seed until it is cleared. Without both
  // calls one failing test would make the launches of the next one fail, or run them in a permuted
  // order.
  void SetUp() override {
    emu::reset_device();
    emu::clear_schedule_seed();
  }
  void TearDown() override {
    emu::reset_device();
    emu::clear_schedule_seed();
  }
};

// The x index alone identifies a thread because the kernels that call this run in blocks of shape
// {n, 1, 1}.
unsigned tid() { return emu::thread_idx_x(); }

}  // namespace

// ---- runtime stand-in -------------------------------------------------------

TEST(Runtime, ErrorTextsAreTheCudaRuntimes) {
  // The last row is a code outside the list and checks the fallback text.
  const std::pair<int, const char*> cases[] = {
      {emu::Success, "no error"},
      {emu::ErrorInvalidValue, "invalid argument"},
      {emu::ErrorInvalidConfiguration, "invalid configuration argument"},
      {emu::ErrorInvalidDeviceFunction, "invalid device function"},
      {emu::ErrorInvalidDevice, "invalid device ordinal"},
      {emu::ErrorIllegalAddress, "an illegal memory access was encountered"},
      {emu::ErrorLaunchOutOfResources, "too many resources requested for launch"},
      {emu::ErrorAssert, "device-side assert triggered"},
      {emu::ErrorIllegalInstruction, "an illegal instruction was encountered"},
      {emu::ErrorMisalignedAddress, "misaligned address"},
      {emu::ErrorLaunchFailure, "unspecified launch failure"},
      {12345, "unrecognized error code"},
  };
  for (const auto& [code, text] : cases) EXPECT_STREQ(emu::error_string(code), text) << code;
}

TEST(Runtime, DeviceAndGuard) {
  const emu::DeviceProperties& p = emu::device_properties();
  EXPECT_EQ(p.major, 9);
  EXPECT_EQ(p.minor, 0);
  EXPECT_EQ(p.shared_mem_per_block_optin, 232448u);
  EXPECT_EQ(emu::current_device(), 0);
  {
    emu::DeviceGuard g(0);
    EXPECT_EQ(emu::current_device(), 0);
  }
  EXPECT_EQ(emu::current_device(), 0);
  // Clears whatever earlier tests left, so that the error read below can only come from
  // set_current_device(1).
  emu::reset_device();
  // Only ordinal 0 is accepted. The refused call leaves the current device alone and records an
  // error that the first get_last_error() returns and clears, unlike a fault in a kernel.
  emu::set_current_device(1);
  EXPECT_EQ(emu::get_last_error(), emu::ErrorInvalidDevice);
  EXPECT_EQ(emu::current_device(), 0);
  EXPECT_EQ(emu::get_last_error(), emu::Success);
}

TEST_F(Engine, LaunchConfigurationErrors) {
  // Only the address counts: it is the key under which func_set_max_dynamic_smem stores the limit
  // and launch looks it up.
  static const char kFunc = 0;  // identifies the "function" whose attribute is set
  struct Case {
    const char* what;
    emu::dim3_t grid, block;
    std::size_t smem;
    int attribute;  // -1: never set
    int expected;
  };
  // The limits are tested on both sides: 49152 bytes pass and 49153 do not, and 1024 threads pass
  // while 1025 do not. The row with an empty block and 1 MiB of shared memory breaks two rules at
  // once and fixes which error wins.
  const Case cases[] = {
      {"empty grid", {0, 1, 1}, {32, 1, 1}, 0, -1, emu::ErrorInvalidConfiguration},
      {"empty grid z", {1, 1, 0}, {32, 1, 1}, 0, -1, emu::ErrorInvalidConfiguration},
      {"empty block", {1, 1, 1}, {0, 1, 1}, 0, -1, emu::ErrorInvalidConfiguration},
      {"1025 threads", {1, 1, 1}, {1025, 1, 1}, 0, -1, emu::ErrorInvalidConfiguration},
      {"2048 threads in 3-D", {1, 1, 1}, {32, 32, 2}, 0, -1, emu::ErrorInvalidConfiguration},
      {"empty block beats smem", {1, 1, 1}, {0, 1, 1}, 1 << 20, -1, emu::ErrorInvalidConfiguration},
      {"smem over default 48 KiB", {1, 1, 1}, {32, 1, 1}, 49153, -1, emu::ErrorInvalidValue},
      {"smem at default 48 KiB", {1, 1, 1}, {32, 1, 1}, 49152, -1, emu::Success},
      {"smem over attribute", {1, 1, 1}, {32, 1, 1}, 60001, 60000, emu::ErrorInvalidValue},
      {"smem at 227 KiB attribute", {2, 1, 1}, {1024, 1, 1}, 232448, 232448, emu::Success},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.attribute >= 0) {
      ASSERT_EQ(emu::func_set_max_dynamic_smem(&kFunc, c.attribute), emu::Success);
    } else {
      // All rows share kFunc, so a row without a limit of its own puts the 49152 default back.
      // Otherwise its result could depend on a limit set by an earlier row.
      ASSERT_EQ(emu::func_set_max_dynamic_smem(&kFunc, 49152), emu::Success);
    }
    std::atomic<int> ran{0};
    const int rc = run(c.grid, c.block, [&] { ran.fetch_add(1); }, c.smem, &kFunc);
    EXPECT_EQ(rc, c.expected);
    // The first factor is widened to 64 bits so the whole product is computed in 64 bits. The last
    // row gives 2 blocks of 1024 threads, 2048 in all.
    const std::uint64_t threads = std::uint64_t{c.grid.x} * c.grid.y * c.grid.z * c.block.x *
                                  c.block.y * c.block.z;
    // A rejected launch must not run the body even once, so the counter has to stay at zero.
    EXPECT_EQ(ran.load(), c.expected == emu::Success ? static_cast<int>(threads) : 0);
    // A configuration error is returned once, then cleared.
    EXPECT_EQ(emu::peek_at_last_error(), c.expected);
    // The peek above leaves the error in place, this call takes it, and the next one finds
    // nothing.
    EXPECT_EQ(emu::get_last_error(), c.expected);
    EXPECT_EQ(emu::get_last_error(), emu::Success);
  }
  // One byte more than the 232448 that device_properties() reports as the opt-in maximum. Like a
  // bad launch, a bad limit is also recorded as an error that is returned once.
  EXPECT_EQ(emu::func_set_max_dynamic_smem(&kFunc, 232449), emu::ErrorInvalidValue);
  EXPECT_EQ(emu::get_last_error(), emu::ErrorInvalidValue);
  EXPECT_EQ(emu::func_set_max_dynamic_smem(&kFunc, -1), emu::ErrorInvalidValue);
  EXPECT_EQ(emu::get_last_error(), emu::ErrorInvalidValue);
  EXPECT_EQ(emu::get_last_error(), emu::Success);
}

// A trap makes ErrorLaunchFailure sticky: every later query and launch sees
// it until reset_device(); the trapping grid stops and its fibers unwind.
TEST_F(Engine, TrapIsStickyUntilReset) {
  static const char kFunc = 0;
  // The destructor counts threads whose stack is unwound, which shows that a kernel's local
  // objects are destroyed even when its thread never returns normally.
  struct Guard {
    std::atomic<int>* n;
    ~Guard() { n->fetch_add(1); }
  };
  std::atomic<int> unwound{0}, finished{0};
  ::testing::internal::CaptureStderr();
  const int rc = run({1, 1, 1}, {64, 1, 1}, [&] {
    Guard g{&unwound};
    emu::syncthreads();
    // The trap sits between two barriers, so no thread can pass the second one: it would need
    // thread 40 to arrive.
    if (tid() == 40) emu::trap();
    emu::syncthreads();
    finished.fetch_add(1);
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, emu::Success);  // faults surface at the next runtime call
  EXPECT_EQ(err, "");           // a trap prints nothing of its own
  // Threads waiting at the second barrier and threads not yet resumed from
  // the first all unwind; none gets past the trap.
  EXPECT_EQ(unwound.load(), 64);
  EXPECT_EQ(finished.load(), 0);
  EXPECT_NE(emu::last_diagnostic().find("block (0, 0, 0) thread 40: trap"), std::string::npos)
      << emu::last_diagnostic();
  // Reading twice shows that get_last_error() does not clear this error, as it does for a
  // configuration error.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(emu::get_last_error(), emu::ErrorLaunchFailure);
    EXPECT_EQ(emu::peek_at_last_error(), emu::ErrorLaunchFailure);
  }
  bool ran = false;
  // The launch itself returns the old fault and the body is not run, so a caller cannot mistake
  // stale results for new ones.
  EXPECT_EQ(run({1, 1, 1}, {32, 1, 1}, [&] { ran = true; }), emu::ErrorLaunchFailure);
  EXPECT_FALSE(ran);
  EXPECT_EQ(emu::func_set_max_dynamic_smem(&kFunc, 1024), emu::ErrorLaunchFailure);
  // A configuration error does not replace the sticky one.
  EXPECT_EQ(run({0, 1, 1}, {32, 1, 1}, [] {}), emu::ErrorLaunchFailure);
  EXPECT_EQ(emu::get_last_error(), emu::ErrorLaunchFailure);

  // The reset drops both the error and the diagnostic text, after which the same launch that was
  // refused above runs.
  emu::reset_device();
  EXPECT_EQ(emu::get_last_error(), emu::Success);
  EXPECT_EQ(emu::last_diagnostic(), "");
  EXPECT_EQ(run({1, 1, 1}, {32, 1, 1}, [&] { ran = true; }), emu::Success);
  EXPECT_TRUE(ran);
  EXPECT_EQ(emu::get_last_error(), emu::Success);
}

// Every thread of a block reaches a block-uniform trap of its own (so each
// prints a failing assertion); a thread that waits for a trapped one
// unwinds, without a deadlock report.
TEST_F(Engine, TrapLetsTheBlockRunUpToItsWaits) {
  // The split at 48 cuts through warp 1: lanes 0 to 15 of it trap and lanes 16 to 31 wait. All 48
  // traps must be reached, although the first one already dooms the grid.
  std::atomic<int> reached{0}, past_barrier{0};
  ::testing::internal::CaptureStderr();
  run({1, 1, 1}, {64, 1, 1}, [&] {
    if (tid() < 48) {
      reached.fetch_add(1);
      emu::trap();
    }
    emu::syncthreads();  // threads 48..63 wait for the trapped ones
    past_barrier.fetch_add(1);
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(emu::get_last_error(), emu::ErrorLaunchFailure);
  EXPECT_EQ(err, "");
  EXPECT_EQ(emu::last_diagnostic().find("deadlock"), std::string::npos) << emu::last_diagnostic();
  // Without a seed the threads run in ascending order, so thread 0 traps first. Its message must
  // still be there after the 47 traps that follow.
  EXPECT_NE(emu::last_diagnostic().find("thread 0: trap"), std::string::npos) << emu::last_diagnostic();
  EXPECT_EQ(reached.load(), 48);
  EXPECT_EQ(past_barrier.load(), 0);
  emu::reset_device();
}

// ---- shared storage --------------------------------------------------------

TEST_F(Engine, StaticSharedIsPerBlock) {
  constexpr unsigned kThreads = 64, kBlocks = 48;
  struct Seen {
    const void* ptr;
    std::thread::id worker;
    bool garbage_before_write;
    bool consistent;
  };
  // One record per thread of the grid. Each thread writes only its own element, so blocks running
  // on different workers need no lock.
  std::vector<Seen> seen(kBlocks * kThreads);
  ASSERT_EQ(run({kBlocks, 1, 1}, {kThreads, 1, 1}, [&] {
              // The slot is one static object for all blocks and only describes size and
              // alignment. static_shared() turns it into the storage of the block that is running.
              static emu::StaticSharedSlot slot(sizeof(std::uint32_t[kThreads]), 16);
              auto* s = static_cast<std::uint32_t*>(emu::static_shared(slot));
              const unsigned t = tid(), b = emu::block_idx_x();
              Seen& me = seen[b * kThreads + t];
              me.ptr = s;
              me.worker = std::this_thread::get_id();
              // Storage is filled with ones before a block sees it. A thread may check only its
              // own word here, because others may already have written theirs; after a block has
              // reused the storage, a missing refill would show up as the old value.
              me.garbage_before_write = s[t] == 0xFFFFFFFFu;
              s[t] = b * 1000 + t;
              emu::syncthreads();
              bool ok = true;
              // The value names block and thread: thread 5 of block 2 writes 2005. With 64 threads
              // per block the ranges do not overlap, so a word written by another block is
              // noticed.
              for (unsigned i = 0; i < kThreads; ++i) ok &= s[i] == b * 1000 + i;
              me.consistent = ok;
            }),
            emu::Success);
  ASSERT_EQ(emu::get_last_error(), emu::Success);
  // One worker may hand the same address to blocks it runs one after the other, which is fine.
  // Grouping by worker keeps that reuse apart from sharing between blocks that run at the same
  // time.
  std::map<std::thread::id, std::set<const void*>> per_worker;
  for (unsigned b = 0; b < kBlocks; ++b) {
    for (unsigned t = 0; t < kThreads; ++t) {
      const Seen& s = seen[b * kThreads + t];
      EXPECT_EQ(s.ptr, seen[b * kThreads].ptr) << "block " << b << " thread " << t;
      EXPECT_TRUE(s.garbage_before_write) << "block " << b << " thread " << t;
      EXPECT_TRUE(s.consistent) << "block " << b << " thread " << t;
    }
    per_worker[seen[b * kThreads].worker].insert(seen[b * kThreads].ptr);
  }
  // Blocks that ran at the same time (on different workers) had different objects.
  std::set<const void*> all;
  std::size_t total = 0;
  for (const auto& [w, ptrs] : per_worker) {
    all.insert(ptrs.begin(), ptrs.end());
    total += ptrs.size();
  }
  // total counts each address once per worker and all counts it once overall. The two differ as
  // soon as one address was used by two workers.
  EXPECT_EQ(all.size(), total);
}

// Kernel locals live on the thread's own fiber stack and survive switches.
TEST_F(Engine, LocalsSurviveSwitches) {
  std::atomic<int> bad{0};
  ASSERT_EQ(run({2, 1, 1}, {256, 1, 1}, [&] {
              // volatile makes the compiler perform every store and load, so the second loop
              // really reads the stack again. The largest value is 255 * 4096 + 4095 = 1048575,
              // which a float holds exactly.
              volatile float local[4096];  // 16 KiB per thread
              const unsigned t = tid();
              for (int i = 0; i < 4096; ++i) local[i] = static_cast<float>(t * 4096 + i);
              emu::syncthreads();
              // A barrier, a shuffle and another barrier each make the thread wait while others
              // run on their own stacks, so both kinds of wait are covered.
              emu::shfl_xor_b32(t, 1);
              emu::syncthreads();
              for (int i = 0; i < 4096; ++i) {
                if (local[i] != static_cast<float>(t * 4096 + i)) bad++;
              }
            }),
            emu::Success);
  EXPECT_EQ(emu::get_last_error(), emu::Success);
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(Engine, DynamicSharedWindow) {
  constexpr std::size_t kBytes = 1000;
  std::atomic<int> bad{0};
  std::mutex m;
  std::set<std::uint32_t> bases;
  ASSERT_EQ(run({4, 1, 1}, {64, 1, 1}, [&] {
              unsigned char* w = emu::smem_window();
              const std::uint32_t base = emu::smem_dynamic_base();
              const unsigned t = tid();
              // One thread per block reports the base. The lock is needed because blocks may run
              // on several workers at once.
              if (t == 0) {
                std::lock_guard<std::mutex> lock(m);
                bases.insert(base);
              }
              // A non-zero, 1024-aligned base; the window ends with the dynamic bytes.
              if (base == 0 || base % 1024 != 0) bad++;
              if (reinterpret_cast<std::uintptr_t>(w + base) % 1024 != 0) bad++;
              if (emu::smem_window_bytes() != base + kBytes) bad++;
              if (static_cast<unsigned char*>(emu::smem_at(base, kBytes)) != w + base) bad++;
              // Each thread owns one 4-byte word, so 64 threads use the first 256 of the 1000
              // bytes.
              const std::uint32_t mine = base + 4 * t;
              // Read before the barrier and only from the thread's own word, which nobody else
              // writes, so the fill pattern must still be there.
              if (*static_cast<std::uint32_t*>(emu::smem_at(mine, 4)) != 0xFFFFFFFFu) bad++;  // NaN fill
              const std::uint32_t v = t * 7 + emu::block_idx_x();
              emu::smem_store(mine, &v, 4);
              emu::syncthreads();
              // Reads a word written by another thread, wrapping at the end: thread 60 reads word
              // 1 and expects 7 plus the block index. The barrier before it makes sure that word
              // has been stored.
              const unsigned o = (t + 5) % 64;
              std::uint32_t got = 0;
              emu::smem_load(base + 4 * o, &got, 4);
              if (got != o * 7 + emu::block_idx_x()) bad++;
            },
            kBytes),
            emu::Success);
  EXPECT_EQ(emu::get_last_error(), emu::Success);
  EXPECT_EQ(bad.load(), 0);
  // Four blocks have to show at least two different bases, so a kernel cannot get by with an
  // address it saw in another block.
  EXPECT_GT(bases.size(), 1u) << "the base is chosen per block";
}

TEST_F(Engine, ModelStatePerBlockAndThread) {
  static const char kKey = 0;
  // Static, so that the destroy lambda below can count without a capture and still convert to a
  // plain function pointer. It keeps its value between runs of the test and is therefore zeroed
  // first.
  static std::atomic<int> destroyed{0};
  destroyed = 0;
  std::atomic<int> bad{0};
  ASSERT_EQ(run({3, 1, 1}, {64, 1, 1}, [&] {
              auto destroy = [](void*) { destroyed++; };
              auto* blk = static_cast<int*>(emu::block_state(&kKey, sizeof(int) * 2, destroy));
              auto* thr = static_cast<int*>(emu::thread_state(&kKey, sizeof(int), destroy));
              if (*thr != 0) bad++;  // created zeroed
              *thr = static_cast<int>(tid()) + 1;
              // All 64 threads add to the same object. The count of 64 after the barrier shows
              // both that the block has just one and that it started at zero.
              __atomic_add_fetch(blk, 1, __ATOMIC_RELAXED);
              emu::syncthreads();
              if (*blk != 64) bad++;
              // Asking again with the same key returns the existing object with its contents, even
              // after the thread has been switched out at the barrier.
              if (emu::thread_state(&kKey, sizeof(int), destroy) != thr ||
                  *thr != static_cast<int>(tid()) + 1)
                bad++;
              if (emu::block_state(&kKey, sizeof(int) * 2, destroy) != blk) bad++;
            }),
            emu::Success);
  EXPECT_EQ(emu::get_last_error(), emu::Success);
  EXPECT_EQ(bad.load(), 0);
  // 3 * 64 thread objects and 3 block objects make 195. Every thread asks twice for each state, so
  // a higher count would mean that a repeated request created a new object.
  EXPECT_EQ(destroyed.load(), 3 * 64 + 3);
}

// ---- barriers ----------------------------------------------------------------

TEST_F(Engine, SyncthreadsOrdersPhases) {
  // Seed 0 stands for the default order here and is not passed on. It has to come first, since the
  // later seeds stay set.
  for (std::uint64_t seed : {0ull, 1ull, 2ull, 99ull}) {
    if (seed != 0) emu::set_schedule_seed(seed);
    std::atomic<int> bad{0};
    ASSERT_EQ(run({3, 1, 1}, {256, 1, 1}, [&] {
                static emu::StaticSharedSlot slot(sizeof(int[256]), 4);
                int* s = static_cast<int*>(emu::static_shared(slot));
                const int t = static_cast<int>(tid());
                s[t] = 3 * t;
                emu::syncthreads();
                const int got = s[255 - t];
                // Without this barrier a thread could overwrite its word before its mirror thread
                // has read it. Traced for thread 10: it reads 3 * 245 = 735 from thread 245,
                // stores 736, and then finds 3 * 10 + 1 = 31 in word 245.
                emu::syncthreads();
                s[t] = got + 1;
                emu::syncthreads();
                if (got != 3 * (255 - t) || s[255 - t] != 3 * t + 1) bad++;
              }),
              emu::Success);
    EXPECT_EQ(emu::get_last_error(), emu::Success) << emu::last_diagnostic();
    EXPECT_EQ(bad.load(), 0) << "seed " << seed;
  }
}

// Threads that returned early are not waited for by __syncthreads: a warp
// arrives once its live lanes arrive, fully exited warps are not expected.
TEST_F(Engine, SyncthreadsWithEarlyReturns) {
  struct Case {
    const char* what;
    unsigned threads;
    bool (*exits)(unsigned t);
  };
  const Case cases[] = {
      {"whole warps exit", 128, [](unsigned t) { return t >= 64; }},
      {"upper half of every warp exits", 128, [](unsigned t) { return t % 32 >= 16; }},
      {"one thread exits", 96, [](unsigned t) { return t == 0; }},
      {"all but one thread exit", 96, [](unsigned t) { return t != 70; }},
      {"partial last warp, odd size", 65, [](unsigned t) { return t % 3 == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> bad{0}, passed{0};
    ASSERT_EQ(run({2, 1, 1}, {c.threads, 1, 1}, [&] {
                static emu::StaticSharedSlot slot(sizeof(int[1024]), 4);
                int* s = static_cast<int*>(emu::static_shared(slot));
                const unsigned t = tid();
                // Written before the early return, so an exited thread leaves -1 behind and a live
                // one replaces it. The check after the barrier can then tell who took part.
                s[t] = -1;
                if (c.exits(t)) return;
                s[t] = static_cast<int>(t);
                emu::syncthreads();
                for (unsigned i = 0; i < c.threads; ++i) {
                  if (s[i] != (c.exits(i) ? -1 : static_cast<int>(i))) bad++;
                }
                emu::syncthreads();
                passed++;
              }),
              emu::Success);
    EXPECT_EQ(emu::get_last_error(), emu::Success) << emu::last_diagnostic();
    EXPECT_EQ(bad.load(), 0);
    unsigned live = 0;
    for (unsigned t = 0; t < c.threads; ++t) live += !c.exits(t);
    // Two blocks run, hence the factor. In the 65-thread case 22 threads exit and 43 stay, among
    // them thread 64, the only lane of its warp, so 86 must pass both barriers.
    EXPECT_EQ(passed.load(), static_cast<int>(2 * live));
  }
}

// Named barriers with counts 64 and 128 synchronise disjoint groups of warps
// independently, repeatedly (generations re-arm).
TEST_F(Engine, NamedBarrierGroups) {
  std::atomic<int> bad{0};
  ASSERT_EQ(run({2, 1, 1}, {256, 1, 1}, [&] {
              static emu::StaticSharedSlot slot(sizeof(int[256]), 4);
              int* s = static_cast<int*>(emu::static_shared(slot));
              const unsigned t = tid();
              // warps 0-1: barrier 1 (64); warps 2-5: barrier 2 (128); warps 6-7 exit.
              if (t >= 192) return;
              const bool first = t < 64;
              // The count handed to bar_sync is the number of threads in the group, 64 or 128, and
              // not the size of the block. The 64 threads of warps 6 and 7 are in neither.
              const unsigned base = first ? 0 : 64, size = first ? 64 : 128;
              for (int round = 0; round < 3; ++round) {
                s[t] = round * 1000 + static_cast<int>(t);
                emu::bar_sync(first ? 1 : 2, static_cast<int>(size));
                // An offset of 33 within the group pairs threads of different warps, for example
                // 40 with 9 and 64 with 97. Lane 31 of a group's last warp wraps to a lane of its
                // own warp.
                const unsigned partner = base + (t - base + 33) % size;
                if (s[partner] != round * 1000 + static_cast<int>(partner)) bad++;
                // Keeps a fast thread from storing the next round's value before its partner has
                // checked this one. The factor 1000 on the round makes a value from the wrong
                // round visible.
                emu::bar_sync(first ? 1 : 2, static_cast<int>(size));
              }
            }),
            emu::Success);
  EXPECT_EQ(emu::get_last_error(), emu::Success) << emu::last_diagnostic();
  EXPECT_EQ(bad.load(), 0);
}

// Producer warps signal with bar.arrive and consumers wait with bar.sync; the
// reverse barrier lets producers reuse the buffer.
TEST_F(Engine, ArriveWithoutWaitProducerConsumer) {
  constexpr int kRounds = 5;
  for (std::uint64_t seed : {0ull, 3ull, 4ull}) {
    if (seed != 0) emu::set_schedule_seed(seed);
    std::atomic<int> bad{0}, consumed{0};
    ASSERT_EQ(run({2, 1, 1}, {128, 1, 1}, [&] {
                static emu::StaticSharedSlot slot(sizeof(int[64]), 4);
                int* buf = static_cast<int*>(emu::static_shared(slot));
                const unsigned t = tid();
                if (t < 64) {  // producers: warps 0-1
                  for (int r = 0; r < kRounds; ++r) {
                    // The first round skips the wait because the buffer is still free and no
                    // consumer has signalled yet.
                    if (r > 0) emu::bar_sync(2, 128);  // consumers are done with the buffer
                    buf[t] = r * 100 + static_cast<int>(t);
                    // The 128 of barrier 1 is made up of 64 producers that arrive and 64 consumers
                    // that sync. The producers go on at once and next stop at barrier 2.
                    emu::bar_arrive(1, 128);
                  }
                } else {  // consumers: warps 2-3
                  for (int r = 0; r < kRounds; ++r) {
                    emu::bar_sync(1, 128);
                    // Mirrors the index into the producers' half: consumer 64 reads word 63 and
                    // consumer 127 reads word 0.
                    const unsigned src = 127 - t;
                    if (buf[src] != r * 100 + static_cast<int>(src)) bad++;
                    consumed++;
                    // Left out after the last round, since the producers wait at barrier 2 only
                    // before rounds 1 to 4. Each arrival thus has a matching wait.
                    if (r + 1 < kRounds) emu::bar_arrive(2, 128);
                  }
                }
              }),
              emu::Success);
    EXPECT_EQ(emu::get_last_error(), emu::Success) << emu::last_diagnostic();
    EXPECT_EQ(bad.load(), 0) << "seed " << seed;
    EXPECT_EQ(consumed.load(), 2 * 64 * kRounds);
  }
  // Had bar.arrive waited for barrier 1 to complete, the producers could not
  // reach barrier 2, which the consumers need before they reach barrier 1.
  std::atomic<int> passed{0};
  ASSERT_EQ(run({1, 1, 1}, {128, 1, 1}, [&] {
              if (tid() < 64) {
                emu::bar_arrive(1, 128);
                emu::bar_sync(2, 128);
              } else {
                emu::bar_sync(2, 128);
                emu::bar_sync(1, 128);
              }
              passed++;
            }),
            emu::Success);
  EXPECT_EQ(emu::get_last_error(), emu::Success) << emu::last_diagnostic();
  EXPECT_EQ(passed.load(), 128);
}

// ---- warp collectives ----------------------------------------------------------

TEST_F(Engine, Shuffles) {
  struct Case {
    bool xor_mode;
    int arg;
    int (*src)(int lane);
  };
  // The last rows use arguments outside 0 to 31, of which only the low five bits count: 35 acts as
  // 3 and -1 as 31.
  const Case cases[] = {
      {true, 1, [](int l) { return l ^ 1; }},    {true, 2, [](int l) { return l ^ 2; }},
      {true, 16, [](int l) { return l ^ 16; }},  {true, 31, [](int l) { return l ^ 31; }},
      {true, 0, [](int l) { return l; }},        {true, 35, [](int l) { return l ^ 3; }},
      {false, 0, [](int) { return 0; }},         {false, 5, [](int) { return 5; }},
      {false, 31, [](int) { return 31; }},       {false, 35, [](int) { return 3; }},
      {false, -1, [](int) { return 31; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.xor_mode ? "xor " : "idx ") + std::to_string(c.arg));
    std::vector<std::uint32_t> out(2 * 96, 0);
    ASSERT_EQ(run({2, 1, 1}, {96, 1, 1}, [&] {
                const unsigned t = tid();
                // The value identifies its writer. For 96 threads t * 7 + 1 is at most 666, below
                // the block step of 0x1000, so a value from the wrong lane, warp or block cannot
                // match.
                const std::uint32_t v = 0x1000u * emu::block_idx_x() + t * 7 + 1;
                out[emu::block_idx_x() * 96 + t] =
                    c.xor_mode ? emu::shfl_xor_b32(v, c.arg) : emu::shfl_idx_b32(v, c.arg);
              }),
              emu::Success);
    ASSERT_EQ(emu::get_last_error(), emu::Success) << emu::last_diagnostic();
    for (unsigned b = 0; b < 2; ++b) {
      for (unsigned t = 0; t < 96; ++t) {
        // Rounds down to the first thread of the warp and adds the source lane. Thread 70 with xor
        // 1 has warp start 64 and lane 6, so it must receive the value of thread 71.
        const unsigned src = t / 32 * 32 + c.src(static_cast<int>(t % 32));
        EXPECT_EQ(out[b * 96 + t], 0x1000u * b + src * 7 + 1) << "block " << b << " thread " << t;
      }
    }
  }
}

TEST_F(Engine, ButterflyReductionAndExitedLanes) {
  std::vector<std::uint32_t> out(64, 0);
  // Lanes 20-31 of warp 0 have exited; the live lanes still exchange among
  // themselves (xor 1, 2, 4 stay below lane 20 for lanes 0-15).
  ASSERT_EQ(run({1, 1, 1}, {64, 1, 1}, [&] {
              const unsigned t = tid();
              if (t >= 20 && t < 32) return;
              std::uint32_t v = t;
              if (t < 16 || t >= 32) {
                // Each step adds the partner's partial sum, doubling the number of lanes covered.
                // Masks 1, 2, 4 and 8 gather lanes 0 to 15 of warp 0 and stay inside that range;
                // warp 1 is complete and needs mask 16 as well.
                for (int m = 1; m < (t < 32 ? 16 : 32); m <<= 1) v += emu::shfl_xor_b32(v, m);
              } else {
                // Lanes 16 to 19 are live, so the others' shuffles wait for them too. They join
                // all four with mask 0, which reads their own lane and so never touches an exited
                // one.
                for (int m = 1; m < 16; m <<= 1) emu::shfl_xor_b32(v, 0);
              }
              emu::syncwarp();
              out[t] = v;
            }),
            emu::Success);
  ASSERT_EQ(emu::get_last_error(), emu::Success) << emu::last_diagnostic();
  for (unsigned t = 0; t < 16; ++t) EXPECT_EQ(out[t], 120u) << t;  // sum 0..15
  for (unsigned t = 32; t < 64; ++t) EXPECT_EQ(out[t], 1520u) << t;  // sum 32..63
}

// The generic rendezvous: the last arriver's completion sees every live
// participant's slot (null for exited ones) before anyone resumes.
TEST_F(Engine, WarpgroupCollective) {
  struct Sum {
    // Each slot points at the local variable of one waiting thread, so writing through it is how a
    // result gets back. n is the full size of the warpgroup, 128, even when half of it has exited.
    static void complete(void* const* slots, int n, void* user) {
      auto* calls = static_cast<std::atomic<int>*>(user);
      calls->fetch_add(1);
      long total = 0;
      for (int i = 0; i < n; ++i) {
        if (slots[i] != nullptr) total += *static_cast<long*>(slots[i]);
      }
      // A second loop is needed because the slots are input and output at once: the total must be
      // finished before any of them is overwritten.
      for (int i = 0; i < n; ++i) {
        if (slots[i] != nullptr) *static_cast<long*>(slots[i]) = total * 1000 + n;
      }
    }
  };
  std::atomic<int> calls{0};
  std::vector<long> out(256, -1);
  ASSERT_EQ(run({1, 1, 1}, {256, 1, 1}, [&] {
              const unsigned t = tid();
              if (t >= 128 && t % 2 == 1) return;  // half of warpgroup 1 exits
              for (int r = 0; r < 2; ++r) {
                // Set again in each round, since the collective has replaced the previous value
                // with the result.
                long slot = t;
                emu::collective(emu::Scope::Warpgroup, "test.sum", &slot, &Sum::complete, &calls);
                out[t] = slot;
              }
            }),
            emu::Success);
  ASSERT_EQ(emu::get_last_error(), emu::Success) << emu::last_diagnostic();
  // Two warpgroups times two rounds. The completion runs once per rendezvous, not once per thread.
  EXPECT_EQ(calls.load(), 4);
  long even_sum = 0;
  for (long t = 128; t < 256; t += 2) even_sum += t;
  // The first group sums 0 to 127 to 8128 and gets 8128128. In the second only the 64 even threads
  // count, 12224 in total, so they get 12224128 and the exited ones keep -1.
  for (unsigned t = 0; t < 128; ++t) EXPECT_EQ(out[t], 127L * 128 / 2 * 1000 + 128) << t;
  for (unsigned t = 128; t < 256; ++t) EXPECT_EQ(out[t], t % 2 ? -1 : even_sum * 1000 + 128) << t;
}

// ---- failures: deadlocks and faults ------------------------------------------------

// Each kernel fails; the launch still returns success, the failure is sticky
// and its diagnostic names the barrier, the counts and who waits where.
TEST_F(Engine, DeadlocksAndFaults) {
  struct Case {
    const char* what;
    unsigned threads;
    void (*kernel)();
    std::vector<const char*> expected;
  };
  // The expected texts are fragments, so a row does not depend on parts that vary, such as source
  // lines or the shared base address chosen per block. The kernels are plain function pointers and
  // cannot capture, which is why every number in them is written out.
  const Case cases[] = {
      {"named barrier reached by half the threads", 256,
       [] {
         if (tid() < 128) emu::bar_sync(1, 256);
       },
       {"deadlock in kernel 'test_kernel' block (1, 0, 0)",
        "threads 0-127 wait at bar.sync on named barrier 1 (count 256, 128 arrived)",
        "threads 128-255 exited"}},
      {"syncthreads against a named barrier", 64,
       [] {
         if (tid() < 32) {
           emu::syncthreads();
         } else {
           emu::bar_sync(1, 64);
         }
       },
       {"threads 0-31 wait at bar.sync on barrier 0 (__syncthreads) (all live warps, 32 "
        "arrived; 1 of 2 live warps)",
        "threads 32-63 wait at bar.sync on named barrier 1 (count 64, 32 arrived)"}},
      {"explicit count does not shrink when threads exit", 128,
       [] {
         // The 32 threads that return still belong to the explicit count of 128, so the barrier
         // stops at 96. Barrier 0 would have gone on without them.
         if (tid() >= 96) return;
         emu::bar_sync(3, 128);
       },
       {"threads 0-95 wait at bar.sync on named barrier 3 (count 128, 96 arrived)",
        "threads 96-127 exited"}},
      {"lanes of one warp at different primitives", 64,
       [] {
         if (tid() >= 32) return;
         // Neither group can finish, because both primitives need all live lanes of the warp. The
         // report gives 0 arrivals at the named barrier since a warp is counted there only once
         // its live lanes are all present.
         if (tid() % 2 == 0) {
           emu::shfl_xor_b32(1, 1);
         } else {
           emu::bar_sync(1, 32);
         }
       },
       {"threads 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30 wait at "
        "'shfl.sync.bfly' for the other live threads of warp 0 (16 of 32 live arrived)",
        "wait at bar.sync on named barrier 1 for the other live lanes of warp 0 (count 32, 0 "
        "arrived)",
        "threads 32-63 exited"}},
      {"warps disagree on a count", 128,
       [] { emu::bar_sync(1, tid() < 32 ? 128 : 64); },
       {"warps disagree on the thread count of named barrier 1 in one generation: warp 1 uses "
        "count 64, earlier warps count 128"}},
      {"lanes disagree on a count", 64,
       [] { emu::bar_sync(2, tid() % 32 < 8 ? 64 : 32); },
       {"lanes of warp 0 diverge at named barrier 2"}},
      {"count not a multiple of 32", 64, [] { emu::bar_sync(1, 48); },
       {"bar.sync 1: thread count 48 is not a nonzero multiple of 32"}},
      {"arrive with zero count", 64, [] { emu::bar_arrive(1, 0); },
       {"bar.arrive 1: thread count 0 is not a nonzero multiple of 32"}},
      {"barrier id 16", 64, [] { emu::bar_sync(16, 64); },
       {"bar.sync: barrier id 16 outside [0, 16)"}},
      {"divergent shuffle kinds", 32,
       [] {
         // In ascending order thread 0 waits at the idx shuffle first and thread 1 then arrives at
         // the xor one. That is why the message is about the xor shuffle and mentions one other
         // thread.
         if (tid() % 2) {
           emu::shfl_xor_b32(1, 1);
         } else {
           emu::shfl_idx_b32(1, 1);
         }
       },
       {"threads of warp 0 diverge: this thread is at 'shfl.sync.bfly' (tests/cpp/test_engine.cpp:",
        ") while 1 other(s) wait at 'shfl.sync.idx' (tests/cpp/test_engine.cpp:"}},
      {"shuffle reads an exited lane", 32,
       [] {
         if (tid() >= 16) return;
         // Mask 16 pairs each of the live lanes 0 to 15 with a lane that has returned. Lane 0 is
         // the first to be reported.
         emu::shfl_xor_b32(1, 16);
       },
       {"shfl.sync.bfly: lane 0 reads lane 16, which has exited"}},
      {"shared access outside the window", 32,
       [] {
         // The launch below asks for 1000 dynamic bytes, so a 2-byte access at offset 999 starts
         // on the last byte and ends one past it.
         if (tid() == 5) emu::smem_at(emu::smem_dynamic_base() + 999, 2);
       },
       {"block (1, 0, 0) thread 5: shared address 0x", " + 2 outside the dynamic shared storage"}},
      {"a warp arrives twice in one generation", 64,
       [] {
         // Warp 1 never comes to barrier 4, so its generation is still open at 32 of 64 when warp
         // 0 arrives for the second time.
         if (tid() < 32) {
           emu::bar_arrive(4, 64);
           emu::bar_arrive(4, 64);
         } else {
           emu::syncthreads();
         }
       },
       {"warp 0 arrives twice at named barrier 4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous row left a sticky fault, and without a reset this launch would be refused
    // before its kernel ran.
    emu::reset_device();
    ::testing::internal::CaptureStderr();
    // Only block 1 of the grid runs the failing kernel.
    const int rc = run({3, 1, 1}, {c.threads, 1, 1}, [&] {
      if (emu::block_idx_x() == 1) c.kernel();
    },
                       1000);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, emu::Success);
    // Asked twice on purpose: a deadlock or a bad barrier call has to be as sticky as a trap.
    EXPECT_EQ(emu::get_last_error(), emu::ErrorLaunchFailure);
    EXPECT_EQ(emu::get_last_error(), emu::ErrorLaunchFailure);
    const std::string diag = emu::last_diagnostic();
    for (const char* e : c.expected) {
      EXPECT_NE(diag.find(e), std::string::npos) << "missing: " << e << "\nin: " << diag;
    }
    // These failures also print their diagnostic to stderr, whereas a plain trap stays silent.
    EXPECT_NE(err.find(diag), std::string::npos) << "stderr: " << err;
  }
}

// ---- schedule ---------------------------------------------------------------

namespace {

// Resume order of each block's threads after a barrier, as recorded by an
// unsynchronised append to a shared log (the race the seed is meant to expose).
std::vector<std::vector<int>> resume_orders(unsigned blocks) {
  // Room for two entries per thread, one for each phase. Every block appends to its own vector, so
  // blocks on different workers do not disturb each other.
  std::vector<std::vector<int>> orders(blocks, std::vector<int>(64 * 2, -1));
  EXPECT_EQ(run({blocks, 1, 1}, {64, 1, 1}, [&] {
              static emu::StaticSharedSlot slot(sizeof(int), 4);
              int& n = *static_cast<int*>(emu::static_shared(slot));
              std::vector<int>& log = orders[emu::block_idx_x()];
              const int t = static_cast<int>(tid());
              // Shared storage does not start at zero, so the counter needs setting. The barrier
              // after it keeps the other threads from counting before that.
              if (t == 0) n = 0;
              emu::syncthreads();
              log[n++] = t;  // first phase: resume order after the barrier
              emu::syncthreads();
              log[n++] = t;
            }),
            emu::Success);
  EXPECT_EQ(emu::get_last_error(), emu::Success);
  return orders;
}

}  // namespace

TEST_F(Engine, SeededScheduleIsReproducibleAndPermutes) {
  std::vector<int> ascending(64);
  for (int i = 0; i < 64; ++i) ascending[i] = i;
  // With no seed, each block resumes its threads in index order after both barriers. Tests that
  // name a particular thread in a diagnostic depend on this order.
  const auto def = resume_orders(4);
  for (const auto& o : def) {
    EXPECT_EQ(std::vector<int>(o.begin(), o.begin() + 64), ascending);
    EXPECT_EQ(std::vector<int>(o.begin() + 64, o.end()), ascending);
  }
  emu::set_schedule_seed(11);
  const auto a = resume_orders(4);
  const auto a2 = resume_orders(4);
  emu::set_schedule_seed(12);
  const auto b = resume_orders(4);
  EXPECT_EQ(a, a2);  // same seed, same order
  EXPECT_NE(a, b);   // another seed, another order
  for (const auto& o : a) {
    // Only the first phase is compared. It has to differ from the ascending order and, once
    // sorted, be equal to it, which rules out lost or doubled threads.
    std::vector<int> first(o.begin(), o.begin() + 64);
    EXPECT_NE(first, ascending);
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, ascending);  // a permutation: every thread resumed once
  }
  // The block takes part in the draw as well as the seed; otherwise all blocks of a launch would
  // repeat a single order.
  EXPECT_NE(a[0], a[1]);  // blocks draw different permutations
  // The environment selects the same schedule as the setter.
  emu::clear_schedule_seed();
  ::setenv("VELMAR_EMULATED_SCHEDULE", "random:11", 1);
  // The setter's seed was cleared first, so only the variable can select this order. It is set and
  // removed while the process runs, which means the schedule variable has to be picked up after
  // start.
  const auto env = resume_orders(4);
  ::unsetenv("VELMAR_EMULATED_SCHEDULE");
  EXPECT_EQ(env, a);
  EXPECT_EQ(resume_orders(4), def);
}

// ---- environment overrides (read once per process: checked in a child) ------

namespace {

// Starts this same test binary again with the given environment and a single test, and returns all
// it printed. The callers need a fresh process because the settings they check are read once.
std::string run_child(const std::string& env, const char* test) {
  char exe[4096];
  // readlink does not terminate the string. One byte is held back so that the null written below
  // always fits.
  const ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) return "readlink failed";
  exe[len] = '\0';
  // env comes first in the shell command, either as an assignment or as an "env -u" call. The
  // filter names a DISABLED_ test, which runs only with the extra flag, and 2>&1 brings the
  // warnings on stderr into the returned text.
  const std::string cmd = env + " '" + exe +
                          "' --gtest_also_run_disabled_tests --gtest_filter=Environment." + test +
                          " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  // A failed child is marked in the text rather than reported separately, so a caller that cares
  // has to search for the marker.
  if (::pclose(p) != 0) out += "\n(child failed)";
  return out;
}

}  // namespace

// Only the child run executes this. The printed line is what SmCountOverride parses, so its format
// has to match on both sides.
TEST(Environment, DISABLED_ReportSmCount) {
  std::printf("SM_COUNT=%d\n", emu::device_properties().multi_processor_count);
}

TEST(Environment, SmCountOverride) {
  struct Case {
    const char* value;
    int expected;
    bool warns;
  };
  // 132 is the count when no usable value is given. "12x" is refused as a whole instead of being
  // read as 12. An empty value counts as set and warns, while an unset variable falls back
  // silently.
  const Case cases[] = {{"7", 7, false},   {"1", 1, false},  {"264", 264, false},
                        {"0", 132, true},  {"-4", 132, true}, {"12x", 132, true},
                        {"abc", 132, true}, {"", 132, true},  {nullptr, 132, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // The quotes let an empty value reach the child as set but empty. For the unset case env -u
    // also removes a value inherited from the surrounding shell.
    const std::string out =
        run_child(c.value ? std::string("VELMAR_EMULATED_SM_COUNT='") + c.value + "'"
                          : std::string("env -u VELMAR_EMULATED_SM_COUNT"),
                  "DISABLED_ReportSmCount");
    // The newline belongs to the match: without it an expected count of 1 would also be found in
    // "SM_COUNT=132".
    EXPECT_NE(out.find("SM_COUNT=" + std::to_string(c.expected) + "\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("ignoring VELMAR_EMULATED_SM_COUNT") != std::string::npos, c.warns)
        << out;
    EXPECT_EQ(out.find("(child failed)"), std::string::npos) << out;
  }
}

// Reports how many OS threads ran a 64-block grid, and how many blocks of a
// 64-block grid started after block 0 trapped.
TEST(Environment, DISABLED_ReportWorkers) {
  std::mutex m;
  std::set<std::thread::id> ids;
  ASSERT_EQ(run({64, 1, 1}, {32, 1, 1}, [&] {
              std::lock_guard<std::mutex> lock(m);
              ids.insert(std::this_thread::get_id());
              // Sleeping while holding the lock makes the 2048 threads take at least 0.4 seconds
              // together, which gives every worker time to pick up a block and be seen.
              std::this_thread::sleep_for(std::chrono::microseconds(200));
            }),
            emu::Success);
  std::atomic<int> started{0};
  run({64, 1, 1}, {32, 1, 1}, [&] {
    // Thread 0 counts before the barrier, so each block that starts adds exactly one, including
    // block 0, which traps afterwards.
    if (tid() == 0) started++;
    emu::syncthreads();
    if (emu::block_idx_x() == 0) emu::trap();
  });
  std::printf("WORKERS_SEEN=%zu STARTED_AFTER_TRAP=%d ERROR=%d\n", ids.size(), started.load(),
              emu::get_last_error());
}

TEST(Environment, WorkerCountAndGridAbort) {
  // One worker runs blocks in order: the trap in block 0 stops the grid there.
  std::string out = run_child("VELMAR_EMULATED_WORKERS=1", "DISABLED_ReportWorkers");
  // 719 is the value of ErrorLaunchFailure. A start count of 1 shows that the remaining 63 blocks
  // were dropped.
  EXPECT_NE(out.find("WORKERS_SEEN=1 STARTED_AFTER_TRAP=1 ERROR=719\n"), std::string::npos) << out;
  out = run_child("VELMAR_EMULATED_WORKERS=3", "DISABLED_ReportWorkers");
  // The number of started blocks is not checked here, because two other workers may begin blocks
  // before the trap in block 0 takes effect.
  EXPECT_NE(out.find("WORKERS_SEEN=3 "), std::string::npos) << out;
  EXPECT_NE(out.find("ERROR=719\n"), std::string::npos) << out;
  // For an unusable value only the warning is checked, not the worker count that is used in its
  // place.
  out = run_child("VELMAR_EMULATED_WORKERS=zero", "DISABLED_ReportWorkers");
  EXPECT_NE(out.find("ignoring VELMAR_EMULATED_WORKERS='zero'"), std::string::npos) << out;
}

TEST(Environment, DeviceCallOutsideLaunchAborts) {
  // This style runs the death test in a freshly started copy of the binary instead of a bare fork,
  // which matters because earlier launches may have left worker threads in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No launch is active here, so there is no current thread for the call to act on. It has to end
  // the process with a message naming the function.
  EXPECT_DEATH(emu::syncthreads(), "__syncthreads called outside a kernel launch");
  EXPECT_DEATH(emu::lane_id(), "lane_id called outside a kernel launch");
}
