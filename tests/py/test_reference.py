"""The float64 reference (velmar.reference) that the end-to-end tests, the
demo and the benchmark compare with: a worked example, and the rules that
define it (paging does not matter, causal rows see a prefix of the keys, a
query head reads its latent head, an e4m3 cache is its codes times the
scale, rows without keys, NaN rows)."""

from __future__ import annotations

import math

import pytest
import torch

from velmar import _module
from velmar.reference import attention

D, DV, PAGE = _module.HEAD_SIZE, _module.HEAD_SIZE_V, _module.PAGE_SIZE


def contiguous(keys: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
    """keys [B, L, H_kv, 576] as a cache of consecutive pages and its block table."""
    b, n = keys.shape[:2]
    pages = -(-n // PAGE)
    cache = torch.zeros(b * pages, PAGE, keys.shape[2], D, dtype=keys.dtype)
    cache.view(b, pages * PAGE, keys.shape[2], D)[:, :n] = keys
    return cache, torch.arange(b * pages, dtype=torch.int32).view(b, pages)


def test_worked_example():
    # Scores 1 and 3 from the last channel (outside the values); values 2 and
    # -4 in channel 0: weights e^1 / (e^1 + e^3) and e^3 / (e^1 + e^3).
    q = torch.zeros(1, 1, 1, D, dtype=torch.float64)
    q[..., -1] = 2.0
    keys = torch.zeros(1, 2, 1, D, dtype=torch.float64)
    keys[0, :, 0, -1] = torch.tensor([1.0, 3.0])
    keys[0, :, 0, 0] = torch.tensor([2.0, -4.0])
    cache, block_table = contiguous(keys)
    ref = attention(q, cache, block_table, torch.tensor([2]), 0.5, magnitudes=True)
    w0, w1 = math.e / (math.e + math.e**3), math.e**3 / (math.e + math.e**3)
    assert ref.lse.item() == pytest.approx(math.log(math.e + math.e**3), rel=1e-15)
    assert ref.out[0, 0, 0, 0].item() == pytest.approx(2 * w0 - 4 * w1, rel=1e-14)
    assert torch.all(ref.out[0, 0, 0, 1:] == 0)
    assert ref.weighted_abs_v.item() == pytest.approx(2 * w0 + 4 * w1, rel=1e-14)
    assert ref.abs_score.item() == pytest.approx(0.5 * 2 * 3, rel=1e-15)


def test_paging_and_unused_entries_do_not_matter():
    # The same keys in shuffled pages among NaN pages, NaN rows past each
    # length, and block-table entries past the last page out of range.
    gen = torch.Generator().manual_seed(1)
    lens = [130, 0, 64, 5]
    keys = torch.randn(len(lens), 130, 1, D, generator=gen, dtype=torch.float64)
    q = torch.randn(len(lens), 2, 8, D, generator=gen, dtype=torch.float64)
    seqlens = torch.tensor(lens)
    cache, block_table = contiguous(keys)
    want = attention(q, cache, block_table, seqlens, 0.07, True)
    perm = torch.randperm(cache.shape[0] + 3, generator=gen)
    paged = torch.full((cache.shape[0] + 3,) + cache.shape[1:], math.nan, dtype=torch.float64)
    paged[perm[: cache.shape[0]]] = cache
    table = torch.full((len(lens), 5), 10**6, dtype=torch.int32)
    for b, n in enumerate(lens):
        used = -(-n // PAGE)
        table[b, :used] = perm[block_table[b, :used].long()].to(torch.int32)
        if n % PAGE:
            paged[table[b, used - 1], n % PAGE:] = math.nan
    got = attention(q, paged, table, seqlens, 0.07, True)
    assert torch.allclose(got.out, want.out, rtol=1e-13, atol=1e-13) and not got.out.isnan().any()
    assert torch.allclose(got.lse, want.lse, rtol=1e-13, atol=0)


def test_causal_rows_see_a_prefix_and_heads_read_their_latent_head():
    # Token s of 3 sees keys 0 .. n - 3 + s: the non-causal attention of a
    # single new token over that prefix; query head h reads latent head h // 2.
    gen = torch.Generator().manual_seed(2)
    n, tokens, heads, heads_kv = 70, 3, 4, 2
    keys = torch.randn(1, n, heads_kv, D, generator=gen, dtype=torch.float64)
    q = torch.randn(1, tokens, heads, D, generator=gen, dtype=torch.float64)
    cache, block_table = contiguous(keys)
    ref = attention(q, cache, block_table, torch.tensor([n]), 0.05, causal=True)
    for s in range(tokens):
        seen = n - tokens + s + 1
        for h in range(heads):
            one_cache, one_table = contiguous(keys[:, :seen, h // 2:h // 2 + 1])
            one = attention(q[:, s:s + 1, h:h + 1], one_cache, one_table, torch.tensor([seen]), 0.05)
            assert torch.allclose(ref.out[0, s, h], one.out[0, 0, 0], rtol=1e-12, atol=1e-14), (s, h)
            assert ref.lse[0, h, s].item() == pytest.approx(one.lse.item(), rel=1e-13), (s, h)


def test_rows_without_keys_and_nan_rows():
    # Two keys, three causal tokens: token 0 sees none (lse +inf, out 0). A NaN
    # in head 1's query makes its rows NaN with lse +inf; head 0 is untouched.
    gen = torch.Generator().manual_seed(3)
    keys = torch.randn(1, 2, 1, D, generator=gen, dtype=torch.float64)
    q = torch.randn(1, 3, 2, D, generator=gen, dtype=torch.float64)
    cache, block_table = contiguous(keys)
    clean = attention(q, cache, block_table, torch.tensor([2]), 0.1, causal=True, magnitudes=True)
    assert torch.all(clean.lse[0, :, 0] == math.inf) and torch.all(clean.out[0, 0] == 0)
    assert torch.all(clean.weighted_abs_v[0, 0] == 0) and torch.all(clean.abs_score[0, 0] == 0)
    assert torch.isfinite(clean.lse[0, :, 1:]).all()
    q[0, 1:, 1, 7] = math.nan
    ref = attention(q, cache, block_table, torch.tensor([2]), 0.1, causal=True)
    assert torch.all(ref.out[0, 1:, 1].isnan()) and torch.all(ref.lse[0, 1, 1:] == math.inf)
    assert torch.equal(ref.out[:, :, 0], clean.out[:, :, 0]) and torch.equal(ref.lse[:, 0], clean.lse[:, 0])


@pytest.mark.parametrize("kv_scale", [0.25, torch.tensor([0.25])])
def test_e4m3_cache_is_its_codes_times_the_scale(kv_scale):
    gen = torch.Generator().manual_seed(4)
    codes = (torch.randn(3, PAGE, 1, D, generator=gen) * 16).to(torch.float8_e4m3fn)
    q = torch.randn(2, 1, 16, D, generator=gen).to(torch.bfloat16)
    block_table = torch.tensor([[2, 0], [1, 1]], dtype=torch.int32)
    seqlens = torch.tensor([100, 30])
    got = attention(q, codes, block_table, seqlens, 0.04, kv_scale=kv_scale)
    want = attention(q, codes.double() * 0.25, block_table, seqlens, 0.04)
    assert torch.equal(got.out, want.out) and torch.equal(got.lse, want.lse)
