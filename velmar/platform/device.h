// Device-primitive interface: every hardware feature a kernel uses goes
// through the functions of namespace velmar::dev, defined once per backend
// (device_sm90*.h: PTX through CuTe; device_emulated*.h: the emulator).
// Kernels include this header and nothing backend-specific.
//
// The interface, by group (who must call; what it orders):
//
// indices        thread_idx(), block_idx_x/y/z(), block_dim_x(), lane_id()
//
// barriers       sync_threads()                 all threads of the block; bar.sync 0
//                named_barrier_sync(id, n)      n threads (multiple of 32), id 1..15
//                named_barrier_arrive(id, n)    producer side, does not wait
//                sync_warp()                    all lanes of the warp
//
// shuffles       shfl_xor(v, mask), shfl_idx(v, lane)   all 32 lanes (float/int/uint32)
//
// shared memory  dynamic_smem_addr()            shared address of the dynamic
//                                               shared storage (1024-aligned)
//                st_shared_v4/v2/v1(addr, ...)  generic-proxy stores the async proxy
//                                               may later read (tracked by the
//                                               emulator's proxy rule)
//                ld_shared_v4/v2(addr)          16/8-byte loads (shared memory is
//                                               reached only through these, so the
//                                               emulator checks every access)
//                VELMAR_DECLARE_SHARED_MAP(map) any thread; the kernel's
//                                               SharedBuffer map[] of its dynamic
//                                               storage (the emulator faults accesses
//                                               outside its buffers; nothing on sm90)
//                VELMAR_STATIC_SHARED(E[N], name)  per-block static array, used
//                                               as name[i] (on the emulated side an
//                                               array-like object whose elements
//                                               the emulator tracks: a helper takes
//                                               it as a deduced type, not E(&)[N])
//
// global memory  (one thread; every global access of a kernel goes through these)
//                ld_global(p), st_global(p, v)  one T of 1, 2, 4, 8 or 16 bytes,
//                                               p aligned to sizeof(T)
//                ld_global_v4(p)                16-byte load (p 16-byte aligned)
//                atomic_cas_global(p, cmp, v)   4-byte compare-and-swap, returns the old word
//
// async copies   cp_async_16(dst, src)          one thread; 16 bytes global -> shared
//                cp_async_16_zfill(dst, src, n) copies n bytes (0..16), zero-fills the rest
//                cp_async_commit()              one thread; closes its group
//                cp_async_wait<N>()             one thread; all but its N newest groups done
//                fence_proxy_async_shared()     writer thread; generic -> async proxy
//
// warpgroup MMA  (all four by all 128 threads of a warpgroup)
//                wgmma_fence(), wgmma_commit(), wgmma_wait<N>()
//                wgmma_fence_operand(regs[N])  one thread; keeps the compiler from
//                     moving register work on an operand across fence/wait
//                wgmma_m64n64k16_ss<E>(desc_a, desc_b, d[32], accumulate)
//                     A, B K-major SW128 in shared memory
//                wgmma_m64n256k16_rs<E>(a[4], desc_b, d[128], accumulate)
//                     A in registers (K-major), B MN-major SW128 in shared memory
//                make_smem_desc_sw128(addr, lbo_bytes, sbo_bytes)
//
// stmatrix       stmatrix_x4(row_addr, r0, r1, r2, r3)  all 32 lanes of the warp
//
// math           exp2_approx(x), log2_approx(x)  ex2/lg2.approx.ftz.f32
//                expf_accurate(x), logf_accurate(x)  full-range single precision
//                pack_float2<E>(lo, hi)          two floats -> two E, RNE, lo in bits 0..15
//                to_element<E>(x)                float -> E, RNE
//                cvt_e4m3x2<E>(bits)             two e4m3 codes -> two E (exact), byte 0 in bits 0..15
//                widen_e4m3x4<E>(codes, lo, hi)  four e4m3 codes -> four E, codes 0,1 in lo, 2,3 in hi;
//                                               exact for finite codes; NaN codes: f16 NaN, bf16 +-480
//
// faults         VELMAR_DEVICE_ASSERT(cond)  prints "Assertion failed (%s:%d): %s\n", traps
//                device_trap()
#pragma once

#include "velmar/platform/config.h"
#include "velmar/platform/device_common.h"

#if defined(VELMAR_BACKEND_SM90)
#include "velmar/platform/device_sm90.h"
#else
#include "velmar/platform/device_emulated.h"
#endif
