// The PTX interpreter: one emulated thread through a pre-decoded kernel.
// Registers are 64-bit slots holding their value zero-extended from the
// declared width; every memory access, barrier and warp collective goes to
// the engine (velmar_emu/device.h), which checks it as it checks a
// host-compiled kernel. Behaviour the PTX ISA leaves undefined (an integer
// division by zero, an out-of-range shuffle mask) faults.
#include <algorithm>
#include <atomic>
#include <cfenv>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "ptx_internal.h"
#include "velmar_emu/sm90.h"

namespace velmar::emu::ptx {

namespace {

// Each run_thread call adds its own instruction count here once, when it ends, so emulated threads
// do not contend on this atomic while they interpret. It is a statistic that orders nothing
// between threads, which is why relaxed access is enough.
std::atomic<std::uint64_t> g_executed{0};

// A shift by the full 64 bits is undefined in C++, so the 64-bit width gets its own all-ones case.
inline std::uint64_t mask_of(int bits) { return bits >= 64 ? ~0ull : (1ull << bits) - 1; }
// Reads the low `bits` bits as a two's complement number. Flipping the sign bit and subtracting
// its weight carries the sign upward: for 8 bits, 0xFF ^ 0x80 = 0x7F, and 0x7F - 0x80 = -1, while
// 0x7F gives 0xFF - 0x80 = 127.
inline std::int64_t sext(std::uint64_t v, int bits) {
  if (bits >= 64) return static_cast<std::int64_t>(v);
  const std::uint64_t m = 1ull << (bits - 1);
  v &= mask_of(bits);
  return static_cast<std::int64_t>((v ^ m) - m);
}

// A float of a register's low bits, and a float's bits zero-extended.
template <class F, class U = std::conditional_t<sizeof(F) == 4, std::uint32_t, std::uint64_t>>
inline F float_of(std::uint64_t v) {
  // The slot is first narrowed to the float's width, so for an f32 the upper half of the register
  // is ignored; memcpy then reinterprets the bits without an aliasing violation.
  const U u = static_cast<U>(v);
  F f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}
inline float f32_of(std::uint64_t v) { return float_of<float>(v); }
inline double f64_of(std::uint64_t v) { return float_of<double>(v); }
template <class F, class U = std::conditional_t<sizeof(F) == 4, std::uint32_t, std::uint64_t>>
inline std::uint64_t bits_of(F f) {
  U u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// Clamps a 64-bit intermediate to the s32 range and returns the 32-bit pattern zero-extended, as
// register slots hold it: INT32_MIN comes back as 0x80000000, not sign-extended to 64 bits.
inline std::uint64_t sat_s32(std::int64_t r) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(r > INT32_MAX ? INT32_MAX : r < INT32_MIN ? INT32_MIN : r));
}

// Replaces a subnormal by a zero of the same sign, so -1e-40f becomes -0.0f; other values, NaN and
// infinity included, pass unchanged.
inline float ftz(float x) { return std::fpclassify(x) == FP_SUBNORMAL ? std::copysign(0.0f, x) : x; }

constexpr std::uint32_t kCanonicalNaN32 = 0x7FFFFFFFu;

// Runs f under the rounding mode (rn when none is given).
struct RoundScope {
  // -1 means that the mode was left alone and there is nothing to restore. Nearest and unspecified
  // rounding take that path, so they run under whatever mode is already current rather than
  // forcing one.
  int old = -1;
  explicit RoundScope(std::uint8_t r) {
    int m = -1;
    if (r == RZ || r == RZI) m = FE_TOWARDZERO;
    else if (r == RM || r == RMI) m = FE_DOWNWARD;
    else if (r == RP || r == RPI) m = FE_UPWARD;
    if (m != -1) { old = std::fegetround(); std::fesetround(m); }
  }
  // Restoring in the destructor keeps a directed mode from leaking into later instructions, whose
  // nearbyint calls and plain arithmetic depend on the default mode.
  ~RoundScope() { if (old != -1) std::fesetround(old); }
};

// f32 -> f16 bits with a rounding mode, from the double value (exact for f32).
std::uint16_t to_f16(double x, std::uint8_t r, bool satfinite, bool relu) {
  // NaN is settled before the relu test and the sign extraction, so a negative NaN also gives
  // 0x7FFF, with relu or without.
  if (std::isnan(x)) return 0x7FFF;
  if (relu && (x < 0 || (x == 0 && std::signbit(x)))) return 0;
  const std::uint16_t sign = std::signbit(x) ? 0x8000 : 0;
  double a = std::fabs(x);
  if (std::isinf(a)) return satfinite ? sign | 0x7BFF : sign | 0x7C00;
  // Scale to an integer number of units of the last place, then round.
  int e;
  std::frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
  int exp = e - 1;    // a in [2^exp, 2^(exp+1))
  // Clamping the exponent fixes the rounding unit at 2^-24 for everything below 2^-14, so
  // subnormal results are rounded once at their own spacing instead of being rounded as normals
  // and then again.
  if (exp < -14) exp = -14;  // subnormal range: unit 2^-24
  const double unit = std::ldexp(1.0, exp - 10);
  // q counts units of the last f16 place. For x = 1 + 3*2^-11 the unit is 2^-10 and q = 1025.5;
  // nearest-even sees an odd floor and rounds up to 1026, which encodes as 0x3C02. For 1 + 2^-11,
  // q = 1024.5 stays at the even 1024 and gives 0x3C00.
  double q = a / unit;  // exact (power-of-two scaling)
  double fl = std::floor(q);
  const double frac = q - fl;
  const bool neg = sign != 0;
  bool up;
  switch (r) {
    case RZ: up = false; break;
    // The rounding works on the magnitude, so the directed modes depend on the sign: toward minus
    // infinity increases the magnitude of negative values only, and toward plus infinity that of
    // positive values only.
    case RM: up = neg && frac > 0; break;
    case RP: up = !neg && frac > 0; break;
    default: up = frac > 0.5 || (frac == 0.5 && std::fmod(fl, 2.0) != 0); break;
  }
  const double m = (fl + (up ? 1 : 0)) * unit;
  // Overflow is decided after rounding. 65520 is 2047.5 units of 32, rounds to 65536 under
  // nearest-even and becomes infinity, while anything just below it rounds to 65504 and stays
  // finite. A directed mode that points back toward zero stops at 0x7BFF instead.
  if (m > 65504.0) {
    const bool to_inf = !satfinite && (r == RN || r == RndNone || (r == RP && !neg) || (r == RM && neg));
    return to_inf ? sign | 0x7C00 : sign | 0x7BFF;
  }
  // Encode m exactly.
  if (m == 0) return sign;
  int me;
  // The exponent is taken again from the rounded value, because rounding may have carried into the
  // next power of two. A value just under 2^-14 that rounds up to it is therefore encoded as the
  // smallest normal, 0x0400, and not as a subnormal.
  std::frexp(m, &me);
  int be = me - 1;
  if (be < -14) {  // subnormal
    return sign | static_cast<std::uint16_t>(std::ldexp(m, 24));
  }
  // Scaling by 2^(10-be) gives an integer in [1024, 2048); subtracting 1024 removes the implicit
  // leading bit and leaves the ten stored mantissa bits.
  const std::uint16_t mant = static_cast<std::uint16_t>(std::ldexp(m, 10 - be) - 1024);
  return sign | static_cast<std::uint16_t>((be + 15) << 10) | mant;
}

double from_f16(std::uint16_t h) {
  const int s = h >> 15, e = (h >> 10) & 31, m = h & 1023;
  double v;
  // Subnormals count units of 2^-24 with no implicit bit. In the normal case the significand is
  // the integer 1024 + m, so the bias of 15 and the ten fraction bits combine into e - 25: 0x3C00
  // gives 1024 * 2^(15-25) = 1.
  if (e == 0) v = std::ldexp(m, -24);
  else if (e == 31) v = m ? NAN : INFINITY;
  else v = std::ldexp(1024 + m, e - 25);
  return s ? -v : v;
}

std::uint16_t to_bf16(float x, std::uint8_t r, bool satfinite, bool relu) {
  std::uint32_t u = static_cast<std::uint32_t>(bits_of(x));
  if (std::isnan(x)) return 0x7FFF;
  if (relu && (x < 0 || (x == 0 && std::signbit(x)))) return 0;
  const bool neg = u >> 31;
  // A bf16 is the upper half of an f32, so rounding only has to look at the discarded low 16 bits,
  // where 0x8000 is the halfway point. 0x3F808000 is a tie on an even upper half and stays 0x3F80;
  // 0x3F818000 is a tie on an odd one and goes to 0x3F82.
  const std::uint32_t low = u & 0xFFFF;
  std::uint32_t hi = u >> 16;
  bool up;
  switch (r) {
    case RZ: up = false; break;
    case RM: up = neg && low != 0; break;
    case RP: up = !neg && low != 0; break;
    default: up = low > 0x8000 || (low == 0x8000 && (hi & 1)); break;
  }
  // Adding one to the joined exponent and mantissa lets a full mantissa carry into the exponent.
  // At the top of the range 0x7F7F becomes 0x7F80, which is infinity, and satfinite then pulls it
  // back to 0x7F7F.
  if (up) ++hi;
  if (satfinite && ((hi & 0x7FFF) == 0x7F80)) hi = (hi & 0x8000) | 0x7F7F;
  if (satfinite && std::isinf(x)) hi = (neg ? 0x8000 : 0) | 0x7F7F;
  return static_cast<std::uint16_t>(hi);
}

// Widening is exact: the 16 bits become the upper half of the f32 and the rest is zero.
float from_bf16(std::uint16_t b) { return f32_of(static_cast<std::uint64_t>(b) << 16); }

// A double -> bf16, rounded once to nearest even (subnormals kept, overflow
// to infinity, a NaN to 0x7FFF).
std::uint16_t bf16_of_exact(double p) {
  if (std::isnan(p)) return 0x7FFF;
  const std::uint16_t sign = std::signbit(p) ? 0x8000 : 0;
  const double m = std::fabs(p);
  if (m == 0) return sign;
  if (std::isinf(m)) return sign | 0x7F80;
  // The spacing of bf16 numbers near m, with 7 stored mantissa bits; the floor of -126 gives
  // subnormals their constant spacing of 2^-133. For m = 1 the quantum is -7, so the next line
  // rounds m * 128 to an integer and scales it back.
  const int quantum = std::max(std::ilogb(m), -126) - 7;  // bf16 spacing at m
  const double r = std::ldexp(std::nearbyint(std::ldexp(m, -quantum)), quantum);
  // The check follows the rounding because a value just below 2^128 can round up to it. What
  // remains has at most eight significant bits, so the cast to float is exact and dropping its low
  // half loses nothing.
  if (r >= 0x1p128) return sign | 0x7F80;
  return static_cast<std::uint16_t>(sign | (bits_of(static_cast<float>(r)) >> 16));
}

// Float -> integer (cvt.rXi.sN/uN.fM): rounded by the mode, NaN -> 0,
// clamped to the destination's range (PTX saturates these by default).
std::uint64_t f2i(double x, std::uint8_t r, Ty to) {
  // The value is rounded to an integer first and clamped afterwards, and the clamp comes before
  // the cast because converting an out-of-range double to an integer is undefined in C++. For s8,
  // 200.0 is at or above hi = 128 and returns mask_of(7) = 127.
  if (std::isnan(x)) return 0;
  double y;
  switch (r) {
    case RZI: y = std::trunc(x); break;
    case RMI: y = std::floor(x); break;
    case RPI: y = std::ceil(x); break;
    default: y = std::nearbyint(x); break;  // rni: ties to even in the default environment
  }
  const int bits = ty_bits(to);
  if (ty_signed(to)) {
    const double lo = -std::ldexp(1.0, bits - 1), hi = std::ldexp(1.0, bits - 1);
    if (y < lo) return static_cast<std::uint64_t>(static_cast<std::int64_t>(lo)) & mask_of(bits);
    // The comparison is with 2^(bits-1) and not with the largest value, since 2^63 - 1 has no
    // exact double while 2^63 does.
    if (y >= hi) return mask_of(bits - 1);
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(y)) & mask_of(bits);
  }
  // Negative inputs to an unsigned destination become zero here, after rounding: -0.4 under
  // round-to-nearest is already -0 and takes the same exit.
  if (y <= 0) return 0;
  if (y >= std::ldexp(1.0, bits)) return mask_of(bits);
  return static_cast<std::uint64_t>(y);
}

// Execution state of one emulated thread. R, local, callp and in_flight point into the single
// block that run_thread allocates, while the kernel and the parameter record are only borrowed.
// The helpers rely on each slot of R staying masked to its declared width, which is why results
// are written through put.
struct Thread {
  const Kernel& k;
  std::uint64_t* R;
  unsigned char* local;
  unsigned char* callp;
  const unsigned char* params;
  std::uint64_t executed = 0;
  // Per register slot: nonzero while it is an operand of a warpgroup MMA in
  // flight (accumulators, RS A fragments), and how many sets are.
  unsigned char* in_flight = nullptr;
  int sets_in_flight = 0;
  unsigned diagnose = 0;  // VELMAR_PTX_DIAGNOSE switches of the launch
};


[[noreturn]] void fault_at(const Thread& t, const Ins& in, const char* what) {
  // The CUDA source site of the instruction, from the .loc before it.
  const auto src = in.src_line == 0 ? t.k.sources.end() : t.k.sources.find(in.src_file);
  if (src == t.k.sources.end()) emu::fault("PTX %s:%u (%s): %s", t.k.file.c_str(), in.line, t.k.entry.c_str(), what);
  emu::fault("PTX %s:%u (%s; source %s:%u): %s", t.k.file.c_str(), in.line, t.k.entry.c_str(), src->second.c_str(),
             in.src_line, what);
}

// An instruction touching a register of an MMA in flight: undefined on the
// GPU until the wgmma.wait_group that completes the MMA.
void check_in_flight(const Thread& t, const Ins& in) {
  auto bad = [&](const Opnd& o) { return (o.k == Opnd::Reg || o.k == Opnd::RegOff) && t.in_flight[o.r]; };
  for (int i = 0; i < in.nsrc; ++i) {
    if (bad(in.s[i])) fault_at(t, in, "reads a register of a warpgroup MMA in flight (before the wgmma.wait_group completing it)");
  }
  for (int i = 0; i < in.ndst; ++i) {
    if (bad(in.d[i])) fault_at(t, in, "writes a register of a warpgroup MMA in flight (before the wgmma.wait_group completing it)");
  }
  if (in.guard >= 0 && t.in_flight[in.guard]) fault_at(t, in, "reads a register of a warpgroup MMA in flight");
}

// The location points at the kernel's own file name instead of copying it, so the kernel must
// outlive any use of the location.
inline SrcLoc site(const Thread& t, const Ins& in) { return SrcLoc{t.k.file.c_str(), static_cast<int>(in.line)}; }

std::uint64_t special(std::uint32_t id) {
  switch (id) {
    case TidX: return emu::thread_idx_x();
    // Blocks are modelled as one-dimensional in their threads: the y and z thread indices are 0,
    // and the matching extents, like the grid's z extent, are 1.
    case TidY: case TidZ: case NtidY: case NtidZ: case NctaidZ: return id == NtidY || id == NtidZ || id == NctaidZ ? 1 : 0;
    case NtidX: return emu::block_dim_x();
    case CtaidX: return emu::block_idx_x();
    case CtaidY: return emu::block_idx_y();
    case CtaidZ: return emu::block_idx_z();
    case NctaidX: return emu::grid_dim_x();
    case NctaidY: return emu::grid_dim_y();
    case LaneId: return static_cast<std::uint64_t>(emu::lane_id());
    case WarpId: return static_cast<std::uint64_t>(emu::warp_id());
    // Rounded up, so a block of 33 threads reports two warps.
    case NWarpId: return (emu::block_dim_x() + 31) / 32;
    case DynSmemSize: return emu::smem_window_bytes() - emu::smem_dynamic_base();
    default: return 0;
  }
}

// Evaluates a source operand in its raw register form; the caller decides how to interpret the
// bits. Negation flips only bit 0, so it is meaningful for predicates, whose slots hold 0 or 1.
inline std::uint64_t val(const Thread& t, const Opnd& o) {
  switch (o.k) {
    case Opnd::Reg: return o.neg ? (t.R[o.r] ^ 1) : t.R[o.r];
    case Opnd::RegOff: return t.R[o.r] + o.v;
    case Opnd::Imm: return o.v;
    case Opnd::Special: return special(o.r);
    case Opnd::DynSmem: return emu::smem_dynamic_base() + o.v;
    default: return 0;
  }
}

// For a destination, the operand's v field is the register's width mask, not an immediate.
// Applying it keeps slots zero-extended even when a handler passes a sign-extended value. A
// destination that is not a register is discarded, so handlers need no special case for it.
inline void put(Thread& t, const Opnd& d, std::uint64_t v) {
  if (d.k == Opnd::Reg) t.R[d.r] = v & d.v;
}

// ---- memory ------------------------------------------------------------------

const StaticShared* static_var(const Kernel& k, std::uint32_t addr) {
  for (const StaticShared& s : k.statics) {
    // A variable of zero bytes is treated as one byte long, so that its base address still
    // resolves to it. A null result means that the address belongs to no variable, which the
    // caller turns into a fault.
    if (addr >= s.base && addr < s.base + std::max<std::uint32_t>(s.bytes, 1)) return &s;
  }
  return nullptr;
}

void shared_access(Thread& t, const Ins& in, std::uint32_t addr, void* data, int bytes, bool load) {
  if (addr >= kStaticSharedBase) {
    const StaticShared* s = static_var(t.k, addr);
    if (s == nullptr) fault_at(t, in, "shared address outside every static shared variable");
    // Static variables are addressed relative to their own base. The engine takes an element index
    // in units of the access width: a 4-byte access at base + 12 is index 3, and offset 6 would
    // fault as misaligned.
    const std::uint32_t off = addr - s->base;
    if (off % static_cast<std::uint32_t>(bytes) != 0) fault_at(t, in, "misaligned shared access");
    if (load) {
      emu::static_shared_load(*s->slot, off / bytes, static_cast<std::size_t>(bytes), data, site(t, in));
    } else {
      emu::static_shared_store(*s->slot, off / bytes, static_cast<std::size_t>(bytes), data, site(t, in));
    }
    return;
  }
  // Dynamic shared memory: the accesses of the interface (tracked by the
  // proxy rule) for the widths it has, the plain tracked ones otherwise.
  if (bytes == 4 || bytes == 8 || bytes == 16) {
    if (load) emu::sm90::ld_shared(addr, data, bytes, site(t, in));
    else emu::sm90::st_shared(addr, data, bytes, site(t, in));
    return;
  }
  if (load) emu::smem_load(addr, data, bytes, site(t, in));
  else emu::smem_store(addr, data, bytes, site(t, in));
}

// ---- warpgroup MMA -------------------------------------------------------------

// The accumulator registers of an MMA live in a staging buffer of the thread
// from its issue to the wait that completes it (the engine performs the
// product there, at the wait); RS A fragments likewise, and the wait checks
// that the kernel left those registers alone meanwhile.
struct AccSet {
  // `list` is where the set's register numbers start in the kernel's lists and n is how many there
  // are. `inflight` counts the MMAs issued on the set and not yet waited for; while it is nonzero,
  // buf holds the accumulator and the registers hold stale values.
  std::uint32_t list, n;
  int inflight;
  float buf[128];
};
// One issued MMA. `group` is the index of the commit group it will belong to, and a_list is all
// ones when A comes from shared memory. The fragment values are kept in `a` because the engine
// reads them through that pointer up to the completing wait, so the storage has to stay in place
// and unchanged.
struct Inflight {
  bool used;
  int set;
  std::uint64_t group;
  std::uint32_t a_list;
  std::uint32_t a[4];
  std::uint32_t line;
};
struct WgState {
  AccSet sets[8];
  int nsets;
  Inflight fl[256];
  std::uint64_t committed;
};
// Only the address matters: it is the key under which issue, commit and wait find the same
// per-thread record.
const char kWgKey = 0;

WgState& wg_state() { return *static_cast<WgState*>(emu::thread_state(&kWgKey, sizeof(WgState), nullptr)); }

void wgmma_issue(Thread& t, const Ins& in) {
  WgState& w = wg_state();
  // A 64xN result spread over the 128 threads of a warpgroup leaves N/2 floats per thread: 32
  // registers for N = 64 and 128 for N = 256.
  const std::uint32_t n = in.op == Op::WgmmaSS ? 32 : 128;
  const std::uint32_t* acc = &t.k.lists[in.target];
  int si = -1;
  for (int i = 0; i < w.nsets; ++i) {
    // Each instruction has its own register list, so lists are matched by their first register and
    // size rather than by position. Two instructions that name the same accumulator then share one
    // buffer.
    if (t.k.lists[w.sets[i].list] == acc[0] && w.sets[i].n == n) si = i;
  }
  if (si < 0) {
    if (w.nsets == 8) fault_at(t, in, "more than 8 accumulator sets of warpgroup MMAs in one thread");
    si = w.nsets++;
    w.sets[si].list = in.target;
    w.sets[si].n = n;
    w.sets[si].inflight = 0;
  }
  AccSet& a = w.sets[si];
  // Registers are copied in only when the set is idle. For a later MMA chained onto the same
  // accumulator the buffer is already the live copy, and reloading it from the registers would
  // lose the products still pending in it.
  if (a.inflight == 0) {
    for (std::uint32_t i = 0; i < n; ++i) a.buf[i] = f32_of(t.R[acc[i]]);
    // The marks are counts because a register may be an operand of several pending MMAs at once,
    // as when one A fragment feeds two products; it becomes usable again only when the last of
    // them has completed.
    for (std::uint32_t i = 0; i < n; ++i) ++t.in_flight[acc[i]];
    ++t.sets_in_flight;
  } else if (a.list != in.target) {
    // Another instruction naming the same registers: the same accumulator.
    for (std::uint32_t i = 0; i < n; ++i) {
      if (t.k.lists[a.list + i] != acc[i]) fault_at(t, in, "warpgroup MMA accumulators overlap another MMA's in flight");
    }
  }
  int fi = -1;
  for (int i = 0; i < 256; ++i) if (!w.fl[i].used) { fi = i; break; }
  if (fi < 0) fault_at(t, in, "more than 256 warpgroup MMAs in flight in one thread");
  Inflight& f = w.fl[fi];
  f.used = true;
  f.set = si;
  // The commit comes later and increments `committed`, so its present value is the zero-based
  // index of the group this MMA will fall into.
  f.group = w.committed;
  f.line = in.line;
  const bool accumulate = val(t, in.s[2]) & 1;
  const emu::sm90::Elem e = in.t == Ty::BF16 ? emu::sm90::Elem::BF16 : emu::sm90::Elem::F16;
  ++a.inflight;
  if (in.op == Op::WgmmaSS) {
    f.a_list = ~0u;
    // The engine gets the staging buffer and not the registers, because it writes the product
    // there only when the group is waited for.
    emu::sm90::wgmma_m64n64k16_ss(e, val(t, in.s[0]), val(t, in.s[1]), a.buf, accumulate, site(t, in));
  } else {
    // For the register form the list continues after the 128 accumulators with the four registers
    // of the A fragment.
    f.a_list = in.target + 128;
    for (int i = 0; i < 4; ++i) f.a[i] = static_cast<std::uint32_t>(t.R[t.k.lists[f.a_list + i]]);
    for (int i = 0; i < 4; ++i) ++t.in_flight[t.k.lists[f.a_list + i]];
    emu::sm90::wgmma_m64n256k16_rs(e, f.a, val(t, in.s[1]), a.buf, accumulate, site(t, in));
  }
}

void wgmma_wait(Thread& t, const Ins& in, std::uint32_t n) {
  // The engine's wait has to come first: it performs the pending products into the staging
  // buffers, and the code below then publishes those buffers to the registers.
  emu::sm90::wgmma_wait(static_cast<int>(n), site(t, in));
  WgState& w = *static_cast<WgState*>(emu::thread_state(&kWgKey, sizeof(WgState), nullptr));
  // With fewer groups committed than may stay pending, nothing is complete, and the unsigned
  // subtraction below would wrap around.
  if (w.committed < n) return;
  // With groups 0 and 1 committed, waiting with n = 1 gives done = 1: the MMAs of group 0 are
  // retired and those of group 1 stay in flight. An MMA not yet committed has group 2 and stays
  // pending even for n = 0.
  const std::uint64_t done = w.committed - n;  // groups [0, done) are complete
  for (Inflight& f : w.fl) {
    if (!f.used || f.group >= done) continue;
    f.used = false;
    if (f.a_list != ~0u) {
      for (int i = 0; i < 4; ++i) --t.in_flight[t.k.lists[f.a_list + i]];
      for (int i = 0; i < 4; ++i) {
        // The saved copy was what the engine read, so a changed register would not affect the
        // emulated product. On the device the register could have been read at any moment up to
        // the wait, hence the comparison and the fault.
        if (static_cast<std::uint32_t>(t.R[t.k.lists[f.a_list + i]]) != f.a[i]) {
          char buf[160];
          std::snprintf(buf, sizeof buf,
                        "an A fragment register of the RS warpgroup MMA issued at PTX line %u was written "
                        "before the wait completing it", f.line);
          fault_at(t, in, buf);
        }
      }
    }
    AccSet& a = w.sets[f.set];
    // Results reach the registers only when the last pending MMA of the set retires. If two
    // chained MMAs lie in different groups, the wait for the first leaves the registers marked and
    // the sum in the buffer.
    if (--a.inflight == 0) {
      for (std::uint32_t i = 0; i < a.n; ++i) t.R[t.k.lists[a.list + i]] = bits_of(a.buf[i]);
      for (std::uint32_t i = 0; i < a.n; ++i) --t.in_flight[t.k.lists[a.list + i]];
      --t.sets_in_flight;
    }
  }
}

// One access of `bytes` (the whole vector) in `space` at `addr`.
void access(Thread& t, const Ins& in, Space space, std::uint64_t addr, void* data, int bytes, bool load) {
  if (space == Space::Generic) {
    const std::uint64_t lb = reinterpret_cast<std::uint64_t>(t.local);
    // The subtraction is unsigned, so an address below the start of the window wraps to a huge
    // number and one comparison tests both ends. The offset it yields is also what the specific
    // space expects. Whatever matches no window is taken as a host pointer to global memory.
    if (addr - lb < t.k.local_bytes) { space = Space::Local; addr -= lb; }
    else if (addr - kSharedGeneric < (1ull << 32)) { space = Space::Shared; addr -= kSharedGeneric; }
    else if (addr - kParamGeneric < (1ull << 32)) { space = Space::Param; addr -= kParamGeneric; }
    else space = Space::Global;
  }
  switch (space) {
    case Space::Global:
    case Space::Const:
      for (const auto& [base, size] : t.k.global_vars) {
        if (addr - base < size) {  // a module variable: checked against its own extent
          // Alignment is required to the size of the whole access, so a vector of four 32-bit
          // values must be 16-byte aligned. Addresses inside no module variable fall through to
          // the engine's own global checks.
          if (addr + bytes > base + size || addr % bytes != 0) fault_at(t, in, "access beyond a module variable or misaligned");
          if (load) std::memcpy(data, reinterpret_cast<const void*>(addr), bytes);
          else std::memcpy(reinterpret_cast<void*>(addr), data, bytes);
          return;
        }
      }
      if (load) emu::ld_global(data, reinterpret_cast<const void*>(addr), static_cast<std::size_t>(bytes), site(t, in));
      else emu::st_global(reinterpret_cast<void*>(addr), data, static_cast<std::size_t>(bytes), site(t, in));
      return;
    case Space::Shared:
      if (addr >> 32) fault_at(t, in, "shared address beyond 32 bits");
      shared_access(t, in, static_cast<std::uint32_t>(addr), data, bytes, load);
      return;
    case Space::Local:
      // Local addresses are offsets into the thread's depot, and both the extent and the alignment
      // are tested on that offset rather than on the host address.
      if (addr + bytes > t.k.local_bytes || addr % bytes != 0) fault_at(t, in, "local access outside the depot or misaligned");
      if (load) std::memcpy(data, t.local + addr, bytes);
      else std::memcpy(t.local + addr, data, bytes);
      return;
    case Space::Param:
      if (!load) fault_at(t, in, "store to the kernel's parameter space");
      if (addr + bytes > t.k.param_bytes) fault_at(t, in, "parameter read beyond the record");
      std::memcpy(data, t.params + addr, bytes);
      return;
    // Scratch space through which a kernel passes arguments to a call and receives the result; the
    // vprintf handler reads and writes the same bytes.
    case Space::CallParam:
      if (addr + bytes > t.k.call_param_bytes) fault_at(t, in, "call parameter access beyond its declaration");
      if (load) std::memcpy(data, t.callp + addr, bytes);
      else std::memcpy(t.callp + addr, data, bytes);
      return;
    default:
      fault_at(t, in, "access in an unmodelled space");
  }
}

// ---- vprintf -------------------------------------------------------------------

// Formats as the device's printf: each argument of the buffer aligned to its
// size (int and float-as-double as the C promotions give them).
int do_printf(Thread& t, const Ins& in, std::uint64_t fmt_addr, std::uint64_t args_addr) {
  const char* fmt = reinterpret_cast<const char*>(fmt_addr);
  if (fmt == nullptr) fault_at(t, in, "vprintf with a null format");
  const std::uint64_t lb = reinterpret_cast<std::uint64_t>(t.local);
  const unsigned char* args = nullptr;
  std::size_t avail = 0;
  if (args_addr != 0) {
    if (args_addr - lb < t.k.local_bytes) {
      args = t.local + (args_addr - lb);
      avail = t.k.local_bytes - (args_addr - lb);
    } else {
      fault_at(t, in, "vprintf argument buffer outside the thread's local depot");
    }
  }
  std::string out;
  std::size_t pos = 0;
  int count = 0;
  // Each argument starts at the next multiple of its own size. For "%d %f" the int occupies bytes
  // 0 to 3, then pos = 4 is rounded up to 8 for the double. The bound is tested before the pointer
  // is handed out, and the number of calls becomes the return value.
  auto take = [&](std::size_t n) -> const unsigned char* {
    pos = (pos + n - 1) / n * n;
    if (args == nullptr || pos + n > avail) fault_at(t, in, "vprintf reads beyond its argument buffer");
    const unsigned char* p = args + pos;
    pos += n;
    ++count;
    return p;
  };
  for (const char* p = fmt; *p; ++p) {
    if (*p != '%') { out += *p; continue; }
    if (p[1] == '%') { out += '%'; ++p; continue; }
    const char* start = p++;
    while (*p && std::strchr("-+ #0123456789.", *p)) ++p;
    // `z` counts as long because size_t is 64 bits on the device; `h` is only skipped, since
    // shorter integers were promoted to int when they were stored.
    int longs = 0;
    while (*p == 'l' || *p == 'h' || *p == 'z') { if (*p == 'l' || *p == 'z') ++longs; ++p; }
    std::string conversion(start, p + 1);
    char buf[512];
    const char c = *p;
    if (c == 'd' || c == 'i' || c == 'u' || c == 'x' || c == 'X' || c == 'o' || c == 'c') {
      std::string plain = std::string(start, p);
      // Length modifiers are removed and, for 64-bit values, a single ll is put back, so that the
      // host's format agrees with the int64_t passed whatever the host's own long is.
      plain.erase(std::remove(plain.begin(), plain.end(), 'l'), plain.end());
      plain.erase(std::remove(plain.begin(), plain.end(), 'z'), plain.end());
      plain.erase(std::remove(plain.begin(), plain.end(), 'h'), plain.end());
      if (longs) {
        std::int64_t v;
        std::memcpy(&v, take(8), 8);
        std::snprintf(buf, sizeof buf, (plain + "ll" + c).c_str(), v);
      } else {
        std::int32_t v;
        std::memcpy(&v, take(4), 4);
        std::snprintf(buf, sizeof buf, (plain + c).c_str(), v);
      }
    } else if (std::strchr("fFeEgGaA", c)) {
      double v;
      std::memcpy(&v, take(8), 8);
      std::snprintf(buf, sizeof buf, conversion.c_str(), v);
    } else if (c == 's') {
      std::uint64_t v;
      std::memcpy(&v, take(8), 8);
      std::snprintf(buf, sizeof buf, conversion.c_str(), v ? reinterpret_cast<const char*>(v) : "(null)");
    } else if (c == 'p') {
      std::uint64_t v;
      std::memcpy(&v, take(8), 8);
      std::snprintf(buf, sizeof buf, "%p", reinterpret_cast<void*>(v));
    } else {
      // A width or precision given as '*' ends up here as well, because the flag scan above stops
      // at it.
      fault_at(t, in, "vprintf format with an unsupported conversion");
    }
    out += buf;
    if (*p == '\0') break;
  }
  // The finished text goes through "%s" so that a percent sign produced by an argument is not
  // taken as a conversion.
  emu::device_printf("%s", out.c_str());
  return count;
}

// ---- arithmetic ----------------------------------------------------------------

std::uint64_t int_binary(const Thread& t, const Ins& in, std::uint64_t a, std::uint64_t b) {
  const int w = ty_bits(in.t);
  const bool s = ty_signed(in.t);
  const std::uint64_t m = mask_of(w);
  switch (in.op) {
    case Op::Add:
    case Op::Sub:
      if (in.flags & SAT) {  // .sat (s32 only): the exact result clamped to the s32 range
        // Sign-extending to 64 bits first makes the sum or difference exact, so clamping sees the
        // true result: 0x7FFFFFFF + 1 gives 0x7FFFFFFF instead of wrapping.
        return sat_s32(in.op == Op::Add ? sext(a, 32) + sext(b, 32) : sext(a, 32) - sext(b, 32)) & m;
      }
      return (in.op == Op::Add ? a + b : a - b) & m;
    case Op::Mul: {
      // A wide product is masked to twice the source width. For 16- and 32-bit sources the 64-bit
      // multiplication holds it exactly, and sign- or zero-extending first makes the upper half
      // right.
      if (in.flags & WIDE) {
        if (s) return static_cast<std::uint64_t>(sext(a, w) * sext(b, w)) & mask_of(2 * w);
        return ((a & m) * (b & m)) & mask_of(2 * w);
      }
      if (in.flags & HI_) {
        // The full product of two 64-bit values needs 128 bits; narrower ones fit the 64-bit
        // arithmetic below, where shifting right by w leaves the upper half.
        if (w == 64) {
          if (s) return static_cast<std::uint64_t>((static_cast<__int128>(sext(a, 64)) * sext(b, 64)) >> 64);
          return static_cast<std::uint64_t>((static_cast<unsigned __int128>(a) * b) >> 64);
        }
        if (s) return static_cast<std::uint64_t>((sext(a, w) * sext(b, w)) >> w) & m;
        return (((a & m) * (b & m)) >> w) & m;
      }
      return (a * b) & m;
    }
    case Op::Div:
    case Op::Rem: {
      if ((b & m) == 0) fault_at(t, in, "integer division by zero (the result is undefined on the GPU)");
      if (s) {
        const std::int64_t x = sext(a, w), y = sext(b, w);
        // The most negative value divided by -1 has no representable quotient, and for 64 bits the
        // host division would itself be undefined, so it is caught before dividing.
        if (y == -1 && x == (w == 64 ? INT64_MIN : -(1ll << (w - 1))))
          fault_at(t, in, "signed division overflow (the result is undefined on the GPU)");
        return static_cast<std::uint64_t>(in.op == Op::Div ? x / y : x % y) & m;
      }
      return (in.op == Op::Div ? (a & m) / (b & m) : (a & m) % (b & m));
    }
    case Op::Min:
    case Op::Max:
      if (s) {
        const std::int64_t x = sext(a, w), y = sext(b, w);
        return static_cast<std::uint64_t>(in.op == Op::Min ? std::min(x, y) : std::max(x, y)) & m;
      }
      return in.op == Op::Min ? std::min(a & m, b & m) : std::max(a & m, b & m);
    case Op::And: return a & b & m;
    case Op::Or: return (a | b) & m;
    case Op::Xor: return (a ^ b) & m;
    case Op::Shl: {
      const std::uint64_t n = b & 0xFFFFFFFFu;
      // Counts at or beyond the width are defined in PTX but not in C++, so they are answered
      // directly: zero for left and unsigned right shifts, and the sign fill for signed right
      // shifts.
      return n >= static_cast<std::uint64_t>(w) ? 0 : (a << n) & m;
    }
    case Op::Shr: {
      const std::uint64_t n = b & 0xFFFFFFFFu;
      if (s) {
        const std::int64_t x = sext(a, w);
        return static_cast<std::uint64_t>(n >= static_cast<std::uint64_t>(w) ? (x < 0 ? -1 : 0) : x >> n) & m;
      }
      return n >= static_cast<std::uint64_t>(w) ? 0 : (a & m) >> n;
    }
    default: fault_at(t, in, "internal: not an integer binary operation");
  }
}

// add/sub/mul/div of F under the rounding mode (the volatiles keep the
// operation inside the RoundScope); false for another operation.
template <class F>
bool rounded_binary(Op op, std::uint8_t rnd, F a, F b, F& r) {
  // False is how the caller learns that the operation is something else: f32_binary then evaluates
  // a fused multiply-add, and the f64 case faults.
  if (op != Op::Add && op != Op::Sub && op != Op::Mul && op != Op::Div) return false;
  volatile F out;
  {
    RoundScope rs(rnd);
    volatile F va = a, vb = b;
    out = op == Op::Add ? va + vb : op == Op::Sub ? va - vb : op == Op::Mul ? va * vb : va / vb;
  }
  r = out;
  return true;
}

// `unfuse` (the "unfused" diagnostic switch, on an fma nvcc contracted):
// the product rounded to f32 before the sum, as the host twin's separate
// multiply and add round it.
float f32_binary(const Ins& in, float a, float b, float c, bool unfuse = false) {
  const bool z = in.flags & FTZ;
  if (z) { a = ftz(a); b = ftz(b); c = ftz(c); }
  float r;
  // The order of the steps matters: inputs are flushed before the operation, then the result is
  // saturated, flushed and finally canonicalised. Because saturation turns NaN into 0, a .sat
  // result never reaches the canonical NaN.
  if (!rounded_binary(in.op, in.rnd, a, b, r)) {  // fma (or mad.f32)
    RoundScope rs(in.rnd);
    volatile float va = a, vb = b, vc = c;
    volatile float out;
    if (unfuse) {
      // The volatile product forces the rounding to f32. With a = b = 1 + 2^-12 and c = -(1 +
      // 2^-11), the fused form returns 2^-24, while the separate product rounds to 1 + 2^-11 and
      // the sum is 0.
      volatile float p = va * vb;
      out = p + vc;
    } else {
      out = std::fma(static_cast<float>(va), static_cast<float>(vb), static_cast<float>(vc));
    }
    r = out;
  }
  if (in.flags & SAT) r = std::isnan(r) ? 0.0f : r < 0 ? 0.0f : r > 1 ? 1.0f : r;
  if (z) r = ftz(r);
  if (std::isnan(r)) r = f32_of(kCanonicalNaN32);
  return r;
}

bool setp_int(std::uint8_t c, std::uint64_t a, std::uint64_t b, int w, bool s) {
  // The comparison names for unsigned operands are not handled in this switch, so they fall
  // through to the masked comparison below.
  if (s) {
    const std::int64_t x = sext(a, w), y = sext(b, w);
    switch (c) {
      case EQ: return x == y; case NE: return x != y; case LT: return x < y; case LE: return x <= y;
      case GT: return x > y; case GE: return x >= y; default: break;
    }
  }
  a &= mask_of(w);
  b &= mask_of(w);
  switch (c) {
    case EQ: return a == b; case NE: return a != b;
    case LT: case LO: return a < b; case LE: case LS: return a <= b;
    case GT: case HI: return a > b; case GE: case HS: return a >= b;
    default: return false;
  }
}

bool setp_float(std::uint8_t c, double a, double b) {
  // The plain comparisons are false when either side is NaN and the U forms are true. NE therefore
  // differs from the C++ operator: NaN NE 1 is false here and NaN NEU 1 is true.
  const bool un = std::isnan(a) || std::isnan(b);
  switch (c) {
    case EQ: return !un && a == b; case NE: return !un && a != b; case LT: return !un && a < b;
    case LE: return !un && a <= b; case GT: return !un && a > b; case GE: return !un && a >= b;
    case EQU: return un || a == b; case NEU: return un || a != b; case LTU: return un || a < b;
    case LEU: return un || a <= b; case GTU: return un || a > b; case GEU: return un || a >= b;
    case NUM: return !un; case NAN_: return un;
    default: return false;
  }
}

// min/max.f32: a NaN operand gives the other; -0 is below +0; with .NaN any
// NaN operand gives the canonical NaN.
float fminmax(bool is_min, float a, float b, bool nan_prop) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) {
    if (nan_prop || (na && nb)) return f32_of(kCanonicalNaN32);
    return na ? b : a;
  }
  // Equal operands matter only for zeros of opposite sign. min(+0, -0) finds a's sign bit clear
  // and returns b, which is -0; max of the same pair returns a, which is +0.
  if (a == b) return (std::signbit(a) == is_min) ? a : b;
  return is_min ? (a < b ? a : b) : (a > b ? a : b);
}

// An integer of `bits` bits as F, rounded by the current mode (a volatile
// keeps the conversion inside the caller's RoundScope); .sat clamps to [0, 1].
template <class F>
F int_to_float(std::uint64_t a, int bits, bool is_signed, bool sat) {
  volatile F f = is_signed ? static_cast<F>(sext(a, bits)) : static_cast<F>(a & mask_of(bits));
  const F r = f;
  return sat ? (r < 0 ? F(0) : r > 1 ? F(1) : r) : r;
}

// Dispatches on the pair of types, and the order carries meaning: packed results, integer to
// integer, float to integer and integer to f32 or f64 return early. What is left is a value held
// in x that the last part rounds to an integral value or to the destination format.
void convert(Thread& t, const Ins& in) {
  const Ty to = in.t, from = in.t2;
  const std::uint64_t a = val(t, in.s[0]);
  const bool sat = in.flags & SAT, z = in.flags & FTZ, relu = in.flags & RELU, sf = in.flags & SATFINITE;
  if (to == Ty::F16x2 || to == Ty::BF16x2) {  // cvt.rn.{f16x2,bf16x2}.f32 d, hi, lo
    const float hi = f32_of(a), lo = f32_of(val(t, in.s[1]));
    std::uint32_t h, l;
    if (to == Ty::F16x2) { h = to_f16(hi, RN, sf, relu); l = to_f16(lo, RN, sf, relu); }
    else { h = to_bf16(hi, RN, sf, relu); l = to_bf16(lo, RN, sf, relu); }
    put(t, in.d[0], (h << 16) | l);
    return;
  }
  if (!ty_float(from) && !ty_float(to)) {  // integer <-> integer
    const int fw = ty_bits(from), tw = ty_bits(to);
    std::int64_t sv = ty_signed(from) ? sext(a, fw) : static_cast<std::int64_t>(a & mask_of(fw));
    // A u64 of 2^63 or more turns negative in the signed intermediate, so it is remembered here;
    // otherwise saturation would clamp it to the lower bound instead of the upper one.
    const bool from_unsigned_big = !ty_signed(from) && fw == 64 && (a >> 63);
    if (sat) {
      if (ty_signed(to)) {
        const std::int64_t lo = tw == 64 ? INT64_MIN : -(1ll << (tw - 1)), hi = tw == 64 ? INT64_MAX : (1ll << (tw - 1)) - 1;
        if (from_unsigned_big) sv = hi;
        sv = sv < lo ? lo : sv > hi ? hi : sv;
      } else if (!from_unsigned_big) {
        // With a u8 destination, 300 clamps to 255 and -5 to 0. A 64-bit destination is limited to
        // INT64_MAX because values above it cannot occur in sv on this branch.
        const std::int64_t hi = tw == 64 ? INT64_MAX : static_cast<std::int64_t>(mask_of(tw));
        sv = sv < 0 ? 0 : sv > hi ? hi : sv;
      } else if (tw < 64) {
        sv = static_cast<std::int64_t>(mask_of(tw));
      }
    }
    std::uint64_t r = static_cast<std::uint64_t>(sv) & mask_of(tw);
    // A signed destination narrower than the register sign-extends into it.
    if (ty_signed(to)) r = static_cast<std::uint64_t>(sext(r, tw));
    put(t, in.d[0], r);
    return;
  }
  // Source value as double (exact for f16, bf16, f32).
  double x;
  if (ty_float(from)) {
    if (from == Ty::F32) { float f = f32_of(a); if (z) f = ftz(f); x = f; }
    else if (from == Ty::F64) x = f64_of(a);
    else if (from == Ty::F16) x = from_f16(static_cast<std::uint16_t>(a));
    else if (from == Ty::BF16) x = from_bf16(static_cast<std::uint16_t>(a));
    else fault_at(t, in, "internal: cvt source");
    if (!ty_float(to)) { put(t, in.d[0], f2i(x, in.rnd, to)); return; }
  }
  if (!ty_float(from)) {  // integer -> float, rounded by the mode
    const int fw = ty_bits(from);
    // The scope covers the conversion itself, since an integer such as 2^24 + 1 has no exact f32
    // and the result depends on the mode.
    RoundScope rs(in.rnd);
    if (to == Ty::F32 || to == Ty::F64) {
      put(t, in.d[0], to == Ty::F32 ? bits_of(int_to_float<float>(a, fw, ty_signed(from), sat))
                                    : bits_of(int_to_float<double>(a, fw, ty_signed(from), sat)));
      return;
    }
    // to f16/bf16: via double (exact for |int| < 2^53; the 64-bit cases round twice)
    x = ty_signed(from) ? static_cast<double>(sext(a, fw)) : static_cast<double>(a & mask_of(fw));
  }
  // float -> float
  if (in.rnd >= RNI) {  // round to an integral value in the same format
    double y = in.rnd == RZI ? std::trunc(x) : in.rnd == RMI ? std::floor(x) : in.rnd == RPI ? std::ceil(x) : std::nearbyint(x);
    if (to == Ty::F32) { float f = static_cast<float>(y); if (z) f = ftz(f); put(t, in.d[0], bits_of(f)); return; }
    if (to == Ty::F64) { put(t, in.d[0], bits_of(y)); return; }
    fault_at(t, in, "unsupported cvt integral rounding");
  }
  if (sat) x = std::isnan(x) ? 0.0 : x < 0 ? 0.0 : x > 1 ? 1.0 : x;
  switch (to) {
    case Ty::F32: {
      float f;
      {
        RoundScope rs(in.rnd);
        // The volatile read keeps the compiler from moving the narrowing out of the scope, where
        // it would round under the wrong mode.
        volatile double vx = x;
        f = static_cast<float>(vx);
      }
      if (z) f = ftz(f);
      if (std::isnan(f)) f = f32_of(kCanonicalNaN32);
      put(t, in.d[0], bits_of(f));
      return;
    }
    case Ty::F64: put(t, in.d[0], bits_of(std::isnan(x) ? f64_of(0x7FFFFFFFFFFFFFFFull) : x)); return;
    case Ty::F16: put(t, in.d[0], to_f16(x, in.rnd == RndNone ? RN : in.rnd, sf, relu)); return;
    case Ty::BF16: {
      if (from != Ty::F32) fault_at(t, in, "unsupported cvt to bf16");
      put(t, in.d[0], to_bf16(static_cast<float>(x), in.rnd == RndNone ? RN : in.rnd, sf, relu));
      return;
    }
    default: fault_at(t, in, "unsupported cvt");
  }
}

}  // namespace

// Interprets a kernel from its first instruction until ret, a trap or a fault. Barriers, shuffles
// and the warpgroup operations go through the engine, where this thread meets the others that run
// the same kernel; everything else touches only this thread's storage or goes through the checked
// memory accesses.
void run_thread(const Kernel& k, const unsigned char* params) {
  // Registers, local depot and call parameters: the thread's own storage,
  // freed with the thread (also when it traps). Registers and locals start
  // as the 0xFE pattern the host-compiled kernels' locals start as.
  const std::size_t rbytes = k.num_regs * 8, lbytes = (k.local_bytes + 15) / 16 * 16;
  // The block holds, in this order, the registers, the local depot rounded up to 16 bytes, the
  // call parameters and 16 spare bytes. The in-flight counts follow as one byte per register and
  // must start at zero, so they lie outside the patterned part.
  const std::size_t total = rbytes + lbytes + k.call_param_bytes + 16;
  auto* mem = static_cast<unsigned char*>(emu::thread_state(&k, total + k.num_regs, nullptr));
  std::memset(mem, 0xFE, total);
  std::memset(mem + total, 0, k.num_regs);
  Thread t{k, reinterpret_cast<std::uint64_t*>(mem), mem + rbytes, mem + rbytes + lbytes, params};
  t.diagnose = diagnose_switches();
  t.in_flight = mem + total;
  // The fill pattern sets bits that a narrow register does not have; masking establishes the
  // zero-extended form that the handlers then preserve through put.
  for (std::uint32_t i = 0; i < k.num_regs; ++i) t.R[i] &= k.reg_mask[i];

  const Ins* code = k.code.data();
  const std::size_t n = k.code.size();
  std::size_t pc = 0;
  std::uint64_t executed = 0;
  // Adds the count when the function is left, whether through ret or by an exception unwinding the
  // stack, so there is no separate update at each exit.
  struct Flush {
    std::uint64_t& e;
    ~Flush() { g_executed.fetch_add(e, std::memory_order_relaxed); }
  } flush{executed};
  while (pc < n) {
    // pc already names the following instruction while this one runs, so a skipped guard simply
    // continues and a branch just overwrites pc.
    const Ins& in = code[pc++];
    ++executed;
    // The MMA instructions are exempt because chaining products onto one accumulator names
    // registers that are already in flight; wgmma_issue makes its own checks. The test on the set
    // counter spares the scan while no MMA is pending.
    if (t.sets_in_flight != 0 && in.op != Op::WgmmaSS && in.op != Op::WgmmaRS) check_in_flight(t, in);
    if (in.guard >= 0 && ((t.R[in.guard] & 1) != 0) == in.guard_neg) continue;
    switch (in.op) {
      case Op::Mov:
        if (in.ndst == 1 && in.nsrc == 1) {
          put(t, in.d[0], val(t, in.s[0]));
        } else if (in.nsrc > 1) {  // pack
          const int w = ty_bits(in.t) / in.nsrc;
          std::uint64_t v = 0;
          // Walking backwards puts the first source in the lowest bits: packing 0x1111 and 0x2222
          // into a 32-bit value gives 0x22221111. Unpacking below uses the same order.
          for (int i = in.nsrc - 1; i >= 0; --i) v = (v << w) | (val(t, in.s[i]) & mask_of(w));
          put(t, in.d[0], v);
        } else {  // unpack
          const int w = ty_bits(in.t) / in.ndst;
          const std::uint64_t v = val(t, in.s[0]);
          for (int i = 0; i < in.ndst; ++i) put(t, in.d[i], (v >> (w * i)) & mask_of(w));
        }
        break;
      case Op::Add: case Op::Sub: case Op::Mul: case Op::Div: case Op::Rem: case Op::Min: case Op::Max:
      case Op::And: case Op::Or: case Op::Xor: case Op::Shl: case Op::Shr: {
        const std::uint64_t a = val(t, in.s[0]), b = val(t, in.s[1]);
        if (in.t == Ty::F32) {
          float r;
          if (in.op == Op::Min || in.op == Op::Max) {
            float x = f32_of(a), y = f32_of(b);
            if (in.flags & FTZ) { x = ftz(x); y = ftz(y); }
            r = fminmax(in.op == Op::Min, x, y, in.flags & NANQ);
          } else if (in.op == Op::Div && (in.flags & APPROX)) {
            float x = f32_of(a), y = f32_of(b);
            if (in.flags & FTZ) { x = ftz(x); y = ftz(y); }
            // The approximate division is evaluated in double and rounded once to f32, so it gives
            // one repeatable answer instead of the device's own approximation error.
            r = static_cast<float>(static_cast<double>(x) / y);
            if (in.flags & FTZ) r = ftz(r);
          } else {
            r = f32_binary(in, f32_of(a), f32_of(b), 0.f);
          }
          put(t, in.d[0], bits_of(r));
        } else if (in.t == Ty::F64) {
          const double x = f64_of(a), y = f64_of(b);
          double r;
          if (in.op == Op::Min || in.op == Op::Max) {
            r = std::isnan(x) ? y : std::isnan(y) ? x : (in.op == Op::Min ? std::fmin(x, y) : std::fmax(x, y));
          } else if (!rounded_binary(in.op, in.rnd, x, y, r)) {
            fault_at(t, in, "unsupported f64 operation");
          }
          put(t, in.d[0], bits_of(r));
        } else if (in.t == Ty::Pred) {
          const std::uint64_t x = a & 1, y = b & 1;
          put(t, in.d[0], in.op == Op::And ? (x & y) : in.op == Op::Or ? (x | y) : in.op == Op::Xor ? (x ^ y)
                                                                                           : (fault_at(t, in, "unsupported predicate operation"), 0));
        } else if (in.t == Ty::BF16x2 && in.op == Op::Mul && !(in.flags & (FTZ | SAT)) &&
                   (in.rnd == RndNone || in.rnd == RN)) {
          // mul{.rn}.bf16x2: each half's exact product (a double holds it)
          // rounded once to nearest even; subnormal inputs and results kept.
          std::uint64_t r = 0;
          for (int h = 0; h < 2; ++h) {
            const double p = static_cast<double>(from_bf16(static_cast<std::uint16_t>(a >> (16 * h)))) *
                             from_bf16(static_cast<std::uint16_t>(b >> (16 * h)));
            r |= static_cast<std::uint64_t>(bf16_of_exact(p)) << (16 * h);
          }
          put(t, in.d[0], r);
        } else if (ty_float(in.t)) {
          fault_at(t, in, "unsupported packed or half-precision arithmetic");
        } else {
          put(t, in.d[0], int_binary(t, in, a, b));
        }
        break;
      }
      case Op::Mad: case Op::Fma: {
        const std::uint64_t a = val(t, in.s[0]), b = val(t, in.s[1]), c = val(t, in.s[2]);
        if (in.t == Ty::F32) {
          // Both are needed: the mark that mark_contractions put on this instruction when the
          // kernel was loaded, and the switch chosen for the launch. An fma that the source asks
          // for by name stays fused.
          const bool unfuse = (in.flags & CONTRACTED) && (t.diagnose & DIAG_UNFUSED);
          put(t, in.d[0], bits_of(f32_binary(in, f32_of(a), f32_of(b), f32_of(c), unfuse)));
        } else if (in.t == Ty::F64) {
          RoundScope rs(in.rnd);
          volatile double x = f64_of(a), y = f64_of(b), z = f64_of(c);
          put(t, in.d[0], bits_of(std::fma(static_cast<double>(x), static_cast<double>(y), static_cast<double>(z))));
        } else if (ty_float(in.t)) {
          fault_at(t, in, "unsupported half-precision fma");
        } else {
          const int w = ty_bits(in.t);
          // The multiplication reuses int_binary on a copy of the instruction, so the wide and hi
          // flags act exactly as they do for mul. The addend is then added at the product's width:
          // a wide 32-bit mad adds a 64-bit c.
          Ins mul = in;
          mul.op = Op::Mul;
          std::uint64_t p = int_binary(t, mul, a, b);
          const int pw = (in.flags & WIDE) ? 2 * w : w;
          std::uint64_t r = (p + c) & mask_of(pw);
          if ((in.flags & SAT) && in.t == Ty::S32 && (in.flags & HI_)) r = sat_s32(sext(p, 32) + sext(c, 32));
          put(t, in.d[0], r);
        }
        break;
      }
      case Op::Abs: case Op::Neg: {
        const std::uint64_t a = val(t, in.s[0]);
        if (in.t == Ty::F32) {
          float x = f32_of(a);
          if (in.flags & FTZ) x = ftz(x);
          // Only the sign bit is touched, so a NaN keeps its payload here and is not turned into
          // the canonical one.
          put(t, in.d[0], in.op == Op::Abs ? (bits_of(x) & 0x7FFFFFFFu) : (bits_of(x) ^ 0x80000000u));
        } else if (in.t == Ty::F64) {
          put(t, in.d[0], in.op == Op::Abs ? (a & ~(1ull << 63)) : (a ^ (1ull << 63)));
        } else if (ty_float(in.t)) {
          fault_at(t, in, "unsupported half-precision abs/neg");
        } else {
          const int w = ty_bits(in.t);
          const std::int64_t x = sext(a, w);
          // Negating as an unsigned value makes the most negative integer wrap to itself: abs of
          // 0x80000000 is 0x80000000, with no undefined signed overflow.
          put(t, in.d[0], static_cast<std::uint64_t>(in.op == Op::Abs ? (x < 0 ? -static_cast<std::uint64_t>(x) : x) : -static_cast<std::uint64_t>(x)) & mask_of(w));
        }
        break;
      }
      case Op::Not:
        put(t, in.d[0], in.t == Ty::Pred ? (val(t, in.s[0]) & 1) ^ 1 : ~val(t, in.s[0]) & mask_of(ty_bits(in.t)));
        break;
      case Op::Cnot:
        put(t, in.d[0], (val(t, in.s[0]) & mask_of(ty_bits(in.t))) == 0 ? 1 : 0);
        break;
      case Op::Selp:
        // mark_contractions recognised this selp as the end of an inlined logf and stored the
        // original argument in the fourth source. The switch replaces the final value only; the
        // instructions before it still run.
        if (in.sub == 2 && (t.diagnose & DIAG_HOST_LOGF)) {  // the host's logf of CUDA's logf argument
          put(t, in.d[0], bits_of(std::log(f32_of(val(t, in.s[3])))));
          break;
        }
        put(t, in.d[0], (val(t, in.s[2]) & 1) ? val(t, in.s[0]) : val(t, in.s[1]));
        break;
      case Op::Setp: {
        const std::uint64_t a = val(t, in.s[0]), b = val(t, in.s[1]);
        bool r;
        if (in.t == Ty::F32) {
          float x = f32_of(a), y = f32_of(b);
          if (in.flags & FTZ) { x = ftz(x); y = ftz(y); }
          r = setp_float(in.cmp, x, y);
        } else if (in.t == Ty::F64) {
          r = setp_float(in.cmp, f64_of(a), f64_of(b));
        } else if (in.t == Ty::F16) {
          r = setp_float(in.cmp, from_f16(static_cast<std::uint16_t>(a)), from_f16(static_cast<std::uint16_t>(b)));
        } else if (ty_float(in.t)) {
          fault_at(t, in, "unsupported packed setp");
        } else {
          r = setp_int(in.cmp, a, b, ty_bits(in.t), ty_signed(in.t));
        }
        // The second destination combines the negated comparison with the same third operand, so
        // it is not simply the inverse of the first. With a true comparison, a false third operand
        // and .and, both destinations are false.
        bool q = !r;
        if (in.nsrc == 3) {
          const bool c = val(t, in.s[2]) & 1;
          if (in.flags & BOOL_AND) { r = r && c; q = q && c; }
          else if (in.flags & BOOL_OR) { r = r || c; q = q || c; }
          else { r = r != c; q = q != c; }
        }
        put(t, in.d[0], r);
        if (in.ndst == 2) put(t, in.d[1], q);
        break;
      }
      case Op::Cvt:
        convert(t, in);
        break;
      case Op::Cvta: {
        const std::uint64_t a = val(t, in.s[0]);
        const std::uint64_t lb = reinterpret_cast<std::uint64_t>(t.local);
        std::uint64_t r = a;
        const bool to = in.sub != 0;
        switch (in.space) {
          case Space::Global: break;
          // A generic local address is the host address of the byte in the depot, which is the
          // form that access and do_printf recognise when they resolve it.
          case Space::Local: r = to ? a - lb : lb + (a & 0xFFFFFFFFu); break;
          case Space::Shared:
            // The unsigned difference also exceeds 2^32 for an address below the window, so one
            // test rejects both sides.
            if (to && a - kSharedGeneric >= (1ull << 32)) fault_at(t, in, "cvta.to.shared of an address outside the shared window");
            r = to ? a - kSharedGeneric : kSharedGeneric + (a & 0xFFFFFFFFu);
            break;
          case Space::Param:
            if (to) fault_at(t, in, "unsupported cvta.to.param");
            r = kParamGeneric + a;
            break;
          default: fault_at(t, in, "unsupported cvta");
        }
        put(t, in.d[0], r);
        break;
      }
      case Op::Ld: case Op::St: {
        const int eb = ty_bits(in.t) / 8;
        // The elements of a vector are gathered in one buffer and passed on as a single access, so
        // alignment, bounds and tracking apply to the vector as a whole and not to each element.
        const int bytes = eb * in.vec;
        unsigned char buf[32];
        const std::uint64_t addr = val(t, in.s[0]);
        if (in.op == Op::St) {
          for (int i = 0; i < in.vec; ++i) {
            const std::uint64_t v = val(t, in.s[1 + i]);
            std::memcpy(buf + i * eb, &v, static_cast<std::size_t>(eb));
          }
          access(t, in, in.space, addr, buf, bytes, false);
        } else {
          access(t, in, in.space, addr, buf, bytes, true);
          for (int i = 0; i < in.vec; ++i) {
            std::uint64_t v = 0;
            std::memcpy(&v, buf + i * eb, static_cast<std::size_t>(eb));
            // A signed element is widened to the destination register, so loading the byte 0x80 as
            // s8 into a 32-bit register gives 0xFFFFFF80. The slot was cleared first, which makes
            // unsigned loads zero-extend.
            if (ty_signed(in.t)) v = static_cast<std::uint64_t>(sext(v, eb * 8));
            put(t, in.d[i], v);
          }
        }
        break;
      }
      case Op::Bra:
        pc = in.target;
        break;
      case Op::Ret:
        return;
      case Op::Trap:
        emu::trap();
      case Op::BarSync: case Op::BarArrive: {
        const int id = static_cast<int>(val(t, in.s[0]));
        // The form without a thread count waits for the whole block. Barrier 0 then maps to
        // syncthreads, and other barriers are given the block's size as their count.
        if (in.nsrc == 1) {
          if (id == 0) emu::syncthreads(site(t, in));
          else emu::bar_sync(id, static_cast<int>(emu::block_dim_x()), site(t, in));
        } else {
          const int count = static_cast<int>(val(t, in.s[1]));
          if (in.op == Op::BarSync) emu::bar_sync(id, count, site(t, in));
          else emu::bar_arrive(id, count, site(t, in));
        }
        break;
      }
      case Op::BarWarpSync:
        if (static_cast<std::uint32_t>(val(t, in.s[0])) != 0xFFFFFFFFu) fault_at(t, in, "bar.warp.sync with a partial mask is not modelled");
        emu::syncwarp(site(t, in));
        break;
      case Op::Shfl: {
        const std::uint32_t a = static_cast<std::uint32_t>(val(t, in.s[0]));
        const std::uint32_t b = static_cast<std::uint32_t>(val(t, in.s[1]));
        const std::uint32_t c = static_cast<std::uint32_t>(val(t, in.s[2]));
        const std::uint32_t mask = static_cast<std::uint32_t>(val(t, in.s[3]));
        if (mask != 0xFFFFFFFFu) fault_at(t, in, "shfl.sync with a partial member mask is not modelled");
        const ShflMode mode = static_cast<ShflMode>(in.sub);
        // The third operand packs the segment limits. For a full warp it is 0 when shuffling up
        // and 31 otherwise, so any other value would ask for smaller segments.
        if (c != (mode == ShflMode::Up ? 0u : 0x1Fu)) fault_at(t, in, "shfl.sync with a segment width below 32 is not modelled");
        const int lane = emu::lane_id();
        std::uint32_t r;
        bool p = true;
        switch (mode) {
          case ShflMode::Bfly: {
            const int j = lane ^ static_cast<int>(b & 31);
            r = emu::shfl_xor_b32(a, static_cast<int>(b & 31), site(t, in));
            (void)j;
            break;
          }
          case ShflMode::Idx: r = emu::shfl_idx_b32(a, static_cast<int>(b & 31), site(t, in)); break;
          case ShflMode::Down: {
            const int j = lane + static_cast<int>(b & 31);
            // A source lane outside the warp clears the predicate, and the lane reads its own
            // value instead. Lane 30 shuffling down by 3 would need lane 33, so it passes 30. It
            // still makes the call, because a shuffle is a collective of the warp.
            p = j <= 31;
            r = emu::shfl_idx_b32(a, p ? j : lane, site(t, in));
            break;
          }
          default: {
            const int j = lane - static_cast<int>(b & 31);
            p = j >= 0;
            r = emu::shfl_idx_b32(a, p ? j : lane, site(t, in));
            break;
          }
        }
        put(t, in.d[0], r);
        if (in.ndst == 2) put(t, in.d[1], p);
        break;
      }
      case Op::CallPrintf: {
        std::uint64_t fmt, args;
        std::memcpy(&fmt, t.callp + in.s[0].v, 8);
        std::memcpy(&args, t.callp + in.s[1].v, 8);
        const std::int32_t r = do_printf(t, in, fmt, args);
        if (in.ndst == 1) std::memcpy(t.callp + in.d[0].v, &r, 4);
        break;
      }
      case Op::Prmt: {  // default mode: each selector nibble picks a byte of {b, a}, bit 3 replicates its sign
        const std::uint64_t x = (val(t, in.s[0]) & 0xFFFFFFFFu) | ((val(t, in.s[1]) & 0xFFFFFFFFu) << 32);
        const std::uint32_t s = static_cast<std::uint32_t>(val(t, in.s[2]));
        std::uint32_t r = 0;
        // The first source supplies bytes 0 to 3 and the second bytes 4 to 7. Selector 0x0123 puts
        // byte 3 of the first source at the bottom and byte 0 at the top, turning 0x11223344 into
        // 0x44332211.
        for (int i = 0; i < 4; ++i) {
          const std::uint32_t sel = (s >> (4 * i)) & 0xF;
          std::uint32_t byte = static_cast<std::uint32_t>(x >> (8 * (sel & 7))) & 0xFF;
          if (sel & 8) byte = (byte & 0x80) ? 0xFF : 0;
          r |= byte << (8 * i);
        }
        put(t, in.d[0], r);
        break;
      }
      case Op::Bfe: {
        const int w = ty_bits(in.t);
        const std::uint64_t a = val(t, in.s[0]) & mask_of(w);
        const unsigned pos = static_cast<unsigned>(val(t, in.s[1]) & 0xFF), len = static_cast<unsigned>(val(t, in.s[2]) & 0xFF);
        std::uint64_t r = 0;
        // The fill bit for a signed extract is the top bit of the field, or the register's top bit
        // when the field runs past it. Extracting 4 bits at position 4 of 0xF0 gives 0xFFFFFFFF as
        // s32 and 0xF as u32; a length of 0 gives 0.
        const bool sbit = ty_signed(in.t) && (len == 0 ? false : ((a >> std::min<unsigned>(pos + len - 1, w - 1)) & 1));
        for (unsigned i = 0; i < static_cast<unsigned>(w); ++i) {
          std::uint64_t bit;
          if (i < len && pos + i <= static_cast<unsigned>(w - 1)) bit = (a >> (pos + i)) & 1;
          else bit = ty_signed(in.t) ? sbit : 0;
          r |= bit << i;
        }
        put(t, in.d[0], r);
        break;
      }
      case Op::Bfi: {
        const int w = ty_bits(in.t);
        const std::uint64_t a = val(t, in.s[0]), b = val(t, in.s[1]);
        const unsigned pos = static_cast<unsigned>(val(t, in.s[2]) & 0xFF), len = static_cast<unsigned>(val(t, in.s[3]) & 0xFF);
        std::uint64_t r = b & mask_of(w);
        // Copies the low len bits of a over b starting at pos and drops those that would land
        // beyond the width. Inserting 0x5 into 0xFFFF at position 4 with length 4 gives 0xFF5F.
        for (unsigned i = 0; i < len && pos + i < static_cast<unsigned>(w); ++i) {
          r = (r & ~(1ull << (pos + i))) | (((a >> i) & 1) << (pos + i));
        }
        put(t, in.d[0], r);
        break;
      }
      case Op::Popc: put(t, in.d[0], static_cast<std::uint64_t>(__builtin_popcountll(val(t, in.s[0]) & mask_of(ty_bits(in.t))))); break;
      case Op::Clz: {
        const int w = ty_bits(in.t);
        const std::uint64_t a = val(t, in.s[0]) & mask_of(w);
        // The builtin counts over 64 bits, so the unused upper part is subtracted: a 32-bit 1
        // gives 63 - 32 = 31. Zero is handled apart because the builtin is undefined for it.
        put(t, in.d[0], a == 0 ? static_cast<std::uint64_t>(w) : static_cast<std::uint64_t>(__builtin_clzll(a) - (64 - w)));
        break;
      }
      case Op::Brev: {
        const int w = ty_bits(in.t);
        const std::uint64_t a = val(t, in.s[0]);
        std::uint64_t r = 0;
        for (int i = 0; i < w; ++i) r |= ((a >> i) & 1) << (w - 1 - i);
        put(t, in.d[0], r);
        break;
      }
      case Op::Lop3: {
        const std::uint32_t a = static_cast<std::uint32_t>(val(t, in.s[0])), b = static_cast<std::uint32_t>(val(t, in.s[1])),
                            c = static_cast<std::uint32_t>(val(t, in.s[2]));
        const std::uint32_t lut = static_cast<std::uint32_t>(in.s[3].v) & 0xFF;
        std::uint32_t r = 0;
        for (int i = 0; i < 32; ++i) {
          // The three input bits form an index into the 8-bit table, with a as the highest bit.
          // Table 0x80 has only entry 7 set and is the AND of all three; 0x96 has entries 1, 2, 4
          // and 7 and is their XOR.
          const unsigned idx = (((a >> i) & 1) << 2) | (((b >> i) & 1) << 1) | ((c >> i) & 1);
          r |= ((lut >> idx) & 1u) << i;
        }
        put(t, in.d[0], r);
        break;
      }
      case Op::Shf: {  // shf.{l,r}.{wrap,clamp}.b32 d, a (low), b (high), n
        const std::uint64_t x = (val(t, in.s[0]) & 0xFFFFFFFFu) | ((val(t, in.s[1]) & 0xFFFFFFFFu) << 32);
        std::uint32_t n = static_cast<std::uint32_t>(val(t, in.s[2]));
        // Clamp and wrap part ways at 32 and above. A clamped left shift by 32 returns the low
        // source, whereas wrapping reduces 32 to 0 and returns the high source unchanged.
        n = (in.flags & CLAMP) ? std::min<std::uint32_t>(n, 32) : (n & 31);
        const std::uint64_t r = (in.flags & SHIFT_LEFT) ? ((x << n) >> 32) : (x >> n);
        put(t, in.d[0], r & 0xFFFFFFFFu);
        break;
      }
      case Op::Rcp: case Op::Sqrt: case Op::Rsqrt: case Op::Ex2: case Op::Lg2: {
        const std::uint64_t a = val(t, in.s[0]);
        if (in.t == Ty::F64) {
          const double x = f64_of(a);
          RoundScope rs(in.rnd);
          volatile double vx = x;
          double r = in.op == Op::Rcp ? 1.0 / vx : in.op == Op::Sqrt ? std::sqrt(static_cast<double>(vx)) : 1.0 / std::sqrt(static_cast<double>(vx));
          put(t, in.d[0], bits_of(r));
          break;
        }
        float x = f32_of(a);
        if (in.flags & FTZ) x = ftz(x);
        float r;
        if (in.op == Op::Ex2 && in.sub == 1 && (t.diagnose & DIAG_HOST_EXPF)) {
          // The host's expf of CUDA's expf argument over the 2^n that the
          // sequence multiplies this result by (exact: a power of two).
          r = std::exp(f32_of(val(t, in.s[1]))) / f32_of(val(t, in.s[2]));
          put(t, in.d[0], bits_of(r));
          break;
        }
        if (in.op == Op::Ex2) r = emu::sm90::exp2_approx(x);
        else if (in.op == Op::Lg2) r = emu::sm90::log2_approx(x);
        else if (in.flags & APPROX) {
          // The approximate forms are computed in double and rounded to f32, which makes the
          // result reproducible; the exact forms below honour the instruction's rounding mode
          // instead.
          const double d = x;
          r = static_cast<float>(in.op == Op::Rcp ? 1.0 / d : in.op == Op::Sqrt ? std::sqrt(d) : 1.0 / std::sqrt(d));
        } else {
          RoundScope rs(in.rnd);
          volatile float vx = x;
          r = in.op == Op::Rcp ? 1.0f / vx : std::sqrt(static_cast<float>(vx));
        }
        if (in.flags & FTZ) r = ftz(r);
        if (std::isnan(r)) r = f32_of(kCanonicalNaN32);
        put(t, in.d[0], bits_of(r));
        break;
      }
      case Op::Testp: {
        const double x = in.t == Ty::F32 ? static_cast<double>(f32_of(val(t, in.s[0]))) : f64_of(val(t, in.s[0]));
        // The class is taken from the f32 itself, because widening makes every f32 subnormal a
        // normal double and the subnormal test would never succeed. Zero counts as normal for test
        // 4.
        const int cls = in.t == Ty::F32 ? std::fpclassify(f32_of(val(t, in.s[0]))) : std::fpclassify(x);
        bool r = false;
        switch (in.cmp) {
          case 0: r = std::isfinite(x); break;
          case 1: r = std::isinf(x); break;
          case 2: r = !std::isnan(x); break;
          case 3: r = std::isnan(x); break;
          case 4: r = cls == FP_NORMAL || cls == FP_ZERO; break;
          default: r = cls == FP_SUBNORMAL; break;
        }
        put(t, in.d[0], r);
        break;
      }
      case Op::Copysign: {  // copysign.f32 d, a, b: |b| with the sign of a
        const std::uint64_t a = val(t, in.s[0]), b = val(t, in.s[1]);
        if (in.t == Ty::F32) put(t, in.d[0], (b & 0x7FFFFFFFu) | (a & 0x80000000u));
        else put(t, in.d[0], (b & ~(1ull << 63)) | (a & (1ull << 63)));
        break;
      }
      case Op::CvtE4m3:
        put(t, in.d[0], emu::sm90::cvt_e4m3x2(emu::sm90::Elem::F16, static_cast<std::uint16_t>(val(t, in.s[0]))));
        break;
      case Op::CpAsync: {
        const std::uint64_t dst = val(t, in.s[0]);
        // The test is on the full 64-bit address, before it is narrowed to the 32 bits the engine
        // takes.
        if (dst >= kStaticSharedBase) fault_at(t, in, "cp.async into static shared memory is not modelled");
        emu::sm90::cp_async_16(static_cast<std::uint32_t>(dst), reinterpret_cast<const void*>(val(t, in.s[1])),
                               static_cast<int>(static_cast<std::uint32_t>(val(t, in.s[3]))), site(t, in));
        break;
      }
      case Op::CpAsyncCommit: emu::sm90::cp_async_commit(); break;
      case Op::CpAsyncWait: emu::sm90::cp_async_wait_group(static_cast<int>(in.s[0].v), site(t, in)); break;
      case Op::CpAsyncWaitAll: emu::sm90::cp_async_wait_all(site(t, in)); break;
      case Op::FenceProxyAsync: emu::sm90::fence_proxy_async_shared(site(t, in)); break;
      case Op::Stmatrix:
        emu::sm90::stmatrix_x4(static_cast<std::uint32_t>(val(t, in.s[0])), static_cast<std::uint32_t>(val(t, in.s[1])),
                               static_cast<std::uint32_t>(val(t, in.s[2])), static_cast<std::uint32_t>(val(t, in.s[3])),
                               static_cast<std::uint32_t>(val(t, in.s[4])), site(t, in));
        break;
      case Op::WgmmaFence: emu::sm90::wgmma_fence(); break;
      case Op::WgmmaCommit:
        emu::sm90::wgmma_commit();
        // This count must advance with each engine commit, since wgmma_wait uses it to decide
        // which recorded MMAs the engine has just completed.
        ++wg_state().committed;
        break;
      case Op::WgmmaWait: wgmma_wait(t, in, static_cast<std::uint32_t>(in.s[0].v)); break;
      case Op::WgmmaSS: case Op::WgmmaRS: wgmma_issue(t, in); break;
      case Op::Atom: {
        auto* p = reinterpret_cast<std::uint32_t*>(val(t, in.s[0]));
        const std::uint32_t b = static_cast<std::uint32_t>(val(t, in.s[1]));
        std::uint32_t r;
        switch (static_cast<AtomOp>(in.sub)) {
          case AtomOp::Add: r = emu::atomic_add_global(p, b, site(t, in)); break;
          case AtomOp::Exch: r = emu::atomic_exch_global(p, b, site(t, in)); break;
          default: r = emu::atomic_cas_global(p, b, static_cast<std::uint32_t>(val(t, in.s[2])), site(t, in)); break;
        }
        put(t, in.d[0], r);
        break;
      }
    }
  }
  // Reached only when pc leaves the code without a ret; the last instruction merely gives the
  // fault a position to report.
  fault_at(t, code[n - 1], "execution ran past the last instruction");
}

// A thread that is still running is not included, because counts are added when run_thread ends.
std::uint64_t executed_instructions() { return g_executed.load(std::memory_order_relaxed); }

}  // namespace velmar::emu::ptx
