// The split combine kernel driven directly on emulated memory with crafted
// partial results: unsplit rows left alone, the weighting of pieces by their
// log-sum-exp, pieces without weight, NaN, the unrolled accumulation with a
// remainder, more pieces than one register per lane holds, and the device
// assertion when a sequence has more pieces than the instance allows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <cutlass/numeric_types.h>

#include "velmar/flash_fwd_mla_kernel.h"
#include "velmar_emu/runtime.h"

namespace {
namespace emu = velmar::emu;
using Element = cutlass::bfloat16_t;

constexpr int kDimV = velmar::kHeadSizeV;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kOutSentinel = -12288.0f;  // exact in bf16
constexpr float kLseSentinel = 777.0f;

// A regrouped problem: `pieces[b]` pieces for sequence b, heads x seqlen_q rows
// each; lse_accum / out_accum filled by the test.
struct Problem {
  int num_heads = 1;
  int seqlen_q = 1;
  std::vector<int> pieces;
  std::vector<int> num_splits;  // prefix
  std::vector<float> lse_accum, out_accum;
  std::vector<Element> out;
  std::vector<float> lse;
  Attention_fault_record fault_record = {};

  Problem(int heads, int rows, std::vector<int> p) : num_heads(heads), seqlen_q(rows), pieces(std::move(p)) {
    num_splits.push_back(0);
    for (int n : pieces) num_splits.push_back(num_splits.back() + n);
    const size_t slots = num_splits.back();
    lse_accum.assign(slots * rows_per_batch(), 0.0f);
    out_accum.assign(slots * rows_per_batch() * kDimV, 0.0f);
    out.assign(pieces.size() * rows_per_batch() * kDimV, Element(kOutSentinel));
    lse.assign(pieces.size() * rows_per_batch(), kLseSentinel);
  }
  int rows_per_batch() const { return num_heads * seqlen_q; }
  int batch() const { return int(pieces.size()); }
  // Slot s of sequence b, row (head, row).
  float& lse_of(int b, int s, int head, int row) {
    return lse_accum[size_t(num_splits[b] + s) * rows_per_batch() + head * seqlen_q + row];
  }
  float* out_accum_of(int b, int s, int head, int row) {
    return &out_accum[(size_t(num_splits[b] + s) * rows_per_batch() + head * seqlen_q + row) * kDimV];
  }
  // out is [batch, seqlen_q, heads, 512] contiguous (the regrouped layout).
  float out_at(int b, int head, int row, int c) const {
    return float(out[((size_t(b) * seqlen_q + row) * num_heads + head) * kDimV + c]);
  }
  float lse_at(int b, int head, int row) const { return lse[(size_t(b) * num_heads + head) * seqlen_q + row]; }
};

Flash_fwd_mla_params combine_params(Problem& p, int num_sm_parts) {
  Flash_fwd_mla_params params = {};
  params.batch_size = p.batch();
  params.seqlen_q = p.seqlen_q;
  params.num_heads = p.num_heads;
  params.d_v = kDimV;
  params.out_ptr = p.out.data();
  params.lse_ptr = p.lse.data();
  params.out_row_stride = int64_t(p.num_heads) * kDimV;
  params.out_head_stride = kDimV;
  params.out_batch_stride = int64_t(p.seqlen_q) * p.num_heads * kDimV;
  params.num_splits_ptr = p.num_splits.data();
  params.num_sm_parts = num_sm_parts >= 0 ? num_sm_parts : p.num_splits.back() - p.batch();
  params.lse_accum_ptr = p.lse_accum.data();
  params.out_accum_ptr = p.out_accum.data();
  params.fault_record_ptr = &p.fault_record;
  return params;
}

// Through the launcher, which picks the kernel instance (the most pieces it
// handles) from the SM-part count. num_sm_parts < 0: as many as the
// accumulators hold (batch_size + num_sm_parts slots).
int run_combine(Problem& p, int num_sm_parts = -1) {
  emu::reset_device();
  Flash_fwd_mla_params params = combine_params(p, num_sm_parts);
  Flash_fwd_mla_extents extents = {};
  extents.num_splits = p.num_splits.size() * sizeof(int);
  extents.softmax_lse_accum = p.lse_accum.size() * sizeof(float);
  extents.out_accum = p.out_accum.size() * sizeof(float);
  extents.out = p.out.size() * sizeof(Element);
  extents.softmax_lse = p.lse.size() * sizeof(float);
  extents.fault_record = sizeof(p.fault_record);
  run_flash_splitkv_combine<Element>(params, extents, emu::current_stream());
  return emu::get_last_error();
}

// One kernel instance launched directly, for the rows that provoke the
// kernel's device assertions: the launcher ends the process when a launch
// fails.
template <int kMaxSplits>
int launch_combine_instance(Problem& p, int num_sm_parts) {
  emu::reset_device();
  Flash_fwd_mla_params params = combine_params(p, num_sm_parts);
  velmar::platform::GlobalRanges ranges;
  ranges.add("num_splits", p.num_splits.data(), p.num_splits.size() * sizeof(int));
  ranges.add("softmax_lse_accum", p.lse_accum.data(), p.lse_accum.size() * sizeof(float));
  ranges.add("out_accum", p.out_accum.data(), p.out_accum.size() * sizeof(float));
  ranges.add("out", p.out.data(), p.out.size() * sizeof(Element));
  ranges.add("softmax_lse", p.lse.data(), p.lse.size() * sizeof(float));
  ranges.add("fault_record", &p.fault_record, sizeof(p.fault_record));
  velmar::platform::launch_kernel(&flash::flash_fwd_splitkv_mla_combine_kernel<Element, float, long, kDimV, kMaxSplits>,
                                  velmar::platform::dim3_t{unsigned(p.batch() * p.rows_per_batch()), 1u, 1u},
                                  velmar::platform::dim3_t{128u, 1u, 1u}, 0, emu::current_stream(), ranges, params);
  return emu::get_last_error();
}

// float64 combine of one row: weights exp(lse_s - lse), lse = log sum exp.
struct RowRef {
  double lse;
  std::vector<double> out;
};
RowRef reference_row(Problem& p, int b, int head, int row) {
  RowRef r{kInf, std::vector<double>(kDimV, 0.0)};
  double peak = -kInf;
  for (int s = 0; s < p.pieces[b]; ++s) peak = std::max(peak, double(p.lse_of(b, s, head, row)));
  if (std::isinf(peak) && peak < 0) return r;
  double sum = 0.0;
  for (int s = 0; s < p.pieces[b]; ++s) sum += std::exp(double(p.lse_of(b, s, head, row)) - peak);
  r.lse = std::log(sum) + peak;
  for (int s = 0; s < p.pieces[b]; ++s) {
    const double w = std::exp(double(p.lse_of(b, s, head, row)) - r.lse);
    for (int c = 0; c < kDimV; ++c) r.out[c] += w * p.out_accum_of(b, s, head, row)[c];
  }
  return r;
}

void fill_random(Problem& p, unsigned seed, float lse_spread) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (float& v : p.out_accum) v = normal(gen);
  for (float& v : p.lse_accum) v = lse_spread * normal(gen);
}

// Every row of every split sequence against float64: bf16 rounding of the
// output (relative 2^-8) plus fp32 accumulation over the pieces.
void expect_matches_reference(Problem& p) {
  for (int b = 0; b < p.batch(); ++b) {
    for (int h = 0; h < p.num_heads; ++h) {
      for (int row = 0; row < p.seqlen_q; ++row) {
        if (p.pieces[b] == 1) continue;
        const RowRef r = reference_row(p, b, h, row);
        const double lse_tol = 1e-6 * (1.0 + std::abs(r.lse)) * p.pieces[b];
        ASSERT_NEAR(p.lse_at(b, h, row), r.lse, lse_tol) << "b " << b << " head " << h << " row " << row;
        for (int c = 0; c < kDimV; ++c) {
          const double tol = std::ldexp(std::abs(r.out[c]), -8) + 4e-6 * p.pieces[b];
          ASSERT_NEAR(p.out_at(b, h, row, c), r.out[c], tol) << "b " << b << " head " << h << " row " << row << " c " << c;
        }
      }
    }
  }
}

TEST(Combine, UnsplitSequencesAreLeftAlone) {
  Problem p(2, 3, {1, 3, 1});
  fill_random(p, 1, 2.0f);
  ASSERT_EQ(run_combine(p), emu::Success) << emu::last_diagnostic();
  for (int b : {0, 2}) {
    for (int h = 0; h < 2; ++h) {
      for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(p.lse_at(b, h, row), kLseSentinel);
        for (int c = 0; c < kDimV; ++c) ASSERT_EQ(p.out_at(b, h, row, c), kOutSentinel);
      }
    }
  }
  expect_matches_reference(p);
}

TEST(Combine, TwoEqualPiecesAverage) {
  Problem p(1, 1, {2});
  for (int c = 0; c < kDimV; ++c) {
    p.out_accum_of(0, 0, 0, 0)[c] = float(c % 17);
    p.out_accum_of(0, 1, 0, 0)[c] = -float(c % 5);
  }
  ASSERT_EQ(run_combine(p), emu::Success) << emu::last_diagnostic();
  EXPECT_EQ(p.lse_at(0, 0, 0), std::log(2.0f));
  const float half = std::exp(0.0f - std::log(2.0f));
  for (int c = 0; c < kDimV; ++c) {
    const float expected = std::fma(-float(c % 5), half, std::fma(float(c % 17), half, 0.0f));
    ASSERT_EQ(p.out_at(0, 0, 0, c), float(Element(expected))) << c;
  }
}

TEST(Combine, PieceWithoutWeightGetsNone) {
  Problem p(1, 1, {2});
  const float L = 3.25f;
  p.lse_of(0, 0, 0, 0) = -kInf;
  p.lse_of(0, 1, 0, 0) = L;
  for (int c = 0; c < kDimV; ++c) {
    p.out_accum_of(0, 0, 0, 0)[c] = 1000.0f;  // no weight: must not appear
    p.out_accum_of(0, 1, 0, 0)[c] = 0.001f * c - 0.2f;
  }
  ASSERT_EQ(run_combine(p), emu::Success) << emu::last_diagnostic();
  EXPECT_EQ(p.lse_at(0, 0, 0), L);
  for (int c = 0; c < kDimV; ++c) ASSERT_EQ(p.out_at(0, 0, 0, c), float(Element(0.001f * c - 0.2f))) << c;
}

TEST(Combine, AllPiecesWithoutWeightOrNaN) {
  // Row 0: every piece -inf. Row 1: one NaN log-sum-exp among finite ones.
  Problem p(1, 2, {3});
  fill_random(p, 2, 1.0f);
  for (int s = 0; s < 3; ++s) p.lse_of(0, s, 0, 0) = -kInf;
  p.lse_of(0, 1, 0, 1) = std::numeric_limits<float>::quiet_NaN();
  ASSERT_EQ(run_combine(p), emu::Success) << emu::last_diagnostic();
  for (int row = 0; row < 2; ++row) {
    EXPECT_EQ(p.lse_at(0, 0, row), kInf) << row;
    for (int c = 0; c < kDimV; ++c) ASSERT_EQ(p.out_at(0, 0, row, c), 0.0f) << row << " " << c;
  }
}

TEST(Combine, SevenPiecesUnrolledWithRemainder) {
  Problem p(2, 2, {7, 1, 5});
  fill_random(p, 3, 1.5f);
  ASSERT_EQ(run_combine(p), emu::Success) << emu::last_diagnostic();
  expect_matches_reference(p);
  // The fused multiply-adds run over the pieces in increasing order (four
  // unrolled, three in the remainder): with values of very different
  // magnitude any other order rounds differently.
  Problem q(1, 1, {7});
  for (int s = 0; s < 7; ++s) {
    q.lse_of(0, s, 0, 0) = 0.0f;
    for (int c = 0; c < kDimV; ++c) q.out_accum_of(0, s, 0, 0)[c] = (s % 2 ? 1.0f : -1.0f) * std::ldexp(1.0f, 3 * s) + c;
  }
  ASSERT_EQ(run_combine(q), emu::Success) << emu::last_diagnostic();
  const float w = std::exp(0.0f - std::log(7.0f));
  for (int c = 0; c < kDimV; ++c) {
    float o = 0.0f;
    for (int s = 0; s < 7; ++s) o = std::fma(q.out_accum_of(0, s, 0, 0)[c], w, o);
    ASSERT_EQ(q.out_at(0, 0, 0, c), float(Element(o))) << c;
  }
}

TEST(Combine, MorePiecesThanOnePerLane) {
  // Each sequence's pieces fill the largest instance the launcher picks for
  // its SM parts (as many as the accumulators hold beyond one per sequence):
  // 33 parts take the 64-piece instance, 95 the 96-piece one, and so on.
  const std::vector<std::vector<int>> problems = {{33, 2}, {64}, {96}, {128}, {160}};
  unsigned seed = 4;
  for (const std::vector<int>& pieces : problems) {
    SCOPED_TRACE(pieces[0]);
    Problem p(1, 3, pieces);
    fill_random(p, seed++, 3.0f);
    ASSERT_EQ(run_combine(p), emu::Success) << emu::last_diagnostic();
    expect_matches_reference(p);
  }
}

TEST(Combine, TooManyPiecesIsADeviceAssertion) {
  Problem p(1, 1, {33});
  fill_random(p, 6, 1.0f);
  testing::internal::CaptureStdout();
  const int e = launch_combine_instance<32>(p, -1);
  const int later = emu::get_last_error();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(e == emu::Success ? later : e, emu::Success);
  EXPECT_NE(printed.find("flash_fwd_mla_kernel"), std::string::npos) << printed;
  EXPECT_NE(printed.find(": actual_num_splits <= kMaxSplits"), std::string::npos) << printed;
  // Every thread of the block prints the failed assertion.
  std::size_t lines = 0;
  for (std::size_t at = printed.find("Assertion failed"); at != std::string::npos;
       at = printed.find("Assertion failed", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 128u) << printed;
  emu::reset_device();
}

TEST(Combine, SplitSlotsOutsideTheAccumulatorsAreADeviceAssertion) {
  // Sequence 0 claims slots 0, 1 of accumulators that hold 1 + 0 slots; then
  // a prefix array that starts below slot 0.
  for (const bool negative_start : {false, true}) {
    Problem p(1, 1, {2});
    fill_random(p, 7, 1.0f);
    if (negative_start) p.num_splits[0] = -1;
    testing::internal::CaptureStdout();
    const int e = launch_combine_instance<32>(p, negative_start ? 1 : 0);
    const int later = emu::get_last_error();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(e == emu::Success ? later : e, emu::Success);
    EXPECT_NE(printed.find(": split_slots_in_accumulators\n"), std::string::npos) << printed;
    EXPECT_EQ(p.lse_at(0, 0, 0), kLseSentinel);
    emu::reset_device();
  }
}

}  // namespace

namespace {

// Two calls, each with its own fault record: the first call's attention
// kernel recorded a failed check, the second's did not. The first combine
// reports that message and writes nothing; the second, launched after it,
// combines normally: it reads its own record, which nobody resets.
TEST(Combine, ReportsTheFaultOfItsOwnCallOnly) {
  static const char kFault[] = "Assertion failed (attention:1): page_index_in_cache\n";
  Problem bad(1, 2, {1, 2}), good(1, 2, {1, 2});
  fill_random(bad, 8, 1.0f);
  fill_random(good, 9, 1.0f);
  bad.fault_record.claimed = 1;
  bad.fault_record.message = kFault;
  testing::internal::CaptureStdout();
  const int e = launch_combine_instance<32>(bad, -1);
  const int later = emu::get_last_error();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(e == emu::Success ? later : e, emu::Success);
  EXPECT_NE(printed.find(kFault), std::string::npos) << printed;
  EXPECT_EQ(bad.lse_at(1, 0, 0), kLseSentinel);
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(run_combine(good), emu::Success) << emu::last_diagnostic();
    expect_matches_reference(good);
  }
  EXPECT_EQ(good.fault_record.claimed, 0u);
  emu::reset_device();
}

}  // namespace
