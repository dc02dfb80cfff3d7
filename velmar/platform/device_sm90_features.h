// sm_90a side of the feature primitives (included by device_sm90.h): CuTe's
// atoms where CuTe has one, otherwise one small PTX wrapper per instruction.
// This file and device_sm90.h are the only places with inline PTX.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include <cute/arch/copy_sm80.hpp>
#include <cute/arch/copy_sm90.hpp>
#include <cute/arch/mma_sm90_desc.hpp>
#include <cute/arch/mma_sm90_gmma.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>
#include <cutlass/arch/barrier.h>
#include <cutlass/numeric_types.h>

#include "velmar/platform/ptx_e4m3.h"

namespace velmar::dev {

// A compiler memory barrier: no memory access is moved across it. Placed on
// both sides of CuTe's asm that orders shared memory for the hardware but
// carries no "memory" clobber, so that a plain C++ shared access stays on its
// side of the copy, commit, wait, fence or stmatrix.
VELMAR_DEVICE void compiler_memory_barrier() { asm volatile("" ::: "memory"); }

// ---- shared-memory stores and loads ----------------------------------------
// One thread. Generic-proxy stores: before a wgmma (async proxy) reads these
// bytes, the storing thread must execute fence_proxy_async_shared() and then
// synchronise with the consumer warpgroup (barrier). Addresses aligned to the
// access size.
VELMAR_DEVICE void st_shared_v4(uint32_t addr, uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
  asm volatile("st.shared.v4.b32 [%0], {%1, %2, %3, %4};\n" ::"r"(addr), "r"(x), "r"(y), "r"(z), "r"(w)
               : "memory");
}
VELMAR_DEVICE void st_shared_v2(uint32_t addr, uint32_t x, uint32_t y) {
  asm volatile("st.shared.v2.b32 [%0], {%1, %2};\n" ::"r"(addr), "r"(x), "r"(y) : "memory");
}
VELMAR_DEVICE void st_shared_v1(uint32_t addr, uint32_t x) {
  asm volatile("st.shared.b32 [%0], %1;\n" ::"r"(addr), "r"(x) : "memory");
}
// One thread. 16- and 8-byte loads; ordered after other threads' stores only
// by a barrier.
VELMAR_DEVICE uint4 ld_shared_v4(uint32_t addr) {
  uint4 v;
  asm volatile("ld.shared.v4.b32 {%0, %1, %2, %3}, [%4];\n"
               : "=r"(v.x), "=r"(v.y), "=r"(v.z), "=r"(v.w)
               : "r"(addr)
               : "memory");
  return v;
}
VELMAR_DEVICE uint2 ld_shared_v2(uint32_t addr) {
  uint2 v;
  asm volatile("ld.shared.v2.b32 {%0, %1}, [%2];\n" : "=r"(v.x), "=r"(v.y) : "r"(addr) : "memory");
  return v;
}

// ---- asynchronous copies ---------------------------------------------------
// One thread: 16 bytes global -> shared (cp.async.cg), both 16-byte aligned.
// The bytes are in shared memory only after this thread's cp_async_wait for
// the copy's group; other threads see them after a barrier that follows it.
VELMAR_DEVICE void cp_async_16(uint32_t smem_dst, const void* gmem_src) {
  compiler_memory_barrier();
  cute::SM80_CP_ASYNC_CACHEGLOBAL<cute::uint128_t>::copy(
      *static_cast<const cute::uint128_t*>(gmem_src),
      *reinterpret_cast<cute::uint128_t*>(__cvta_shared_to_generic(static_cast<size_t>(smem_dst))));
  compiler_memory_barrier();
}
// One thread: copies src_bytes (0..16) and zero-fills the rest of the 16
// destination bytes; no source byte beyond src_bytes is read. CuTe's ZFILL
// atom only passes 0 or 16, so the partial form is written here, with the
// 128-byte L2 prefetch hint of CuTe's cp.async.cg atom.
VELMAR_DEVICE void cp_async_16_zfill(uint32_t smem_dst, const void* gmem_src, int src_bytes) {
  asm volatile("cp.async.cg.shared.global.L2::128B [%0], [%1], 16, %2;\n" ::"r"(smem_dst), "l"(gmem_src),
               "r"(src_bytes)
               : "memory");
}
// One thread: closes a group holding all its uncommitted copies.
VELMAR_DEVICE void cp_async_commit() {
  compiler_memory_barrier();
  cute::cp_async_fence();
  compiler_memory_barrier();
}
// One thread: waits until at most its N newest groups are pending. N == 0 is
// wait_all, which also completes copies not yet committed (CuTe's choice).
template <int N>
VELMAR_DEVICE void cp_async_wait() {
  compiler_memory_barrier();
  cute::cp_async_wait<N>();
  compiler_memory_barrier();
}
// The writing thread, after its generic-proxy shared writes (completed
// cp.async, st_shared_*, stmatrix) and before the barrier that hands them to
// a wgmma: orders them before later async-proxy reads.
VELMAR_DEVICE void fence_proxy_async_shared() {
  compiler_memory_barrier();
  cutlass::arch::fence_view_async_shared();
  compiler_memory_barrier();
}

// ---- warpgroup MMA ---------------------------------------------------------
// All 128 threads of a warpgroup. wgmma_fence orders this thread's earlier
// accumulator/A-register accesses before the following wgmmas; needed before
// the first wgmma and after touching their registers.
VELMAR_DEVICE void wgmma_fence() { cute::warpgroup_arrive(); }
// All 128 threads: closes a group of the uncommitted wgmmas.
VELMAR_DEVICE void wgmma_commit() { cute::warpgroup_commit_batch(); }
// All 128 threads: waits until at most N groups are pending; the results of
// the older groups are then in the accumulators.
template <int N>
VELMAR_DEVICE void wgmma_wait() {
  cute::warpgroup_wait<N>();
}
// One thread: a compiler barrier on the registers of a wgmma operand. The
// fence and wait above name memory only, so without it the compiler may move
// arithmetic on the accumulators (or reuse A's registers) across them; used
// before wgmma_fence and after wgmma_wait.
template <class T, int N>
VELMAR_DEVICE void wgmma_fence_operand(T (&regs)[N]) {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, uint32_t>, "32-bit operand registers");
#pragma unroll
  for (int i = 0; i < N; ++i) cute::warpgroup_fence_operand(regs[i]);
}

namespace detail {
template <class Element>
constexpr bool is_bf16_v = std::is_same_v<Element, cutlass::bfloat16_t>;
template <class Element>
constexpr void check_element() {
  static_assert(std::is_same_v<Element, cutlass::bfloat16_t> || std::is_same_v<Element, cutlass::half_t>,
                "warpgroup MMA element must be cutlass::bfloat16_t or cutlass::half_t");
}
template <class Op, std::size_t... I>
VELMAR_DEVICE void gmma_ss(uint64_t da, uint64_t db, float (&d)[sizeof...(I)], cute::GMMA::ScaleOut s,
                           std::index_sequence<I...>) {
  Op::fma(da, db, d[I]..., s);
}
template <class Op, std::size_t... I>
VELMAR_DEVICE void gmma_rs(const uint32_t (&a)[4], uint64_t db, float (&d)[sizeof...(I)],
                           cute::GMMA::ScaleOut s, std::index_sequence<I...>) {
  Op::fma(a[0], a[1], a[2], a[3], db, d[I]..., s);
}
}  // namespace detail

// All 128 threads: D(64x64) = A(64x16) * B(64x16)^T (+ D when accumulate), A
// and B K-major SW128 in shared memory, f32 accumulators. Asynchronous: the
// accumulators are valid after wgmma_commit + wgmma_wait.
template <class Element>
VELMAR_DEVICE void wgmma_m64n64k16_ss(uint64_t desc_a, uint64_t desc_b, float (&d)[32], bool accumulate) {
  detail::check_element<Element>();
  using namespace cute::GMMA;
  using Op = std::conditional_t<detail::is_bf16_v<Element>,
                                cute::SM90_64x64x16_F32BF16BF16_SS<Major::K, Major::K>,
                                cute::SM90_64x64x16_F32F16F16_SS<Major::K, Major::K>>;
  detail::gmma_ss<Op>(desc_a, desc_b, d, accumulate ? ScaleOut::One : ScaleOut::Zero,
                      std::make_index_sequence<32>{});
}
// All 128 threads: D(64x256) = A(64x16, registers) * B(16x256) (+ D), B
// MN-major SW128 in shared memory. A must stay unmodified until completion.
template <class Element>
VELMAR_DEVICE void wgmma_m64n256k16_rs(const uint32_t (&a)[4], uint64_t desc_b, float (&d)[128], bool accumulate) {
  detail::check_element<Element>();
  using namespace cute::GMMA;
  using Op = std::conditional_t<detail::is_bf16_v<Element>,
                                cute::SM90_64x256x16_F32BF16BF16_RS<Major::K, Major::MN>,
                                cute::SM90_64x256x16_F32F16F16_RS<Major::K, Major::MN>>;
  detail::gmma_rs<Op>(a, desc_b, d, accumulate ? ScaleOut::One : ScaleOut::Zero,
                      std::make_index_sequence<128>{});
}

// ---- 8-bit float widening (one thread) --------------------------------------
// Two e4m3 codes (byte 0 -> bits 0..15) to two Elements. f16: one
// cvt.rn.f16x2.e4m3x2. bf16: sm_90 has no e4m3 -> bf16 form, so the f16 pair
// goes through f32 (cvt.f32.f16 twice, cvt.rn.bf16x2.f32); every step is
// exact for e4m3 values, and the NaN codes give the canonical NaN 0x7FFF.
template <class Element>
VELMAR_DEVICE uint32_t cvt_e4m3x2(uint16_t bits) {
  detail::check_element<Element>();
  uint32_t h2;
  asm("cvt.rn.f16x2.e4m3x2 %0, %1;\n" : "=r"(h2) : "h"(bits));
  if constexpr (!detail::is_bf16_v<Element>) {
    return h2;
  } else {
    uint32_t b2;
    asm("{\n"
        "  .reg .b16 lo, hi;\n"
        "  .reg .f32 flo, fhi;\n"
        "  mov.b32 {lo, hi}, %1;\n"
        "  cvt.f32.f16 flo, lo;\n"
        "  cvt.f32.f16 fhi, hi;\n"
        "  cvt.rn.bf16x2.f32 %0, fhi, flo;\n"
        "}\n"
        : "=r"(b2)
        : "r"(h2));
    return b2;
  }
}

// Four e4m3 codes (code k in byte k) to four Elements: codes 0, 1 in `lo`,
// 2, 3 in `hi`. f16: two cvt_e4m3x2 (the NaN codes give a NaN). bf16: the
// bit move and one multiply of VELMAR_PTX_WIDEN_E4M3X4_BF16 (ptx_e4m3.h;
// sm_90 has no e4m3 -> bf16 cvt); every finite code exact, the NaN codes
// 0x7F / 0xFF give +480 / -480.
template <class Element>
VELMAR_DEVICE void widen_e4m3x4(uint32_t codes, uint32_t& lo, uint32_t& hi) {
  detail::check_element<Element>();
  if constexpr (!detail::is_bf16_v<Element>) {
    lo = cvt_e4m3x2<Element>(static_cast<uint16_t>(codes & 0xFFFFu));
    hi = cvt_e4m3x2<Element>(static_cast<uint16_t>(codes >> 16));
  } else {
    asm(VELMAR_PTX_WIDEN_E4M3X4_BF16 : "=r"(lo), "=r"(hi) : "r"(codes));
  }
}

// ---- stmatrix --------------------------------------------------------------
// All 32 lanes of a warp: stmatrix.m8n8.x4 (b16, non-transposed). Lane L
// gives the 16-byte-aligned address of row L%8 of matrix L/8; register j of
// lane t is matrix j, row t/4, columns 2*(t%4), 2*(t%4)+1. Generic proxy.
VELMAR_DEVICE void stmatrix_x4(uint32_t row_addr, uint32_t r0, uint32_t r1, uint32_t r2, uint32_t r3) {
  compiler_memory_barrier();
  cute::SM90_U32x4_STSM_N::copy(
      r0, r1, r2, r3,
      *reinterpret_cast<cute::uint128_t*>(__cvta_shared_to_generic(static_cast<size_t>(row_addr))));
  compiler_memory_barrier();
}

// ---- math (one thread) -----------------------------------------------------
// 2^x, ex2.approx.ftz.f32 (2 ulp; subnormal inputs and results flush to zero).
VELMAR_DEVICE float exp2_approx(float x) {
  float y;
  asm("ex2.approx.ftz.f32 %0, %1;" : "=f"(y) : "f"(x));
  return y;
}
// log2(x), lg2.approx.ftz.f32 (subnormal inputs flush to zero -> -Inf).
VELMAR_DEVICE float log2_approx(float x) {
  float y;
  asm("lg2.approx.ftz.f32 %0, %1;" : "=f"(y) : "f"(x));
  return y;
}
// Full-range single-precision exp and log (CUDA's accurate expf/logf).
VELMAR_DEVICE float expf_accurate(float x) { return expf(x); }
VELMAR_DEVICE float logf_accurate(float x) { return logf(x); }

}  // namespace velmar::dev
