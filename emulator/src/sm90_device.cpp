// Device side of the sm_90a feature models: per-thread cp.async and wgmma
// groups, the generic/async proxy rule over shared memory, the warpgroup MMA
// performed at its wait, and stmatrix.
//
// Proxy rule. Every generic-proxy write to shared memory made through the
// interface (cp.async landings, st_shared, stmatrix) marks its 16-byte
// granules with the writing thread and a block-wide write sequence number.
// fence.proxy.async clears the marks the fencing thread still owns (its
// completed writes; copies not yet waited for stay marked). A wgmma that
// reads a marked granule, or one written after the wgmma was issued, faults.
// Marks live in 1 KiB pages allocated on first write and each thread keeps
// the list of granules it marked, so a write, a fence and an MMA cost in
// proportion to the bytes they touch, never to the window size.
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "velmar_emu/device.h"
#include "velmar_emu/sm90.h"

namespace velmar::emu::sm90 {
namespace {

// ---- block state: granule marks --------------------------------------------
struct Granule {
  int32_t writer;    // writing thread + 1; 0 = no unfenced generic write
  uint32_t pending;  // 1 while the writer's cp.async has not landed
  uint64_t seq;      // block-wide sequence number of the last write
};
constexpr uint32_t kPageGranules = 64;  // 1 KiB of shared memory per page

struct BlockModel {
  std::vector<std::unique_ptr<Granule[]>> pages;
  uint64_t seq = 0;

  Granule& at(uint32_t g) {
    const uint32_t p = g / kPageGranules;
    if (p >= pages.size()) pages.resize(p + 1);
    if (!pages[p]) pages[p].reset(new Granule[kPageGranules]());
    return pages[p][g % kPageGranules];
  }
  const Granule* find(uint32_t g) const {
    const uint32_t p = g / kPageGranules;
    if (p >= pages.size() || !pages[p]) return nullptr;
    return &pages[p][g % kPageGranules];
  }
};

// ---- thread state ----------------------------------------------------------
struct PendingCopy {
  uint32_t dst;
  const unsigned char* src;
  int src_bytes;
};

struct WgOp {
  bool rs;
  Elem elem;
  bool accumulate;
  uint64_t desc_a, desc_b;
  float* d;
  int nregs;                 // accumulator registers per thread (n/2)
  // RS: the A registers, captured at issue. They are inputs of the
  // instruction; a kernel that passes a fresh local array per K-step (the
  // compiler's registers are values) is correct, so there is nothing to check.
  uint32_t a[4];
  uint64_t issue_seq;        // block write sequence at issue
  // First op of a run of pending ops on `d`: the accumulators as issued.
  std::unique_ptr<float[]> snapshot;
};

struct ThreadModel {
  int tid = 0;
  BlockModel* block = nullptr;
  std::vector<PendingCopy> cp_open;
  std::deque<std::vector<PendingCopy>> cp_groups;
  std::vector<uint32_t> marked;  // granules this thread marked since its last fence
  std::vector<WgOp> wg_open;
  std::deque<std::vector<WgOp>> wg_groups;
  bool wg_fenced = false;
};

const char kBlockKey = 0;
const char kThreadKey = 0;

BlockModel& block_model() {
  auto** slot = static_cast<BlockModel**>(
      block_state(&kBlockKey, sizeof(BlockModel*), [](void* p) { delete *static_cast<BlockModel**>(p); }));
  if (!*slot) *slot = new BlockModel();
  return **slot;
}

ThreadModel& thread_model() {
  auto** slot = static_cast<ThreadModel**>(thread_state(
      &kThreadKey, sizeof(ThreadModel*), [](void* p) { delete *static_cast<ThreadModel**>(p); }));
  if (!*slot) {
    *slot = new ThreadModel();
    (*slot)->tid = warp_id() * 32 + lane_id();
    (*slot)->block = &block_model();
  }
  return **slot;
}

// Marks [addr, addr+bytes) as written through the generic proxy by `tm`.
void mark_generic_write(ThreadModel& tm, uint32_t addr, uint32_t bytes, bool pending) {
  BlockModel& b = *tm.block;
  for (uint32_t g = addr / 16; g <= (addr + bytes - 1) / 16; ++g) {
    Granule& gr = b.at(g);
    if (gr.writer != tm.tid + 1) tm.marked.push_back(g);  // else already listed
    gr.writer = tm.tid + 1;
    gr.pending = pending ? 1 : 0;
    gr.seq = ++b.seq;
  }
}

void check_window(const char* what, uint32_t addr, uint32_t bytes) {
  if (addr % bytes != 0 && bytes <= 16)
    fault("%s: shared address 0x%x is not %u-byte aligned", what, addr, bytes);
  if (static_cast<std::size_t>(addr) + bytes > smem_window_bytes())
    fault("%s: shared address 0x%x (+%u bytes) is outside the shared window of %zu bytes", what,
          addr, bytes, smem_window_bytes());
}

// ---- cp.async ----------------------------------------------------------------
void land(ThreadModel& tm, const PendingCopy& c) {
  unsigned char* dst = smem_window() + c.dst;
  if (c.src_bytes > 0) std::memcpy(dst, c.src, static_cast<std::size_t>(c.src_bytes));
  std::memset(dst + c.src_bytes, 0, static_cast<std::size_t>(16 - c.src_bytes));
  mark_generic_write(tm, c.dst, 16, /*pending=*/false);
}

void complete_copy_groups(ThreadModel& tm, std::size_t keep) {
  while (tm.cp_groups.size() > keep) {
    for (const PendingCopy& c : tm.cp_groups.front()) land(tm, c);
    tm.cp_groups.pop_front();
  }
}

}  // namespace

void cp_async_16(uint32_t dst, const void* src, int src_bytes) {
  ThreadModel& tm = thread_model();
  check_window("cp.async", dst, 16);
  if (src_bytes < 0 || src_bytes > 16)
    fault("cp.async: src-size %d outside [0, 16] (thread %d)", src_bytes, tm.tid);
  check_global(src, static_cast<std::size_t>(src_bytes), 16, GlobalAccess::CopySource);
  tm.cp_open.push_back({dst, static_cast<const unsigned char*>(src), src_bytes});
  mark_generic_write(tm, dst, 16, /*pending=*/true);
}

void cp_async_commit() {
  ThreadModel& tm = thread_model();
  tm.cp_groups.push_back(std::move(tm.cp_open));
  tm.cp_open.clear();
}

void cp_async_wait_group(int n) {
  if (n < 0) fault("cp.async.wait_group %d: negative group count", n);
  ThreadModel& tm = thread_model();
  complete_copy_groups(tm, static_cast<std::size_t>(n));
}

void cp_async_wait_all() {
  cp_async_commit();
  cp_async_wait_group(0);
}

void fence_proxy_async_shared() {
  ThreadModel& tm = thread_model();
  std::vector<uint32_t> keep;
  for (uint32_t g : tm.marked) {
    Granule& gr = tm.block->at(g);
    if (gr.writer != tm.tid + 1) continue;  // overwritten by another thread since
    if (gr.pending)
      keep.push_back(g);  // a copy not yet waited for is not ordered by the fence
    else
      gr.writer = 0;
  }
  tm.marked.swap(keep);
}

void st_shared(uint32_t addr, const void* data, int bytes) {
  ThreadModel& tm = thread_model();
  check_window("st.shared", addr, static_cast<uint32_t>(bytes));
  std::memcpy(smem_window() + addr, data, static_cast<std::size_t>(bytes));
  mark_generic_write(tm, addr, static_cast<uint32_t>(bytes), false);
}

void ld_shared(uint32_t addr, void* data, int bytes) {
  check_window("ld.shared", addr, static_cast<uint32_t>(bytes));
  std::memcpy(data, smem_window() + addr, static_cast<std::size_t>(bytes));
}

// ---- warpgroup MMA -----------------------------------------------------------
namespace {

void issue(ThreadModel& tm, WgOp& op) {
  if (!tm.wg_fenced)
    fault("wgmma issued by thread %d without wgmma_fence() since its last wgmma_wait "
          "(accumulator/A registers are not ordered)",
          tm.tid);
  op.issue_seq = tm.block->seq;
  // Snapshot the accumulators once per run of pending ops on the same
  // registers: they must be untouched until the group completes.
  const WgOp* prev = !tm.wg_open.empty() ? &tm.wg_open.back()
                     : !tm.wg_groups.empty() && !tm.wg_groups.back().empty()
                         ? &tm.wg_groups.back().back()
                         : nullptr;
  if (!(prev && prev->d == op.d && prev->nregs == op.nregs)) {
    op.snapshot.reset(new float[op.nregs]);
    std::memcpy(op.snapshot.get(), op.d, sizeof(float) * op.nregs);
  }
  tm.wg_open.push_back(std::move(op));
}

// Checks the proxy rule over the granules of one operand.
void check_operand_granules(const BlockModel& b, uint64_t desc, Major major, int rows,
                            uint64_t issue_seq) {
  const SmemDesc d = decode_desc(desc);
  auto check = [&](uint32_t addr) {
    const Granule* gr = b.find(addr / 16);
    if (!gr) return;
    if (gr->writer != 0)
      fault("wgmma reads shared address 0x%x written through the generic proxy by thread %d "
            "and not followed by a fence.proxy.async.shared::cta of that thread%s",
            addr, gr->writer - 1, gr->pending ? " (its cp.async is not even waited for)" : "");
    if (gr->seq > issue_seq)
      fault("wgmma reads shared address 0x%x, written after the wgmma was issued and before "
            "its group completed",
            addr);
  };
  if (major == Major::K) {
    for (int r = 0; r < rows; ++r)
      for (int g = 0; g < 2; ++g) check(operand_addr(d, major, r, 8 * g));
  } else {
    for (int k = 0; k < 16; ++k)
      for (int r = 0; r < rows; r += 8) check(operand_addr(d, major, r, k));
  }
}

void validate_desc(const char* what, uint64_t desc, Major major, int rows) {
  const std::string err = check_desc(desc, major, rows, smem_window_bytes());
  if (!err.empty()) fault("%s: %s", what, err.c_str());
}

struct WaitArgs {
  int n;
};

// Runs once per warpgroup, in the last thread to arrive at wgmma_wait.
void complete_wgmma(void* const* slots, int n, void* user) {
  const int keep = static_cast<const WaitArgs*>(user)->n;
  if (n != 128) fault("wgmma.wait_group: warpgroup of %d threads (need 128)", n);
  ThreadModel* tm[128];
  for (int t = 0; t < 128; ++t) {
    tm[t] = static_cast<ThreadModel*>(slots[t]);
    if (!tm[t]) fault("wgmma.wait_group: thread %d of the warpgroup has exited", t);
  }
  const std::size_t ngroups = tm[0]->wg_groups.size();
  for (int t = 1; t < 128; ++t)
    if (tm[t]->wg_groups.size() != ngroups)
      fault("wgmma.wait_group: threads %d and %d of a warpgroup committed %zu and %zu groups",
            tm[0]->tid, tm[t]->tid, ngroups, tm[t]->wg_groups.size());
  const std::size_t done = ngroups > static_cast<std::size_t>(keep) ? ngroups - keep : 0;

  // Flatten the ops of the completed groups, checking the warpgroup agrees.
  std::vector<const WgOp*> ops[128];
  for (std::size_t g = 0; g < done; ++g) {
    const std::size_t cnt = tm[0]->wg_groups[g].size();
    for (int t = 0; t < 128; ++t) {
      const auto& grp = tm[t]->wg_groups[g];
      if (grp.size() != cnt)
        fault("wgmma: threads %d and %d put %zu and %zu wgmmas in one group", tm[0]->tid,
              tm[t]->tid, cnt, grp.size());
      for (std::size_t i = 0; i < cnt; ++i) {
        const WgOp& a = tm[0]->wg_groups[g][i];
        const WgOp& o = grp[i];
        if (o.rs != a.rs || o.elem != a.elem || o.desc_a != a.desc_a || o.desc_b != a.desc_b ||
            o.accumulate != a.accumulate)
          fault("wgmma: thread %d issued a different wgmma (shape, type, descriptor or scale-d) "
                "than thread %d",
                tm[t]->tid, tm[0]->tid);
        ops[t].push_back(&o);
      }
    }
  }

  const unsigned char* window = smem_window();
  const BlockModel& block = *tm[0]->block;
  std::vector<float> D, A(64 * 16), Bt;
  float* regs[128];
  const uint32_t* aregs[128];
  const std::size_t nops = ops[0].size();
  for (std::size_t i = 0; i < nops;) {
    // A run of consecutive ops on the same accumulator registers of every thread.
    std::size_t j = i + 1;
    for (; j < nops; ++j) {
      bool same = ops[0][j]->rs == ops[0][i]->rs;
      for (int t = 0; same && t < 128; ++t) same = ops[t][j]->d == ops[t][i]->d;
      if (!same) break;
    }
    const int n = ops[0][i]->rs ? 256 : 64;
    D.resize(static_cast<std::size_t>(64) * n);
    Bt.resize(static_cast<std::size_t>(16) * n);
    for (int t = 0; t < 128; ++t) {
      regs[t] = ops[t][i]->d;
      for (std::size_t k = i; k < j; ++k) {
        const WgOp& o = *ops[t][k];
        if (o.snapshot && std::memcmp(o.snapshot.get(), o.d, sizeof(float) * o.nregs) != 0)
          fault("wgmma: thread %d wrote its accumulator registers between the wgmma's issue and "
                "the wgmma_wait completing it",
                tm[t]->tid);
      }
    }
    if (ops[0][i]->accumulate) gather_accum(regs, n, D.data());
    for (std::size_t k = i; k < j; ++k) {
      const WgOp& o = *ops[0][k];
      if (o.rs) {
        validate_desc("wgmma m64n256k16 B", o.desc_b, Major::MN, 256);
        for (int t = 0; t < 128; ++t) aregs[t] = ops[t][k]->a;
        gather_afrag(aregs, o.elem, A.data());
        check_operand_granules(block, o.desc_b, Major::MN, 256, o.issue_seq);
        gather_operand(window, o.desc_b, Major::MN, 256, o.elem, /*transpose_out=*/true, Bt.data());
      } else {
        validate_desc("wgmma m64n64k16 A", o.desc_a, Major::K, 64);
        validate_desc("wgmma m64n64k16 B", o.desc_b, Major::K, 64);
        check_operand_granules(block, o.desc_a, Major::K, 64, o.issue_seq);
        check_operand_granules(block, o.desc_b, Major::K, 64, o.issue_seq);
        gather_operand(window, o.desc_a, Major::K, 64, o.elem, /*transpose_out=*/false, A.data());
        gather_operand(window, o.desc_b, Major::K, 64, o.elem, /*transpose_out=*/true, Bt.data());
      }
      // scale-d = 0 overwrites D; the registers were not gathered for such a
      // first op, so old contents (NaN included) never reach the result.
      mma_dense(A.data(), Bt.data(), D.data(), n, o.accumulate);
    }
    scatter_accum(D.data(), n, regs);
    i = j;
  }

  for (int t = 0; t < 128; ++t) {
    for (std::size_t g = 0; g < done; ++g) tm[t]->wg_groups.pop_front();
    tm[t]->wg_fenced = false;
  }
}

}  // namespace

void wgmma_fence() { thread_model().wg_fenced = true; }

void wgmma_commit() {
  ThreadModel& tm = thread_model();
  tm.wg_groups.push_back(std::move(tm.wg_open));
  tm.wg_open = std::vector<WgOp>();
  tm.wg_open.reserve(64);
}

void wgmma_wait(int n) {
  if (n < 0 || n > 7) fault("wgmma.wait_group %d: N must be in [0, 7]", n);
  ThreadModel& tm = thread_model();
  WaitArgs args{n};
  collective(Scope::Warpgroup, "wgmma.wait_group", &tm, &complete_wgmma, &args);
}

// The descriptors are checked once per warpgroup when the group completes
// (after the check that all 128 threads passed the same ones).
void wgmma_m64n64k16_ss(Elem e, uint64_t desc_a, uint64_t desc_b, float* d, bool accumulate) {
  ThreadModel& tm = thread_model();
  WgOp op;
  op.rs = false;
  op.elem = e;
  op.accumulate = accumulate;
  op.desc_a = desc_a;
  op.desc_b = desc_b;
  op.d = d;
  op.nregs = 32;
  std::memset(op.a, 0, sizeof op.a);
  issue(tm, op);
}

void wgmma_m64n256k16_rs(Elem e, const uint32_t* a, uint64_t desc_b, float* d, bool accumulate) {
  ThreadModel& tm = thread_model();
  WgOp op;
  op.rs = true;
  op.elem = e;
  op.accumulate = accumulate;
  op.desc_a = 0;
  op.desc_b = desc_b;
  op.d = d;
  op.nregs = 128;
  std::memcpy(op.a, a, sizeof op.a);
  issue(tm, op);
}

// ---- stmatrix ------------------------------------------------------------------
namespace {
struct StsmSlot {
  ThreadModel* tm;
  uint32_t addr;
  uint32_t r[4];
};

void complete_stsm(void* const* slots, int n, void*) {
  if (n != 32) fault("stmatrix: warp of %d lanes", n);
  const StsmSlot* s[32];
  for (int l = 0; l < 32; ++l) {
    s[l] = static_cast<const StsmSlot*>(slots[l]);
    if (!s[l]) fault("stmatrix: lane %d of the warp has exited", l);
  }
  for (int l = 0; l < 32; ++l) check_window("stmatrix", s[l]->addr, 16);
  unsigned char* window = smem_window();
  for (int t = 0; t < 32; ++t)
    for (int j = 0; j < 4; ++j) {
      const StsmSlot& row = *s[stsm_addr_lane(t, j)];
      std::memcpy(window + row.addr + stsm_byte_in_row(t), &s[t]->r[j], 4);
    }
  // Each 16-byte row is recorded as written by the lane that supplied its address.
  for (int l = 0; l < 32; ++l) mark_generic_write(*s[l]->tm, s[l]->addr, 16, false);
}
}  // namespace

void stmatrix_x4(uint32_t row_addr, uint32_t r0, uint32_t r1, uint32_t r2, uint32_t r3) {
  StsmSlot slot{&thread_model(), row_addr, {r0, r1, r2, r3}};
  collective(Scope::Warp, "stmatrix.x4", &slot, &complete_stsm, nullptr);
}

}  // namespace velmar::emu::sm90
