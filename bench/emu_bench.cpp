// Emulator cost benchmark: warpgroup-MMA throughput per core (one block, so
// one worker) for the two products the attention kernel uses, the cost of a
// fiber switch at a block barrier and a warp shuffle, and of tracked shared
// stores and loads between barriers (16-byte, 1-byte, and elements of a
// static shared array), and of checked global loads. Each figure is
// measured with every check on (the default) and with
// VELMAR_EMULATED_CHECKS=none.
//
//   emu_bench [repetitions] [ss|rs|switch|shared|bytes|static|global]   (default: all)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "velmar/platform/device.h"
#include "velmar_emu/runtime.h"

namespace {
namespace emu = velmar::emu;
namespace dev = velmar::dev;
using E = cutlass::bfloat16_t;

constexpr uint32_t kChunk = 0x2000, kAtom = 1024, kK = 9 * kChunk;
constexpr std::size_t kSmem = 18 * kChunk;
const char kTag = 0;

uint32_t S(uint32_t off) { return dev::dynamic_smem_addr() + off; }

// ranges null: the launch registers no tensor.
double time_launch(unsigned threads, const std::function<void()>& body, const emu::GlobalRange* ranges = nullptr,
                   std::size_t num_ranges = 0) {
  emu::func_set_max_dynamic_smem(&kTag, 227 * 1024);
  const auto t0 = std::chrono::steady_clock::now();
  const int e = ranges != nullptr
                    ? emu::launch(&kTag, "emu_bench", {1, 1, 1}, {threads, 1, 1}, kSmem, nullptr, ranges, num_ranges, body)
                    : emu::launch(&kTag, "emu_bench", {1, 1, 1}, {threads, 1, 1}, kSmem, nullptr, body);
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
  for (uint32_t a = 16 * dev::thread_idx(); a < kSmem; a += 16 * 128) dev::st_shared_v4(S(a), 0x3F803F80u, 0, 0, 0x3F80u);
  dev::fence_proxy_async_shared();
  dev::sync_threads();
}

struct Figures {
  std::vector<std::string> lines;
  std::vector<double> values;  // seconds (or ns) per line, for the ratio
};

Figures measure(int reps, const std::string& only) {
  Figures out;
  auto want = [&](const char* what) { return only.empty() || only == what; };
  char line[256];

  // S = Q K^T: 36 m64n64k16 per batch, as in the kernel.
  const double t_ss = !want("ss") ? 0 : time_launch(128, [reps] {
    clear_tiles();
    float rS[32];
    for (int r = 0; r < reps; ++r) {
      dev::wgmma_fence();
      for (int kb = 0; kb < 36; ++kb)
        dev::wgmma_m64n64k16_ss<E>(dev::make_smem_desc_sw128(S((kb / 4) * kChunk + (kb % 4) * 32), 16, kAtom),
                                   dev::make_smem_desc_sw128(S(kK + (kb / 4) * kChunk + (kb % 4) * 32), 16, kAtom), rS,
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
          dev::wgmma_m64n256k16_rs<E>(rA, dev::make_smem_desc_sw128(S(kK + h * 4 * kChunk + 2048 * kb), 8192, kAtom),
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

  // Tracked shared traffic: per round every thread of a 256-thread block
  // stores 16 bytes, passes a barrier, loads a neighbour's 16 bytes and
  // passes another (the shape of the kernel's P and statistics exchange).
  const int n_sh = 4000;
  const bool shw = want("shared");
  const double t_sh = !shw ? 0 : time_launch(256, [] {
    const uint32_t t = static_cast<uint32_t>(dev::thread_idx());
    for (int i = 0; i < n_sh; ++i) {
      dev::st_shared_v4(S(16 * t), t, i, 0, 0);
      dev::sync_threads();
      (void)dev::ld_shared_v4(S(16 * ((t + 32) % 256)));
      dev::sync_threads();
    }
  });
  // The same with 1-byte accesses, four threads to a word (each word kept
  // per byte by the shadow), and with 4-byte elements of a static shared
  // array.
  const bool byw = want("bytes"), stw = want("static");
  const double t_by = !byw ? 0 : time_launch(256, [] {
    const uint32_t t = static_cast<uint32_t>(dev::thread_idx());
    for (int i = 0; i < n_sh; ++i) {
      const uint8_t v = static_cast<uint8_t>(t + i);
      emu::smem_store(S(t), &v, 1);
      dev::sync_threads();
      uint8_t r;
      emu::smem_load(S((t + 32) % 256), &r, 1);
      dev::sync_threads();
    }
  });
  const double t_st = !stw ? 0 : time_launch(256, [] {
    VELMAR_STATIC_SHARED(uint32_t[256], cells);
    const uint32_t t = static_cast<uint32_t>(dev::thread_idx());
    for (int i = 0; i < n_sh; ++i) {
      cells[t] = t + i;
      dev::sync_threads();
      (void)static_cast<uint32_t>(cells[(t + 32) % 256]);
      dev::sync_threads();
    }
  });
  const double t_sh_bar = !(shw || byw || stw) ? 0 : time_launch(256, [] {
    for (int i = 0; i < 2 * n_sh; ++i) dev::sync_threads();
  });

  // Checked global loads: per round every thread of a 256-thread block loads
  // 64 16-byte vectors of a registered tensor (among four, as a kernel's
  // launch registers several), then passes a barrier.
  const int n_gl = 400, per_round = 64;
  static int4 tensor[256 * per_round];
  static int4 others[3][16];
  const emu::GlobalRange ranges[] = {{"a", others[0], sizeof others[0]}, {"b", others[1], sizeof others[1]},
                                     {"c", others[2], sizeof others[2]}, {"tensor", tensor, sizeof tensor}};
  const bool glw = want("global");
  const double t_gl = !glw ? 0 : time_launch(256, [] {
    const int t = dev::thread_idx();
    int sum = 0;
    for (int i = 0; i < n_gl; ++i) {
      for (int j = 0; j < per_round; ++j) sum += dev::ld_global(&tensor[256 * j + t]).x;
      dev::sync_threads();
    }
    if (sum < 0) std::printf("unreachable\n");
  }, ranges, 4);
  const double t_gl_bar = !glw ? 0 : time_launch(256, [] {
    for (int i = 0; i < n_gl; ++i) dev::sync_threads();
  }, ranges, 4);

  auto add = [&](double v) {
    out.lines.push_back(line);
    out.values.push_back(v);
  };
  if (want("ss")) {
    std::snprintf(line, sizeof line, "wgmma m64n64k16 SS  (36 per batch, %d batches): %8.3f s  %6.2f GFLOP/s", reps,
                  t_ss, f_ss / t_ss * 1e-9);
    add(t_ss);
  }
  if (want("rs")) {
    std::snprintf(line, sizeof line, "wgmma m64n256k16 RS (8 per batch,  %d batches): %8.3f s  %6.2f GFLOP/s", reps,
                  t_rs, f_rs / t_rs * 1e-9);
    add(t_rs);
  }
  if (sw) {
    const double bar = (t_bar - t_empty) / (double(n_bar) * 128) * 1e9;
    std::snprintf(line, sizeof line, "block barrier, 128 threads: %.1f ns per thread passage (%.1f us per barrier)", bar,
                  (t_bar - t_empty) / n_bar * 1e6);
    add(bar);
    const double shfl = (t_shfl - t_empty) / (double(n_shfl) * 32) * 1e9;
    std::snprintf(line, sizeof line, "warp shuffle, 32 lanes: %.1f ns per lane (%.1f us per shuffle)", shfl,
                  (t_shfl - t_empty) / n_shfl * 1e6);
    add(shfl);
  }
  if (shw) {
    const double acc = (t_sh - t_sh_bar) / (double(n_sh) * 256 * 2) * 1e9;
    std::snprintf(line, sizeof line, "16-byte shared store/load, 256 threads: %.1f ns per access beyond the barriers",
                  acc);
    add(acc);
  }
  if (glw) {
    const double acc = (t_gl - t_gl_bar) / (double(n_gl) * 256 * per_round) * 1e9;
    std::snprintf(line, sizeof line, "16-byte global load, 256 threads, 4 tensors: %.1f ns per load beyond the barriers",
                  acc);
    add(acc);
  }
  if (byw) {
    const double acc = (t_by - t_sh_bar) / (double(n_sh) * 256 * 2) * 1e9;
    std::snprintf(line, sizeof line, "1-byte shared store/load, 256 threads: %.1f ns per access beyond the barriers",
                  acc);
    add(acc);
  }
  if (stw) {
    const double acc = (t_st - t_sh_bar) / (double(n_sh) * 256 * 2) * 1e9;
    std::snprintf(line, sizeof line,
                  "static shared element store/load, 256 threads: %.1f ns per access beyond the barriers", acc);
    add(acc);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::string only = argc > 2 ? argv[2] : "";
  // VELMAR_EMULATED_CHECKS is read at each launch.
  ::unsetenv("VELMAR_EMULATED_CHECKS");
  const Figures on = measure(reps, only);
  ::setenv("VELMAR_EMULATED_CHECKS", "none", 1);
  const Figures off = measure(reps, only);
  ::unsetenv("VELMAR_EMULATED_CHECKS");
  for (std::size_t i = 0; i < on.lines.size(); ++i) {
    std::printf("checks on : %s\n", on.lines[i].c_str());
    std::printf("checks off: %s\n", off.lines[i].c_str());
    std::printf("            cost of the checks: x%.2f\n", off.values[i] > 0 ? on.values[i] / off.values[i] : 0.0);
  }
  return 0;
}
