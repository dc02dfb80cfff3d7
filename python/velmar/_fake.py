"""Fake (meta) implementations, for torch.compile and FakeTensor tracing:
exact result shapes, dtypes and strides, no computation.

They mirror the host operators' shape logic. This module registers the
fakes of the raw operators ``_velmar_ks7izefym4ha2::get_mla_metadata`` and
``::mha_fwd_kvcache_mla`` (FakeTensor propagation, shape checks) and of
``velmar::mha_fwd_kvcache_mla_fp8``, the e4m3-cache operator, whose C++ schema
is already functional (:mod:`velmar._fp8`). The functional wrappers that
compiled graphs contain (``velmar::mla_metadata``, ``velmar::decode_attention``
and ``velmar::decode_attention_fp8``, which names argument errors) register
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
_PAGE_SIZES = (1, 2, 4, 8, 16, 32, 64)
_LOG2E = 1.4426950408889634074


def _check_one_device(**tensors: torch.Tensor) -> None:
    # A call whose tensors mix devices reaches the fake kernel when one of them
    # is a meta tensor; the real operators require every tensor on the device.
    devices = {name: t.device for name, t in tensors.items()}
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
    """Uninitialised tensors shaped like ``get_mla_metadata``'s results."""
    torch._check(seqlens_k.dtype == torch.int32, lambda: "seqlens_k must have dtype int32")
    torch._check(num_heads_k >= 1 and num_heads_per_head_k >= 1, lambda: "head counts must be at least 1")
    from ._ops import num_sm_parts as sm_parts

    num_sm_parts = sm_parts(sm_count(), num_heads_per_head_k, num_heads_k)
    torch._check(num_sm_parts >= 1, lambda: "no SM part is left for the work partition")
    batch_size = seqlens_k.shape[0]
    torch._check(seqlens_k.numel() >= batch_size,
                 lambda: f"seqlens_k must hold size(0) = {batch_size} key lengths, got {seqlens_k.numel()} elements")
    torch._check(batch_size >= 1, lambda: "seqlens_k must hold at least one sequence")
    torch._check(batch_size <= _module.MAX_BATCH_SIZE,
                 lambda: f"batch size must be at most {_module.MAX_BATCH_SIZE}, got {batch_size}")
    return (seqlens_k.new_empty((num_sm_parts, _module.METADATA_INTS)),
            seqlens_k.new_empty((batch_size + 1,)))


def attention_like(q: torch.Tensor, num_heads_k: int, head_size_v: int) -> tuple[torch.Tensor, torch.Tensor]:
    """Uninitialised tensors shaped like ``mha_fwd_kvcache_mla``'s results."""
    torch._check(q.dim() == 4, lambda: "q must have shape (batch_size, seqlen_q, num_heads, head_size)")
    batch_size, seqlen_q_ori, num_heads_ori, _ = q.shape
    torch._check(num_heads_k >= 1 and num_heads_ori % num_heads_k == 0,
                 lambda: "Number of heads in key/value must divide number of heads in query")
    ngroups = num_heads_ori // num_heads_k
    seqlen_q = seqlen_q_ori * ngroups
    # Allocated regrouped, then unfolded to the caller's layout, as the host
    # operator does; this gives the same strides.
    out = q.new_empty((batch_size, seqlen_q, num_heads_k, head_size_v))
    lse = q.new_empty((batch_size, num_heads_k, seqlen_q), dtype=torch.float32)
    out = out.view(batch_size, seqlen_q_ori, ngroups, num_heads_k, head_size_v).transpose(2, 3).reshape(
        batch_size, seqlen_q_ori, num_heads_ori, head_size_v)
    lse = lse.view(batch_size, num_heads_k, seqlen_q_ori, ngroups).transpose(2, 3).reshape(
        batch_size, num_heads_ori, seqlen_q_ori)
    return out, lse


def check_page_size(kv_cache: torch.Tensor) -> None:
    torch._check(kv_cache.dim() == 4 and kv_cache.shape[1] in _PAGE_SIZES,
                 lambda: "page_block_size must be a power of two of at most 64")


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
    check_page_size(kcache)
    return list(attention_like(q, kcache.shape[2], head_size_v))


@register_fake("velmar::mha_fwd_kvcache_mla_fp8")
def _mha_fwd_kvcache_mla_fp8_fake(q, kv_cache, seqlens_k, block_table, softmax_scale, is_causal,
                                  tile_scheduler_metadata, num_splits, kv_scale):
    _check_one_device(q=q, kv_cache=kv_cache, seqlens_k=seqlens_k, block_table=block_table,
                      tile_scheduler_metadata=tile_scheduler_metadata, num_splits=num_splits, kv_scale=kv_scale)
    torch._check(kv_cache.dim() == 4,
                 lambda: f"kv_cache must have shape (pages, page_size, num_heads_kv, {_module.HEAD_SIZE})")
    _check_softmax_scale(softmax_scale)
    check_page_size(kv_cache)
    return attention_like(q, kv_cache.shape[2], _module.HEAD_SIZE_V)
