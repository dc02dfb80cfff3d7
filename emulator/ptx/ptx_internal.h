// The pre-decoded form of a PTX kernel, shared by the parser (parse.cpp) and
// the interpreter (exec.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ptx.h"
#include "velmar_emu/device.h"

namespace velmar::emu::ptx {

enum class Op : std::uint8_t {
  Mov, Add, Sub, Mul, Mad, Fma, Div, Rem, Abs, Neg, Min, Max,
  And, Or, Xor, Not, Cnot, Shl, Shr, Setp, Selp, Cvt, Cvta,
  Ld, St, Bra, Ret, Trap, BarSync, BarArrive, BarWarpSync, Shfl, CallPrintf,
  Prmt, Bfe, Bfi, Popc, Clz, Brev, Lop3, Shf, Rcp, Sqrt, Rsqrt, Ex2, Lg2, Testp,
  Copysign, Atom,
  // sm90 features, through the engine's models (velmar_emu/sm90.h)
  CpAsync, CpAsyncCommit, CpAsyncWait, CpAsyncWaitAll, FenceProxyAsync, Stmatrix, CvtE4m3,
  WgmmaFence, WgmmaCommit, WgmmaWait, WgmmaSS, WgmmaRS,
};

// Element types of instructions (the last type qualifier; cvt also has a source type).
enum class Ty : std::uint8_t {
  None, Pred, B8, B16, B32, B64, U8, U16, U32, U64, S8, S16, S32, S64,
  F16, F16x2, BF16, BF16x2, F32, F64,
};

int ty_bits(Ty t);
bool ty_signed(Ty t);
bool ty_float(Ty t);

enum class Space : std::uint8_t { Generic, Global, Shared, Local, Param, CallParam, Const };

enum Rnd : std::uint8_t { RndNone, RN, RZ, RM, RP, RNI, RZI, RMI, RPI };

// Comparison of setp (and the boolean combination with a third predicate).
enum Cmp : std::uint8_t { EQ, NE, LT, LE, GT, GE, LO, LS, HI, HS, EQU, NEU, LTU, LEU, GTU, GEU, NUM, NAN_ };

enum Flag : std::uint16_t {
  FTZ = 1, SAT = 2, HI_ = 4, LO_ = 8, WIDE = 16, NANQ = 32, APPROX = 64,
  BOOL_AND = 128, BOOL_OR = 256, BOOL_XOR = 512, SHIFT_LEFT = 1024, CLAMP = 2048, RELU = 4096,
  SATFINITE = 8192,
  // fma.rn.f32 at a CUDA source line that writes no fma nor a math-library
  // call: a contraction of a product and a sum by nvcc (see contractions()).
  CONTRACTED = 16384,
};

enum class ShflMode : std::uint8_t { Bfly, Idx, Up, Down };
enum class AtomOp : std::uint8_t { Add, Exch, Cas };

// One operand. Reg: regs[r] (for a destination, `v` is the mask of the
// register's width); RegOff: regs[r] + v (an address); Imm: v; Special:
// special register r; DynSmem: the block's dynamic shared base + v;
// Sink: `_` (a discarded result).
struct Opnd {
  enum Kind : std::uint8_t { None, Reg, RegOff, Imm, Special, DynSmem, Sink } k = None;
  bool neg = false;  // !p, for predicate sources
  std::uint32_t r = 0;
  std::uint64_t v = 0;
};

enum Special : std::uint32_t {
  TidX, TidY, TidZ, NtidX, NtidY, NtidZ, CtaidX, CtaidY, CtaidZ, NctaidX, NctaidY, NctaidZ,
  LaneId, WarpId, NWarpId, DynSmemSize,
};

struct Ins {
  Op op;
  Ty t = Ty::None, t2 = Ty::None;  // t2: cvt's source type
  Space space = Space::Generic;
  std::uint8_t rnd = RndNone, cmp = 0, vec = 1, ndst = 0, nsrc = 0, sub = 0;  // sub: shfl mode, atom op,
  // and on ex2 / selp 1 or 2 where they close CUDA's expf / logf (mark_contractions)
  std::uint16_t flags = 0;
  std::int32_t guard = -1;  // predicate register slot, or -1
  bool guard_neg = false;
  std::uint32_t target = 0;  // bra: instruction index
  std::uint32_t line = 0;    // PTX line
  std::uint32_t src_line = 0;  // CUDA source line of the last .loc before it (0: none)
  std::uint16_t src_file = 0;  // its .file number
  Opnd d[4];                 // destinations (vector elements, or d|p)
  Opnd s[5];                 // sources (for st: s[0] the address, s[1..] the values)
};

struct StaticShared {
  std::string name;
  std::uint32_t base, bytes;
  emu::StaticSharedSlot* slot;
};

// The module variables of one PTX file: shared by every kernel loaded from
// it, as the kernels of one module share its __device__ storage on the GPU.
struct ModuleVars {
  std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>> vars;  // name -> [address, bytes)
  std::vector<std::unique_ptr<unsigned char[], void (*)(void*)>> storage;
};

struct Kernel {
  std::string file, entry;
  std::vector<Ins> code;
  std::uint32_t num_regs = 0;
  std::vector<std::uint64_t> reg_mask;  // per slot: the mask of its width
  std::uint32_t param_bytes = 0;
  std::uint32_t local_bytes = 0;        // the .local depot
  std::uint32_t call_param_bytes = 0;   // .param declarations of call sequences
  std::vector<StaticShared> statics;    // sorted by base
  std::unordered_map<std::uint32_t, std::string> sources;  // .file number -> CUDA source path
  std::vector<std::uint32_t> lists;     // register slots of wgmma operands (Ins::target indexes)
  std::shared_ptr<ModuleVars> module;
  // [address, bytes) of each module variable (__device__ storage of the
  // module, not a tensor of the launch).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> global_vars;
};

// Marks the fma.rn.f32 instructions of `k` that nvcc contracted from a
// separate product and sum (the CUDA source line of their .loc, read from
// the .file path, calls no fma and no math-library function whose inlined
// body would carry that line).
void mark_contractions(Kernel& k);

// VELMAR_PTX_DIAGNOSE: comma-separated switches that make the executor
// evaluate an opcode the way the host-compiled twin does, to trace a
// difference between the two to that opcode.
enum Diagnose : unsigned {
  DIAG_UNFUSED = 1,  // "unfused": a contracted fma.rn.f32 rounds its product first
  DIAG_HOST_EXPF = 2,  // "host-expf": the ex2.approx closing CUDA's expf gives the host's expf
  DIAG_HOST_LOGF = 4,  // "host-logf": the selp closing CUDA's logf gives the host's logf
};
unsigned diagnose_switches();

// Virtual shared addresses of static shared variables: above any dynamic
// window (the window is at most 227 KiB), below 2^32.
constexpr std::uint32_t kStaticSharedBase = 0x01000000u;
// Generic addresses of the shared and param windows: non-canonical on the
// host, so no host pointer (global or local) is ever one of them.
constexpr std::uint64_t kSharedGeneric = 0xF000000000000000ull;
constexpr std::uint64_t kParamGeneric = 0xE000000000000000ull;

// load_kernel with the module variables of the file given (created and
// initialised by the first kernel of the file loaded, reused by the others).
std::shared_ptr<const Kernel> load_kernel_in(const std::string& text, const std::string& file,
                                             const std::string& entry, std::string& why,
                                             std::shared_ptr<ModuleVars> module);

}  // namespace velmar::emu::ptx
