// Merge of two partial attention results over disjoint key sets by their
// log-sum-exp (chunked prefill, cascade attention): for each row,
//
//   lse = log(exp(lse_a) + exp(lse_b)),  out = (exp(lse_a) out_a + exp(lse_b) out_b) / exp(lse)
//
// in velmar's conventions: natural log, and a side whose lse is +inf (a row
// that saw no key) or -inf has no weight and its out row is not read. A row
// where neither side has weight gets out 0 and lse +inf. A NaN lse gives a
// NaN row. The arithmetic is float32 with the accurate exp and log, shifted
// by the larger lse.

#include <ATen/MemoryOverlap.h>

#include <cstdint>
#include <limits>

#include <cutlass/numeric_types.h>

#include "velmar/engine_api.h"
#include "velmar/host_tensors.h"
#include "velmar/platform/device.h"
#include "velmar/platform/host.h"
#include "velmar/platform/launch.h"
#include "velmar/utils.h"

namespace {

constexpr int kWarpSize = 32;
constexpr int kRowsPerBlock = 8;  // one warp per output row
constexpr int kThreads = kWarpSize * kRowsPerBlock;
constexpr float kPosInf = std::numeric_limits<float>::infinity();

// Strides in elements; out tensors are indexed [b, s, h, c], lse tensors [b, h, s].
struct Merge_attention_params {
  const void* out_a_ptr;
  const void* out_b_ptr;
  void* out_ptr;
  const float* lse_a_ptr;
  const float* lse_b_ptr;
  float* lse_ptr;
  int64_t out_a_stride[3];  // b, s, h
  int64_t out_b_stride[3];
  int64_t out_stride[3];
  int64_t lse_a_stride[3];  // b, h, s
  int64_t lse_b_stride[3];
  int64_t lse_stride[3];
  int batch_size;
  int seqlen_q;
  int num_heads;
  int head_dim;
};

VELMAR_HOST_DEVICE int64_t out_offset(const int64_t (&stride)[3], int b, int s, int h) {
  return b * stride[0] + s * stride[1] + h * stride[2];
}

VELMAR_HOST_DEVICE int64_t lse_offset(const int64_t (&stride)[3], int b, int h, int s) {
  return b * stride[0] + h * stride[1] + s * stride[2];
}

// A warp per row (b, h, s); lane l handles channels l, l + 32, ... Every lane
// computes the two weights itself (two exponentials and a logarithm), which
// costs less than sharing them.
template <class Element>
__global__ void __launch_bounds__(kThreads) merge_attention_states_kernel(const Merge_attention_params params) {
  using namespace velmar;
  const int warp = dev::thread_idx() / kWarpSize;
  const int lane = dev::lane_id();
  const int64_t row = int64_t(dev::block_idx_x()) * kRowsPerBlock + warp;
  const int64_t rows = int64_t(params.batch_size) * params.num_heads * params.seqlen_q;
  if (row >= rows) return;
  const int s = static_cast<int>(row % params.seqlen_q);
  const int h = static_cast<int>((row / params.seqlen_q) % params.num_heads);
  const int b = static_cast<int>(row / (int64_t(params.seqlen_q) * params.num_heads));

  const float lse_a = dev::ld_global(params.lse_a_ptr + lse_offset(params.lse_a_stride, b, h, s));
  const float lse_b = dev::ld_global(params.lse_b_ptr + lse_offset(params.lse_b_stride, b, h, s));
  const bool a_weighted = lse_a != kPosInf && lse_a != -kPosInf;
  const bool b_weighted = lse_b != kPosInf && lse_b != -kPosInf;
  // A NaN counts as weighted: it reaches the shift and makes the row NaN.
  const float shift = !a_weighted ? lse_b : !b_weighted ? lse_a : (lse_a > lse_b ? lse_a : lse_b);
  const float w_a = a_weighted ? dev::expf_accurate(lse_a - shift) : 0.0f;
  const float w_b = b_weighted ? dev::expf_accurate(lse_b - shift) : 0.0f;
  const float w_sum = w_a + w_b;
  const bool any_weight = a_weighted || b_weighted;
  const float scale_a = w_a / w_sum, scale_b = w_b / w_sum;

  const Element* gOutA = static_cast<const Element*>(params.out_a_ptr) + out_offset(params.out_a_stride, b, s, h);
  const Element* gOutB = static_cast<const Element*>(params.out_b_ptr) + out_offset(params.out_b_stride, b, s, h);
  Element* gOut = static_cast<Element*>(params.out_ptr) + out_offset(params.out_stride, b, s, h);
  // Each channel is read and written by the same lane, so out may be out_a
  // or out_b itself.
  for (int c = lane; c < params.head_dim; c += kWarpSize) {
    float o = 0.0f;
    if (a_weighted) o = static_cast<float>(dev::ld_global(gOutA + c)) * scale_a;
    if (b_weighted) o = fmaf(static_cast<float>(dev::ld_global(gOutB + c)), scale_b, o);
    dev::st_global(gOut + c, dev::to_element<Element>(o));
  }
  // Every lane has read the row's lse values before lane 0 overwrites them
  // (lse may be lse_a or lse_b itself).
  dev::sync_warp();
  if (lane == 0) {
    const float lse = any_weight ? shift + dev::logf_accurate(w_sum) : kPosInf;
    dev::st_global(params.lse_ptr + lse_offset(params.lse_stride, b, h, s), lse);
  }
}

template <class Element>
void run_merge_attention_states(const Merge_attention_params& params, const velmar::platform::GlobalRanges& ranges,
                                velmar::platform::stream_t stream) {
  namespace platform = velmar::platform;
  const int64_t rows = int64_t(params.batch_size) * params.num_heads * params.seqlen_q;
  const int64_t blocks = (rows + kRowsPerBlock - 1) / kRowsPerBlock;
  host_assert(blocks <= std::numeric_limits<int>::max());
  cuda_check(platform::set_launch_bounds(merge_attention_states_kernel<Element>, kThreads));
  platform::launch_kernel(merge_attention_states_kernel<Element>,
                          platform::dim3_t{static_cast<unsigned>(blocks), 1, 1}, platform::dim3_t{kThreads, 1, 1}, 0,
                          stream, ranges, params);
  cuda_check(platform::last_error());
}

void check_out(const at::Tensor& t, const char* name, const at::Tensor& out_a) {
  TORCH_CHECK(velmar::platform::on_device(t), name, " must be on the device");
  TORCH_CHECK(t.sizes() == out_a.sizes(), name, " must have the shape of out_a ", out_a.sizes(), ", got ", t.sizes());
  TORCH_CHECK(t.dtype() == out_a.dtype(), name, " must have the dtype of out_a (", out_a.dtype(), "), got ",
              t.dtype());
  TORCH_CHECK(t.stride(-1) == 1, name, " must have a contiguous last dimension");
  TORCH_CHECK(t.device() == out_a.device(), name, " must be on the device of out_a");
}

void check_lse(const at::Tensor& t, const char* name, const at::Tensor& out_a) {
  TORCH_CHECK(velmar::platform::on_device(t), name, " must be on the device");
  TORCH_CHECK(t.dtype() == at::kFloat, name, " must have dtype float32, got ", t.dtype());
  TORCH_CHECK(t.dim() == 3 && t.size(0) == out_a.size(0) && t.size(1) == out_a.size(2) && t.size(2) == out_a.size(1),
              name, " must have shape [B, H, S] = [", out_a.size(0), ", ", out_a.size(2), ", ", out_a.size(1),
              "], got ", t.sizes());
  TORCH_CHECK(t.device() == out_a.device(), name, " must be on the device of out_a");
}

// A result may be one of the inputs itself but must not overlap one partly
// (for views that are not dense, ATen cannot tell, and the call is taken).
void check_overlap(const at::Tensor& result, const at::Tensor& input, const char* result_name,
                   const char* input_name) {
  const at::MemOverlapStatus status = at::get_overlap_status(result, input);
  TORCH_CHECK(status != at::MemOverlapStatus::Partial, result_name,
              " overlaps ", input_name, " partly; it may only be that very tensor or lie apart from it");
  TORCH_CHECK(status != at::MemOverlapStatus::Full || result.strides() == input.strides(), result_name,
              " shares memory with ", input_name, " in another layout");
}

}  // namespace

void merge_attention_states_out(const at::Tensor& out_a, const at::Tensor& lse_a, const at::Tensor& out_b,
                                const at::Tensor& lse_b, at::Tensor& out, at::Tensor& lse) {
  TORCH_CHECK(velmar::platform::on_device(out_a), "out_a must be on the device");
  TORCH_CHECK(out_a.dim() == 4, "out_a must have shape [B, S, H, D], got ", out_a.sizes());
  TORCH_CHECK(out_a.dtype() == at::kBFloat16 || out_a.dtype() == at::kHalf || out_a.dtype() == at::kFloat,
              "out_a must have dtype bfloat16, float16 or float32, got ", out_a.dtype());
  TORCH_CHECK(out_a.stride(-1) == 1, "out_a must have a contiguous last dimension");
  check_out(out_b, "out_b", out_a);
  check_out(out, "out", out_a);
  check_lse(lse_a, "lse_a", out_a);
  check_lse(lse_b, "lse_b", out_a);
  check_lse(lse, "lse", out_a);
  for (int64_t d = 0; d < 4; ++d) {
    TORCH_CHECK(out_a.size(d) <= std::numeric_limits<int>::max(), "out_a.size(", d, ") exceeds the 32-bit limit");
  }
  TORCH_CHECK(at::has_internal_overlap(out) != at::MemOverlap::Yes &&
                  at::has_internal_overlap(lse) != at::MemOverlap::Yes,
              "out and lse must not have elements that share memory");
  check_overlap(out, out_a, "out", "out_a");
  check_overlap(out, out_b, "out", "out_b");
  check_overlap(lse, lse_a, "lse", "lse_a");
  check_overlap(lse, lse_b, "lse", "lse_b");
  const int64_t rows = out_a.size(0) * out_a.size(1) * out_a.size(2);
  TORCH_CHECK(rows / kRowsPerBlock < std::numeric_limits<int>::max(), "out_a has too many rows (", rows, ")");
  if (rows == 0) return;

  Merge_attention_params params = {};
  params.out_a_ptr = out_a.data_ptr();
  params.out_b_ptr = out_b.data_ptr();
  params.out_ptr = out.data_ptr();
  params.lse_a_ptr = lse_a.data_ptr<float>();
  params.lse_b_ptr = lse_b.data_ptr<float>();
  params.lse_ptr = lse.data_ptr<float>();
  for (int d = 0; d < 3; ++d) {
    params.out_a_stride[d] = out_a.stride(d);
    params.out_b_stride[d] = out_b.stride(d);
    params.out_stride[d] = out.stride(d);
    params.lse_a_stride[d] = lse_a.stride(d);
    params.lse_b_stride[d] = lse_b.stride(d);
    params.lse_stride[d] = lse.stride(d);
  }
  params.batch_size = static_cast<int>(out_a.size(0));
  params.seqlen_q = static_cast<int>(out_a.size(1));
  params.num_heads = static_cast<int>(out_a.size(2));
  params.head_dim = static_cast<int>(out_a.size(3));

  velmar::platform::GlobalRanges ranges;
  ranges.add("out_a", params.out_a_ptr, velmar::byte_extent(out_a));
  ranges.add("out_b", params.out_b_ptr, velmar::byte_extent(out_b));
  ranges.add("out", params.out_ptr, velmar::byte_extent(out));
  ranges.add("lse_a", params.lse_a_ptr, velmar::byte_extent(lse_a));
  ranges.add("lse_b", params.lse_b_ptr, velmar::byte_extent(lse_b));
  ranges.add("lse", params.lse_ptr, velmar::byte_extent(lse));

  velmar::platform::TensorDeviceGuard device_guard(out_a);
  const velmar::platform::stream_t stream = velmar::platform::current_stream();
  if (out_a.dtype() == at::kBFloat16) {
    run_merge_attention_states<cutlass::bfloat16_t>(params, ranges, stream);
  } else if (out_a.dtype() == at::kHalf) {
    run_merge_attention_states<cutlass::half_t>(params, ranges, stream);
  } else {
    run_merge_attention_states<float>(params, ranges, stream);
  }
}

std::tuple<at::Tensor, at::Tensor> merge_attention_states(const at::Tensor& out_a, const at::Tensor& lse_a,
                                                          const at::Tensor& out_b, const at::Tensor& lse_b) {
  TORCH_CHECK(out_a.dim() == 4, "out_a must have shape [B, S, H, D], got ", out_a.sizes());
  at::Tensor out = out_a.new_empty(out_a.sizes(), out_a.options());
  at::Tensor lse = out_a.new_empty({out_a.size(0), out_a.size(2), out_a.size(1)}, out_a.options().dtype(at::kFloat));
  merge_attention_states_out(out_a, lse_a, out_b, lse_b, out, lse);
  return {out, lse};
}
