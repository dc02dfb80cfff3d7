// The emulator as a sanitizer: one row per fault class, each a deliberately
// faulty test-only kernel and its correct twin. Under the default schedule
// the faulty kernel must fail its launch with a report that names what it
// says (the kind, both sides and their call sites), and the twin must run
// clean.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fault_table.h"
#include "schedule_seeds.h"
#include "velmar/flash_fwd_mla_kernel.h"
#include "velmar/platform/device.h"
#include "velmar_emu/runtime.h"
#include "velmar_emu/sm90.h"

namespace {
namespace emu = velmar::emu;
namespace dev = velmar::dev;
using emu::SrcLoc;
using velmar_test::ld;
using velmar_test::Outcome;
using velmar_test::S;
using velmar_test::st;
using velmar_test::tid;

// Two registered tensors with a hole of one byte between them: 'x' of 63
// bytes and 'y' of 64 bytes right after it (at byte 64).
alignas(64) unsigned char g_tensors[128];
const emu::GlobalRange kTensors[] = {{"x", g_tensors, 63}, {"y", g_tensors + 64, 64}};
// The address of 'x' as a launcher hands it to its kernel (tagged with its
// tensor), and as a raw host address, which is checked against both tensors.
unsigned char* tensor_x() {
  return static_cast<unsigned char*>(const_cast<void*>(emu::tag_global_pointer(kTensors, 2, g_tensors)));
}
unsigned char* raw_x() { return g_tensors; }

Outcome run(unsigned threads, std::size_t smem, const std::function<void()>& body, bool tensors = false) {
  return velmar_test::run_launch("sanitizer fault", threads, smem, body, tensors ? kTensors : nullptr, 2);
}

// Tracked 1- or 2-byte shared accesses: the low `bytes` bytes of v.
void st_n(uint32_t off, uint32_t v, int bytes, SrcLoc at = SrcLoc::here()) { emu::smem_store(S(off), &v, bytes, at); }
uint32_t ld_n(uint32_t off, int bytes, SrcLoc at = SrcLoc::here()) {
  uint32_t v = 0;
  emu::smem_load(S(off), &v, bytes, at);
  return v;
}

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
// Words stored per block and thread.
alignas(16) uint32_t g_out[2][256];
// Flags, locks and words of the global hang rows, per block.
alignas(16) uint32_t g_flags[8];

// One m64n256k16 with A from registers: B (MN-major, 256 columns x 16 k)
// over the zero-filled [kB, kFree).
void issue_rs_mma(const uint32_t (&a)[4], float (&d)[128], SrcLoc at = SrcLoc::here()) {
  emu::sm90::wgmma_m64n256k16_rs(emu::sm90::Elem::BF16, a, dev::make_smem_desc_sw128(S(kB), 2048, kAtom), d, true,
                                 at);
}

struct Row {
  const char* fault;
  unsigned threads;
  std::function<void(bool faulty)> kernel;
  std::vector<std::string> report;  // substrings of the faulty twin's report
  int sites;                        // call sites of this file the report names
  std::size_t smem = kSmem;         // dynamic shared bytes of the launch
  bool tensors = false;             // the launch registers kTensors
  int error = emu::ErrorLaunchFailure;
};

// The attention kernel's O = factor * O + P.V stage as shipped
// (flash::rescale_and_accumulate) and a test-only variant of it that
// rescales O after its wgmma.fence instead of before; otherwise the same.
using AttnTraits = Mla_kernel_traits<cutlass::bfloat16_t>;
template <class Kernel_traits>
void rescale_after_fence(float (&rO)[Kernel_traits::kOutRegs], const uint32_t (&rP)[Kernel_traits::kScoreRegs / 2],
                         const float (&factor)[2], uint32_t sV) {
  using Element = typename Kernel_traits::Element;
  constexpr int kSteps = Kernel_traits::kBlockN / Kernel_traits::kMmaK;
  constexpr uint32_t kStepBytes = Kernel_traits::kMmaK * Kernel_traits::kSwizzleRowBytes;
  velmar::dev::wgmma_fence_operand(rO);
  velmar::dev::wgmma_fence();
  for (int v = 0; v < Kernel_traits::kOutRegs; ++v) rO[v] *= factor[flash::frag_row_half(v)];  // moved
  for (int k = 0; k < kSteps; ++k) {
    const uint32_t(&rA)[4] = *reinterpret_cast<const uint32_t(*)[4]>(&rP[4 * k]);
    const uint64_t desc_v = velmar::dev::make_smem_desc_sw128(sV + k * kStepBytes, Kernel_traits::kChunkBytes,
                                                              Kernel_traits::kSwizzleAtomBytes);
    velmar::dev::wgmma_m64n256k16_rs<Element>(rA, desc_v, rO, true);
  }
  velmar::dev::wgmma_commit();
  velmar::dev::wgmma_wait<0>();
  velmar::dev::wgmma_fence_operand(rO);
}
// The value tile the stage reads (64 keys x 256 channels, MN-major) fits in
// the first 32 KiB.
constexpr std::size_t kValueSmem = 32768;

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
     {"divergent warpgroup MMA: thread 32 issues its wgmma #0 at tests/cpp/test_sanitizer_faults.cpp:",
      ", an earlier thread of warpgroup 0 at tests/cpp/test_sanitizer_faults.cpp:"},
     2},
    {"MMA A operand rows nobody wrote (query rows beyond the live rows)", 128,
     [](bool faulty) {
       // A row r is the 128 bytes at kA + 128 r (before the swizzle).
       for (uint32_t a = 16 * tid(); a < kFree; a += 16 * dev::block_dim_x())
         if (!(faulty && a < kB && a / 128 >= 40)) dev::st_shared_v4(S(a), 0, 0, 0, 0);
       dev::fence_proxy_async_shared();
       dev::sync_threads();
       float d[32];
       issue_mma(d);
       dev::wgmma_wait<0>();
     },
     {"uninitialised shared read: wgmma m64n64k16 A operand of warpgroup 0 issued at", "offset 0x1400 (row 40, k 0..7)",
      "which no thread of the block has written"},
     1},
    {"RS A registers of the second MMA of a chain modified before its wait", 128,
     [](bool faulty) {
       fill_operands();
       float d[128] = {};
       uint32_t a[2][4] = {};  // a fragment per MMA, alive until the wait
       dev::wgmma_fence();
       issue_rs_mma(a[0], d);
       issue_rs_mma(a[1], d);
       dev::wgmma_commit();
       if (faulty && tid() == 5) a[1][2] = 0x3F80u;
       dev::wgmma_wait<0>();
       if (!faulty && tid() == 5) a[1][2] = 0x3F80u;
     },
     {"RS A registers of wgmma m64n256k16 issued at", "by thread 5 were modified before the wait at",
      "that completes it"},
     2},
    {"RS A registers modified between their MMA's issue and the next issue of the chain", 128,
     [](bool faulty) {
       fill_operands();
       float d[128] = {};
       uint32_t a[2][4] = {};
       dev::wgmma_fence();
       issue_rs_mma(a[0], d);
       if (faulty && tid() == 70) a[0][0] = 1;
       issue_rs_mma(a[1], d);
       dev::wgmma_commit();
       dev::wgmma_wait<0>();
     },
     {"RS A registers of wgmma m64n256k16 issued at", "by thread 70 were modified before the wait that completes it "
      "(seen at the wgmma issued at"},
     2},
    {"accumulators read after a wait that leaves their MMA in flight", 128,
     [](bool faulty) {
       fill_operands();
       float d[32] = {};
       issue_mma(d);
       if (faulty) {
         dev::wgmma_wait<1>();  // the one group stays in flight
       } else {
         dev::wgmma_wait<0>();
       }
       float x = 2.0f * d[0];
       uint32_t bits;
       std::memcpy(&bits, &x, 4);
       dev::st_shared_v1(S(kFree + 4 * tid()), bits);
       dev::wgmma_wait<0>();
     },
     {"register read while its MMA is in flight: st.shared by thread 0 at tests/cpp/test_sanitizer_faults.cpp:",
      "uses a value of the accumulator registers of wgmma issued at tests/cpp/test_sanitizer_faults.cpp:",
      "read before the wgmma_wait that completes it"},
     2},
    {"scores read while their MMA is in flight, reduced across the quad", 128,
     [](bool faulty) {
       fill_operands();
       float s[32] = {};
       issue_mma(s);
       if (!faulty) dev::wgmma_wait<0>();
       const float m = dev::shfl_xor(s[0] + s[1], 1);  // a row maximum's first step
       dev::wgmma_wait<0>();
       (void)m;
     },
     {"register read while its MMA is in flight: shfl.sync.bfly by thread 0 at tests/cpp/test_sanitizer_faults.cpp:",
      "uses a value of the accumulator registers of wgmma issued at tests/cpp/test_sanitizer_faults.cpp:"},
     2},
    {"RS A registers read while their MMA is in flight", 128,
     [](bool faulty) {
       fill_operands();
       float d[128] = {};
       uint32_t a[4] = {0x3F803F80u, 0x3F803F80u, 0x3F803F80u, 0x3F803F80u};
       dev::wgmma_fence();
       issue_rs_mma(a, d);
       dev::wgmma_commit();
       if (!faulty) dev::wgmma_wait<0>();
       dev::st_global(&g_out[dev::block_idx_x()][tid()], a[1]);
       dev::wgmma_wait<0>();
     },
     {"register read while its MMA is in flight: st.global by thread 0 at tests/cpp/test_sanitizer_faults.cpp:",
      "uses a value of the RS A registers of wgmma issued at tests/cpp/test_sanitizer_faults.cpp:"},
     2},
    {"MN-major MMA B operand piece nobody wrote", 128,
     [](bool faulty) {
       // The RS B operand is MN-major: the piece of k 12, n 0..7 is at
       // kB + 1024 + 128 * 4 before the swizzle.
       const uint32_t hole = kB + emu::sm90::swizzle128(1024 + 128 * 4);
       for (uint32_t a = 16 * tid(); a < kFree; a += 16 * dev::block_dim_x())
         if (!(faulty && a == hole)) dev::st_shared_v4(S(a), 0, 0, 0, 0);
       dev::fence_proxy_async_shared();
       dev::sync_threads();
       float d[128] = {};
       uint32_t a[4] = {};
       dev::wgmma_fence();
       issue_rs_mma(a, d);
       dev::wgmma_commit();
       dev::wgmma_wait<0>();
     },
     {"uninitialised shared read: wgmma m64n256k16 B operand of warpgroup 0 issued at",
      "offset 0x2640 (k 12, n 0..7)", "which no thread of the block has written"},
     1},
    {"accumulators zeroed after the wgmma.fence, before the MMA", 128,
     [](bool faulty) {
       fill_operands();
       float d[32];
       for (float& x : d) x = 1.0f;  // an earlier result
       if (!faulty)
         for (float& x : d) x = 0.0f;
       dev::wgmma_fence();
       if (faulty)
         for (float& x : d) x = 0.0f;
       emu::sm90::wgmma_m64n64k16_ss(emu::sm90::Elem::BF16, dev::make_smem_desc_sw128(S(kA), 16, kAtom),
                                     dev::make_smem_desc_sw128(S(kB), 16, kAtom), d, true);
       dev::wgmma_commit();
       dev::wgmma_wait<0>();
     },
     {"wgmma.fence position: accumulator register 0 of wgmma m64n64k16 issued at "
      "tests/cpp/test_sanitizer_faults.cpp:",
      "by thread 0 changed after the wgmma.fence at tests/cpp/test_sanitizer_faults.cpp:"},
     2},
    {"RS A registers written after the wgmma.fence, before the MMA", 128,
     [](bool faulty) {
       fill_operands();
       float d[128] = {};
       uint32_t a[4] = {};
       if (!faulty) a[2] = 0x3F80u;
       dev::wgmma_fence();
       if (faulty) a[2] = 0x3F80u;
       issue_rs_mma(a, d);
       dev::wgmma_commit();
       dev::wgmma_wait<0>();
     },
     {"wgmma.fence position: RS A register 2 of wgmma m64n256k16 issued at tests/cpp/test_sanitizer_faults.cpp:",
      "changed after the wgmma.fence at tests/cpp/test_sanitizer_faults.cpp:"},
     2},
    {"the attention kernel's O rescale moved after its wgmma.fence", 128,
     [](bool faulty) {
       for (uint32_t a = 16 * tid(); a < kValueSmem; a += 16 * dev::block_dim_x()) dev::st_shared_v4(S(a), 0, 0, 0, 0);
       dev::fence_proxy_async_shared();
       dev::sync_threads();
       float rO[AttnTraits::kOutRegs];
       for (float& x : rO) x = 1.0f;  // O of the earlier key blocks
       const uint32_t rP[AttnTraits::kScoreRegs / 2] = {};
       const float factor[2] = {0.5f, 0.25f};
       if (faulty) {
         rescale_after_fence<AttnTraits>(rO, rP, factor, S(0));
       } else {
         flash::rescale_and_accumulate<AttnTraits>(rO, rP, factor, S(0));
       }
     },
     {"wgmma.fence position: accumulator register 0 of wgmma m64n256k16 issued at "
      "tests/cpp/test_sanitizer_faults.cpp:",
      "by thread 0 changed after the wgmma.fence at tests/cpp/test_sanitizer_faults.cpp:"},
     2, kValueSmem},
    // Global bounds to the byte ('x' is 63 bytes long; byte 63 is in no
    // tensor), through a raw and through a tagged address.
    {"1-byte load one byte past a tensor's end", 32,
     [](bool faulty) {
       if (tid() == 3) (void)dev::ld_global(raw_x() + (faulty ? 63 : 62));
     },
     {"thread 3 (warp 0, lane 3): global load of 1 bytes at 0x",
      "outside every registered tensor; nearest 'x' [0x", ", +63 bytes): offset +63, 0 bytes past its end"},
     0, kSmem, true, emu::ErrorIllegalAddress},
    {"1-byte store one byte past a tensor's end", 32,
     [](bool faulty) {
       if (tid() == 4) dev::st_global(tensor_x() + (faulty ? 63 : 62), static_cast<unsigned char>(1));
     },
     {"thread 4 (warp 0, lane 4): global store of 1 bytes at 0x",
      "outside the tensor its address was computed from, 'x' [0x", ", +63 bytes): offset +63, 0 bytes past its end"},
     0, kSmem, true, emu::ErrorIllegalAddress},
    {"2-byte load whose second byte is past a tensor's end", 32,
     [](bool faulty) {
       if (tid() == 5) (void)dev::ld_global(reinterpret_cast<const uint16_t*>(tensor_x() + (faulty ? 62 : 60)));
     },
     {"thread 5 (warp 0, lane 5): global load of 2 bytes at 0x",
      "outside the tensor its address was computed from, 'x' [0x", ", +63 bytes): offset +62, its last 1 bytes past its end"},
     0, kSmem, true, emu::ErrorIllegalAddress},
    // Provenance: an address computed from 'x' reaches 'x' only.
    {"load one element past a tensor, inside the next tensor", 32,
     [](bool faulty) {
       const auto* x = reinterpret_cast<const uint32_t*>(tensor_x());
       if (tid() == 6) (void)dev::ld_global(x + (faulty ? 16 : 14));  // element 16 is byte 64: 'y'
     },
     {"thread 6 (warp 0, lane 6): global load of 4 bytes at 0x",
      "outside the tensor its address was computed from, 'x' [0x", ", +63 bytes): offset +64, 1 bytes past its end",
      "the bytes lie inside the tensor 'y'"},
     0, kSmem, true, emu::ErrorIllegalAddress},
    {"cp.async source running from a tensor into the next one", 32,
     [](bool faulty) {
       // 16 bytes from byte 48 of 'x': the last one is byte 63, in no tensor
       // (zero-fill to the 15 that exist in the twin); from byte 64, all 'y'.
       if (tid() != 0) return;
       dev::cp_async_16_zfill(S(kFree), tensor_x() + (faulty ? 64 : 48), faulty ? 16 : 15);
       dev::cp_async_wait<0>();
     },
     {"global cp.async source read of 16 bytes at 0x", "outside the tensor its address was computed from, 'x' [0x",
      "the bytes lie inside the tensor 'y'"},
     0, kSmem, true, emu::ErrorIllegalAddress},
    // Shared addresses: the dynamic base added twice, and the buffers of a
    // declared shared-storage map.
    {"dynamic shared base added twice", 32,
     [](bool faulty) {
       if (tid() == 2) st(faulty ? S(64) : 64, 1);  // st() adds the base itself
     },
     {"st.shared by thread 2 (warp 0, lane 2): shared address 0x",
      "is outside the dynamic shared storage", "(offset 0x40 from twice the dynamic base: is the base added twice?)"},
     0},
    {"dynamic shared base added twice in a large storage, inside the window", 32,
     [](bool faulty) {
       // 200 KiB: the base (at most 27 KiB) cannot exceed the storage, so the
       // doubled address stays inside it; the map has no buffer there.
       static const emu::SharedBuffer map[] = {{"flag", 0, 16}, {"tile", 65536, 65536}};
       emu::declare_shared_map(map, 2);
       if (tid() == 2) st(faulty ? S(0) : 0, 1);
     },
     {"st.shared by thread 2 (warp 0, lane 2): dynamic shared memory offset 0x",
      "lies outside every buffer of the kernel's shared-storage map; nearest 'flag' [0x0, 0x10)"},
     0, 204800},
    {"16-byte store across the end of a buffer of the shared-storage map", 32,
     [](bool faulty) {
       static const emu::SharedBuffer map[] = {{"row_stats", 0, 1000}, {"tile", 1024, 8192}};
       emu::declare_shared_map(map, 2);
       if (tid() == 1) dev::st_shared_v4(S(faulty ? 992 : 976), 1, 2, 3, 4);  // 992 + 16 > 1000
     },
     {"st.shared by thread 1 (warp 0, lane 1): dynamic shared memory offset 0x3e0 (+16 bytes) lies outside every "
      "buffer of the kernel's shared-storage map; nearest 'row_stats' [0x0, 0x3e8)"},
     0},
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
    {"spin-wait on a global flag", 64,
     [](bool faulty) {
       uint32_t* flag = &g_flags[dev::block_idx_x()];
       if (tid() == 0) dev::st_global(flag, 0u);
       dev::sync_threads();
       if (faulty) {
         // Thread 1 polls for thread 40's store: nothing else of the block
         // runs until it reaches a synchronising primitive.
         if (tid() == 1) {
           while (dev::ld_global(flag) == 0) {
           }
         }
         if (tid() == 40) dev::st_global(flag, 1u);
       } else {
         if (tid() == 40) dev::st_global(flag, 1u);
         dev::sync_threads();
         if (tid() == 1) {
           while (dev::ld_global(flag) == 0) {
           }
         }
       }
     },
     {"thread 1 (warp 0, lane 1) makes no progress: 65536 reads of global address 0x", " in a row (ld.global at "},
     1},
    {"spin-wait on a global lock through an atomic", 64,
     [](bool faulty) {
       uint32_t* lock = &g_flags[2 + dev::block_idx_x()];
       if (tid() == 0) dev::st_global(lock, 1u);  // taken
       dev::sync_threads();
       if (!faulty) {
         if (tid() == 40) (void)emu::atomic_exch_global(lock, 0);
         dev::sync_threads();
       }
       if (tid() == 1) {
         while (emu::atomic_cas_global(lock, 0, 1) != 0) {
         }
       }
       if (faulty && tid() == 40) (void)emu::atomic_exch_global(lock, 0);
     },
     {"thread 1 (warp 0, lane 1) makes no progress: 65536 reads of global address 0x", " in a row (atom.global.cas at "},
     1},
    {"global accesses without end between synchronising primitives", 32,
     [](bool faulty) {
       // Thread 3 alternates between two words, so no one address repeats.
       uint32_t* words = &g_flags[4 + 2 * dev::block_idx_x()];
       if (tid() == 3) {
         for (uint32_t i = 0; faulty || i < 100000; ++i) dev::st_global(&words[i & 1], i);
       }
     },
     {"thread 3 (warp 0, lane 3) makes no progress: 16777216 global accesses (last: global address 0x",
      "(st.global at "},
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

class SanitizerFault : public ::testing::TestWithParam<Row> {};

TEST_P(SanitizerFault, ReportedUnderTheDefaultScheduleAndTheTwinRunsClean) {
  const Row& row = GetParam();
  const Outcome twin = run(row.threads, row.smem, [&] { row.kernel(false); }, row.tensors);
  EXPECT_EQ(twin.error, emu::Success) << twin.diag;
  ::testing::internal::CaptureStderr();
  const Outcome bad = run(row.threads, row.smem, [&] { row.kernel(true); }, row.tensors);
  const std::string err = ::testing::internal::GetCapturedStderr();
  RecordProperty("report", bad.diag);
  velmar_test::expect_report(bad, row.error, row.report, kFile, row.sites);
  EXPECT_NE(err.find(bad.diag), std::string::npos) << "the report is printed";
}

// The table under the CI's seeded schedules: the twin runs clean and the
// faulty kernel fails its launch with a printed report under every seed.
// Which side a seed runs first may change the report (a race read before
// the write, or a read of bytes not yet written), so only the default
// schedule pins its text.
TEST_P(SanitizerFault, ReportedUnderTheCiSeedsAndTheTwinRunsClean) {
  const Row& row = GetParam();
  for (const std::uint64_t seed : velmar_test::ci_seeds()) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    emu::set_schedule_seed(seed);
    const Outcome twin = run(row.threads, row.smem, [&] { row.kernel(false); }, row.tensors);
    ::testing::internal::CaptureStderr();
    const Outcome bad = run(row.threads, row.smem, [&] { row.kernel(true); }, row.tensors);
    const std::string err = ::testing::internal::GetCapturedStderr();
    emu::clear_schedule_seed();
    EXPECT_EQ(twin.error, emu::Success) << twin.diag;
    velmar_test::expect_report(bad, row.error, {}, kFile, std::min(row.sites, 1));
    EXPECT_NE(err.find(bad.diag), std::string::npos) << "the report is printed";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SanitizerFault, ::testing::ValuesIn(kRows), velmar_test::row_name<Row>);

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

// Under a seeded schedule a cp.async lands, and an MMA reads its shared
// operands, at its issue or a later scheduling point, not always at its
// wait. With the checks that would report them off, a kernel that observes
// the moment computes a result that depends on the seed; its correct twin
// computes the same result under every seed.
struct Timed {
  const char* fault;
  unsigned threads;
  std::function<uint32_t(bool faulty)> kernel;  // the result, from thread 0 of block 0
};

const Timed kTimed[] = {
    {"read of a cp.async destination before its wait", 32,
     [](bool faulty) -> uint32_t {
       alignas(16) static const uint32_t src[4] = {11, 22, 33, 44};
       if (tid() != 0) return 0;
       st(kFree, 5);
       dev::cp_async_16(S(kFree), src);
       dev::cp_async_commit();
       if (!faulty) dev::cp_async_wait<0>();
       const uint32_t v = ld(kFree);
       dev::cp_async_wait<0>();
       return v;
     }},
    {"MMA B operand overwritten after the issue, before the wait", 128,
     [](bool faulty) -> uint32_t {
       // A = 1.0 (bf16) everywhere, B = 0; the overwrite sets B[0..7][0] = 1.
       for (uint32_t a = 16 * tid(); a < kFree; a += 16 * dev::block_dim_x()) {
         const uint32_t v = a < kB ? 0x3F803F80u : 0;
         dev::st_shared_v4(S(a), v, v, v, v);
       }
       dev::fence_proxy_async_shared();
       dev::sync_threads();
       float d[32];
       issue_mma(d);
       dev::named_barrier_sync(1, 128);  // every thread has issued
       if (faulty && tid() == 0) dev::st_shared_v4(S(kB), 0x3F803F80u, 0x3F803F80u, 0x3F803F80u, 0x3F803F80u);
       dev::wgmma_wait<0>();
       return static_cast<uint32_t>(d[0]);  // D[0][0]
     }},
};

class SeededLanding : public ::testing::TestWithParam<Timed> {};

TEST_P(SeededLanding, FaultyKernelDependsOnTheSeedAndItsTwinDoesNot) {
  const Timed& row = GetParam();
  ::setenv("VELMAR_EMULATED_CHECKS", "-race,-async", 1);
  const auto result = [&](bool faulty) {
    uint32_t out = 0;
    const Outcome o = run(row.threads, kSmem, [&] {
      const uint32_t v = row.kernel(faulty);
      if (dev::block_idx_x() == 0 && tid() == 0) out = v;
    });
    EXPECT_EQ(o.error, emu::Success) << o.diag;
    return out;
  };
  const uint32_t faulty_default = result(true), twin_default = result(false);
  EXPECT_EQ(result(true), faulty_default) << "the default schedule is deterministic";
  int faulty_differs = 0;
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    emu::set_schedule_seed(seed);
    if (result(true) != faulty_default) ++faulty_differs;
    EXPECT_EQ(result(false), twin_default) << "seed " << seed;
    emu::clear_schedule_seed();
  }
  ::unsetenv("VELMAR_EMULATED_CHECKS");
  EXPECT_GT(faulty_differs, 0) << "no seed moved the moment the faulty kernel observes";
}

INSTANTIATE_TEST_SUITE_P(Rows, SeededLanding, ::testing::ValuesIn(kTimed),
                         [](const ::testing::TestParamInfo<Timed>& info) {
                           return std::to_string(info.index);
                         });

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
                      {"-divergence", "lanes of one warp at two bar.sync call sites"},
                      {"-async", "accumulators read after a wait that leaves their MMA in flight"},
                      {"-async", "accumulators zeroed after the wgmma.fence, before the MMA"},
                      {"-global", "load one element past a tensor, inside the next tensor"}};
  for (const Off& o : offs) {
    SCOPED_TRACE(o.env);
    const Row* found = std::find_if(std::begin(kRows), std::end(kRows),
                                    [&](const Row& r) { return std::string(r.fault) == o.row; });
    ASSERT_NE(found, std::end(kRows)) << o.row;
    const Row& row = *found;
    ::setenv("VELMAR_EMULATED_CHECKS", o.env, 1);
    const Outcome r = run(row.threads, row.smem, [&] { row.kernel(true); }, row.tensors);
    ::unsetenv("VELMAR_EMULATED_CHECKS");
    EXPECT_EQ(r.error, emu::Success) << r.diag;
  }
}

// ---- the watchdog --------------------------------------------------------------

const Row& row_named(const char* fault) {
  for (const Row& r : kRows) {
    if (std::strcmp(r.fault, fault) == 0) return r;
  }
  std::abort();
}

// A thread that keeps calling into the emulator without reaching a
// synchronising primitive is stopped by the watchdog once its limit passes,
// before the access budget (2^24 accesses) would: a sticky launch failure
// with every thread's state, and the process lives on. (The row's twin runs
// clean in the table; the finite loops under a limit are below.)
TEST(SanitizerWatchdog, AThreadThatKeepsCallingIsStopped) {
  const Row& row = row_named("global accesses without end between synchronising primitives");
  ::setenv("VELMAR_EMULATED_WATCHDOG_SECONDS", "0.02", 1);
  ::testing::internal::CaptureStderr();
  const Outcome bad = run(row.threads, kSmem, [&] { row.kernel(true); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("VELMAR_EMULATED_WATCHDOG_SECONDS");
  EXPECT_EQ(bad.error, emu::ErrorLaunchFailure);
  for (const std::string e :
       {"watchdog: thread 3 (warp 0, lane 3) makes no progress: it kept calling into the emulator (last: st.global "
        "at tests/cpp/test_sanitizer_faults.cpp:",
        ") for 0.02 s (VELMAR_EMULATED_WATCHDOG_SECONDS) without reaching a barrier, warp collective or wait\n",
        "  threads 0-2 (warp 0, lane 0 to warp 0, lane 2): exited; no interface call yet\n",
        "  thread 3 (warp 0, lane 3): running, stopped by the watchdog; last call: st.global at "
        "tests/cpp/test_sanitizer_faults.cpp:",
        "  threads 4-31 (warp 0, lane 4 to warp 0, lane 31): ready, not running"}) {
    EXPECT_NE(bad.diag.find(e), std::string::npos) << "missing: " << e << "\nin: " << bad.diag;
  }
  EXPECT_NE(err.find(bad.diag), std::string::npos) << "the report is printed";
}

// A loop that makes no emulator call at all (thread 1 of block 0, after a
// shared store; the block's other threads at or before the barrier) for
// VELMAR_TEST_LOOP seconds of wall time, or without end ("endless").
TEST(SanitizerWatchdog, DISABLED_ComputeLoop) {
  const char* loop = std::getenv("VELMAR_TEST_LOOP");
  const bool endless = loop == nullptr || std::strcmp(loop, "endless") == 0;
  const std::chrono::duration<double> seconds(endless ? 0 : std::atof(loop));
  const Outcome o = run(64, kSmem, [&] {
    if (tid() == 1) st(kFree, 1);
    if (dev::block_idx_x() == 0 && tid() == 1) {
      if (endless) {
        for (volatile unsigned i = 0;; i = i + 1) {
        }
      }
      const auto end = std::chrono::steady_clock::now() + seconds;
      while (std::chrono::steady_clock::now() < end) {
      }
    }
    dev::sync_threads();
  });
  std::printf("LAUNCH=%d\n", o.error);
  // The device serves the next launch (run() resets it, as a host would).
  const Outcome again = run(64, kSmem, [] { dev::sync_threads(); });
  std::printf("AGAIN=%d\n", again.error);
}

// The watchdog, in a child process: a loop that makes no emulator call is
// stopped where it runs, the launch fails with a report of every thread's
// state, and the process goes on (the next launch runs clean); loops that end
// within the limit, or any loop with the hang check off, run clean.
TEST(SanitizerWatchdog, ALoopWithoutEmulatorCallsIsStopped) {
  char exe[4096];
  const ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(len, 0);
  exe[len] = '\0';
  struct Case {
    const char* what;
    const char* env;
    int status;
    std::vector<std::string> out;  // substrings of the child's stdout and stderr
  };
  const Case cases[] = {
      {"an endless loop", "VELMAR_TEST_LOOP=endless VELMAR_EMULATED_WATCHDOG_SECONDS=0.3", 0,
       {"velmar emulator: kernel 'sanitizer fault' block (0, 0, 0): watchdog: thread 1 (warp 0, lane 1) makes no "
        "progress: it made no emulator call for 0.3 s (VELMAR_EMULATED_WATCHDOG_SECONDS) while no thread of the "
        "block reached a synchronising primitive; it was stopped where it ran and is never resumed (its stack stays "
        "allocated)\n",
        "  thread 0 (warp 0, lane 0): waiting in bar.sync on barrier 0 (__syncthreads) for the other live lanes of "
        "warp 0 (all live warps, 0 arrived; 0 of 2 live warps); last call: __syncthreads at "
        "tests/cpp/test_sanitizer_faults.cpp:",
        "  thread 1 (warp 0, lane 1): running, in a loop that makes no emulator call (pure compute, or work the "
        "emulator does not see), stopped by the watchdog; last call: st.shared at tests/cpp/test_sanitizer_faults.cpp:",
        "  threads 2-63 (warp 0, lane 2 to warp 1, lane 31): ready, not running (a block's threads take turns at "
        "synchronising primitives); no interface call yet\n",
        "LAUNCH=719\n", "AGAIN=0\n"}},
      {"a finite loop under the limit", "VELMAR_TEST_LOOP=0.7 VELMAR_EMULATED_WATCHDOG_SECONDS=1", 0,
       {"LAUNCH=0\n", "AGAIN=0\n"}},
      {"a loop over the limit with the hang check off",
       "VELMAR_TEST_LOOP=0.6 VELMAR_EMULATED_WATCHDOG_SECONDS=0.2 VELMAR_EMULATED_CHECKS=-hang", 0, {"LAUNCH=0\n"}},
      {"a setting that is no number of seconds", "VELMAR_TEST_LOOP=0.05 VELMAR_EMULATED_WATCHDOG_SECONDS=soon", 0,
       {"ignoring VELMAR_EMULATED_WATCHDOG_SECONDS='soon' (expected a positive number of seconds); using 60\n",
        "LAUNCH=0\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The timeout turns a watchdog that never fires into a failure, not a hang.
    const std::string cmd = std::string("timeout -s KILL 60 env ") + c.env + " '" + exe +
                            "' --gtest_also_run_disabled_tests --gtest_filter=SanitizerWatchdog.DISABLED_ComputeLoop "
                            "2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    const int status = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << out;
    for (const std::string& e : c.out) EXPECT_NE(out.find(e), std::string::npos) << "missing: " << e << "\nin: " << out;
  }
}

}  // namespace
