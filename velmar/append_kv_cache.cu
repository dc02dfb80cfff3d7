// Writes new tokens' latent rows into the paged cache pool at their slots,
// in one of three cache formats:
//
//   16-bit  [pages, page_size, 1, 576] bf16/fp16: the 512 + 64 channels, cast
//           (round to nearest even);
//   e4m3    [pages, page_size, 1, 576] float8_e4m3fn: codes of x / kv_scale
//           (float32 division, round to nearest even, saturated at +-448; a
//           NaN stays NaN), kv_scale read on the device;
//   per-tile [pages, page_size, 1, 656] uint8, a row of 656 bytes:
//           bytes   0..511  e4m3 codes of channels 0..511,
//           bytes 512..527  four float32 scales, scale t of channels 128t..128t+127,
//           bytes 528..655  the 64 rotary channels in bf16;
//           scale t = amax_t / 448 (float32), codes = e4m3(x / scale_t). A tile
//           whose scale is 0 (all channels 0, or an amax so small that amax /
//           448 underflows) stores scale 0 and codes 0, so it reads back as 0.
//
// Slot s is row s % page_size of page s / page_size; -1 skips the token, any
// other slot outside the pool fails a device assertion. One block per token,
// warp t owns tile t (channels 128t..128t+127, four per lane) and rotary
// channels 16t..16t+15 (lanes 0..15).

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include <cutlass/numeric_types.h>

#include "velmar/engine_api.h"
#include "velmar/host_tensors.h"
#include "velmar/platform/device.h"
#include "velmar/platform/host.h"
#include "velmar/platform/launch.h"
#include "velmar/utils.h"

namespace {

constexpr int kWarpSize = 32;
constexpr int kLatentChannels = velmar::kHeadSizeV;  // 512
constexpr int kRopeChannels = velmar::kRopeSize;     // 64
constexpr int kTileChannels = velmar::kPerTileChannels;
constexpr int kNumTiles = kLatentChannels / kTileChannels;  // 4
constexpr int kThreads = kNumTiles * kWarpSize;             // a warp per tile
constexpr int kChannelsPerLane = kTileChannels / kWarpSize;  // 4
constexpr int kRopePerWarp = kRopeChannels / kNumTiles;      // 16
constexpr float kE4m3Max = 448.0f;

// Per-tile row layout, in bytes.
constexpr int kTiledScaleOffset = kLatentChannels;                        // 512
constexpr int kTiledRopeOffset = kTiledScaleOffset + 4 * kNumTiles;       // 528
static_assert(kTiledRopeOffset + 2 * kRopeChannels == velmar::kPerTileRowBytes, "per-tile row layout");
static_assert(kRopePerWarp <= kWarpSize, "rotary channels per warp");

enum class CacheKind : int { kBf16 = 0, kFp16 = 1, kPerTensorE4m3 = 2, kPerTileE4m3 = 3 };
enum class InputKind : int { kBf16 = 0, kFp16 = 1, kFp32 = 2 };

struct Append_kv_params {
  void* cache_ptr;
  const void* slot_mapping_ptr;
  const void* kv_c_ptr;
  const void* k_pe_ptr;
  const float* kv_scale_ptr;  // e4m3 only
  int64_t cache_page_stride;  // elements (bytes for 8-bit caches)
  int64_t cache_row_stride;
  int64_t kv_c_token_stride;
  int64_t k_pe_token_stride;
  int64_t num_slots;  // pages * page_size
  int page_size;
  int num_tokens;
  int cache_kind;
  int input_kind;
  bool slot_mapping_int64;
};

VELMAR_DEVICE float load_input(const void* base, int64_t i, int input_kind) {
  using namespace velmar;
  switch (static_cast<InputKind>(input_kind)) {
    case InputKind::kBf16:
      return static_cast<float>(dev::ld_global(static_cast<const cutlass::bfloat16_t*>(base) + i));
    case InputKind::kFp16:
      return static_cast<float>(dev::ld_global(static_cast<const cutlass::half_t*>(base) + i));
    default:
      return dev::ld_global(static_cast<const float*>(base) + i);
  }
}

}  // namespace

// float -> e4m3 code (1 sign, 4 exponent bits of bias 7, 3 mantissa bits),
// round to nearest even, saturated at +-448; NaN -> 0x7F with x's sign.
VELMAR_HOST_DEVICE uint8_t e4m3_from_float_saturate(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, 4);
  const uint8_t sign = static_cast<uint8_t>((bits >> 24) & 0x80u);
  const uint32_t magnitude = bits & 0x7FFFFFFFu;
  if (magnitude > 0x7F800000u) return sign | 0x7F;       // NaN
  if (magnitude >= 0x43E00000u) return sign | 0x7E;      // >= 448 (inf included): the largest finite code
  const int exponent = static_cast<int>(magnitude >> 23) - 127;
  if (exponent < -6) {
    // Subnormal codes m * 2^-9, m = 0..7 (m = 8 is the smallest normal code,
    // which the same encoding gives): round |x| * 2^9 to an integer, ties to even.
    float a;
    std::memcpy(&a, &magnitude, 4);
    return sign | static_cast<uint8_t>(rintf(a * 512.0f));
  }
  // Normal: keep 3 of the 23 mantissa bits, ties to even; a carry moves into
  // the exponent field, which is what the encoding wants.
  uint32_t code = (static_cast<uint32_t>(exponent + 7) << 3) | ((magnitude >> 20) & 0x7u);
  const uint32_t rest = magnitude & 0xFFFFFu;
  if (rest > 0x80000u || (rest == 0x80000u && (code & 1u))) ++code;
  return sign | static_cast<uint8_t>(code);  // |x| < 448 never rounds past 0x7E
}

namespace {

__global__ void __launch_bounds__(kThreads) append_kv_cache_kernel(const Append_kv_params params) {
  using namespace velmar;
  const int token = dev::block_idx_x();
  const int warp = dev::thread_idx() / kWarpSize;
  const int lane = dev::lane_id();
  const int64_t slot = params.slot_mapping_int64
                           ? dev::ld_global(static_cast<const int64_t*>(params.slot_mapping_ptr) + token)
                           : dev::ld_global(static_cast<const int32_t*>(params.slot_mapping_ptr) + token);
  const bool slot_in_pool = slot >= -1 && slot < params.num_slots;
  VELMAR_DEVICE_ASSERT(slot_in_pool);
  if (slot < 0) return;  // the whole block skips the token
  const int64_t row_offset =
      (slot / params.page_size) * params.cache_page_stride + (slot % params.page_size) * params.cache_row_stride;

  const int first_channel = warp * kTileChannels + lane * kChannelsPerLane;
  float x[kChannelsPerLane];
  for (int j = 0; j < kChannelsPerLane; ++j) {
    x[j] = load_input(params.kv_c_ptr, token * params.kv_c_token_stride + first_channel + j, params.input_kind);
  }
  const int rope_channel = warp * kRopePerWarp + lane;  // valid for lane < kRopePerWarp
  const float rope =
      lane < kRopePerWarp ? load_input(params.k_pe_ptr, token * params.k_pe_token_stride + rope_channel,
                                       params.input_kind)
                          : 0.0f;

  const CacheKind kind = static_cast<CacheKind>(params.cache_kind);
  if (kind == CacheKind::kBf16 || kind == CacheKind::kFp16) {
    auto store = [&](auto* gRow) {
      using Element = std::remove_pointer_t<decltype(gRow)>;
      for (int j = 0; j < kChannelsPerLane; ++j) {
        dev::st_global(gRow + first_channel + j, dev::to_element<Element>(x[j]));
      }
      if (lane < kRopePerWarp) dev::st_global(gRow + kLatentChannels + rope_channel, dev::to_element<Element>(rope));
    };
    if (kind == CacheKind::kBf16) {
      store(static_cast<cutlass::bfloat16_t*>(params.cache_ptr) + row_offset);
    } else {
      store(static_cast<cutlass::half_t*>(params.cache_ptr) + row_offset);
    }
    return;
  }

  uint8_t* gRow = static_cast<uint8_t*>(params.cache_ptr) + row_offset;
  if (kind == CacheKind::kPerTensorE4m3) {
    const float scale = dev::ld_global(params.kv_scale_ptr);
    const bool scale_finite_and_positive = scale > 0.0f && scale < std::numeric_limits<float>::infinity();
    VELMAR_DEVICE_ASSERT(scale_finite_and_positive);
    for (int j = 0; j < kChannelsPerLane; ++j) {
      dev::st_global(gRow + first_channel + j, e4m3_from_float_saturate(x[j] / scale));
    }
    if (lane < kRopePerWarp) {
      dev::st_global(gRow + kLatentChannels + rope_channel, e4m3_from_float_saturate(rope / scale));
    }
    return;
  }

  // Per-tile: the warp's amax (NaN channels do not take part), the scale, codes.
  float amax = 0.0f;
  for (int j = 0; j < kChannelsPerLane; ++j) amax = fmaxf(amax, fabsf(x[j]));
  for (int mask = kWarpSize / 2; mask >= 1; mask /= 2) amax = fmaxf(amax, dev::shfl_xor(amax, mask));
  const float scale = amax / kE4m3Max;
  for (int j = 0; j < kChannelsPerLane; ++j) {
    const uint8_t code = scale == 0.0f ? uint8_t{0} : e4m3_from_float_saturate(x[j] / scale);
    dev::st_global(gRow + first_channel + j, code);
  }
  if (lane == 0) dev::st_global(reinterpret_cast<float*>(gRow + kTiledScaleOffset) + warp, scale);
  if (lane < kRopePerWarp) {
    dev::st_global(reinterpret_cast<cutlass::bfloat16_t*>(gRow + kTiledRopeOffset) + rope_channel,
                   dev::to_element<cutlass::bfloat16_t>(rope));
  }
}

}  // namespace

void append_kv_cache(at::Tensor& kv_cache, const at::Tensor& slot_mapping, const at::Tensor& kv_c,
                     const at::Tensor& k_pe, const std::optional<at::Tensor>& kv_scale) {
  namespace platform = velmar::platform;
  TORCH_CHECK(platform::on_device(kv_cache), "kv_cache must be on the device");
  TORCH_CHECK(kv_cache.dim() == 4 && kv_cache.size(2) == 1,
              "kv_cache must have shape [pages, page_size, 1, ", velmar::kHeadSize, " or ", velmar::kPerTileRowBytes,
              "], got ", kv_cache.sizes());
  const auto cache_dtype = kv_cache.scalar_type();
  CacheKind kind;
  int64_t row_width = velmar::kHeadSize;
  if (cache_dtype == at::kBFloat16) {
    kind = CacheKind::kBf16;
  } else if (cache_dtype == at::kHalf) {
    kind = CacheKind::kFp16;
  } else if (cache_dtype == at::kFloat8_e4m3fn) {
    kind = CacheKind::kPerTensorE4m3;
  } else if (cache_dtype == at::kByte) {
    kind = CacheKind::kPerTileE4m3;
    row_width = velmar::kPerTileRowBytes;
  } else {
    TORCH_CHECK(false, "kv_cache must have dtype bfloat16, float16, float8_e4m3fn or uint8 (per-tile), got ",
                cache_dtype);
  }
  TORCH_CHECK(kv_cache.size(3) == row_width, "kv_cache must have rows of ", row_width, " elements for dtype ",
              cache_dtype, ", got ", kv_cache.size(3));
  TORCH_CHECK(kv_cache.stride(-1) == 1, "kv_cache must have a contiguous last dimension");
  // The per-tile scales are 4-byte and the rotary values 2-byte stores.
  TORCH_CHECK(kind != CacheKind::kPerTileE4m3 ||
                  (reinterpret_cast<std::uintptr_t>(kv_cache.data_ptr()) % 4 == 0 && kv_cache.stride(0) % 4 == 0 &&
                   kv_cache.stride(1) % 4 == 0),
              "kv_cache (per-tile) must have 4-byte aligned data and strides in multiples of 4 bytes");
  if (kind == CacheKind::kPerTensorE4m3) {
    TORCH_CHECK(kv_scale.has_value(), "kv_scale is required for a float8_e4m3fn cache");
    TORCH_CHECK(kv_scale->dtype() == at::kFloat, "kv_scale must have dtype float32, got ", kv_scale->dtype());
    TORCH_CHECK(kv_scale->numel() == 1, "kv_scale must hold exactly one element, got ", kv_scale->numel());
    TORCH_CHECK(kv_scale->device() == kv_cache.device(), "kv_scale must be on the device of kv_cache");
  } else {
    TORCH_CHECK(!kv_scale.has_value(), "kv_scale is only taken by a float8_e4m3fn cache");
  }

  TORCH_CHECK(platform::on_device(slot_mapping) && slot_mapping.device() == kv_cache.device(),
              "slot_mapping must be on the device of kv_cache");
  TORCH_CHECK(slot_mapping.dim() == 1, "slot_mapping must have shape [T], got ", slot_mapping.sizes());
  TORCH_CHECK(slot_mapping.dtype() == at::kInt || slot_mapping.dtype() == at::kLong,
              "slot_mapping must have dtype int32 or int64, got ", slot_mapping.dtype());
  TORCH_CHECK(slot_mapping.is_contiguous(), "slot_mapping must be contiguous");
  const int64_t num_tokens = slot_mapping.size(0);
  TORCH_CHECK(num_tokens <= std::numeric_limits<int>::max(), "slot_mapping has too many tokens");

  TORCH_CHECK(platform::on_device(kv_c) && kv_c.device() == kv_cache.device(),
              "kv_c must be on the device of kv_cache");
  TORCH_CHECK(kv_c.dim() == 2 && kv_c.size(0) == num_tokens && kv_c.size(1) == kLatentChannels,
              "kv_c must have shape [T, ", kLatentChannels, "] = [", num_tokens, ", ", kLatentChannels, "], got ",
              kv_c.sizes());
  const auto input_dtype = kv_c.scalar_type();
  TORCH_CHECK(input_dtype == at::kBFloat16 || input_dtype == at::kHalf || input_dtype == at::kFloat,
              "kv_c must have dtype bfloat16, float16 or float32, got ", input_dtype);
  TORCH_CHECK(kv_c.stride(1) == 1, "kv_c must have a contiguous last dimension");
  TORCH_CHECK(platform::on_device(k_pe) && k_pe.device() == kv_cache.device(),
              "k_pe must be on the device of kv_cache");
  TORCH_CHECK(k_pe.dim() == 2 && k_pe.size(0) == num_tokens && k_pe.size(1) == kRopeChannels,
              "k_pe must have shape [T, ", kRopeChannels, "] = [", num_tokens, ", ", kRopeChannels, "], got ",
              k_pe.sizes());
  TORCH_CHECK(k_pe.scalar_type() == input_dtype, "k_pe must have the dtype of kv_c (", input_dtype, "), got ",
              k_pe.scalar_type());
  TORCH_CHECK(k_pe.stride(1) == 1, "k_pe must have a contiguous last dimension");
  if (num_tokens == 0) return;

  Append_kv_params params = {};
  params.cache_ptr = kv_cache.data_ptr();
  params.slot_mapping_ptr = slot_mapping.data_ptr();
  params.kv_c_ptr = kv_c.data_ptr();
  params.k_pe_ptr = k_pe.data_ptr();
  params.kv_scale_ptr = kind == CacheKind::kPerTensorE4m3 ? kv_scale->data_ptr<float>() : nullptr;
  params.cache_page_stride = kv_cache.stride(0);
  params.cache_row_stride = kv_cache.stride(1);
  params.kv_c_token_stride = kv_c.stride(0);
  params.k_pe_token_stride = k_pe.stride(0);
  params.num_slots = kv_cache.size(0) * kv_cache.size(1);
  params.page_size = static_cast<int>(kv_cache.size(1));
  params.num_tokens = static_cast<int>(num_tokens);
  params.cache_kind = static_cast<int>(kind);
  params.input_kind = static_cast<int>(input_dtype == at::kBFloat16 ? InputKind::kBf16
                                       : input_dtype == at::kHalf   ? InputKind::kFp16
                                                                    : InputKind::kFp32);
  params.slot_mapping_int64 = slot_mapping.dtype() == at::kLong;

  platform::GlobalRanges ranges;
  ranges.add("kv_cache", params.cache_ptr, velmar::byte_extent(kv_cache));
  ranges.add("slot_mapping", params.slot_mapping_ptr, velmar::byte_extent(slot_mapping));
  ranges.add("kv_c", params.kv_c_ptr, velmar::byte_extent(kv_c));
  ranges.add("k_pe", params.k_pe_ptr, velmar::byte_extent(k_pe));
  if (params.kv_scale_ptr != nullptr) ranges.add("kv_scale", params.kv_scale_ptr, velmar::byte_extent(*kv_scale));

  platform::TensorDeviceGuard device_guard(kv_cache);
  const platform::stream_t stream = platform::current_stream();
  cuda_check(platform::set_launch_bounds(append_kv_cache_kernel, kThreads));
  platform::launch_kernel(append_kv_cache_kernel, platform::dim3_t{static_cast<unsigned>(num_tokens), 1, 1},
                          platform::dim3_t{kThreads, 1, 1}, 0, stream, ranges, params);
  cuda_check(platform::last_error());
}
