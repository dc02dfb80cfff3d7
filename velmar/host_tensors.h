// What the host operators share about the tensors they hand to kernels: the
// bytes a kernel may touch through a tensor, the 16-byte piece alignment of
// vector copies, the softmax scale in single precision, and the split
// accumulators with the call's fault record.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include <ATen/core/Tensor.h>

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

// The record fields every attention operator fills alike, and the extents of
// their tensors. q and out as the kernels see them, [sequences, query rows,
// key heads, channels]; lse [sequences, key heads, query rows]; kcache
// [pages, page size, key heads, row] and vcache, the view of its first
// kHeadSizeV channels. Left to the operator: ngroups, is_causal, the block
// table or slot lists, q_pe, kv_scale and the split accumulators.
inline Flash_fwd_mla_params attention_params(const at::Tensor& q, const at::Tensor& kcache, const at::Tensor& vcache,
                                             const at::Tensor& out, const at::Tensor& lse, const at::Tensor& seqlens_k,
                                             const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
                                             const SoftmaxScale& scale, Flash_fwd_mla_extents& extents) {
  Flash_fwd_mla_params params = {};
  params.batch_size = static_cast<int>(q.size(0));
  params.seqlen_q = static_cast<int>(q.size(1));
  params.d = kHeadSize;
  params.d_v = kHeadSizeV;
  params.num_heads = static_cast<int>(q.size(2));
  params.head_ratio = 1;
  params.softmax_scale = scale.scale;
  params.softmax_scale_log2 = scale.scale_log2;
  params.seqlens_k_ptr = seqlens_k.data_ptr<int>();
  params.q_ptr = q.data_ptr();
  params.k_ptr = kcache.data_ptr();
  params.v_ptr = vcache.data_ptr();
  params.out_ptr = out.data_ptr();
  params.lse_ptr = lse.data_ptr();
  // Batch (page), row and head strides, in elements.
  const auto set_strides = [](const at::Tensor& t, int64_t& batch, int64_t& row, int64_t& head) {
    batch = t.stride(0);
    row = t.stride(1);
    head = t.stride(2);
  };
  set_strides(q, params.q_batch_stride, params.q_row_stride, params.q_head_stride);
  set_strides(kcache, params.k_batch_stride, params.k_row_stride, params.k_head_stride);
  set_strides(vcache, params.v_batch_stride, params.v_row_stride, params.v_head_stride);
  set_strides(out, params.out_batch_stride, params.out_row_stride, params.out_head_stride);
  params.page_block_size = static_cast<int>(kcache.size(1));
  params.num_pages = static_cast<int>(kcache.size(0));
  params.sparse_num_slots = static_cast<int>(
      std::min<int64_t>(kcache.size(0) * kcache.size(1), std::numeric_limits<int>::max()));
  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
  params.num_sm_parts = static_cast<int>(tile_scheduler_metadata.size(0));
  params.num_splits_ptr = num_splits.data_ptr<int>();

  extents.q = byte_extent(q);
  extents.kcache = byte_extent(kcache);
  extents.seqlens_k = byte_extent(seqlens_k);
  extents.tile_scheduler_metadata = byte_extent(tile_scheduler_metadata);
  extents.num_splits = byte_extent(num_splits);
  extents.out = byte_extent(out);
  extents.softmax_lse = byte_extent(lse);
  return params;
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
// On like's device.
inline SplitAccumulators allocate_split_accumulators(const at::Tensor& like, at::IntArrayRef lse_sizes) {
  SplitAccumulators a;
  const at::TensorOptions fp32 = like.options().dtype(at::kFloat);
  a.lse_accum = like.new_empty(lse_sizes, fp32);
  const int64_t out_elements = a.lse_accum.numel() * kHeadSizeV;
  at::Tensor storage = like.new_empty({out_elements + kFaultRecordFloats}, fp32);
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
