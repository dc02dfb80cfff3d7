// Module entry and operator registration. Loading the shared object registers
// the operator library (static initialiser below); the Python module holds
// the build's constants and the host's formulas (end of this file).

#include <Python.h>

#include <cstdint>
#include <exception>

#include <torch/library.h>

#include "velmar/constants.h"
#include "velmar/engine_api.h"
#include "velmar/flash_mla.h"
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
      "mha_fwd_kvcache_mla_per_tensor_e4m3(Tensor q, Tensor kv_cache, Tensor seqlens_k, Tensor block_table, float "
      "softmax_scale, bool is_causal, Tensor tile_scheduler_metadata, Tensor num_splits, Tensor kv_scale) -> "
      "(Tensor, Tensor)");
  m.impl("mha_fwd_kvcache_mla_per_tensor_e4m3", velmar::platform::kDeviceDispatchKey, &mha_fwd_kvcache_mla_per_tensor_e4m3);
  m.def("sparse_mla_metadata(Tensor indices, int num_heads_q, int num_heads_k=1) -> (Tensor, Tensor)");
  m.impl("sparse_mla_metadata", velmar::platform::kDeviceDispatchKey, &sparse_mla_metadata);
  m.def(
      "sparse_decode_mla(Tensor q, Tensor kv_cache, Tensor indices, Tensor tile_scheduler_metadata, Tensor "
      "num_splits, float softmax_scale) -> (Tensor, Tensor)");
  m.impl("sparse_decode_mla", velmar::platform::kDeviceDispatchKey, &sparse_decode_mla);
  m.def(
      "sparse_decode_mla_per_tensor_e4m3(Tensor q, Tensor kv_cache, Tensor indices, Tensor "
      "tile_scheduler_metadata, Tensor num_splits, float softmax_scale, Tensor kv_scale) -> (Tensor, Tensor)");
  m.impl("sparse_decode_mla_per_tensor_e4m3", velmar::platform::kDeviceDispatchKey,
         &sparse_decode_mla_per_tensor_e4m3);
  m.def(
      "mha_fwd_kvcache_mla_per_tile(Tensor q, Tensor kv_cache, Tensor seqlens_k, Tensor block_table, float "
      "softmax_scale, bool is_causal, Tensor tile_scheduler_metadata, Tensor num_splits) -> (Tensor, Tensor)");
  m.impl("mha_fwd_kvcache_mla_per_tile", velmar::platform::kDeviceDispatchKey, &mha_fwd_kvcache_mla_per_tile);
  m.def(
      "mha_fwd_kvcache_mla_small_pages(Tensor q, Tensor kv_cache, Tensor seqlens_k, Tensor block_table, float "
      "softmax_scale, bool is_causal, Tensor tile_scheduler_metadata, Tensor num_splits, Tensor? kv_scale) -> "
      "(Tensor, Tensor)");
  m.impl("mha_fwd_kvcache_mla_small_pages", velmar::platform::kDeviceDispatchKey, &mha_fwd_kvcache_mla_small_pages);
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

// The module's own content: the build's constants (velmar/constants.h) as
// int attributes, and the host's formulas and settings as functions, so that
// the Python side reads each of them from here.
namespace {

PyObject* py_num_sm_parts(PyObject*, PyObject* args) {
  long long sm_count, rows_per_head_k, num_heads_k;
  if (!PyArg_ParseTuple(args, "LLL:num_sm_parts", &sm_count, &rows_per_head_k, &num_heads_k)) return nullptr;
  if (num_heads_k < 1 || rows_per_head_k < 1 || rows_per_head_k > INT32_MAX - (velmar::kBlockM - 1)) {
    PyErr_SetString(PyExc_ValueError, "num_sm_parts: needs num_heads_k >= 1 and 1 <= rows_per_head_k <= 2**31 - 64");
    return nullptr;
  }
  return PyLong_FromLongLong(velmar::num_sm_parts(sm_count, rows_per_head_k, num_heads_k));
}

PyObject* py_decode_workspace_bytes(PyObject*, PyObject* args) {
  long long batch_size, seqlen_q, num_heads_q, num_sm_parts, element_size;
  if (!PyArg_ParseTuple(args, "LLLLL:decode_workspace_bytes", &batch_size, &seqlen_q, &num_heads_q, &num_sm_parts,
                        &element_size)) {
    return nullptr;
  }
  return PyLong_FromLongLong(
      velmar::decode_workspace_bytes(batch_size, seqlen_q, num_heads_q, num_sm_parts, element_size));
}

// Multiprocessor count of the current device as the host operators read it:
// on the emulated device VELMAR_EMULATED_SM_COUNT (parsed once, by the
// emulator) or the count of its set_sm_count().
PyObject* py_device_sm_count(PyObject*, PyObject*) {
  try {
    return PyLong_FromLong(velmar::platform::current_device_props().multi_processor_count);
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
}

PyMethodDef module_methods[] = {
    {"num_sm_parts", py_num_sm_parts, METH_VARARGS,
     "num_sm_parts(sm_count, rows_per_head_k, num_heads_k): SM parts of the work partition (< 1: none left)"},
    {"decode_workspace_bytes", py_decode_workspace_bytes, METH_VARARGS,
     "decode_workspace_bytes(batch_size, seqlen_q, num_heads_q, num_sm_parts, element_size): workspace bytes of "
     "one attention call"},
    {"device_sm_count", py_device_sm_count, METH_NOARGS,
     "device_sm_count(): multiprocessor count of the current device"},
    {nullptr, nullptr, 0, nullptr},
};

int add_constants(PyObject* m) {
  const struct {
    const char* name;
    long value;
  } constants[] = {
      {"HEAD_SIZE", velmar::kHeadSize},
      {"HEAD_SIZE_V", velmar::kHeadSizeV},
      {"ROPE_SIZE", velmar::kRopeSize},
      {"BLOCK_M", velmar::kBlockM},
      {"BLOCK_N", velmar::kBlockN},
      {"PAGE_SIZE", velmar::kBlockN},
      {"FIXED_OVERHEAD_BLOCKS", velmar::kFixedOverheadBlocks},
      {"PER_TILE_CHANNELS", velmar::kPerTileChannels},
      {"PER_TILE_ROW_BYTES", velmar::kPerTileRowBytes},
      {"MAX_BATCH_SIZE", velmar::kMaxBatchSize},
      {"MAX_SM_PARTS", velmar::kMaxSmParts},
      {"MAX_KEY_HEADS", velmar::kMaxKeyHeads},
      {"MAX_SEQLEN_K", MaxSeqlenK},
      {"WORKSPACE_ALIGN", velmar::kWorkspaceAlign},
      {"FAULT_RECORD_BYTES", sizeof(Attention_fault_record)},
      {"METADATA_INTS", TileSchedulerMetaDataSize},
      {"METADATA_USED_INTS", velmar::kMetadataUsedInts},
  };
  for (const auto& c : constants) {
    if (PyModule_AddIntConstant(m, c.name, c.value) != 0) return -1;
  }
  return 0;
}

}  // namespace

PyMODINIT_FUNC PyInit__velmar_ks7izefym4ha2(void) {
  static struct PyModuleDef module_def = {
      PyModuleDef_HEAD_INIT,
      "_velmar_ks7izefym4ha2",  // name
      nullptr,                  // documentation
      0,                        // per-module state size
      module_methods,           // methods
      nullptr,                  // slots
      nullptr,                  // traverse
      nullptr,                  // clear
      nullptr,                  // free
  };
  PyObject* m = PyModule_Create(&module_def);
  if (m != nullptr && add_constants(m) != 0) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
