// Kernel parameter records, shared by the host operators and the kernels.
// Plain aggregates: every pointer is a device address borrowed from a tensor
// the host operator keeps alive for the call; every stride counts elements.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velmar/constants.h"

// Device-fault record of one call: 16 bytes of the call's own device memory
// (after its output accumulators), zero when the call starts. The first failed
// check of the attention kernel claims it and stores its message; the combine
// kernel of the same call reports it.
struct Attention_fault_record {
  uint32_t claimed;     // 0, or 1 once a check has failed
  uint32_t reserved;
  const char* message;  // "Assertion failed (file:line): condition\n", set by the claimant
};

struct Flash_fwd_mla_params {
  using index_t = int64_t;

  int batch_size;
  int seqlen_q;         // regrouped query rows per head
  int d;                // query/key channels (576)
  int d_v;              // value/output channels (512)
  int num_heads;        // heads of the regrouped query = key heads
  int head_ratio;       // always 1 (one regrouped head per key head); no kernel reads it
  int ngroups;          // query heads per key head folded into rows
  bool is_causal;
  float softmax_scale;
  float softmax_scale_log2;
  int* __restrict__ seqlens_k_ptr;

  void* __restrict__ q_ptr;
  void* __restrict__ k_ptr;
  void* __restrict__ v_ptr;
  void* __restrict__ out_ptr;
  void* __restrict__ lse_ptr;

  index_t q_batch_stride;
  index_t k_batch_stride;
  index_t v_batch_stride;
  index_t out_batch_stride;
  index_t q_row_stride;
  index_t k_row_stride;
  index_t v_row_stride;
  index_t out_row_stride;
  index_t q_head_stride;
  index_t k_head_stride;
  index_t v_head_stride;
  index_t out_head_stride;

  int* __restrict__ block_table_ptr;
  index_t block_table_batch_stride;
  int page_block_size;
  int num_pages;               // pages in the cache: valid page indices are 0 .. num_pages - 1
  int max_num_blocks_per_seq;  // block table columns

  int* __restrict__ tile_scheduler_metadata_ptr;
  int num_sm_parts;
  int* __restrict__ num_splits_ptr;

  void* __restrict__ lse_accum_ptr;
  void* __restrict__ out_accum_ptr;

  // 8-bit cache only: one fp32 dequantisation scale in device memory.
  const float* __restrict__ kv_scale_ptr;

  // The query's 64 rotary channels when they are a tensor of their own (q
  // then holds the first 512 channels); nullptr: they are q's channels
  // 512..575, at q's strides.
  void* __restrict__ q_pe_ptr;
  index_t q_pe_batch_stride;
  index_t q_pe_row_stride;
  index_t q_pe_head_stride;
  // The call's fault record, written by the attention kernel, read by the combine.
  Attention_fault_record* fault_record_ptr;

  // Sparse decode only: each regrouped sequence is one (sequence, token) row
  // of the caller, whose keys are the cache rows listed in its row of
  // indices (sparse_topk slots, -1 for none; slot s is row s of the pool seen
  // as [sparse_num_slots, k_row_stride]).
  const int* __restrict__ sparse_indices_ptr;
  index_t sparse_indices_row_stride;
  int sparse_topk;
  int sparse_num_slots;
};

// Bytes of global memory behind each pointer of a Flash_fwd_mla_params: from
// the tensor's first element to the end of its last (0 for an empty tensor).
// Host only; the launchers register them as the kernels' global ranges.
struct Flash_fwd_mla_extents {
  size_t q;  // the regrouped query the kernel reads
  size_t kcache;
  size_t seqlens_k;
  size_t block_table;
  size_t tile_scheduler_metadata;
  size_t num_splits;
  size_t out;
  size_t softmax_lse;
  size_t softmax_lse_accum;
  size_t out_accum;
  size_t kv_scale;  // 8-bit cache only
  size_t q_pe;      // a separate rotary query only
  size_t fault_record;
  size_t sparse_indices;  // sparse decode only
};

struct Mla_metadata_params {
  int* __restrict__ seqlens_k_ptr;
  int* __restrict__ tile_scheduler_metadata_ptr;
  int* __restrict__ num_splits_ptr;
  int batch_size;
  int block_size_n;
  int fixed_overhead_num_blocks;
  int num_sm_parts;
};

// Bytes behind the pointers of an Mla_metadata_params (as above).
struct Mla_metadata_extents {
  size_t seqlens_k;
  size_t tile_scheduler_metadata;
  size_t num_splits;
};
