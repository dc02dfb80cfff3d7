"""Sparse decode: every new token attends to its own list of cache slots.

Shapes (B sequences, S new tokens each, H query heads, k slots per token,
P pages of ``page_size`` rows in the pool):

=================  =========================  ===================  ==================================
argument           shape                      dtype                layout
=================  =========================  ===================  ==================================
``q``              [B, S, H, 576]             bf16 or fp16         last dimension contiguous; 16-byte
                                                                   aligned rows
``kv_cache``       [P, page_size, H_kv, 576]  same as ``q``        pages of contiguous rows
                                                                   (stride(0) = page_size·stride(1))
                   or [P, page_size, 1, 656]  uint8 (per-tile      the same; ``q`` bf16
                                              scaled, see below)
                   or [P, page_size, H_kv,    float8_e4m3fn with   the same; strides multiples of
                   576]                       ``kv_scale``         16 elements
``indices``        [B, S, k]                  int32                any strides
``out``            [B, S, H, 512]             same as ``q``        fresh tensor
``lse``            [B, H, S]                  float32              fresh tensor
=================  =========================  ===================  ==================================

* ``indices[b, s, j]`` is a slot of the pool, page · page_size + row, or -1
  for none. Any k ≥ 1; entries may repeat (each counts as a key of its own);
  -1 entries may stand anywhere in the list. A slot outside the pool fails a
  device check of the attention kernel, reported like a bad page index.
* No causal flag: the lists already say what each token sees.
* A token whose list is all -1 gets out 0 and lse +inf.
* ``page_size`` is any positive size (the kernel gathers rows, it never
  reads a page as a whole); the pool holds at most 2^31 - 1 slots.
* Key heads: H is a multiple of H_kv, and query head i reads key head
  i // (H / H_kv) of the listed rows (slot s of key head h is
  ``kv_cache.view(-1, H_kv, 576)[s, h]``); one list serves every key head of
  its token. The per-tile-scaled cache holds one latent head.

The per-tensor e4m3 cache: codes whose values are code x ``kv_scale`` (a
one-element float32 tensor on q's device, read on the device only), as on
the dense path.

The per-tile-scaled 8-bit cache: a uint8 pool whose 656-byte token rows are
bytes 0-511 the e4m3 codes of latent channels 0-511, bytes 512-527 four
float32 scales (scale t multiplies the codes of channels 128·t to
128·t + 127), bytes 528-655 the 64 rotary channels in bf16. The kernel
dequantises each tile with its own scale into the bf16 key tile (values are
the dequantised channels 0-511).

Call :func:`sparse_metadata` once per step (its contents depend only on the
shape of ``indices``, H and H_kv, so it is captured in a CUDA graph like
:func:`velmar.mla_metadata`) and :func:`sparse_decode_attention` per layer.
"""

from __future__ import annotations

import torch
from torch.library import register_fake

from . import _fake, _module, _ops
from .api import (HEAD_SIZE, HEAD_SIZE_V, MAX_BATCH_SIZE, MlaMetadata, _as_int, _as_scale, _backend_device_type,
                  _check_page_size, _check_query, _require, _require_metadata, _require_tensor, check_traced_devices)

__all__ = ["sparse_metadata", "sparse_decode_attention"]

PER_TILE_ROW_BYTES = _module.PER_TILE_ROW_BYTES
_sparse_mla_metadata = torch.ops.velmar.sparse_mla_metadata.default
_sparse_decode_mla = torch.ops.velmar.sparse_decode_mla.default
_sparse_decode_mla_per_tensor_e4m3 = torch.ops.velmar.sparse_decode_mla_per_tensor_e4m3.default
_mha_fwd_kvcache_mla_per_tile = torch.ops.velmar.mha_fwd_kvcache_mla_per_tile.default


def _num_sm_parts(num_heads_q: int, num_heads_k: int) -> int:
    return _ops.num_sm_parts(_fake.sm_count(), num_heads_q // num_heads_k, num_heads_k)


def _heads_divide(num_heads_q, num_heads_k) -> bool:
    return 1 <= num_heads_k <= _module.MAX_KEY_HEADS and num_heads_q % num_heads_k == 0


@register_fake("velmar::sparse_mla_metadata")
def _sparse_mla_metadata_fake(indices, num_heads_q, num_heads_k=1):
    torch._check(indices.dtype == torch.int32, lambda: f"indices must have dtype int32, got {indices.dtype}")
    torch._check(indices.dim() == 3, lambda: "indices must have shape (batch_size, seqlen_q, topk)")
    torch._check(indices.shape[2] >= 1, lambda: "indices must list at least one slot per row")
    rows = indices.shape[0] * indices.shape[1]
    for bound in (rows >= 1, rows <= MAX_BATCH_SIZE):
        torch._check(bound, lambda: f"indices must have between 1 and {MAX_BATCH_SIZE} (sequence, token) rows, got "
                                    f"{rows}")
    torch._check(num_heads_q >= 1, lambda: f"num_heads_q must be at least 1, got {num_heads_q}")
    torch._check(_heads_divide(num_heads_q, num_heads_k), lambda: f"num_heads_q ({num_heads_q}) must be a multiple of "
                 f"num_heads_k ({num_heads_k}), which must be 1 to {_module.MAX_KEY_HEADS}")
    parts = _num_sm_parts(num_heads_q, num_heads_k)
    torch._check(parts >= 1, lambda: f"num_heads_k ({num_heads_k}) x row tiles per head "
                                     f"({-(-(num_heads_q // num_heads_k) // _module.BLOCK_M)}) exceed the "
                                     f"multiprocessor count ({_fake.sm_count()}): no SM part is left for the work "
                                     f"partition")
    return indices.new_empty((parts, _ops.METADATA_INTS)), indices.new_empty((rows + 1,))


@register_fake("velmar::sparse_decode_mla")
def _sparse_decode_mla_fake(q, kv_cache, indices, tile_scheduler_metadata, num_splits, softmax_scale):
    _fake._check_one_device(q=q, kv_cache=kv_cache, indices=indices, tile_scheduler_metadata=tile_scheduler_metadata,
                            num_splits=num_splits)
    _fake._check_softmax_scale(softmax_scale)
    torch._check(q.dim() == 4, lambda: f"q must have shape (batch_size, seqlen_q, num_heads, {HEAD_SIZE})")
    torch._check(indices.dim() == 3, lambda: "indices must have shape (batch_size, seqlen_q, topk)")
    batch, seqlen, heads, _ = q.shape
    # The metadata's SM-part count for these heads is checked when the graph runs.
    if kv_cache.dim() == 4 and kv_cache.dtype != torch.uint8:
        heads_k = kv_cache.shape[2]
        torch._check(_heads_divide(heads, heads_k), lambda: f"q's num_heads ({heads}) must be a multiple of "
                     f"kv_cache's num_heads_k ({heads_k}), which must be 1 to {_module.MAX_KEY_HEADS}")
    out = q.new_empty((batch, seqlen, heads, HEAD_SIZE_V))
    lse = q.new_empty((batch, heads, seqlen), dtype=torch.float32)
    return out, lse


@register_fake("velmar::sparse_decode_mla_per_tensor_e4m3")
def _sparse_decode_mla_per_tensor_e4m3_fake(q, kv_cache, indices, tile_scheduler_metadata, num_splits, softmax_scale,
                                            kv_scale):
    _fake._check_one_device(q=q, kv_cache=kv_cache, indices=indices, tile_scheduler_metadata=tile_scheduler_metadata,
                            num_splits=num_splits, kv_scale=kv_scale)
    torch._check(kv_cache.dtype == torch.float8_e4m3fn, lambda: "kv_cache must have dtype float8_e4m3fn")
    return _sparse_decode_mla_fake(q, kv_cache, indices, tile_scheduler_metadata, num_splits, softmax_scale)


@register_fake("velmar::mha_fwd_kvcache_mla_per_tile")
def _mha_fwd_kvcache_mla_per_tile_fake(q, kv_cache, seqlens_k, block_table, softmax_scale, is_causal,
                                       tile_scheduler_metadata, num_splits):
    _fake._check_one_device(q=q, kv_cache=kv_cache, seqlens_k=seqlens_k, block_table=block_table,
                            tile_scheduler_metadata=tile_scheduler_metadata, num_splits=num_splits)
    _fake._check_softmax_scale(softmax_scale)
    torch._check(q.dim() == 4, lambda: f"q must have shape (batch_size, seqlen_q, num_heads, {HEAD_SIZE})")
    batch, seqlen, heads, _ = q.shape
    return q.new_empty((batch, seqlen, heads, HEAD_SIZE_V)), q.new_empty((batch, heads, seqlen), dtype=torch.float32)


def _check_per_tile_dense(q, kv_cache, block_table, seqlens_k, tsm, num_splits, kv_scale) -> None:
    q = _require_tensor(q, "q")
    _require(kv_scale is None, "kv_scale", "a per-tile-scaled cache carries its own scales; pass kv_scale=None")
    _require(q.dim() == 4 and q.shape[-1] == HEAD_SIZE, "q", f"expected [B, S, H, {HEAD_SIZE}], got {tuple(q.shape)}")
    _require(q.dtype == torch.bfloat16, "q", f"expected bfloat16 over a per-tile-scaled cache, got {q.dtype}")
    _require(kv_cache.dim() == 4 and tuple(kv_cache.shape[2:]) == (1, PER_TILE_ROW_BYTES), "kv_cache",
             f"a per-tile-scaled cache (uint8) must be [pages, page_size, 1, {PER_TILE_ROW_BYTES}], got "
             f"{tuple(kv_cache.shape)}")
    _check_page_size(kv_cache)
    _require(kv_cache.device == q.device, "kv_cache", f"is on {kv_cache.device}, q is on {q.device}")
    block_table = _require_tensor(block_table, "block_table")
    seqlens_k = _require_tensor(seqlens_k, "seqlens_k")
    # The messages are formed only for a refused call: formatting a size while
    # tracing would fix the batch size of the compiled graph.
    if not (block_table.dtype == torch.int32 and block_table.dim() == 2 and block_table.shape[0] == q.shape[0]):
        _require(False, "block_table", f"expected int32 [{q.shape[0]}, max_pages_per_sequence], got "
                 f"{block_table.dtype} {tuple(block_table.shape)}")
    if not (seqlens_k.dtype == torch.int32 and tuple(seqlens_k.shape) == (q.shape[0],)):
        _require(False, "seqlens_k", f"expected int32 [{q.shape[0]}], got {seqlens_k.dtype} {tuple(seqlens_k.shape)}")
    _require(block_table.device == q.device, "block_table", f"is on {block_table.device}, q is on {q.device}")
    _require(seqlens_k.device == q.device, "seqlens_k", f"is on {seqlens_k.device}, q is on {q.device}")
    _require(tsm.device == q.device and num_splits.device == q.device, "metadata",
             f"is on {tsm.device if tsm.device != q.device else num_splits.device}, q is on {q.device}")


def per_tile_decode_attention(q, kv_cache, block_table, seqlens_k, tsm, num_splits, scale, causal, kv_scale):
    """velmar.decode_attention over the per-tile-scaled 8-bit cache (one
    latent head, pages of 64 tokens, bf16 q), eager."""
    if kv_scale is not None:  # the operator has no scale to refuse
        _check_per_tile_dense(q, kv_cache, block_table, seqlens_k, tsm, num_splits, kv_scale)
    try:
        return _mha_fwd_kvcache_mla_per_tile(q, kv_cache, seqlens_k, block_table, scale, causal, tsm, num_splits)
    except (RuntimeError, TypeError, IndexError):
        try:
            _check_per_tile_dense(q, kv_cache, block_table, seqlens_k, tsm, num_splits, kv_scale)
        except (TypeError, ValueError) as error:
            raise error from None
        raise


def _check_indices(indices: object, q: torch.Tensor | None) -> torch.Tensor:
    indices = _require_tensor(indices, "indices")
    _require(indices.dtype == torch.int32, "indices", f"expected dtype torch.int32, got {indices.dtype}")
    _require(indices.dim() == 3, "indices", f"expected [B, S, k], got shape {tuple(indices.shape)}")
    _require(indices.shape[2] >= 1, "indices", f"expected at least one slot per token, got shape {tuple(indices.shape)}")
    rows = indices.shape[0] * indices.shape[1]
    _require(1 <= rows <= MAX_BATCH_SIZE, "indices",
             f"expected 1 to {MAX_BATCH_SIZE} (sequence, token) rows, got {rows}")
    if q is None:
        _require(indices.device.type == _backend_device_type(), "indices",
                 f"is on {indices.device}; the loaded backend works on {_backend_device_type()} tensors")
    else:
        _require(indices.device == q.device, "indices", f"is on {indices.device}, q is on {q.device}")
        _require(tuple(indices.shape[:2]) == tuple(q.shape[:2]), "indices",
                 f"expected [{q.shape[0]}, {q.shape[1]}, k] for q's sequences and tokens, got {tuple(indices.shape)}")
    return indices


def sparse_metadata(indices: torch.Tensor, num_heads_q: int, *, num_heads_k: int = 1) -> MlaMetadata:
    """Work partition of a sparse decode step over the device's SM parts.

    Each (sequence, token) row of ``indices`` [B, S, k] is one unit of work
    of k keys for each of the ``num_heads_k`` key heads of the cache; the
    H / H_kv query heads of a key head form its query tiles (64 heads per
    tile). H must be a multiple of H_kv. Computed on the device, without
    waiting; reusable by every layer of the step and by every step of the
    same (B, S, k, H, H_kv).
    """
    num_heads_q = _as_int(num_heads_q, "num_heads_q")
    num_heads_k = _as_int(num_heads_k, "num_heads_k")
    if num_heads_q < 1:
        raise ValueError(f"num_heads_q: must be at least 1, got {num_heads_q}")
    if not 1 <= num_heads_k <= _module.MAX_KEY_HEADS:
        raise ValueError(f"num_heads_k: must be 1 to {_module.MAX_KEY_HEADS}, got {num_heads_k}")
    if num_heads_q % num_heads_k != 0:
        raise ValueError(f"num_heads_q: must be a positive multiple of num_heads_k ({num_heads_k}), got {num_heads_q}")
    indices = _check_indices(indices, None)
    tsm, num_splits = _sparse_mla_metadata(indices, num_heads_q, num_heads_k)
    return MlaMetadata(tsm, num_splits)


def _check_sparse_attention(q, kv_cache, indices, metadata, kv_scale=None) -> None:
    q = _require_tensor(q, "q")
    kv_cache = _require_tensor(kv_cache, "kv_cache")
    _check_query(q)
    if kv_scale is not None:
        _require(kv_cache.dtype == torch.float8_e4m3fn, "kv_scale",
                 f"only a float8_e4m3fn cache takes a scale; kv_cache has dtype {kv_cache.dtype}")
        _require(kv_cache.dim() == 4 and kv_cache.shape[3] == HEAD_SIZE, "kv_cache",
                 f"expected [pages, page_size, H_kv, {HEAD_SIZE}], got {tuple(kv_cache.shape)}")
        kv_scale = _require_tensor(kv_scale, "kv_scale")
        _require(kv_scale.dtype == torch.float32 and kv_scale.numel() == 1, "kv_scale",
                 f"expected one float32 element, got {kv_scale.dtype} {tuple(kv_scale.shape)}")
        _require(kv_scale.device == q.device, "kv_scale", f"is on {kv_scale.device}, q is on {q.device}")
        _require(all(kv_cache.stride(d) % 16 == 0 for d in range(3) if kv_cache.shape[d] > 1), "kv_cache",
                 f"an e4m3 cache needs strides that are multiples of 16 elements, got {kv_cache.stride()}")
    elif kv_cache.dtype == torch.float8_e4m3fn:
        raise ValueError("kv_cache: a float8_e4m3fn cache needs its dequantisation scale: pass "
                         "kv_scale=<one-element float32 tensor>")
    elif kv_cache.dtype == torch.uint8:
        _require(kv_cache.dim() == 4 and kv_cache.shape[3] == PER_TILE_ROW_BYTES,
                 "kv_cache", f"a per-tile-scaled cache (uint8) must be [pages, page_size, 1, {PER_TILE_ROW_BYTES}], "
                 f"got {tuple(kv_cache.shape)}")
        _require(kv_cache.shape[2] == 1, "kv_cache", f"the per-tile-scaled cache holds one latent head: expected "
                 f"[pages, page_size, 1, {PER_TILE_ROW_BYTES}], got {tuple(kv_cache.shape)}")
        _require(q.dtype == torch.bfloat16, "q", f"expected bfloat16 over a per-tile-scaled cache, got {q.dtype}")
    else:
        _require(kv_cache.dim() == 4 and kv_cache.shape[3] == HEAD_SIZE, "kv_cache",
                 f"expected [pages, page_size, H_kv, {HEAD_SIZE}], got {tuple(kv_cache.shape)}")
        _require(kv_cache.dtype == q.dtype, "kv_cache", f"dtype {kv_cache.dtype} differs from q's {q.dtype}")
    heads, heads_k = q.shape[2], kv_cache.shape[2]
    _require(1 <= heads_k <= _module.MAX_KEY_HEADS and heads % heads_k == 0, "q",
             f"num_heads ({heads}) must be a multiple of kv_cache's key heads ({heads_k})")
    _require(kv_cache.device == q.device, "kv_cache", f"is on {kv_cache.device}, q is on {q.device}")
    _require(kv_cache.stride(-1) == 1 and (kv_cache.shape[0] == 1 or kv_cache.stride(0) ==
                                           kv_cache.shape[1] * kv_cache.stride(1)), "kv_cache",
             f"pages must be contiguous runs of rows (stride(0) = page_size * stride(1)), got strides "
             f"{kv_cache.stride()}")
    indices = _check_indices(indices, q)
    tsm, num_splits = metadata.tile_scheduler_metadata, metadata.num_splits
    _require(num_splits.dim() == 1 and num_splits.shape[0] == indices.shape[0] * indices.shape[1] + 1, "metadata",
             f"computed for {num_splits.shape[0] - 1} (sequence, token) rows, indices has "
             f"{indices.shape[0] * indices.shape[1]}")
    _require(tsm.device == q.device and num_splits.device == q.device, "metadata",
             f"is on {tsm.device}, q is on {q.device}")
    expected = _num_sm_parts(heads, heads_k) if heads >= 1 else 0
    # (A record of no valid SM-part count, or heads no partition exists for: the operator's message stands.)
    if tsm.dim() == 2 and 1 <= tsm.shape[0] <= _module.MAX_SM_PARTS and expected >= 1:
        _require(tsm.shape[0] == expected, "metadata",
                 f"computed for another head count: it has {tsm.shape[0]} SM parts, {heads} query heads over "
                 f"{heads_k} key heads need {expected}; compute it with sparse_metadata(indices, {heads}, "
                 f"num_heads_k={heads_k})")


def sparse_decode_attention(q: torch.Tensor, kv_cache: torch.Tensor, indices: torch.Tensor, metadata: MlaMetadata,
                            *, softmax_scale: float, kv_scale: torch.Tensor | None = None
                            ) -> tuple[torch.Tensor, torch.Tensor]:
    """Attention of every new token to the cache rows its slot list names.

    Args:
        q: [B, S, H, 576] bf16 or fp16.
        kv_cache: [P, page_size, H_kv, 576] in q's dtype (values are the
            first 512 channels of each row; H a multiple of H_kv, query
            head i reads key head i // (H / H_kv)), or the per-tile-scaled
            uint8 pool [P, page_size, 1, 656] with bf16 ``q``.
        indices: [B, S, k] int32 slots (page · page_size + row) or -1, one
            list per token for all its key heads.
        metadata: from :func:`sparse_metadata` for these indices, H and
            ``num_heads_k=H_kv``.
        softmax_scale: score scale, a finite positive real number.
        kv_scale: exactly for a ``torch.float8_e4m3fn`` cache [P, page_size,
            H_kv, 576]: one-element float32 tensor on q's device (values are
            code x kv_scale); None otherwise (the per-tile cache carries its
            own scales).

    Returns:
        ``(out, lse)``: out [B, S, H, 512] in q's dtype; lse [B, H, S]
        float32, +inf for a token whose list is all -1 (its out is 0).
    """
    if not torch.compiler.is_compiling():
        scale = _as_scale(softmax_scale, "softmax_scale")
        metadata = _require_metadata(metadata)
        return eager_sparse_decode_attention(q, kv_cache, indices, metadata.tile_scheduler_metadata,
                                             metadata.num_splits, scale, kv_scale)
    # Traced: an argument error found here goes into the graph, which raises
    # it when it runs; the others are the eager call's, raised there.
    try:
        scale = _as_scale(softmax_scale, "softmax_scale")
        metadata = _require_metadata(metadata)
        for value, argument in ((q, "q"), (kv_cache, "kv_cache"), (indices, "indices")):
            _require_tensor(value, argument)
        if kv_scale is not None:
            _require_tensor(kv_scale, "kv_scale")
        check_traced_devices(lambda: _check_sparse_attention(q, kv_cache, indices, metadata, kv_scale), q=q,
                             kv_cache=kv_cache, indices=indices, metadata=metadata.tile_scheduler_metadata,
                             num_splits=metadata.num_splits, kv_scale=kv_scale)
    except (TypeError, ValueError) as error:
        return _ops.refuse_attention(error, q, kv_cache)
    return _ops.sparse_decode_attention_op(q, kv_cache, indices, metadata.tile_scheduler_metadata,
                                           metadata.num_splits, scale, kv_scale)


def eager_sparse_decode_attention(q, kv_cache, indices, tsm, num_splits, scale: float, kv_scale):
    """:func:`sparse_decode_attention` with its scalar arguments checked: the
    raw operator of the cache, its refusal raised as the argument error that
    caused it. Also the real implementation of the functional operator
    compiled graphs hold."""
    try:
        if kv_scale is not None:
            return _sparse_decode_mla_per_tensor_e4m3(q, kv_cache, indices, tsm, num_splits, scale, kv_scale)
        return _sparse_decode_mla(q, kv_cache, indices, tsm, num_splits, scale)
    except (RuntimeError, TypeError, IndexError):
        try:
            _check_sparse_attention(q, kv_cache, indices, MlaMetadata(tsm, num_splits), kv_scale)
        except (TypeError, ValueError) as error:
            raise error from None
        raise
