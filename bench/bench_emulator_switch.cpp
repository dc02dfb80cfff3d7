// Cost of the emulator's synchronising primitives: one block of T threads
// runs N __syncthreads or N warp shuffles; the time per thread resumption
// approximates one fiber switch pair (thread → scheduler → thread).
#include <chrono>
#include <cstdio>
#include <functional>

#include "velmar_emu/device.h"
#include "velmar_emu/runtime.h"

namespace emu = velmar::emu;

namespace {

double seconds(const std::function<void()>& body, unsigned blocks, unsigned threads) {
  const auto t0 = std::chrono::steady_clock::now();
  if (emu::launch(nullptr, "bench", {blocks, 1, 1}, {threads, 1, 1}, 0, nullptr, body) != 0 ||
      emu::get_last_error() != 0) {
    std::fprintf(stderr, "launch failed: %s\n", emu::last_diagnostic().c_str());
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  constexpr int kIters = 20000;
  constexpr unsigned kThreads = 256;
  seconds([] {}, 1, 32);  // start the worker pool
  const double sync = seconds([] { for (int i = 0; i < kIters; ++i) emu::syncthreads(); }, 1, kThreads);
  const double shfl = seconds([] {
    unsigned v = emu::thread_idx_x();
    for (int i = 0; i < kIters; ++i) v += emu::shfl_xor_b32(v, i & 31);
    if (v == 1) emu::device_printf("%u\n", v);
  }, 1, kThreads);
  const double resumes = double(kIters) * kThreads;
  std::printf("syncthreads, 1 block x %u threads: %.1f ns per thread resumption, %.2f us per barrier\n",
              kThreads, sync / resumes * 1e9, sync / kIters * 1e6);
  std::printf("shfl.xor,    1 block x %u threads: %.1f ns per thread resumption, %.2f us per block-wide shuffle\n",
              kThreads, shfl / resumes * 1e9, shfl / kIters * 1e6);
  const unsigned blocks = 132;
  const double par = seconds([] { for (int i = 0; i < 2000; ++i) emu::syncthreads(); }, blocks, kThreads);
  std::printf("syncthreads, %u blocks x %u threads x 2000: %.3f s (%.1f ns per resumption over all workers)\n",
              blocks, kThreads, par, par / (2000.0 * kThreads * blocks) * 1e9);
  return 0;
}
