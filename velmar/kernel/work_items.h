// Work loop stage of the split-KV attention kernel: the metadata row of the
// block's SM part and the per-sequence work items of its run.
#pragma once

#include <cstdint>

#include "velmar/flash_mla.h"
#include "velmar/platform/device.h"

namespace flash {

// Fields of a metadata row (TileSchedulerMetaDataSize int32 per SM part).
inline constexpr int kMetaFirstBatch = 0;
inline constexpr int kMetaFirstToken = 1;
inline constexpr int kMetaLastBatch = 2;
inline constexpr int kMetaLastTokenEnd = 3;
inline constexpr int kMetaFirstSplit = 4;

// The run of one SM part: fields 0..3 of its metadata row.
struct SchedulerRun {
  int first_batch;
  int first_token;
  int last_batch;
  int last_token_end;
};

// Fields 0..3 as one aligned 16-byte load.
VELMAR_DEVICE SchedulerRun load_scheduler_run(const int* gMetaRow) {
  static_assert(kMetaFirstToken == kMetaFirstBatch + 1 && kMetaLastBatch == kMetaFirstBatch + 2 &&
                    kMetaLastTokenEnd == kMetaFirstBatch + 3,
                "the run fields are one 16-byte vector");
  const int4 v = velmar::dev::ld_global_v4(gMetaRow + kMetaFirstBatch);
  return SchedulerRun{v.x, v.y, v.z, v.w};
}

// One sequence's share of the run. All fields are block-uniform.
struct WorkItem {
  int batch_idx;
  int seqlen_k;
  int block_begin;  // first key block (inclusive)
  int block_end;    // last key block (exclusive); blocks run from block_end - 1 down
  int split_idx;    // index of this piece within its sequence
  bool no_split;    // the item covers the whole sequence: final output
};

template <int kBlockN>
VELMAR_DEVICE WorkItem make_work_item(const Flash_fwd_mla_params& params, const SchedulerRun& run,
                                      int first_split, int batch_idx) {
  WorkItem item;
  item.batch_idx = batch_idx;
  item.seqlen_k = velmar::dev::ld_global(&params.seqlens_k_ptr[batch_idx]);
  const bool is_first = batch_idx == run.first_batch;
  const int seq_blocks = (item.seqlen_k + kBlockN - 1) / kBlockN;
  item.block_begin = is_first ? run.first_token / kBlockN : 0;
  item.block_end =
      batch_idx == run.last_batch ? (run.last_token_end + kBlockN - 1) / kBlockN : seq_blocks;
  item.no_split = item.block_begin == 0 && item.block_end == seq_blocks;
  item.split_idx = is_first ? first_split : 0;
  return item;
}

}  // namespace flash
