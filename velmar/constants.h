// The build's constants and record layouts: the one definition the kernels,
// the host operators and (through the compiled module, torch-ext/) the
// Python wrappers, fakes and tests read. Plain C++, no torch: kernels of both
// backends include it.
#pragma once

#include <cstdint>

namespace velmar {

// ---- channels and tiles ------------------------------------------------------
inline constexpr int kHeadSize = 576;                   // query/key channels of a latent row
inline constexpr int kHeadSizeV = 512;                  // value/output channels: the first 512 key channels
inline constexpr int kRopeSize = kHeadSize - kHeadSizeV;  // rotary channels, 512..575
inline constexpr int kBlockM = 64;                      // query rows per attention tile
inline constexpr int kBlockN = 64;                      // keys per key block = tokens per dense cache page
inline constexpr int kFixedOverheadBlocks = 5;          // scheduling cost of one sequence piece, in key blocks

// Per-tile-scaled 8-bit cache row: 512 e4m3 codes, four float32 scales (one
// per 128 channels), the 64 rotary channels in bf16.
inline constexpr int kPerTileChannels = 128;
inline constexpr int kPerTileRowBytes = kHeadSizeV + 4 * (kHeadSizeV / kPerTileChannels) + 2 * kRopeSize;
static_assert(kPerTileRowBytes == 656, "per-tile row layout");

// ---- limits --------------------------------------------------------------------
// Sequences per batch (and (sequence, token) rows of a sparse step): 1 to
// kMaxBatchSize, the capacity of the metadata kernel's shared arrays.
inline constexpr int kMaxBatchSize = 4095;
// SM parts (metadata rows) an attention call takes: the combine kernel's
// largest split bound.
inline constexpr int kMaxSmParts = 160;
// Key heads: grid y of the attention kernel.
inline constexpr int kMaxKeyHeads = 65535;
// The workspace of an allocation-free call and each of its parts start at
// this alignment.
inline constexpr int kWorkspaceAlign = 256;

// ---- the metadata row: one per SM part -------------------------------------------
// The run of key blocks an SM part works on, written by the metadata kernel
// with one 16-byte store and read by the attention kernel with one 16-byte
// load.
struct alignas(16) MetadataRun {
  int first_batch;     // first sequence of the run
  int first_token;     // its first key (a multiple of kBlockN)
  int last_batch;      // last sequence of the run
  int last_token_end;  // one past its last key
};

struct alignas(16) MetadataRow {
  MetadataRun run;
  int first_split;  // split index of the run's first piece of first_batch
  int unused[3];    // not read; zero in the results of the Python API
};

// int32 values of a row that carry data (the rest are `unused`).
inline constexpr int kMetadataUsedInts = (sizeof(MetadataRun) + sizeof(int)) / sizeof(int);

// ---- formulas ----------------------------------------------------------------------
// SM parts of the work partition for a device of `sm_count` multiprocessors:
// (query tiles x key heads x SM parts) fits one wave. Row tiles are formed
// from rows_per_head_k held as a 32-bit int, the divisions in 64 bits
// (truncating). Zero or less: no SM part is left.
constexpr int64_t num_sm_parts(int64_t sm_count, int64_t rows_per_head_k, int64_t num_heads_k) {
  const int64_t row_tiles = (static_cast<int>(rows_per_head_k) + kBlockM - 1) / kBlockM;
  return sm_count / num_heads_k / row_tiles;
}

constexpr int64_t workspace_align(int64_t bytes) {
  return (bytes + kWorkspaceAlign - 1) / kWorkspaceAlign * kWorkspaceAlign;
}

// Bytes of the workspace of one attention call: the split accumulators
// (lse, then out, in float32), the call's 16-byte fault record, and staging
// room for lse and out, each part starting at a kWorkspaceAlign boundary.
constexpr int64_t decode_workspace_bytes(int64_t batch_size, int64_t seqlen_q, int64_t num_heads_q,
                                         int64_t num_sm_parts, int64_t element_size) {
  const int64_t rows = seqlen_q * num_heads_q;  // query rows over all key heads
  const int64_t lse_accum = (batch_size + num_sm_parts) * rows * 4;
  const int64_t out_accum = lse_accum * kHeadSizeV;
  const int64_t fault_record = 16;  // the call's Attention_fault_record
  const int64_t lse_stage = batch_size * rows * 4;
  const int64_t out_stage = batch_size * rows * kHeadSizeV * element_size;
  return workspace_align(lse_accum) + workspace_align(out_accum) + workspace_align(fault_record) +
         workspace_align(lse_stage) + workspace_align(out_stage);
}

}  // namespace velmar

// The names the raw operators' interface uses for three of the facts above.
// int32 values per SM part in tile_scheduler_metadata.
static constexpr int TileSchedulerMetaDataSize = sizeof(velmar::MetadataRow) / sizeof(int);
static_assert(TileSchedulerMetaDataSize == 8 && alignof(velmar::MetadataRow) == 16, "metadata rows of 8 int32");
// Batches are smaller than this (the metadata launcher's assertion).
static constexpr int MaxBatchSize = velmar::kMaxBatchSize + 1;
// Longest key sequence the kernels accept: its count of 64-key blocks,
// (seqlen_k + 63) / 64, is formed in 32-bit arithmetic.
static constexpr int MaxSeqlenK = 2147483647 - (velmar::kBlockN - 1);
