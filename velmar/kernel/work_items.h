// Work loop stage of the split-KV attention kernel: the metadata row of the
// block's SM part and the per-sequence work items of its run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velmar/flash_mla.h"
#include "velmar/platform/device.h"

namespace flash {

// The metadata row of an SM part.
VELMAR_DEVICE const velmar::MetadataRow* metadata_row(const Flash_fwd_mla_params& params, int sm_part) {
  return reinterpret_cast<const velmar::MetadataRow*>(params.tile_scheduler_metadata_ptr) + sm_part;
}

// Its run as one aligned 16-byte load.
VELMAR_DEVICE velmar::MetadataRun load_metadata_run(const velmar::MetadataRow* gRow) {
  static_assert(sizeof(velmar::MetadataRun) == sizeof(int4) && offsetof(velmar::MetadataRow, run) == 0,
                "the run is one 16-byte vector");
  const int4 v = velmar::dev::ld_global_v4(&gRow->run.first_batch);
  return velmar::MetadataRun{v.x, v.y, v.z, v.w};
}

// ---- checks of the attention kernel ----------------------------------------
// A call in a kernel with warpgroup MMAs makes ptxas serialise all of them,
// so a failed check here cannot print: it records its message in the call's
// fault record (params.fault_record_ptr, device memory of the call) and the
// block skips what the check guards. The combine kernel of the same call,
// which always runs next on the stream, prints the recorded message and
// traps, so the host sees "Assertion failed (file:line): condition" and a CUDA
// error at its next runtime call. The first failed check claims the record
// (compare-and-swap) and alone stores its message: one message, no racing
// stores. Each call starts with a zeroed record of its own.
VELMAR_DEVICE void record_attention_fault(Attention_fault_record* record, const char* message) {
  if (velmar::dev::atomic_cas_global(&record->claimed, 0u, 1u) == 0u) {
    velmar::dev::st_global(&record->message, message);
  }
}
// The message of the call's first failed check, or nullptr. Read after the
// attention kernel of the call has ended (stream order).
VELMAR_DEVICE const char* recorded_attention_fault(const Attention_fault_record* record) {
  if (velmar::dev::ld_global(&record->claimed) == 0u) return nullptr;
  return velmar::dev::ld_global(&record->message);
}

#define VELMAR_ATTENTION_CHECK_STR2(x) #x
#define VELMAR_ATTENTION_CHECK_STR(x) VELMAR_ATTENTION_CHECK_STR2(x)
// True when cond holds; otherwise records the failed condition in the fault
// record of `params` (the call's parameter record, in scope at every check),
// false.
#define VELMAR_ATTENTION_CHECK(cond)                                                                     \
  ((cond) ? true                                                                                         \
          : (::flash::record_attention_fault(params.fault_record_ptr,                                    \
                                             "Assertion failed (" __FILE__                               \
                                             ":" VELMAR_ATTENTION_CHECK_STR(__LINE__) "): " #cond "\n"), \
             false))

// Key blocks of a sequence whose length the 32-bit block arithmetic holds
// (at most MaxSeqlenK: the sum below stays within int).
template <int kBlockN>
VELMAR_DEVICE int key_blocks(int seqlen_k) {
  return (seqlen_k + (kBlockN - 1)) / kBlockN;
}

// Fields of a run that index sequences and keys, checked before any of them
// is used as an index.
VELMAR_DEVICE bool run_in_batch(const Flash_fwd_mla_params& params, const velmar::MetadataRun& run) {
  return 0 <= run.first_batch && run.first_batch <= run.last_batch && run.last_batch < params.batch_size &&
         0 <= run.first_token && 0 <= run.last_token_end && run.last_token_end <= MaxSeqlenK;
}

// Where a run stops: the block after its last piece, that piece's split
// index, and whether its sequence continues in the next SM part. False (a
// fault recorded) when the last sequence's key length is out of range.
template <int kBlockN>
VELMAR_DEVICE bool run_end(const Flash_fwd_mla_params& params, const velmar::MetadataRun& run, int first_split,
                           int& block_end, int& split_idx, bool& inside_sequence) {
  const int seqlen_k = velmar::dev::ld_global(&params.seqlens_k_ptr[run.last_batch]);
  if (!VELMAR_ATTENTION_CHECK(0 <= seqlen_k && seqlen_k <= MaxSeqlenK)) return false;
  block_end = key_blocks<kBlockN>(run.last_token_end);
  split_idx = run.first_batch == run.last_batch ? first_split : 0;
  inside_sequence = block_end < key_blocks<kBlockN>(seqlen_k);
  return true;
}

// The runs of the SM parts must tile the batch in order: part 0 starts at
// the first key of sequence 0; every other part starts where the previous
// one stopped (inside a sequence: at its next block, with the next split
// index; at a sequence's end: at the start of the next sequence); a part
// that stops before the batch's last key has a successor with work. With
// the per-item checks this makes every piece of every sequence exist once:
// no output row and no split slot the combine reads is left unwritten.
// Reads the neighbouring rows; runs once per block, before the work loop.
template <int kBlockN>
VELMAR_DEVICE bool check_run_links(const Flash_fwd_mla_params& params, int sm_part, const velmar::MetadataRun& run,
                                   int first_split) {
  if (!VELMAR_ATTENTION_CHECK(run_in_batch(params, run))) return false;
  int expected_batch = 0, expected_block = 0, expected_split = 0;
  if (sm_part > 0) {
    const velmar::MetadataRow* gPrevRow = metadata_row(params, sm_part - 1);
    const velmar::MetadataRun prev = load_metadata_run(gPrevRow);
    if (!VELMAR_ATTENTION_CHECK(run_in_batch(params, prev))) return false;
    int prev_block_end, prev_split_idx;
    bool prev_inside_sequence;
    if (!run_end<kBlockN>(params, prev, velmar::dev::ld_global(&gPrevRow->first_split), prev_block_end, prev_split_idx,
                          prev_inside_sequence)) {
      return false;
    }
    expected_batch = prev_inside_sequence ? prev.last_batch : prev.last_batch + 1;
    expected_block = prev_inside_sequence ? prev_block_end : 0;
    expected_split = prev_inside_sequence ? prev_split_idx + 1 : 0;
  }
  // mla_metadata cuts runs at block boundaries only: a first token inside a
  // block would leave that block's earlier keys unread.
  const bool run_starts_where_previous_part_stops = run.first_batch == expected_batch &&
                                                    run.first_token == expected_block * kBlockN &&
                                                    first_split == expected_split;
  if (!VELMAR_ATTENTION_CHECK(run_starts_where_previous_part_stops)) return false;
  int block_end, split_idx;
  bool inside_sequence;
  if (!run_end<kBlockN>(params, run, first_split, block_end, split_idx, inside_sequence)) return false;
  if (inside_sequence || run.last_batch < params.batch_size - 1) {
    const bool next_part_continues_the_batch =
        sm_part + 1 < params.num_sm_parts &&
        velmar::dev::ld_global(&metadata_row(params, sm_part + 1)->run.first_batch) < params.batch_size;
    if (!VELMAR_ATTENTION_CHECK(next_part_continues_the_batch)) return false;
  }
  return true;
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

// Block-order policy of a paged sequence: a work item's key blocks from its
// last down to its first (the first visited is the sequence's tail, the only
// block that may hold rows beyond the key length), each read from the page
// the block table names. The pipeline asks only for the first block, the
// block visited k steps after n, whether a block belongs to the item, and its
// page; a token's slot list (sparse decode) is another order.
struct PagesFromEnd {
  static constexpr bool kMasksEveryBlock = false;  // only the length bound (and the causal limit) masks
  static constexpr bool kSmallPages = false;       // one page per block: page_block_size == kBlockN
  int batch_idx;
  int block_begin;
  int block_end;

  VELMAR_DEVICE explicit PagesFromEnd(const WorkItem& item)
      : batch_idx(item.batch_idx), block_begin(item.block_begin), block_end(item.block_end) {}
  VELMAR_DEVICE bool empty() const { return block_end <= block_begin; }
  VELMAR_DEVICE int first() const { return block_end - 1; }
  VELMAR_DEVICE static int ahead(int n, int k) { return n - k; }
  VELMAR_DEVICE bool contains(int n) const { return n >= block_begin; }
  // Page of block n (within the block table's width: make_work_item checks
  // it per item; the key sources check the page).
  VELMAR_DEVICE int page(const Flash_fwd_mla_params& params, int n) const {
    return velmar::dev::ld_global(
        &params.block_table_ptr[int64_t(batch_idx) * params.block_table_batch_stride + n]);
  }
};

// log2 of params.page_block_size, a power of two of at most 64 (the host
// refuses any other page size).
VELMAR_DEVICE int page_shift(const Flash_fwd_mla_params& params) {
  const unsigned p = static_cast<unsigned>(params.page_block_size);
  return int((p & 0xAAu) != 0) | (int((p & 0xCCu) != 0) << 1) | (int((p & 0xF0u) != 0) << 2);
}

// The item of sequence batch_idx in a run that check_run_links accepted.
// False (a fault recorded) unless its blocks lie in the sequence and in the
// block table, its split slots in the accumulators, and its split index
// agrees with its place in the sequence. kSmallPages: the block table has
// one entry per page of page_block_size (< kBlockN) keys.
template <int kBlockN, bool kSmallPages = false>
VELMAR_DEVICE bool make_work_item(const Flash_fwd_mla_params& params, const velmar::MetadataRun& run, int first_split,
                                  int batch_idx, WorkItem& item) {
  item.batch_idx = batch_idx;
  const int seqlen_k = velmar::dev::ld_global(&params.seqlens_k_ptr[batch_idx]);
  item.seqlen_k = seqlen_k;
  if (!VELMAR_ATTENTION_CHECK(0 <= seqlen_k && seqlen_k <= MaxSeqlenK)) return false;
  const bool is_first = batch_idx == run.first_batch;
  const int seq_blocks = key_blocks<kBlockN>(seqlen_k);
  if constexpr (kSmallPages) {
    // seqlen_k <= MaxSeqlenK: the sum stays within int.
    const int seq_pages = (seqlen_k + (params.page_block_size - 1)) >> page_shift(params);
    const bool block_table_covers_sequence = seq_pages <= params.max_num_blocks_per_seq;
    if (!VELMAR_ATTENTION_CHECK(block_table_covers_sequence)) return false;
  } else {
    if (!VELMAR_ATTENTION_CHECK(seq_blocks <= params.max_num_blocks_per_seq)) return false;
  }
  item.block_begin = is_first ? run.first_token / kBlockN : 0;
  item.block_end = batch_idx == run.last_batch ? key_blocks<kBlockN>(run.last_token_end) : seq_blocks;
  const bool piece_within_sequence = item.block_begin <= item.block_end && item.block_end <= seq_blocks &&
                                     (item.block_begin < item.block_end || seq_blocks == 0);
  if (!VELMAR_ATTENTION_CHECK(piece_within_sequence)) return false;
  item.no_split = item.block_begin == 0 && item.block_end == seq_blocks;
  item.split_idx = is_first ? first_split : 0;

  const int split_begin = velmar::dev::ld_global(&params.num_splits_ptr[batch_idx]);
  const int split_end = velmar::dev::ld_global(&params.num_splits_ptr[batch_idx + 1]);
  const bool split_slots_in_accumulators =
      0 <= split_begin && split_begin < split_end && split_end <= params.batch_size + params.num_sm_parts;
  if (!VELMAR_ATTENTION_CHECK(split_slots_in_accumulators)) return false;
  const int num_pieces = split_end - split_begin;
  const bool split_index_within_pieces = 0 <= item.split_idx && item.split_idx < num_pieces;
  if (!VELMAR_ATTENTION_CHECK(split_index_within_pieces)) return false;
  const bool first_piece_starts_at_first_block = (item.split_idx == 0) == (item.block_begin == 0);
  if (!VELMAR_ATTENTION_CHECK(first_piece_starts_at_first_block)) return false;
  const bool last_piece_ends_at_last_block = (item.split_idx == num_pieces - 1) == (item.block_end == seq_blocks);
  return VELMAR_ATTENTION_CHECK(last_piece_ends_at_last_block);
}

}  // namespace flash
