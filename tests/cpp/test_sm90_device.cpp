// The sm_90a feature primitives run inside real emulated launches:
// warpgroup-MMA products against a float64 reference (fragments read through
// CuTe's layouts, not the emulator's), asynchrony of copies and MMAs, the
// proxy rule, stmatrix against CuTe's copy traits, and refused misuse.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <cute/atom/copy_traits_sm90.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>
#include <cute/tensor.hpp>

#include "velmar/platform/device.h"
#include "velmar_emu/runtime.h"
#include "velmar_emu/sm90.h"

namespace {
namespace emu = velmar::emu;
namespace dev = velmar::dev;
using cute::GMMA::Major;

constexpr uint32_t kChunk = 0x2000;      // 64 rows x 128 B
constexpr uint32_t kAtom = 1024;         // SW128 pattern: 8 rows x 128 B
constexpr int kCols = 576;               // channels of a query / key row
// A granule is the 16 bytes that one cp.async moves, which is 8 two-byte channels, so a
// 576-channel row takes 72 of them.
constexpr int kGranulesPerRow = kCols / 8;
constexpr uint32_t kQ = 0;               // query tile (64 x 576, K-major, 9 chunks)
constexpr uint32_t kK = 9 * kChunk;      // key tile, same layout; also the value view
// Two tiles of 9 chunks lie back to back: queries in [0, 0x12000), keys in [0x12000, 0x24000).
constexpr std::size_t kSmem = 18 * kChunk;

// What a launch left behind, copied out before the device is reset. An error of 0 means that both
// the launch and the kernel body succeeded.
struct Outcome {
  int error;
  std::string diag;
};
// Its address serves as the kernel handle that ties the shared memory limit to the launch; the
// value is not read here.
const char kKernelTag = 0;

// Runs the body as one block of the given thread count, between two device resets so that no error
// or setting leaks from one test launch into the next. A fault inside the body can leave the
// launch call itself successful, so the last error is consulted as well. The diagnostic has to be
// copied before the second reset.
Outcome run(unsigned threads, std::size_t smem, const std::function<void()>& body) {
  emu::reset_device();
  // The largest window used here, 18 chunks or 147456 bytes, stays below this limit of 232448
  // bytes.
  emu::func_set_max_dynamic_smem(&kKernelTag, 227 * 1024);
  int e = emu::launch(&kKernelTag, "sm90 feature test", {1, 1, 1}, {threads, 1, 1}, smem, nullptr, body);
  if (e == emu::Success) e = emu::get_last_error();
  Outcome o{e, emu::last_diagnostic()};
  emu::reset_device();
  return o;
}

// Shared address of offset `off` of the dynamic storage (its base is chosen
// per block, so every address a test kernel uses is relative to it).
uint32_t S(uint32_t off) { return dev::dynamic_smem_addr() + off; }

// Byte offset at which K-step kb (16 channels, 32 bytes of a row) begins, before swizzling. Four
// steps fill a 128-byte chunk row, so kb = 5 gives 0x2000 + 32 = 0x2020.
uint32_t kstep_start(int kb) { return (kb / 4) * kChunk + (kb % 4) * 32; }
// Byte offset of element (r, c) in a tile: the chunk is chosen by c / 64, then the row, then the
// column in the chunk, and the sum is swizzled. For (5, 0) the plain offset 0x280 becomes 0x2d0,
// since address bits 7-9 are XORed into bits 4-6.
uint32_t tile_offset(int r, int c) { return emu::sm90::swizzle128((c / 64) * kChunk + r * 128 + (c % 64) * 2); }

// Row-major random test matrix, the same for a given seed. It keeps the 16-bit patterns that the
// kernel loads next to the exact values they stand for, so the float64 reference starts from the
// already rounded inputs and the tolerance need not cover input rounding.
template <class E>
struct Matrix {
  int rows, cols;
  std::vector<uint16_t> raw;
  std::vector<double> val;
  Matrix(int r, int c, uint32_t seed) : rows(r), cols(c), raw(r * c), val(r * c) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int i = 0; i < r * c; ++i) {
      // Rounds to the 16-bit type first; both stored forms derive from the rounded value.
      const E e(u(gen));
      raw[i] = e.raw();
      val[i] = double(float(e));
    }
  }
  double operator()(int r, int c) const { return val[r * cols + c]; }
};

// All threads: copy a row-major 64 x 576 global tile into the K-major SW128
// tile at `base` with cp.async, then wait, fence and barrier.
void load_tile(uint32_t base, const uint16_t* g) {
  // Threads deal out the 64 * 72 = 4608 granules round robin, 36 each with 128 threads. Granule
  // 100 is row 1, channels 224-231. The swizzle moves whole 16-byte units, so 8 neighbouring
  // channels stay contiguous and one copy can carry them. The source g must be 16-byte aligned, as
  // all offsets added to it are multiples of 16 bytes.
  for (int i = dev::thread_idx(); i < 64 * kGranulesPerRow; i += dev::block_dim_x()) {
    const int r = i / kGranulesPerRow, c = 8 * (i % kGranulesPerRow);
    dev::cp_async_16(S(base + tile_offset(r, c)), g + r * kCols + c);
  }
  // The order matters: the copies must have landed before the fence, the fence must come from the
  // thread that made the copies, and the barrier then lets the other threads rely on the whole
  // tile. The proxy cases below show the refusal when the wait or the writer's own fence is
  // absent.
  dev::cp_async_commit();
  dev::cp_async_wait<0>();
  dev::fence_proxy_async_shared();
  dev::sync_threads();
}

// |fp32 accumulation error| bound for a dot product of length k.
double tolerance(double sum_abs, int k) { return 1.01 * k * std::ldexp(1.0, -24) * sum_abs + 1e-30; }

// Computes Q * K^T over all 576 channels with 36 chained MMAs, then runs the same chain again on
// top of the first result. Each of the 128 threads holds 32 of the 64 x 64 results and copies them
// to its own slice of the host vectors, so those writes need no locking.
template <class E>
void check_qk_product() {
  using CLayout = typename cute::MMA_Traits<cute::SM90_64x64x16_F32BF16BF16_SS<Major::K, Major::K>>::CLayout;
  // Different seeds make the product asymmetric, so a swap of rows and columns in the accumulator
  // map shows up as a mismatch.
  const Matrix<E> q(64, kCols, 1), k(64, kCols, 2);
  std::vector<float> once(128 * 32), twice(128 * 32);
  std::vector<int> stale(128, 0);
  const Outcome o = run(128, kSmem, [&] {
    load_tile(kQ, q.raw.data());
    load_tile(kK, k.raw.data());
    const int t = dev::thread_idx();
    float rS[32];
    for (float& x : rS) x = std::numeric_limits<float>::quiet_NaN();  // scale-d = 0 must not read it
    dev::wgmma_fence();
    // The first K-step passes false and overwrites the NaNs; the other 35 add to it. Accumulating
    // from the start would leave NaN in the result.
    for (int kb = 0; kb < kCols / 16; ++kb)
      dev::wgmma_m64n64k16_ss<E>(dev::make_smem_desc_sw128(S(kQ + kstep_start(kb)), 16, kAtom),
                                 dev::make_smem_desc_sw128(S(kK + kstep_start(kb)), 16, kAtom), rS, kb > 0);
    dev::wgmma_commit();
    // Any NaN counts as not yet performed, while a product of these finite inputs would not be
    // NaN. All 32 registers of a thread must still qualify here.
    for (float x : rS) stale[t] += std::isnan(x);  // not yet performed
    dev::wgmma_wait<0>();
    std::memcpy(&once[t * 32], rS, sizeof rS);
    dev::wgmma_fence();
    // Here even K-step 0 accumulates, so the finished first product is carried on and the expected
    // value is exactly twice the reference.
    for (int kb = 0; kb < kCols / 16; ++kb)
      dev::wgmma_m64n64k16_ss<E>(dev::make_smem_desc_sw128(S(kQ + kstep_start(kb)), 16, kAtom),
                                 dev::make_smem_desc_sw128(S(kK + kstep_start(kb)), 16, kAtom), rS, true);
    dev::wgmma_commit();
    dev::wgmma_wait<0>();
    std::memcpy(&twice[t * 32], rS, sizeof rS);
  });
  ASSERT_EQ(o.error, 0) << o.diag;
  int bad = 0;
  for (int t = 0; t < 128; ++t) {
    EXPECT_EQ(stale[t], 32) << "thread " << t << " saw accumulators change before wgmma_wait";
    for (int v = 0; v < 32; ++v) {
      // CuTe's layout yields row + 64 * col for value v of thread t; an index of 130 means row 2,
      // column 2.
      const int idx = CLayout{}(t, v), row = idx % 64, col = idx / 64;
      double ref = 0, abs = 0;
      for (int c = 0; c < kCols; ++c) ref += q(row, c) * k(col, c), abs += std::fabs(q(row, c) * k(col, c));
      bad += std::fabs(once[t * 32 + v] - ref) > tolerance(abs, kCols);
      // The second pass doubles both the number of accumulated terms and the sum of their
      // magnitudes, so both arguments of the bound double.
      bad += std::fabs(twice[t * 32 + v] - 2 * ref) > tolerance(2 * abs, 2 * kCols);
    }
  }
  EXPECT_EQ(bad, 0);
}

TEST(Sm90Wgmma, QueryKeyProductMatchesFloat64) {
  check_qk_product<cutlass::bfloat16_t>();
  check_qk_product<cutlass::half_t>();
}

// Multiplies a 64 x 64 matrix P held in registers by the key tile read as values. The tile is
// stored K-major with keys as rows; the MN-major descriptor reads the same bytes with channels as
// N and keys as K, so nothing is copied or transposed. Two halves of 256 channels cover the first
// 512 of the 576 channels; the last chunk is loaded but takes no part in the product.
template <class E>
void check_pv_product() {
  using Traits = cute::MMA_Traits<cute::SM90_64x256x16_F32BF16BF16_RS<Major::K, Major::MN>>;
  using ALayout = typename Traits::ALayout;
  using CLayout = typename Traits::CLayout;
  const Matrix<E> p(64, 64, 3), kv(64, kCols, 4);  // P: queries x keys; kv: keys x channels
  // Per thread: 128 accumulators for each of the two halves. Over 128 threads one half is 64 x 256
  // results.
  std::vector<float> out(2 * 128 * 128);
  const Outcome o = run(128, kSmem, [&] {
    load_tile(kK, kv.raw.data());
    const int t = dev::thread_idx();
    float rO[2][128];
    for (auto& h : rO)
      for (float& x : h) x = std::numeric_limits<float>::quiet_NaN();
    // The A fragments stay in place until the wait: the MMAs read them then.
    // They are written before the wgmma.fence, which orders those writes
    // before the MMAs that read them.
    uint32_t rA[2][4][4];
    // Both halves get the same fragments, since P does not depend on the channel. The index h only
    // gives each MMA its own registers.
    for (int h = 0; h < 2; ++h)
      for (int kb = 0; kb < 4; ++kb) {
        uint16_t a16[8];
        for (int v = 0; v < 8; ++v) {
          const int idx = ALayout{}(t, v);  // m + 64 * k
          // The layout index is local to a 16-key step, so 16 * kb moves it to the right keys.
          // With idx = 130 and kb = 1 the element is row 2, key 16 + 2 = 18.
          a16[v] = p.raw[(idx % 64) * 64 + 16 * kb + idx / 64];
        }
        // Two 16-bit elements share a register, the even-numbered one in the low half.
        for (int w = 0; w < 4; ++w) rA[h][kb][w] = a16[2 * w] | uint32_t(a16[2 * w + 1]) << 16;
      }
    dev::wgmma_fence();
    for (int h = 0; h < 2; ++h)
      for (int kb = 0; kb < 4; ++kb) {
        // Half h starts 4 chunks (256 channels) further on, and a K-step of 16 keys is 16 rows of
        // 128 bytes, or 2048 bytes. For h = 1, kb = 2 the offset is 0x12000 + 0x8000 + 0x1000 =
        // 0x1b000. The stride of 8192 leads from one 64-channel chunk to the next, and kAtom from
        // one group of 8 rows to the next.
        dev::wgmma_m64n256k16_rs<E>(rA[h][kb], dev::make_smem_desc_sw128(S(kK + h * 4 * kChunk + 2048 * kb), 4 * 2048, kAtom),
                                    rO[h], kb > 0);
      }
    dev::wgmma_commit();
    dev::wgmma_wait<0>();
    std::memcpy(&out[2 * 128 * t], rO, sizeof rO);
  });
  ASSERT_EQ(o.error, 0) << o.diag;
  int bad = 0;
  for (int h = 0; h < 2; ++h)
    for (int t = 0; t < 128; ++t)
      for (int v = 0; v < 128; ++v) {
        // The layout counts columns 0-255 within a half, so the half's first channel is added.
        const int idx = CLayout{}(t, v), row = idx % 64, col = 256 * h + idx / 64;
        double ref = 0, abs = 0;
        for (int key = 0; key < 64; ++key) ref += p(row, key) * kv(key, col), abs += std::fabs(p(row, key) * kv(key, col));
        bad += std::fabs(out[2 * 128 * t + 128 * h + v] - ref) > tolerance(abs, 64);
      }
  EXPECT_EQ(bad, 0);
}

TEST(Sm90Wgmma, ProbabilityValueProductOverBothHalvesMatchesFloat64) {
  check_pv_product<cutlass::bfloat16_t>();
  check_pv_product<cutlass::half_t>();
}

// ---- cp.async -------------------------------------------------------------
TEST(Sm90CpAsync, GroupsCompleteInCommitOrder) {
  struct Case {
    const char* name;
    int wait;           // N of cp_async_wait<N>; -1 = wait_group 0 through the emulator API
    bool landed[4];     // groups 0..2 committed, copy 3 uncommitted
  };
  // With three committed groups, waiting for all but N leaves 3 - N of them complete: wait<2>
  // finishes group 0 alone. The last two rows differ in copy 3, which was never committed: wait<0>
  // finishes it too, while wait_group 0 covers committed groups only.
  const Case cases[] = {
      {"wait<2>", 2, {true, false, false, false}},
      {"wait<1>", 1, {true, true, false, false}},
      {"wait<0> = wait_all", 0, {true, true, true, true}},
      {"wait_group 0", -1, {true, true, true, false}},
  };
  alignas(16) static uint32_t src[4][4];
  // Word w of copy g is 0x1000 * (g + 1) + w, for example 0x3003 for copy 2, word 3. No value
  // equals the 0xEE filler, so a landed copy can be told from an old one.
  for (int g = 0; g < 4; ++g)
    for (int w = 0; w < 4; ++w) src[g][w] = 0x1000u * (g + 1) + w;
  for (const Case& c : cases) {
    bool landed[4], early[4];
    const Outcome o = run(32, 1024, [&] {
      // One thread is enough, and it keeps the peeks and the writes to the captured arrays free of
      // races.
      if (dev::thread_idx() != 0) return;
      for (int g = 0; g < 4; ++g) dev::st_shared_v4(S(16 * g), 0xEEu, 0xEEu, 0xEEu, 0xEEu);
      for (int g = 0; g < 4; ++g) {
        dev::cp_async_16(S(16 * g), src[g]);
        if (g < 3) dev::cp_async_commit();
      }
      // Raw peeks at the window: a tracked load of a copy in flight is a fault.
      const auto peek = [](int g) { return static_cast<const uint32_t*>(emu::smem_at(S(16 * g), 16)); };
      // Sampled before any wait, so a copy performed at issue or at commit is noticed.
      for (int g = 0; g < 4; ++g) early[g] = peek(g)[0] != 0xEEu;
      // N is a template argument, hence a branch for each value instead of passing c.wait on.
      switch (c.wait) {
        case 2: dev::cp_async_wait<2>(); break;
        case 1: dev::cp_async_wait<1>(); break;
        case 0: dev::cp_async_wait<0>(); break;
        default: emu::sm90::cp_async_wait_group(0);
      }
      // Checking the first and the last word requires both ends of the 16 bytes to have arrived.
      for (int g = 0; g < 4; ++g) landed[g] = peek(g)[0] == src[g][0] && peek(g)[3] == src[g][3];
    });
    ASSERT_EQ(o.error, 0) << c.name << ": " << o.diag;
    for (int g = 0; g < 4; ++g) {
      EXPECT_FALSE(early[g]) << c.name << ": copy " << g << " landed before any wait";
      EXPECT_EQ(landed[g], c.landed[g]) << c.name << ": copy " << g;
    }
  }
}

TEST(Sm90CpAsync, ZeroFillCopiesOnlySrcBytes) {
  alignas(16) static unsigned char src[16];
  // Non-zero source bytes keep a copied byte distinct from a zero-filled one.
  for (int i = 0; i < 16; ++i) src[i] = static_cast<unsigned char>(0x41 + i);
  for (int n : {0, 1, 8, 15, 16}) {
    unsigned char got[16];
    const Outcome o = run(32, 1024, [&] {
      if (dev::thread_idx() != 0) return;
      // Pre-filled with ones: a byte that the copy leaves alone would read 0xFF, neither source
      // nor zero.
      dev::st_shared_v4(S(64), ~0u, ~0u, ~0u, ~0u);
      dev::cp_async_16_zfill(S(64), src, n);
      dev::cp_async_commit();
      dev::cp_async_wait<0>();
      std::memcpy(got, emu::smem_at(dev::dynamic_smem_addr() + 64, 16), 16);
    });
    ASSERT_EQ(o.error, 0) << o.diag;
    for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i], i < n ? src[i] : 0) << "src_bytes " << n << ", byte " << i;
  }
  // src_bytes = 0 must not touch the source: point it at an inaccessible page.
  const long page = sysconf(_SC_PAGESIZE);
  // A read of this page would raise a memory fault and end the test process, so finishing at all
  // shows that the source was left alone.
  void* p = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  // Starts non-zero so that the final check fails if the kernel body never stores the loaded word.
  uint32_t word = 1;
  const Outcome o = run(32, 1024, [&] {
    if (dev::thread_idx() != 0) return;
    // Left uncommitted on purpose of brevity is not needed: wait<0> completes uncommitted copies
    // too.
    dev::cp_async_16_zfill(S(0), p, 0);
    dev::cp_async_wait<0>();
    word = dev::ld_shared_v4(S(0)).y;
  });
  munmap(p, page);
  EXPECT_EQ(o.error, 0) << o.diag;
  EXPECT_EQ(word, 0u);
}

// ---- proxy rule and misuse ---------------------------------------------------
// Thread 77 writes one 16-byte granule of the key tile (row 5, K-step 0)
// after all threads filled both tiles properly; thread 0..127 then issue one
// m64n64k16 over it.
const uint32_t kVictim = kK + emu::sm90::swizzle128(5 * 128);
// Thread 77 is lane 13 of warp 2 (2 * 32 + 13), which the stmatrix case depends on.
constexpr int kWriter = 77;

// All threads: zeros into the whole window, fenced, then a barrier (MMA
// operands must be written before an MMA reads them).
void zero_window() {
  // Starting at its own granule and striding by the block size, the threads together cover the
  // window once, for 96 threads as well as for 128.
  for (uint32_t a = 16 * dev::thread_idx(); a < kSmem; a += 16 * dev::block_dim_x()) dev::st_shared_v4(S(a), 0, 0, 0, 0);
  dev::fence_proxy_async_shared();
  dev::sync_threads();
}

// Issues a single MMA over zeroed tiles with two hooks, both called by all threads with their
// index: `before` runs ahead of a barrier and the MMA, `between` after the commit but before the
// wait. Descriptors are passed relative to offset 0, so a caller can damage individual fields, and
// `fence` = false drops the wgmma fence.
Outcome run_mma_after(const std::function<void(int)>& before, const std::function<void(int)>& between = {},
                      uint64_t desc_a = dev::make_smem_desc_sw128(kQ, 16, kAtom),
                      uint64_t desc_b = dev::make_smem_desc_sw128(kK, 16, kAtom), bool fence = true) {
  return run(128, kSmem, [=] {
    const int t = dev::thread_idx();
    zero_window();
    before(t);
    dev::sync_threads();
    float rS[32] = {};
    if (fence) dev::wgmma_fence();
    // The descriptors are built outside the launch, relative to the
    // dynamic base; their start field moves with it.
    const uint64_t rebase = dev::dynamic_smem_addr() >> 4;
    dev::wgmma_m64n64k16_ss<cutlass::bfloat16_t>(desc_a + rebase, desc_b + rebase, rS, false);
    dev::wgmma_commit();
    if (between) between(t);
    dev::wgmma_wait<0>();
  });
}

TEST(Sm90Proxy, WgmmaRefusesGenericWritesWithoutTheWritersFence) {
  alignas(16) static uint32_t src[4] = {1, 2, 3, 4};
  struct Case {
    const char* name;
    // Run by all 128 threads; the lambdas pick the acting thread themselves.
    std::function<void(int)> before;
    bool refused;
  };
  const Case cases[] = {
      {"st_shared, fenced", [](int t) { if (t == kWriter) { dev::st_shared_v4(S(kVictim), 0, 0, 0, 0); dev::fence_proxy_async_shared(); } }, false},
      {"st_shared, no fence", [](int t) { if (t == kWriter) dev::st_shared_v4(S(kVictim), 0, 0, 0, 0); }, true},
      {"cp.async waited, fenced",
       [](int t) { if (t == kWriter) { dev::cp_async_16(S(kVictim), src); dev::cp_async_wait<0>(); dev::fence_proxy_async_shared(); } }, false},
      {"cp.async waited, no fence", [](int t) { if (t == kWriter) { dev::cp_async_16(S(kVictim), src); dev::cp_async_wait<0>(); } }, true},
      {"cp.async not waited, fenced",
       [](int t) { if (t == kWriter) { dev::cp_async_16(S(kVictim), src); dev::cp_async_commit(); dev::fence_proxy_async_shared(); } }, true},
      {"cp.async waited, fenced by another thread",
       [](int t) {
         // The barrier puts the foreign fence strictly after the completed copy, so the refusal is
         // due to who fences and not to timing.
         if (t == kWriter) { dev::cp_async_16(S(kVictim), src); dev::cp_async_wait<0>(); }
         dev::sync_threads();
         if (t == 3) dev::fence_proxy_async_shared();
       }, true},
      {"st_shared overwritten by thread 77, only the first writer fences",
       [](int t) {
         // The barriers order the two writes, making thread 77 the last writer. Thread 5's fence
         // comes after both but covers its own write only.
         if (t == 5) dev::st_shared_v4(S(kVictim), 0, 0, 0, 0);
         dev::sync_threads();
         if (t == kWriter) dev::st_shared_v4(S(kVictim), 0, 0, 0, 0);
         dev::sync_threads();
         if (t == 5) dev::fence_proxy_async_shared();
       }, true},
      {"stmatrix, no fence",
       [](int t) {
         // The whole warp has to take part in the store, so the other 31 lanes get harmless
         // targets in a chunk that K-step 0 does not reach.
         if (t / 32 == kWriter / 32)  // lane 13 of warp 2 supplies the victim row
           dev::stmatrix_x4(S(t == kWriter ? kVictim : kQ + kChunk + 16 * (t % 32)), 0, 0, 0, 0);  // others: chunk 1, not read
       }, true},
  };
  char victim[32];
  // The diagnostic is expected to name the offset within the dynamic storage, 0x122d0, and not the
  // absolute address that S returns.
  std::snprintf(victim, sizeof victim, "0x%x", kVictim);
  for (const Case& c : cases) {
    const Outcome o = run_mma_after(c.before);
    if (!c.refused) {
      EXPECT_EQ(o.error, 0) << c.name << ": " << o.diag;
      continue;
    }
    EXPECT_NE(o.error, 0) << c.name;
    EXPECT_NE(o.diag.find(victim), std::string::npos) << c.name << ": " << o.diag;
    EXPECT_NE(o.diag.find("by thread 77"), std::string::npos) << c.name << ": " << o.diag;
  }
}

TEST(Sm90Misuse, RefusedWithADiagnostic) {
  // 32 bytes leave room for 16 bytes from src + 4 and for the 17-byte request, so alignment or
  // size is the sole fault in those cases.
  alignas(16) static unsigned char src[32];
  const auto none = [](int) {};
  struct Case {
    const char* name;
    std::function<Outcome()> launch;
    const char* diag;
  };
  // The descriptor cases start from a valid descriptor and change one property: bits 62-63 hold
  // the layout type, the field at bit 49 the base offset, and the start address is moved off a
  // K-block. The expected text names the specific rule, so a refusal for another reason does not
  // pass.
  const Case cases[] = {
      {"cp.async to a misaligned shared address",
       [&] { return run(32, 1024, [&] { dev::cp_async_16(S(8), src); }); }, "not 16-byte aligned"},
      {"cp.async from a misaligned global address",
       [&] { return run(32, 1024, [&] { dev::cp_async_16(S(0), src + 4); }); }, "not 16-byte aligned"},
      {"16-byte global load from a misaligned address",
       [&] { return run(32, 1024, [&] { (void)dev::ld_global_v4(reinterpret_cast<const int*>(src + 4)); }); },
       "not 16-byte aligned"},
      {"cp.async outside the window",
       [&] { return run(32, 1024, [&] { dev::cp_async_16(S(1024), src); }); }, "outside the dynamic shared storage"},
      {"zfill with 17 source bytes",
       [&] { return run(32, 1024, [&] { dev::cp_async_16_zfill(S(0), src, 17); }); }, "src-size 17"},
      {"descriptor with 64B swizzle",
       [&] { return run_mma_after(none, {}, (dev::make_smem_desc_sw128(kQ, 16, kAtom) & ~(3ull << 62)) | (2ull << 62)); },
       "layout type 2"},
      {"descriptor with base_offset 3",
       [&] { return run_mma_after(none, {}, dev::make_smem_desc_sw128(kQ, 16, kAtom) | (3ull << 49)); }, "base_offset 3"},
      {"tile at 0x200", [&] { return run_mma_after(none, {}, dev::make_smem_desc_sw128(0x200, 16, kAtom)); }, "not on a K-block"},
      {"tile at 0x410", [&] { return run_mma_after(none, {}, dev::make_smem_desc_sw128(0x410, 16, kAtom)); }, "not on a K-block"},
      {"wgmma without wgmma_fence",
       [&] { return run_mma_after(none, {}, dev::make_smem_desc_sw128(kQ, 16, kAtom), dev::make_smem_desc_sw128(kK, 16, kAtom), false); },
       "without wgmma_fence"},
      {"operand written between issue and wait",
       [&] { return run_mma_after(none, [](int t) { if (t == kWriter) { dev::st_shared_v4(S(kVictim), 1, 1, 1, 1); dev::fence_proxy_async_shared(); } }); },
       "the write does not happen before the MMA's issue"},
      {"wgmma in a warpgroup of 96 threads",
       [&] {
         return run(96, kSmem, [] {
           zero_window();
           float rS[32] = {};
           dev::wgmma_fence();
           dev::wgmma_m64n64k16_ss<cutlass::bfloat16_t>(dev::make_smem_desc_sw128(S(kQ), 16, kAtom), dev::make_smem_desc_sw128(S(kK), 16, kAtom), rS, false);
           dev::wgmma_commit();
           dev::wgmma_wait<0>();
         });
       },
       "96 threads"},
      {"threads of a warpgroup issue different descriptors",
       [&] {
         return run(128, kSmem, [] {
           zero_window();
           float rS[32] = {};
           dev::wgmma_fence();
           // Offset 32 is K-step 1, a valid start in its own right, so the refusal can come only
           // from thread 5 disagreeing with its warpgroup.
           dev::wgmma_m64n64k16_ss<cutlass::bfloat16_t>(dev::make_smem_desc_sw128(S(kQ + (dev::thread_idx() == 5 ? 32 : 0)), 16, kAtom),
                                                        dev::make_smem_desc_sw128(S(kK), 16, kAtom), rS, false);
           dev::wgmma_commit();
           dev::wgmma_wait<0>();
         });
       },
       "different wgmma"},
  };
  for (const Case& c : cases) {
    const Outcome o = c.launch();
    EXPECT_NE(o.error, 0) << c.name;
    EXPECT_NE(o.diag.find(c.diag), std::string::npos) << c.name << ": " << o.diag;
  }
}

// Writing the accumulators between issue and wait is a race on hardware.
TEST(Sm90Misuse, AccumulatorWrittenBeforeWaitIsRefused) {
  const Outcome o = run(128, kSmem, [] {
    zero_window();
    float rS[32] = {};
    dev::wgmma_fence();
    dev::wgmma_m64n64k16_ss<cutlass::bfloat16_t>(dev::make_smem_desc_sw128(S(kQ), 16, kAtom), dev::make_smem_desc_sw128(S(kK), 16, kAtom), rS, true);
    dev::wgmma_commit();
    // One thread changing one register must be enough, and the message has to name that thread.
    if (dev::thread_idx() == 9) rS[3] = 1.0f;
    dev::wgmma_wait<0>();
  });
  EXPECT_NE(o.error, 0);
  EXPECT_NE(o.diag.find("thread 9 wrote its accumulator"), std::string::npos) << o.diag;
}

// ---- wgmma groups ------------------------------------------------------------
TEST(Sm90Wgmma, WaitCompletesAllButTheNNewestGroups) {
  for (int n : {0, 1, 2}) {
    // Filled by thread 0 alone, before the closing wait completes the remaining groups.
    float seen[3];
    const Outcome o = run(128, kSmem, [&] {
      const int t = dev::thread_idx();
      // Q = all ones in row 0 / column 0 only; K likewise: S(0,0) = 1 per K-step.
      for (uint32_t a = 16 * t; a < kSmem; a += 16 * 128) dev::st_shared_v4(S(a), 0, 0, 0, 0);
      // No barrier is needed after the zero fill: offsets 0 and 0x12000 are both multiples of 16 *
      // 128, so thread 0 zeroed these two granules itself and its own program order puts the ones
      // last. The 32-bit store also writes 0 to the neighbouring element (0, 1).
      if (t == 0) {
        dev::st_shared_v1(S(kQ), 0x3F80u);  // bf16 1.0 at (0, 0)
        dev::st_shared_v1(S(kK), 0x3F80u);
      }
      dev::fence_proxy_async_shared();
      dev::sync_threads();
      // Separate accumulators per group let the state of each group be observed alone. The initial
      // -1 differs from both the finished value 1 and NaN.
      float rS[3][32];
      for (auto& r : rS)
        for (float& x : r) x = -1.0f;
      dev::wgmma_fence();
      for (int g = 0; g < 3; ++g) {
        dev::wgmma_m64n64k16_ss<cutlass::bfloat16_t>(dev::make_smem_desc_sw128(S(kQ), 16, kAtom), dev::make_smem_desc_sw128(S(kK), 16, kAtom), rS[g], false);
        dev::wgmma_commit();
      }
      switch (n) {
        case 0: dev::wgmma_wait<0>(); break;
        case 1: dev::wgmma_wait<1>(); break;
        default: dev::wgmma_wait<2>(); break;
      }
      if (t == 0)
        for (int g = 0; g < 3; ++g) seen[g] = rS[g][0];  // thread 0, register 0 = S(0, 0)
      // Leave with every group completed.
      dev::wgmma_wait<0>();
    });
    ASSERT_EQ(o.error, 0) << o.diag;
    // The groups still in flight hold the emulator's poison (a signalling
    // NaN) until their wait, not the old contents.
    for (int g = 0; g < 3; ++g) {
      // With n = 1, groups 0 and 1 must be finished and group 2 still in flight.
      if (g < 3 - n) {
        EXPECT_EQ(seen[g], 1.0f) << "wait<" << n << ">, group " << g;
      } else {
        EXPECT_TRUE(std::isnan(seen[g])) << "wait<" << n << ">, group " << g;
      }
    }
  }
}

// ---- stmatrix against CuTe's copy traits -------------------------------------
TEST(Sm90Stmatrix, LaneAndRegisterMapEqualsCuteCopyTraits) {
  using Traits = cute::Copy_Traits<cute::SM90_U32x4_STSM_N>;
  using Src = typename Traits::SrcLayout;  // (lane, bit of 4 registers) -> bit
  using Dst = typename Traits::DstLayout;  // (row, bit of 16 bytes) -> bit
  // Row supplied by lane L: scattered, 16-byte aligned.
  auto row_addr = [](int lane) { return uint32_t(256 + 16 * ((lane * 7 + 3) % 32)); };
  // Gives each of the 256 register halves its own number: lane 1, register 2 holds 12 in the low
  // half and 13 in the high half. A misplaced half therefore identifies where it came from, and
  // none equals the 0xCDCD filler.
  auto reg = [](int lane, int j) { return uint32_t(2 * (4 * lane + j)) | uint32_t(2 * (4 * lane + j) + 1) << 16; };
  // Inverts CuTe's destination layout, from logical bit to row * 128 + bit in the row, so that
  // source and destination can be joined through the logical bit.
  std::vector<int> dst_of_bit(32 * 128);
  for (int row = 0; row < 32; ++row)
    for (int b = 0; b < 128; ++b) dst_of_bit[Dst{}(row, b)] = row * 128 + b;
  std::vector<uint16_t> expect(1024 / 2, 0xCDCD);  // untouched bytes stay as they were
  for (int lane = 0; lane < 32; ++lane)
    for (int j = 0; j < 4; ++j)
      for (int h = 0; h < 2; ++h) {
        const int d = dst_of_bit[Src{}(lane, cute::make_coord(16 * h, j))];
        const int row = d / 128, bit = d % 128;
        // Halves must land on 16-bit boundaries; only then does following the lowest bit settle
        // the place of all 16.
        ASSERT_EQ(bit % 16, 0);
        expect[(row_addr(row) + bit / 8) / 2] = uint16_t(reg(lane, j) >> (16 * h));
      }
  std::vector<uint16_t> got(512);
  const Outcome o = run(32, 1024, [&] {
    const int l = dev::lane_id();
    // Each lane fills two granules 512 bytes apart, which makes 64 granules or the full 1024
    // bytes.
    for (uint32_t a = 16 * l; a < 1024; a += 512) dev::st_shared_v4(S(a), 0xCDCDCDCDu, 0xCDCDCDCDu, 0xCDCDCDCDu, 0xCDCDCDCDu);
    // The rows stored next were filled by other lanes, so all fills must be finished first or a
    // late one could overwrite a stored row.
    dev::sync_warp();
    dev::stmatrix_x4(S(row_addr(l)), reg(l, 0), reg(l, 1), reg(l, 2), reg(l, 3));
    if (l == 0) std::memcpy(got.data(), emu::smem_at(dev::dynamic_smem_addr(), 1024), 1024);
  });
  ASSERT_EQ(o.error, 0) << o.diag;
  int bad = 0;
  // Compares the full window, so stores outside the 32 rows at bytes 256-767 are counted as well.
  for (int i = 0; i < 512; ++i) bad += got[i] != expect[i];
  EXPECT_EQ(bad, 0);
}

}  // namespace
