// Dynamic shared storage of the attention kernel, composed from typed parts:
// the query tile, the key-source policy's region (KeyTiles), P and the
// rescale factors during the key loop; after it, the same bytes hold the row
// statistics and the staged output tile. Every offset the stages use is
// derived from the parts (offsetof, sizeof) in SharedStorageMap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velmar/platform/device.h"

namespace flash {

template <class Kernel_traits, class KeyTiles>
struct AttentionSharedStorage {
  using Element = typename Kernel_traits::Element;
  static constexpr int kTileElems = Kernel_traits::kBlockM * Kernel_traits::kDimQK;

  struct Mainloop {
    alignas(1024) Element smem_q[kTileElems];
    alignas(1024) KeyTiles keys;
    alignas(1024) Element smem_p[Kernel_traits::kBlockM * Kernel_traits::kBlockN];
    alignas(1024) float smem_scale[Kernel_traits::kWarpgroupThreads * 2];
  };
  struct Epilogue {
    float smem_row_max[Kernel_traits::kWarpgroupThreads * 2];
    float smem_row_sum[Kernel_traits::kWarpgroupThreads * 2];
    union {
      float f32[Kernel_traits::kBlockM * Kernel_traits::kDimV];
      Element elem[Kernel_traits::kBlockM * Kernel_traits::kDimV];
    } smem_o;
  };
  union {
    Mainloop mainloop;
    Epilogue epilogue;
  };
};

// Byte offsets of the parts from the start of the dynamic shared storage.
template <class Kernel_traits, class KeyTiles>
struct SharedStorageMap {
  using Storage = AttentionSharedStorage<Kernel_traits, KeyTiles>;
  using Element = typename Kernel_traits::Element;

  static constexpr uint32_t kOffsetQ = offsetof(Storage, mainloop.smem_q);
  static constexpr uint32_t kOffsetKeys = offsetof(Storage, mainloop.keys);
  static constexpr uint32_t kOffsetP = offsetof(Storage, mainloop.smem_p);
  static constexpr uint32_t kOffsetScale = offsetof(Storage, mainloop.smem_scale);
  static constexpr uint32_t kOffsetRowMax = offsetof(Storage, epilogue.smem_row_max);
  static constexpr uint32_t kOffsetRowSum = offsetof(Storage, epilogue.smem_row_sum);
  static constexpr uint32_t kOffsetO = offsetof(Storage, epilogue.smem_o);
  static constexpr uint32_t kBytes = sizeof(Storage);
  static constexpr uint32_t kEpilogueBytes = sizeof(typename Storage::Epilogue);
  // Bytes of one 16-bit tile of 64 rows x kDimQK channels (query or key).
  static constexpr uint32_t kTileBytes = sizeof(Element) * Storage::kTileElems;

  // Output channels of warpgroup 1 start 4 chunks into a key tile.
  static constexpr uint32_t kValueHalfOffset =
      (Kernel_traits::kDimVPerWarpgroup / Kernel_traits::kChunkCols) * Kernel_traits::kChunkBytes;
  // Staging sub-tiles of the epilogue: 64 columns.
  static constexpr int kStageSubtileCols = 64;
  static constexpr uint32_t kStageSubtileBytesF32 = Kernel_traits::kBlockM * kStageSubtileCols * sizeof(float);
  static constexpr uint32_t kStageSubtileBytesElem =
      Kernel_traits::kBlockM * kStageSubtileCols * sizeof(Element);

  static_assert(kOffsetQ == 0 && kOffsetKeys == kTileBytes, "the key region follows the query tile");
  static_assert(kOffsetScale == kOffsetP + sizeof(Element) * Kernel_traits::kBlockM * Kernel_traits::kBlockN,
                "the factors follow P");
  static_assert(kBytes == kOffsetScale + sizeof(float) * Kernel_traits::kWarpgroupThreads * 2,
                "the storage ends with the factors");
  static_assert(kBytes == 230400, "230400 bytes of dynamic shared memory");
  static_assert(kEpilogueBytes <= kOffsetP, "the staged output stays clear of P and the factors");
  static_assert(kOffsetKeys % 1024 == 0 && kOffsetP % 1024 == 0, "1024-byte aligned swizzled tiles");
};

// The buffers of both phases, for the emulator's shared-storage check
// (VELMAR_DECLARE_SHARED_MAP): the common parts of Map and the key source's
// buffers, whose offsets `keys` gives from the start of its region.
template <std::size_t NumKeyBuffers>
struct SharedStorageBuffers {
  velmar::dev::SharedBuffer buffers[NumKeyBuffers + 6];
};

template <class Map, std::size_t N>
constexpr SharedStorageBuffers<N> shared_storage_buffers(const velmar::dev::SharedBuffer (&keys)[N]) {
  using Storage = typename Map::Storage;
  SharedStorageBuffers<N> map{};
  map.buffers[0] = {"smem_q", Map::kOffsetQ, Map::kTileBytes};
  for (std::size_t i = 0; i < N; ++i) map.buffers[1 + i] = {keys[i].name, Map::kOffsetKeys + keys[i].offset, keys[i].bytes};
  map.buffers[N + 1] = {"smem_p", Map::kOffsetP, sizeof(Storage::Mainloop::smem_p)};
  map.buffers[N + 2] = {"smem_scale", Map::kOffsetScale, sizeof(Storage::Mainloop::smem_scale)};
  map.buffers[N + 3] = {"smem_row_max", Map::kOffsetRowMax, sizeof(Storage::Epilogue::smem_row_max)};
  map.buffers[N + 4] = {"smem_row_sum", Map::kOffsetRowSum, sizeof(Storage::Epilogue::smem_row_sum)};
  map.buffers[N + 5] = {"smem_o", Map::kOffsetO, sizeof(Storage::Epilogue::smem_o)};
  return map;
}

}  // namespace flash
