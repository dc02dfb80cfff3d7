"""Dense decode over pages of fewer tokens than a key block.

:func:`velmar.decode_attention` comes here for a pool of pages of 1, 2, 4,
8, 16 or 32 tokens, of any of its caches (16-bit, per-tensor e4m3 with
``kv_scale``, per-tile-scaled 8-bit). ``block_table[b, j]`` is the page
holding keys page_size·j to page_size·j + page_size - 1 of sequence b; each
page is a contiguous run of rows (stride(0) = page_size·stride(1)), read
row by row. The work partition stays the one of :func:`velmar.mla_metadata`
(64-key blocks). The host never reads the key lengths: a block table with
fewer entries than a sequence has pages fails a device check of the
attention kernel, like a page index outside the pool.

The raw operator ``torch.ops.velmar.mha_fwd_kvcache_mla_small_pages`` is
functional, so compiled graphs hold it directly, with the fake kernel
below.
"""

from __future__ import annotations

import torch
from torch.library import register_fake

from . import _fake
from .api import HEAD_SIZE_V, PAGE_SIZE, _check_attention, _check_page_size, _require, _require_tensor

SMALL_PAGE_SIZES = tuple(1 << i for i in range((PAGE_SIZE - 1).bit_length()))  # 1 .. PAGE_SIZE / 2
_mha_fwd_kvcache_mla_small_pages = torch.ops.velmar.mha_fwd_kvcache_mla_small_pages.default


@register_fake("velmar::mha_fwd_kvcache_mla_small_pages")
def _mha_fwd_kvcache_mla_small_pages_fake(q, kv_cache, seqlens_k, block_table, softmax_scale, is_causal,
                                          tile_scheduler_metadata, num_splits, kv_scale):
    tensors = dict(q=q, kv_cache=kv_cache, seqlens_k=seqlens_k, block_table=block_table,
                   tile_scheduler_metadata=tile_scheduler_metadata, num_splits=num_splits)
    if kv_scale is not None:
        tensors["kv_scale"] = kv_scale
    _fake._check_one_device(**tensors)
    _fake._check_softmax_scale(softmax_scale)
    page = kv_cache.shape[1] if kv_cache.dim() == 4 else None
    if kv_cache.dtype == torch.uint8:  # the per-tile cache's checks say it as its own operator does
        message = lambda: f"kv_cache must have pages of a power of two below {PAGE_SIZE} tokens, got {page}"  # noqa: E731
    else:
        message = lambda: f"page_block_size must be a power of two below {PAGE_SIZE}, got {page}"  # noqa: E731
    torch._check(page in SMALL_PAGE_SIZES, message)
    return _fake.attention_like(q, kv_cache.shape[2], HEAD_SIZE_V)


def _check(q, kv_cache, block_table, seqlens_k, tsm, num_splits, kv_scale) -> None:
    if kv_cache.dtype == torch.uint8:
        from .sparse import _check_per_tile_dense

        _check_per_tile_dense(q, kv_cache, block_table, seqlens_k, kv_scale)
    else:
        _check_attention(q, kv_cache, block_table, seqlens_k, tsm, num_splits, kv_scale)


def small_page_decode_attention(q, kv_cache, block_table, seqlens_k, tsm, num_splits, scale, causal, kv_scale, out,
                                lse, workspace):
    """velmar.decode_attention over pages of fewer than PAGE_SIZE tokens."""
    _require(out is None and lse is None and workspace is None and not isinstance(q, (tuple, list)), "kv_cache",
             f"pages of fewer than {PAGE_SIZE} tokens take neither out=, lse=, workspace= nor a (q_nope, q_pe) pair")
    if torch.compiler.is_compiling():
        # The fake kernel checks what tracing can see (the alignment checks
        # read data addresses, which a traced graph has not).
        for value, argument in ((q, "q"), (block_table, "block_table"), (seqlens_k, "seqlens_k"),
                                (tsm, "metadata.tile_scheduler_metadata"), (num_splits, "metadata.num_splits")):
            _require_tensor(value, argument)
        if kv_scale is not None:
            _require_tensor(kv_scale, "kv_scale")
        _check_page_size(kv_cache)
        if kv_cache.dtype == torch.uint8:
            _check(q, kv_cache, block_table, seqlens_k, tsm, num_splits, kv_scale)
        return _mha_fwd_kvcache_mla_small_pages(q, kv_cache, seqlens_k, block_table, scale, causal, tsm, num_splits,
                                                kv_scale)
    try:
        return _mha_fwd_kvcache_mla_small_pages(q, kv_cache, seqlens_k, block_table, scale, causal, tsm, num_splits,
                                                kv_scale)
    except (RuntimeError, TypeError, IndexError):
        try:
            _check(q, kv_cache, block_table, seqlens_k, tsm, num_splits, kv_scale)
        except (TypeError, ValueError) as error:
            raise error from None
        raise
