"""Fake (meta) implementations, for torch.compile and FakeTensor tracing:
exact result shapes, dtypes and strides, no computation.

They make the host operators' shape checks, with the operators' messages
(tests/py/test_argument_rules.py pairs each with its host check). This module registers the
fakes of the raw operators ``_velmar_ks7izefym4ha2::get_mla_metadata`` and
``::mha_fwd_kvcache_mla`` (FakeTensor propagation, shape checks) and of
``velmar::mha_fwd_kvcache_mla_per_tensor_e4m3``, the e4m3-cache operator, whose C++ schema
is already functional (:mod:`velmar._per_tensor_e4m3`). The functional wrappers that
compiled graphs contain (``velmar::mla_metadata``, ``velmar::decode_attention``,
``velmar::decode_attention_per_tensor_e4m3``, ``velmar::sparse_decode_attention``
and ``velmar::decode_attention_into``, which name argument errors) register
theirs in :mod:`velmar._ops`, from the shape functions here.

``torch.library.opcheck`` (tests/py/test_compile.py) checks that they agree
with the real kernels.
"""

from __future__ import annotations

import ctypes
import math

import torch
from torch.library import register_fake

from . import _module

_NS = "_velmar_ks7izefym4ha2"
_LOG2E = 1.4426950408889634074
_MAX_ROWS_PER_HEAD_K = 2**31 - 1 - (_module.BLOCK_M - 1)  # row tiles are formed as (rows + 63) / 64 in 32 bits


def _check_one_device(**tensors: torch.Tensor | None) -> None:
    """A call whose tensors mix devices reaches the fake kernel when one of
    them is a meta tensor; the real operators require every tensor on the
    device. (None: an optional tensor not given.)"""
    devices = {name: t.device for name, t in tensors.items() if t is not None}
    torch._check(len(set(devices.values())) == 1,
                 lambda: "all tensor arguments must be on one device, got " +
                 ", ".join(f"{n} on {d}" for n, d in devices.items()))


def sm_count() -> int:
    """Multiprocessor count of the current device of the loaded backend."""
    import velmar

    if velmar.backend == "sm90":
        return torch.cuda.get_device_properties(torch.cuda.current_device()).multi_processor_count
    # The emulator's count: VELMAR_EMULATED_SM_COUNT, parsed once by the
    # emulator, or the count of velmar._emulator.set_sm_count.
    return _module.device_sm_count()


def metadata_like(seqlens_k: torch.Tensor, num_heads_per_head_k: int, num_heads_k: int) -> tuple[torch.Tensor, torch.Tensor]:
    """Uninitialised tensors shaped like ``get_mla_metadata``'s results, after
    the operator's checks, in its order and with its messages."""
    torch._check(seqlens_k.is_contiguous(), lambda: "Expected seqlens_k.is_contiguous() to be true, but got false.")
    torch._check(seqlens_k.dtype == torch.int32,
                 lambda: "Expected seqlens_k.dtype() == torch::kInt32 to be true, but got false.")
    batch_size = seqlens_k.shape[0]
    torch._check(seqlens_k.numel() >= batch_size,
                 lambda: f"seqlens_k must hold size(0) = {batch_size} key lengths, got {seqlens_k.numel()} elements")
    torch._check(num_heads_k >= 1, lambda: f"num_heads_k must be at least 1, got {num_heads_k}")
    for bound in (num_heads_per_head_k >= 1, num_heads_per_head_k <= _MAX_ROWS_PER_HEAD_K):
        torch._check(bound, lambda: f"num_heads_per_head_k must be between 1 and {_MAX_ROWS_PER_HEAD_K}, got "
                                    f"{num_heads_per_head_k}")
    torch._check(batch_size >= 1, lambda: "seqlens_k must hold at least one sequence")
    torch._check(batch_size <= _module.MAX_BATCH_SIZE,
                 lambda: f"batch size must be at most {_module.MAX_BATCH_SIZE}, got {batch_size}")
    from ._ops import num_sm_parts as sm_parts

    sm = sm_count()
    num_sm_parts = sm_parts(sm, num_heads_per_head_k, num_heads_k)
    torch._check(num_sm_parts >= 1, lambda: (
        f"num_heads_k ({num_heads_k}) x row tiles per head "
        f"({(num_heads_per_head_k + _module.BLOCK_M - 1) // _module.BLOCK_M}) exceed the multiprocessor count "
        f"({sm}): no SM part is left for the work partition"))
    return (seqlens_k.new_empty((num_sm_parts, _module.METADATA_INTS)),
            seqlens_k.new_empty((batch_size + 1,)))


def attention_like(q: torch.Tensor, num_heads_k: int, head_size_v: int) -> tuple[torch.Tensor, torch.Tensor]:
    """Uninitialised tensors shaped like ``mha_fwd_kvcache_mla``'s results."""
    torch._check(q.dim() == 4, lambda: "q must have shape (batch_size, seqlen_q, num_heads, head_size)")
    batch_size, num_query_tokens, num_heads_q, _ = q.shape
    torch._check(num_heads_k >= 1, lambda: "kcache must have at least one head")
    torch._check(num_heads_q % num_heads_k == 0,
                 lambda: "Number of heads in key/value must divide number of heads in query")
    ngroups = num_heads_q // num_heads_k
    seqlen_q = num_query_tokens * ngroups
    # Allocated regrouped, then unfolded to the caller's layout, as the host
    # operator does; this gives the same strides.
    out = q.new_empty((batch_size, seqlen_q, num_heads_k, head_size_v))
    lse = q.new_empty((batch_size, num_heads_k, seqlen_q), dtype=torch.float32)
    out = out.view(batch_size, num_query_tokens, ngroups, num_heads_k, head_size_v).transpose(2, 3).reshape(
        batch_size, num_query_tokens, num_heads_q, head_size_v)
    lse = lse.view(batch_size, num_heads_k, num_query_tokens, ngroups).transpose(2, 3).reshape(
        batch_size, num_heads_q, num_query_tokens)
    return out, lse


def _check_softmax_scale(softmax_scale: float) -> None:
    # As the host operator: the scale and scale * log2(e) in float32, both finite and positive.
    scale = float(softmax_scale)
    torch._check(ctypes.c_float(scale).value > 0 and math.isfinite(ctypes.c_float(scale * _LOG2E).value),
                 lambda: f"softmax_scale must be a finite positive number in float32, got {scale}")


@register_fake(f"{_NS}::get_mla_metadata")
def _get_mla_metadata_fake(seqlens_k, num_heads_per_head_k, num_heads_k):
    return list(metadata_like(seqlens_k, num_heads_per_head_k, num_heads_k))


@register_fake(f"{_NS}::mha_fwd_kvcache_mla")
def _mha_fwd_kvcache_mla_fake(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale,
                              is_causal_, tile_scheduler_metadata, num_splits, unknown_param):
    _check_one_device(q=q, kcache=kcache, vcache_=vcache_, seqlens_k=seqlens_k, block_table=block_table,
                      tile_scheduler_metadata=tile_scheduler_metadata, num_splits=num_splits)
    _check_softmax_scale(softmax_scale)
    return list(attention_like(q, kcache.shape[2], head_size_v))


@register_fake("velmar::mha_fwd_kvcache_mla_per_tensor_e4m3")
def _mha_fwd_kvcache_mla_per_tensor_e4m3_fake(q, kv_cache, seqlens_k, block_table, softmax_scale, is_causal,
                                              tile_scheduler_metadata, num_splits, kv_scale):
    _check_one_device(q=q, kv_cache=kv_cache, seqlens_k=seqlens_k, block_table=block_table,
                      tile_scheduler_metadata=tile_scheduler_metadata, num_splits=num_splits, kv_scale=kv_scale)
    torch._check(kv_cache.dim() == 4,
                 lambda: f"kv_cache must have shape (num_blocks, page_block_size, num_heads_k, {_module.HEAD_SIZE})")
    _check_softmax_scale(softmax_scale)
    return attention_like(q, kv_cache.shape[2], _module.HEAD_SIZE_V)
