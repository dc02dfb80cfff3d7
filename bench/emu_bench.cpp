// Emulator cost benchmark: warpgroup-MMA throughput per core (one block, so
// one worker) for the two products the attention kernel uses, and the cost of
// a fiber switch at a block barrier and a warp shuffle.
//
//   emu_bench [repetitions] [ss|rs|switch]   (default: all)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "velmar/platform/device.h"
#include "velmar_emu/runtime.h"

namespace {
namespace emu = velmar::emu;
namespace dev = velmar::dev;
using E = cutlass::bfloat16_t;

constexpr uint32_t kChunk = 0x2000, kAtom = 1024, kK = 9 * kChunk;
constexpr std::size_t kSmem = 18 * kChunk;
const char kTag = 0;

double time_launch(unsigned threads, const std::function<void()>& body) {
  emu::func_set_max_dynamic_smem(&kTag, 227 * 1024);
  const auto t0 = std::chrono::steady_clock::now();
  const int e = emu::launch(&kTag, "emu_bench", {1, 1, 1}, {threads, 1, 1}, kSmem, nullptr, body);
  const int e2 = emu::get_last_error();
  const auto t1 = std::chrono::steady_clock::now();
  if (e != 0 || e2 != 0) {
    std::fprintf(stderr, "launch failed: %d %d %s\n", e, e2, emu::last_diagnostic().c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(t1 - t0).count();
}

// All 128 threads: zero both tiles through the generic proxy and fence.
void clear_tiles() {
  for (uint32_t a = 16 * dev::thread_idx(); a < kSmem; a += 16 * 128) dev::st_shared_v4(a, 0x3F803F80u, 0, 0, 0x3F80u);
  dev::fence_proxy_async_shared();
  dev::sync_threads();
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::string only = argc > 2 ? argv[2] : "";
  auto want = [&](const char* what) { return only.empty() || only == what; };

  // S = Q K^T: 36 m64n64k16 per batch, as in the kernel.
  const double t_ss = !want("ss") ? 0 : time_launch(128, [reps] {
    clear_tiles();
    float rS[32];
    for (int r = 0; r < reps; ++r) {
      dev::wgmma_fence();
      for (int kb = 0; kb < 36; ++kb)
        dev::wgmma_m64n64k16_ss<E>(dev::make_smem_desc_sw128((kb / 4) * kChunk + (kb % 4) * 32, 16, kAtom),
                                   dev::make_smem_desc_sw128(kK + (kb / 4) * kChunk + (kb % 4) * 32, 16, kAtom), rS,
                                   kb > 0);
      dev::wgmma_commit();
      dev::wgmma_wait<0>();
    }
  });
  const double f_ss = double(reps) * 36 * 2.0 * 64 * 64 * 16;

  // O += P V: 2 halves x 4 m64n256k16 per batch.
  const double t_rs = !want("rs") ? 0 : time_launch(128, [reps] {
    clear_tiles();
    float rO[2][128] = {};
    const uint32_t rA[4] = {0x3F803F80u, 0, 0x3F80u, 0};
    for (int r = 0; r < reps; ++r) {
      dev::wgmma_fence();
      for (int h = 0; h < 2; ++h)
        for (int kb = 0; kb < 4; ++kb)
          dev::wgmma_m64n256k16_rs<E>(rA, dev::make_smem_desc_sw128(kK + h * 4 * kChunk + 2048 * kb, 8192, kAtom),
                                      rO[h], true);
      dev::wgmma_commit();
      dev::wgmma_wait<0>();
    }
  });
  const double f_rs = double(reps) * 8 * 2.0 * 64 * 256 * 16;

  // Fiber switches: every thread of a 128-thread block passes `n` barriers,
  // each a switch away from and back to every thread.
  const int n_bar = 20000;
  const bool sw = want("switch");
  const double t_bar = !sw ? 0 : time_launch(128, [] {
    for (int i = 0; i < n_bar; ++i) dev::sync_threads();
  });
  const double t_empty = !sw ? 0 : time_launch(128, [] {});
  const int n_shfl = 20000;
  const double t_shfl = !sw ? 0 : time_launch(32, [] {
    float v = float(dev::lane_id());
    for (int i = 0; i < n_shfl; ++i) v = dev::shfl_xor(v, 1);
    if (v < -1.0f) std::printf("unreachable\n");
  });

  if (want("ss"))
    std::printf("wgmma m64n64k16 SS  (36 per batch, %d batches): %8.3f s  %6.2f GFLOP/s\n", reps, t_ss, f_ss / t_ss * 1e-9);
  if (want("rs"))
    std::printf("wgmma m64n256k16 RS (8 per batch,  %d batches): %8.3f s  %6.2f GFLOP/s\n", reps, t_rs, f_rs / t_rs * 1e-9);
  if (!sw) return 0;
  std::printf("block barrier, 128 threads: %.1f ns per thread passage (%.1f us per barrier)\n",
              (t_bar - t_empty) / (double(n_bar) * 128) * 1e9, (t_bar - t_empty) / n_bar * 1e6);
  std::printf("warp shuffle, 32 lanes: %.1f ns per lane (%.1f us per shuffle)\n",
              (t_shfl - t_empty) / (double(n_shfl) * 32) * 1e9, (t_shfl - t_empty) / n_shfl * 1e6);
  return 0;
}
