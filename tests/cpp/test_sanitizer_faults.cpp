// The emulator as a sanitizer: one row per fault class, each a deliberately
// faulty test-only kernel and its correct twin. Under the default schedule
// the faulty kernel must fail its launch with a report that names what it
// says (the kind, both sides and their call sites), and the twin must run
// clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "velmar/platform/device.h"
#include "velmar_emu/runtime.h"
#include "velmar_emu/sm90.h"

namespace {
namespace emu = velmar::emu;
namespace dev = velmar::dev;
using emu::SrcLoc;

struct Outcome {
  int error;
  std::string diag;
};
const char kKernelTag = 0;

Outcome run(unsigned threads, std::size_t smem, const std::function<void()>& body) {
  emu::reset_device();
  emu::func_set_max_dynamic_smem(&kKernelTag, 227 * 1024);
  int e = emu::launch(&kKernelTag, "sanitizer fault", {2, 1, 1}, {threads, 1, 1}, smem, nullptr, body);
  if (e == emu::Success) e = emu::get_last_error();
  Outcome o{e, emu::last_diagnostic()};
  emu::reset_device();
  return o;
}

// Tracked 4-byte shared accesses at an offset of the dynamic storage; the
// call site of the kernel line is passed through.
uint32_t S(uint32_t off) { return emu::smem_dynamic_base() + off; }
void st(uint32_t off, uint32_t v, SrcLoc at = SrcLoc::here()) { emu::smem_store(S(off), &v, 4, at); }
uint32_t ld(uint32_t off, SrcLoc at = SrcLoc::here()) {
  uint32_t v = 0;
  emu::smem_load(S(off), &v, 4, at);
  return v;
}
// The same for the low `bytes` (1 or 2) bytes of v.
void st_n(uint32_t off, uint32_t v, int bytes, SrcLoc at = SrcLoc::here()) { emu::smem_store(S(off), &v, bytes, at); }
uint32_t ld_n(uint32_t off, int bytes, SrcLoc at = SrcLoc::here()) {
  uint32_t v = 0;
  emu::smem_load(S(off), &v, bytes, at);
  return v;
}
int tid() { return dev::thread_idx(); }

// MMA operands: A (64 x 16, K-major SW128) at 0, B at 8 KiB; a free word area
// from 16 KiB.
constexpr uint32_t kA = 0, kB = 8192, kFree = 16384;
constexpr std::size_t kSmem = 20480;
constexpr uint32_t kAtom = 1024;

// All threads fill both operands with zeros, fence them and barrier.
void fill_operands() {
  for (uint32_t a = 16 * tid(); a < kFree; a += 16 * dev::block_dim_x()) dev::st_shared_v4(S(a), 0, 0, 0, 0);
  dev::fence_proxy_async_shared();
  dev::sync_threads();
}
// One m64n64k16 of the calling warpgroup over the operands.
void issue_mma(float (&d)[32], SrcLoc at = SrcLoc::here()) {
  dev::wgmma_fence();
  emu::sm90::wgmma_m64n64k16_ss(emu::sm90::Elem::BF16, dev::make_smem_desc_sw128(S(kA), 16, kAtom),
                                dev::make_smem_desc_sw128(S(kB), 16, kAtom), d, false, at);
  dev::wgmma_commit();
}

alignas(16) uint32_t g_src[64][4];

struct Row {
  const char* fault;
  unsigned threads;
  std::function<void(bool faulty)> kernel;
  std::vector<std::string> report;  // substrings of the faulty twin's report
  int sites;                        // call sites of this file the report names
};

const char kFile[] = "tests/cpp/test_sanitizer_faults.cpp:";

const Row kRows[] = {
    {"read-after-write without a barrier", 64,
     [](bool faulty) {
       if (tid() == 3) st(kFree, 7);
       if (!faulty) dev::sync_threads();
       if (tid() == 40) (void)ld(kFree);
     },
     {"shared-memory race (read-after-write) on dynamic shared memory offset 0x4000",
      "write by thread 3 (warp 0, lane 3)", "ld.shared by thread 40 (warp 1, lane 8)"},
     2},
    {"write-after-read without a barrier", 64,
     [](bool faulty) {
       if (tid() == 0) st(kFree, 1);
       dev::sync_threads();
       if (tid() == 1) (void)ld(kFree);
       if (!faulty) dev::sync_threads();
       if (tid() == 33) st(kFree, 2);
     },
     {"(write-after-read)", "read by thread 1 (warp 0, lane 1)", "st.shared by thread 33 (warp 1, lane 1)"},
     2},
    {"unsynchronised s[0] += 1 by 256 threads", 256,
     [](bool faulty) {
       if (tid() == 0) st(kFree, 0);
       dev::sync_threads();
       if (faulty) {
         st(kFree, ld(kFree) + 1);
       } else {
         // The twin: a slot each, summed by one thread after a barrier.
         st(kFree + 4 + 4 * tid(), 1);
         dev::sync_threads();
         if (tid() == 0) {
           uint32_t sum = 0;
           for (int i = 0; i < 256; ++i) sum += ld(kFree + 4 + 4 * i);
           st(kFree, sum);
         }
       }
     },
     {"shared-memory race (", "by thread 0 (warp 0, lane 0)", "by thread 1 (warp 0, lane 1)"},
     2},
    {"row statistics read before bar.sync on the barrier that publishes them", 256,
     [](bool faulty) {
       // Warpgroup 0 publishes, arrives; warpgroup 1 must sync before reading.
       constexpr int kRowStatsReady = 3;
       if (tid() < 128) {
         st(kFree + 4 * tid(), 100 + tid());
         dev::named_barrier_arrive(kRowStatsReady, 256);
       } else {
         uint32_t v = 0;
         if (faulty) v = ld(kFree + 4 * (tid() - 128));
         dev::named_barrier_sync(kRowStatsReady, 256);
         if (!faulty) v = ld(kFree + 4 * (tid() - 128));
         (void)v;
       }
     },
     {"(read-after-write)", "write by thread 0 (warp 0, lane 0)", "ld.shared by thread 128 (warp 4, lane 0)"},
     2},
    {"next block's cp.async into a buffer another warpgroup's MMA may still read", 256,
     [](bool faulty) {
       fill_operands();
       if (tid() < 128) {
         float d[32];
         issue_mma(d);
         if (!faulty) dev::wgmma_wait<0>();
         dev::named_barrier_sync(3, 256);  // the key-block barrier
         if (faulty) dev::wgmma_wait<0>();
       } else {
         const int u = tid() - 128;
         if (faulty) dev::cp_async_16(S(kB + 16 * u), g_src[u % 64]);
         dev::named_barrier_sync(3, 256);
         if (!faulty) dev::cp_async_16(S(kB + 16 * u), g_src[u % 64]);
         dev::cp_async_wait<0>();
       }
     },
     {"shared-memory race (write-after-read) on dynamic shared memory offset 0x2000",
      "MMA operand read by warpgroup 0 issued at", "cp.async by thread 128 (warp 4, lane 0)"},
     2},
    {"reader of a cp.async destination in flight", 32,
     [](bool faulty) {
       if (tid() != 0) return;
       dev::cp_async_16(S(kFree), g_src[0]);
       dev::cp_async_commit();
       if (!faulty) dev::cp_async_wait<0>();
       (void)ld(kFree + 8);
       dev::cp_async_wait<0>();
     },
     {"read of a cp.async destination in flight", "cp.async by thread 0", "ld.shared by thread 0"},
     2},
    {"generic store onto a cp.async destination in flight", 32,
     [](bool faulty) {
       if (tid() != 0) return;
       dev::cp_async_16(S(kFree), g_src[0]);
       dev::cp_async_commit();
       if (!faulty) dev::cp_async_wait<0>();
       st(kFree + 4, 9);
       dev::cp_async_wait<0>();
     },
     {"write onto a cp.async destination in flight", "cp.async by thread 0", "st.shared by thread 0"},
     2},
    {"two copies into the same bytes", 32,
     [](bool faulty) {
       if (tid() != 0) return;
       dev::cp_async_16(S(kFree), g_src[0]);
       if (!faulty) dev::cp_async_wait<0>();
       dev::cp_async_16(S(kFree), g_src[1]);
       dev::cp_async_wait<0>();
     },
     {"write onto a cp.async destination in flight", "cp.async by thread 0"},
     2},
    {"MMA operand written without fence.proxy.async", 128,
     [](bool faulty) {
       fill_operands();
       if (tid() == 77) {
         dev::st_shared_v4(S(kB + emu::sm90::swizzle128(5 * 128)), 0, 0, 0, 0);  // row 5, k 0..7
         if (!faulty) dev::fence_proxy_async_shared();
       }
       dev::sync_threads();
       float d[32];
       issue_mma(d);
       dev::wgmma_wait<0>();
     },
     {"proxy rule: wgmma m64n64k16 B operand of warpgroup 0 issued at", "offset 0x22d0",
      "written through the generic proxy by thread 77 (warp 2, lane 13)",
      "not followed by a fence.proxy.async of that thread"},
     2},
    {"writer's fence.proxy.async after the barrier the MMA waits on", 256,
     [](bool faulty) {
       fill_operands();
       if (tid() == 200) {
         dev::st_shared_v4(S(kA + emu::sm90::swizzle128(3 * 128)), 0, 0, 0, 0);
         if (!faulty) dev::fence_proxy_async_shared();
       }
       dev::sync_threads();
       if (tid() == 200 && faulty) dev::fence_proxy_async_shared();
       if (tid() < 128) {
         float d[32];
         issue_mma(d);
         dev::wgmma_wait<0>();
       }
     },
     {"proxy rule: wgmma m64n64k16 A operand", "thread 200 (warp 6, lane 8)"},
     2},
    {"wgmma.wait_group orders only the waiting warp", 128,
     [](bool faulty) {
       fill_operands();
       float d[32];
       issue_mma(d);
       if (tid() == 0) st(kFree, 5);  // warp 0, between commit and wait
       dev::wgmma_wait<0>();
       if (!faulty) dev::named_barrier_sync(1, 128);
       if (tid() == 32) (void)ld(kFree);
     },
     {"(read-after-write)", "write by thread 0 (warp 0, lane 0)", "ld.shared by thread 32 (warp 1, lane 0)"},
     2},
    {"threads of a warpgroup wait with different N", 128,
     [](bool faulty) {
       fill_operands();
       float d[32];
       issue_mma(d);
       emu::sm90::wgmma_wait(faulty && tid() >= 64 ? 1 : 0);
     },
     {"wait with N = 0 and N = 1"},
     0},
    {"accumulators written while a later MMA of their chain is in flight", 128,
     [](bool faulty) {
       fill_operands();
       float d[32] = {};
       issue_mma(d);  // group 1
       dev::wgmma_fence();
       emu::sm90::wgmma_m64n64k16_ss(emu::sm90::Elem::BF16, dev::make_smem_desc_sw128(S(kA), 16, kAtom),
                                     dev::make_smem_desc_sw128(S(kB), 16, kAtom), d, true);
       dev::wgmma_commit();  // group 2, same registers
       dev::wgmma_wait<1>();  // completes group 1 only
       if (faulty && tid() == 9) d[0] = 1.0f;
       dev::wgmma_wait<0>();
     },
     {"thread 9 wrote its accumulator registers between the wgmma's issue and the wgmma_wait"},
     0},
    {"shared bytes nobody in the block wrote", 32,
     [](bool faulty) {
       if (!faulty && tid() == 0) st(kFree + 4, 1);
       dev::sync_warp();
       if (tid() == 2) (void)ld(kFree + 4);
     },
     {"uninitialised shared read: ld.shared by thread 2 (warp 0, lane 2)", "offset 0x4004",
      "which no thread of the block has written"},
     1},
    {"shared address without the dynamic base", 32,
     [](bool faulty) {
       if (tid() != 0) return;
       const uint32_t v = 1;
       emu::smem_store(faulty ? 64u : S(64), &v, 4);
     },
     {"shared address 0x40 (+4 bytes) is outside the dynamic shared storage",
      "does the kernel add dynamic_smem_addr()?"},
     0},
    // Byte granularity: each byte of a word has its own last write and reads.
    {"two threads write overlapping bytes of one word", 64,
     [](bool faulty) {
       // Byte i of the word by thread 0, 1, 32, 33; in the faulty kernel
       // thread 32 stores bytes 2-3, one of them thread 33's.
       const int writer[4] = {0, 1, 32, 33};
       for (int i = 0; i < 4; ++i) {
         if (tid() != writer[i]) continue;
         if (faulty && i == 2) {
           st_n(kFree + 2, 0x0302, 2);
         } else {
           st_n(kFree + i, i, 1);
         }
       }
       dev::sync_threads();
       if (tid() == 40) (void)ld(kFree);
       if (tid() == 41) (void)ld_n(kFree + 2, 2);
     },
     {"shared-memory race (write-after-write) on dynamic shared memory offset 0x4003",
      "write by thread 32 (warp 1, lane 0)", "st.shared by thread 33 (warp 1, lane 1)"},
     2},
    {"sub-word read of bytes an unordered thread wrote", 64,
     [](bool faulty) {
       if (tid() == 0) st(kFree, 0);
       dev::sync_threads();
       if (tid() == 5) st_n(kFree + 2, 7, 2);
       // Bytes 0-1 are ordered by the barrier; bytes 2-3 are not.
       if (tid() == 40) (void)ld_n(kFree + (faulty ? 2 : 0), 2);
     },
     {"shared-memory race (read-after-write) on dynamic shared memory offset 0x4002",
      "write by thread 5 (warp 0, lane 5)", "ld.shared by thread 40 (warp 1, lane 8)"},
     2},
    {"sub-word read of bytes nobody wrote", 64,
     [](bool faulty) {
       if (tid() == 0) st_n(kFree, 1, 2);
       dev::sync_threads();
       if (tid() == 40) (void)ld_n(kFree + (faulty ? 2 : 0), 2);
     },
     {"uninitialised shared read: ld.shared by thread 40 (warp 1, lane 8)", "offset 0x4002",
      "which no thread of the block has written"},
     1},
    // Static shared arrays: tracked like dynamic shared memory, every index
    // checked.
    {"static shared array read without the barrier after its write", 64,
     [](bool faulty) {
       VELMAR_STATIC_SHARED(unsigned char[64], flags);
       flags[tid()] = static_cast<unsigned char>(tid());  // byte i by thread i
       if (!faulty) dev::sync_threads();
       if (tid() == 40) (void)static_cast<unsigned char>(flags[5]);
     },
     {"shared-memory race (read-after-write) on static shared array 'flags' element 5 (byte offset 5)",
      "write by thread 5 (warp 0, lane 5)", "ld.shared by thread 40 (warp 1, lane 8)"},
     2},
    {"static shared array element nobody wrote", 32,
     [](bool faulty) {
       VELMAR_STATIC_SHARED(int[8], slots);
       if (tid() == 0) slots[faulty ? 1 : 2] = 1;
       dev::sync_warp();
       if (tid() == 2) (void)static_cast<int>(slots[2]);
     },
     {"uninitialised shared read: ld.shared by thread 2 (warp 0, lane 2)",
      "static shared array 'slots' element 2 (byte offset 8)", "which no thread of the block has written"},
     1},
    {"static shared array read one past its end", 32,
     [](bool faulty) {
       VELMAR_STATIC_SHARED(int[16], table);
       if (tid() < 16) table[tid()] = tid();
       dev::sync_warp();
       if (tid() == 1) (void)static_cast<int>(table[faulty ? 16 : 15]);
     },
     {"static shared array 'table' of 16 elements (64 bytes): read of element 16 by thread 1 (warp 0, lane 1)",
      "is out of bounds"},
     1},
    {"static shared array written one past its end", 32,
     [](bool faulty) {
       VELMAR_STATIC_SHARED(int[16], table);
       if (tid() == 0) table[faulty ? 16 : 15] = 1;
     },
     {"static shared array 'table' of 16 elements (64 bytes): write of element 16 by thread 0 (warp 0, lane 0)",
      "is out of bounds"},
     1},
    {"lanes of one warp at two bar.sync call sites", 64,
     [](bool faulty) {
       if (faulty && tid() % 32 >= 16) {
         dev::named_barrier_sync(2, 64);
       } else {
         dev::named_barrier_sync(2, 64);
       }
     },
     {"divergent barrier: lanes of warp 0 are at two call sites of named barrier 2"},
     2},
    {"lanes of one warp at two __syncwarp call sites", 32,
     [](bool faulty) {
       if (faulty && tid() == 7) {
         dev::sync_warp();
       } else {
         dev::sync_warp();
       }
     },
     {"divergent warp collective '__syncwarp'"},
     2},
    {"threads of a warpgroup at two wgmma.wait_group call sites", 128,
     [](bool faulty) {
       fill_operands();
       float d[32];
       issue_mma(d);
       if (faulty && tid() >= 96) {
         dev::wgmma_wait<0>();
       } else {
         dev::wgmma_wait<0>();
       }
     },
     {"divergent warpgroup collective 'wgmma.wait_group'"},
     2},
    {"static and dynamic shared bytes beyond 227 KiB", 32,
     [](bool faulty) {
       // 20 KiB of dynamic storage: 207 KiB of static storage fit, one more byte does not.
       static emu::StaticSharedSlot fits(232448 - kSmem, 16), over(232448 - kSmem + 1, 16);
       (void)emu::static_shared(faulty ? over : fits);
     },
     {"static shared storage of 211969 bytes and 20480 dynamic bytes exceed the 232448 bytes"},
     0},
    {"threads of a warpgroup issue one MMA at two call sites", 128,
     [](bool faulty) {
       fill_operands();
       float d[32];
       if (faulty && tid() >= 32) {
         issue_mma(d);
       } else {
         issue_mma(d);
       }
       dev::wgmma_wait<0>();
     },
     {"divergent warpgroup MMA: thread 32 issues its wgmma #0 at", "an earlier thread of warpgroup 0 at"},
     2},
    {"static shared array written past its end", 32,
     [](bool faulty) {
       static emu::StaticSharedSlot slot(sizeof(int[4]), alignof(int), "counts");
       int* counts = static_cast<int*>(emu::static_shared(slot));
       if (tid() == 0) counts[faulty ? 4 : 3] = 1;
     },
     {"static shared array 'counts' of 16 bytes written past its end (byte 16)"},
     0},
    {"spin-wait on a shared flag", 64,
     [](bool faulty) {
       if (tid() == 0) st(kFree, 0);
       dev::sync_threads();
       if (faulty) {
         // Thread 1 waits for thread 40's flag without a barrier: threads
         // switch only at synchronising primitives, so it never sees it.
         if (tid() == 1) {
           while (ld(kFree) == 0) {
           }
         }
         if (tid() == 40) st(kFree, 1);
       } else {
         if (tid() == 40) st(kFree, 1);
         dev::sync_threads();
         if (tid() == 1) (void)ld(kFree);
       }
     },
     {"thread 1 (warp 0, lane 1) makes no progress: 65536 loads of shared address"},
     1},
    {"half a block at one __syncthreads, half at another", 64,
     [](bool faulty) {
       if (faulty && tid() >= 32) {
         dev::sync_threads();
       } else {
         dev::sync_threads();
       }
     },
     {"divergent barrier: warps of the block are at two call sites of barrier 0 (__syncthreads): warp 1 at"},
     2},
};

int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

class SanitizerFault : public ::testing::TestWithParam<Row> {};

TEST_P(SanitizerFault, ReportedUnderTheDefaultScheduleAndTheTwinRunsClean) {
  const Row& row = GetParam();
  const Outcome twin = run(row.threads, kSmem, [&] { row.kernel(false); });
  EXPECT_EQ(twin.error, emu::Success) << twin.diag;
  ::testing::internal::CaptureStderr();
  const Outcome bad = run(row.threads, kSmem, [&] { row.kernel(true); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(bad.error, emu::ErrorLaunchFailure);
  RecordProperty("report", bad.diag);
  for (const std::string& e : row.report) {
    EXPECT_NE(bad.diag.find(e), std::string::npos) << "missing: " << e << "\nin: " << bad.diag;
  }
  EXPECT_GE(count(bad.diag, kFile), row.sites) << bad.diag;
  EXPECT_NE(err.find(bad.diag), std::string::npos) << "the report is printed";
}

std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  std::string n;
  for (const char* c = info.param.fault; *c != 0; ++c) n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return std::to_string(info.index) + "_" + n.substr(0, 40);
}

INSTANTIATE_TEST_SUITE_P(Rows, SanitizerFault, ::testing::ValuesIn(kRows), row_name);

// Counted barriers are the producer/consumer primitive: warps may reach one
// at different sites (only the lanes of a warp must agree), as the attention
// kernel's warpgroups do.
TEST(SanitizerBarriers, WarpsMayReachACountedBarrierAtDifferentSites) {
  const Outcome r = run(64, kSmem, [] {
    if (tid() >= 32) {
      dev::named_barrier_sync(3, 64);
    } else {
      dev::named_barrier_sync(3, 64);
    }
  });
  EXPECT_EQ(r.error, emu::Success) << r.diag;
}

// VELMAR_EMULATED_CHECKS turns checks off per launch: the faulty kernels of
// a class run through once its check is off.
TEST(SanitizerChecks, EachCheckCanBeTurnedOff) {
  struct Off {
    const char* env;
    const char* row;
  };
  const Off offs[] = {{"-race", "read-after-write without a barrier"},
                      {"-async", "generic store onto a cp.async destination in flight"},
                      {"-uninit", "shared bytes nobody in the block wrote"},
                      {"-divergence", "lanes of one warp at two bar.sync call sites"}};
  for (const Off& o : offs) {
    SCOPED_TRACE(o.env);
    const Row* found = std::find_if(std::begin(kRows), std::end(kRows),
                                    [&](const Row& r) { return std::string(r.fault) == o.row; });
    ASSERT_NE(found, std::end(kRows)) << o.row;
    const Row& row = *found;
    ::setenv("VELMAR_EMULATED_CHECKS", o.env, 1);
    const Outcome r = run(row.threads, kSmem, [&] { row.kernel(true); });
    ::unsetenv("VELMAR_EMULATED_CHECKS");
    EXPECT_EQ(r.error, emu::Success) << r.diag;
  }
}

}  // namespace
