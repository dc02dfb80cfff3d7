// Shared-memory shadow state and the checks on every tracked access: races
// against the happens-before order (FastTrack-style: one write epoch and one
// read epoch per word, a clock vector of reads only when unordered readers
// share a word; a word accessed in part keeps them per byte), reads of
// never-written bytes, accesses to bytes a cp.async or an MMA has in flight,
// the proxy rule at an MMA's issue, out-of-bounds indices of static shared
// arrays, and threads that spin on shared memory without passing a
// synchronising primitive.
#define VELMAR_EMU_INTERNAL 1

#include "shared_memory.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "engine_internal.h"

namespace velmar::emu::detail {

namespace {

// With a warp size of 32, thread 37 prints as warp 1, lane 5.
std::string who(unsigned tid) {
  return "thread " + std::to_string(tid) + " (warp " + std::to_string(tid / kWarpSize) + ", lane " +
         std::to_string(tid % kWarpSize) + ")";
}

// Finds the array that holds addr by a linear scan over the block's declared arrays. The test addr
// >= r.base comes first so that the unsigned subtraction cannot wrap. Padding between two arrays
// belongs to neither and gives nullptr.
const StaticRegion* static_region(const BlockCtx& b, std::uint32_t addr) {
  if (addr < kStaticShadowBase) return nullptr;
  for (const StaticRegion& r : b.shadow.statics) {
    if (addr >= r.base && addr - r.base < r.bytes) return &r;
  }
  return nullptr;
}

// Turns a shadow address into the text a report shows. An address in no static array is described
// as dynamic. The element index rounds down, so byte offset 10 in an array of 4-byte elements is
// element 2; the max with 1 avoids a division by zero.
std::string where(const BlockCtx& b, std::uint32_t addr) {
  char buf[192];
  if (const StaticRegion* r = static_region(b, addr)) {
    const std::uint32_t off = addr - r->base;
    std::snprintf(buf, sizeof buf, "static shared array '%s' element %u (byte offset %u)",
                  r->name != nullptr ? r->name : "?", off / std::max<std::uint32_t>(r->elem_bytes, 1), off);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "dynamic shared memory offset 0x%x (shared address 0x%x)",
                addr - b.dyn_base, addr);
  return buf;
}

// Marks the block as failed, then unwinds the calling thread with KernelAbort. It does not return,
// so the checks below can treat whatever follows a report as the passing case.
[[noreturn]] void report(BlockCtx& b, const std::string& msg) {
  ThreadCtx& t = *current_thread_or_null();
  fail_block(b, block_label(b) + ": " + msg, true);
  (void)t;
  throw KernelAbort{};
}

// The first access is the one remembered in the shadow state, the second is the one being checked
// now. The two sites come from different places: the cell for the first, the caller for the
// second.
[[noreturn]] void race(BlockCtx& b, const char* kind, std::uint32_t addr, unsigned first_tid,
                       const char* first_what, SrcLoc first_at, unsigned second_tid,
                       const char* second_what, SrcLoc second_at) {
  report(b, std::string("shared-memory race (") + kind + ") on " + where(b, addr) + "\n  " + first_what +
                " by " + who(first_tid) + " at " + site_text(first_at) + "\n  " + second_what + " by " +
                who(second_tid) + " at " + site_text(second_at) +
                "\n  no barrier, __syncwarp or wait orders the two accesses");
}

// The launch's checks through the block (no thread-local lookup per word).
bool on(const BlockCtx& b, Check c) { return b.job->checks.on(c); }

}  // namespace

// ---- shadow pages ------------------------------------------------------------

ShadowWord& SharedShadow::word(std::uint32_t w) {
  // Pages are created on first use and kept across reset(), so a page may still hold an earlier
  // block's words. live[p] tells whether its contents belong to the current block.
  const std::uint32_t p = w / kPageWords;
  if (p >= pages.size()) {
    pages.resize(p + 1);
    live.resize(p + 1, 0);
  }
  if (!live[p]) {
    if (!pages[p]) pages[p].reset(new ShadowWord[kPageWords]);
    for (std::uint32_t i = 0; i < kPageWords; ++i) {
      // A page is wiped when a block first touches it, not at reset. kNoThread marks a word
      // without writer, reader or copy, as 0 is a valid thread number; a split of 0 means the word
      // has no byte cells.
      pages[p][i] = ShadowWord{0, 0, kNoThread, kNoThread, 0, 0, kNoThread, {}, {}, 0};
    }
    live[p] = 1;
    // This runs once for each page that becomes live, which lets reset() visit the used pages
    // instead of the whole table.
    touched.push_back(p);
  }
  return pages[p][w % kPageWords];
}

// Lookup without side effects: it neither allocates nor wipes. The live test matters because a
// page left from an earlier block still has storage with old contents.
const ShadowWord* SharedShadow::find(std::uint32_t w) const {
  const std::uint32_t p = w / kPageWords;
  if (p >= pages.size() || !live[p]) return nullptr;
  return &pages[p][w % kPageWords];
}

MmaMark& SharedShadow::mma_mark(std::uint32_t w) {
  const std::uint32_t p = w / kPageWords;
  if (p >= mma_pages.size()) mma_pages.resize(p + 1);
  if (!mma_pages[p]) {
    // The trailing parentheses value-initialise the marks. check_write takes group 0 as "no MMA
    // has read this word", so a page must not start with leftover memory.
    mma_pages[p].reset(new MmaMark[kPageWords]());
    mma_touched.push_back(p);
  }
  return mma_pages[p][w % kPageWords];
}

const MmaMark* SharedShadow::find_mma(std::uint32_t w) const {
  const std::uint32_t p = w / kPageWords;
  if (p >= mma_pages.size() || !mma_pages[p]) return nullptr;
  return &mma_pages[p][w % kPageWords];
}

// Prepares the shadow for another block at a cost that follows the pages used. Words still hold
// indices into read_vectors and splits after those are cleared; that does no harm because clearing
// live makes word() rewrite them before they are used again. MMA pages are freed instead, so
// presence alone marks them as current.
void SharedShadow::reset() {
  for (std::uint32_t p : touched) live[p] = 0;
  touched.clear();
  for (std::uint32_t p : mma_touched) mma_pages[p].reset();
  mma_touched.clear();
  read_vectors.clear();
  free_read_vectors.clear();
  mmas.clear();
  splits.clear();
  free_splits.clear();
  statics.clear();
  static_next = kStaticShadowBase;
  map = nullptr;
  map_size = 0;
}

// Reserves a range of shadow addresses for a static array and returns its start. The name pointer
// is stored, not the text, so it must stay valid while reports can use it.
std::uint32_t SharedShadow::add_static(std::uint32_t bytes, std::uint32_t elem_bytes, const char* name) {
  const std::uint32_t base = static_next;
  statics.push_back({base, bytes, elem_bytes, name});
  // Rounds the size up to a multiple of 16, so two arrays never share a shadow word: 20 bytes take
  // 32. An empty array still takes 16, which keeps the bases distinct.
  static_next += (std::max<std::uint32_t>(bytes, 1) + 15) / 16 * 16;
  return base;
}

// Picks the start of the dynamic storage from the seed and the block number, so the same launch
// repeats the same addresses. The result is a non-zero multiple of 1024. A kernel that forgets to
// add the base therefore uses addresses that begin below the storage, where check_shared_bounds
// can notice them.
std::uint32_t choose_dynamic_base(std::uint64_t seed, std::uint64_t block, std::size_t dynamic_bytes) {
  const std::uint64_t room = dynamic_bytes >= kMaxSharedBytes ? 0 : (kMaxSharedBytes - dynamic_bytes) / 1024;
  // With no spare KiB, or just one, there is nothing to choose. A size at or above the limit gives
  // room 0 and ends here too.
  if (room <= 1) return 1024;
  std::uint64_t z = seed * 0x9e3779b97f4a7c15ull + (block + 1) * 0xbf58476d1ce4e5b9ull;
  z ^= z >> 31;
  // Bases (in KiB) from `low` to `room`.
  const std::uint64_t at_least = std::max<std::uint64_t>(1, (dynamic_bytes + 1023) / 1024);
  // A base no smaller than the storage puts twice the base at or past its end, so a doubled base
  // cannot land on a valid address. If the storage is too large for that, low falls back to 1 and
  // the guarantee is lost.
  const std::uint64_t low = at_least <= room ? at_least : 1;
  const std::uint64_t slots = std::min<std::uint64_t>(room - low + 1, 16);
  // Takes one of up to 16 neighbouring KiB steps. For 10000 dynamic bytes low is 10; if room is
  // 12, slots is 3 and the base is 10, 11 or 12 KiB.
  return static_cast<std::uint32_t>(1024 * (low + z % slots));
}

// ---- the checks --------------------------------------------------------------

namespace {
// Whether [addr, addr + bytes), inside the dynamic storage, lies inside a
// buffer of the declared map.
bool inside_shared_map(const BlockCtx& b, std::uint32_t addr, std::uint32_t bytes) {
  const std::uint32_t off = addr - b.dyn_base;
  for (std::size_t i = 0; i < b.shadow.map_size; ++i) {
    const SharedBuffer& m = b.shadow.map[i];
    // The access must fit in one buffer; straddling two adjacent ones fails. The order of the
    // tests keeps both subtractions from wrapping. For a buffer at 64 of 32 bytes, 16 bytes at
    // offset 80 pass (16 <= 16) and at offset 84 fail (20 > 16).
    if (off >= m.offset && bytes <= m.bytes && off - m.offset <= m.bytes - bytes) return true;
  }
  return false;
}

// Reports an access `access` outside every buffer of the map.
[[noreturn]] void shared_map_fault(BlockCtx& b, const std::string& access, std::uint32_t addr, std::uint32_t bytes) {
  const std::uint32_t off = addr - b.dyn_base;
  const SharedBuffer* nearest = nullptr;
  std::uint32_t nearest_gap = ~0u;
  for (std::size_t i = 0; i < b.shadow.map_size; ++i) {
    const SharedBuffer& m = b.shadow.map[i];
    // Distance from the start of the access to the buffer. It is 0 when the access starts inside
    // the buffer but runs past its end. The strict comparison below keeps the first declared
    // buffer on a tie.
    const std::uint32_t gap = off < m.offset ? m.offset - off : off >= m.offset + m.bytes ? off - (m.offset + m.bytes) : 0;
    if (gap < nearest_gap) {
      nearest_gap = gap;
      nearest = &m;
    }
  }
  char buf[320];
  if (nearest == nullptr) {
    std::snprintf(buf, sizeof buf, ": dynamic shared memory offset 0x%x (+%u bytes): the kernel's shared-storage map has no buffer",
                  off, bytes);
  } else {
    std::snprintf(buf, sizeof buf,
                  ": dynamic shared memory offset 0x%x (+%u bytes) lies outside every buffer of the kernel's "
                  "shared-storage map; nearest '%s' [0x%x, 0x%x) (an offset past its buffer, or the dynamic base "
                  "added twice?)",
                  off, bytes, nearest->name != nullptr ? nearest->name : "?", nearest->offset,
                  nearest->offset + nearest->bytes);
  }
  report(b, access + buf);
}
}  // namespace

// Tests alignment, then the storage range, then the declared map, and reports the first that
// fails. Callers run it before touching the shadow, so a bad address creates no page. bytes must
// not be 0, since the alignment test divides by it.
void check_shared_bounds(BlockCtx& b, const char* what, std::uint32_t addr, std::uint32_t bytes) {
  if (bytes <= 16 && addr % bytes != 0) {
    report(b, std::string(what) + " by " + who(current_thread_or_null()->tid) + ": shared address 0x" +
                  [&] { char s[16]; std::snprintf(s, sizeof s, "%x", addr); return std::string(s); }() +
                  " is not " + std::to_string(bytes) + "-byte aligned");
  }
  // The sum is done in 64 bits: an address close to the top of the 32-bit range would otherwise
  // wrap to a small value and pass.
  if (addr < b.dyn_base || std::uint64_t{addr} + bytes > b.smem_end) {
    // The base is at least the dynamic bytes where the limit leaves room
    // (choose_dynamic_base): an address with the base added twice is here.
    const bool twice = addr >= 2 * b.dyn_base && addr - 2 * b.dyn_base < b.smem_bytes;
    char hint[96];
    if (twice) {
      std::snprintf(hint, sizeof hint, "(offset 0x%x from twice the dynamic base: is the base added twice?)",
                    addr - 2 * b.dyn_base);
    } else {
      std::snprintf(hint, sizeof hint, "(does the kernel add dynamic_smem_addr()?)");
    }
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  ": shared address 0x%x (+%u bytes) is outside the dynamic shared storage [0x%x, 0x%zx) %s",
                  addr, bytes, b.dyn_base, b.smem_end, hint);
    report(b, std::string(what) + " by " + who(current_thread_or_null()->tid) + buf);
  }
  // Without a declared map the storage range is the sole limit, and an access that strays from one
  // buffer into another goes unnoticed here.
  if (b.shadow.map != nullptr && !inside_shared_map(b, addr, bytes)) {
    shared_map_fault(b, std::string(what) + " by " + who(current_thread_or_null()->tid), addr, bytes);
  }
}

namespace {

// Hands out a zeroed clock vector, reusing a released one first. It returns an index because
// growing the pool may move the vectors. A zero entry means that thread has no read recorded, and
// 0 can never exceed a writer's clock.
std::uint32_t new_read_vector(SharedShadow& s, unsigned len) {
  if (!s.free_read_vectors.empty()) {
    const std::uint32_t i = s.free_read_vectors.back();
    s.free_read_vectors.pop_back();
    s.read_vectors[i].assign(len, 0);
    return i;
  }
  s.read_vectors.emplace_back(len, 0);
  return static_cast<std::uint32_t>(s.read_vectors.size() - 1);
}

// The race checks of one access cell: a whole word (ShadowWord) or one byte
// of a split word (ByteCell), at shared address `addr`.
template <class Cell>
void read_cell(BlockCtx& b, ThreadCtx& t, Cell& w, std::uint32_t addr, const char* what, SrcLoc at) {
  // c[u] is the latest clock of thread u that happens before this access. A write by thread 3 at
  // clock 5 is ordered if c[3] is at least 5 and races if c[3] is 4.
  const std::uint32_t* c = b.clocks.of(t.tid);
  if (w.w_tid != kNoThread && w.w_clock > c[w.w_tid]) {
    race(b, "read-after-write", addr, w.w_tid, "write", w.w_at, t.tid, what, at);
  }
  const std::uint32_t me = b.clocks.own(t.tid);
  if (w.r_tid == kSharedReads) {
    // In the kSharedReads state r_clock is not a clock but the index of the cell's read vector.
    b.shadow.read_vectors[w.r_clock][t.tid] = me;
  } else if (w.r_tid == kNoThread || w.r_tid == t.tid || w.r_clock <= c[w.r_tid]) {
    // One epoch is enough when the earlier read happens before this one: a write ordered after
    // this read is then ordered after the earlier read too.
    w.r_tid = static_cast<std::uint16_t>(t.tid);
    w.r_clock = me;
  } else {
    // Two readers without an order between them must both be remembered. If thread 1 read at clock
    // 4 and thread 2 reads at clock 7, the vector holds 4 and 7 in their entries, and a later
    // write has to be ordered after both.
    const std::uint32_t v = new_read_vector(b.shadow, b.clocks.threads);
    b.shadow.read_vectors[v][w.r_tid] = w.r_clock;
    b.shadow.read_vectors[v][t.tid] = me;
    w.r_tid = kSharedReads;
    w.r_clock = v;
  }
  w.r_at = at;
}

// Checks a write of `who_tid` with clock vector `c` against the cell's
// earlier accesses.
template <class Cell>
void check_cell_write(BlockCtx& b, const std::uint32_t* c, unsigned who_tid, const Cell& w, std::uint32_t addr,
                      const char* what, SrcLoc at) {
  // Nothing is changed here. The check has to run before record_cell_write, which overwrites the
  // very epochs it compares.
  if (w.w_tid != kNoThread && w.w_clock > c[w.w_tid]) {
    race(b, "write-after-write", addr, w.w_tid, "write", w.w_at, who_tid, what, at);
  }
  if (w.r_tid == kSharedReads) {
    // Readers that share the cell are tested one by one, since being ordered after one says
    // nothing about the others.
    const std::vector<std::uint32_t>& r = b.shadow.read_vectors[w.r_clock];
    for (unsigned u = 0; u < b.clocks.threads; ++u) {
      if (r[u] > c[u]) race(b, "write-after-read", addr, u, "read", w.r_at, who_tid, what, at);
    }
  } else if (w.r_tid != kNoThread && w.r_clock > c[w.r_tid]) {
    race(b, "write-after-read", addr, w.r_tid, "read", w.r_at, who_tid, what, at);
  }
}

// Makes this write the cell's last access and forgets the reads. With race checking on,
// check_cell_write has already shown that they happen before the write, so a later access ordered
// after the write is ordered after them as well.
template <class Cell>
void record_cell_write(BlockCtx& b, unsigned tid, Cell& w, SrcLoc at) {
  w.w_tid = static_cast<std::uint16_t>(tid);
  w.w_clock = b.clocks.own(tid);
  w.w_at = at;
  // The vector goes back to the pool before r_clock, which holds its index, is cleared.
  if (w.r_tid == kSharedReads) b.shadow.free_read_vectors.push_back(w.r_clock);
  w.r_tid = kNoThread;
  w.r_clock = 0;
}

// Moves a word's access fields to four byte cells (each a copy; a clock
// vector of reads is copied for each byte).
SplitWord& split_word(SharedShadow& s, ShadowWord& w) {
  // w.split stores the index plus one so that 0 can mean "not split". A word that is already split
  // keeps its cells, whose histories may differ by now.
  if (w.split != 0) return s.splits[w.split - 1];
  std::uint32_t k;
  if (!s.free_splits.empty()) {
    k = s.free_splits.back();
    s.free_splits.pop_back();
  } else {
    s.splits.emplace_back();
    k = static_cast<std::uint32_t>(s.splits.size() - 1);
  }
  SplitWord& sw = s.splits[k];
  for (int i = 0; i < 4; ++i) sw.byte[i] = ByteCell{w.w_clock, w.r_clock, w.w_tid, w.r_tid, w.w_at, w.r_at};
  // Byte 0 takes over the word's vector and bytes 1 to 3 get copies. Each byte later updates and
  // releases its own vector; with a shared index, one byte's read would show up in the others and
  // the vector would be released more than once.
  if (w.r_tid == kSharedReads) {
    for (int i = 1; i < 4; ++i) {
      const std::uint32_t v = new_read_vector(s, static_cast<unsigned>(s.read_vectors[w.r_clock].size()));
      s.read_vectors[v] = s.read_vectors[w.r_clock];
      sw.byte[i].r_clock = v;
    }
  }
  w.r_tid = kNoThread;  // the read vector now belongs to byte 0
  w.r_clock = 0;
  w.split = k + 1;
  return sw;
}

// Drops a split word's byte cells; the caller rewrites the word's own fields.
void unsplit_word(SharedShadow& s, ShadowWord& w) {
  // The word must be split on entry. The vectors owned by the byte cells are released first,
  // because their indices are lost once the slot is reused.
  for (const ByteCell& c : s.splits[w.split - 1].byte) {
    if (c.r_tid == kSharedReads) s.free_read_vectors.push_back(c.r_clock);
  }
  s.free_splits.push_back(w.split - 1);
  w.split = 0;
}

// The byte-cell paths: only partial accesses and the words they split take
// them.
void read_bytes(BlockCtx& b, ThreadCtx& t, ShadowWord& w, std::uint32_t addr, std::uint8_t mask,
                const char* what, SrcLoc at) {
  // A full read of an already split word also comes here and is checked byte by byte. Reads do not
  // merge the cells again; that takes a whole-word write.
  SplitWord& sw = split_word(b.shadow, w);
  for (unsigned i = 0; i < 4; ++i) {
    if (mask >> i & 1u) read_cell(b, t, sw.byte[i], addr + i, what, at);
  }
}

void check_bytes_write(BlockCtx& b, const std::uint32_t* c, unsigned who_tid, const ShadowWord& w,
                       std::uint32_t addr, std::uint8_t mask, const char* what, SrcLoc at) {
  // Requires a split word, which check_write ensures. Adding i to the address makes a report name
  // the exact byte.
  const SplitWord& sw = b.shadow.splits[w.split - 1];
  for (unsigned i = 0; i < 4; ++i) {
    if (mask >> i & 1u) check_cell_write(b, c, who_tid, sw.byte[i], addr + i, what, at);
  }
}

void record_bytes_write(BlockCtx& b, unsigned tid, ShadowWord& w, std::uint8_t mask, SrcLoc at) {
  // record_write sends a full mask here only for a word that is split, so unsplit_word's
  // precondition holds. The write covers the four bytes, so one cell describes them again.
  if (mask == 0xF) {
    unsplit_word(b.shadow, w);
    record_cell_write(b, tid, w, at);
    return;
  }
  SplitWord& sw = split_word(b.shadow, w);
  for (unsigned i = 0; i < 4; ++i) {
    if (mask >> i & 1u) record_cell_write(b, tid, sw.byte[i], at);
  }
}

// A read of the bytes `mask` of the word at `addr` (4-aligned).
void read_word(BlockCtx& b, ThreadCtx& t, ShadowWord& w, std::uint32_t addr, std::uint8_t mask,
               const char* what, SrcLoc at) {
  // Tested before the initialisation check: issue_copy does not mark its destination as written,
  // so a read during the copy would otherwise be reported as uninitialised instead of as a missing
  // wait.
  if (w.pending && on(b, Check::Async)) {
    race(b, "read of a cp.async destination in flight", addr, w.copy_tid, "cp.async", w.w_at, t.tid, what,
         at);
  }
  if ((w.init & mask) != mask && on(b, Check::Uninit)) {
    // Finds the lowest byte that is read but unwritten. With mask 0xF and init 0x3 the remainder
    // is 0xC, giving byte 2. The condition above ensures that the argument is not 0, for which the
    // builtin is undefined.
    const unsigned first = static_cast<unsigned>(__builtin_ctz(mask & ~w.init));
    report(b, std::string("uninitialised shared read: ") + what + " by " + who(t.tid) + " at " + site_text(at) +
                  " reads " + where(b, addr + first) + ", which no thread of the block has written");
  }
  if (!on(b, Check::Race)) return;
  if (mask == 0xF && w.split == 0) {
    read_cell(b, t, w, addr, what, at);
  } else {
    read_bytes(b, t, w, addr, mask, what, at);
  }
}

// Checks a write of the bytes `mask` of the word at `addr` by `who_tid` with
// clock vector `c` against the word's earlier accesses (the caller records
// the write).
void check_write(BlockCtx& b, const std::uint32_t* c, unsigned who_tid, const ShadowWord& w, std::uint32_t addr,
                 std::uint8_t mask, const char* what, SrcLoc at) {
  // The pending flag covers the whole word, so a write to a single byte of it conflicts with the
  // copy too.
  if (w.pending && on(b, Check::Async)) {
    race(b, "write onto a cp.async destination in flight", addr, w.copy_tid, "cp.async", w.w_at, who_tid,
         what, at);
  }
  if (on(b, Check::Async)) {
    // The lookup that does not allocate is used, so plain writes create no MMA pages.
    if (const MmaMark* m = b.shadow.find_mma(addr / 4)) {
      for (int g = 0; g < kMaxMmaWarpgroups && g < static_cast<int>(b.num_warpgroups); ++g) {
        // group[g] is compared with the writer's clock entry for the MMAs of warpgroup g. A mark
        // of 3 is still in flight for a writer whose entry is 2 and finished for one whose entry
        // is 3. 0 means that warpgroup has no mark on the word.
        if (m->group[g] != 0 && m->group[g] > c[b.clocks.mma_entry(g)]) {
          const MmaRecord& r = b.shadow.mmas[m->mma[g]];
          report(b, std::string("shared-memory race (write-after-read) on ") + where(b, addr) +
                        "\n  MMA operand read by warpgroup " + std::to_string(r.warpgroup) + " issued at " +
                        site_text(r.at) + " (in flight until a wgmma.wait_group of that warpgroup completes it)\n  " +
                        what + " by " + who(who_tid) + " at " + site_text(at) +
                        "\n  no wait of the MMA's warpgroup happens before the write");
        }
      }
    }
  }
  if (!on(b, Check::Race)) return;
  // A partial write to an unsplit word can use the word's own cell, because its four bytes still
  // share one history. The split happens when the write is recorded.
  if (w.split == 0) {
    check_cell_write(b, c, who_tid, w, addr, what, at);
  } else {
    check_bytes_write(b, c, who_tid, w, addr, mask, what, at);
  }
}

// Records a write of the bytes `mask` of a word: a whole-word write leaves
// one cell for the word; a partial one splits it.
void record_write(BlockCtx& b, unsigned tid, ShadowWord& w, std::uint8_t mask, SrcLoc at) {
  // Recording does not depend on the race check: the proxy rule needs the last writer and the
  // uninitialised-read check needs init, even when races are not tracked.
  if (mask == 0xF && w.split == 0) {
    record_cell_write(b, tid, w, at);
  } else {
    record_bytes_write(b, tid, w, mask, at);
  }
  w.init |= mask;
}

// For example lo 1 and hi 3 give 0x7 & ~0x1 = 0x6, that is bytes 1 and 2; lo 0 and hi 4 give 0xF.
std::uint8_t byte_mask(std::uint32_t lo, std::uint32_t hi) {  // bytes [lo, hi) of a word
  return static_cast<std::uint8_t>(((1u << hi) - 1) & ~((1u << lo) - 1));
}

// The checks of an access whose bounds are already checked. Accesses of
// whole aligned words (every 4-, 8- and 16-byte access) take a loop in which
// the byte mask is a constant.
void track_access(BlockCtx& b, ThreadCtx& t, AccessKind kind, std::uint32_t addr, std::uint32_t bytes,
                  const char* what, SrcLoc at) {
  const CheckSet& checks = b.job->checks;
  note_call(b, t, what, at);
  // Spin detection comes before the early return below, so it works when the checks that need
  // shadow words are switched off.
  if (checks.on(Check::Hang)) hang_shared_access(b, t, kind == AccessKind::Read, addr, at);
  if (!checks.on(Check::Race) && !checks.on(Check::Async) && !checks.on(Check::Uninit)) return;
  const std::uint32_t end = addr + bytes;
  if (((addr | bytes) & 3u) == 0) {
    for (std::uint32_t a = addr; a < end; a += 4) {
      ShadowWord& w = b.shadow.word(a / 4);
      if (kind == AccessKind::Read) {
        read_word(b, t, w, a, 0xF, what, at);
      } else {
        // Check first, then record: the other way round the write would be compared with itself
        // and the earlier access would be lost.
        check_write(b, b.clocks.of(t.tid), t.tid, w, a, 0xF, what, at);
        record_write(b, t.tid, w, 0xF, at);
      }
    }
    return;
  }
  for (std::uint32_t a = addr; a < end;) {
    // Cuts the access at word boundaries. A 6-byte element at offset 6 covers bytes 2 and 3 of the
    // first word (mask 0xC) up to 8, then the whole next word (mask 0xF) up to 12.
    const std::uint32_t next = std::min(end, (a & ~3u) + 4);
    const std::uint8_t mask = byte_mask(a & 3u, next - (a & ~3u));
    ShadowWord& w = b.shadow.word(a / 4);
    if (kind == AccessKind::Read) {
      read_word(b, t, w, a & ~3u, mask, what, at);
    } else {
      check_write(b, b.clocks.of(t.tid), t.tid, w, a & ~3u, mask, what, at);
      record_write(b, t.tid, w, mask, at);
    }
    a = next;
  }
}

}  // namespace

void shared_access(BlockCtx& b, ThreadCtx& t, AccessKind kind, std::uint32_t addr, std::uint32_t bytes,
                   const char* what, SrcLoc at) {
  check_shared_bounds(b, what, addr, bytes);
  track_access(b, t, kind, addr, bytes, what, at);
}

// Static arrays are checked by index rather than by address, so an index that would land in a
// neighbouring array is still reported. base must be the exact start of a declared array.
void static_shared_access(BlockCtx& b, ThreadCtx& t, AccessKind kind, std::uint32_t base, std::int64_t index,
                          std::uint32_t elem_bytes, SrcLoc at) {
  const StaticRegion* r = static_region(b, base);
  if (r == nullptr || r->base != base) {
    report(b, "static shared access by " + who(t.tid) + " at " + site_text(at) + " to an array the block has not declared");
  }
  // Counts whole elements: 10 bytes of 4-byte elements give 2.
  const std::uint64_t count = r->bytes / std::max<std::uint32_t>(elem_bytes, 1);
  // The sign is tested before the cast, which would turn a negative index into a huge positive
  // one.
  if (index < 0 || static_cast<std::uint64_t>(index) >= count) {
    report(b, std::string("static shared array '") + (r->name != nullptr ? r->name : "?") + "' of " +
                  std::to_string(count) + " elements (" + std::to_string(r->bytes) + " bytes): " +
                  (kind == AccessKind::Read ? "read" : "write") + " of element " + std::to_string(index) + " by " +
                  who(t.tid) + " at " + site_text(at) + " is out of bounds");
  }
  track_access(b, t, kind, base + static_cast<std::uint32_t>(index) * elem_bytes, elem_bytes,
               kind == AccessKind::Read ? "ld.shared" : "st.shared", at);
}

// Starts a 16-byte copy: its four words are checked like a write and marked as in flight until
// land_copy. The bounds check comes first and also ensures 16-byte alignment.
void issue_copy(BlockCtx& b, ThreadCtx& t, std::uint32_t dst, SrcLoc at) {
  check_shared_bounds(b, "cp.async", dst, 16);
  for (std::uint32_t a = dst; a < dst + 16; a += 4) {
    ShadowWord& w = b.shadow.word(a / 4);
    check_write(b, b.clocks.of(t.tid), t.tid, w, a, 0xF, "cp.async", at);
    if (w.split != 0) {
      // The copy rewrites the whole word: from here its issuer's write.
      unsplit_word(b.shadow, w);
      record_cell_write(b, t.tid, w, at);
    }
    // init is left alone, so new bytes do not count as written until the copy lands. copy_tid and
    // w_at let a conflicting access name the issuing thread and the place of the cp.async.
    w.pending = 1;
    w.copy_tid = static_cast<std::uint16_t>(t.tid);
    w.w_at = at;
  }
}

// Ends the flight of the copy and records it as a write by thread t at its present clock. A reader
// must therefore be ordered after the landing; being ordered after the issue is not enough. No
// check is made here, as issue_copy has done it.
void land_copy(BlockCtx& b, ThreadCtx& t, std::uint32_t dst, SrcLoc at) {
  for (std::uint32_t a = dst; a < dst + 16; a += 4) {
    ShadowWord& w = b.shadow.word(a / 4);
    w.pending = 0;
    w.copy_tid = kNoThread;
    record_write(b, t.tid, w, 0xF, at);
  }
}

namespace {

// The checks of an MMA operand byte range against its last write (by
// w_tid at w_clock), unless it is the write checked last (seen_*).
inline void check_operand_writer(BlockCtx& b, const std::uint32_t* issue_vc, int wg, std::uint16_t w_tid,
                                 std::uint32_t w_clock, SrcLoc w_at, std::uint32_t a, const char* what, SrcLoc at,
                                 std::uint16_t& seen_tid, std::uint32_t& seen_clock) {
  // The verdict depends only on the writer's thread and clock. When one store filled the whole
  // 16-byte row, its first word is checked and the rest are skipped.
  if (w_tid == kNoThread || (w_tid == seen_tid && w_clock == seen_clock)) return;
  seen_tid = w_tid;
  seen_clock = w_clock;
  if (on(b, Check::Race) && w_clock > issue_vc[w_tid]) {
    report(b, std::string("shared-memory race (read-after-write) on ") + where(b, a) + "\n  write by " +
                  who(w_tid) + " at " + site_text(w_at) + "\n  " + what + " by warpgroup " + std::to_string(wg) +
                  " issued at " + site_text(at) + "\n  the write does not happen before the MMA's issue");
  }
  if (on(b, Check::Async)) {
    // The fence must lie after the write and also happen before the issue. For a write at clock 4
    // and a fence at clock 6, an issue that knows the writer up to clock 5 passes the race check
    // but breaks the proxy rule. A result of 0 stands for no fence.
    const std::uint32_t f = b.clocks.fence_after(w_tid, w_clock);
    if (f == 0 || f > issue_vc[w_tid]) {
      report(b, std::string("proxy rule: ") + what + " of warpgroup " + std::to_string(wg) + " issued at " +
                    site_text(at) + " reads " + where(b, a) + ", written through the generic proxy by " +
                    who(w_tid) + " at " + site_text(w_at) +
                    (f == 0 ? std::string(" and not followed by a fence.proxy.async of that thread")
                            : std::string(" whose fence.proxy.async does not happen before the issue")));
    }
  }
}

}  // namespace

// Checks one 16-byte piece of an MMA operand against the clocks at issue and marks it as being
// read. It has its own range test so that the report can name the warpgroup and the issue site. A
// false result means some byte was never written; the other violations are reported from here.
bool mma_operand_read(BlockCtx& b, const std::uint32_t* issue_vc, int wg, std::uint32_t group,
                      std::uint32_t mma, std::uint32_t addr, const char* what, SrcLoc at) {
  if (addr < b.dyn_base || addr + 16 > b.smem_end) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "%s at shared address 0x%x is outside the dynamic shared storage [0x%x, 0x%zx) "
                  "(does the kernel add dynamic_smem_addr()?)",
                  what, addr, b.dyn_base, b.smem_end);
    report(b, std::string(buf) + "; MMA of warpgroup " + std::to_string(wg) + " issued at " + site_text(at));
  }
  if (b.shadow.map != nullptr && !inside_shared_map(b, addr, 16)) {
    shared_map_fault(b, std::string(what) + " of warpgroup " + std::to_string(wg) + " issued at " + site_text(at),
                     addr, 16);
  }
  const bool async_on = on(b, Check::Async);
  // addr is 16-byte aligned: its four words share one shadow page.
  ShadowWord* const w4 = &b.shadow.word(addr / 4);
  // The marks serve check_write, which looks at them under the Async check, so none are stored
  // when that is off or when wg has no slot.
  MmaMark* const m4 = async_on && wg < kMaxMmaWarpgroups ? &b.shadow.mma_mark(addr / 4) : nullptr;
  std::uint16_t seen_tid = kNoThread;
  std::uint32_t seen_clock = 0;
  std::uint8_t written = 0xF;
  for (int i = 0; i < 4; ++i) {
    const ShadowWord& w = w4[i];
    // Intersects the init masks of the four words: one word with 0x7 makes the result 0x7, and the
    // function returns false.
    written &= w.init;
    const std::uint32_t a = addr + 4 * i;
    if (w.pending && async_on) {
      // An MMA belongs to a warpgroup, so its first thread stands for it in the report: with 128
      // threads per warpgroup, warpgroup 1 appears as thread 128.
      race(b, "MMA operand read of a cp.async destination in flight", a, w.copy_tid, "cp.async", w.w_at,
           static_cast<unsigned>(wg) * kWarpgroupSize, what, at);
    }
    // Never-written operand bytes are reported by the caller, which names
    // the operand's row (the return value). A split word has a last write
    // per byte.
    if (w.split != 0) {
      const SplitWord& sw = b.shadow.splits[w.split - 1];
      for (std::uint32_t j = 0; j < 4; ++j) {
        check_operand_writer(b, issue_vc, wg, sw.byte[j].w_tid, sw.byte[j].w_clock, sw.byte[j].w_at, a + j, what,
                             at, seen_tid, seen_clock);
      }
    } else if (w.w_tid != kNoThread && !(w.w_tid == seen_tid && w.w_clock == seen_clock)) {
      check_operand_writer(b, issue_vc, wg, w.w_tid, w.w_clock, w.w_at, a, what, at, seen_tid, seen_clock);
    }
    if (m4 != nullptr) {
      // There is one slot per warpgroup, so MMAs of different warpgroups can mark the same word
      // side by side, while a later one of the same warpgroup replaces its mark.
      m4[i].group[wg] = group;
      m4[i].mma[wg] = mma;
    }
  }
  return written == 0xF;
}

}  // namespace velmar::emu::detail

namespace velmar::emu {

// Sets the map that check_shared_bounds and mma_operand_read consult. The array is kept by
// pointer, not copied, so it and its names must stay valid and unchanged while the block uses
// them.
void declare_shared_map(const SharedBuffer* buffers, std::size_t num_buffers) {
  detail::BlockCtx& b = detail::current_block("declare_shared_map");
  // Repeating the same declaration has no effect, so several threads of the block may make it.
  // Sameness means the same pointer and count; an equal copy at another address counts as a
  // different map.
  if (b.shadow.map == buffers && b.shadow.map_size == num_buffers) return;
  if (b.shadow.map != nullptr) {
    fault("declare_shared_map: the block declared another shared-storage map before (%zu buffers, now %zu)",
          b.shadow.map_size, num_buffers);
  }
  for (std::size_t i = 0; i < num_buffers; ++i) {
    // The sum is 64-bit so that a large offset plus size cannot wrap and pass. The buffers are
    // examined before the map is stored.
    if (std::uint64_t{buffers[i].offset} + buffers[i].bytes > b.smem_bytes) {
      fault("declare_shared_map: buffer '%s' [0x%x, +%u bytes) exceeds the launch's %zu dynamic shared bytes",
            buffers[i].name != nullptr ? buffers[i].name : "?", buffers[i].offset, buffers[i].bytes, b.smem_bytes);
    }
  }
  b.shadow.map = buffers;
  b.shadow.map_size = num_buffers;
}

}  // namespace velmar::emu
