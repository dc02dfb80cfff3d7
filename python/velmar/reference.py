"""Decode attention over a paged cache written out with plain PyTorch ops,
from the definition: the reference of the tests, the demo and the benchmark.

For sequence b of key length n_b, new token s of S, query head h reading
latent head h // (H / H_kv):

    visible keys   j < n_b, and j <= n_b - S + s when causal
    score_j        softmax_scale * q[b, s, h] . k_j       (all 576 channels)
    lse            log sum_j exp(score_j)                 over visible keys
    out            sum_j exp(score_j - lse) * k_j[:512]   (the value is the
                                                          first 512 channels)

where k_j is row j % P of page block_table[b, j // P] (P the page size,
``kv_cache.shape[1]``), times ``kv_scale``
for an e4m3 cache. A row that sees no key has lse +inf and out 0; a row
whose scores hold a NaN (a NaN in its query) has lse +inf and a NaN out,
since its sum is no valid weight either. Block-table entries past a
sequence's last page and cache rows past its length are never used, so
they may hold anything.

Everything is computed in ``dtype`` (float64 by default) on the inputs'
device.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import torch

from . import _module

# The build's row widths and page size, from the compiled module (velmar/constants.h).
HEAD_SIZE = _module.HEAD_SIZE
HEAD_SIZE_V = _module.HEAD_SIZE_V
PAGE_SIZE = _module.PAGE_SIZE


@dataclass(frozen=True)
class Attention:
    """The reference's results, in the API's layouts.

    ``out`` [B, S, H, 512], ``lse`` [B, H, S]. With ``magnitudes``, the two
    scales the rounding errors of a lower-precision computation grow with,
    per row [B, S, H]:

    * ``weighted_abs_v``: max over channels c of sum_j p_j |v_jc| (p the
      softmax weights), which bounds the error of rounding the weights;
    * ``abs_score``: max over visible keys of softmax_scale * sum_d |q_d k_jd|,
      which bounds the error of a score's dot product (times its length and
      the unit roundoff).

    Both are 0 for a row without keys.
    """

    out: torch.Tensor
    lse: torch.Tensor
    weighted_abs_v: torch.Tensor | None = None
    abs_score: torch.Tensor | None = None


def sequence_keys(kv_cache: torch.Tensor, block_table: torch.Tensor, seqlens_k: torch.Tensor,
                  kv_scale: torch.Tensor | float | None = None, dtype: torch.dtype = torch.float64,
                  ) -> tuple[torch.Tensor, torch.Tensor]:
    """The keys of every sequence gathered from its pages, padded to the
    longest: keys [B, L, H_kv, 576] in `dtype` (zero past a sequence's
    length) and the mask [B, L] of the keys that exist."""
    lengths = seqlens_k.long()
    page_size = kv_cache.shape[1]
    blocks = (lengths + page_size - 1) // page_size
    max_blocks = int(blocks.max()) if blocks.numel() else 0
    used = torch.arange(max_blocks, device=block_table.device) < blocks[:, None]
    # Entries past a sequence's last page may hold anything: page 0 stands in.
    pages = torch.where(used, block_table[:, :max_blocks].long(), 0)
    keys = kv_cache[pages].reshape(pages.shape[0], max_blocks * page_size, kv_cache.shape[2], kv_cache.shape[3])
    exists = torch.arange(max_blocks * page_size, device=keys.device) < lengths[:, None]
    keys = keys.to(dtype)  # the gather copied the pages: the steps below leave the cache alone
    if kv_scale is not None:
        keys.mul_(kv_scale.to(dtype) if isinstance(kv_scale, torch.Tensor) else kv_scale)
    # A fill, not a product: rows past the length may be NaN.
    return keys.masked_fill_(~exists[:, :, None, None], 0.0), exists


def attention(q: torch.Tensor, kv_cache: torch.Tensor, block_table: torch.Tensor, seqlens_k: torch.Tensor,
              softmax_scale: float, causal: bool = False, kv_scale: torch.Tensor | float | None = None, *,
              dtype: torch.dtype = torch.float64, magnitudes: bool = False) -> Attention:
    """Decode attention of `q` [B, S, H, 576] to the paged cache `kv_cache`
    [P, page_size, H_kv, 576] (16-bit, or e4m3 codes with `kv_scale`), as defined in
    the module's text. `block_table` [B, M] and `seqlens_k` [B] as for
    :func:`velmar.decode_attention`."""
    batch, new_tokens, heads, _ = q.shape
    heads_kv = kv_cache.shape[2]
    group = heads // heads_kv
    keys, exists = sequence_keys(kv_cache, block_table, seqlens_k, kv_scale, dtype)  # [B, L, H_kv, 576]
    length = keys.shape[1]
    lengths = seqlens_k.long().to(keys.device)

    visible = exists[:, None, :].expand(batch, new_tokens, length)  # [B, S, L]
    if causal:
        last = lengths[:, None] - new_tokens + torch.arange(new_tokens, device=keys.device)  # [B, S]
        visible = visible & (torch.arange(length, device=keys.device) <= last[:, :, None])
    hidden = ~visible[:, None, None]  # [B, 1, 1, S, L]

    rows = q.to(dtype).reshape(batch, new_tokens, heads_kv, group, HEAD_SIZE)
    scores = torch.einsum("bskgd,blkd->bkgsl", rows, keys) * softmax_scale  # [B, H_kv, group, S, L]
    scores = scores.masked_fill(hidden, -math.inf)
    lse = torch.logsumexp(scores, dim=-1)  # -inf without keys, NaN with a NaN score
    no_keys = lse == -math.inf
    # exp(-inf - -inf) is NaN: a row without keys gets zero weights instead.
    weights = torch.where(no_keys[..., None], 0.0, torch.exp(scores - lse[..., None]))
    values = keys[..., :HEAD_SIZE_V]
    out = torch.einsum("bkgsl,blkc->bskgc", weights, values).reshape(batch, new_tokens, heads, HEAD_SIZE_V)
    lse = torch.where(torch.isfinite(lse), lse, math.inf).reshape(batch, heads, new_tokens)
    if not magnitudes:
        return Attention(out, lse)

    weighted_abs_v = torch.einsum("bkgsl,blkc->bskgc", weights, values.abs()).amax(dim=-1)
    abs_scores = torch.einsum("bskgd,blkd->bkgsl", rows.abs(), keys.abs()) * softmax_scale
    abs_scores = abs_scores.masked_fill(hidden, 0.0)
    abs_score = (abs_scores.amax(dim=-1) if length else abs_scores.sum(dim=-1)).permute(0, 3, 1, 2)
    return Attention(out, lse, weighted_abs_v.reshape(batch, new_tokens, heads),
                     abs_score.reshape(batch, new_tokens, heads))
