"""Sparse decode on the emulated device against a float64 reference that
gathers the listed slots: the sparse metadata, the attention pipeline over the
slot-list order and the gathering key source, and the combine, over one table
of cases.

Every pool row no list names holds NaN, so a read of any slot that is not
listed (a -1 entry, the tail of a partial block, a wrong slot) turns results
into NaN.
"""

from __future__ import annotations

import dataclasses
import re
import textwrap
import zlib

import pytest
import torch

import velmar
from conftest import run_python

HEAD_DIM, HEAD_DIM_V = 576, 512
SCALE = 0.05
UNIT_ROUNDOFF = {torch.bfloat16: 2.0**-8, torch.float16: 2.0**-11}
BF16, FP16 = torch.bfloat16, torch.float16


@dataclasses.dataclass(frozen=True)
class Case:
    id: str
    b: int
    s: int
    h: int
    k: int
    pages: int = 40
    page_size: int = 64
    dtype: torch.dtype = BF16
    one_page: bool = False    # every slot of every list in one page
    holes: bool = False       # -1 entries inside each list and at its end
    dups: bool = False        # each list repeats some of its slots
    empty_rows: tuple[tuple[int, int], ...] = ()  # (b, s) rows whose list is all -1
    regime: str = "any"       # "split": some row in several pieces; "unsplit": none
    hk: int = 1               # key heads of the cache (h // hk query heads each)


CASES = [
    Case("k100-h16", 2, 1, 16, 100),
    Case("k5-h16-holes", 3, 1, 16, 5, holes=True),
    Case("k1-h64", 2, 2, 64, 1),
    Case("k130-h20-holes-dups", 2, 2, 20, 130, holes=True, dups=True),
    Case("k64-h128-one-page", 2, 1, 128, 64, one_page=True),
    Case("k200-h32-one-page-page16", 1, 3, 32, 200, pages=30, page_size=16, one_page=True),
    Case("k70-page1", 2, 1, 16, 70, pages=600, page_size=1, holes=True),
    Case("k90-empty-rows", 2, 3, 16, 90, empty_rows=((0, 1), (1, 2)), holes=True),
    Case("k2048-split", 1, 1, 16, 2048, pages=40, regime="split", holes=True, dups=True),
    Case("k2048-split-h128-empty", 1, 2, 128, 2048, pages=40, regime="split", empty_rows=((0, 1),)),
    Case("k64-unsplit-many-rows", 40, 2, 16, 64, regime="unsplit", holes=True),
    Case("fp16-k150-holes-dups", 2, 2, 16, 150, dtype=FP16, holes=True, dups=True),
    # Several key heads: groups of 16, 4, 64 and 32 query heads (rows of a tile).
    Case("hk2-h32-k130-holes-dups", 2, 2, 32, 130, holes=True, dups=True, hk=2),
    Case("hk4-h16-k70-page1-empty", 2, 2, 16, 70, pages=600, page_size=1, holes=True, empty_rows=((1, 1),), hk=4),
    Case("hk2-h128-k2048-split", 1, 1, 128, 2048, pages=40, regime="split", holes=True, hk=2),
    Case("hk4-h128-k64-unsplit", 20, 1, 128, 64, regime="unsplit", holes=True, hk=4),
    Case("fp16-hk2-h64-k100-holes", 2, 1, 64, 100, dtype=FP16, holes=True, hk=2),
]


def make_inputs(case: Case, gen: torch.Generator):
    num_slots = case.pages * case.page_size
    if case.one_page:
        page = case.pages // 2
        idx = page * case.page_size + torch.randint(0, case.page_size, (case.b, case.s, case.k), generator=gen)
    else:
        idx = torch.stack([torch.randperm(num_slots, generator=gen)[: case.k] for _ in range(case.b * case.s)])
        idx = idx.view(case.b, case.s, case.k)
    idx = idx.to(torch.int32)
    if case.dups and case.k >= 4:
        idx[..., 1::3] = idx[..., 0:1]
    if case.holes:
        idx[..., case.k // 2] = -1
        idx[..., -1] = -1
        if case.k > 64:
            idx[..., 60:70] = -1  # across a block border
    for b, s in case.empty_rows:
        idx[b, s] = -1
    q = torch.randn(case.b, case.s, case.h, HEAD_DIM, generator=gen).to(case.dtype)
    cache = torch.full((num_slots, case.hk, HEAD_DIM), float("nan"))
    listed = idx[idx >= 0].long().unique()
    cache[listed] = torch.randn(listed.numel(), case.hk, HEAD_DIM, generator=gen)
    cache = cache.to(case.dtype).view(case.pages, case.page_size, case.hk, HEAD_DIM)
    return q, cache, idx


def reference(q, rows, idx, scale):
    """float64 out [B, S, H, 512] and lse [B, H, S] over the listed slots of
    the pool's rows [slots, 576], or [slots, H_kv, 576] whose key head j
    serves query heads j * H / H_kv to (j + 1) * H / H_kv - 1 (a repeated
    slot counts once per listing)."""
    b_, s_, h_, _ = q.shape
    rows = rows.double()
    if rows.dim() == 2:
        rows = rows[:, None]
    groups = h_ // rows.shape[1]
    out = torch.zeros(b_, s_, h_, HEAD_DIM_V, dtype=torch.float64)
    lse = torch.full((b_, h_, s_), float("inf"), dtype=torch.float64)
    for b in range(b_):
        for s in range(s_):
            slots = idx[b, s]
            listed = rows[slots[slots >= 0].long()]
            if listed.shape[0] == 0:
                continue
            for j in range(rows.shape[1]):
                heads = slice(j * groups, (j + 1) * groups)
                keys = listed[:, j]
                scores = q[b, s, heads].double() @ keys.T * scale
                lse[b, heads, s] = torch.logsumexp(scores, dim=-1)
                out[b, s, heads] = torch.softmax(scores, dim=-1) @ keys[:, :HEAD_DIM_V]
    return out, lse


def quantise_per_tile(rows: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
    """The per-tile-scaled pool rows [slots, 656] uint8 of float rows
    [slots, 576], and the rows they dequantise to. Each 128-channel tile of a
    row gets the power of two that brings its largest magnitude to at most
    448 (the largest e4m3 value), so code x scale is exact in bf16 and the
    reference sees exactly the keys the kernel dequantises. NaN rows stay
    NaN (codes 0x7f, NaN scales)."""
    slots = rows.shape[0]
    tiles = rows[:, :512].reshape(slots, 4, 128).double()
    amax = tiles.abs().amax(dim=-1).clamp(min=2.0**-100)
    scales = torch.exp2(torch.ceil(torch.log2(amax / 448.0))).float()
    codes = (tiles / scales.double()[..., None]).float().to(torch.float8_e4m3fn)
    rope = rows[:, 512:].to(torch.bfloat16)
    pool = torch.cat([codes.reshape(slots, 512).view(torch.uint8), scales.view(torch.uint8),
                      rope.view(torch.uint8)], dim=1)
    dequantised = torch.cat([(codes.double() * scales.double()[..., None]).reshape(slots, 512), rope.double()], dim=1)
    return pool, dequantised


# Magnitudes of the four 128-channel tiles of every key in the per-tile cases.
TILE_MAGNITUDES = torch.tensor([2.0**-6, 1.0, 2.0**3, 2.0**-2]).repeat_interleave(128)

PER_TILE_CASES = [
    Case("per-tile-k100-h16", 2, 1, 16, 100, holes=True),
    Case("per-tile-k130-h64-dups-page16", 2, 2, 64, 130, pages=30, page_size=16, dups=True, holes=True),
    Case("per-tile-k2048-split-h128", 1, 1, 128, 2048, pages=40, regime="split", holes=True),
    Case("per-tile-k64-unsplit-empty", 30, 2, 16, 64, regime="unsplit", empty_rows=((3, 1),)),
]

# The per-tensor e4m3 cache: codes x one scale.
E4M3_CASES = [
    Case("e4m3-k100-h16-holes", 2, 1, 16, 100, holes=True),
    Case("e4m3-k130-h64-dups-page16", 2, 2, 64, 130, pages=30, page_size=16, dups=True, holes=True),
    Case("e4m3-k2048-split-h128", 1, 1, 128, 2048, pages=40, regime="split", holes=True),
    Case("e4m3-fp16-k70-page1-empty", 2, 2, 16, 70, pages=600, page_size=1, dtype=FP16, empty_rows=((1, 0),)),
    Case("e4m3-hk2-h32-k130-dups-page16", 2, 2, 32, 130, pages=30, page_size=16, dups=True, holes=True, hk=2),
    Case("e4m3-hk4-h128-k2048-split", 1, 1, 128, 2048, pages=40, regime="split", holes=True, hk=4),
    Case("e4m3-fp16-hk2-h16-k70-page1-empty", 2, 2, 16, 70, pages=600, page_size=1, dtype=FP16, holes=True,
         empty_rows=((0, 1),), hk=2),
    Case("e4m3-hk4-h64-k64-unsplit", 16, 1, 64, 64, regime="unsplit", holes=True, hk=4),
]
E4M3_SCALE = 2.0**-4


@pytest.mark.parametrize("case", CASES + PER_TILE_CASES + E4M3_CASES, ids=lambda c: c.id)
def test_sparse_decode_matches_reference(case):
    gen = torch.Generator().manual_seed(zlib.crc32(case.id.encode()))
    q, cache, idx = make_inputs(case, gen)
    rows = cache.view(-1, case.hk, HEAD_DIM) if case.hk > 1 else cache.view(-1, HEAD_DIM)
    if case.id.startswith("per-tile"):
        pool, rows = quantise_per_tile(rows.float() * torch.cat([TILE_MAGNITUDES, torch.ones(64)]))
        cache = pool.view(case.pages, case.page_size, 1, 656)
    kv_scale = None
    if case.id.startswith("e4m3"):
        codes = (rows.float() / E4M3_SCALE).to(torch.float8_e4m3fn)
        rows = codes.double() * E4M3_SCALE
        cache = codes.view(case.pages, case.page_size, case.hk, HEAD_DIM)
        kv_scale = torch.tensor([E4M3_SCALE])
    metadata = velmar.sparse_metadata(idx, case.h, num_heads_k=case.hk)
    pieces = metadata.num_splits.diff()
    assert pieces.numel() == case.b * case.s and bool((pieces >= 1).all())
    if case.regime == "split":
        assert int(pieces.max()) > 1, pieces
    elif case.regime == "unsplit":
        assert int(pieces.max()) == 1, pieces
    out, lse = velmar.sparse_decode_attention(q, cache, idx, metadata, softmax_scale=SCALE, kv_scale=kv_scale)
    assert out.shape == (case.b, case.s, case.h, HEAD_DIM_V) and out.dtype == case.dtype
    assert lse.shape == (case.b, case.h, case.s) and lse.dtype == torch.float32 and lse.is_contiguous()
    ref_out, ref_lse = reference(q, rows, idx, SCALE)
    assert not out.isnan().any() and not lse.isnan().any()
    # P and the output are rounded to the element type once each: the bound
    # of each channel scales with the magnitude of its 128-channel tile.
    tile_max = ref_out.abs().reshape(-1, 4, 128).amax(dim=(0, 2)).clamp(min=2.0**-6)
    bound = 4 * UNIT_ROUNDOFF[case.dtype] * tile_max.repeat_interleave(128)
    assert bool(((out.double() - ref_out).abs() <= bound).all())
    empty = torch.isinf(ref_lse)
    assert torch.equal(torch.isinf(lse), empty) and bool((lse[empty] > 0).all())
    finite = ~empty
    if finite.any():
        assert (lse.double() - ref_lse)[finite].abs().max() <= 1e-5 * (1 + ref_lse[finite].abs().max())
    for b, s in case.empty_rows:
        assert bool((out[b, s] == 0).all())


@pytest.mark.parametrize("cache", ["per-tile", "e4m3"])
@pytest.mark.parametrize("code", [0x7F, 0xFF])
def test_nan_code_in_a_listed_row_widens_to_480(cache, code):
    # Both 8-bit caches widen codes to bf16 by the same bit move: a NaN code
    # in a row a list names reads as +-480 (times its scale), as on the dense path.
    case = Case(f"nan-{cache}-{code}", 2, 1, 16, 70, holes=True)
    q, rows, idx = make_inputs(case, torch.Generator().manual_seed(code))
    slot, channel = int(idx[1, 0, 3]), 130  # channel 130 lies in tile 1
    value = 480.0 if code == 0x7F else -480.0
    if cache == "per-tile":
        pool, keys = quantise_per_tile(rows.view(-1, HEAD_DIM).float() * torch.cat([TILE_MAGNITUDES, torch.ones(64)]))
        pool[slot, channel] = code
        keys[slot, channel] = value * float(pool[slot, 516:520].view(torch.float32))
        cache_t, kv_scale = pool.view(case.pages, case.page_size, 1, 656), None
    else:
        codes = (rows.view(-1, HEAD_DIM).float() / E4M3_SCALE).to(torch.float8_e4m3fn)
        codes.view(torch.uint8)[slot, channel] = code
        keys = codes.double() * E4M3_SCALE
        keys[slot, channel] = value * E4M3_SCALE
        cache_t, kv_scale = codes.view(case.pages, case.page_size, 1, HEAD_DIM), torch.tensor([E4M3_SCALE])
    out, lse = velmar.sparse_decode_attention(q, cache_t, idx, velmar.sparse_metadata(idx, case.h),
                                              softmax_scale=SCALE, kv_scale=kv_scale)
    ref_out, ref_lse = reference(q, keys, idx, SCALE)
    assert not out.isnan().any()
    tile_max = ref_out.abs().reshape(-1, 4, 128).amax(dim=(0, 2)).clamp(min=2.0**-6)
    assert bool(((out.double() - ref_out).abs() <= 4 * UNIT_ROUNDOFF[BF16] * tile_max.repeat_interleave(128)).all())
    assert (lse.double() - ref_lse).abs().max() <= 1e-5 * (1 + ref_lse.abs().max())


@pytest.mark.parametrize("h,hk", [(32, 1), (32, 2), (128, 4)])
def test_metadata_depends_only_on_shape(h, hk):
    # The partition is the dense one with k keys per (sequence, token) row,
    # one query token of h heads over hk key heads.
    idx = torch.full((3, 2, 300), -1, dtype=torch.int32)
    sparse = velmar.sparse_metadata(idx, h, num_heads_k=hk)
    dense = velmar.mla_metadata(torch.full((6,), 300, dtype=torch.int32), 1, h, hk)
    assert torch.equal(sparse.tile_scheduler_metadata, dense.tile_scheduler_metadata)
    assert torch.equal(sparse.num_splits, dense.num_splits)


@pytest.mark.parametrize("hk", [1, 2])
def test_sparse_decode_compiles_with_dynamic_batch(hk):
    gen = torch.Generator().manual_seed(1)
    case = Case("compile", 2, 1, 16, 40, hk=hk)
    q, cache, idx = make_inputs(case, gen)

    def step(q, cache, idx):
        md = velmar.sparse_metadata(idx, 16, num_heads_k=hk)
        return velmar.sparse_decode_attention(q, cache, idx, md, softmax_scale=SCALE)

    compiled = torch.compile(step, fullgraph=True, dynamic=True)
    out, lse = compiled(q, cache, idx)
    eager_out, eager_lse = step(q, cache, idx)
    assert torch.equal(out, eager_out) and torch.equal(lse, eager_lse)
    q3, cache3, idx3 = make_inputs(dataclasses.replace(case, b=3), gen)
    out3, _ = compiled(q3, cache3, idx3)
    assert out3.shape == (3, 1, 16, HEAD_DIM_V)


@pytest.mark.parametrize("hk", [1, 2])
def test_fake_kernels_agree_with_the_operators(hk):
    gen = torch.Generator().manual_seed(2)
    q, cache, idx = make_inputs(Case("opcheck", 2, 2, 16, 70, hk=hk), gen)
    tsm, ns = torch.ops.velmar.sparse_mla_metadata(idx, 16, hk)
    torch.library.opcheck(torch.ops.velmar.sparse_mla_metadata.default, (idx, 16, hk),
                          test_utils=("test_schema", "test_faketensor"))
    torch.library.opcheck(torch.ops.velmar.sparse_decode_mla.default, (q, cache, idx, tsm, ns, SCALE),
                          test_utils=("test_schema", "test_faketensor"))


def _good():
    gen = torch.Generator().manual_seed(3)
    q, cache, idx = make_inputs(Case("args", 2, 1, 16, 20), gen)
    return q, cache, idx, velmar.sparse_metadata(idx, 16)


@pytest.mark.parametrize("change,error,message", [
    ("idx = idx.to(torch.int64)", ValueError, r"^indices: expected dtype torch\.int32"),
    ("idx = idx[:, :, None]", ValueError, r"^indices: expected \[B, S, k\]"),
    ("idx = idx[:1]", ValueError, r"^indices: expected \[2, 1, k\]"),
    ("idx = idx.to('meta')", ValueError, r"^indices: is on meta"),
    ("idx = idx.tolist()", TypeError, r"^indices: expected a torch\.Tensor"),
    ("cache = cache[..., :512]", ValueError, r"^kv_cache: expected \[pages, page_size, H_kv, 576\]"),
    ("cache = cache.to(torch.float16)", ValueError, r"^kv_cache: dtype torch\.float16 differs"),
    ("cache = cache.transpose(0, 1)", ValueError, r"^kv_cache: pages must be contiguous runs of rows"),
    ("cache = torch.zeros(40, 64, 1, 576, dtype=torch.uint8)", ValueError,
     r"^kv_cache: a per-tile-scaled cache \(uint8\) must be \[pages, page_size, 1, 656\]"),
    ("q = q.half(); cache = torch.zeros(40, 64, 1, 656, dtype=torch.uint8)", ValueError,
     r"^q: expected bfloat16 over a per-tile-scaled cache"),
    ("md = velmar.sparse_metadata(idx[:1], 16)", ValueError, r"^metadata: computed for 1 \(sequence, token\) rows"),
    ("md = 'metadata'", TypeError, r"^metadata: expected MlaMetadata"),
    ("kw = dict(softmax_scale=float('inf'))", ValueError, r"^softmax_scale: must be finite and positive"),
    ("kw = dict(softmax_scale=SCALE, kv_scale=torch.ones(1))", ValueError,
     r"^kv_scale: only a float8_e4m3fn cache takes a scale"),
    ("cache = cache.to(torch.float8_e4m3fn)", ValueError, r"^kv_cache: a float8_e4m3fn cache needs its dequantisation"),
    ("cache = cache.to(torch.float8_e4m3fn); kw = dict(softmax_scale=SCALE, kv_scale=torch.ones(2))", ValueError,
     r"^kv_scale: expected one float32 element"),
])
def test_sparse_decode_argument_errors(change, error, message):
    q, cache, idx, md = _good()
    kw = dict(softmax_scale=SCALE)
    scope = dict(q=q, cache=cache, idx=idx, md=md, kw=kw, torch=torch, velmar=velmar, SCALE=SCALE)
    exec(change, scope)
    with pytest.raises(error, match=message):
        velmar.sparse_decode_attention(scope["q"], scope["cache"], scope["idx"], scope["md"], **scope["kw"])


@pytest.mark.parametrize("indices,error,message", [
    ("torch.zeros(2, 3, dtype=torch.int32)", ValueError, r"^indices: expected \[B, S, k\]"),
    ("torch.zeros(2, 1, 0, dtype=torch.int32)", ValueError, r"^indices: expected at least one slot"),
    ("torch.zeros(2, 1, 4)", ValueError, r"^indices: expected dtype torch\.int32"),
    ("torch.zeros(4096, 1, 4, dtype=torch.int32)", ValueError, r"^indices: expected 1 to 4095"),
])
def test_sparse_metadata_argument_errors(indices, error, message):
    with pytest.raises(error, match=message):
        velmar.sparse_metadata(eval(indices), 16)
    with pytest.raises(TypeError, match="^num_heads_q: expected an int"):
        velmar.sparse_metadata(torch.zeros(1, 1, 4, dtype=torch.int32), 16.0)


# A slot outside the pool fails the gathering key source's device check,
# reported like a page index outside the cache (the process ends with the
# assertion message; the call returns nothing).
SLOT_DRIVER = textwrap.dedent(
    """
    import torch, velmar
    gen = torch.Generator().manual_seed(0)
    cache = torch.randn(10, 64, 1, 576, generator=gen).to(torch.bfloat16)
    idx = torch.randint(0, 640, (2, 2, 300), generator=gen, dtype=torch.int32)
    q = torch.randn(2, 2, 16, 576, generator=gen).to(torch.bfloat16)
    md = velmar.sparse_metadata(idx, 16)
    CHANGE
    out, lse = velmar.sparse_decode_attention(q, cache, idx, md, softmax_scale=0.05)
    print("returned", out.float().abs().max().item(), flush=True)
    """
)


@pytest.mark.parametrize("change", ["idx[1, 0, 299] = 640", "idx[0, 1, 3] = -2", "idx[1, 1, 70] = 2**31 - 1"])
def test_slot_outside_the_pool_fails_the_device_check(change):
    result = run_python(SLOT_DRIVER.replace("CHANGE", change), env={"VELMAR_EMULATED_SM_COUNT": "4"})
    assert result.returncode == 1, (result.stdout, result.stderr)
    assert "returned" not in result.stdout, result.stdout
    lines = set(result.stdout.splitlines())
    assert len(lines) == 1, result.stdout
    assert re.fullmatch(r"Assertion failed \(.*sparse_gather\.h:\d+\): slot_in_pool", lines.pop()), result.stdout


def test_per_tile_cache_written_as_the_integration_guide_writes_it():
    # Scales that are not powers of two: code x scale is rounded to bf16 in
    # the kernel (float product, then round to nearest even), as here.
    gen = torch.Generator().manual_seed(4)
    tokens, pages, page_size = 300, 10, 32
    c_kv = torch.randn(tokens, 512, generator=gen) * torch.tensor([0.01, 1.0, 30.0, 0.3]).repeat_interleave(128)
    k_rope = torch.randn(tokens, 64, generator=gen)
    tiles = c_kv.float().view(-1, 4, 128)
    scale = tiles.abs().amax(-1).clamp(min=1e-12) / 448.0
    codes = (tiles / scale[..., None]).to(torch.float8_e4m3fn).view(-1, 512)
    row = torch.cat([codes.view(torch.uint8), scale.view(torch.uint8),
                     k_rope.to(torch.bfloat16).view(torch.uint8)], dim=1)
    slots = torch.randperm(pages * page_size, generator=gen)[:tokens]
    pool = torch.zeros(pages, page_size, 1, 656, dtype=torch.uint8)
    pool.view(-1, 656)[slots] = row
    keys = torch.full((pages * page_size, HEAD_DIM), float("nan"), dtype=torch.float64)
    dequantised = (codes.float().view(-1, 4, 128) * scale[..., None]).to(torch.bfloat16).view(-1, 512)
    keys[slots] = torch.cat([dequantised, k_rope.to(torch.bfloat16)], dim=1).double()
    idx = slots[torch.randint(0, tokens, (3, 2, 200), generator=gen)].to(torch.int32)
    idx[1, 0, 50:] = -1
    q = torch.randn(3, 2, 32, HEAD_DIM, generator=gen).to(torch.bfloat16)
    out, lse = velmar.sparse_decode_attention(q, pool, idx, velmar.sparse_metadata(idx, 32), softmax_scale=0.02)
    ref_out, ref_lse = reference(q, keys, idx, 0.02)
    tile_max = ref_out.abs().reshape(-1, 4, 128).amax(dim=(0, 2))
    assert bool(((out.double() - ref_out).abs() <= 4 * 2.0**-8 * tile_max.repeat_interleave(128)).all())
    assert (lse.double() - ref_lse).abs().max() <= 1e-5 * (1 + ref_lse.abs().max())


# Dense decode over the per-tile-scaled cache: (key lengths, new tokens, heads, causal).
DENSE_PER_TILE_CASES = [
    ((1, 63, 64, 65, 129), 1, 16, False),
    ((0, 200, 5), 2, 32, True),
    ((2000,), 1, 128, False),  # one long sequence: split
    ((70, 300), 3, 16, True),
]


@pytest.mark.parametrize("lens,s_q,h,causal", DENSE_PER_TILE_CASES, ids=lambda v: str(v))
def test_dense_decode_over_the_per_tile_cache(lens, s_q, h, causal):
    gen = torch.Generator().manual_seed(5 + sum(lens) + h)
    max_pages = max(1, max(-(-n // 64) for n in lens))
    pages = len(lens) * max_pages + 3
    table = torch.randperm(pages, generator=gen)[: len(lens) * max_pages].view(len(lens), max_pages).to(torch.int32)
    rows = torch.full((pages * 64, HEAD_DIM), float("nan"))
    for b, n in enumerate(lens):
        for j in range(n):
            rows[int(table[b, j // 64]) * 64 + j % 64] = torch.randn(HEAD_DIM, generator=gen)
    pool, keys = quantise_per_tile(rows * torch.cat([TILE_MAGNITUDES, torch.ones(64)]))
    pool = pool.view(pages, 64, 1, 656)
    q = torch.randn(len(lens), s_q, h, HEAD_DIM, generator=gen).to(torch.bfloat16)
    seqlens = torch.tensor(lens, dtype=torch.int32)
    # The same attention as sparse decode over the lists of the visible slots.
    idx = torch.full((len(lens), s_q, max(1, max(lens))), -1, dtype=torch.int32)
    for b, n in enumerate(lens):
        for s in range(s_q):
            visible = n - s_q + s + 1 if causal and s_q > 1 else n
            for j in range(max(0, visible)):
                idx[b, s, j] = int(table[b, j // 64]) * 64 + j % 64
    metadata = velmar.mla_metadata(seqlens, s_q, h)
    out, lse = velmar.decode_attention(q, pool, table, seqlens, metadata, softmax_scale=SCALE, causal=causal)
    ref_out, ref_lse = reference(q, keys, idx, SCALE)
    assert not out.isnan().any() and not lse.isnan().any()
    tile_max = ref_out.abs().reshape(-1, 4, 128).amax(dim=(0, 2)).clamp(min=2.0**-6)
    assert bool(((out.double() - ref_out).abs() <= 4 * 2.0**-8 * tile_max.repeat_interleave(128)).all())
    empty = torch.isinf(ref_lse)
    assert torch.equal(torch.isinf(lse), empty)
    if (~empty).any():
        assert (lse.double() - ref_lse)[~empty].abs().max() <= 1e-5 * (1 + ref_lse[~empty].abs().max())


def test_dense_decode_refuses_a_per_tile_cache_of_the_wrong_layout():
    q = torch.zeros(1, 1, 16, HEAD_DIM, dtype=torch.bfloat16)
    seqlens = torch.tensor([10], dtype=torch.int32)
    table = torch.zeros(1, 1, dtype=torch.int32)
    md = velmar.mla_metadata(seqlens, 1, 16)
    with pytest.raises(ValueError, match=r"^kv_cache: a per-tile-scaled cache \(uint8\) must be \[pages, page_size, 1, 656\]"):
        velmar.decode_attention(q, torch.zeros(2, 64, 1, 576, dtype=torch.uint8), table, seqlens, md,
                                softmax_scale=SCALE)
    with pytest.raises(ValueError, match=r"^q: expected bfloat16 over a per-tile-scaled cache"):
        velmar.decode_attention(q.half(), torch.zeros(2, 64, 1, 656, dtype=torch.uint8), table, seqlens, md,
                                softmax_scale=SCALE)
    with pytest.raises(ValueError, match=r"^kv_scale: a per-tile-scaled cache carries its own scales"):
        velmar.decode_attention(q, torch.zeros(2, 64, 1, 656, dtype=torch.uint8), table, seqlens, md,
                                softmax_scale=SCALE, kv_scale=torch.ones(1))


PAGE_DRIVER = textwrap.dedent(
    """
    import torch, velmar
    pool = torch.zeros(6, 64, 1, 656, dtype=torch.uint8)
    lens = torch.tensor([100, 300], dtype=torch.int32)
    table = torch.tensor([[0, 1, 0, 0, 0], [2, 3, 4, 5, 1]], dtype=torch.int32)
    q = torch.randn(2, 1, 16, 576).to(torch.bfloat16)
    md = velmar.mla_metadata(lens, 1, 16)
    table[1, 3] = 6
    out, lse = velmar.decode_attention(q, pool, table, lens, md, softmax_scale=0.05)
    print("returned", out.float().abs().max().item(), flush=True)
    """
)


def test_page_outside_the_pool_fails_the_device_check_over_the_per_tile_cache():
    result = run_python(PAGE_DRIVER, env={"VELMAR_EMULATED_SM_COUNT": "4"})
    assert result.returncode == 1, (result.stdout, result.stderr)
    lines = set(result.stdout.splitlines())
    assert len(lines) == 1, result.stdout
    assert re.fullmatch(r"Assertion failed \(.*tile_loads\.h:\d+\): page_index_in_cache", lines.pop()), result.stdout
