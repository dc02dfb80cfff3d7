"""Attention over an e4m3 (``torch.float8_e4m3fn``) cache: the argument
checks that differ from a 16-bit cache's and the operator.

The operator ``torch.ops.velmar.mha_fwd_kvcache_mla_per_tensor_e4m3`` is registered in C++
(torch-ext/torch_binding.cpp) with a functional schema and has its fake
kernel in :mod:`velmar._fake`. Compiled graphs hold its Python wrapper
``velmar::decode_attention_per_tensor_e4m3`` (:mod:`velmar._ops`), which turns the
operator's refusals into velmar's named argument errors.

The scale is a one-element float32 tensor on the device of ``q``; every
cached code is multiplied by it. Neither the host nor this module reads its
value (a captured CUDA graph may change it between replays): a scale that
is not finite and positive is refused on the device, by a check of the
attention kernel, a device fault as any other (see README: the call raises,
and the device stays failed).
"""

from __future__ import annotations

import torch

E4M3_CACHE_DTYPE = torch.float8_e4m3fn
_PIECE_ELEMENTS = 16  # elements of an e4m3 cache in one 16-byte copy


def check_cache_and_scale(q: torch.Tensor, kv_cache: torch.Tensor, kv_scale: object, require, require_tensor) -> None:
    """Raises for a cache dtype that does not match q, or a scale that does
    not match the cache: given exactly for an e4m3 cache, as a one-element
    float32 tensor on q's device."""
    if kv_scale is None:
        require(kv_cache.dtype != E4M3_CACHE_DTYPE, "kv_cache",
                "a float8_e4m3fn cache needs its dequantisation scale: pass kv_scale=<one-element float32 tensor>")
        require(kv_cache.dtype == q.dtype, "kv_cache", f"dtype {kv_cache.dtype} differs from q's {q.dtype}")
        return
    scale = require_tensor(kv_scale, "kv_scale")
    require(kv_cache.dtype == E4M3_CACHE_DTYPE, "kv_scale",
            f"only a float8_e4m3fn cache takes a scale; kv_cache has dtype {kv_cache.dtype}")
    require(scale.dtype == torch.float32, "kv_scale", f"expected dtype torch.float32, got {scale.dtype}")
    require(scale.numel() == 1, "kv_scale", f"expected one element, got shape {tuple(scale.shape)}")
    require(scale.device == q.device, "kv_scale", f"is on {scale.device}, q is on {q.device}")
    require(all(kv_cache.stride(d) % _PIECE_ELEMENTS == 0 for d in range(3) if kv_cache.shape[d] > 1), "kv_cache",
            f"an e4m3 cache needs strides that are multiples of {_PIECE_ELEMENTS} elements, got {kv_cache.stride()}")


# (q, kv_cache, seqlens_k, block_table, softmax_scale, is_causal, tile_scheduler_metadata, num_splits, kv_scale)
# -> (out, lse); called directly in eager mode and in compiled graphs alike.
mha_fwd_kvcache_mla_per_tensor_e4m3 = torch.ops.velmar.mha_fwd_kvcache_mla_per_tensor_e4m3.default
