// Tile scheduler: divides the key blocks of a batch among the SM parts of the
// attention kernel, on the device, with one warp.
//
// Every sequence costs its number of key blocks plus a fixed overhead; each SM
// part gets an even share of the total (rounded up) plus one overhead of
// slack, and a greedy walk in batch order fills the parts one after the
// other, cutting a sequence at a block boundary where a share runs out.

#include "velmar/flash_mla.h"
#include "velmar/platform/device.h"
#include "velmar/platform/launch.h"
#include "velmar/utils.h"

namespace {

constexpr int kWarpSize = 32;
// Threads per block the kernel is compiled for; it is launched with one warp.
constexpr int kMaxThreads = 256;

// Bound of the batch's total cost (blocks plus overheads): two partial sums
// within it add without overflow, and so do the rounding and the slack of
// the share per SM part.
constexpr int kMaxTotalNumBlocks = 2147483647 / 2;

}  // namespace

__global__ void __launch_bounds__(kMaxThreads) get_mla_metadata_kernel(const Mla_metadata_params params) {
  using namespace velmar;
  VELMAR_STATIC_SHARED(int[MaxBatchSize], seq_blocks_shared);
  VELMAR_STATIC_SHARED(int[MaxBatchSize], split_prefix_shared);

  const int* seqlens_k_ptr = params.seqlens_k_ptr;
  int* tile_scheduler_metadata_ptr = params.tile_scheduler_metadata_ptr;
  int* num_splits_ptr = params.num_splits_ptr;
  const int batch_size = params.batch_size;
  const int block_size_n = params.block_size_n;
  const int fixed_overhead_num_blocks = params.fixed_overhead_num_blocks;
  const int num_sm_parts = params.num_sm_parts;
  const int lane = dev::thread_idx();

  // Block counts per sequence, and this lane's share of the total cost.
  int total_num_blocks = 0;
  for (int i = lane; i < batch_size; i += kWarpSize) {
    const int seqlen_k = dev::ld_global(&seqlens_k_ptr[i]);
    VELMAR_DEVICE_ASSERT(0 <= seqlen_k && seqlen_k <= MaxSeqlenK);
    const int num_blocks = (seqlen_k + (block_size_n - 1)) / block_size_n;
    total_num_blocks += num_blocks + fixed_overhead_num_blocks;
    VELMAR_DEVICE_ASSERT(total_num_blocks <= kMaxTotalNumBlocks);
    seq_blocks_shared[i] = num_blocks;
  }
  dev::sync_warp();
  for (int offset = 16; offset >= 1; offset /= 2) {
    total_num_blocks += dev::shfl_xor(total_num_blocks, offset);
    VELMAR_DEVICE_ASSERT(total_num_blocks <= kMaxTotalNumBlocks);
  }

  if (lane == 0) {
    const int payload =
        (total_num_blocks + num_sm_parts - 1) / num_sm_parts + fixed_overhead_num_blocks;

    int now_idx = 0, now_block = 0, now_n_split_idx = 0, cum_num_splits = 0;
    split_prefix_shared[0] = 0;
    for (int i = 0; i < num_sm_parts; ++i) {
      const int begin_idx = now_idx, begin_block = now_block, begin_n_split_idx = now_n_split_idx;
      int remain_payload = payload;
      while (now_idx < batch_size) {
        const int num_blocks = seq_blocks_shared[now_idx];
        const int now_remain_blocks = num_blocks - now_block;
        if (remain_payload >= now_remain_blocks + fixed_overhead_num_blocks) {
          // The rest of the sequence joins this run.
          cum_num_splits += now_n_split_idx + 1;
          split_prefix_shared[now_idx + 1] = cum_num_splits;
          remain_payload -= now_remain_blocks + fixed_overhead_num_blocks;
          ++now_idx;
          now_block = 0;
          now_n_split_idx = 0;
        } else {
          // The share runs out inside this sequence: cut it at a block boundary.
          if (remain_payload - fixed_overhead_num_blocks > 0) {
            now_block += remain_payload - fixed_overhead_num_blocks;
            ++now_n_split_idx;
          }
          break;
        }
      }
      MetadataRun bounds;
      bounds.first_batch = begin_idx;
      bounds.first_token = begin_block * block_size_n;
      if (now_block > 0) {
        bounds.last_batch = now_idx;
        bounds.last_token_end = now_block * block_size_n;
      } else {
        // A run that ends at a sequence boundary ends with that sequence's last
        // key; an empty batch has no such sequence and nothing may be read.
        bounds.last_batch = now_idx - 1;
        bounds.last_token_end = now_idx > 0 ? dev::ld_global(&seqlens_k_ptr[now_idx - 1]) : 0;
      }
      MetadataRow* row = reinterpret_cast<MetadataRow*>(tile_scheduler_metadata_ptr) + i;
      dev::st_global(&row->run, bounds);
      dev::st_global(&row->first_split, begin_n_split_idx);
    }
    VELMAR_DEVICE_ASSERT(now_idx == batch_size && now_block == 0 && now_n_split_idx == 0);
  }
  dev::sync_warp();

  for (int i = lane; i <= batch_size; i += kWarpSize) {
    dev::st_global(&num_splits_ptr[i], split_prefix_shared[i]);
  }
}

void get_mla_metadata_func(Mla_metadata_params& params, const Mla_metadata_extents& extents,
                           velmar::platform::stream_t stream) {
  namespace platform = velmar::platform;
  host_assert(params.batch_size < MaxBatchSize);
  cuda_check(platform::set_launch_bounds(get_mla_metadata_kernel, kMaxThreads));
  platform::GlobalRanges ranges;
  ranges.add("seqlens_k", params.seqlens_k_ptr, extents.seqlens_k);
  ranges.add("tile_scheduler_metadata", params.tile_scheduler_metadata_ptr, extents.tile_scheduler_metadata);
  ranges.add("num_splits", params.num_splits_ptr, extents.num_splits);
  platform::launch_kernel(get_mla_metadata_kernel, platform::dim3_t{1, 1, 1}, platform::dim3_t{32, 1, 1}, 0,
                          stream, ranges, params);
  cuda_check(velmar::platform::last_error());
}
