// Synchronising primitives: hardware barriers (bar.sync / bar.arrive, with
// the warp as the arrival unit), warp and warpgroup rendezvous, and the warp
// shuffles built on them. Every primitive suspends the caller, so threads
// released together resume in schedule order.
#define VELMAR_EMU_INTERNAL 1

#include <cstring>

#include "engine_internal.h"

namespace velmar::emu {

using namespace detail;

namespace {

bool same_site(SrcLoc a, SrcLoc b) {
  if (a.line != b.line) return false;
  if (a.file == b.file) return true;
  return a.file != nullptr && b.file != nullptr && std::strcmp(a.file, b.file) == 0;
}

int expected_warps(const BlockCtx& b, const Barrier& br) {
  return br.count == kAllThreads ? b.live_warps : br.count / kWarpSize;
}

std::string barrier_name(int id, int count) {
  if (id == 0 && count == kAllThreads) return "barrier 0 (__syncthreads)";
  return "named barrier " + std::to_string(id);
}

std::string count_text(int count) {
  return count == kAllThreads ? std::string("all live warps") : "count " + std::to_string(count);
}

void collect_lanes(unsigned warp, std::uint32_t lanes, std::vector<int>& out) {
  for (int l = 0; l < kWarpSize; ++l) {
    if (lanes & (1u << l)) out.push_back(static_cast<int>(warp * kWarpSize + l));
  }
}

// Completes the open generation of barrier `id` if enough warps arrived.
void check_barrier(BlockCtx& b, int id) {
  Barrier& br = b.bars[id];
  if (br.arrived_warps == 0 || br.arrived_warps < expected_warps(b, br)) return;
  std::vector<int>& rel = b.released;
  for (unsigned w = 0; w < b.num_warps; ++w) {
    if (br.arrived_mask & (1u << w)) collect_lanes(w, br.sync_lanes[w], rel);
  }
  // bar.sync waiters acquire every arrival of the generation.
  for (int t : rel) b.clocks.acquire(id, static_cast<unsigned>(t));
  b.clocks.complete_barrier(id);
  ++b.completed[id];
  br = Barrier{};
  hang_progress(b);
  release(b, rel);
}

// A warp's arrival at barrier `id` must come after the completion of the
// generation it last arrived in: in the open one it is a second arrival
// before the completion (this schedule shows it), and in the last completed
// one each of its lanes must happen after every arrival of that generation,
// or another schedule puts both arrivals in one generation.
void check_phase(BlockCtx& b, int id, unsigned warp, const WarpBar& wb, const WarpPhase& last) {
  const Barrier& br = b.bars[id];
  const char* op = wb.sync ? "bar.sync" : "bar.arrive";
  const char* last_op = last.sync ? "bar.sync" : "bar.arrive";
  if (last.generation == b.completed[id] + 1) {
    fault("warp %u arrives twice at %s before it completes (undefined): %s at %s, after its %s at %s in the same "
          "generation",
          warp, barrier_name(id, br.count).c_str(), op, site_text(wb.at).c_str(), last_op,
          site_text(last.at).c_str());
  }
  // A bar.sync arrival waited for its generation's completion (its lanes
  // acquired every arrival), so only an earlier bar.arrive needs the check.
  if (last.sync || last.generation == 0 || last.generation != b.completed[id] || !b.clocks.on) return;
  for (int l = 0; l < kWarpSize; ++l) {
    if (!(wb.lanes & (1u << l))) continue;
    const unsigned t = warp * kWarpSize + l;
    const int e = b.clocks.unordered_arrival(id, t);
    if (e < 0) continue;
    std::string other;
    if (static_cast<unsigned>(e) < b.clocks.threads) {
      const WarpPhase& o = b.warp_phase(id, static_cast<unsigned>(e) / kWarpSize);
      other = "the arrival of thread " + std::to_string(e) + " (warp " + std::to_string(e / kWarpSize) + ") at " +
              site_text(o.at);
    } else {
      other = "the MMAs of warpgroup " + std::to_string(static_cast<unsigned>(e) - b.clocks.threads) +
              " completed before an arrival";
    }
    fault("warp %u arrives again at %s before the completion of its previous phase is ordered before it: %s at %s "
          "by thread %u (lane %d) does not happen after %s, one of the arrivals that completed the phase its %s at "
          "%s belongs to (under another schedule both arrivals fall in one phase: undefined)",
          warp, barrier_name(id, wb.count).c_str(), op, site_text(wb.at).c_str(), t, l, other.c_str(), last_op,
          site_text(last.at).c_str());
  }
}

// Records the arrival of warp `warp` at barrier `id` once all its live lanes
// have reached the operation.
void warp_arrives(BlockCtx& b, int id, unsigned warp) {
  WarpBar wb = b.warp_bar(id, warp);
  b.warp_bar(id, warp) = WarpBar{};
  Barrier& br = b.bars[id];
  if (br.arrived_warps == 0) {
    br.count = wb.count;
    br.at = wb.at;
  } else if (br.count == kAllThreads && wb.count == kAllThreads && !same_site(br.at, wb.at) &&
             current_checks().on(Check::Divergence)) {
    // A barrier without a thread count (__syncthreads) must be reached by the
    // whole block at one site; the counted forms are the producer/consumer
    // primitive, where only the lanes of one warp must agree.
    fault("divergent barrier: warps of the block are at two call sites of %s: warp %u at %s, "
          "earlier warps at %s (a barrier without a thread count is reached by the whole block at "
          "one site)",
          barrier_name(id, br.count).c_str(), warp, site_text(wb.at).c_str(), site_text(br.at).c_str());
  } else if (br.count != wb.count && current_checks().on(Check::Divergence)) {
    fault("warps disagree on the thread count of %s in one generation: warp %u uses %s, "
          "earlier warps %s",
          barrier_name(id, br.count).c_str(), warp, count_text(wb.count).c_str(),
          count_text(br.count).c_str());
  }
  WarpPhase& last = b.warp_phase(id, warp);
  if (current_checks().on(Check::Divergence)) check_phase(b, id, warp, wb, last);
  last.generation = b.completed[id] + 1;
  last.at = wb.at;
  last.sync = wb.sync;
  br.arrived_mask |= 1u << warp;
  ++br.arrived_warps;
  for (int l = 0; l < kWarpSize; ++l) {
    if (wb.lanes & (1u << l)) b.clocks.arrive(id, warp * kWarpSize + l);
  }
  br.arrived_threads += __builtin_popcount(wb.lanes);
  if (wb.sync) {
    br.sync_lanes[warp] = wb.lanes;
    for (int l = 0; l < kWarpSize; ++l) {
      if (wb.lanes & (1u << l)) b.threads[warp * kWarpSize + l].wait = WaitKind::BarSync;
    }
  } else {
    collect_lanes(warp, wb.lanes, b.released);
    release(b, b.released);
  }
  check_barrier(b, id);
}

void bar_op(const char* op, int id, int count, bool sync, SrcLoc at) {
  BlockCtx& b = current_block(op);
  ThreadCtx& t = *current_thread_or_null();
  note_call(b, t, op, at);
  if (id < 0 || id >= kNumBarriers) fault("%s: barrier id %d outside [0, %d)", op, id, kNumBarriers);
  if (count != kAllThreads && (count <= 0 || count % kWarpSize != 0)) {
    fault("%s %d: thread count %d is not a nonzero multiple of %d", op, id, count, kWarpSize);
  }
  const unsigned warp = t.tid / kWarpSize;
  WarpBar& wb = b.warp_bar(id, warp);
  if (wb.lanes == 0) {
    wb.count = count;
    wb.sync = sync;
    wb.at = at;
  } else if (!same_site(wb.at, at) && current_checks().on(Check::Divergence)) {
    fault("divergent barrier: lanes of warp %u are at two call sites of %s: lane %u at %s, earlier "
          "lanes at %s (a barrier instruction is executed by the whole warp at one site)",
          warp, barrier_name(id, count).c_str(), t.tid % kWarpSize, site_text(at).c_str(),
          site_text(wb.at).c_str());
  } else if ((wb.count != count || wb.sync != sync) && current_checks().on(Check::Divergence)) {
    fault("lanes of warp %u diverge at %s: this lane executes %s with %s, earlier lanes %s "
          "with %s",
          warp, barrier_name(id, count).c_str(), op, count_text(count).c_str(),
          wb.sync ? "bar.sync" : "bar.arrive", count_text(wb.count).c_str());
  }
  wb.lanes |= 1u << (t.tid % kWarpSize);
  t.state = ThreadState::Blocked;
  t.wait = WaitKind::BarWarp;
  t.wait_id = id;
  t.wait_count = count;
  t.wait_sync = sync;
  t.wait_at = at;
  if (wb.lanes == b.warp_live[warp]) warp_arrives(b, id, warp);
  wait_here(b, t);
}

Rendezvous& group_of(BlockCtx& b, const ThreadCtx& t, Scope scope, int& pos) {
  if (scope == Scope::Warp) {
    pos = static_cast<int>(t.tid % kWarpSize);
    return b.warp_rv[t.tid / kWarpSize];
  }
  pos = static_cast<int>(t.tid % kWarpgroupSize);
  return b.warpgroup_rv[t.tid / kWarpgroupSize];
}

int live_in_group(const BlockCtx& b, Scope scope, std::size_t group) {
  return scope == Scope::Warp ? __builtin_popcount(b.warp_live[group]) : b.warpgroup_live[group];
}

void complete_rendezvous(BlockCtx& b, Rendezvous& r, unsigned base) {
  if (r.fn != nullptr) r.fn(r.slots.data(), r.size, r.user);
  std::vector<int>& rel = b.released;
  for (int p = 0; p < r.size; ++p) {
    if (r.bits[p / kWarpSize] & (1u << (p % kWarpSize))) {
      rel.push_back(static_cast<int>(base + p));
      r.slots[p] = nullptr;
    }
  }
  if (r.orders && rel.size() > 1 && b.clocks.on) {
    // __syncwarp orders everything its lanes did before it with everything
    // they do after it; shuffles and the other collectives order nothing.
    Clocks& c = b.clocks;
    std::vector<std::uint32_t>& joined = b.clock_scratch;
    joined.assign(c.len, 0);
    for (int t : rel) c.join(joined.data(), c.of(static_cast<unsigned>(t)));
    for (int t : rel) {
      std::copy(joined.begin(), joined.end(), c.of(static_cast<unsigned>(t)));
      c.tick(static_cast<unsigned>(t));
    }
  }
  std::fill(std::begin(r.bits), std::end(r.bits), 0u);
  r.arrived = 0;
  r.what = nullptr;
  r.fn = nullptr;
  r.user = nullptr;
  r.orders = false;
  release(b, rel);
}

const char* scope_name(Scope s) { return s == Scope::Warp ? "warp" : "warpgroup"; }

// ---- shuffles -------------------------------------------------------------

struct ShflSlot {
  std::uint32_t value;
  int arg;
  std::uint32_t result;
};

template <bool kXor>
void shfl_complete(void* const* slots, int n, void*) {
  for (int i = 0; i < n; ++i) {
    auto* s = static_cast<ShflSlot*>(slots[i]);
    if (s == nullptr) continue;
    const int j = kXor ? (i ^ (s->arg & 31)) : (s->arg & 31);
    if (j >= n || slots[j] == nullptr) {
      fault("%s: lane %d reads lane %d, which has exited or does not exist (undefined)",
            kXor ? "shfl.sync.bfly" : "shfl.sync.idx", i, j);
    }
    s->result = static_cast<ShflSlot*>(slots[j])->value;
  }
}

}  // namespace

namespace detail {

void on_thread_exit(BlockCtx& b, ThreadCtx& t) {
  const unsigned warp = t.tid / kWarpSize, wg = t.tid / kWarpgroupSize;
  hang_progress(b);
  b.warp_live[warp] &= ~(1u << (t.tid % kWarpSize));
  --b.warpgroup_live[wg];
  if (b.warp_live[warp] == 0) --b.live_warps;
  // The warp's remaining lanes may now be complete at a barrier operation.
  if (b.warp_live[warp] != 0) {
    for (int id = 0; id < kNumBarriers; ++id) {
      const WarpBar& wb = b.warp_bar(id, warp);
      if (wb.lanes != 0 && wb.lanes == b.warp_live[warp]) warp_arrives(b, id, warp);
    }
  }
  // Barriers without a count stop waiting for warps that have fully exited.
  for (int id = 0; id < kNumBarriers; ++id) check_barrier(b, id);
  Rendezvous& rw = b.warp_rv[warp];
  if (rw.arrived > 0 && rw.arrived == live_in_group(b, Scope::Warp, warp)) {
    complete_rendezvous(b, rw, warp * kWarpSize);
  }
  Rendezvous& rg = b.warpgroup_rv[wg];
  if (rg.arrived > 0 && rg.arrived == live_in_group(b, Scope::Warpgroup, wg)) {
    complete_rendezvous(b, rg, wg * kWarpgroupSize);
  }
}

std::string describe_wait(const BlockCtx& b, const ThreadCtx& t) {
  switch (t.wait) {
    case WaitKind::BarWarp:
    case WaitKind::BarSync: {
      const Barrier& br = b.bars[t.wait_id];
      const unsigned warp = t.tid / kWarpSize;
      std::string s = std::string(t.wait_sync ? "bar.sync" : "bar.arrive") + " on " +
                      barrier_name(t.wait_id, t.wait_count);
      if (t.wait == WaitKind::BarWarp) {
        s += " for the other live lanes of warp " + std::to_string(warp);
      }
      s += " (" + count_text(t.wait_count) + ", " + std::to_string(br.arrived_threads) +
           " arrived";
      if (t.wait_count == kAllThreads) {
        s += "; " + std::to_string(br.arrived_warps) + " of " +
             std::to_string(b.live_warps) + " live warps";
      }
      return s + ")";
    }
    case WaitKind::Collective: {
      const bool warp = t.wait_scope == Scope::Warp;
      const std::size_t g = warp ? t.tid / kWarpSize : t.tid / kWarpgroupSize;
      const Rendezvous& r = warp ? b.warp_rv[g] : b.warpgroup_rv[g];
      return "'" + std::string(t.wait_what) + "' for the other live threads of " +
             scope_name(t.wait_scope) + " " + std::to_string(g) + " (" +
             std::to_string(r.arrived) + " of " +
             std::to_string(live_in_group(b, t.wait_scope, g)) + " live arrived)";
    }
    case WaitKind::None:
      break;
  }
  return "an unknown point";
}

}  // namespace detail

void syncthreads(SrcLoc at) { bar_op("__syncthreads", 0, kAllThreads, true, at); }
void bar_sync(int id, int count, SrcLoc at) { bar_op("bar.sync", id, count, true, at); }
void bar_arrive(int id, int count, SrcLoc at) { bar_op("bar.arrive", id, count, false, at); }

namespace {

// A warp or warpgroup rendezvous; `orders`: the operation orders memory
// between the lanes (__syncwarp).
void rendezvous(Scope scope, const char* what, void* slot, CollectiveFn complete, void* user, bool orders,
                SrcLoc at) {
  BlockCtx& b = current_block("collective");
  ThreadCtx& t = *current_thread_or_null();
  note_call(b, t, what, at);
  int pos = 0;
  Rendezvous& r = group_of(b, t, scope, pos);
  const std::size_t g = scope == Scope::Warp ? t.tid / kWarpSize : t.tid / kWarpgroupSize;
  if (r.arrived == 0) {
    r.what = what;
    r.at = at;
  } else if (r.what != what && std::strcmp(r.what, what) != 0) {
    fault("threads of %s %zu diverge: this thread is at '%s' (%s) while %d other(s) wait at '%s' (%s)",
          scope_name(scope), g, what, site_text(at).c_str(), r.arrived, r.what,
          site_text(r.at).c_str());
  } else if (!same_site(r.at, at) && current_checks().on(Check::Divergence)) {
    fault("divergent %s collective '%s': threads of %s %zu are at two call sites: this thread at %s, "
          "%d other(s) at %s",
          scope_name(scope), what, scope_name(scope), g, site_text(at).c_str(), r.arrived,
          site_text(r.at).c_str());
  }
  r.slots[pos] = slot;
  r.bits[pos / kWarpSize] |= 1u << (pos % kWarpSize);
  ++r.arrived;
  r.fn = complete;
  r.user = user;
  r.orders = orders;
  t.state = ThreadState::Blocked;
  t.wait = WaitKind::Collective;
  t.wait_what = what;
  t.wait_scope = scope;
  if (r.arrived == live_in_group(b, scope, g)) {
    const unsigned base = static_cast<unsigned>(g) *
                          (scope == Scope::Warp ? kWarpSize : kWarpgroupSize);
    complete_rendezvous(b, r, base);
  }
  wait_here(b, t);
}

}  // namespace

void collective(Scope scope, const char* what, void* slot, CollectiveFn complete, void* user, SrcLoc at) {
  rendezvous(scope, what, slot, complete, user, false, at);
}

void syncwarp(SrcLoc at) { rendezvous(Scope::Warp, "__syncwarp", nullptr, nullptr, nullptr, true, at); }

uint32_t shfl_xor_b32(uint32_t value, int lane_mask, SrcLoc at) {
  ShflSlot s{value, lane_mask, 0};
  collective(Scope::Warp, "shfl.sync.bfly", &s, &shfl_complete<true>, nullptr, at);
  return s.result;
}

uint32_t shfl_idx_b32(uint32_t value, int src_lane, SrcLoc at) {
  ShflSlot s{value, src_lane, 0};
  collective(Scope::Warp, "shfl.sync.idx", &s, &shfl_complete<false>, nullptr, at);
  return s.result;
}

}  // namespace velmar::emu
