# The module's sources, shared by both flavours. Order matters: the link
# order is the order of the static initialisers (device images first, the
# operator library last).
set(VELMAR_MODULE_SOURCES
  velmar/velmar_api.cu
  velmar/flash_fwd_mla_bf16_sm90.cu
  velmar/flash_fwd_mla_fp16_sm90.cu
  velmar/flash_fwd_mla_per_tensor_e4m3_bf16_sm90.cu
  velmar/flash_fwd_mla_per_tensor_e4m3_fp16_sm90.cu
  velmar/flash_fwd_mla_gathered_rows_sm90.cu
  velmar/flash_fwd_mla_small_pages_bf16_sm90.cu
  velmar/flash_fwd_mla_small_pages_fp16_sm90.cu
  velmar/flash_fwd_mla_small_pages_per_tensor_e4m3_bf16_sm90.cu
  velmar/flash_fwd_mla_small_pages_per_tensor_e4m3_fp16_sm90.cu
  velmar/flash_fwd_mla_small_pages_per_tile_e4m3_bf16_sm90.cu
  velmar/flash_fwd_mla_combine_sm90.cu
  velmar/flash_fwd_mla_metadata.cu
  velmar/merge_attention_states.cu
  velmar/append_kv_cache.cu
  velmar/velmar_sparse_api.cu
  torch-ext/torch_binding.cpp
)
