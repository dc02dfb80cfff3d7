// PTX text of the bf16 widening of four e4m3 codes (widen_e4m3x4 on the sm90
// side), kept apart so that the executor's conformance test runs the very
// instructions the kernels ship. Operands: %0, %1 the bf16 pairs of codes
// 0, 1 and 2, 3 (lower code in bits 0..15); %2 the four codes, code k in byte k.
//
// Each code's sign goes to bit 15 and its 7 exponent/mantissa bits to bits
// 4..10 of a bf16 (prmt replicates the sign byte, shl 4, and keeps bits 15
// and 4..10): the bf16 then holds code x 2^-120 exactly, an e4m3 subnormal as
// a bf16 subnormal. mul.rn.bf16x2 by 2^120 (0x7B80), which keeps subnormal
// inputs, restores the value: exact for every finite code and both zeros,
// every result a normal bf16 or a zero. The NaN codes 0x7F / 0xFF come out as
// +480 / -480 (exponent 15, mantissa 7, like a finite code).
#pragma once

#define VELMAR_PTX_WIDEN_E4M3X4_BF16      \
  "{\n"                                   \
  "  .reg .b32 z0, z1, k;\n"              \
  "  prmt.b32 z0, %2, 0, 0x9180;\n"       \
  "  prmt.b32 z1, %2, 0, 0xB3A2;\n"       \
  "  shl.b32 z0, z0, 4;\n"                \
  "  shl.b32 z1, z1, 4;\n"                \
  "  and.b32 z0, z0, 0x87F087F0;\n"       \
  "  and.b32 z1, z1, 0x87F087F0;\n"       \
  "  mov.b32 k, 0x7B807B80;\n"            \
  "  mul.rn.bf16x2 %0, z0, k;\n"          \
  "  mul.rn.bf16x2 %1, z1, k;\n"          \
  "}\n"
