"""velmar's functional operators, the ones torch.compile can trace.

The raw operators of ``_velmar_ks7izefym4ha2`` annotate every tensor argument
as mutable (``Tensor!``) and return ``Tensor[]``. Neither
``auto_functionalized`` (it does not handle list returns) nor AOTAutograd
(it requires an entirely functional graph) accepts such an operator, so a
compiled graph cannot contain them. The two operators below have functional
schemas (no argument mutated, fresh results), call the raw operators in their
real implementation, and carry their own fake implementations; they are what
:func:`velmar.mla_metadata` and :func:`velmar.decode_attention` call.

Neither raw operator writes its inputs, which is what makes
``mutates_args=()`` true.
"""

from __future__ import annotations

import torch

from . import _fake, ops

HEAD_SIZE_V = 512
_USED_METADATA_INTS = 5


@torch.library.custom_op("velmar::mla_metadata", mutates_args=())
def mla_metadata_op(seqlens_k: torch.Tensor, num_heads_per_head_k: int, num_heads_k: int) -> tuple[torch.Tensor, torch.Tensor]:
    """Raw ``get_mla_metadata``: (tile_scheduler_metadata, num_splits).

    The raw operator leaves ints 5 to 7 of every metadata row uninitialised
    (nothing reads them); they are zeroed here so that the result is a pure
    function of the inputs, as a functional operator's must be (one small
    fill on the device, no synchronisation).
    """
    tile_scheduler_metadata, num_splits = ops.get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k)
    tile_scheduler_metadata[:, _USED_METADATA_INTS:].zero_()
    return tile_scheduler_metadata, num_splits


@mla_metadata_op.register_fake
def _mla_metadata_fake(seqlens_k, num_heads_per_head_k, num_heads_k):
    return _fake.metadata_like(seqlens_k, num_heads_per_head_k, num_heads_k)


@torch.library.custom_op("velmar::decode_attention", mutates_args=())
def decode_attention_op(q: torch.Tensor, kv_cache: torch.Tensor, block_table: torch.Tensor, seqlens_k: torch.Tensor,
                        tile_scheduler_metadata: torch.Tensor, num_splits: torch.Tensor, softmax_scale: float,
                        causal: bool) -> tuple[torch.Tensor, torch.Tensor]:
    """Raw ``mha_fwd_kvcache_mla`` with the value cache as the view of the
    first 512 channels of ``kv_cache``: (out, lse)."""
    out, lse = ops.mha_fwd_kvcache_mla(q, kv_cache, kv_cache[..., :HEAD_SIZE_V], HEAD_SIZE_V, seqlens_k, block_table,
                                       softmax_scale, causal, tile_scheduler_metadata, num_splits, 0)
    return out, lse


@decode_attention_op.register_fake
def _decode_attention_fake(q, kv_cache, block_table, seqlens_k, tile_scheduler_metadata, num_splits, softmax_scale,
                           causal):
    torch._check(kv_cache.dim() == 4, lambda: "kv_cache must have shape (pages, 64, num_heads_kv, 576)")
    return _fake.attention_like(q, kv_cache.shape[2], HEAD_SIZE_V)
