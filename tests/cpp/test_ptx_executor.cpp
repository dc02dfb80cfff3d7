// The PTX executor against the PTX ISA: one table of opcode forms with edge
// values worked out by hand (wrap-around, NaN, -0, subnormals, rounding ties,
// saturation), each row a tiny kernel run on the emulated device; memory
// forms of every space and width; warp shuffles; the faults the ISA leaves
// undefined; and the loader's refusal of a form it does not know.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ptx.h"
#include "velmar/platform/device.h"
#include "velmar/platform/ptx_e4m3.h"
#include "velmar_emu/runtime.h"

namespace {
namespace emu = velmar::emu;
namespace ptx = velmar::emu::ptx;

// A kernel of one 32-byte record {u64 *out, a, b, c}. a, b, c arrive as
// %rd1..3, their low halves as %r1..3 / %f1..3 (f32 bits), %fd1..3 (f64
// bits), %h1..3 (low 16 bits) and %p3 = (c != 0). The row's body leaves its
// result in %r4 (stored zero-extended), %rd4, or %p1 (stored as 0/1).
// `decls` are module-level declarations before the entry.
std::string kernel_text(const std::string& body, char result, const std::string& decls = "") {
  // For result 'd', or any character besides 'r' and 'p', this stays empty: the body has already
  // left its value in %rd4 and the closing st.global.u64 stores that register as it is. The other
  // two kinds need one instruction more to bring their result into %rd4.
  std::string store;
  // The widening is unsigned, so a 32-bit expectation is written with a zero high half even when
  // the operation is signed: add.s32 of 0x7FFFFFFF and 1 must arrive as 0x0000000080000000, not
  // sign-extended. Comparing 64 bits therefore also checks that nothing strays above bit 31.
  if (result == 'r') store = "cvt.u64.u32 %rd4, %r4;";
  if (result == 'p') store = "selp.u64 %rd4, 1, 0, %p1;";
  // The body is pasted after the setup and directly before the store, so a body that ends in a
  // label such as L1: can branch over its own instructions and still reach the store. The setup
  // fills registers 0 to 3 (of the 16-bit ones %h1 and %h2, of the f64 ones %fd1 and %fd2), which
  // leaves 4 to 7 free for scratch. A body run by several threads must move %rd0 to its own slot,
  // since the store goes through that register.
  return R"(
.version 9.0
.target sm_90a
.address_size 64
)" + decls + R"(
.visible .entry k(
	.param .align 8 .b8 k_param_0[32]
)
{
	.reg .pred %p<4>;
	.reg .b16 %h<8>;
	.reg .b32 %r<8>;
	.reg .f32 %f<8>;
	.reg .b64 %rd<8>;
	.reg .f64 %fd<8>;
	ld.param.u64 %rd0, [k_param_0];
	ld.param.v2.u64 {%rd1, %rd2}, [k_param_0+8];
	ld.param.u64 %rd3, [k_param_0+24];
	cvt.u32.u64 %r1, %rd1;
	cvt.u32.u64 %r2, %rd2;
	cvt.u32.u64 %r3, %rd3;
	mov.b32 %f1, %r1;
	mov.b32 %f2, %r2;
	mov.b32 %f3, %r3;
	mov.b64 %fd1, %rd1;
	mov.b64 %fd2, %rd2;
	cvt.u16.u64 %h1, %rd1;
	cvt.u16.u64 %h2, %rd2;
	setp.ne.u64 %p3, %rd3, 0;
	)" + body + "\n\t" + store + R"(
	st.global.u64 [%rd0], %rd4;
	ret;
}
)";
}

// The memory image of the kernel's parameter, read by byte offset: out at 0, a at 8, b at 16, c at
// 24, together the 32 bytes that k_param_0 declares. The order and the widths of the fields must
// not change without the ld.param offsets in kernel_text and in the memory rows; [k_param_0+20],
// for example, is the high word of b.
struct Record {
  // A host address that the emulated kernel uses directly as a global address. The caller owns the
  // storage and must provide one 64-bit slot per thread when the body offsets %rd0 by the thread
  // or lane index.
  std::uint64_t* out;
  std::uint64_t a, b, c;
};

// Runs `k` with `threads` threads on `rec`; returns the launch's error.
int run(const ptx::Kernel& k, const void* rec, unsigned threads = 1) {
  // Resetting first makes the error returned below belong to this launch and not to an earlier
  // faulting case. There is no reset afterwards, because callers still read last_diagnostic() once
  // this returns; tests that expect a fault reset the device themselves.
  emu::reset_device();
  // A grid of one block whose threads lie along x, so 32 threads make one full warp and 64 make
  // two. Each thread is handed the same record pointer and tells itself apart by %tid.x or
  // %laneid. No dynamic shared memory and no global ranges are passed here; tests that need either
  // one call emu::launch directly.
  emu::launch(nullptr, "ptx_test", emu::dim3_t{1, 1, 1}, emu::dim3_t{threads, 1, 1}, 0, nullptr,
              [&] { ptx::run_thread(k, static_cast<const unsigned char*>(rec)); });
  // The outcome is taken from the device's last error, not from the value launch returns, so a
  // fault raised inside a thread is what the caller sees.
  return emu::get_last_error();
}

// One opcode form with its operands and its result. The three inputs are raw bits, and the body
// decides through the registers it names whether they are read as integers, f32, f64 or 16-bit
// values.
struct Row {
  // More than a label: PtxForms splits this text at spaces and commas and counts the row as
  // covering an opcode only if one of the words equals an opcode the body runs. "min.s32 / signed"
  // covers min.s32; rewording it to "signed minimum" would lose that coverage. The test's name is
  // made from it too.
  const char* form;  // what the row covers
  // PTX statements that must leave the result in the register that `result` selects. Separate
  // statements need their semicolons, and a label may come last because the store follows it.
  const char* body;
  char result;       // 'r', 'd' or 'p'
  // Inputs that a body does not read are given as 0. The third one also sets %p3, so a row that
  // selects or branches on the predicate drives it through c.
  std::uint64_t a, b, c, expect;
};

// Bit patterns of the f32 values 1, 2, a quiet NaN and -0, widened with a zero high half so that
// they fit the record's 64-bit fields. FNAN differs from 0x7FFFFFFF, the NaN that the arithmetic
// rows expect, so a row can tell a NaN that was generated from one that was merely passed through.
constexpr std::uint64_t F1 = 0x3F800000, F2 = 0x40000000, FNAN = 0x7FC00000, FNEG0 = 0x80000000;

// Expectations are worked from the operands. mad.hi.u32: 0x80000000 * 4 is 2^33, whose high word
// is 2, plus 5 gives 7. prmt.b32 with selector 0x5140 takes nibbles 0, 4, 1, 5 from the low end,
// so bytes 00, 44 (from b), 11, 55 (from b) give 0x55114400. The fma row has an exact result of
// 2^-46, which is lost if the product is rounded first. The ret row expects the start value of
// `out`, because its thread ends before the store.
const Row kRows[] = {
    // integer widths and wrap-around
    {"add.s32 wraps", "add.s32 %r4, %r1, %r2;", 'r', 0x7FFFFFFF, 1, 0, 0x80000000},
    {"add.sat.s32 clamps high", "add.sat.s32 %r4, %r1, %r2;", 'r', 0x7FFFFFFF, 1, 0, 0x7FFFFFFF},
    {"add.sat.s32 clamps low", "add.sat.s32 %r4, %r1, %r2;", 'r', 0x80000000, 0xFFFFFFFF, 0, 0x80000000},
    {"sub.u32 wraps", "sub.u32 %r4, %r1, %r2;", 'r', 0, 1, 0, 0xFFFFFFFF},
    {"add.s64 wraps", "add.s64 %rd4, %rd1, %rd2;", 'd', 0x7FFFFFFFFFFFFFFF, 1, 0, 0x8000000000000000},
    {"mul.lo.s32 keeps the low half", "mul.lo.s32 %r4, %r1, %r2;", 'r', 0x10000, 0x10000, 0, 0},
    {"mul.hi.u32", "mul.hi.u32 %r4, %r1, %r2;", 'r', 0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFFFFFFFE},
    {"mul.hi.s32 of -1 * 1", "mul.hi.s32 %r4, %r1, %r2;", 'r', 0xFFFFFFFF, 1, 0, 0xFFFFFFFF},
    {"mul.wide.s32 sign-extends", "mul.wide.s32 %rd4, %r1, %r2;", 'd', 0xFFFFFFFE, 3, 0, 0xFFFFFFFFFFFFFFFA},
    {"mul.wide.u32", "mul.wide.u32 %rd4, %r1, %r2;", 'd', 0xFFFFFFFF, 2, 0, 0x1FFFFFFFE},
    {"mul.hi.u64", "mul.hi.u64 %rd4, %rd1, %rd2;", 'd', 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0, 0xFFFFFFFFFFFFFFFE},
    {"mad.lo.s32", "mad.lo.s32 %r4, %r1, %r2, %r3;", 'r', 3, 4, 0xFFFFFFEC, 0xFFFFFFF8},
    {"mad.hi.u32", "mad.hi.u32 %r4, %r1, %r2, %r3;", 'r', 0x80000000, 4, 5, 7},
    {"mad.wide.s32", "mad.wide.s32 %rd4, %r1, %r2, %rd3;", 'd', 0xFFFFFFFF, 2, 1, 0xFFFFFFFFFFFFFFFF},
    {"div.s32 truncates", "div.s32 %r4, %r1, %r2;", 'r', 0xFFFFFFF9, 2, 0, 0xFFFFFFFD},
    {"rem.s32 takes the dividend's sign", "rem.s32 %r4, %r1, %r2;", 'r', 0xFFFFFFF9, 2, 0, 0xFFFFFFFF},
    {"div.u32", "div.u32 %r4, %r1, %r2;", 'r', 0xFFFFFFF9, 2, 0, 0x7FFFFFFC},
    {"min.s32 / signed", "min.s32 %r4, %r1, %r2;", 'r', 0xFFFFFFFF, 1, 0, 0xFFFFFFFF},
    {"min.u32 / unsigned", "min.u32 %r4, %r1, %r2;", 'r', 0xFFFFFFFF, 1, 0, 1},
    {"max.s64", "max.s64 %rd4, %rd1, %rd2;", 'd', 0xFFFFFFFFFFFFFFFF, 1, 0, 1},
    {"abs.s32 of INT_MIN wraps", "abs.s32 %r4, %r1;", 'r', 0x80000000, 0, 0, 0x80000000},
    {"neg.s32", "neg.s32 %r4, %r1;", 'r', 1, 0, 0, 0xFFFFFFFF},
    // 64-bit and 16-bit integer forms of the merge and append kernels' indexing
    {"div.s64 truncates toward zero", "div.s64 %rd4, %rd1, %rd2;", 'd', 0xFFFFFFFFFFFFFFF9, 2, 0, 0xFFFFFFFFFFFFFFFD},
    {"rem.s64 takes the dividend's sign", "rem.s64 %rd4, %rd1, %rd2;", 'd', 0xFFFFFFFFFFFFFFF9, 2, 0, 0xFFFFFFFFFFFFFFFF},
    {"mul.lo.s64 keeps the low 64 bits", "mul.lo.s64 %rd4, %rd1, %rd2;", 'd', 0x100000000, 0x100000001, 0, 0x100000000},
    {"sub.s64 wraps", "sub.s64 %rd4, %rd1, %rd2;", 'd', 0x8000000000000000, 1, 0, 0x7FFFFFFFFFFFFFFF},
    {"shl.b64 by 63", "shl.b64 %rd4, %rd1, %r2;", 'd', 3, 63, 0, 0x8000000000000000},
    {"setp.lt.s64 / signed", "setp.lt.s64 %p1, %rd1, %rd2;", 'p', 0x8000000000000000, 0, 0, 1},
    {"setp.eq.s16 compares the low 16 bits", "setp.eq.s16 %p1, %h1, %h2;", 'p', 0x18000, 0x8000, 0, 1},
    {"and.b16 / or.b16", "and.b16 %h3, %h1, %h2; or.b16 %h4, %h1, %h2; cvt.u32.u16 %r5, %h3; cvt.u32.u16 %r6, %h4; shl.b32 %r6, %r6, 16; or.b32 %r4, %r5, %r6;", 'r', 0xF0F0, 0xFF00, 0, 0xFFF0F000},
    {"max.s32 / signed", "max.s32 %r4, %r1, %r2;", 'r', 0xFFFFFFFF, 1, 0, 1},
    {"selp.b64 on a true predicate", "selp.b64 %rd4, %rd1, %rd2, %p3;", 'd', 0x1122334455667788, 9, 1, 0x1122334455667788},
    // shifts: amounts of the width or more
    {"shl.b32 by 31", "shl.b32 %r4, %r1, %r2;", 'r', 1, 31, 0, 0x80000000},
    {"shl.b32 by 32 gives 0", "shl.b32 %r4, %r1, %r2;", 'r', 1, 32, 0, 0},
    {"shr.s32 by 40 fills the sign", "shr.s32 %r4, %r1, %r2;", 'r', 0x80000000, 40, 0, 0xFFFFFFFF},
    {"shr.u32 is logical", "shr.u32 %r4, %r1, %r2;", 'r', 0x80000000, 31, 0, 1},
    {"shr.b64 by 64 gives 0", "shr.b64 %rd4, %rd1, %r2;", 'd', 0x8000000000000000, 64, 0, 0},
    {"shf.r.wrap.b32 funnels the high word", "shf.r.wrap.b32 %r4, %r1, %r2, %r3;", 'r', 1, 3, 1, 0x80000000},
    {"shf.l.clamp.b32 clamps at 32", "shf.l.clamp.b32 %r4, %r1, %r2, %r3;", 'r', 1, 2, 40, 1},
    // bit operations
    {"and.b32 / or.b32 / xor.b32", "and.b32 %r5, %r1, %r2; or.b32 %r6, %r1, %r2; xor.b32 %r4, %r5, %r6;", 'r', 0xF0F0, 0xFF00, 0, 0x0FF0},
    {"not.b32", "not.b32 %r4, %r1;", 'r', 0, 0, 0, 0xFFFFFFFF},
    {"cnot.b32", "cnot.b32 %r4, %r1;", 'r', 0, 0, 0, 1},
    {"prmt.b32 picks bytes of {b, a}", "prmt.b32 %r4, %r1, %r2, %r3;", 'r', 0x33221100, 0x77665544, 0x5140, 0x55114400},
    {"prmt.b32 replicates a sign", "prmt.b32 %r4, %r1, %r2, %r3;", 'r', 0x80, 0, 0x8, 0x808080FF},
    {"lop3.b32 0x96 is a three-way xor", "lop3.b32 %r4, %r1, %r2, %r3, 0x96;", 'r', 0xF0F0, 0xFF00, 0, 0x0FF0},
    {"bfe.u32", "bfe.u32 %r4, %r1, 4, 4;", 'r', 0xF0, 0, 0, 0xF},
    {"bfe.s32 sign-extends the field", "bfe.s32 %r4, %r1, 4, 4;", 'r', 0xF0, 0, 0, 0xFFFFFFFF},
    {"bfi.b32", "bfi.b32 %r4, %r1, %r2, 8, 8;", 'r', 0xAB, 0x11223344, 0, 0x1122AB44},
    {"popc.b32", "popc.b32 %r4, %r1;", 'r', 0xF0F0, 0, 0, 8},
    {"clz.b32 of 0", "clz.b32 %r4, %r1;", 'r', 0, 0, 0, 32},
    {"clz.b32 of 1", "clz.b32 %r4, %r1;", 'r', 1, 0, 0, 31},
    {"brev.b32", "brev.b32 %r4, %r1;", 'r', 1, 0, 0, 0x80000000},
    {"mov.b64 unpack and pack", "mov.b64 {%r5, %r6}, %rd1; mov.b64 %rd4, {%r6, %r5};", 'd', 0x1111111122222222, 0, 0, 0x2222222211111111},
    {"selp.b32 on a true predicate", "selp.b32 %r4, %r1, %r2, %p3;", 'r', 7, 9, 1, 7},
    {"selp.b32 on a false predicate", "selp.b32 %r4, %r1, %r2, %p3;", 'r', 7, 9, 0, 9},
    // setp: integer signedness, float NaN rules, -0 == +0, boolean combination
    {"setp.lt.s32", "setp.lt.s32 %p1, %r1, %r2;", 'p', 0xFFFFFFFF, 0, 0, 1},
    {"setp.lt.u32", "setp.lt.u32 %p1, %r1, %r2;", 'p', 0xFFFFFFFF, 0, 0, 0},
    {"setp.hi.u32", "setp.hi.u32 %p1, %r1, %r2;", 'p', 0xFFFFFFFF, 0, 0, 1},
    {"setp.lt.f32 with NaN is false", "setp.lt.f32 %p1, %f1, %f2;", 'p', FNAN, F1, 0, 0},
    {"setp.ltu.f32 with NaN is true", "setp.ltu.f32 %p1, %f1, %f2;", 'p', FNAN, F1, 0, 1},
    {"setp.ne.f32 with NaN is false", "setp.ne.f32 %p1, %f1, %f2;", 'p', FNAN, FNAN, 0, 0},
    {"setp.neu.f32 with NaN is true", "setp.neu.f32 %p1, %f1, %f2;", 'p', FNAN, FNAN, 0, 1},
    {"setp.geu.f32 with NaN is true", "setp.geu.f32 %p1, %f1, %f2;", 'p', F1, FNAN, 0, 1},
    {"setp.leu.f32 -0 <= +0", "setp.leu.f32 %p1, %f1, %f2;", 'p', 0, FNEG0, 0, 1},
    {"setp.equ.f32 with NaN is true", "setp.equ.f32 %p1, %f1, %f2;", 'p', FNAN, F1, 0, 1},
    {"setp.gt.f32 of +0 and -0 is false", "setp.gt.f32 %p1, %f1, %f2;", 'p', 0, FNEG0, 0, 0},
    {"setp.eq.f32 -0 == +0", "setp.eq.f32 %p1, %f1, %f2;", 'p', FNEG0, 0, 0, 1},
    {"setp.num.f32", "setp.num.f32 %p1, %f1, %f2;", 'p', F1, FNAN, 0, 0},
    {"setp.nan.f32", "setp.nan.f32 %p1, %f1, %f2;", 'p', F1, FNAN, 0, 1},
    {"setp.gt.f64", "setp.gt.f64 %p1, %fd1, %fd2;", 'p', 0x4000000000000000, 0x3FF0000000000000, 0, 1},
    {"setp.eq.and.s32", "setp.eq.and.s32 %p1, %r1, %r2, %p3;", 'p', 5, 5, 0, 0},
    {"setp.ne.or.s32 / or.pred / not.pred", "setp.ne.or.s32 %p1, %r1, %r2, %p3; not.pred %p2, %p1; or.pred %p1, %p2, %p1;", 'p', 5, 5, 0, 1},
    {"setp.eq.s32 d|p gives the complement", "setp.eq.s32 %p2|%p1, %r1, %r2;", 'p', 5, 5, 0, 0},
    // float arithmetic: rounding modes, ties, .ftz, .sat
    {"add.rn.f32 tie to even", "add.rn.f32 %f4, %f1, %f2; mov.b32 %r4, %f4;", 'r', F1, 0x33800000, 0, F1},
    {"add.rp.f32 rounds up", "add.rp.f32 %f4, %f1, %f2; mov.b32 %r4, %f4;", 'r', F1, 0x33800000, 0, 0x3F800001},
    {"add.rm.f32 rounds down (negative)", "add.rm.f32 %f4, %f1, %f2; mov.b32 %r4, %f4;", 'r', 0xBF800000, 0xB3800000, 0, 0xBF800001},
    {"add.rz.f32 truncates", "add.rz.f32 %f4, %f1, %f2; mov.b32 %r4, %f4;", 'r', F1, 0x33C00000, 0, F1},
    {"add.f32 keeps a subnormal", "add.f32 %f4, %f1, %f2; mov.b32 %r4, %f4;", 'r', 1, 0, 0, 1},
    {"add.ftz.f32 flushes a subnormal", "add.ftz.f32 %f4, %f1, %f2; mov.b32 %r4, %f4;", 'r', 1, 0, 0, 0},
    {"sub.f32 +0 - +0 is +0", "sub.f32 %f4, %f1, %f2; mov.b32 %r4, %f4;", 'r', 0, 0, 0, 0},
    {"mul.rn.f32", "mul.rn.f32 %f4, %f1, %f2; mov.b32 %r4, %f4;", 'r', F2, 0x40400000, 0, 0x40C00000},
    {"mul.f32 NaN is canonical", "mul.f32 %f4, %f1, %f2; mov.b32 %r4, %f4;", 'r', 0xFFC00001, F1, 0, 0x7FFFFFFF},
    {"mul.sat.f32 clamps to 1", "mul.sat.f32 %f4, %f1, %f2; mov.b32 %r4, %f4;", 'r', F2, F2, 0, F1},
    {"fma.rn.f32 is fused", "fma.rn.f32 %f4, %f1, %f2, %f3; mov.b32 %r4, %f4;", 'r', 0x3F800001, 0x3F800001, 0xBF800002, 0x28800000},
    {"div.rn.f32", "div.rn.f32 %f4, %f1, %f2; mov.b32 %r4, %f4;", 'r', F1, 0x40400000, 0, 0x3EAAAAAB},
    {"rcp.rn.f32", "rcp.rn.f32 %f4, %f1; mov.b32 %r4, %f4;", 'r', 0x40400000, 0, 0, 0x3EAAAAAB},
    {"sqrt.rn.f32", "sqrt.rn.f32 %f4, %f1; mov.b32 %r4, %f4;", 'r', F2, 0, 0, 0x3FB504F3},
    {"ex2.approx.ftz.f32", "ex2.approx.ftz.f32 %f4, %f1; mov.b32 %r4, %f4;", 'r', F1, 0, 0, F2},
    {"lg2.approx.ftz.f32", "lg2.approx.ftz.f32 %f4, %f1; mov.b32 %r4, %f4;", 'r', 0x41000000, 0, 0, 0x40400000},
    {"min.f32 ignores one NaN", "min.f32 %f4, %f1, %f2; mov.b32 %r4, %f4;", 'r', FNAN, F1, 0, F1},
    {"min.NaN.f32 propagates NaN", "min.NaN.f32 %f4, %f1, %f2; mov.b32 %r4, %f4;", 'r', FNAN, F1, 0, 0x7FFFFFFF},
    {"min.f32 of -0 and +0 is -0", "min.f32 %f4, %f1, %f2; mov.b32 %r4, %f4;", 'r', 0, FNEG0, 0, FNEG0},
    {"max.f32 of -0 and +0 is +0", "max.f32 %f4, %f1, %f2; mov.b32 %r4, %f4;", 'r', FNEG0, 0, 0, 0},
    {"max.f32 of two NaN is NaN", "max.f32 %f4, %f1, %f2; mov.b32 %r4, %f4;", 'r', FNAN, FNAN, 0, 0x7FFFFFFF},
    {"abs.f32 of -NaN clears the sign", "abs.f32 %f4, %f1; mov.b32 %r4, %f4;", 'r', 0xFFC00000, 0, 0, 0x7FC00000},
    {"neg.f32 of +0 is -0", "neg.f32 %f4, %f1; mov.b32 %r4, %f4;", 'r', 0, 0, 0, FNEG0},
    {"copysign.f32", "copysign.f32 %f4, %f1, %f2; mov.b32 %r4, %f4;", 'r', 0xBF800000, F2, 0, 0xC0000000},
    {"testp.subnormal.f32", "testp.subnormal.f32 %p1, %f1;", 'p', 1, 0, 0, 1},
    {"testp.normal.f32 counts zero", "testp.normal.f32 %p1, %f1;", 'p', 0, 0, 0, 1},
    {"add.f32 of -0 and -0 is -0", "add.f32 %f4, %f1, %f2; mov.b32 %r4, %f4;", 'r', FNEG0, FNEG0, 0, FNEG0},
    {"mul.f32 keeps a subnormal product", "mul.f32 %f4, %f1, %f2; mov.b32 %r4, %f4;", 'r', 0x00800000, 0x3F000000, 0, 0x00400000},
    {"fma.rn.f32 of inf * 0 is the canonical NaN", "fma.rn.f32 %f4, %f1, %f2, %f3; mov.b32 %r4, %f4;", 'r', 0x7F800000, 0, F1, 0x7FFFFFFF},
    {"div.rn.f32 of 1 by -0 is -inf", "div.rn.f32 %f4, %f1, %f2; mov.b32 %r4, %f4;", 'r', F1, FNEG0, 0, 0xFF800000},
    {"rcp.rn.f32 of -0 is -inf", "rcp.rn.f32 %f4, %f1; mov.b32 %r4, %f4;", 'r', FNEG0, 0, 0, 0xFF800000},
    {"rcp.rn.f32 of the smallest subnormal overflows to inf", "rcp.rn.f32 %f4, %f1; mov.b32 %r4, %f4;", 'r', 1, 0, 0, 0x7F800000},
    {"ex2.approx.ftz.f32 of -inf is +0", "ex2.approx.ftz.f32 %f4, %f1; mov.b32 %r4, %f4;", 'r', 0xFF800000, 0, 0, 0},
    {"ex2.approx.ftz.f32 flushes a subnormal result (2^-127)", "ex2.approx.ftz.f32 %f4, %f1; mov.b32 %r4, %f4;", 'r', 0xC2FE0000, 0, 0, 0},
    {"ex2.approx.ftz.f32 flushes a subnormal input: 2^0", "ex2.approx.ftz.f32 %f4, %f1; mov.b32 %r4, %f4;", 'r', 1, 0, 0, F1},
    {"lg2.approx.ftz.f32 of +0 is -inf", "lg2.approx.ftz.f32 %f4, %f1; mov.b32 %r4, %f4;", 'r', 0, 0, 0, 0xFF800000},
    {"lg2.approx.ftz.f32 flushes a subnormal input: -inf", "lg2.approx.ftz.f32 %f4, %f1; mov.b32 %r4, %f4;", 'r', 1, 0, 0, 0xFF800000},
    {"lg2.approx.ftz.f32 of -1 is the canonical NaN", "lg2.approx.ftz.f32 %f4, %f1; mov.b32 %r4, %f4;", 'r', 0xBF800000, 0, 0, 0x7FFFFFFF},
    {"max.f32 ignores one NaN", "max.f32 %f4, %f1, %f2; mov.b32 %r4, %f4;", 'r', FNAN, 0xBF800000, 0, 0xBF800000},
    {"add.rn.f64", "add.rn.f64 %fd4, %fd1, %fd2; mov.b64 %rd4, %fd4;", 'd', 0x3FF0000000000000, 0x3CA0000000000000, 0, 0x3FF0000000000000},
    // cvt: float -> integer rounding, saturation and NaN
    {"cvt.rni.s32.f32 tie to even (2.5)", "cvt.rni.s32.f32 %r4, %f1;", 'r', 0x40200000, 0, 0, 2},
    {"cvt.rni.s32.f32 tie to even (3.5)", "cvt.rni.s32.f32 %r4, %f1;", 'r', 0x40600000, 0, 0, 4},
    {"cvt.rzi.s32.f32 (-2.7)", "cvt.rzi.s32.f32 %r4, %f1;", 'r', 0xC02CCCCD, 0, 0, 0xFFFFFFFE},
    {"cvt.rmi.s32.f32 (-2.5)", "cvt.rmi.s32.f32 %r4, %f1;", 'r', 0xC0200000, 0, 0, 0xFFFFFFFD},
    {"cvt.rpi.s32.f32 (2.1)", "cvt.rpi.s32.f32 %r4, %f1;", 'r', 0x40066666, 0, 0, 3},
    {"cvt.rzi.s32.f32 NaN is 0", "cvt.rzi.s32.f32 %r4, %f1;", 'r', FNAN, 0, 0, 0},
    {"cvt.rzi.s32.f32 saturates (3e9)", "cvt.rzi.s32.f32 %r4, %f1;", 'r', 0x4F32D05E, 0, 0, 0x7FFFFFFF},
    {"cvt.rzi.s32.f32 saturates (-3e9)", "cvt.rzi.s32.f32 %r4, %f1;", 'r', 0xCF32D05E, 0, 0, 0x80000000},
    {"cvt.rzi.u32.f32 of -1 is 0", "cvt.rzi.u32.f32 %r4, %f1;", 'r', 0xBF800000, 0, 0, 0},
    // cvt: integer -> float rounding
    {"cvt.rn.f32.s32 tie to even (2^24+1)", "cvt.rn.f32.s32 %f4, %r1; mov.b32 %r4, %f4;", 'r', 16777217, 0, 0, 0x4B800000},
    {"cvt.rz.f32.u32 truncates", "cvt.rz.f32.u32 %f4, %r1; mov.b32 %r4, %f4;", 'r', 0xFFFFFFFF, 0, 0, 0x4F7FFFFF},
    {"cvt.rn.f32.u32 rounds up to 2^32", "cvt.rn.f32.u32 %f4, %r1; mov.b32 %r4, %f4;", 'r', 0xFFFFFFFF, 0, 0, 0x4F800000},
    {"cvt.rn.f32.s32 of INT_MIN is exact", "cvt.rn.f32.s32 %f4, %r1; mov.b32 %r4, %f4;", 'r', 0x80000000, 0, 0, 0xCF000000},
    {"cvt.rzi.u32.f32 saturates at 2^32", "cvt.rzi.u32.f32 %r4, %f1;", 'r', 0x4F800000, 0, 0, 0xFFFFFFFF},
    // cvt: integer <-> integer, saturation
    {"cvt.sat.s8.s32 clamps high", "cvt.sat.s8.s32 %r4, %r1;", 'r', 300, 0, 0, 127},
    {"cvt.sat.s8.s32 clamps low, sign-extended", "cvt.sat.s8.s32 %r4, %r1;", 'r', 0xFFFFFED4, 0, 0, 0xFFFFFF80},
    {"cvt.u16.u32 truncates", "cvt.u16.u32 %h4, %r1; cvt.u32.u16 %r4, %h4;", 'r', 0x12345, 0, 0, 0x2345},
    {"cvt.s64.s32 sign-extends", "cvt.s64.s32 %rd4, %r1;", 'd', 0xFFFFFFFF, 0, 0, 0xFFFFFFFFFFFFFFFF},
    {"cvt.u64.u32 zero-extends", "cvt.u64.u32 %rd4, %r1;", 'd', 0xFFFFFFFF, 0, 0, 0xFFFFFFFF},
    {"cvt.sat.u32.s32 of -1 is 0", "cvt.sat.u32.s32 %r4, %r1;", 'r', 0xFFFFFFFF, 0, 0, 0},
    // cvt: float <-> float, halves
    {"cvt.rn.f16.f32 65520 ties to inf", "cvt.rn.f16.f32 %h4, %f1; cvt.u32.u16 %r4, %h4;", 'r', 0x477FF000, 0, 0, 0x7C00},
    {"cvt.rn.f16.f32 65519 stays finite", "cvt.rn.f16.f32 %h4, %f1; cvt.u32.u16 %r4, %h4;", 'r', 0x477FEF00, 0, 0, 0x7BFF},
    {"cvt.rz.f16.f32 saturates to max", "cvt.rz.f16.f32 %h4, %f1; cvt.u32.u16 %r4, %h4;", 'r', 0x49742400, 0, 0, 0x7BFF},
    {"cvt.rn.f16.f32 2^-25 ties to 0", "cvt.rn.f16.f32 %h4, %f1; cvt.u32.u16 %r4, %h4;", 'r', 0x33000000, 0, 0, 0},
    {"cvt.rn.f16.f32 0.75*2^-24 to the smallest subnormal", "cvt.rn.f16.f32 %h4, %f1; cvt.u32.u16 %r4, %h4;", 'r', 0x33400000, 0, 0, 1},
    {"cvt.rn.f16.f32 -0", "cvt.rn.f16.f32 %h4, %f1; cvt.u32.u16 %r4, %h4;", 'r', FNEG0, 0, 0, 0x8000},
    {"cvt.f32.f16 of a subnormal", "cvt.f32.f16 %f4, %h1; mov.b32 %r4, %f4;", 'r', 1, 0, 0, 0x33800000},
    {"cvt.rn.bf16.f32 tie to even (down)", "cvt.rn.bf16.f32 %h4, %f1; cvt.u32.u16 %r4, %h4;", 'r', 0x3F808000, 0, 0, 0x3F80},
    {"cvt.rn.bf16.f32 tie to even (up)", "cvt.rn.bf16.f32 %h4, %f1; cvt.u32.u16 %r4, %h4;", 'r', 0x3F818000, 0, 0, 0x3F82},
    {"cvt.rn.bf16.f32 NaN", "cvt.rn.bf16.f32 %h4, %f1; cvt.u32.u16 %r4, %h4;", 'r', 0xFFC00000, 0, 0, 0x7FFF},
    {"cvt.rn.bf16.f32 keeps a subnormal", "cvt.rn.bf16.f32 %h4, %f1; cvt.u32.u16 %r4, %h4;", 'r', 0x00010000, 0, 0, 0x0001},
    {"cvt.rn.bf16.f32 of FLT_MAX rounds to inf", "cvt.rn.bf16.f32 %h4, %f1; cvt.u32.u16 %r4, %h4;", 'r', 0x7F7FFFFF, 0, 0, 0x7F80},
    {"cvt.rn.bf16x2.f32 puts a high", "cvt.rn.bf16x2.f32 %r4, %f1, %f2;", 'r', F1, F2, 0, 0x3F804000},
    {"cvt.rn.f16x2.f32 puts a high", "cvt.rn.f16x2.f32 %r4, %f1, %f2;", 'r', F1, F2, 0, 0x3C004000},
    {"cvt.rn.f32.f64 tie to even", "cvt.rn.f32.f64 %f4, %fd1; mov.b32 %r4, %f4;", 'r', 0x3FF0000010000000, 0, 0, F1},
    {"cvt.f64.f32 exact", "cvt.f64.f32 %fd4, %f1; mov.b64 %rd4, %fd4;", 'd', F1, 0, 0, 0x3FF0000000000000},
    {"cvt.rni.f32.f32 rounds to an integer", "cvt.rni.f32.f32 %f4, %f1; mov.b32 %r4, %f4;", 'r', 0x40200000, 0, 0, F2},
    {"fma.rp.f32 rounds the exact sum up", "fma.rp.f32 %f4, %f1, %f2, %f3; mov.b32 %r4, %f4;", 'r', F1, F1, 0x33000000, 0x3F800001},
    {"fma.rm.f32 rounds the exact sum down", "fma.rm.f32 %f4, %f1, %f2, %f3; mov.b32 %r4, %f4;", 'r', F1, F1, 0x33000000, F1},
    {"cvt.sat.f32.f32 clamps to 1", "cvt.sat.f32.f32 %f4, %f1; mov.b32 %r4, %f4;", 'r', 0x3FC00000, 0, 0, F1},
    {"cvt.sat.f32.f32 clamps to +0", "cvt.sat.f32.f32 %f4, %f1; mov.b32 %r4, %f4;", 'r', 0xBF000000, 0, 0, 0},
    {"cvt.sat.f32.f32 NaN is +0", "cvt.sat.f32.f32 %f4, %f1; mov.b32 %r4, %f4;", 'r', FNAN, 0, 0, 0},
    {"selp.f32", "selp.f32 %f4, %f1, %f2, %p3; mov.b32 %r4, %f4;", 'r', F1, F2, 0, F2},
    {"xor.pred / mov.pred", "setp.eq.s32 %p1, %r1, %r2; xor.pred %p2, %p1, %p3; mov.pred %p1, %p2;", 'p', 1, 1, 1, 0},
    {"cvt.rn.f16x2.e4m3x2 of -0 and the smallest subnormal (2^-9)", "cvt.rn.f16x2.e4m3x2 %r4, %h1;", 'r', 0x8001, 0, 0, 0x80001800},
    {"cvt.rn.f16x2.e4m3x2 puts the high byte high", "cvt.rn.f16x2.e4m3x2 %r4, %h1;", 'r', 0x3840, 0, 0, 0x3C004000},
    // the remaining widths and comparisons the kernels use
    {"sub.s32 wraps below INT_MIN", "sub.s32 %r4, %r1, %r2;", 'r', 0x80000000, 1, 0, 0x7FFFFFFF},
    {"or.b64 keeps both words", "or.b64 %rd4, %rd1, %rd2;", 'd', 0xF000000000000001, 0x0F00000000000010, 0, 0xFF00000000000011},
    {"and.pred with a false operand", "setp.ne.s32 %p1, %r1, 0; and.pred %p1, %p1, %p3;", 'p', 1, 0, 0, 0},
    {"and.pred of two true operands", "setp.ne.s32 %p1, %r1, 0; and.pred %p1, %p1, %p3;", 'p', 1, 0, 1, 1},
    {"selp.u32 on a false predicate", "selp.u32 %r4, %r1, %r2, %p3;", 'r', 7, 0xFFFFFFFF, 0, 0xFFFFFFFF},
    {"setp.eq.s32 compares all 32 bits", "setp.eq.s32 %p1, %r1, %r2;", 'p', 0x80000001, 1, 0, 0},
    {"setp.ne.s32 of equal negatives is false", "setp.ne.s32 %p1, %r1, %r2;", 'p', 0xFFFFFFFF, 0xFFFFFFFF, 0, 0},
    {"setp.ge.s32 / signed: -1 >= 0 is false", "setp.ge.s32 %p1, %r1, %r2;", 'p', 0xFFFFFFFF, 0, 0, 0},
    {"setp.gt.s32 / signed: INT_MAX > INT_MIN", "setp.gt.s32 %p1, %r1, %r2;", 'p', 0x7FFFFFFF, 0x80000000, 0, 1},
    {"setp.le.s32 / signed: INT_MIN <= 0", "setp.le.s32 %p1, %r1, %r2;", 'p', 0x80000000, 0, 0, 1},
    {"setp.gt.u32 / unsigned: 2^31 > 2^31 - 1", "setp.gt.u32 %p1, %r1, %r2;", 'p', 0x80000000, 0x7FFFFFFF, 0, 1},
    {"setp.ne.b32 compares bits: +0 and -0 differ", "setp.ne.b32 %p1, %r1, %r2;", 'p', 0, FNEG0, 0, 1},
    {"setp.ne.s64 sees the high word", "setp.ne.s64 %p1, %rd1, %rd2;", 'p', 0x100000000, 0, 0, 1},
    {"setp.le.f32 with NaN is false", "setp.le.f32 %p1, %f1, %f2;", 'p', FNAN, FNAN, 0, 0},
    {"setp.le.f32 +0 <= -0", "setp.le.f32 %p1, %f1, %f2;", 'p', 0, FNEG0, 0, 1},
    {"cvt.u32.u64 keeps the low word", "cvt.u32.u64 %r4, %rd1;", 'r', 0x123456789ABCDEF0, 0, 0, 0x9ABCDEF0},
    {"mov.b32 moves a NaN's bits unchanged", "mov.b32 %r4, %f1;", 'r', 0xFFC00001, 0, 0, 0xFFC00001},
    {"mov.f32 of an immediate signalling NaN keeps its bits", "mov.f32 %f4, 0fFF800001; mov.b32 %r4, %f4;", 'r', 0, 0, 0, 0xFF800001},
    {"mov.u32 of -1 fills 32 bits only", "mov.u32 %r4, -1;", 'r', 0, 0, 0, 0xFFFFFFFF},
    {"mov.u64 of -2", "mov.u64 %rd4, -2;", 'd', 0, 0, 0, 0xFFFFFFFFFFFFFFFE},
    {"bra.uni jumps", "mov.u32 %r4, 1; bra.uni L1; mov.u32 %r4, 2; L1:", 'r', 0, 0, 0, 1},
    {"ret ends the thread before the store", "ret;", 'r', 0, 0, 0, 0xDEADBEEFDEADBEEF},
    {"add.u64 wraps", "add.u64 %rd4, %rd1, %rd2;", 'd', 0xFFFFFFFFFFFFFFFF, 2, 0, 1},
    {"and.b64 keeps both words", "and.b64 %rd4, %rd1, %rd2;", 'd', 0xF0F0000000000F0F, 0xFF0000000000FF00, 0, 0xF000000000000F00},
    {"setp.ge.s64 / signed: INT64_MIN >= INT64_MAX is false", "setp.ge.s64 %p1, %rd1, %rd2;", 'p', 0x8000000000000000, 0x7FFFFFFFFFFFFFFF, 0, 0},
    {"rem.u32 of a dividend above INT_MAX is unsigned", "rem.u32 %r4, %r1, %r2;", 'r', 0xFFFFFFFF, 10, 0, 5},
    {"mov.u16 of -1 fills 16 bits only", "mov.u16 %h4, -1; mov.b32 %r4, {%h4, %h2};", 'r', 0, 0, 0, 0xFFFF},
    {"setp.eq.s64 sees the high word", "setp.eq.s64 %p1, %rd1, %rd2;", 'p', 0x100000000, 0, 0, 0},
    {"mul.wide.u16 zero-extends", "mul.wide.u16 %r4, %h1, %h2;", 'r', 0xFFFF, 0xFFFF, 0, 0xFFFE0001},
    {"selp.u16 keeps 16 bits", "selp.u16 %h4, %h1, %h2, %p3; cvt.u32.u16 %r4, %h4;", 'r', 0x1FFFF, 0, 1, 0xFFFF},
    // control flow: a guarded branch and its complement
    {"@p bra taken", "mov.u32 %r4, 1; @%p3 bra L1; mov.u32 %r4, 2; L1:", 'r', 0, 0, 1, 1},
    {"@!p bra not taken", "mov.u32 %r4, 1; @!%p3 bra L1; mov.u32 %r4, 2; L1:", 'r', 0, 0, 1, 2},
    // special registers of a one-thread launch
    {"%tid.x, %ntid.x, %laneid", "mov.u32 %r5, %tid.x; mov.u32 %r6, %ntid.x; mov.u32 %r4, %laneid; add.s32 %r4, %r4, %r5; add.s32 %r4, %r4, %r6;", 'r', 0, 0, 0, 1},
};

// Carries no state of its own; it lets each table row become a separate test, so one failing form
// does not hide the results of the rows after it.
class PtxForm : public ::testing::TestWithParam<Row> {};

// Each row goes through the whole path: its text is built, loaded as a module, run by one thread,
// and the stored 64 bits are compared. A row therefore exercises the loader's decoding of the form
// as well as the executor's arithmetic.
TEST_P(PtxForm, MatchesTheIsa) {
  const Row& row = GetParam();
  std::string why;
  // The file name passed here names no file on disk; the text is in memory and the name serves the
  // messages. A form that the loader refuses gives a null kernel and the reason in `why`, which
  // must be checked before the kernel is dereferenced.
  auto k = ptx::load_kernel(kernel_text(row.body, row.result), "conformance.ptx", "k", why);
  ASSERT_NE(k, nullptr) << why;
  // A start value that the computed rows do not expect, so a kernel that finishes without storing
  // is noticed. The row whose body is just ret relies on finding it unchanged.
  std::uint64_t out = 0xDEADBEEFDEADBEEF;
  Record rec{&out, row.a, row.b, row.c};
  // The run must succeed before `out` is looked at: after a fault the store may not have happened,
  // and the diagnostic says more than a wrong value would.
  ASSERT_EQ(run(*k, &rec), emu::Success) << emu::last_diagnostic();
  EXPECT_EQ(out, row.expect) << row.form << std::hex << ": got 0x" << out << ", expected 0x" << row.expect;
}

// gtest accepts only letters, digits and underscores in a parameterised name, so the form text is
// rewritten. The index in front keeps names unique where two forms differ in punctuation alone,
// and it gives the row's position: the first row becomes 0_add_s32_wraps.
INSTANTIATE_TEST_SUITE_P(Table, PtxForm, ::testing::ValuesIn(kRows), [](const auto& info) {
  std::string n;
  // The cast matters because std::isalnum is undefined for a negative char other than EOF, which a
  // byte outside ASCII would be where char is signed.
  for (const char* c = info.param.form; *c; ++c) n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return std::to_string(info.index) + "_" + n;
});

// The diagnostic switches (VELMAR_PTX_DIAGNOSE), each on the one opcode it
// changes: the result of the ISA's semantics without the switch, the host
// twin's with it, one unit in the last place apart. The expf and logf bodies
// are nvcc's code for CUDA's expf(x) and logf(x) (x in %f1); their values
// follow from each opcode's semantics (ex2.approx modelled correctly
// rounded) and glibc's expf/logf (correctly rounded at these arguments).
const char kCudaExpf[] = R"(
	mov.f32 %f4, 0f3F000000;
	mov.f32 %f5, 0f3BBB989D;
	fma.rn.f32 %f6, %f1, %f5, %f4;
	cvt.sat.f32.f32 %f6, %f6;
	mov.f32 %f4, 0f4B400001;
	mov.f32 %f5, 0f437C0000;
	fma.rm.f32 %f7, %f6, %f5, %f4;
	add.f32 %f4, %f7, 0fCB40007F;
	neg.f32 %f4, %f4;
	mov.f32 %f5, 0f3FB8AA3B;
	fma.rn.f32 %f4, %f1, %f5, %f4;
	mov.f32 %f5, 0f32A57060;
	fma.rn.f32 %f4, %f1, %f5, %f4;
	mov.b32 %r5, %f7;
	shl.b32 %r5, %r5, 23;
	mov.b32 %f5, %r5;
	ex2.approx.ftz.f32 %f6, %f4;
	mul.f32 %f4, %f6, %f5;
	mov.b32 %r4, %f4;)";
// A zero or subnormal argument is first multiplied by 2^23 and -23 is carried along in %f6 to make
// up for it. The integer steps then split the bits into an exponent part (%r6) and a mantissa near
// 1, a polynomial handles the mantissa minus 1, and the exponent is added back times ln 2. The
// unsigned compare with 2139095040, the bits of +inf, sends infinities, NaN and negative inputs
// past the branch. %f2 and %f3 serve as scratch, so the record's b and c are destroyed.
const char kCudaLogf[] = R"(
	setp.lt.f32 %p1, %f1, 0f00800000;
	mul.f32 %f4, %f1, 0f4B000000;
	selp.f32 %f5, %f4, %f1, %p1;
	selp.f32 %f6, 0fC1B80000, 0f00000000, %p1;
	mov.b32 %r5, %f5;
	add.s32 %r6, %r5, -1059760811;
	and.b32 %r6, %r6, -8388608;
	sub.s32 %r7, %r5, %r6;
	mov.b32 %f4, %r7;
	cvt.rn.f32.s32 %f7, %r6;
	mov.f32 %f2, 0f34000000;
	fma.rn.f32 %f6, %f7, %f2, %f6;
	add.f32 %f7, %f4, 0fBF800000;
	mov.f32 %f2, 0f3E1039F6;
	mov.f32 %f3, 0fBE055027;
	fma.rn.f32 %f4, %f3, %f7, %f2;
	mov.f32 %f2, 0fBDF8CDCC;
	fma.rn.f32 %f4, %f4, %f7, %f2;
	mov.f32 %f2, 0f3E0F2955;
	fma.rn.f32 %f4, %f4, %f7, %f2;
	mov.f32 %f2, 0fBE2AD8B9;
	fma.rn.f32 %f4, %f4, %f7, %f2;
	mov.f32 %f2, 0f3E4CED0B;
	fma.rn.f32 %f4, %f4, %f7, %f2;
	mov.f32 %f2, 0fBE7FFF22;
	fma.rn.f32 %f4, %f4, %f7, %f2;
	mov.f32 %f2, 0f3EAAAA78;
	fma.rn.f32 %f4, %f4, %f7, %f2;
	mov.f32 %f2, 0fBF000000;
	fma.rn.f32 %f4, %f4, %f7, %f2;
	mul.f32 %f3, %f7, %f4;
	fma.rn.f32 %f3, %f3, %f7, %f7;
	mov.f32 %f2, 0f3F317218;
	fma.rn.f32 %f3, %f6, %f2, %f3;
	setp.lt.u32 %p2, %r5, 2139095040;
	@%p2 bra L1;
	mov.f32 %f2, 0f7F800000;
	fma.rn.f32 %f3, %f5, %f2, %f2;
L1:
	setp.eq.f32 %p2, %f5, 0f00000000;
	selp.f32 %f4, 0fFF800000, %f3, %p2;
	mov.b32 %r4, %f4;)";

// One kernel body with two expected results, run once without and once with the named switches.
// Rows whose two results are equal are the controls: they show that a switch leaves alone an
// instruction it should not touch.
struct DiagnoseRow {
  // Used directly as the gtest name and in the name of the temporary source file, so it must be
  // unique and made of letters, digits and underscores.
  const char* name;
  const char* body;
  // The same fma.rn.f32 is treated differently according to this text: with a * b + c the
  // "unfused" switch rounds the product first, while with fmaf(a, b, c), or with no source
  // position, it stays fused.
  const char* source_line;  // the CUDA source line the body's .loc names (nullptr: no .loc)
  // The value given to VELMAR_PTX_DIAGNOSE; several switches are joined by commas, as in
  // "unfused,host-logf".
  const char* switches;
  // `isa` is expected without the switches and `host` with them. Both are f32 bits zero-extended
  // to 64, since these kernels are built with result 'r'.
  std::uint64_t a, b, c, isa, host;
};

// The two expf rows share one argument and differ only in the switches: "host-expf" moves the last
// bit from 0x310DDB15 to 0x310DDB16, while "unfused,host-logf" must leave 0x310DDB15 even though
// the body is full of fma instructions. The logf rows repeat that pairing with the roles
// exchanged.
const DiagnoseRow kDiagnoseRows[] = {
    // (1 + 2^-23)^2 - (1 + 2^-22) is 2^-46 exactly; with the product rounded
    // first (to 1 + 2^-22) the sum is +0.
    {"contracted_fma_rounds_the_product_first", "fma.rn.f32 %f4, %f1, %f2, %f3; mov.b32 %r4, %f4;",
     "  acc = a * b + c;", "unfused", 0x3F800001, 0x3F800001, 0xBF800002, 0x28800000, 0},
    {"explicit_fma_stays_fused", "fma.rn.f32 %f4, %f1, %f2, %f3; mov.b32 %r4, %f4;",
     "  acc = fmaf(a, b, c);", "unfused", 0x3F800001, 0x3F800001, 0xBF800002, 0x28800000, 0x28800000},
    {"fma_without_a_source_line_stays_fused", "fma.rn.f32 %f4, %f1, %f2, %f3; mov.b32 %r4, %f4;",
     nullptr, "unfused", 0x3F800001, 0x3F800001, 0xBF800002, 0x28800000, 0x28800000},
    // expf(-19.998487): CUDA's 0x310DDB15, glibc's 0x310DDB16.
    {"ex2_closing_cuda_expf", kCudaExpf, "  return expf(x);", "host-expf", 0xC19FFCE7, 0, 0, 0x310DDB15, 0x310DDB16},
    {"expf_unchanged_by_the_other_switches", kCudaExpf, "  return expf(x);", "unfused,host-logf", 0xC19FFCE7, 0, 0,
     0x310DDB15, 0x310DDB15},
    // logf(0.010022640): CUDA's 0xC0932D82, glibc's 0xC0932D83.
    {"selp_closing_cuda_logf", kCudaLogf, "  return logf(x);", "host-logf", 0x3C24CDC0, 0, 0, 0xC0932D82, 0xC0932D83},
    {"logf_unchanged_by_the_other_switches", kCudaLogf, "  return logf(x);", "unfused,host-expf", 0x3C24CDC0, 0, 0,
     0xC0932D82, 0xC0932D82},
};

class PtxDiagnose : public ::testing::TestWithParam<DiagnoseRow> {};

// The kernel is built and loaded once and then run under both settings, so the pair of results
// differs in nothing but the environment variable. The source file has to exist before the load,
// and the variable has to be set before the run.
TEST_P(PtxDiagnose, SwitchGivesTheHostTwinsValue) {
  const DiagnoseRow& row = GetParam();
  std::string text = kernel_text(row.source_line ? std::string(".loc 1 2 1\n\t") + row.body : row.body, 'r');
  if (row.source_line != nullptr) {
    // The row's name is part of the path, so rows running in parallel processes do not overwrite
    // each other's source.
    const std::string path = ::testing::TempDir() + "/diagnose_" + row.name + ".cu";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The file need not compile: what counts is that its second line holds the row's source
    // expression. It is closed before the load so that the buffered text is on disk by then.
    std::fprintf(f, "float k(float a, float b, float c, float x) {\n%s\n}\n", row.source_line);
    std::fclose(f);
    // The .file entry that gives the .loc its path comes after the kernel, so the loader has to
    // resolve the number from a table that appears later in the text.
    text += "\t.file 1 \"" + path + "\"\n";
  }
  std::string why;
  auto k = ptx::load_kernel(text, "diagnose.ptx", "k", why);
  ASSERT_NE(k, nullptr) << why;
  // The plain run comes first. The cast gives both list elements the same type, without which the
  // braced list of a nullptr and a const char* could not be deduced. The kernel was loaded before
  // this loop, so a switch has to take effect when the kernel runs.
  for (const char* switches : {static_cast<const char*>(nullptr), row.switches}) {
    if (switches != nullptr) ::setenv("VELMAR_PTX_DIAGNOSE", switches, 1);
    else ::unsetenv("VELMAR_PTX_DIAGNOSE");
    std::uint64_t out = 0;
    Record rec{&out, row.a, row.b, row.c};
    // The error is kept in a variable so that the environment can be cleared before the assertion.
    // A failing ASSERT returns from the test at once and would otherwise leave the switch set for
    // later tests in the process.
    const int err = run(*k, &rec);
    ::unsetenv("VELMAR_PTX_DIAGNOSE");
    ASSERT_EQ(err, emu::Success) << emu::last_diagnostic();
    // With a null `switches` the ISA's value is due, otherwise the host's. The two can be one unit
    // in the last place apart, so the comparison is of bits and has no tolerance.
    EXPECT_EQ(out, switches ? row.host : row.isa) << row.name << (switches ? " with " : " without ") << "the switch"
                                                  << std::hex << ": got 0x" << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PtxDiagnose, ::testing::ValuesIn(kDiagnoseRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The host's expf and logf at the rows' arguments (the values the switches
// must give), so the table's constants are glibc's.
TEST(PtxDiagnoseRows, HoldTheHostFunctionsValues) {
  // The bits are copied with memcpy because reading a float through an integer pointer would break
  // the aliasing rules; `of` is the inverse.
  auto bits = [](float x) { std::uint32_t u; std::memcpy(&u, &x, 4); return u; };
  auto of = [](std::uint32_t u) { float x; std::memcpy(&x, &u, 4); return x; };
  // The float argument selects the float overload, so the rounding to f32 happens inside the
  // library function. Calling the double version and narrowing would round twice and need not give
  // the same last bit.
  EXPECT_EQ(bits(std::exp(of(0xC19FFCE7))), 0x310DDB16u);
  EXPECT_EQ(bits(std::log(of(0x3C24CDC0))), 0xC0932D83u);
}

// Loads and stores of each width, space and vector form; sign extension of
// narrow signed loads; generic addressing of local and shared memory.
TEST(PtxMemory, EveryWidthSpaceAndVector) {
  // The sum in %r4 is traced through three spaces. The signed byte 0x80 becomes -128, goes to
  // local memory through %rd5 and comes back through the generic address %rd6; adding 0x1234 gives
  // 0x11B4. The four words then travel to sbuf+16 and are read back generically as two 64-bit
  // halves, so byte sbuf+19 is byte 3 of the first word, 0x12, and the result is 0x11C6. %r5 is
  // used before the vector load overwrites it.
  const std::string body = R"(
	.local .align 8 .b8 __local_depot0[16];
	.shared .align 16 .b8 sbuf[32];
	mov.u64 %rd5, __local_depot0;
	cvta.local.u64 %rd6, %rd5;
	ld.global.s8 %r4, [%rd1];
	ld.global.u16 %r5, [%rd1+2];
	st.local.u32 [%rd5], %r4;
	ld.u32 %r6, [%rd6];
	add.s32 %r4, %r6, %r5;
	ld.global.v4.u32 {%r1, %r2, %r3, %r5}, [%rd1];
	mov.u32 %r7, sbuf;
	st.shared.v4.u32 [%r7+16], {%r1, %r2, %r3, %r5};
	cvta.shared.u64 %rd7, %rd1;
	mov.u64 %rd7, 0;
	cvt.u64.u32 %rd7, %r7;
	cvta.shared.u64 %rd7, %rd7;
	ld.v2.u64 {%rd2, %rd3}, [%rd7+16];
	st.global.v2.u64 [%rd1+16], {%rd3, %rd2};
	ld.shared.u8 %r6, [sbuf+19];
	add.s32 %r4, %r4, %r6;
)";
  std::string why;
  auto k = ptx::load_kernel(kernel_text(body, 'r'), "memory.ptx", "k", why);
  ASSERT_NE(k, nullptr) << why;
  // The v4 load needs a 16-byte aligned address, which the element type alone would not give.
  // Words 0 to 3 are the source; words 4 to 7 start as zero and receive the halves in exchanged
  // order.
  alignas(16) std::uint32_t buf[8] = {0x1234FF80u, 0x55667788u, 0x99AABBCCu, 0xDDEEFF00u, 0, 0, 0, 0};
  std::uint64_t out = 0;
  Record rec{&out, reinterpret_cast<std::uint64_t>(buf), 0, 0};
  ASSERT_EQ(run(*k, &rec), emu::Success) << emu::last_diagnostic();
  // ld.s8 of 0x80 is -128; ld.u16 at +2 is 0x1234; byte 3 of word 0 is 0x12.
  EXPECT_EQ(out, static_cast<std::uint32_t>(-128 + 0x1234 + 0x12));
  // The two 64-bit halves of the 16 bytes, stored swapped.
  EXPECT_EQ(buf[4], 0x99AABBCCu);
  EXPECT_EQ(buf[5], 0xDDEEFF00u);
  EXPECT_EQ(buf[6], 0x1234FF80u);
  EXPECT_EQ(buf[7], 0x55667788u);
}

// One load, store or address form per row, on a 32-byte global tensor
// (registered, so the launch checks its bounds) whose address arrives as
// a (%rd1), in the record's b and c (%r2/%rd2, %r3/%rd3), in a static shared
// array, in dynamic shared memory (`dsmem`, 64 bytes) and in a local depot.
// A row gives the result and the tensor's words after the run (the same
// words: unchanged), or the fault that an access outside its space's bounds
// reports.
constexpr std::uint32_t kTensor[8] = {0xBF800000, 0x7FC00001, 0x80000000, 0x00000001,
                                      0xFFFFFFFE, 0x12345678, 0x89ABCDEF, 0x00C0FFEE};
// This and the tables below are images of the whole tensor after a run: kTensor with just the
// words changed that a row writes. All eight words are compared, so a store that is too wide or
// lands beside its target shows up. Here words 4 to 7 hold words 0 to 3 backwards.
constexpr std::uint32_t kV4Reversed[8] = {0xBF800000, 0x7FC00001, 0x80000000, 0x00000001,
                                          0x00000001, 0x80000000, 0x7FC00001, 0xBF800000};
// The opposite direction: words 4 to 7 are read and stored backwards into words 0 to 3. The last
// word of the tensor, 0x00C0FFEE, therefore comes first, and the source words remain as they were.
constexpr std::uint32_t kHighV4Reversed[8] = {0x00C0FFEE, 0x89ABCDEF, 0x12345678, 0xFFFFFFFE,
                                              0xFFFFFFFE, 0x12345678, 0x89ABCDEF, 0x00C0FFEE};
constexpr std::uint32_t kWord0NaN[8] = {0xFFC00001, 0x7FC00001, 0x80000000, 0x00000001,
                                        0xFFFFFFFE, 0x12345678, 0x89ABCDEF, 0x00C0FFEE};
// A 4-byte store at offset 28 replaces word 7. The register pair behind it holds
// 0x11111111CAFEF00D, and the upper half must not reach memory.
constexpr std::uint32_t kWord7Set[8] = {0xBF800000, 0x7FC00001, 0x80000000, 0x00000001,
                                        0xFFFFFFFE, 0x12345678, 0x89ABCDEF, 0xCAFEF00D};
// One 64-bit store of 0x0102030405060708 at offset 8. Little-endian order puts the low half
// 0x05060708 in word 2 and the high half 0x01020304 in word 3.
constexpr std::uint32_t kWords23Set[8] = {0xBF800000, 0x7FC00001, 0x05060708, 0x01020304,
                                          0xFFFFFFFE, 0x12345678, 0x89ABCDEF, 0x00C0FFEE};
constexpr std::uint32_t kWords45Swapped[8] = {0xBF800000, 0x7FC00001, 0x80000000, 0x00000001,
                                              0x12345678, 0xFFFFFFFE, 0x89ABCDEF, 0x00C0FFEE};
// The result of a compare-and-swap at byte offset 20, which is word 5. The row that compares with
// 0x12345679 does not match the word there and so expects kTensor unchanged.
constexpr std::uint32_t kWord5Cas[8] = {0xBF800000, 0x7FC00001, 0x80000000, 0x00000001,
                                        0xFFFFFFFE, 0xCAFEF00D, 0x89ABCDEF, 0x00C0FFEE};

// Offset 22 is the upper half of word 5. The source 0x1ABCD is cut to 0xABCD in a 16-bit register,
// and the lower half 0x5678 must survive the store.
constexpr std::uint32_t kWord5High[8] = {0xBF800000, 0x7FC00001, 0x80000000, 0x00000001,
                                         0xFFFFFFFE, 0xABCD5678, 0x89ABCDEF, 0x00C0FFEE};
// Offset 27 is the top byte of word 6. Of the source 0x1EF the store takes the low byte 0xEF,
// which turns 0x89ABCDEF into 0xEFABCDEF.
constexpr std::uint32_t kWord6Top[8] = {0xBF800000, 0x7FC00001, 0x80000000, 0x00000001,
                                        0xFFFFFFFE, 0x12345678, 0xEFABCDEF, 0x00C0FFEE};
// The whole 16-byte copy has landed: words 4 to 7 passed through shared memory and were written
// over words 0 to 3 in the same order.
constexpr std::uint32_t kLowFromHigh[8] = {0xFFFFFFFE, 0x12345678, 0x89ABCDEF, 0x00C0FFEE,
                                           0xFFFFFFFE, 0x12345678, 0x89ABCDEF, 0x00C0FFEE};
// The same 16-byte copy with 8 source bytes. Words 4 and 5 arrive, and the other two destination
// words read as zero and not as words 6 and 7.
constexpr std::uint32_t kLowFromHighHalf[8] = {0xFFFFFFFE, 0x12345678, 0, 0,
                                               0xFFFFFFFE, 0x12345678, 0x89ABCDEF, 0x00C0FFEE};

// A form with either a result or a fault. For a faulting row the test stops after checking the
// report, so its `expect` and `after` are not compared and the zeros and kTensor there are
// fillers.
struct MemRow {
  const char* form;
  const char* body;
  char result;
  // There is no `a`, because the record's first input carries the tensor's address. Rows that need
  // a value take it from b or c, and the rows for ld.param read those two fields by offset.
  std::uint64_t b, c, expect;
  const std::uint32_t* after;  // the tensor's words after the run
  // A substring, not the full report, so it can name the kind and size of the access, such as
  // "global load of 16 bytes", without depending on addresses.
  const char* fault;           // what a faulting row's report says (nullptr: the row succeeds)
  // Chooses the code placed before the body and, for 'd', the size of the launch's dynamic shared
  // memory. Rows on global and parameter memory leave it 0 and get no such code.
  char where = 0;              // 's': %r5 is a static shared array, 'd': dsmem, 'l': %rd5 a local depot
};

// The module's declarations: the dynamic shared window, vprintf and its format "[%d %x]".
const char kMemDecls[] = R"(
.extern .func (.param .b32 func_retval0) vprintf(.param .b64 vprintf_param_0, .param .b64 vprintf_param_1);
.global .align 1 .b8 fmt[8] = {91, 37, 100, 32, 37, 120, 93, 0};
.extern .shared .align 16 .b8 dsmem[];
)";
// Leaves the array's address in %r5, so the rows with 's' keep that register and use %r1, %r6 and
// %r7 for the remaining lanes. The array has 32 bytes: [%r5+28] is its last word and [%r5+32] is
// already outside.
const char kShared[] = ".shared .align 16 .b8 sbuf[32]; mov.u32 %r5, sbuf; ";
// The declaration of dsmem has no size. The window's end comes from the launch, 64 bytes for these
// rows, so a 16-byte access at +48 is the last one that fits and +64 faults.
const char kDynamic[] = "mov.u32 %r5, dsmem; ";
// The depot has 16 bytes and its address in the local space goes to %rd5. A body that wants to
// reach it generically has to convert the address with cvta.local first.
const char kLocal[] = ".local .align 8 .b8 __local_depot0[16]; mov.u64 %rd5, __local_depot0; ";

// Bounds and alignment are tested apart: a v4 store at offset 8 ends at byte 24, inside the
// tensor, and still fails because 8 is no multiple of 16. cp.async.wait_group 1 leaves the newest
// group unfinished, so the first load is allowed and the second reports the copy in flight. The
// vprintf row traps only if the call returned 2, the number of arguments; the failing launch then
// carries the printed text, where 0xFFFFFFFB reads as -5.
const MemRow kMemRows[] = {
    // global: each width, vector lane order, sign extension, bounds and alignment
    {"ld.global.f32 keeps a NaN's payload", "ld.global.f32 %f4, [%rd1+4]; mov.b32 %r4, %f4;", 'r', 0, 0, 0x7FC00001, kTensor, nullptr},
    {"ld.global.s32 sign-extends into a 64-bit register", "ld.global.s32 %rd4, [%rd1+16];", 'd', 0, 0, 0xFFFFFFFFFFFFFFFE, kTensor, nullptr},
    {"ld.global.u32 of the last word", "ld.global.u32 %r4, [%rd1+28];", 'r', 0, 0, 0x00C0FFEE, kTensor, nullptr},
    {"ld.global.u32 one word past the tensor", "ld.global.u32 %r4, [%rd1+32];", 'r', 0, 0, 0, kTensor, "global load of 4 bytes"},
    {"ld.global.u64 is little-endian", "ld.global.u64 %rd4, [%rd1+16];", 'd', 0, 0, 0x12345678FFFFFFFE, kTensor, nullptr},
    {"ld.global.u64 at a 4-byte offset is misaligned", "ld.global.u64 %rd4, [%rd1+4];", 'd', 0, 0, 0, kTensor, "not 8-byte aligned"},
    {"ld.global.v2.u32 lanes in order", "ld.global.v2.u32 {%r4, %r5}, [%rd1+16]; mov.b64 %rd4, {%r4, %r5};", 'd', 0, 0, 0x12345678FFFFFFFE, kTensor, nullptr},
    {"ld.global.v2.u32 at a 4-byte offset is misaligned", "ld.global.v2.u32 {%r4, %r5}, [%rd1+4];", 'r', 0, 0, 0, kTensor, "not 8-byte aligned"},
    {"ld.global.v4.f32 lanes, st.global.v4.u32 reversed", "ld.global.v4.f32 {%f4, %f5, %f6, %f7}, [%rd1]; mov.b32 %r4, %f4; mov.b32 %r5, %f5; mov.b32 %r6, %f6; mov.b32 %r7, %f7; st.global.v4.u32 [%rd1+16], {%r7, %r6, %r5, %r4};", 'r', 0, 0, 0xBF800000, kV4Reversed, nullptr},
    {"ld.global.v4.u32 of the last 16 bytes, stored reversed", "ld.global.v4.u32 {%r4, %r5, %r6, %r7}, [%rd1+16]; st.global.v4.u32 [%rd1], {%r7, %r6, %r5, %r4};", 'r', 0, 0, 0xFFFFFFFE, kHighV4Reversed, nullptr},
    {"ld.global.v4.u32 straddling the tensor's end", "ld.global.v4.u32 {%r4, %r5, %r6, %r7}, [%rd1+32];", 'r', 0, 0, 0, kTensor, "global load of 16 bytes"},
    {"st.global.v4.u32 at an 8-byte offset is misaligned", "st.global.v4.u32 [%rd1+8], {%r2, %r2, %r2, %r2};", 'r', 0, 0, 0, kTensor, "not 16-byte aligned"},
    {"st.global.f32 stores a NaN's bits", "st.global.f32 [%rd1], %f2; ld.global.u32 %r4, [%rd1];", 'r', 0xFFC00001, 0, 0xFFC00001, kWord0NaN, nullptr},
    {"st.global.u32 writes 4 bytes only", "st.global.u32 [%rd1+28], %r3; ld.global.u64 %rd4, [%rd1+24];", 'd', 0, 0x11111111CAFEF00D, 0xCAFEF00D89ABCDEF, kWord7Set, nullptr},
    {"st.global.u64 is little-endian", "st.global.u64 [%rd1+8], %rd2; ld.global.u32 %r4, [%rd1+12];", 'r', 0x0102030405060708, 0, 0x01020304, kWords23Set, nullptr},
    {"st.global.u64 one word past the tensor", "st.global.u64 [%rd1+32], %rd2;", 'r', 0, 0, 0, kTensor, "global store of 8 bytes"},
    {"ld.global.u16 zero-extends into a 32-bit register", "ld.global.u16 %r4, [%rd1+2];", 'r', 0, 0, 0xBF80, kTensor, nullptr},
    {"ld.global.u16 at an odd address is misaligned", "ld.global.u16 %r4, [%rd1+1];", 'r', 0, 0, 0, kTensor, "not 2-byte aligned"},
    {"st.global.u16 writes 2 bytes only", "st.global.u16 [%rd1+22], %h2; ld.global.u32 %r4, [%rd1+20];", 'r', 0x1ABCD, 0, 0xABCD5678, kWord5High, nullptr},
    {"st.global.u8 writes 1 byte only", "st.global.u8 [%rd1+27], %h2; ld.global.u32 %r4, [%rd1+24];", 'r', 0x1EF, 0, 0xEFABCDEF, kWord6Top, nullptr},
    {"st.global.u8 one byte past the tensor", "st.global.u8 [%rd1+32], %h2;", 'r', 0, 0, 0, kTensor, "global store of 1 bytes"},
    {"st.global.v2.u32 lanes in order", "ld.global.v2.u32 {%r4, %r5}, [%rd1+16]; st.global.v2.u32 [%rd1+16], {%r5, %r4};", 'r', 0, 0, 0xFFFFFFFE, kWords45Swapped, nullptr},
    {"atom.global.cas.b32 swaps on a match, returns the old word", "atom.global.cas.b32 %r4, [%rd1+20], %r2, %r3;", 'r', 0x12345678, 0xCAFEF00D, 0x12345678, kWord5Cas, nullptr},
    {"atom.global.cas.b32 keeps the word on a mismatch", "atom.global.cas.b32 %r4, [%rd1+20], %r2, %r3;", 'r', 0x12345679, 0xCAFEF00D, 0x12345678, kTensor, nullptr},
    {"atom.global.cas.b32 past the tensor", "atom.global.cas.b32 %r4, [%rd1+32], %r2, %r3;", 'r', 0, 0, 0, kTensor, "global atomic of 4 bytes"},
    {"cvta.to.global.u64 / cvta.global.u64 keep the address", "cvta.to.global.u64 %rd5, %rd1; cvta.global.u64 %rd6, %rd5; ld.u32 %r4, [%rd6+20];", 'r', 0, 0, 0x12345678, kTensor, nullptr},
    // param: each width and vector form, values unchanged, the record's end
    {"ld.param.u32 of the high word of b", "ld.param.u32 %r4, [k_param_0+20];", 'r', 0x8000000000000001, 0, 0x80000000, kTensor, nullptr},
    {"ld.param.b32", "ld.param.b32 %r4, [k_param_0+24];", 'r', 0, 0xFFFFFFFF00000001, 1, kTensor, nullptr},
    {"ld.param.u64 of the record's last word", "ld.param.u64 %rd4, [k_param_0+24];", 'd', 0, 0xFEDCBA9876543210, 0xFEDCBA9876543210, kTensor, nullptr},
    {"ld.param.f32 keeps a NaN's payload", "ld.param.f32 %f4, [k_param_0+16]; mov.b32 %r4, %f4;", 'r', 0xFF800001, 0, 0xFF800001, kTensor, nullptr},
    {"ld.param.v2.u32 lanes in order", "ld.param.v2.u32 {%r4, %r5}, [k_param_0+16]; mov.b64 %rd4, {%r5, %r4};", 'd', 0x1111111122222222, 0, 0x2222222211111111, kTensor, nullptr},
    {"ld.param.v2.f32 lanes in order", "ld.param.v2.f32 {%f4, %f5}, [k_param_0+24]; mov.b32 %r4, %f4; mov.b32 %r5, %f5; mov.b64 %rd4, {%r5, %r4};", 'd', 0, 0x800000007FC00001, 0x7FC0000180000000, kTensor, nullptr},
    {"ld.param.s32 sign-extends into a 64-bit register", "ld.param.s32 %rd4, [k_param_0+16];", 'd', 0x80000000, 0, 0xFFFFFFFF80000000, kTensor, nullptr},
    {"ld.param.v4.u8 zero-extends each byte into 16 bits", "ld.param.v4.u8 {%h4, %h5, %h6, %h7}, [k_param_0+16]; mov.b64 %rd4, {%h4, %h5, %h6, %h7};", 'd', 0x807F01FF, 0, 0x0080007F000100FF, kTensor, nullptr},
    {"ld.param.u32 through a register, at a negative offset", "mov.b64 %rd5, k_param_0; add.s64 %rd5, %rd5, 40; ld.param.u32 %r4, [%rd5+-20];", 'r', 0x8000000000000001, 0, 0x80000000, kTensor, nullptr},
    {"ld.param.u32 through a register past the record", "mov.b64 %rd5, k_param_0; ld.param.u32 %r4, [%rd5+32];", 'r', 0, 0, 0, kTensor, "parameter read beyond the record"},
    // static shared: each width and vector form, the variable's end, unwritten bytes
    {"st.shared.u32 / ld.shared.u32", "st.shared.u32 [%r5+28], %r2; ld.shared.u32 %r4, [%r5+28];", 'r', 0x80000001, 0, 0x80000001, kTensor, nullptr, 's'},
    {"st.shared.f32 / ld.shared.f32 keep a NaN's bits", "st.shared.f32 [%r5], %f2; ld.shared.f32 %f4, [%r5]; mov.b32 %r4, %f4;", 'r', 0xFFC00001, 0, 0xFFC00001, kTensor, nullptr, 's'},
    {"st.shared.v2.b32 / ld.shared.v2.b32 lanes in order", "st.shared.v2.b32 [%r5+8], {%r2, %r3}; ld.shared.v2.b32 {%r6, %r7}, [%r5+8]; mov.b64 %rd4, {%r7, %r6};", 'd', 0x11111111, 0x22222222, 0x1111111122222222, kTensor, nullptr, 's'},
    {"st.shared.v4.b32 / ld.shared.v4.b32 lanes in order", "ld.global.v4.u32 {%r4, %r6, %r7, %r1}, [%rd1+16]; st.shared.v4.b32 [%r5+16], {%r4, %r6, %r7, %r1}; ld.shared.v4.b32 {%r4, %r6, %r7, %r1}, [%r5+16]; st.global.v4.u32 [%rd1], {%r1, %r7, %r6, %r4};", 'r', 0, 0, 0xFFFFFFFE, kHighV4Reversed, nullptr, 's'},
    {"ld.shared.v4.f32 lanes in order", "ld.global.v4.u32 {%r4, %r6, %r7, %r1}, [%rd1]; st.shared.v4.b32 [%r5], {%r4, %r6, %r7, %r1}; ld.shared.v4.f32 {%f4, %f5, %f6, %f7}, [%r5]; mov.b32 %r4, %f4; mov.b32 %r6, %f5; mov.b32 %r7, %f6; mov.b32 %r1, %f7; st.global.v4.u32 [%rd1+16], {%r1, %r7, %r6, %r4};", 'r', 0, 0, 0xBF800000, kV4Reversed, nullptr, 's'},
    {"ld.shared.v4.b32 past the static array", "ld.shared.v4.b32 {%r4, %r6, %r7, %r1}, [%r5+32];", 'r', 0, 0, 0, kTensor, "outside every static shared variable", 's'},
    {"ld.shared.v2.b32 of never-written bytes", "ld.shared.v2.b32 {%r4, %r6}, [%r5];", 'r', 0, 0, 0, kTensor, "uninitialised shared read", 's'},
    {"st.shared.u32 misaligned", "st.shared.u32 [%r5+2], %r2;", 'r', 0, 0, 0, kTensor, "misaligned shared access", 's'},
    // dynamic shared (the kernels' tiles): the window's end
    {"st.shared.v4.b32 / ld.shared.v4.b32 at the dynamic window's end", "st.shared.v4.b32 [%r5+48], {%r2, %r3, %r3, %r2}; ld.shared.v4.b32 {%r4, %r6, %r7, %r1}, [%r5+48]; mov.b64 %rd4, {%r7, %r1};", 'd', 0x11111111, 0x22222222, 0x1111111122222222, kTensor, nullptr, 'd'},
    {"st.shared.v4.b32 past the dynamic window", "st.shared.v4.b32 [%r5+64], {%r2, %r3, %r3, %r2};", 'r', 0, 0, 0, kTensor, "outside the dynamic shared storage", 'd'},
    {"ld.shared.u32 of the dynamic window's never-written bytes", "ld.shared.u32 %r4, [%r5+60];", 'r', 0, 0, 0, kTensor, "uninitialised shared read", 'd'},
    {"cp.async.cg.shared.global.L2::128B of 8 source bytes zero-fills the rest", "cp.async.cg.shared.global.L2::128B [%r5+16], [%rd1+16], 16, %r2; cp.async.commit_group; cp.async.wait_group 0; ld.shared.v4.b32 {%r4, %r6, %r7, %r1}, [%r5+16]; st.global.v4.u32 [%rd1], {%r4, %r6, %r7, %r1};", 'r', 8, 0, 0xFFFFFFFE, kLowFromHighHalf, nullptr, 'd'},
    {"cp.async.wait_all lands a full copy", "cp.async.cg.shared.global.L2::128B [%r5], [%rd1+16], 16, %r2; cp.async.commit_group; cp.async.wait_all; ld.shared.v4.b32 {%r4, %r6, %r7, %r1}, [%r5]; st.global.v4.u32 [%rd1], {%r4, %r6, %r7, %r1};", 'r', 16, 0, 0xFFFFFFFE, kLowFromHigh, nullptr, 'd'},
    {"cp.async.commit_group twice, cp.async.wait_group 1 leaves the newest group in flight", "cp.async.cg.shared.global.L2::128B [%r5], [%rd1], 16, %r2; cp.async.commit_group; cp.async.cg.shared.global.L2::128B [%r5+16], [%rd1+16], 16, %r2; cp.async.commit_group; cp.async.wait_group 1; ld.shared.u32 %r4, [%r5]; ld.shared.u32 %r4, [%r5+16];", 'r', 16, 0, 0, kTensor, "read of a cp.async destination in flight", 'd'},
    {"cp.async.cg.shared.global.L2::128B source past the tensor", "cp.async.cg.shared.global.L2::128B [%r5], [%rd1+32], 16, %r2; cp.async.commit_group; cp.async.wait_group 0;", 'r', 16, 0, 0, kTensor, "cp.async source read of 16 bytes", 'd'},
    {"cp.async.cg.shared.global.L2::128B destination past the dynamic window", "cp.async.cg.shared.global.L2::128B [%r5+64], [%rd1], 16, %r2;", 'r', 16, 0, 0, kTensor, "outside the dynamic shared storage", 'd'},
    // local: the depot through its own space and its generic address, and its end
    {"st.local.u32 / st.local.u64 and generic loads through cvta.local.u64", "cvta.local.u64 %rd6, %rd5; st.local.u64 [%rd5+8], %rd2; st.local.u32 [%rd5+12], %r3; ld.u64 %rd4, [%rd6+8];", 'd', 0xAAAAAAAABBBBBBBB, 0xCCCCCCCC, 0xCCCCCCCCBBBBBBBB, kTensor, nullptr, 'l'},
    {"call.uni of vprintf with st.param.b64 arguments prints as the device", "cvta.local.u64 %rd6, %rd5; st.local.u32 [%rd5], %r2; st.local.u32 [%rd5+4], %r3; mov.u64 %rd7, fmt; cvta.global.u64 %rd7, %rd7; { .param .b64 param0; st.param.b64 [param0], %rd7; .param .b64 param1; st.param.b64 [param1], %rd6; .param .b32 retval0; call.uni (retval0), vprintf, (param0, param1); ld.param.b32 %r4, [retval0]; } setp.eq.s32 %p1, %r4, 2; @%p1 trap;", 'r', 0xFFFFFFFB, 0xCAFE, 0, kTensor, "[-5 cafe]", 'l'},
    {"st.local.u64 past the depot", "st.local.u64 [%rd5+16], %rd2;", 'r', 0, 0, 0, kTensor, "local access outside the depot", 'l'},
    {"st.local.u32 misaligned", "st.local.u32 [%rd5+2], %r2;", 'r', 0, 0, 0, kTensor, "local access outside the depot or misaligned", 'l'},
};

class PtxMemoryForm : public ::testing::TestWithParam<MemRow> {};

// This does not use run(), because the launch here also has to register the global ranges and may
// need dynamic shared memory. Rows that succeed are checked by result and by the tensor's
// contents, rows that fault by their report.
TEST_P(PtxMemoryForm, MatchesTheIsa) {
  const MemRow& row = GetParam();
  const bool dynamic = row.where == 'd';
  // An unknown letter would give an empty prefix just as 0 does, and the body would then use a
  // register nothing has set.
  const std::string prefix = row.where == 's' ? kShared : dynamic ? kDynamic : row.where == 'l' ? kLocal : "";
  std::string why;
  // The same declarations are added for each row whether its body uses them or not, so a body can
  // name dsmem, fmt or vprintf without further setup.
  auto k = ptx::load_kernel(kernel_text(prefix + row.body, row.result, kMemDecls),
                            "memory.ptx", "k", why);
  ASSERT_NE(k, nullptr) << why;
  // A fresh copy for each row, since many rows write to it. The base is aligned to 16 bytes so
  // that a misalignment report comes from the row's offset and not from where the stack happened
  // to place the array.
  alignas(16) std::uint32_t tensor[8];
  std::memcpy(tensor, kTensor, sizeof tensor);
  std::uint64_t out = 0xDEADBEEFDEADBEEF;
  Record rec{&out, reinterpret_cast<std::uint64_t>(tensor), row.b, row.c};
  // `out` is listed beside the tensor because the kernel's closing instruction stores to it. Both
  // are given with their exact sizes, which is what makes [%rd1+32] the first address past the
  // tensor.
  const emu::GlobalRange ranges[] = {{"out", &out, sizeof out}, {"tensor", tensor, sizeof tensor}};
  emu::reset_device();
  // Rows other than 'd' run with no dynamic shared memory at all, although the module declares
  // dsmem for them too.
  emu::launch(nullptr, "ptx_memory", emu::dim3_t{1, 1, 1}, emu::dim3_t{1, 1, 1}, dynamic ? 64 : 0, nullptr, ranges, 2,
              [&] { ptx::run_thread(*k, reinterpret_cast<const unsigned char*>(&rec)); });
  // Error and diagnostic are copied out before the reset, so the checks below do not depend on
  // device state, and the device is already clean if one of them ends the test early.
  const int err = emu::get_last_error();
  const std::string d = emu::last_diagnostic();
  emu::reset_device();
  // A fault needs both parts: an error code and the expected wording. The code alone would also
  // accept a body that failed for some other reason.
  if (row.fault != nullptr) {
    EXPECT_NE(err, emu::Success) << row.form;
    EXPECT_NE(d.find(row.fault), std::string::npos) << row.form << ": " << d;
    return;
  }
  ASSERT_EQ(err, emu::Success) << row.form << ": " << d;
  EXPECT_EQ(out, row.expect) << row.form << std::hex << ": got 0x" << out << ", expected 0x" << row.expect;
  // Rows that only read list kTensor here, so this loop also proves that a load, or a
  // compare-and-swap that did not match, wrote nothing.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(tensor[i], row.after[i]) << row.form << ": word " << i;
}

INSTANTIATE_TEST_SUITE_P(Table, PtxMemoryForm, ::testing::ValuesIn(kMemRows), [](const auto& info) {
  std::string n;
  for (const char* c = info.param.form; *c; ++c) n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return std::to_string(info.index) + "_" + n;
});

// Each lane's d + 100 * p of shfl.sync.MODE of lane * 10 (b, c from the record).
std::string shuffle_body(const char* mode) {
  // The shuffle yields a value and a predicate, and adding 100 for a true predicate packs both
  // into one number. For "down" by 3, lane 28 reads lane 31 and stores 310 + 100 = 410, while lane
  // 29 has no source, keeps its own 290 and adds nothing. The last two instructions move %rd0 by 8
  // bytes per lane, so the common store fills a separate slot for each lane.
  return std::string(R"(
	mov.u32 %r5, %laneid;
	mul.lo.s32 %r6, %r5, 10;
	bar.warp.sync -1;
	shfl.sync.)") + mode + R"(.b32 %r4|%p1, %r6, %r2, %r3, -1;
	selp.u32 %r7, 100, 0, %p1;
	add.s32 %r4, %r4, %r7;
	mul.wide.u32 %rd5, %r5, 8;
	add.s64 %rd0, %rd0, %rd5;
)";
}

// shfl.sync in each mode across a full warp, through the engine's shuffles,
// with bar.warp.sync; each lane stores d + 100 * p.
TEST(PtxWarp, ShuffleModes) {
  // `b` and `c` become the shuffle's two operands through %r2 and %r3. The expected source lane is
  // written as a function of the reading lane, independently of the executor's own computation.
  struct Case {
    const char* mode;
    std::uint32_t b, c;
    int (*src)(int lane);  // source lane, or -1 where p is false (own value)
  };
  // By these functions lane 0 reads lane 5 under bfly 5 and lane 5 reads lane 0, so both store
  // their partner's value; under idx 7 the 32 lanes all store 170. In "up" by 3 lanes 0 to 2 have
  // no source, in "down" by 3 lanes 29 to 31.
  const Case cases[] = {
      {"bfly", 5, 0x1F, [](int l) { return l ^ 5; }},
      {"idx", 7, 0x1F, [](int) { return 7; }},
      {"down", 3, 0x1F, [](int l) { return l + 3 <= 31 ? l + 3 : -1; }},
      {"up", 3, 0, [](int l) { return l - 3 >= 0 ? l - 3 : -1; }},
  };
  for (const Case& c : cases) {
    std::string why;
    auto k = ptx::load_kernel(kernel_text(shuffle_body(c.mode), 'r'), "warp.ptx", "k", why);
    ASSERT_NE(k, nullptr) << why;
    std::uint64_t out[32] = {};
    Record rec{out, 0, c.b, c.c};
    // The member mask in the body is -1, so the launch needs the full 32 lanes for each one named
    // in the mask to take part.
    ASSERT_EQ(run(*k, &rec, 32), emu::Success) << emu::last_diagnostic();
    for (int l = 0; l < 32; ++l) {
      const int s = c.src(l);
      // A missing source leaves the lane's own value without the 100. A wrong lane and a wrong
      // predicate thus give different numbers: the first is off by a multiple of 10, the second by
      // 100.
      EXPECT_EQ(out[l], s < 0 ? std::uint64_t(l * 10) : std::uint64_t(s * 10 + 100)) << c.mode << " lane " << l;
    }
  }
}

// What the ISA leaves undefined, or the executor does not model, fails the
// launch naming the PTX line.
TEST(PtxFaults, UndefinedResultsFailTheLaunch) {
  // A body, the two operands it uses and a part of the report it must cause. The record's third
  // input is fixed at 0 for these cases.
  struct Case {
    const char* body;
    std::uint64_t a, b;
    const char* message;
  };
  // The overflow case divides -2^31 by -1: the quotient 2^31 does not fit in 32 signed bits. The
  // last two cases name lanes 0 to 15 in their mask and are refused for the partial mask itself,
  // whatever values the registers hold.
  const Case cases[] = {
      {"div.s32 %r4, %r1, %r2;", 1, 0, "integer division by zero"},
      {"rem.u32 %r4, %r1, %r2;", 1, 0, "integer division by zero"},
      {"div.s32 %r4, %r1, %r2;", 0x80000000, 0xFFFFFFFF, "signed division overflow"},
      {"shfl.sync.bfly.b32 %r4, %r1, 1, 0x1f, 0xffff;", 0, 0, "partial member mask"},
      {"bar.warp.sync 0xffff;", 0, 0, "bar.warp.sync with a partial mask is not modelled"},
  };
  for (const Case& c : cases) {
    std::string why;
    auto k = ptx::load_kernel(kernel_text(c.body, 'r'), "faults.ptx", "k", why);
    ASSERT_NE(k, nullptr) << why;
    std::uint64_t out = 0;
    Record rec{&out, c.a, c.b, 0};
    // run() resets the device at its start, so the diagnostic read next was produced by this case
    // and a message from the case before cannot satisfy it.
    EXPECT_NE(run(*k, &rec), emu::Success) << c.body;
    const std::string d = emu::last_diagnostic();
    EXPECT_NE(d.find(c.message), std::string::npos) << d;
    EXPECT_NE(d.find("faults.ptx:"), std::string::npos) << d;
  }
  // The last case ends in a fault; resetting here keeps it out of tests that follow in the same
  // process.
  emu::reset_device();
}

// A fault names the CUDA source site of the .loc before the instruction
// (from the .file table nvcc writes after the kernels) beside its PTX line.
TEST(PtxFaults, FaultNamesTheSourceSiteOfItsLoc) {
  const std::string text = kernel_text(".loc 2 41 7, function_name $L__info_string0, inlined_at 1 9 3\n"
                                       "\tdiv.s32 %r4, %r1, %r2;", 'r') +
                           "\t.file 1 \"/src/velmar/a.cu\"\n\t.file 2 \"/src/velmar/kernel/b.h\"\n";
  std::string why;
  auto k = ptx::load_kernel(text, "loc.ptx", "k", why);
  ASSERT_NE(k, nullptr) << why;
  std::uint64_t out = 0;
  Record rec{&out, 1, 0, 0};
  EXPECT_NE(run(*k, &rec), emu::Success);
  const std::string d = emu::last_diagnostic();
  // The expected line number is counted from the text, starting at 1 and adding one for each
  // newline before the division. A change to the kernel template moves the number without breaking
  // the test.
  int line = 1;
  for (std::size_t p = 0; p < text.find("div.s32"); ++p) line += text[p] == '\n';
  // The whole prefix is matched, including the kernel's name in the brackets, so this fixes the
  // format of the location: PTX file and line first, then kernel and source position.
  EXPECT_NE(d.find("PTX loc.ptx:" + std::to_string(line) + " (k; source /src/velmar/kernel/b.h:41): integer division"),
            std::string::npos) << d;
  emu::reset_device();
}

// trap ends the grid with the launch failure; vprintf prints as the device.
TEST(PtxFaults, TrapFailsTheGrid) {
  std::string why;
  auto k = ptx::load_kernel(kernel_text("trap;", 'r'), "trap.ptx", "k", why);
  ASSERT_NE(k, nullptr) << why;
  std::uint64_t out = 0;
  Record rec{&out, 0, 0, 0};
  // The exact code is compared here and not just any failure, because a trap has to end as a
  // launch failure.
  EXPECT_EQ(run(*k, &rec), emu::ErrorLaunchFailure);
  emu::reset_device();
}

// A form the loader does not know fails the load with the file, its line
// and its text; so does an unknown register, and a parameter read beyond
// the record.
TEST(PtxLoader, RefusesUnsupportedFormsNamingLineAndText) {
  // Each body is refused while loading, so no record and no launch are needed.
  struct Case {
    const char* body;
    const char* message;
  };
  // The offset 32 is the first byte after the 32-byte parameter. Written as a constant it is
  // refused at load time; the memory table has the same read through a register, where the address
  // is known only at run time and the launch faults instead.
  const Case cases[] = {
      {"madc.hi.cc.u32 %r4, %r1, %r2, %r3;", "unsupported instruction: madc.hi.cc.u32 %r4, %r1, %r2, %r3"},
      {"add.s32 %r4, %r1, %q9;", "unknown register '%q9'"},
      {"ld.param.u64 %rd4, [k_param_0+32];", "parameter read beyond the record: ld.param.u64 %rd4, [k_param_0+32]"},
      {"ld.global.v8.u32 %r4, [%rd1];", "unsupported qualifier '.v8'"},
      {"bra NOWHERE;", "branch to an unknown label 'NOWHERE'"},
  };
  for (const Case& c : cases) {
    const std::string text = kernel_text(c.body, 'r');
    // The body's line in the text.
    int line = 1;
    for (std::size_t p = 0; p < text.find(c.body); ++p) line += text[p] == '\n';
    std::string why;
    // A refusal has to return null and fill `why`; the checks below want file and line in front
    // and the offending text or name behind them.
    EXPECT_EQ(ptx::load_kernel(text, "refuse.ptx", "k", why), nullptr) << c.body;
    EXPECT_NE(why.find("refuse.ptx:" + std::to_string(line) + ": "), std::string::npos) << why;
    EXPECT_NE(why.find(c.message), std::string::npos) << why;
  }
  std::string why;
  // The body is empty and thus valid, so the only thing left to fail is the lookup of a kernel
  // called "other".
  EXPECT_EQ(ptx::load_kernel(kernel_text("", 'r'), "refuse.ptx", "other", why), nullptr);
  EXPECT_NE(why.find("no kernel 'other'"), std::string::npos) << why;
}

}  // namespace

namespace {

// A shared load that the compiler moved above the barrier its value depends
// on (what an asm without a "memory" clobber allows): the executor runs the
// moved stream as written and the engine reports it; in order, the same
// kernel is clean and exchanges the values.
TEST(PtxToy, SharedLoadMovedAcrossABarrierIsARace) {
  // Three statements whose order is the whole difference between the two kernels. Keeping them
  // apart lets both versions share the address computation.
  const char* store = "st.shared.u32 [%r6], %r5;";
  const char* barrier = "bar.sync 0;";
  const char* load = "ld.shared.u32 %r4, [%r7];";
  for (bool moved : {false, true}) {
    // Thread t writes t to word t and reads word 63 - t, so each value comes from another thread
    // and must have crossed the barrier: thread 0 reads what thread 63 wrote. The array's 256
    // bytes are one word for each of the 64 threads. The tail moves %rd0 to the thread's own
    // result slot.
    const std::string body = std::string(R"(
	.shared .align 4 .b8 s[256];
	mov.u32 %r5, %tid.x;
	shl.b32 %r6, %r5, 2;
	mov.u32 %r7, s;
	add.s32 %r6, %r6, %r7;
	mov.u32 %r1, 63;
	sub.s32 %r1, %r1, %r5;
	shl.b32 %r1, %r1, 2;
	add.s32 %r7, %r7, %r1;
	)") + store + "\n\t" + (moved ? load : barrier) + "\n\t" + (moved ? barrier : load) + R"(
	mul.wide.u32 %rd5, %r5, 8;
	add.s64 %rd0, %rd0, %rd5;
)";
    std::string why;
    auto k = ptx::load_kernel(kernel_text(body, 'r'), "toy.ptx", "k", why);
    ASSERT_NE(k, nullptr) << why;
    std::uint64_t out[64] = {};
    Record rec{out, 0, 0, 0};
    const int e = run(*k, &rec, 64);
    if (!moved) {
      ASSERT_EQ(e, emu::Success) << emu::last_diagnostic();
      // In order, thread i receives its mirror thread's number, so slot 0 holds 63 and slot 63
      // holds 0.
      for (int i = 0; i < 64; ++i) EXPECT_EQ(out[i], std::uint64_t(63 - i));
    } else {
      // In ascending thread order thread 0 reads before thread 63 writes:
      // an uninitialised read; in other orders a read-after-write race.
      EXPECT_NE(e, emu::Success);
      const std::string d = emu::last_diagnostic();
      EXPECT_TRUE(d.find("uninitialised shared read") != std::string::npos || d.find("race") != std::string::npos) << d;
      EXPECT_NE(d.find("toy.ptx:"), std::string::npos) << d;
    }
  }
  emu::reset_device();
}

}  // namespace

// The bf16 widening of e4m3 codes, both sides over every code in every byte
// position: the shipped PTX text (ptx_e4m3.h) run by the executor, and the
// emulated primitive the kernels call on the CPU, bit for bit, against the
// code's value (CUTLASS's host conversion); the NaN codes give +480 / -480.
// The fp16 primitive keeps the NaN codes NaN.
TEST(PtxE4m3Widening, BothSidesGiveEveryCodesValue) {
  // The text is written for inline assembly, where %0 and %1 are the outputs and %2 is the input.
  // It has to be given real registers before the loader can read it: the outputs become %r4 and
  // %r5, and the input becomes %r1, which holds the low half of the record's a.
  std::string body = VELMAR_PTX_WIDEN_E4M3X4_BF16;
  for (const auto& [from, to] : {std::pair{"%0", "%r4"}, {"%1", "%r5"}, {"%2", "%r1"}}) {
    // The search starts again from the front after each replacement. It ends because a name such
    // as %r1 contains none of the searched pairs: an r follows its percent sign.
    for (std::size_t at; (at = body.find(from)) != std::string::npos;) body.replace(at, 2, to);
  }
  // Packs both halves into one 64-bit result with %r4 in the low word, so the value of input byte
  // b ends up in bits 16 b to 16 b + 15 of `out`.
  body += "mov.b64 %rd4, {%r4, %r5};";
  std::string why;
  auto k = ptx::load_kernel(kernel_text(body, 'd'), "widen.ptx", "k", why);
  ASSERT_NE(k, nullptr) << why;
  // The two NaN codes, 0x7F and 0xFF, are handled before the conversion because the widening gives
  // them a finite value: 0x43F0 is 480 as bf16, and 0xC3F0 is the same with the sign set.
  const auto want = [](uint8_t code) -> uint16_t {
    if ((code & 0x7F) == 0x7F) return code & 0x80 ? 0xC3F0 : 0x43F0;  // -480 / +480
    return cutlass::bfloat16_t(float(cutlass::float_e4m3_t::bitcast(code))).raw();
  };
  for (int c = 0; c < 256; ++c) {
    uint32_t word = 0;  // code c + 64 k in byte k: every code meets every position
    // For c = 1 the bytes are 0x01, 0x41, 0x81 and 0xC1, lowest first, so the word is 0xC1814101.
    // Over the 256 values of c each byte position passes through each code once.
    for (int b = 0; b < 4; ++b) word |= static_cast<uint32_t>((c + 64 * b) & 0xFF) << (8 * b);
    std::uint64_t out = 0;
    Record rec{&out, word, 0, 0};
    ASSERT_EQ(run(*k, &rec), emu::Success) << emu::last_diagnostic();
    uint32_t lo = 0, hi = 0;
    // The CPU primitive returns two words where the kernel returns one 64-bit value. They are
    // joined below with `lo` at the bottom, so the same shift by 16 b picks out the same code's
    // result on both sides.
    velmar::dev::widen_e4m3x4<cutlass::bfloat16_t>(word, lo, hi);
    uint32_t hlo = 0, hhi = 0;
    velmar::dev::widen_e4m3x4<cutlass::half_t>(word, hlo, hhi);
    const uint64_t emulated = lo | (static_cast<uint64_t>(hi) << 32);
    const uint64_t halves = hlo | (static_cast<uint64_t>(hhi) << 32);
    for (int b = 0; b < 4; ++b) {
      const uint8_t code = static_cast<uint8_t>(word >> (8 * b));
      EXPECT_EQ(static_cast<uint16_t>(out >> (16 * b)), want(code)) << "PTX, code 0x" << std::hex << int(code);
      EXPECT_EQ(static_cast<uint16_t>(emulated >> (16 * b)), want(code)) << "emulated, code 0x" << std::hex
                                                                         << int(code);
      const cutlass::half_t h = cutlass::half_t::bitcast(static_cast<uint16_t>(halves >> (16 * b)));
      // For fp16 a NaN is checked with isnan and not by its bits, since it is enough here that the
      // value stays NaN; the other codes are compared bit for bit.
      if ((code & 0x7F) == 0x7F) {
        EXPECT_TRUE(std::isnan(float(h))) << "fp16, code 0x" << std::hex << int(code);
      } else {
        EXPECT_EQ(h.raw(), cutlass::half_t(float(cutlass::float_e4m3_t::bitcast(code))).raw())
            << "fp16, code 0x" << std::hex << int(code);
      }
    }
  }
}

namespace {
// Shared by the test below and by conformance_rows, so the form counted as covered is the text
// that was actually run.
const char kBf16x2Body[] = "mul.rn.bf16x2 %r4, %r1, %r2;";
}  // namespace

// mul.rn.bf16x2 keeps subnormal inputs and results and rounds once to even.
TEST(PtxE4m3Widening, Bf16x2MultiplyKeepsSubnormals) {
  struct Case { uint32_t a, b, expect; const char* what; };
  // Each operand packs two bf16 values that are multiplied separately. In the third case the high
  // half is 3 units of the smallest subnormal times 0.5, which is 1.5 units and goes to the even
  // 2; the low half is (1 + 2^-7)^2 = 1 + 2^-6 + 2^-14, whose last term is below half a unit and
  // drops out, leaving 0x3F82.
  const Case cases[] = {
      {0x00010001, 0x7B807B80, 0x39003900, "the smallest subnormal times 2^120 is 2^-13"},
      {0x80404000, 0x3F803F80, 0x80404000, "a subnormal and 2 times one"},
      {0x00033F81, 0x3F003F81, 0x00023F82, "halving 3 ulp ties to even; (1+2^-7)^2 rounds to 1+2^-6"},
      {0x7F7F0080, 0x40003F00, 0x7F800040, "overflow to infinity; a normal halved into the subnormals"},
  };
  std::string why;
  // One loaded kernel serves the four cases; the operands come from the record at run time, so
  // nothing has to be parsed again.
  auto k = ptx::load_kernel(kernel_text(kBf16x2Body, 'r'), "mul.ptx", "k", why);
  ASSERT_NE(k, nullptr) << why;
  for (const Case& c : cases) {
    std::uint64_t out = 0;
    Record rec{&out, c.a, c.b, 0};
    ASSERT_EQ(run(*k, &rec), emu::Success) << emu::last_diagnostic();
    EXPECT_EQ(out, c.expect) << c.what << std::hex << ": got 0x" << out;
  }
}

namespace {
// Declared ahead because the module test uses it and the definition is further down, in the same
// unnamed namespace.
std::map<std::string, int> opcode_forms(const std::string& text);
}  // namespace

// Every kernel in the PTX of the sm90 build loads (whatever instances the
// module holds): each form it uses is one the executor implements. The
// kernels' instructions are as many as the uses of opcode_forms counts in
// their files, so the forms test below sees every instruction the kernels run.
TEST(PtxModule, EveryKernelOfTheBuildLoads) {
  const std::string dir = ptx::ptx_dir();
  DIR* d = ::opendir(dir.c_str());
  // A tree without the sm90 build has no such directory, and the test is then skipped. If the
  // directory exists but holds no kernel, the check at the end fails instead.
  if (d == nullptr) GTEST_SKIP() << "no PTX of the sm90 build in '" << dir << "'";
  std::vector<std::string> files;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    // The length test keeps the position from wrapping below zero for short names and also leaves
    // out a file called just ".ptx".
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".ptx") == 0) files.push_back(dir + "/" + n);
  }
  ::closedir(d);
  // Counts the entries found, also those whose load failed, so that a directory without a single
  // kernel is noticed at the end.
  int loaded = 0;
  for (const std::string& f : files) {
    std::ifstream in(f);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Two independent counts of the same file: what the loader decoded, summed over its kernels,
    // and what the text scan in opcode_forms finds. If they agree, the scan has neither missed an
    // instruction nor taken some other text for one.
    std::size_t decoded = 0, counted = 0;
    // The marker with its trailing space has 7 characters; the kernel's name starts after it and
    // runs up to the opening bracket, so ".entry k(" gives "k". The next search continues behind
    // the marker.
    for (std::size_t p = text.find(".entry "); p != std::string::npos; p = text.find(".entry ", p + 7)) {
      const std::size_t a = p + 7, b = text.find('(', a);
      const std::string entry = text.substr(a, b - a);
      std::string why;
      auto k = ptx::load_kernel(text, f, entry, why);
      EXPECT_NE(k, nullptr) << why;
      // A kernel that does not load adds nothing here, so its file fails the count below as well.
      // The loop still goes on, and one run reports the refused kernels of all files.
      if (k != nullptr) decoded += ptx::instruction_count(*k);
      ++loaded;
    }
    for (const auto& [form, uses] : opcode_forms(text)) counted += static_cast<std::size_t>(uses);
    EXPECT_EQ(counted, decoded) << "opcode_forms and the loader count the instructions of " << f << " apart";
  }
  EXPECT_GT(loaded, 0) << "no kernel in " << dir;
}

namespace {

// stmatrix.x4 over a warp, by the ISA's fragment layout: register i of lane
// t holds row t / 4, columns 2 (t % 4) and 2 (t % 4) + 1 of matrix i, and
// lane t names row t % 8 of matrix t / 8 (here the 16 bytes at 16 t of the
// dynamic window). Register i of lane t holds the halves (i, t, 0) and
// (i, t, 1) as i << 12 | t << 4 | column bit; each lane copies its row to
// the tensor at 16 t.
const char kStmatrixBody[] = R"(
	mov.u32 %r5, %laneid;
	shl.b32 %r7, %r5, 4;
	mov.u32 %r6, dsmem;
	add.s32 %r6, %r6, %r7;
	mul.lo.s32 %r0, %r7, 65537;
	add.s32 %r0, %r0, 65536;
	add.s32 %r1, %r0, 268439552;
	add.s32 %r2, %r1, 268439552;
	add.s32 %r3, %r2, 268439552;
	stmatrix.sync.aligned.x4.m8n8.shared.b16 [%r6], {%r0, %r1, %r2, %r3};
	bar.warp.sync -1;
	ld.shared.v4.b32 {%r0, %r1, %r2, %r3}, [%r6];
	mul.wide.u32 %rd5, %r5, 16;
	add.s64 %rd5, %rd1, %rd5;
	st.global.v4.u32 [%rd5], {%r0, %r1, %r2, %r3};
	mov.u32 %r4, 0;
	mul.wide.u32 %rd5, %r5, 8;
	add.s64 %rd0, %rd0, %rd5;
)";

// In the body, 16 t times 65537 puts t << 4 into both halves of %r0, and adding 65536 sets the
// column bit of the upper half. Each further register adds 268439552, which is 0x10001000 and
// raises the matrix number in both halves by one. Each value thus tells which lane, register and
// half it came from.
TEST(PtxStmatrix, LanesFragmentsLandAsTheRowsTheyName) {
  std::string why;
  auto k = ptx::load_kernel(kernel_text(kStmatrixBody, 'r', ".extern .shared .align 16 .b8 dsmem[];"), "stmatrix.ptx",
                            "k", why);
  ASSERT_NE(k, nullptr) << why;
  // One row of four words per lane. The kernel writes it with a v4 store at 16 t, which needs the
  // 16-byte alignment.
  alignas(16) std::uint32_t rows[32][4] = {};
  std::uint64_t out[32] = {};
  Record rec{out, reinterpret_cast<std::uint64_t>(rows), 0, 0};
  emu::reset_device();
  // The 512 bytes of dynamic shared memory are 32 lanes with a 16-byte row each, and the 32
  // threads form the single full warp whose lanes together supply the matrices.
  emu::launch(nullptr, "ptx_stmatrix", emu::dim3_t{1, 1, 1}, emu::dim3_t{32, 1, 1}, 512, nullptr,
              [&] { ptx::run_thread(*k, reinterpret_cast<const unsigned char*>(&rec)); });
  ASSERT_EQ(emu::get_last_error(), emu::Success) << emu::last_diagnostic();
  emu::reset_device();
  for (int t = 0; t < 32; ++t) {
    // Lane 13 named row 5 of matrix 1. Its word 2 has to come from register 1 of lane 4 * 5 + 2 =
    // 22, so the low half is 0x1000 | 22 << 4 = 0x1160 and the word is 0x11611160.
    const int m = t / 8, r = t % 8;
    for (int w = 0; w < 4; ++w) {  // columns 2w, 2w + 1 of row r of matrix m: register m of lane 4r + w
      const std::uint32_t lo = static_cast<std::uint32_t>(m << 12 | (4 * r + w) << 4);
      EXPECT_EQ(rows[t][w], lo | (lo | 1) << 16) << "matrix " << m << " row " << r << " columns " << 2 * w;
    }
  }
}

}  // namespace

namespace {

// Named barriers with a thread count across two warps: warp 0 writes its
// lanes' words of a shared array and runs `producer`, warp 1 runs
// `consumer` and then reads warp 0's words. Each thread stores what it
// read (warp 0: 0).
struct BarrierRow {
  // Read by the coverage test as well, which looks for the words bar.arrive and bar.sync in it.
  // The test's own name uses the row index.
  const char* form;
  const char* producer;
  const char* consumer;
  const char* fault;  // what the report says, or nullptr
};

// In the first row 32 arrivals and 32 waiting threads add up to the 64 that the barrier asks for.
// In the second the producers' count of 32 is met by the producers alone, so the 32 consumers wait
// for 64 arrivals of which just their own ever come, and the engine reports the deadlock.
const BarrierRow kBarrierRows[] = {
    {"bar.arrive and bar.sync of 64 threads order warp 0's stores before warp 1's loads", "bar.arrive 1, 64;",
     "bar.sync 1, 64;", nullptr},
    // An arrival of 32 completes barrier 1 by itself; the bar.sync of 64 then waits for a second generation.
    {"bar.arrive of 32 beside a bar.sync of 64 leaves the bar.sync waiting", "bar.arrive 1, 32;", "bar.sync 1, 64;",
     "deadlock"},
};

// Thread 5 stores 105 at byte 20 of the array, and thread 37 in the other warp computes the same
// address from 37 - 32 = 5. The producers leave %r4 at 0 and jump over the load; both paths meet
// at DONE, where each thread moves to its own result slot. The array has 128 bytes, one word for
// each lane of warp 0.
std::string barrier_body(const BarrierRow& row) {
  return std::string(R"(
	.shared .align 4 .b8 s[128];
	mov.u32 %r5, %tid.x;
	mov.u32 %r7, s;
	mov.u32 %r4, 0;
	setp.lt.u32 %p1, %r5, 32;
	@!%p1 bra CONSUMER;
	shl.b32 %r6, %r5, 2;
	add.s32 %r6, %r6, %r7;
	add.s32 %r1, %r5, 100;
	st.shared.u32 [%r6], %r1;
	)") + row.producer + R"(
	bra.uni DONE;
CONSUMER:
	)" + row.consumer + R"(
	sub.s32 %r6, %r5, 32;
	shl.b32 %r6, %r6, 2;
	add.s32 %r6, %r6, %r7;
	ld.shared.u32 %r4, [%r6];
DONE:
	mul.wide.u32 %rd5, %r5, 8;
	add.s64 %rd0, %rd0, %rd5;
)";
}

class PtxBarrier : public ::testing::TestWithParam<BarrierRow> {};

TEST_P(PtxBarrier, CountedBarriersOrderTheWarps) {
  const BarrierRow& row = GetParam();
  std::string why;
  auto k = ptx::load_kernel(kernel_text(barrier_body(row), 'r'), "barrier.ptx", "k", why);
  ASSERT_NE(k, nullptr) << why;
  std::uint64_t out[64] = {};
  Record rec{out, 0, 0, 0};
  const int err = run(*k, &rec, 64);
  // Copied before the reset so that the deadlock report is still at hand for the check below.
  const std::string d = emu::last_diagnostic();
  emu::reset_device();
  if (row.fault != nullptr) {
    EXPECT_NE(err, emu::Success) << row.form;
    EXPECT_NE(d.find(row.fault), std::string::npos) << d;
    return;
  }
  ASSERT_EQ(err, emu::Success) << d;
  // Thread 32 reads what thread 0 wrote, 100, and thread 63 reads 131 from thread 31. Without the
  // ordering the loads could run before the stores.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(out[i], i < 32 ? 0u : std::uint64_t(i - 32 + 100)) << "thread " << i;
}

INSTANTIATE_TEST_SUITE_P(Table, PtxBarrier, ::testing::ValuesIn(kBarrierRows),
                         [](const auto& info) { return std::to_string(info.index); });

// The opcode forms of PTX text: each instruction's opcode with all its
// qualifiers and types (its guard and labels dropped), and its uses.
// Whole-line directives (.loc, .file, declarations without ';') and the
// .section blocks of debug information hold no instruction.
std::map<std::string, int> opcode_forms(const std::string& text) {
  // Works in two passes: the first copies the lines that can hold an instruction into `s`, the
  // second cuts `s` into statements and takes the opcode of each. Cutting by statement is needed
  // because one line may hold several and one may span lines.
  std::string s;
  bool in_section = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t e = text.find('\n', i);
    if (e == std::string::npos) e = text.size();
    std::string line = text.substr(i, e - i);
    i = e + 1;
    // Comments go first, so a semicolon or an opcode inside one is not counted and does not make a
    // directive line look like a statement.
    line = line.substr(0, line.find("//"));
    const std::size_t a = line.find_first_not_of(" \t");
    if (a == std::string::npos) continue;
    // Inside a section lines are dropped until one starts with a closing brace, and that line is
    // dropped as well. The opening brace may therefore stand on the .section line or on the next.
    if (in_section) { in_section = line[a] != '}'; continue; }
    if (line.compare(a, 8, ".section") == 0) { in_section = true; continue; }
    // A line that starts with a dot but has a semicolon is kept, because instructions may follow
    // the declaration on it, as in ".shared .align 16 .b8 sbuf[32]; mov.u32 %r5, sbuf;". The
    // second pass then drops the declaration alone.
    if (line[a] == '.' && line.find(';') == std::string::npos) continue;
    s += line + '\n';
  }
  std::map<std::string, int> forms;
  std::size_t a = 0;
  // The loop runs one step past the end so that a last statement without a semicolon is still
  // taken. Braces also cut operand lists: "mov.b64 {%r5, %r6}, %rd1;" falls into "mov.b64 ", "%r5,
  // %r6" and ", %rd1", of which just the first begins with an opcode.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != ';' && s[i] != '{' && s[i] != '}') continue;
    std::string st = s.substr(a, i - a);
    a = i + 1;
    // Repeats because several labels may precede one instruction. A label is a run of letters,
    // digits, _ and $ directly followed by a colon; an opcode such as
    // cp.async.cg.shared.global.L2::128B stops the run at its first dot, so its double colon is
    // not taken for a label.
    for (;;) {  // labels before the instruction
      const std::size_t b = st.find_first_not_of(" \t\n");
      if (b == std::string::npos) { st.clear(); break; }
      st = st.substr(b);
      std::size_t c = 0;
      while (c < st.size() && (std::isalnum(static_cast<unsigned char>(st[c])) || st[c] == '_' || st[c] == '$')) ++c;
      if (c == 0 || c == st.size() || st[c] != ':') break;
      st = st.substr(c + 1);
    }
    // What starts with a dot at this point is a declaration that shared its line with something
    // else; an empty text is what remains between two separators or after a final label.
    if (st.empty() || st[0] == '.') continue;
    // A guard such as @!%p1 is one word, so the instruction starts at the next word and "@%p3 bra
    // L1" counts as bra.
    if (st[0] == '@') {
      const std::size_t w = st.find_first_of(" \t\n");
      if (w == std::string::npos) continue;
      st = st.substr(st.find_first_not_of(" \t\n", w));
    }
    const std::string op = st.substr(0, st.find_first_of(" \t\n"));
    // The leftovers of cut operand lists begin with a percent sign, a comma or a bracket and are
    // turned away here. The test for an empty text comes first and protects the access to op[0].
    bool ok = !op.empty() && std::islower(static_cast<unsigned char>(op[0]));
    // The colon has to be allowed for the qualifiers L2::128B and shared::cta; without it those
    // two forms would vanish from both the build's list and the rows'.
    for (char c : op) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == ':');
    if (ok) ++forms[op];
  }
  return forms;
}

// Every conformance row: what it covers and its body.
std::vector<std::pair<std::string, std::string>> conformance_rows() {
  // Takes the texts from the tables and helpers the tests themselves run, so coverage cannot be
  // claimed for a body that differs from the tested one. Tests outside the tables have to be added
  // by hand below, each with a name that spells its opcode.
  std::vector<std::pair<std::string, std::string>> rows;
  for (const Row& r : kRows) rows.emplace_back(r.form, r.body);
  for (const MemRow& r : kMemRows) rows.emplace_back(r.form, r.body);
  for (const BarrierRow& r : kBarrierRows) rows.emplace_back(r.form, barrier_body(r));
  // The mode names repeat those in PtxWarp.ShuffleModes and have to be kept in step with them. The
  // name includes the .b32 type because a form is the opcode with its full set of qualifiers.
  for (const char* mode : {"bfly", "idx", "down", "up"}) {
    rows.emplace_back(std::string("bar.warp.sync and shfl.sync.") + mode + ".b32 across a warp", shuffle_body(mode));
  }
  rows.emplace_back("mul.rn.bf16x2 keeps subnormals", kBf16x2Body);
  rows.emplace_back("trap fails the grid", "trap;");
  rows.emplace_back("stmatrix.sync.aligned.x4.m8n8.shared.b16 lands each lane's fragments in the rows named", kStmatrixBody);
  return rows;
}

// Forms of the build without a row of their own. Each is a warpgroup MMA or
// only observable through one: a row would need a warpgroup of 128 threads,
// operand tiles laid out in shared memory by the kernel's swizzle and their
// descriptors, i.e. the kernel itself. Their products, group and proxy rules
// are the engine's models, checked by Sm90Wgmma.* and Sm90Proxy.* in
// test_sm90_device.cpp; the executor's part (descriptors decoded from the
// registers, accumulators staged until the wait) runs in the end-to-end
// tables of tests/py/test_ptx_executor.py, whose scratch edits (a wrong
// descriptor swizzle bit, an accumulator touched in flight) fail there.
const std::pair<const char*, const char*> kNoOwnRow[] = {
    {"wgmma.mma_async.sync.aligned.m64n64k16.f32.bf16.bf16",
     "SS MMA of a warpgroup: both operands are shared tiles named by descriptors"},
    {"wgmma.mma_async.sync.aligned.m64n64k16.f32.f16.f16", "as the bf16 SS form; the type selects the model's element"},
    {"wgmma.mma_async.sync.aligned.m64n256k16.f32.bf16.bf16",
     "RS MMA of a warpgroup: A from 4 registers of each of the 128 threads, B a shared tile by descriptor"},
    {"wgmma.mma_async.sync.aligned.m64n256k16.f32.f16.f16", "as the bf16 RS form; the type selects the model's element"},
    {"wgmma.fence.sync.aligned", "orders register accesses before an MMA: nothing to observe without one"},
    {"wgmma.commit_group.sync.aligned", "closes a group of MMAs: observable only through an MMA and its wait"},
    {"wgmma.wait_group.sync.aligned", "completes groups of MMAs: observable only through an MMA"},
    {"fence.proxy.async.shared::cta", "orders generic shared stores before async-proxy reads, which only an MMA makes here"},
};

// A row covers a form when its name spells the form and its body runs it.
// Fails naming each form of the build's PTX without a row of its own and
// without an entry above (a form a kernel change makes nvcc emit), and each
// entry above the build no longer has or a row now covers. With
// VELMAR_PTX_FORMS_TABLE set, prints every form, its uses and its rows.
TEST(PtxForms, EveryFormOfTheBuildHasItsOwnRow) {
  const std::string dir = ptx::ptx_dir();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) GTEST_SKIP() << "no PTX of the sm90 build in '" << dir << "'";
  // Summed over the files, so a form is listed once with its total uses. The file kept is the
  // first one met in directory order, which is unspecified.
  std::map<std::string, std::pair<int, std::string>> build;  // form -> uses, a file using it
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n.size() <= 4 || n.compare(n.size() - 4, 4, ".ptx") != 0) continue;
    std::ifstream in(dir + "/" + n);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& [form, uses] : opcode_forms(text)) {
      auto& b = build[form];
      if (b.second.empty()) b.second = n;
      b.first += uses;
    }
  }
  ::closedir(d);
  // Without an instruction to look at, the checks for missing rows would pass trivially, so this
  // ends the test.
  ASSERT_FALSE(build.empty()) << "no instruction in the PTX of " << dir;
  std::map<std::string, std::vector<std::string>> covered;  // form -> rows
  for (const auto& [name, body] : conformance_rows()) {
    const auto ran = opcode_forms(body);
    // The name is cut at spaces and commas, and the extra step at the end handles the last word. A
    // word counts if the body runs it as an opcode: "shr.s32 by 40 fills the sign" covers shr.s32,
    // while the mov.b32 that many bodies need as a helper stays uncovered until a name spells it.
    std::string word;
    for (std::size_t i = 0; i <= name.size(); ++i) {
      if (i < name.size() && name[i] != ' ' && name[i] != ',') { word += name[i]; continue; }
      if (ran.count(word)) covered[word].push_back(name);
      word.clear();
    }
  }
  // A copy of the table as a map, for lookup by form. Its text is the reason printed in the forms
  // table.
  std::map<std::string, std::string> exempt(std::begin(kNoOwnRow), std::end(kNoOwnRow));
  int own = 0;
  for (const auto& [form, b] : build) {
    const bool has_row = covered.count(form) != 0;
    own += has_row;
    // These failures do not end the test, so a single run lists the complete set of forms that
    // lack a row.
    if (!has_row && !exempt.count(form)) {
      ADD_FAILURE() << "the build's form " << form << " (" << b.first << " uses, first in " << b.second
                    << ") has no conformance row of its own";
    }
    if (has_row && exempt.count(form)) ADD_FAILURE() << form << " has a row now: drop its entry from kNoOwnRow";
  }
  // The reverse check keeps the exemption list from growing stale: an entry for a form the build
  // has dropped fails just as a missing row does.
  for (const auto& [form, why] : exempt) {
    if (!build.count(form)) ADD_FAILURE() << "kNoOwnRow names " << form << ", which the build no longer has";
  }
  // Printing comes after the checks. Looking up a form that has neither a row nor an exemption
  // adds an empty entry to the map, which no longer matters here, and that form is then shown with
  // "(no row)" and no reason.
  if (std::getenv("VELMAR_PTX_FORMS_TABLE") != nullptr) {
    for (const auto& [form, b] : build) {
      std::printf("%-56s %6d  %s\n", form.c_str(), b.first,
                  covered.count(form) ? covered[form].front().c_str() : ("(no row) " + exempt[form]).c_str());
    }
  }
  // `own` counts a subset of the forms in `build`, so the subtraction cannot wrap even though it
  // is done in an unsigned type.
  std::printf("%zu opcode forms in the build's PTX: %d with a row of their own, %zu without (kNoOwnRow)\n",
              build.size(), own, build.size() - own);
}

}  // namespace
