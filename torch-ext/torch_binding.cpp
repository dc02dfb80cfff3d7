// Module entry and operator registration. Loading the shared object registers
// the operator library (static initialiser below); the Python module itself is
// empty and exists so that an ordinary import loads the library.

#include <Python.h>

#include <torch/library.h>

#include "velmar/engine_api.h"
#include "velmar/platform/host.h"
#include "velmar/velmar_api.h"

TORCH_LIBRARY(_velmar_ks7izefym4ha2, m) {
  m.def("get_mla_metadata(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]");
  m.impl("get_mla_metadata", velmar::platform::kDeviceDispatchKey, &get_mla_metadata);
  m.def(
      "mha_fwd_kvcache_mla(Tensor! q, Tensor! kcache, Tensor! vcache_, int head_size_v, Tensor! "
      "seqlens_k, Tensor! block_table, float softmax_scale, bool is_causal_, Tensor! "
      "tile_scheduler_metadata, Tensor! num_splits, int unknown_param) -> Tensor[]");
  m.impl("mha_fwd_kvcache_mla", velmar::platform::kDeviceDispatchKey, &mha_fwd_kvcache_mla);
}

// The e4m3-cache operator lives in velmar's own namespace, whose functional
// Python operators (velmar._ops) define their own fragments of the same
// library: hence a fragment here too. Its schema is functional (no argument
// written, fresh results), so compiled graphs can hold it directly.
TORCH_LIBRARY_FRAGMENT(velmar, m) {
  m.def(
      "mha_fwd_kvcache_mla_fp8(Tensor q, Tensor kv_cache, Tensor seqlens_k, Tensor block_table, float "
      "softmax_scale, bool is_causal, Tensor tile_scheduler_metadata, Tensor num_splits, Tensor kv_scale) -> "
      "(Tensor, Tensor)");
  m.impl("mha_fwd_kvcache_mla_fp8", velmar::platform::kDeviceDispatchKey, &mha_fwd_kvcache_mla_fp8);
  m.def("sparse_mla_metadata(Tensor indices, int num_heads_q) -> (Tensor, Tensor)");
  m.impl("sparse_mla_metadata", velmar::platform::kDeviceDispatchKey, &sparse_mla_metadata);
  m.def(
      "sparse_decode_mla(Tensor q, Tensor kv_cache, Tensor indices, Tensor tile_scheduler_metadata, Tensor "
      "num_splits, float softmax_scale) -> (Tensor, Tensor)");
  m.impl("sparse_decode_mla", velmar::platform::kDeviceDispatchKey, &sparse_decode_mla);
  m.def(
      "sparse_decode_mla_fp8(Tensor q, Tensor kv_cache, Tensor indices, Tensor tile_scheduler_metadata, Tensor "
      "num_splits, float softmax_scale, Tensor kv_scale) -> (Tensor, Tensor)");
  m.impl("sparse_decode_mla_fp8", velmar::platform::kDeviceDispatchKey, &sparse_decode_mla_fp8);
  m.def(
      "mha_fwd_kvcache_mla_per_tile(Tensor q, Tensor kv_cache, Tensor seqlens_k, Tensor block_table, float "
      "softmax_scale, bool is_causal, Tensor tile_scheduler_metadata, Tensor num_splits) -> (Tensor, Tensor)");
  m.impl("mha_fwd_kvcache_mla_per_tile", velmar::platform::kDeviceDispatchKey, &mha_fwd_kvcache_mla_per_tile);
  // No tensor to dispatch on: one kernel for every key.
  m.def("reset_emulated_device() -> ()", &reset_emulated_device);
}

// The serving-engine calls around the decode step (velmar/engine_api.h): a
// functional merge, its variant writing the caller's buffers, the cache
// write, which mutates the pool it is given, and attention into the caller's
// buffers and workspace.
TORCH_LIBRARY_FRAGMENT(velmar, m) {
  m.def("merge_attention_states(Tensor out_a, Tensor lse_a, Tensor out_b, Tensor lse_b) -> (Tensor, Tensor)");
  m.impl("merge_attention_states", velmar::platform::kDeviceDispatchKey, &merge_attention_states);
  m.def(
      "merge_attention_states_out(Tensor out_a, Tensor lse_a, Tensor out_b, Tensor lse_b, Tensor(a!) out, "
      "Tensor(b!) lse) -> ()");
  m.impl("merge_attention_states_out", velmar::platform::kDeviceDispatchKey, &merge_attention_states_out);
  m.def("append_kv_cache(Tensor(a!) kv_cache, Tensor slot_mapping, Tensor kv_c, Tensor k_pe, Tensor? kv_scale) -> ()");
  m.impl("append_kv_cache", velmar::platform::kDeviceDispatchKey, &append_kv_cache);
  m.def(
      "decode_attention_out(Tensor q, Tensor? q_pe, Tensor kv_cache, Tensor seqlens_k, Tensor block_table, "
      "float softmax_scale, bool is_causal, Tensor tile_scheduler_metadata, Tensor num_splits, Tensor? kv_scale, "
      "Tensor(a!) out, Tensor(b!) lse, Tensor(c!)? workspace) -> ()");
  m.impl("decode_attention_out", velmar::platform::kDeviceDispatchKey, &decode_attention_out);
}



PyMODINIT_FUNC PyInit__velmar_ks7izefym4ha2(void) {
  static struct PyModuleDef module_def = {
      PyModuleDef_HEAD_INIT,
      "_velmar_ks7izefym4ha2",  // name
      nullptr,                  // documentation
      0,                        // per-module state size
      nullptr,                  // methods
      nullptr,                  // slots
      nullptr,                  // traverse
      nullptr,                  // clear
      nullptr,                  // free
  };
  return PyModule_Create(&module_def);
}


