// sm_90a feature models of the device emulator: asynchronous copies, the
// generic/async proxy rule, warpgroup MMA with real shared-memory matrix
// descriptors, stmatrix, and the approximate base-2 exp/log.
//
// Two layers:
//   * pure functions (namespace velmar::emu::sm90, "layout" and "math"
//     sections): descriptor encode/decode, the 128-byte swizzle, the register
//     fragment maps, the MMA arithmetic on a given shared window. They need no
//     launch and are what the conformance tests compare with CuTe.
//   * device functions ("device" section): called by emulated kernel threads
//     from inside a launch; they keep per-thread and per-block state through
//     the emulator core (thread_state/block_state/collective).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "velmar_emu/device.h"

namespace velmar::emu::sm90 {

// ============================================================================
// layout: descriptors, swizzle, fragment maps
// ============================================================================

// 16-bit element types of the products.
enum class Elem { BF16, F16 };

// Operand major-ness, as the transpose immediates of wgmma (0 = K, 1 = MN).
enum class Major { K, MN };

// Fields of a 64-bit shared-memory matrix descriptor, decoded as the PTX table
// lays them out (bits 0-13 start>>4, 16-29 LBO>>4, 32-45 SBO>>4, 49-51 base
// offset, 62-63 layout type). `reserved` holds every bit outside those fields
// (14-15, 30-31, 46-48, 52-61).
struct SmemDesc {
  uint32_t start;        // bytes
  uint32_t lbo;          // bytes
  uint32_t sbo;          // bytes
  uint32_t base_offset;  // 3 bits
  uint32_t layout_type;  // 0 none/interleave, 1 SW128, 2 SW64, 3 SW32
  uint64_t reserved;     // nonzero bits outside the fields
};
SmemDesc decode_desc(uint64_t desc);

// 128-byte swizzle of a shared byte address: bits [4,7) ^= bits [7,10).
constexpr uint32_t swizzle128(uint32_t addr) { return addr ^ ((addr & 0x380u) >> 3); }

// Checks a descriptor against what the emulator models for a k16 operand of
// `rows` rows (M or N) with the given major-ness: SW128, base_offset 0, no
// reserved bits, a start on a K-block of a 1024-aligned pattern (K-major:
// start % 1024 in {0, 32, 64, 96}; MN-major: start % 1024 == 0), SBO (and,
// for MN-major, LBO) a multiple of 1024, and the whole footprint inside
// [0, window_bytes). Returns the empty string when accepted, else a diagnostic.
std::string check_desc(uint64_t desc, Major major, int rows, std::size_t window_bytes);

// Physical shared byte address of element (r, k) of a k16 operand (r = row of
// A or column of B, k in [0,16)) under an accepted SW128 descriptor:
//   K-major : L = start + 128*(r%8) + SBO*(r/8) + 2*k
//   MN-major: L = start + 2*(r%64) + LBO*(r/64) + 128*(k%8) + SBO*(k/8)
// then swizzle128(L) (the XOR uses absolute address bits).
uint32_t operand_addr(const SmemDesc& d, Major major, int r, int k);

// Accumulator fragment of m64nNk16 (f32): register v of warpgroup thread t.
constexpr int accum_row(int t, int v) { return 16 * (t / 32) + (t % 32) / 4 + 8 * ((v >> 1) & 1); }
constexpr int accum_col(int t, int v) { return 8 * (v >> 2) + 2 * (t % 4) + (v & 1); }
// RS A fragment (64x16, 16-bit): element v in [0,8) of thread t, stored in
// register v/2, low half for even v.
constexpr int afrag_row(int t, int v) { return accum_row(t, v); }
constexpr int afrag_col(int t, int v) { return accum_col(t, v); }

// stmatrix m8n8.x4 (non-trans, b16): register j of lane t carries matrix j;
// its low half goes to row t/4, column 2*(t%4), its high half to column
// 2*(t%4)+1 of that row. The row's address is supplied by lane 8*j + t/4.
constexpr int stsm_addr_lane(int t, int j) { return 8 * j + t / 4; }
constexpr int stsm_byte_in_row(int t) { return 4 * (t % 4); }

// ============================================================================
// math: MMA arithmetic and fast functions (pure)
// ============================================================================

// 16-bit element to float (bf16: exact widening; f16: exact, subnormals kept).
float elem_to_float(Elem e, uint16_t bits);

// Dense operands of one m64nNk16 product: A[64][16] (m, k) and Bt[16][N]
// (k, n), gathered from shared memory; D[64][N] accumulators (m, n).
// D = A*B (+ D when accumulate); products exact in f32, f32 accumulation.
void mma_dense(const float* A, const float* Bt, float* D, int n, bool accumulate);
// Gathers a k16 operand through its descriptor from `window` into dense
// floats: for Major::K rows of the operand become rows of `out` when
// `transpose_out` is false (out[r*16 + k]) or columns when true
// (out[k*rows + r]); Major::MN likewise. The descriptor must be accepted by
// check_desc.
void gather_operand(const unsigned char* window, uint64_t desc, Major major, int rows, Elem e,
                    bool transpose_out, float* out);
// Scatter/gather of the accumulator fragments of the 128 threads of a
// warpgroup to/from dense D[64][n]. regs[t] points at thread t's n/2 floats.
void gather_accum(float* const* regs, int n, float* D);
void scatter_accum(const float* D, int n, float* const* regs);
// RS A fragments of the 128 threads (4 packed registers each) to dense A[64][16].
void gather_afrag(const uint32_t* const* regs, Elem e, float* A);

// ex2.approx.ftz.f32 and lg2.approx.ftz.f32: computed in double, rounded to
// f32, with the special values of the PTX table and flush-to-zero of
// subnormal inputs and results.
float exp2_approx(float x);
float log2_approx(float x);

// Two e4m3 values (byte 0 in the low half of the result) widened to e, the
// packed result of cvt.rn.f16x2.e4m3x2 (F16) or of that followed by the exact
// f16 -> f32 -> bf16 conversions (BF16). Every e4m3 value is exact in both;
// the NaN codes 0x7F and 0xFF give the canonical NaN 0x7FFF.
uint32_t cvt_e4m3x2(Elem e, uint16_t bits);

// ============================================================================
// device: called by emulated kernel threads inside a launch
// ============================================================================

// cp.async.cg.shared.global [dst], [src], 16, src_bytes. One thread. Copies
// src_bytes (0..16) from src and zero-fills the rest of the 16 bytes; reads no
// source byte beyond src_bytes. The bytes land in shared memory when the
// thread waits for the copy's group (under a seeded schedule: at the issue
// or one of the thread's next scheduling points before that); until the
// wait any access to them is a fault, and the copy counts as written by the
// thread at its wait. dst and src must be 16-byte aligned.
void cp_async_16(uint32_t dst, const void* src, int src_bytes, SrcLoc at = SrcLoc::here());
// cp.async.commit_group. One thread: closes a group of its uncommitted copies.
void cp_async_commit();
// cp.async.wait_group n: completes all but the n newest committed groups of
// the thread; uncommitted copies stay pending.
void cp_async_wait_group(int n, SrcLoc at = SrcLoc::here());
// cp.async.wait_all: commit_group + wait_group 0.
void cp_async_wait_all(SrcLoc at = SrcLoc::here());

// fence.proxy.async.shared::cta. One thread: its completed generic-proxy
// writes to shared memory become visible to later async-proxy reads (wgmma).
void fence_proxy_async_shared(SrcLoc at = SrcLoc::here());

// Generic-proxy shared stores and loads through the interface (tracked by the
// proxy rule). bytes in {4, 8, 16}, address aligned to bytes.
void st_shared(uint32_t addr, const void* data, int bytes, SrcLoc at = SrcLoc::here());
void ld_shared(uint32_t addr, void* data, int bytes, SrcLoc at = SrcLoc::here());

// wgmma.fence / commit_group / wait_group n. All 128 threads of a warpgroup,
// with the same n. The wait orders only the calling thread with the MMAs it
// completes (on the GPU, only the issuing warp): it orders no two threads.
// The fence also marks where the thread's accumulator and A registers must
// stop changing: registers an MMA issued after it uses must hold what they
// held at the fence (the PTX rule that a register access by another
// instruction is followed by a wgmma.fence before the MMA that uses them).
void wgmma_fence(SrcLoc at = SrcLoc::here());
void wgmma_commit();
void wgmma_wait(int n, SrcLoc at = SrcLoc::here());
// wgmma.mma_async m64n64k16 f32 (A, B K-major SW128 in shared memory) and
// m64n256k16 f32 (A from registers, B MN-major SW128). All 128 threads of a
// warpgroup, each with its own accumulator registers. The shared operands
// are checked when the last thread of the warpgroup issues (every byte
// written in the block, every generic write to them happening before the
// issue and followed, in its writer, by a fence.proxy.async that happens
// before the issue) and count as read until a wait completes the MMA's
// group; the product is performed when its group is waited for, from the
// operands as they are then (under a seeded schedule: as they were at the
// issue or at one of the last issuer's next scheduling points).
// RS: `a` is the thread's A fragment storage, read at an unknown moment up
// to the wait: it must live and keep its bytes until the wait completing
// the MMA (checked there and at each later wgmma issue of the thread).
void wgmma_m64n64k16_ss(Elem e, uint64_t desc_a, uint64_t desc_b, float* d, bool accumulate,
                        SrcLoc at = SrcLoc::here());
void wgmma_m64n256k16_rs(Elem e, const uint32_t* a, uint64_t desc_b, float* d, bool accumulate,
                         SrcLoc at = SrcLoc::here());

// stmatrix.sync.aligned.m8n8.x4.shared.b16. All 32 lanes of a warp.
void stmatrix_x4(uint32_t row_addr, uint32_t r0, uint32_t r1, uint32_t r2, uint32_t r3,
                 SrcLoc at = SrcLoc::here());

}  // namespace velmar::emu::sm90
