// Conformance of the emulator's sm_90a layout model against CuTe, on the
// host: register fragment maps against the MMA traits, descriptors and the
// addresses they decode to against make_gmma_desc and CuTe's swizzled
// tensors for the kernel's exact tiles, the descriptor checks, and ex2/lg2.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <cute/atom/mma_traits_sm90_gmma.hpp>
#include <cute/tensor.hpp>

#include "velmar/platform/device.h"
#include "velmar_emu/sm90.h"

namespace {
using namespace cute;
namespace sm90 = velmar::emu::sm90;
using GMMA::Major;

// ---- register fragments ----------------------------------------------------
template <class Atom>
void expect_clayout_matches(int n) {
  using CLayout = typename MMA_Traits<Atom>::CLayout;
  ASSERT_EQ(int(size<1>(CLayout{})), n / 2);
  int mismatches = 0;
  for (int t = 0; t < 128; ++t)
    for (int v = 0; v < n / 2; ++v) {
      const int idx = CLayout{}(t, v);  // row + 64 * col
      mismatches += (idx % 64 != sm90::accum_row(t, v)) + (idx / 64 != sm90::accum_col(t, v));
    }
  EXPECT_EQ(mismatches, 0) << "N = " << n;
}

TEST(Sm90Fragments, AccumulatorMapEqualsCuteCLayout) {
  expect_clayout_matches<SM90_64x64x16_F32BF16BF16_SS<Major::K, Major::K>>(64);
  expect_clayout_matches<SM90_64x64x16_F32F16F16_SS<Major::K, Major::K>>(64);
  expect_clayout_matches<SM90_64x256x16_F32BF16BF16_RS<Major::K, Major::MN>>(256);
  expect_clayout_matches<SM90_64x256x16_F32F16F16_RS<Major::K, Major::MN>>(256);
  expect_clayout_matches<SM90_64x8x16_F32BF16BF16_SS<Major::K, Major::K>>(8);
}

TEST(Sm90Fragments, RsAFragmentEqualsCuteALayout) {
  auto check = [](auto atom) {
    using ALayout = typename MMA_Traits<decltype(atom)>::ALayout;
    int mismatches = 0;
    for (int t = 0; t < 128; ++t)
      for (int v = 0; v < 8; ++v) {
        const int idx = ALayout{}(t, v);  // m + 64 * k
        mismatches += (idx % 64 != sm90::afrag_row(t, v)) + (idx / 64 != sm90::afrag_col(t, v));
      }
    EXPECT_EQ(mismatches, 0);
  };
  check(SM90_64x256x16_F32BF16BF16_RS<Major::K, Major::MN>{});
  check(SM90_64x256x16_F32F16F16_RS<Major::K, Major::MN>{});
}

// The emulator packs A registers as reg j = element 2j (bits 0-15) | element
// 2j+1 (bits 16-31); CuTe's recast of the 8-value fragment must agree.
TEST(Sm90Fragments, RsARegisterPackingEqualsCuteRecast) {
  Tensor frag = make_tensor<cutlass::bfloat16_t>(Int<8>{});
  for (int v = 0; v < 8; ++v) frag(v) = cutlass::bfloat16_t(float(v + 1));
  Tensor regs = recast<uint32_t>(frag);
  ASSERT_EQ(int(size(regs)), 4);
  std::vector<uint32_t> r(4);
  for (int j = 0; j < 4; ++j) r[j] = regs(j);
  std::vector<const uint32_t*> ptrs(128, r.data());
  std::vector<float> A(64 * 16);
  sm90::gather_afrag(ptrs.data(), sm90::Elem::BF16, A.data());
  // Thread 0's value v sits at (afrag_row(0,v), afrag_col(0,v)).
  for (int v = 0; v < 8; ++v)
    EXPECT_EQ(A[sm90::afrag_row(0, v) * 16 + sm90::afrag_col(0, v)], float(v + 1)) << "value " << v;
}

// ---- descriptors and addresses over the kernel's tiles ---------------------
constexpr uint32_t kChunk = 0x2000;   // 64 rows x 128 B: one 64-column chunk
constexpr uint32_t kAtom = 1024;      // 8 rows x 128 B
constexpr int kTileCols = 576;        // latent channels of a key / query row

template <class T>
struct Tile {
  alignas(1024) T data[64 * kTileCols];
  uint32_t offset_of(const T* p) const { return uint32_t((p - data) * sizeof(T)); }
};

// The kernel's placement of element (r, c) of a 64 x 576 K-major tile.
uint32_t kernel_kmajor_offset(int r, int c) {
  return sm90::swizzle128((c / 64) * kChunk + r * 128 + (c % 64) * 2);
}

// Descriptor of K-step kb (16 channels) of the tile, advanced as the kernel
// does it: +32 B inside a chunk, the next chunk at +0x2000.
uint32_t kstep_start(int kb) { return (kb / 4) * kChunk + (kb % 4) * 32; }

template <class T, class SSAtom>
void check_kmajor_tile(uint32_t tile_base) {
  static Tile<T> tile;
  auto layout = tile_to_shape(GMMA::Layout_K_SW128_Atom<T>{}, Shape<_64, Int<kTileCols>>{});
  Tensor s = make_tensor(make_smem_ptr(tile.data), layout);

  int mismatches = 0;
  for (int r = 0; r < 64; ++r)
    for (int c = 0; c < kTileCols; ++c) mismatches += tile.offset_of(&s(r, c)) != kernel_kmajor_offset(r, c);
  EXPECT_EQ(mismatches, 0) << "kernel placement differs from tile_to_shape(Layout_K_SW128_Atom)";

  auto thr = make_tiled_mma(SSAtom{}).get_slice(0);
  Tensor descA = thr.make_fragment_A(thr.partition_A(s));  // (1, 1, 36) descriptors
  Tensor descB = thr.make_fragment_B(thr.partition_B(s));
  ASSERT_EQ(int(size<2>(descA)), kTileCols / 16);
  for (int kb = 0; kb < kTileCols / 16; ++kb) {
    // CuTe builds the host descriptor with start 0 (no shared window on the
    // host) and advances it per K-block; ours, relative to tile base 0, must be
    // the same 64 bits.
    const uint64_t ours0 = velmar::dev::make_smem_desc_sw128(kstep_start(kb), 16, kAtom);
    EXPECT_EQ(ours0, cute::GmmaDescriptor(descA(0, 0, kb)).desc_) << "A kb=" << kb;
    EXPECT_EQ(ours0, cute::GmmaDescriptor(descB(0, 0, kb)).desc_) << "B kb=" << kb;

    const uint64_t desc = velmar::dev::make_smem_desc_sw128(tile_base + kstep_start(kb), 16, kAtom);
    ASSERT_EQ(sm90::check_desc(desc, sm90::Major::K, 64, tile_base + 9 * kChunk), "") << "kb=" << kb;
    const sm90::SmemDesc d = sm90::decode_desc(desc);
    int bad = 0;
    for (int r = 0; r < 64; ++r)
      for (int k = 0; k < 16; ++k)
        bad += sm90::operand_addr(d, sm90::Major::K, r, k) - tile_base != tile.offset_of(&s(r, 16 * kb + k));
    EXPECT_EQ(bad, 0) << "decoded addresses of K-step " << kb << " (tile at 0x" << std::hex << tile_base << ")";
  }
}

TEST(Sm90Descriptors, KMajorTileOfNineChunksDecodesToCuteAddresses) {
  for (uint32_t base : {0u, 0x400u, 0x12000u}) {
    check_kmajor_tile<cutlass::bfloat16_t, SM90_64x64x16_F32BF16BF16_SS<Major::K, Major::K>>(base);
    check_kmajor_tile<cutlass::half_t, SM90_64x64x16_F32F16F16_SS<Major::K, Major::K>>(base);
  }
}

// The key tile seen as the MN-major B operand of P.V: N = channels, K = keys.
template <class T, class RSAtom>
void check_value_view(uint32_t tile_base) {
  static Tile<T> tile;
  Tensor sK = make_tensor(make_smem_ptr(tile.data),
                          tile_to_shape(GMMA::Layout_K_SW128_Atom<T>{}, Shape<_64, Int<kTileCols>>{}));
  Tensor sV = make_tensor(make_smem_ptr(tile.data),
                          tile_to_shape(GMMA::Layout_MN_SW128_Atom<T>{}, Shape<_512, _64>{}, Step<_2, _1>{}));
  int mismatches = 0;
  for (int n = 0; n < 512; ++n)
    for (int k = 0; k < 64; ++k) mismatches += &sV(n, k) != &sK(k, n);
  EXPECT_EQ(mismatches, 0) << "the MN-major value view is not the key tile transposed";

  auto thr = make_tiled_mma(RSAtom{}).get_slice(0);
  for (int h = 0; h < 2; ++h) {
    Tensor sVh = local_tile(sV, Shape<_256, _64>{}, make_coord(h, 0));
    Tensor descB = thr.make_fragment_B(thr.partition_B(sVh));  // (1, 1, 4)
    ASSERT_EQ(int(size<2>(descB)), 4);
    const uint32_t half_offset = tile.offset_of(&sVh(0, 0));
    EXPECT_EQ(half_offset, h * 4 * kChunk);
    for (int kb = 0; kb < 4; ++kb) {
      cute::GmmaDescriptor cute_desc(descB(0, 0, kb));
      const uint64_t desc =
          velmar::dev::make_smem_desc_sw128(tile_base + h * 4 * kChunk + 2048 * kb, 4 * 2048, kAtom);
      // Same fields; CuTe's start is relative to the half's data pointer.
      cute::GmmaDescriptor expect = cute_desc;
      expect.bitfield.start_address_ += (tile_base + half_offset) >> 4;
      EXPECT_EQ(desc, expect.desc_) << "h=" << h << " kb=" << kb;

      ASSERT_EQ(sm90::check_desc(desc, sm90::Major::MN, 256, tile_base + 9 * kChunk), "");
      const sm90::SmemDesc d = sm90::decode_desc(desc);
      int bad = 0;
      for (int n = 0; n < 256; ++n)
        for (int k = 0; k < 16; ++k)
          bad += sm90::operand_addr(d, sm90::Major::MN, n, k) - tile_base != tile.offset_of(&sVh(n, 16 * kb + k));
      EXPECT_EQ(bad, 0) << "decoded addresses, half " << h << " K-step " << kb;
    }
  }
}

TEST(Sm90Descriptors, ValueViewHalvesDecodeToCuteAddresses) {
  for (uint32_t base : {0u, 0x12000u}) {
    check_value_view<cutlass::bfloat16_t, SM90_64x256x16_F32BF16BF16_RS<Major::K, Major::MN>>(base);
    check_value_view<cutlass::half_t, SM90_64x256x16_F32F16F16_RS<Major::K, Major::MN>>(base);
  }
}

TEST(Sm90Descriptors, SwizzleEqualsCuteSwizzle343OnByteAddresses) {
  Swizzle<3, 4, 3> sw;
  int mismatches = 0;
  for (uint32_t a = 0; a < 65536; ++a) mismatches += sm90::swizzle128(a) != uint32_t(sw(a));
  EXPECT_EQ(mismatches, 0);
}

TEST(Sm90Descriptors, DecodeFollowsThePtxFieldTable) {
  const sm90::SmemDesc d = sm90::decode_desc(0x4000004000010006ull);  // K-block 3 of a CuTe tile
  EXPECT_EQ(d.start, 96u);
  EXPECT_EQ(d.lbo, 16u);
  EXPECT_EQ(d.sbo, 1024u);
  EXPECT_EQ(d.base_offset, 0u);
  EXPECT_EQ(d.layout_type, 1u);
  EXPECT_EQ(d.reserved, 0u);
  const sm90::SmemDesc e = sm90::decode_desc((3ull << 49) | (2ull << 62) | (1ull << 14));
  EXPECT_EQ(e.base_offset, 3u);
  EXPECT_EQ(e.layout_type, 2u);
  EXPECT_EQ(e.reserved, 1ull << 14);
}

// What the emulator refuses, and the neighbouring cases it accepts.
TEST(Sm90Descriptors, ChecksRefuseWhatIsNotModelled) {
  auto sw128 = [](uint32_t addr, uint32_t lbo, uint32_t sbo) {
    return velmar::dev::make_smem_desc_sw128(addr, lbo, sbo);
  };
  struct Case {
    const char* name;
    uint64_t desc;
    sm90::Major major;
    int rows;
    const char* error;  // substring of the diagnostic; "" = accepted
  };
  const std::size_t window = 0x30000;
  const Case cases[] = {
      {"K tile at 0", sw128(0, 16, 1024), sm90::Major::K, 64, ""},
      {"K tile at 0x400", sw128(0x400, 16, 1024), sm90::Major::K, 64, ""},
      {"K tile at 0x400, K-step 3", sw128(0x400 + 96, 16, 1024), sm90::Major::K, 64, ""},
      {"K tile at 0x200", sw128(0x200, 16, 1024), sm90::Major::K, 64, "not on a K-block"},
      {"K tile at 0x410", sw128(0x410, 16, 1024), sm90::Major::K, 64, "not on a K-block"},
      {"MN tile at 0x400", sw128(0x400, 8192, 1024), sm90::Major::MN, 256, ""},
      {"MN tile at 0x200", sw128(0x200, 8192, 1024), sm90::Major::MN, 256, "not on a K-block"},
      {"MN tile at 0x410", sw128(0x410, 8192, 1024), sm90::Major::MN, 256, "not on a K-block"},
      {"MN tile at +32", sw128(32, 8192, 1024), sm90::Major::MN, 256, "not on a K-block"},
      {"base_offset 3", sw128(0, 16, 1024) | (3ull << 49), sm90::Major::K, 64, "base_offset 3"},
      {"no swizzle", sw128(0, 16, 1024) & ~(3ull << 62), sm90::Major::K, 64, "layout type 0"},
      {"64B swizzle", (sw128(0, 16, 1024) & ~(3ull << 62)) | (2ull << 62), sm90::Major::K, 64, "layout type 2"},
      {"32B swizzle", sw128(0, 16, 1024) | (3ull << 62), sm90::Major::K, 64, "layout type 3"},
      {"bit 14 set", sw128(0, 16, 1024) | (1ull << 14), sm90::Major::K, 64, "reserved bits"},
      {"SBO 512", sw128(0, 16, 512), sm90::Major::K, 64, "SBO 512"},
      {"MN LBO 0", sw128(0, 0, 1024), sm90::Major::MN, 256, "LBO 0"},
      {"K tile ends past the window", sw128(window - 4096, 16, 1024), sm90::Major::K, 64, "beyond the shared window"},
      {"K tile ends at the window", sw128(window - 8192, 16, 1024), sm90::Major::K, 64, ""},
      {"MN tile ends past the window", sw128(window - 0x6000, 8192, 1024), sm90::Major::MN, 256, "beyond"},
      {"MN tile ends inside the window", sw128(window - 0x8000, 8192, 1024), sm90::Major::MN, 256, ""},
  };
  for (const Case& c : cases) {
    const std::string err = sm90::check_desc(c.desc, c.major, c.rows, window);
    if (*c.error == '\0')
      EXPECT_EQ(err, "") << c.name;
    else
      EXPECT_NE(err.find(c.error), std::string::npos) << c.name << " (0x" << std::hex << c.desc << "): got \"" << err << "\"";
  }
}

// ---- ex2 / lg2 ---------------------------------------------------------------
TEST(Sm90Math, Ex2Lg2SpecialValuesAndFlushToZero) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float sub = std::numeric_limits<float>::denorm_min() * 1000.0f;
  struct Case {
    float x, ex2, lg2;  // NaN expected where the field is NaN
  };
  const Case cases[] = {
      {-inf, 0.0f, nan},   {-3.0f, 0.125f, nan}, {-0.0f, 1.0f, -inf}, {0.0f, 1.0f, -inf},
      {inf, inf, inf},     {nan, nan, nan},      {sub, 1.0f, -inf},   {-sub, 1.0f, -inf},
      {-130.0f, 0.0f, nan}, {-149.5f, 0.0f, nan}, {-126.0f, std::ldexp(1.0f, -126), nan},
      {128.0f, inf, 7.0f}, {1.0f, 2.0f, 0.0f},   {8.0f, 256.0f, 3.0f},
  };
  for (const Case& c : cases) {
    const float e = sm90::exp2_approx(c.x), l = sm90::log2_approx(c.x);
    if (std::isnan(c.ex2))
      EXPECT_TRUE(std::isnan(e)) << "ex2(" << c.x << ") = " << e;
    else
      EXPECT_EQ(e, c.ex2) << "ex2(" << c.x << ")";
    if (std::isnan(c.lg2))
      EXPECT_TRUE(std::isnan(l)) << "lg2(" << c.x << ") = " << l;
    else
      EXPECT_EQ(l, c.lg2) << "lg2(" << c.x << ")";
  }
  // ex2 of a result in the subnormal range flushes to +0 with the positive sign.
  EXPECT_FALSE(std::signbit(sm90::exp2_approx(-140.0f)));
  // Accurate within the documented bounds (2 ulp; 2^-22 absolute in (0.5, 2)).
  for (float x = -20.0f; x < 20.0f; x += 0.37f) {
    const double ref = std::exp2(double(x));
    EXPECT_LE(std::fabs(sm90::exp2_approx(x) - ref), 2.0 * std::ldexp(1.0, std::ilogb(ref) - 23)) << x;
  }
  for (float x = 0.51f; x < 2.0f; x += 0.013f)
    EXPECT_LE(std::fabs(sm90::log2_approx(x) - std::log2(double(x))), std::ldexp(1.0, -22)) << x;
}

TEST(Sm90Math, AccurateExpKeepsSubnormalResultsThatEx2Flushes) {
  const float x = -95.0f;  // e^x ~ 5.5e-42, subnormal in f32
  EXPECT_GT(velmar::dev::expf_accurate(x), 0.0f);
  EXPECT_EQ(velmar::dev::exp2_approx(x * 1.44269504f), 0.0f);
}

}  // namespace
