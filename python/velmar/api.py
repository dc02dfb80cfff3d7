"""Friendly wrappers around the two operators.

Shapes (B sequences, S new tokens each, H query heads, H_kv latent heads):

=====================  ==================================  =====================
argument               shape                               dtype
=====================  ==================================  =====================
``q``                  [B, S, H, 576]                      bf16 or fp16
``kv_cache``           [pages, 64, H_kv, 576]              same as ``q``
``block_table``        [B, max_pages_per_sequence]         int32
``seqlens_k``          [B]                                 int32
output                 [B, S, H, 512]                      same as ``q``
lse                    [B, H, S]                           float32
=====================  ==================================  =====================

The values are the first 512 channels of the cache rows; H must be a
multiple of H_kv. ``block_table[b, j]`` is the page holding keys 64·j to
64·j + 63 of sequence b. All tensors live on the backend's device: CUDA on the
``sm90`` backend, the CPU on the ``emulated`` one.

CUDA graphs: compute the metadata once per batch shape (it depends on the
key lengths and the head configuration), then capture the decode layers;
neither operator synchronises with the host.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import torch

from . import ops

HEAD_SIZE = 576
HEAD_SIZE_V = 512
PAGE_SIZE = 64
DEFAULT_SOFTMAX_SCALE = 1.0 / math.sqrt(HEAD_SIZE)

__all__ = ["MlaMetadata", "mla_metadata", "decode_attention", "DEFAULT_SOFTMAX_SCALE"]


@dataclass(frozen=True)
class MlaMetadata:
    """The work partition of one batch shape.

    ``tile_scheduler_metadata`` [SM parts, 8] int32 and ``num_splits`` [B + 1]
    int32, as computed on the device by :func:`mla_metadata`.
    """

    tile_scheduler_metadata: torch.Tensor
    num_splits: torch.Tensor

    @property
    def num_sm_parts(self) -> int:
        return self.tile_scheduler_metadata.shape[0]


def _require(condition: bool, argument: str, message: str) -> None:
    if not condition:
        raise ValueError(f"{argument}: {message}")


def _require_tensor(value: object, argument: str) -> torch.Tensor:
    if not isinstance(value, torch.Tensor):
        raise TypeError(f"{argument}: expected a torch.Tensor, got {type(value).__name__}")
    return value


def mla_metadata(seqlens_k: torch.Tensor, num_query_tokens: int, num_heads_q: int, num_heads_kv: int = 1) -> MlaMetadata:
    """Work partition for a batch whose sequences have ``seqlens_k`` keys and
    ``num_query_tokens`` new tokens of ``num_heads_q`` query heads over
    ``num_heads_kv`` latent heads.

    Computed on the device, without waiting for it; reuse the result for every
    layer of the batch.
    """
    seqlens_k = _require_tensor(seqlens_k, "seqlens_k")
    _require(seqlens_k.dim() == 1, "seqlens_k", f"expected one key length per sequence (1-D), got shape {tuple(seqlens_k.shape)}")
    _require(seqlens_k.dtype == torch.int32, "seqlens_k", f"expected dtype torch.int32, got {seqlens_k.dtype}")
    _require(num_query_tokens >= 1, "num_query_tokens", f"must be at least 1, got {num_query_tokens}")
    _require(num_heads_kv >= 1, "num_heads_kv", f"must be at least 1, got {num_heads_kv}")
    _require(num_heads_q >= 1 and num_heads_q % num_heads_kv == 0, "num_heads_q",
             f"must be a positive multiple of num_heads_kv ({num_heads_kv}), got {num_heads_q}")
    rows_per_kv_head = num_query_tokens * (num_heads_q // num_heads_kv)
    tsm, num_splits = ops.get_mla_metadata(seqlens_k, rows_per_kv_head, num_heads_kv)
    return MlaMetadata(tsm, num_splits)


def decode_attention(
    q: torch.Tensor,
    kv_cache: torch.Tensor,
    block_table: torch.Tensor,
    seqlens_k: torch.Tensor,
    metadata: MlaMetadata,
    *,
    softmax_scale: float | None = None,
    causal: bool = False,
) -> tuple[torch.Tensor, torch.Tensor]:
    """Attention of the new tokens ``q`` to their sequences' keys in the paged
    ``kv_cache``; returns ``(out, lse)`` with ``lse`` the natural log-sum-exp
    of the scaled scores (+inf for a row without keys).

    ``causal`` aligns the diagonal with the last key: new token s of S sees
    keys 0 .. seqlen_k - S + s. ``softmax_scale`` defaults to 1/sqrt(576).
    """
    q = _require_tensor(q, "q")
    kv_cache = _require_tensor(kv_cache, "kv_cache")
    block_table = _require_tensor(block_table, "block_table")
    seqlens_k = _require_tensor(seqlens_k, "seqlens_k")
    if not isinstance(metadata, MlaMetadata):
        raise TypeError(f"metadata: expected MlaMetadata from velmar.mla_metadata, got {type(metadata).__name__}")
    _require(q.dim() == 4 and q.shape[-1] == HEAD_SIZE, "q", f"expected [B, S, H, {HEAD_SIZE}], got {tuple(q.shape)}")
    _require(q.dtype in (torch.bfloat16, torch.float16), "q", f"expected bfloat16 or float16, got {q.dtype}")
    _require(kv_cache.dim() == 4 and kv_cache.shape[1] == PAGE_SIZE and kv_cache.shape[-1] == HEAD_SIZE, "kv_cache",
             f"expected [pages, {PAGE_SIZE}, H_kv, {HEAD_SIZE}], got {tuple(kv_cache.shape)}")
    _require(kv_cache.dtype == q.dtype, "kv_cache", f"dtype {kv_cache.dtype} differs from q's {q.dtype}")
    _require(kv_cache.shape[2] >= 1 and q.shape[2] % kv_cache.shape[2] == 0, "kv_cache",
             f"its {kv_cache.shape[2]} heads must divide q's {q.shape[2]} heads")
    batch = q.shape[0]
    _require(block_table.dim() == 2 and block_table.shape[0] == batch, "block_table",
             f"expected [{batch}, max_pages_per_sequence], got {tuple(block_table.shape)}")
    _require(block_table.dtype == torch.int32, "block_table", f"expected dtype torch.int32, got {block_table.dtype}")
    _require(seqlens_k.dim() == 1 and seqlens_k.shape[0] == batch, "seqlens_k",
             f"expected [{batch}], got {tuple(seqlens_k.shape)}")
    _require(seqlens_k.dtype == torch.int32, "seqlens_k", f"expected dtype torch.int32, got {seqlens_k.dtype}")
    _require(metadata.num_splits.shape == (batch + 1,), "metadata",
             f"computed for {metadata.num_splits.shape[0] - 1} sequences, q has {batch}")
    scale = DEFAULT_SOFTMAX_SCALE if softmax_scale is None else float(softmax_scale)
    _require(math.isfinite(scale), "softmax_scale", f"must be finite, got {scale}")
    out, lse = ops.mha_fwd_kvcache_mla(
        q, kv_cache, kv_cache[..., :HEAD_SIZE_V], HEAD_SIZE_V, seqlens_k, block_table, scale, bool(causal),
        metadata.tile_scheduler_metadata, metadata.num_splits, 0)
    return out, lse
