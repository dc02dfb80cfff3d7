// What the host operators share about the tensors they hand to kernels: the
// bytes a kernel may touch through a tensor, the 16-byte piece alignment of
// vector copies, the softmax scale in single precision, and the split
// accumulators with the call's fault record.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include <torch/all.h>

#include "velmar/constants.h"
#include "velmar/flash_mla.h"
#include "velmar/platform/host.h"

#define VELMAR_CHECK_DEVICE(x) TORCH_CHECK(velmar::platform::on_device(x), #x " must be on CUDA")

namespace velmar {

// Bytes from t's first element to the end of its last (torch strides are
// never negative): the global memory a kernel may touch through data_ptr().
inline size_t byte_extent(const at::Tensor& t) {
  if (t.numel() == 0) return 0;
  int64_t last = 0;
  for (int64_t d = 0; d < t.dim(); ++d) last += (t.size(d) - 1) * t.stride(d);
  return static_cast<size_t>(last + 1) * t.element_size();
}

// 16-byte aligned data, and strides (but the last dimension's) that keep
// 16-byte pieces of `piece_elements` elements aligned, in the dimensions of
// more than one element.
inline bool pieces_aligned(const at::Tensor& t, int64_t piece_elements = 8) {
  if (reinterpret_cast<std::uintptr_t>(t.data_ptr()) % 16 != 0) return false;
  for (int64_t d = 0; d + 1 < t.dim(); ++d) {
    if (t.size(d) > 1 && t.stride(d) % piece_elements != 0) return false;
  }
  return true;
}

// The kernels take the scale and scale * log2(e) in single precision, and
// their masking arithmetic requires both finite and positive.
struct SoftmaxScale {
  float scale;
  float scale_log2;
};

inline SoftmaxScale checked_softmax_scale(double softmax_scale) {
  const SoftmaxScale s = {static_cast<float>(softmax_scale), static_cast<float>(softmax_scale * M_LOG2E)};
  TORCH_CHECK(s.scale > 0.0f && std::isfinite(s.scale_log2),
              "softmax_scale must be a finite positive number in float32, got ", softmax_scale);
  return s;
}

// The split accumulators of one attention call and, after the output
// accumulator in the same allocation, the call's fault record, zeroed on the
// call's stream (each call reports only its own faults).
struct SplitAccumulators {
  at::Tensor lse_accum;  // [slots, lse_rows...] float32
  at::Tensor out_accum;  // slots x lse rows x kHeadSizeV float32
  at::Tensor fault_record;
};

inline constexpr int64_t kFaultRecordFloats = sizeof(Attention_fault_record) / sizeof(float);
static_assert(sizeof(Attention_fault_record) % sizeof(float) == 0 && alignof(Attention_fault_record) <= 16);

// lse_sizes: the lse accumulator's shape (its first dimension the split
// slots); the output accumulator holds kHeadSizeV floats per lse element.
inline SplitAccumulators allocate_split_accumulators(const at::TensorOptions& options, at::IntArrayRef lse_sizes) {
  SplitAccumulators a;
  const at::TensorOptions fp32 = options.dtype(at::kFloat);
  a.lse_accum = torch::empty(lse_sizes, fp32);
  const int64_t out_elements = a.lse_accum.numel() * kHeadSizeV;
  at::Tensor storage = torch::empty({out_elements + kFaultRecordFloats}, fp32);
  std::vector<int64_t> out_sizes(lse_sizes.begin(), lse_sizes.end());
  out_sizes.push_back(kHeadSizeV);
  a.out_accum = storage.narrow(0, 0, out_elements).view(out_sizes);
  a.fault_record = storage.narrow(0, out_elements, kFaultRecordFloats);
  return a;
}

// Points the record at the accumulators and zeroes the fault record.
inline void set_split_accumulators(Flash_fwd_mla_params& params, Flash_fwd_mla_extents& extents,
                                   const SplitAccumulators& a) {
  a.fault_record.zero_();
  params.lse_accum_ptr = a.lse_accum.data_ptr();
  params.out_accum_ptr = a.out_accum.data_ptr();
  params.fault_record_ptr = static_cast<Attention_fault_record*>(a.fault_record.data_ptr());
  extents.softmax_lse_accum = byte_extent(a.lse_accum);
  extents.out_accum = byte_extent(a.out_accum);
  extents.fault_record = byte_extent(a.fault_record);
}

}  // namespace velmar
