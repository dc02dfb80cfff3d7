// Device side of the sm_90a feature models: per-thread cp.async groups,
// warpgroup MMA groups performed at their wait, and stmatrix. Their shared
// accesses go through the shadow state (shared_memory.h): a cp.async is a
// write at its issue that stays in flight until its wait; an MMA reads its
// operands when the last thread of its warpgroup issues it (where the proxy
// rule and the uninitialised-read check apply) and keeps them marked as
// read until a wait completes it.
//
// When the bytes move: under the default schedule a cp.async lands at its
// wait and an MMA reads its shared operands at its wait. Under a seeded
// schedule each lands (or reads) at its issue or at one of the next few
// scheduling points of the issuing thread (of the MMA's last issuer), and at
// its wait at the latest, as on the hardware, where the moment is unknown.
// The shadow state does not move with them: the checks see every such
// operation in flight from issue to wait, so any access that could observe
// the difference is reported; with those checks off, a seeded schedule lets
// a faulty kernel compute a different result.
#define VELMAR_EMU_INTERNAL 1

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "engine_internal.h"
#include "global_memory.h"
#include "velmar_emu/device.h"
#include "velmar_emu/sm90.h"

namespace velmar::emu::sm90 {
namespace {

using detail::AccessKind;
using detail::BlockCtx;
using detail::ThreadCtx;

// ---- block state: MMA issues in progress -------------------------------------
// The k-th MMA of a warpgroup is issued once all its threads issued their
// k-th; until then the issuers' clock vectors are joined.
struct IssueRec {
  std::vector<uint32_t> vc;
  int count = 0;
  SrcLoc at;  // the first issuer's call site
};

bool same_site(SrcLoc a, SrcLoc b) {
  return a.line == b.line && (a.file == b.file || (a.file && b.file && std::strcmp(a.file, b.file) == 0));
}

// The shared operands of one MMA as read under a seeded schedule (dense, as
// the product consumes them): at its issue or at a scheduling point of its
// last issuer before the MMA's wait; the wait reads them itself otherwise.
struct Capture {
  bool rs;
  Elem elem;
  uint64_t desc_a, desc_b;
  int countdown;          // scheduling points of the reader still to pass
  bool read = false;      // A (SS) and Bt hold the operands
  bool consumed = false;  // the wait has performed the product
  std::vector<float> A, Bt;
};

struct WarpgroupIssues {
  uint64_t first = 0;  // issue index of pending.front()
  std::deque<IssueRec> pending;
  // Seeded schedules: operand reads by MMA issue index, until the wait.
  std::map<uint64_t, std::shared_ptr<Capture>> captures;
};

// Registers of an MMA in flight (accumulators, RS A fragment) hold poison
// words until the wait that completes it (which checks them and restores
// their contents): a kernel that reads them early gets a signalling NaN
// whose payload names the MMA (kPoisonBase | index into `poisoned`), and the
// emulator reports it where such a value reaches it (a shared or global
// store, stmatrix, a shuffle, ex2/lg2.approx). Products, sums and sign
// changes keep the payload; comparisons such as fmaxf drop it, and a value
// the kernel only branches on is not seen.
struct PoisonRec {
  SrcLoc at;  // the MMA's issue site
  int tid;
  bool a_regs;  // RS A fragment (else accumulators)
};
constexpr std::size_t kPoisonSlots = 256;

struct BlockModel {
  std::vector<WarpgroupIssues> wg;
  std::vector<PoisonRec> poisoned;  // ring of kPoisonSlots records
  std::size_t next_poison = 0;
};

// ---- thread state ----------------------------------------------------------
struct PendingCopy {
  uint32_t dst;
  const unsigned char* src;
  int src_bytes;
  SrcLoc at;
  int countdown;  // seeded schedules: scheduling points before the bytes land
  bool landed;    // the bytes are in shared memory (the shadow still has it in flight)
};

struct WgOp {
  bool rs;
  Elem elem;
  bool accumulate;
  uint64_t desc_a, desc_b;
  float* d;
  int nregs;                 // accumulator registers per thread (n/2)
  // RS: the A fragment. The hardware reads the registers at an unknown
  // moment between the issue and the wait that completes the MMA, so they
  // must hold their value until then. The interface takes the fragment by
  // reference: `a_regs` is the kernel's storage, which must live until the
  // wait (the attention kernel passes slices of its P registers, which it
  // keeps through the wait; on sm90 these are the very registers the
  // instruction names), and `a` its bytes at the issue, the values the
  // product uses. A change of the storage before the wait is a fault.
  const uint32_t* a_regs;
  uint32_t a[4];
  uint64_t index;            // issue index in the thread (k-th wgmma)
  SrcLoc at;
  // First op of a run of pending ops on `d`: the accumulators as issued.
  std::unique_ptr<float[]> snapshot;
  // The op that poisoned `d` (it holds the snapshot) and the word written.
  bool d_poisoned = false;
  uint32_t d_poison = 0;
  // RS: what a_regs must hold until the wait (poison words, or the bytes of
  // `a` when the checks are off); `a_owner`: this op poisoned them.
  uint32_t a_expect[4];
  bool a_owner = false;
};

struct ThreadModel {
  int tid = 0;
  BlockModel* block = nullptr;
  std::vector<PendingCopy> cp_open;
  std::deque<std::vector<PendingCopy>> cp_groups;
  std::vector<WgOp> wg_open;
  std::deque<std::vector<WgOp>> wg_groups;
  bool wg_fenced = false;
  // The thread's stack above the last wgmma.fence, [fence_lo, fence_lo +
  // size) as it was then: the accumulator and A registers of the next MMAs
  // must still hold those bytes at their issue.
  std::vector<unsigned char> fence_stack;
  uintptr_t fence_lo = 0;
  SrcLoc fence_at;
  uint64_t wg_issued = 0;     // MMAs issued
  int rs_in_flight = 0;       // RS MMAs issued and not completed by a wait
  uint32_t wg_committed = 0;  // commit groups
  uint32_t wg_completed = 0;  // commit groups completed by waits
  int wait_n = 0;
  SrcLoc wait_at;
  // Seeded schedules: MMA operand reads this thread (the last issuer) may
  // perform at its scheduling points.
  std::vector<std::shared_ptr<Capture>> captures;
};

void at_schedule_point(void* arg);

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
    detail::BlockCtx& b = detail::current_block("sm90 feature model");
    if (b.job->random_schedule) {
      detail::ThreadCtx& t = detail::current_thread("sm90 feature model");
      t.at_schedule_point = &at_schedule_point;
      t.schedule_point_arg = *slot;
    }
  }
  return **slot;
}

BlockCtx& blk() { return detail::current_block("sm90 feature model"); }
ThreadCtx& thr() { return detail::current_thread("sm90 feature model"); }

// A poison word for the registers of the MMA issued at `at` by `tid`.
uint32_t new_poison(BlockModel& bm, SrcLoc at, int tid, bool a_regs) {
  if (bm.poisoned.size() < kPoisonSlots) bm.poisoned.resize(kPoisonSlots);
  const std::size_t i = bm.next_poison++ % kPoisonSlots;
  bm.poisoned[i] = {at, tid, a_regs};
  return detail::kPoisonBase | static_cast<uint32_t>(i);
}

void fill_words(void* regs, uint32_t word, int n) {
  auto* p = static_cast<unsigned char*>(regs);
  for (int i = 0; i < n; ++i) std::memcpy(p + 4 * i, &word, 4);
}

bool holds_words(const void* regs, uint32_t word, int n) {
  const auto* p = static_cast<const unsigned char*>(regs);
  for (int i = 0; i < n; ++i) {
    uint32_t w;
    std::memcpy(&w, p + 4 * i, 4);
    if (w != word) return false;
  }
  return true;
}

// Scheduling points after its issue at which a seeded schedule performs an
// asynchronous operation: 0 (at the issue) half of the time, else 1 to 3.
int draw_countdown(BlockCtx& b) {
  const uint64_t r = detail::schedule_random(b);
  return (r & 1) == 0 ? 0 : 1 + static_cast<int>((r >> 1) % 3);
}

// ---- cp.async ----------------------------------------------------------------
// The 16 bytes of a copy arrive in shared memory (the shadow is not touched).
void land_bytes(BlockCtx& b, PendingCopy& c) {
  unsigned char* dst = b.smem + c.dst;
  if (c.src_bytes > 0) std::memcpy(dst, c.src, static_cast<std::size_t>(c.src_bytes));
  std::memset(dst + c.src_bytes, 0, static_cast<std::size_t>(16 - c.src_bytes));
  c.landed = true;
  detail::hang_progress(b);
}

void land(ThreadModel&, PendingCopy& c, SrcLoc) {
  BlockCtx& b = blk();
  if (!c.landed) land_bytes(b, c);
  detail::land_copy(b, thr(), c.dst, c.at);
}

void complete_copy_groups(ThreadModel& tm, std::size_t keep, SrcLoc at) {
  while (tm.cp_groups.size() > keep) {
    for (PendingCopy& c : tm.cp_groups.front()) land(tm, c, at);
    tm.cp_groups.pop_front();
  }
}

void count_down(BlockCtx& b, PendingCopy& c) {
  if (!c.landed && --c.countdown <= 0) land_bytes(b, c);
}

void read_capture(Capture& c);

// A seeded schedule's scheduling point of a thread: the copies and MMA
// operand reads whose moment has come are performed.
void at_schedule_point(void* arg) {
  ThreadModel& tm = *static_cast<ThreadModel*>(arg);
  BlockCtx& b = blk();
  for (PendingCopy& c : tm.cp_open) count_down(b, c);
  for (auto& g : tm.cp_groups)
    for (PendingCopy& c : g) count_down(b, c);
  std::size_t keep = 0;
  for (std::shared_ptr<Capture>& c : tm.captures) {
    if (c->consumed) continue;
    if (!c->read && --c->countdown <= 0) read_capture(*c);
    if (!c->read) tm.captures[keep++] = std::move(c);
  }
  tm.captures.resize(keep);
}

}  // namespace

void cp_async_16(uint32_t dst, const void* src, int src_bytes, SrcLoc at) {
  ThreadModel& tm = thread_model();
  BlockCtx& b = blk();
  detail::check_shared_bounds(b, "cp.async", dst, 16);
  if (src_bytes < 0 || src_bytes > 16)
    fault("cp.async: src-size %d outside [0, 16] (thread %d)", src_bytes, tm.tid);
  check_global(src, static_cast<std::size_t>(src_bytes), 16, GlobalAccess::CopySource);
  detail::issue_copy(b, thr(), dst, at);
  tm.cp_open.push_back({dst, static_cast<const unsigned char*>(detail::global_host_address(src)), src_bytes, at, 0,
                        false});
  if (b.job->random_schedule) {
    PendingCopy& c = tm.cp_open.back();
    c.countdown = draw_countdown(b);
    if (c.countdown == 0) land_bytes(b, c);
  }
}

void cp_async_commit() {
  ThreadModel& tm = thread_model();
  tm.cp_groups.push_back(std::move(tm.cp_open));
  tm.cp_open.clear();
}

void cp_async_wait_group(int n, SrcLoc at) {
  if (n < 0) fault("cp.async.wait_group %d: negative group count", n);
  ThreadModel& tm = thread_model();
  complete_copy_groups(tm, static_cast<std::size_t>(n), at);
}

void cp_async_wait_all(SrcLoc at) {
  cp_async_commit();
  cp_async_wait_group(0, at);
}

void fence_proxy_async_shared(SrcLoc) {
  thread_model();
  ThreadCtx& t = thr();
  blk().clocks.fence(t.tid);
}

void st_shared(uint32_t addr, const void* data, int bytes, SrcLoc at) {
  if (bytes != 4 && bytes != 8 && bytes != 16) fault("st.shared of %d bytes (4, 8 or 16)", bytes);
  detail::check_register_values(data, static_cast<std::size_t>(bytes), "st.shared", at);
  smem_store(addr, data, bytes, at);
}

void ld_shared(uint32_t addr, void* data, int bytes, SrcLoc at) {
  if (bytes != 4 && bytes != 8 && bytes != 16) fault("ld.shared of %d bytes (4, 8 or 16)", bytes);
  smem_load(addr, data, bytes, at);
}

// ---- warpgroup MMA -----------------------------------------------------------
namespace {

void validate_desc(const char* what, uint64_t desc, Major major, int rows) {
  const std::string err = check_desc(desc, major, rows, smem_window_bytes());
  if (!err.empty()) fault("%s: %s", what, err.c_str());
}

// An operand piece that no thread of the block wrote. Every byte an MMA
// reads enters its result (a row of A its row of D, a column of B its
// column), so it is a fault even where the kernel discards the result.
[[noreturn]] void uninitialised_operand(BlockCtx& b, int wg, uint32_t addr, Major major, int r, int k,
                                        const char* what, SrcLoc at) {
  // K-major: a piece holds k .. k + 7 of one row; MN-major: rows r .. r + 7
  // (N of a B operand, M of an A operand) of one k.
  char piece[64];
  if (major == Major::K) {
    std::snprintf(piece, sizeof piece, "row %d, k %d..%d", r, k, k + 7);
  } else {
    const char* axis = std::strstr(what, " B operand") != nullptr ? "n" : "m";
    std::snprintf(piece, sizeof piece, "k %d, %s %d..%d", k, axis, r, r + 7);
  }
  fault("uninitialised shared read: %s of warpgroup %d issued at %s reads dynamic shared memory offset 0x%x "
        "(%s), which no thread of the block has written",
        what, wg, detail::site_text(at).c_str(), addr - b.dyn_base, piece);
}

// The shared reads of one operand: 16-byte pieces through the descriptor.
void read_operand(BlockCtx& b, const uint32_t* vc, int wg, uint32_t group, uint32_t mma, uint64_t desc,
                  Major major, int rows, const char* what, SrcLoc at) {
  const SmemDesc d = decode_desc(desc);
  const bool uninit = b.job->checks.on(detail::Check::Uninit);
  if (major == Major::K) {
    for (int r = 0; r < rows; ++r)
      for (int g = 0; g < 2; ++g) {
        const uint32_t addr = operand_addr(d, major, r, 8 * g);
        if (!detail::mma_operand_read(b, vc, wg, group, mma, addr, what, at) && uninit)
          uninitialised_operand(b, wg, addr, major, r, 8 * g, what, at);
      }
  } else {
    // A 16-byte piece holds rows r .. r + 7 of one k.
    for (int k = 0; k < 16; ++k)
      for (int r = 0; r < rows; r += 8) {
        const uint32_t addr = operand_addr(d, major, r, k);
        if (!detail::mma_operand_read(b, vc, wg, group, mma, addr, what, at) && uninit)
          uninitialised_operand(b, wg, addr, major, r, k, what, at);
      }
  }
}

// The dense operands of an MMA from the shared window as it is now.
void gather_operands(bool rs, Elem e, uint64_t desc_a, uint64_t desc_b, float* A, float* Bt) {
  const unsigned char* window = smem_window();
  if (rs) {
    gather_operand(window, desc_b, Major::MN, 256, e, /*transpose_out=*/true, Bt);
  } else {
    gather_operand(window, desc_a, Major::K, 64, e, /*transpose_out=*/false, A);
    gather_operand(window, desc_b, Major::K, 64, e, /*transpose_out=*/true, Bt);
  }
}

void read_capture(Capture& c) {
  c.A.resize(c.rs ? 0 : 64 * 16);
  c.Bt.resize(static_cast<std::size_t>(16) * (c.rs ? 256 : 64));
  gather_operands(c.rs, c.elem, c.desc_a, c.desc_b, c.A.data(), c.Bt.data());
  c.read = true;
}

// The last issuer of an MMA of the warpgroup: its operands are read now.
void operands_issued(BlockCtx& b, int wg, const std::vector<uint32_t>& vc, uint32_t group, const WgOp& op) {
  b.shadow.mmas.push_back({wg, op.at});
  const uint32_t mma = static_cast<uint32_t>(b.shadow.mmas.size() - 1);
  if (op.rs) {
    validate_desc("wgmma m64n256k16 B", op.desc_b, Major::MN, 256);
    read_operand(b, vc.data(), wg, group, mma, op.desc_b, Major::MN, 256, "wgmma m64n256k16 B operand", op.at);
  } else {
    validate_desc("wgmma m64n64k16 A", op.desc_a, Major::K, 64);
    validate_desc("wgmma m64n64k16 B", op.desc_b, Major::K, 64);
    read_operand(b, vc.data(), wg, group, mma, op.desc_a, Major::K, 64, "wgmma m64n64k16 A operand", op.at);
    read_operand(b, vc.data(), wg, group, mma, op.desc_b, Major::K, 64, "wgmma m64n64k16 B operand", op.at);
  }
}

// Seeded schedules: when the MMA just issued reads its shared operands.
void schedule_operand_read(BlockCtx& b, ThreadModel& last_issuer, WarpgroupIssues& wi, const WgOp& op) {
  auto c = std::make_shared<Capture>();
  c->rs = op.rs;
  c->elem = op.elem;
  c->desc_a = op.desc_a;
  c->desc_b = op.desc_b;
  c->countdown = draw_countdown(b);
  if (c->countdown == 0) {
    read_capture(*c);
  } else {
    last_issuer.captures.push_back(c);
  }
  wi.captures[op.index] = std::move(c);
}

// RS A fragments of the thread's MMAs in flight against their bytes at
// issue; `wait_at` is the wait being reached, or null at a later issue.
void check_a_fragments(const ThreadModel& tm, const WgOp& o, const SrcLoc* wait_at, SrcLoc seen_at) {
  if (!o.rs || std::memcmp(o.a_expect, o.a_regs, sizeof o.a_expect) == 0) return;
  if (wait_at != nullptr) {
    fault("RS A registers of wgmma m64n256k16 issued at %s by thread %d were modified before the wait at %s "
          "that completes it",
          detail::site_text(o.at).c_str(), tm.tid, detail::site_text(*wait_at).c_str());
  }
  fault("RS A registers of wgmma m64n256k16 issued at %s by thread %d were modified before the wait that "
        "completes it (seen at the wgmma issued at %s)",
        detail::site_text(o.at).c_str(), tm.tid, detail::site_text(seen_at).c_str());
}

void check_pending_a_fragments(const ThreadModel& tm, const SrcLoc* wait_at, SrcLoc seen_at) {
  if (tm.rs_in_flight == 0 || !detail::current_checks().on(detail::Check::Async)) return;
  for (const WgOp& o : tm.wg_open) check_a_fragments(tm, o, wait_at, seen_at);
  for (const auto& g : tm.wg_groups)
    for (const WgOp& o : g) check_a_fragments(tm, o, wait_at, seen_at);
}

// The fence-position rule for `bytes` of registers at `regs` of an MMA: the
// first byte that differs from the stack at the last wgmma.fence, or -1.
// Registers outside the stack as it was then (a frame made after the fence,
// or storage the emulator cannot see) are not checked.
long changed_since_fence(const ThreadModel& tm, const void* regs, std::size_t bytes) {
  const auto a = reinterpret_cast<uintptr_t>(regs);
  if (tm.fence_lo == 0 || a < tm.fence_lo || a + bytes > tm.fence_lo + tm.fence_stack.size()) return -1;
  const unsigned char* then = tm.fence_stack.data() + (a - tm.fence_lo);
  const auto* now = static_cast<const unsigned char*>(regs);
  for (std::size_t i = 0; i < bytes; ++i)
    if (then[i] != now[i]) return static_cast<long>(i);
  return -1;
}

[[noreturn]] void fence_position_fault(const ThreadModel& tm, const WgOp& op, const char* regs, long byte) {
  fault("wgmma.fence position: %s register %ld of wgmma %s issued at %s by thread %d changed after the "
        "wgmma.fence at %s (a register access by another instruction must be followed by a wgmma.fence before "
        "the MMA that uses the register)",
        regs, byte / 4, op.rs ? "m64n256k16" : "m64n64k16", detail::site_text(op.at).c_str(), tm.tid,
        detail::site_text(tm.fence_at).c_str());
}

void issue(ThreadModel& tm, WgOp& op) {
  if (!tm.wg_fenced)
    fault("wgmma issued by thread %d without wgmma_fence() since its last wgmma_wait "
          "(accumulator/A registers are not ordered)",
          tm.tid);
  // Snapshot the accumulators once per run of pending ops on the same
  // registers: they must be untouched until the group completes.
  const WgOp* prev = !tm.wg_open.empty() ? &tm.wg_open.back()
                     : !tm.wg_groups.empty() && !tm.wg_groups.back().empty()
                         ? &tm.wg_groups.back().back()
                         : nullptr;
  check_pending_a_fragments(tm, nullptr, op.at);
  const bool poison = detail::current_checks().on(detail::Check::Async);
  // Registers another op in flight of the thread already poisoned.
  const WgOp* d_owner = nullptr;
  const WgOp* a_owner = nullptr;
  if (poison) {
    const auto find = [&](const WgOp& o) {
      if (o.d_poisoned && o.d == op.d) d_owner = &o;
      if (op.rs && o.a_owner && o.a_regs == op.a_regs) a_owner = &o;
    };
    for (const auto& g : tm.wg_groups)
      for (const WgOp& o : g) find(o);
    for (const WgOp& o : tm.wg_open) find(o);
  }
  if (poison && !(prev && prev->d == op.d) && d_owner == nullptr) {
    const long byte = changed_since_fence(tm, op.d, sizeof(float) * op.nregs);
    if (byte >= 0) fence_position_fault(tm, op, "accumulator", byte);
  }
  if (poison && op.rs && a_owner == nullptr) {
    const long byte = changed_since_fence(tm, op.a_regs, sizeof op.a);
    if (byte >= 0) fence_position_fault(tm, op, "RS A", byte);
  }
  if (!(prev && prev->d == op.d && prev->nregs == op.nregs) && d_owner == nullptr) {
    op.snapshot.reset(new float[op.nregs]);
    std::memcpy(op.snapshot.get(), op.d, sizeof(float) * op.nregs);
    if (poison) {
      op.d_poisoned = true;
      op.d_poison = new_poison(*tm.block, op.at, tm.tid, false);
      fill_words(op.d, op.d_poison, op.nregs);
    }
  }
  if (op.rs) {
    // The MMA reads its A registers: their values, kept by the op that
    // poisoned them if another MMA in flight reads the same registers.
    if (a_owner != nullptr) {
      std::memcpy(op.a, a_owner->a, sizeof op.a);
      std::memcpy(op.a_expect, a_owner->a_expect, sizeof op.a_expect);
    } else if (poison) {
      op.a_owner = true;
      fill_words(op.a_expect, new_poison(*tm.block, op.at, tm.tid, true), 4);
      std::memcpy(const_cast<uint32_t*>(op.a_regs), op.a_expect, sizeof op.a_expect);
    } else {
      std::memcpy(op.a_expect, op.a, sizeof op.a);
    }
  }
  BlockCtx& b = blk();
  const int wg = tm.tid / 128;
  BlockModel& bm = *tm.block;
  if (bm.wg.size() <= static_cast<std::size_t>(wg)) bm.wg.resize(wg + 1);
  WarpgroupIssues& wi = bm.wg[wg];
  const uint64_t k = tm.wg_issued++;
  op.index = k;
  while (wi.first + wi.pending.size() <= k) {
    wi.pending.emplace_back();
    wi.pending.back().vc.assign(b.clocks.len, 0);
  }
  IssueRec& rec = wi.pending[k - wi.first];
  if (rec.count == 0) {
    rec.at = op.at;
  } else if (!same_site(rec.at, op.at) && detail::current_checks().on(detail::Check::Divergence)) {
    fault("divergent warpgroup MMA: thread %d issues its wgmma #%llu at %s, an earlier thread of "
          "warpgroup %d at %s",
          tm.tid, static_cast<unsigned long long>(k), detail::site_text(op.at).c_str(), wg,
          detail::site_text(rec.at).c_str());
  }
  b.clocks.join(rec.vc.data(), b.clocks.of(tm.tid));
  // What the thread does after its issue is not before the MMA's read.
  b.clocks.tick(tm.tid);
  if (++rec.count == b.warpgroup_live[wg]) {
    operands_issued(b, wg, rec.vc, tm.wg_committed + 1, op);
    if (b.job->random_schedule) schedule_operand_read(b, tm, wi, op);
    while (!wi.pending.empty() && wi.pending.front().count == b.warpgroup_live[wg]) {
      wi.pending.pop_front();
      ++wi.first;
    }
  }
  if (op.rs) ++tm.rs_in_flight;
  tm.wg_open.push_back(std::move(op));
}

// Runs once per warpgroup, in the last thread to arrive at wgmma_wait.
void complete_wgmma(void* const* slots, int n, void*) {
  if (n != 128) fault("wgmma.wait_group: warpgroup of %d threads (need 128)", n);
  ThreadModel* tm[128];
  for (int t = 0; t < 128; ++t) {
    tm[t] = static_cast<ThreadModel*>(slots[t]);
    if (tm[t] != nullptr) continue;
    // With the divergence check off the wait completes nothing: the
    // accumulators of a warpgroup with exited threads are undefined.
    if (!detail::current_checks().on(detail::Check::Divergence)) return;
    fault("wgmma.wait_group: thread %d of the warpgroup has exited", t);
  }
  const int keep = tm[0]->wait_n;
  for (int t = 1; t < 128; ++t)
    if (tm[t]->wait_n != keep && detail::current_checks().on(detail::Check::Async))
      fault("wgmma.wait_group: threads %d and %d of one warpgroup wait with N = %d and N = %d (all "
            "threads of a warpgroup must pass the same N)",
            tm[0]->tid, tm[t]->tid, keep, tm[t]->wait_n);
  const std::size_t ngroups = tm[0]->wg_groups.size();
  for (int t = 1; t < 128; ++t)
    if (tm[t]->wg_groups.size() != ngroups)
      fault("wgmma.wait_group: threads %d and %d of a warpgroup committed %zu and %zu groups",
            tm[0]->tid, tm[t]->tid, ngroups, tm[t]->wg_groups.size());
  const std::size_t done = ngroups > static_cast<std::size_t>(keep) ? ngroups - keep : 0;
  // The A fragments of every MMA still in flight, the completed ones included.
  for (int t = 0; t < 128; ++t) check_pending_a_fragments(*tm[t], &tm[t]->wait_at, tm[t]->wait_at);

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

  WarpgroupIssues* wi = nullptr;
  if (blk().job->random_schedule) {
    BlockModel& bm = *tm[0]->block;
    const std::size_t wg = static_cast<std::size_t>(tm[0]->tid / 128);
    if (wg < bm.wg.size()) wi = &bm.wg[wg];
  }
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
        if (o.snapshot && (o.d_poisoned ? !holds_words(o.d, o.d_poison, o.nregs)
                                        : std::memcmp(o.snapshot.get(), o.d, sizeof(float) * o.nregs) != 0))
          fault("wgmma: thread %d wrote its accumulator registers between the wgmma's issue and "
                "the wgmma_wait completing it (wgmma issued at %s, wgmma_wait at %s)",
                tm[t]->tid, detail::site_text(o.at).c_str(), detail::site_text(tm[t]->wait_at).c_str());
        if (o.d_poisoned) std::memcpy(o.d, o.snapshot.get(), sizeof(float) * o.nregs);
      }
    }
    if (ops[0][i]->accumulate) gather_accum(regs, n, D.data());
    for (std::size_t k = i; k < j; ++k) {
      const WgOp& o = *ops[0][k];
      if (o.rs) {
        for (int t = 0; t < 128; ++t) aregs[t] = ops[t][k]->a;
        gather_afrag(aregs, o.elem, A.data());
      }
      // The shared operands: as read earlier under a seeded schedule, else now.
      std::shared_ptr<Capture> cap;
      if (wi != nullptr) {
        const auto it = wi->captures.find(o.index);
        if (it != wi->captures.end()) {
          cap = std::move(it->second);
          wi->captures.erase(it);
          cap->consumed = true;
        }
      }
      if (cap && cap->read) {
        if (!o.rs) std::copy(cap->A.begin(), cap->A.end(), A.begin());
        std::copy(cap->Bt.begin(), cap->Bt.end(), Bt.begin());
      } else {
        gather_operands(o.rs, o.elem, o.desc_a, o.desc_b, A.data(), Bt.data());
      }
      // scale-d = 0 overwrites D; the registers were not gathered for such a
      // first op, so old contents (NaN included) never reach the result.
      mma_dense(A.data(), Bt.data(), D.data(), n, o.accumulate);
    }
    scatter_accum(D.data(), n, regs);
    i = j;
  }

  // Each thread's wait orders that thread (only) after the completed MMAs.
  BlockCtx& b = blk();
  const unsigned entry = b.clocks.mma_entry(static_cast<unsigned>(tm[0]->tid / 128));
  const bool poison = detail::current_checks().on(detail::Check::Async);
  for (int t = 0; t < 128; ++t) {
    for (std::size_t g = 0; g < done; ++g) {
      for (const WgOp& o : tm[t]->wg_groups.front()) {
        tm[t]->rs_in_flight -= o.rs ? 1 : 0;
        // The A registers get their values back once no MMA reads them.
        if (o.a_owner) std::memcpy(const_cast<uint32_t*>(o.a_regs), o.a, sizeof o.a);
      }
      tm[t]->wg_groups.pop_front();
    }
    // A still-pending MMA reading A registers just restored poisons them again.
    std::vector<const uint32_t*> a_seen;
    for (auto& grp : tm[t]->wg_groups)
      for (WgOp& o : grp) {
        if (!o.rs || !poison || std::find(a_seen.begin(), a_seen.end(), o.a_regs) != a_seen.end()) continue;
        a_seen.push_back(o.a_regs);
        if (std::memcmp(o.a_regs, o.a, sizeof o.a) == 0 && !holds_words(o.a_regs, o.a_expect[0], 4)) {
          o.a_owner = true;
          fill_words(o.a_expect, new_poison(*tm[t]->block, o.at, tm[t]->tid, true), 4);
          std::memcpy(const_cast<uint32_t*>(o.a_regs), o.a_expect, sizeof o.a_expect);
        }
      }
    // The first still-pending op on each accumulator array continues a run
    // whose earlier ops just wrote the registers: the registers as they are
    // now must stay untouched until its own wait.
    std::vector<const float*> seen;
    for (auto& grp : tm[t]->wg_groups)
      for (WgOp& o : grp) {
        if (std::find(seen.begin(), seen.end(), o.d) != seen.end()) continue;
        seen.push_back(o.d);
        if (!o.snapshot) {
          o.snapshot.reset(new float[o.nregs]);
          std::memcpy(o.snapshot.get(), o.d, sizeof(float) * o.nregs);
          if (poison) {
            o.d_poisoned = true;
            o.d_poison = new_poison(*tm[t]->block, o.at, tm[t]->tid, false);
            fill_words(o.d, o.d_poison, o.nregs);
          }
        }
      }
    tm[t]->wg_completed += static_cast<uint32_t>(done);
    tm[t]->wg_fenced = false;
    if (b.clocks.on) {
      uint32_t& c = b.clocks.of(static_cast<unsigned>(tm[t]->tid))[entry];
      c = std::max(c, tm[t]->wg_completed);
    }
  }
}

}  // namespace

namespace {
// The thread's stack as it is: under ASan the frames hold poisoned redzones,
// which only an uninstrumented, byte-wise copy may read.
#if defined(__SANITIZE_ADDRESS__)
__attribute__((no_sanitize_address)) void copy_stack(std::vector<unsigned char>& out, uintptr_t lo, uintptr_t hi) {
  out.resize(hi - lo);
  const volatile unsigned char* p = reinterpret_cast<const volatile unsigned char*>(lo);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = p[i];
}
#else
void copy_stack(std::vector<unsigned char>& out, uintptr_t lo, uintptr_t hi) {
  out.assign(reinterpret_cast<const unsigned char*>(lo), reinterpret_cast<const unsigned char*>(hi));
}
#endif
}  // namespace

void wgmma_fence(SrcLoc at) {
  ThreadModel& tm = thread_model();
  tm.wg_fenced = true;
  tm.fence_at = at;
  tm.fence_stack.clear();
  tm.fence_lo = 0;
  if (!detail::current_checks().on(detail::Check::Async)) return;
  // Registers live in the frames of the kernel's functions, above this one.
  const ThreadCtx& t = thr();
  const auto lo = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const auto bottom = reinterpret_cast<uintptr_t>(t.stack_bottom);
  const uintptr_t top = bottom + t.stack_size;
  if (t.stack_bottom == nullptr || lo <= bottom || lo >= top) return;
  tm.fence_lo = lo;
  copy_stack(tm.fence_stack, lo, top);
}

void wgmma_commit() {
  ThreadModel& tm = thread_model();
  ++tm.wg_committed;
  tm.wg_groups.push_back(std::move(tm.wg_open));
  tm.wg_open = std::vector<WgOp>();
  tm.wg_open.reserve(64);
}

void wgmma_wait(int n, SrcLoc at) {
  if (n < 0 || n > 7) fault("wgmma.wait_group %d: N must be in [0, 7]", n);
  ThreadModel& tm = thread_model();
  tm.wait_n = n;
  tm.wait_at = at;
  collective(Scope::Warpgroup, "wgmma.wait_group", &tm, &complete_wgmma, nullptr, at);
}

// The descriptors are checked once per warpgroup when the group completes
// (after the check that all 128 threads passed the same ones).
void wgmma_m64n64k16_ss(Elem e, uint64_t desc_a, uint64_t desc_b, float* d, bool accumulate, SrcLoc at) {
  ThreadModel& tm = thread_model();
  WgOp op;
  op.rs = false;
  op.elem = e;
  op.accumulate = accumulate;
  op.desc_a = desc_a;
  op.desc_b = desc_b;
  op.d = d;
  op.nregs = 32;
  op.a_regs = nullptr;
  std::memset(op.a, 0, sizeof op.a);
  op.index = 0;
  op.at = at;
  issue(tm, op);
}

void wgmma_m64n256k16_rs(Elem e, const uint32_t* a, uint64_t desc_b, float* d, bool accumulate,
                         SrcLoc at) {
  ThreadModel& tm = thread_model();
  WgOp op;
  op.rs = true;
  op.elem = e;
  op.accumulate = accumulate;
  op.desc_a = 0;
  op.desc_b = desc_b;
  op.d = d;
  op.nregs = 128;
  op.a_regs = a;
  std::memcpy(op.a, a, sizeof op.a);
  op.index = 0;
  op.at = at;
  issue(tm, op);
}

// ---- stmatrix ------------------------------------------------------------------
namespace {
struct StsmSlot {
  ThreadModel* tm;
  uint32_t addr;
  uint32_t r[4];
  SrcLoc at;
};

void complete_stsm(void* const* slots, int n, void*) {
  if (n != 32) fault("stmatrix: warp of %d lanes", n);
  const StsmSlot* s[32];
  for (int l = 0; l < 32; ++l) {
    s[l] = static_cast<const StsmSlot*>(slots[l]);
    if (!s[l]) fault("stmatrix: lane %d of the warp has exited", l);
  }
  // Each 16-byte row is written by the lane that supplied its address (the
  // lanes are ordered with each other by the instruction itself).
  BlockCtx& b = blk();
  for (int l = 0; l < 32; ++l) {
    detail::shared_access(b, b.threads[s[l]->tm->tid], AccessKind::Write, s[l]->addr, 16, "stmatrix",
                          s[l]->at);
  }
  unsigned char* window = smem_window();
  for (int t = 0; t < 32; ++t)
    for (int j = 0; j < 4; ++j) {
      const StsmSlot& row = *s[stsm_addr_lane(t, j)];
      std::memcpy(window + row.addr + stsm_byte_in_row(t), &s[t]->r[j], 4);
    }
  detail::hang_progress(b);
}
}  // namespace

void stmatrix_x4(uint32_t row_addr, uint32_t r0, uint32_t r1, uint32_t r2, uint32_t r3, SrcLoc at) {
  StsmSlot slot{&thread_model(), row_addr, {r0, r1, r2, r3}, at};
  detail::check_register_values(slot.r, sizeof slot.r, "stmatrix", at);
  collective(Scope::Warp, "stmatrix.x4", &slot, &complete_stsm, nullptr, at);
}

}  // namespace velmar::emu::sm90

namespace velmar::emu::detail {

void pending_register_read(uint32_t word, const char* what, SrcLoc at) {
  const sm90::BlockModel& bm = sm90::block_model();
  if (bm.poisoned.empty()) {
    fault("register read while its MMA is in flight: %s by thread %u at %s uses the poison word 0x%08x of "
          "registers of an MMA in flight, though this block issued none",
          what, sm90::thr().tid, site_text(at).c_str(), word);
  }
  const sm90::PoisonRec& r = bm.poisoned[(word & 0xFFu) % sm90::kPoisonSlots];
  fault("register read while its MMA is in flight: %s by thread %u at %s uses a value of the %s registers of "
        "wgmma issued at %s by thread %d, read before the wgmma_wait that completes it (they are undefined "
        "until then)",
        what, sm90::thr().tid, site_text(at).c_str(), r.a_regs ? "RS A" : "accumulator", site_text(r.at).c_str(),
        r.tid);
}

}  // namespace velmar::emu::detail

namespace velmar::emu {

void check_register_value(const void* data, std::size_t bytes, const char* what, SrcLoc at) {
  if (detail::current_thread_or_null() == nullptr) return;  // outside a launch
  detail::check_register_values(data, bytes, what, at);
}

}  // namespace velmar::emu
