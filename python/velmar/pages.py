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

The caller's buffers (``out=``, ``lse=``, ``workspace=``) and the query
pair (q_nope, q_pe) take the buffer operator, which reads small pages with
the same kernels. Compiled graphs hold velmar's functional operators
(:mod:`velmar._ops`), whose real implementation calls the raw operator
``torch.ops.velmar.mha_fwd_kvcache_mla_small_pages``; its fake kernel is
below, for FakeTensor tracing of the raw operator.
"""

from __future__ import annotations

import torch
from torch.library import register_fake

from . import _fake
from .api import HEAD_SIZE_V, PAGE_SIZE, attention_argument_error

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


def small_page_decode_attention(q, kv_cache, block_table, seqlens_k, tsm, num_splits, scale, causal, kv_scale):
    """velmar.decode_attention over pages of fewer than PAGE_SIZE tokens, eager."""
    try:
        return _mha_fwd_kvcache_mla_small_pages(q, kv_cache, seqlens_k, block_table, scale, causal, tsm, num_splits,
                                                kv_scale)
    except (RuntimeError, TypeError, IndexError):
        named = attention_argument_error(q, kv_cache, block_table, seqlens_k, tsm, num_splits, kv_scale,
                                         softmax_scale=scale)
        if named is None:
            raise
        raise named from None
