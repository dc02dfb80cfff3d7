// Vector clocks of a block's threads, for the happens-before order the race
// detector checks shared accesses against. Thread t's clock vector has one
// entry per thread of the block and one per warpgroup's MMA unit (how many of
// the unit's commit groups a wait has completed, as seen by t). A release
// (barrier arrival, __syncwarp, fence) ticks the releasing thread's own entry
// after publishing its vector. Shuffles and other warp collectives order
// nothing between lanes. Only sources inside emulator/src may include it.
#pragma once

#ifndef VELMAR_EMU_INTERNAL
#error "happens_before.h is private to the emulator"
#endif

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velmar::emu::detail {

inline constexpr int kClockBarriers = 16;

struct Clocks {
  // Off when neither the race nor the async check runs: the vectors stay
  // allocated (and zero) but nothing updates them.
  bool on = true;
  unsigned threads = 0, len = 0;
  std::vector<std::uint32_t> vc;   // [thread * len + entry]
  std::vector<std::uint32_t> bar;  // [barrier * len + entry]: arrivals of the open generation
  std::vector<std::uint32_t> done;  // [barrier * len + entry]: arrivals of the last completed generation
  std::vector<std::vector<std::uint32_t>> fences;  // per thread: own clock at each fence.proxy.async

  void reset(unsigned num_threads, unsigned num_warpgroups, bool enabled) {
    on = enabled;
    threads = num_threads;
    len = num_threads + num_warpgroups;
    vc.assign(std::size_t{threads} * len, 0);
    for (unsigned t = 0; t < threads; ++t) vc[std::size_t{t} * len + t] = 1;
    bar.assign(std::size_t{kClockBarriers} * len, 0);
    done.assign(std::size_t{kClockBarriers} * len, 0);
    fences.resize(threads);
    for (auto& f : fences) f.clear();
  }
  std::uint32_t* of(unsigned t) { return vc.data() + std::size_t{t} * len; }
  const std::uint32_t* of(unsigned t) const { return vc.data() + std::size_t{t} * len; }
  std::uint32_t own(unsigned t) const { return vc[std::size_t{t} * len + t]; }
  void tick(unsigned t) {
    if (on) ++vc[std::size_t{t} * len + t];
  }
  unsigned mma_entry(unsigned wg) const { return threads + wg; }
  void join(std::uint32_t* __restrict dst, const std::uint32_t* __restrict src) const {
    if (!on) return;
    const unsigned n = len;
    for (unsigned i = 0; i < n; ++i) dst[i] = dst[i] < src[i] ? src[i] : dst[i];
  }
  // bar.arrive / bar.sync arrival of t on barrier id: publish, then tick.
  void arrive(int id, unsigned t) {
    join(bar.data() + static_cast<std::size_t>(id) * len, of(t));
    tick(t);
  }
  // A bar.sync waiter resumes after the generation completed.
  void acquire(int id, unsigned t) { join(of(t), bar.data() + static_cast<std::size_t>(id) * len); }
  // The open generation of barrier id completed: its arrivals become the
  // completed generation's, and the next generation starts empty.
  void complete_barrier(int id) {
    if (!on) return;
    const auto open = bar.begin() + static_cast<std::size_t>(id) * len;
    std::copy_n(open, len, done.begin() + static_cast<std::size_t>(id) * len);
    std::fill_n(open, len, 0u);
  }
  // The first entry (a thread, or an MMA unit from `threads` on) of the last
  // completed generation of barrier id that t is not ordered after, or -1
  // when t happens after every arrival of it (so after its completion).
  int unordered_arrival(int id, unsigned t) const {
    if (!on) return -1;
    const std::uint32_t* d = done.data() + static_cast<std::size_t>(id) * len;
    const std::uint32_t* c = of(t);
    for (unsigned i = 0; i < len; ++i) {
      if (c[i] < d[i]) return static_cast<int>(i);
    }
    return -1;
  }
  // fence.proxy.async in t: remembered for the proxy rule, then tick so
  // that later writes are after the fence.
  void fence(unsigned t) {
    if (!on) return;
    fences[t].push_back(own(t));
    tick(t);
  }
  // t's first fence at or after its own clock c, or 0 if none.
  std::uint32_t fence_after(unsigned t, std::uint32_t c) const {
    const auto& f = fences[t];
    const auto it = std::lower_bound(f.begin(), f.end(), c);
    return it == f.end() ? 0 : *it;
  }
};

}  // namespace velmar::emu::detail
