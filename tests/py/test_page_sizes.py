"""Dense decode over pages of every power-of-two size up to 64, for every
cache format, through velmar.decode_attention against the float64
reference.

The pool is NaN everywhere no sequence has a key (unused pages, rows past a
sequence's length in its last page), and the pages of a sequence are
scattered over the pool in shuffled order: a read of a wrong row or page
turns results into NaN or into a mismatch.
"""

from __future__ import annotations

import dataclasses
import re
import textwrap

import pytest
import torch
from torch._dynamo.eval_frame import _debug_get_cache_entry_list

import velmar
import velmar.reference
from conftest import run_python
from test_sparse_decode import quantise_per_tile

HEAD_DIM = 576
SCALE = 0.05
BF16, FP16 = torch.bfloat16, torch.float16


@dataclasses.dataclass(frozen=True)
class Case:
    id: str
    page_size: int
    cache: str               # "bf16", "fp16", "e4m3" (per-tensor scale) or "per-tile"
    causal: bool
    lens: tuple[int, ...]    # key length of each sequence
    s: int = 1               # new tokens per sequence
    h: int = 16
    h_kv: int = 1
    regime: str = "any"      # "split": some sequence in several pieces; "unsplit": none
    pool_pages: int = 0      # pages of the pool; 0: those the sequences use and 3 more


CASES = [
    Case("p1-bf16-causal", 1, "bf16", True, (1, 70, 129), s=2),
    Case("p1-e4m3", 1, "e4m3", False, (5, 66), s=3),
    Case("p1-per-tile-causal", 1, "per-tile", True, (3, 100), s=2),
    Case("p2-fp16", 2, "fp16", False, (1, 63, 131), h=32, h_kv=2),
    Case("p2-per-tile", 2, "per-tile", False, (7, 65)),
    Case("p2-e4m3-causal-split", 2, "e4m3", True, (1100,), s=2, regime="split"),
    Case("p16-bf16-split", 16, "bf16", False, (1500,), s=2, h=20, regime="split"),
    Case("p16-e4m3", 16, "e4m3", False, (17, 200, 1), s=2, h=32),
    Case("p16-fp16-causal", 16, "fp16", True, (33, 95), s=4),
    Case("p16-per-tile-split", 16, "per-tile", False, (1300,), regime="split"),
    Case("p32-per-tile-causal", 32, "per-tile", True, (31, 97, 1), s=3),
    Case("p32-bf16-unsplit", 32, "bf16", False, (45, 33, 1, 12, 64, 20, 50, 40, 30, 10, 5, 60, 63, 2, 17, 28), h=64,
         regime="unsplit"),
    Case("p32-e4m3-causal", 32, "e4m3", True, (65, 150), s=2, h=32, h_kv=2),
    Case("p32-fp16", 32, "fp16", False, (1, 127)),
    Case("p64-bf16-causal", 64, "bf16", True, (1, 130), s=2),
    Case("p64-fp16-split", 64, "fp16", False, (1200,), regime="split"),
    Case("p64-e4m3", 64, "e4m3", False, (70, 5)),
    Case("p64-per-tile-causal", 64, "per-tile", True, (100, 3), s=2),
]


def make_inputs(case: Case, gen: torch.Generator):
    """q, the pool in the case's format, the block table, the key lengths, the
    scale (e4m3 only) and the dequantised pool the reference reads."""
    p = case.page_size
    pages_per_seq = [(n + p - 1) // p for n in case.lens]
    num_pages = case.pool_pages or sum(pages_per_seq) + 3  # some pages no sequence uses
    order = torch.randperm(num_pages, generator=gen)
    table = torch.zeros(len(case.lens), max(pages_per_seq) + 1, dtype=torch.int32)  # one spare column
    rows = torch.full((num_pages, p, case.h_kv, HEAD_DIM), float("nan"))
    taken = 0
    for b, (n, m) in enumerate(zip(case.lens, pages_per_seq)):
        table[b, :m] = order[taken:taken + m].to(torch.int32)
        taken += m
        for j in range(m):
            used = min(p, n - j * p)
            rows[table[b, j], :used] = torch.randn(used, case.h_kv, HEAD_DIM, generator=gen)
    q = torch.randn(len(case.lens), case.s, case.h, HEAD_DIM, generator=gen)
    kv_scale = None
    if case.cache in ("bf16", "fp16"):
        dtype = BF16 if case.cache == "bf16" else FP16
        q = q.to(dtype)
        cache = rows.to(dtype)
        keys = cache
    elif case.cache == "e4m3":
        q = q.to(BF16)
        scale = 2.0**-5
        cache = (rows / scale).to(torch.float8_e4m3fn)
        kv_scale = torch.tensor([scale])
        keys = cache.double() * scale
    else:
        q = q.to(BF16)
        pool, keys = quantise_per_tile(rows.reshape(-1, HEAD_DIM))
        cache = pool.view(num_pages, p, 1, 656)
        keys = keys.view(num_pages, p, 1, HEAD_DIM)
    return q, cache, table, torch.tensor(case.lens, dtype=torch.int32), kv_scale, keys


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_pages_of_every_size_match_the_reference(case):
    gen = torch.Generator().manual_seed(sum(map(ord, case.id)))
    q, cache, table, lens, kv_scale, keys = make_inputs(case, gen)
    metadata = velmar.mla_metadata(lens, case.s, case.h, case.h_kv)
    pieces = int(metadata.num_splits[-1])
    if case.regime == "split":
        assert pieces > len(case.lens)
    elif case.regime == "unsplit":
        assert pieces == len(case.lens)
    out, lse = velmar.decode_attention(q, cache, table, lens, metadata, softmax_scale=SCALE, causal=case.causal,
                                       kv_scale=kv_scale)
    ref = velmar.reference.attention(q, keys, table, lens, SCALE, causal=case.causal)
    assert out.dtype == q.dtype and out.shape == ref.out.shape
    torch.testing.assert_close(lse.double(), ref.lse, atol=2e-3, rtol=1e-3)
    torch.testing.assert_close(out.double(), ref.out, atol=2e-2, rtol=2e-2)


BAD_PAGES = [
    (48, r"^kv_cache: page_size \(dimension 1\) must be a power of two of at most 64, got 48"),
    (128, r"^kv_cache: page_size \(dimension 1\) must be a power of two of at most 64, got 128"),
]


@pytest.mark.parametrize("cache", ["bf16", "e4m3", "per-tile"])
@pytest.mark.parametrize("page_size,message", BAD_PAGES, ids=[str(p) for p, _ in BAD_PAGES])
def test_page_size_refused(cache, page_size, message):
    q = torch.randn(1, 1, 16, HEAD_DIM).to(BF16)
    lens = torch.tensor([10], dtype=torch.int32)
    kv_scale = None
    if cache == "bf16":
        pool = torch.zeros(2, page_size, 1, HEAD_DIM, dtype=BF16)
    elif cache == "e4m3":
        pool = torch.zeros(2, page_size, 1, HEAD_DIM, dtype=torch.float8_e4m3fn)
        kv_scale = torch.ones(1)
    else:
        pool = torch.zeros(2, page_size, 1, 656, dtype=torch.uint8)
    table = torch.zeros(1, 1, dtype=torch.int32)
    metadata = velmar.mla_metadata(lens, 1, 16, 1)
    with pytest.raises(ValueError, match=message):
        velmar.decode_attention(q, pool, table, lens, metadata, softmax_scale=SCALE, kv_scale=kv_scale)


def test_pages_of_strided_rows_refused():
    pool = torch.zeros(4, 32, 1, HEAD_DIM, dtype=BF16)[:, :16]
    lens = torch.tensor([10], dtype=torch.int32)
    q = torch.randn(1, 1, 16, HEAD_DIM).to(BF16)
    with pytest.raises(ValueError, match=r"^kv_cache: pages of 16 tokens must be contiguous runs of rows"):
        velmar.decode_attention(q, pool, torch.zeros(1, 1, dtype=torch.int32), lens,
                                velmar.mla_metadata(lens, 1, 16, 1), softmax_scale=SCALE)


# A block table with fewer entries than a sequence has pages: the host never
# reads the key lengths, so the attention kernel's check reports it.
SHORT_TABLE_DRIVER = textwrap.dedent(
    """
    import torch, velmar
    cache = {cache!r}
    q = torch.randn(1, 1, 16, 576).to(torch.bfloat16)
    kv_scale = None
    if cache == "per-tile":
        pool = torch.zeros(8, 16, 1, 656, dtype=torch.uint8)
    elif cache == "e4m3":
        pool, kv_scale = torch.zeros(8, 16, 1, 576, dtype=torch.float8_e4m3fn), torch.ones(1)
    else:
        pool = torch.zeros(8, 16, 1, 576, dtype=torch.bfloat16)
    lens = torch.tensor([100], dtype=torch.int32)  # 7 pages of 16 keys
    table = torch.arange(6, dtype=torch.int32).view(1, 6)
    md = velmar.mla_metadata(lens, 1, 16)
    out, lse = velmar.decode_attention(q, pool, table, lens, md, softmax_scale=0.05, kv_scale=kv_scale)
    print("returned", out.float().abs().max().item(), flush=True)
    """
)


@pytest.mark.parametrize("cache", ["bf16", "e4m3", "per-tile"])
def test_block_table_shorter_than_a_sequence_fails_the_device_check(cache):
    result = run_python(SHORT_TABLE_DRIVER.format(cache=cache), env={"VELMAR_EMULATED_SM_COUNT": "4"})
    assert result.returncode == 1, (result.stdout, result.stderr)
    lines = set(result.stdout.splitlines())
    assert len(lines) == 1, result.stdout
    assert re.fullmatch(r"Assertion failed \(.*work_items\.h:\d+\): block_table_covers_sequence", lines.pop()), \
        result.stdout


# The caller's buffers: results bit for bit those of the call without them.
# Buffers start as NaN (an element not written shows); the lse view of
# [B, S, H] storage, the out view of wider rows and several key heads with
# several tokens take the staged copies, the others are written in place.
BUFFER_CASES = [
    Case("buffers-p1-bf16-causal", 1, "bf16", True, (3, 70), s=2),
    Case("buffers-p2-per-tile", 2, "per-tile", False, (7, 65)),
    Case("buffers-p16-e4m3-causal", 16, "e4m3", True, (17, 200), s=3, h=32),
    Case("buffers-p16-fp16-two-heads", 16, "fp16", True, (33, 95), s=2, h=32, h_kv=2),
    Case("buffers-p16-per-tile-split", 16, "per-tile", False, (1300,), s=2, regime="split"),
    Case("buffers-p32-bf16-split", 32, "bf16", False, (1500, 4), regime="split"),
    Case("buffers-p32-e4m3-two-heads", 32, "e4m3", False, (65, 150), s=2, h=32, h_kv=2),
    Case("buffers-p64-per-tile-causal", 64, "per-tile", True, (100, 3), s=2),
    Case("buffers-p64-e4m3", 64, "e4m3", False, (70, 5)),
]
# (id, the query as a (q_nope, q_pe) pair, out layout, lse layout, workspace)
BUFFER_FORMS = [
    ("out", False, "contiguous", None, False),
    ("lse", False, None, "transposed", False),
    ("out-lse-workspace", False, "wide-rows", "contiguous", True),
    ("pair", True, None, None, False),
    ("pair-out-lse-workspace", True, "contiguous", "transposed", True),
]


def out_buffer(layout, q):
    b, s, h, _ = q.shape
    if layout == "contiguous":
        return torch.full((b, s, h, 512), float("nan"), dtype=q.dtype)
    return torch.full((b, s, h, 1024), float("nan"), dtype=q.dtype)[..., 256:768]  # rows of wider storage


def lse_buffer(layout, q):
    b, s, h, _ = q.shape
    if layout == "contiguous":
        return torch.full((b, h, s), float("nan"))
    return torch.full((b, s, h), float("nan")).transpose(1, 2)


@pytest.mark.parametrize("case", BUFFER_CASES, ids=lambda c: c.id)
def test_caller_buffers_hold_the_results_of_the_call_without_them(case):
    gen = torch.Generator().manual_seed(sum(map(ord, case.id)))
    q, cache, table, lens, kv_scale, _ = make_inputs(case, gen)
    metadata = velmar.mla_metadata(lens, case.s, case.h, case.h_kv)
    if case.regime == "split":
        assert int(metadata.num_splits[-1]) > len(case.lens)
    kw = dict(softmax_scale=SCALE, causal=case.causal, kv_scale=kv_scale)
    want_out, want_lse = velmar.decode_attention(q, cache, table, lens, metadata, **kw)
    for form, pair, out_layout, lse_layout, with_workspace in BUFFER_FORMS:
        query = (q[..., :512], q[..., 512:].clone()) if pair else q
        out = out_buffer(out_layout, q) if out_layout else None
        lse = lse_buffer(lse_layout, q) if lse_layout else None
        workspace = velmar.decode_workspace(q, cache, metadata) if with_workspace else None
        got_out, got_lse = velmar.decode_attention(query, cache, table, lens, metadata, out=out, lse=lse,
                                                   workspace=workspace, **kw)
        assert out is None or got_out is out, form
        assert lse is None or got_lse is lse, form
        assert torch.equal(got_out, want_out), form
        assert torch.equal(got_lse, want_lse), form


def test_engine_call_into_buffers_over_pages_of_16_tokens():
    case = Case("into-p16", 16, "bf16", True, (40, 130, 1), s=2, h=16)
    q, cache, table, lens, _, _ = make_inputs(case, torch.Generator().manual_seed(3))
    metadata = velmar.mla_metadata(lens, case.s, case.h)
    want = velmar.decode_attention(q, cache, table, lens, metadata, softmax_scale=SCALE, causal=True)
    out, lse = out_buffer("contiguous", q), lse_buffer("contiguous", q)
    got = velmar.engine_ops.decode_attention_into(q, cache, table, lens, metadata, SCALE, True, None, out, lse,
                                                  velmar.decode_workspace(q, cache, metadata))
    assert got[0] is out and got[1] is lse
    assert torch.equal(out, want[0]) and torch.equal(lse, want[1])


@pytest.mark.parametrize("cache", ["fp16", "e4m3", "per-tile"])
def test_one_compiled_step_serves_every_batch_size_over_small_pages(cache):
    def step(q, pool, table, lens, kv_scale):
        metadata = velmar.mla_metadata(lens, q.shape[1], q.shape[2])
        return velmar.decode_attention(q, pool, table, lens, metadata, softmax_scale=SCALE, causal=True,
                                       kv_scale=kv_scale)

    torch._dynamo.reset()
    compiled = torch.compile(step, fullgraph=True, dynamic=True, backend="aot_eager")
    # Batch 1 is specialised (the framework's rule); every other size shares
    # one graph. The pool keeps its size, as an engine's does.
    for i, lens in enumerate([(40, 3, 90), (17,), (70, 1), (5, 33, 64, 2, 80)]):
        case = Case(f"compile-{cache}-{i}", 16, cache, True, lens, s=2, pool_pages=24)
        q, pool, table, seqlens, kv_scale, _ = make_inputs(case, torch.Generator().manual_seed(i))
        got = compiled(q, pool, table, seqlens, kv_scale)
        want = step(q, pool, table, seqlens, kv_scale)
        assert all(torch.equal(g, w) for g, w in zip(got, want)), (cache, lens)
    assert len(_debug_get_cache_entry_list(step.__code__)) == 2


@pytest.mark.parametrize("cache", ["bf16", "e4m3", "per-tile"])
def test_one_compiled_step_with_buffers_serves_every_batch_size_over_small_pages(cache):
    def step(q, pool, table, lens, kv_scale, out, lse, workspace):
        metadata = velmar.mla_metadata(lens, q.shape[1], q.shape[2])
        return velmar.decode_attention((q[..., :512], q[..., 512:]), pool, table, lens, metadata,
                                       softmax_scale=SCALE, causal=True, kv_scale=kv_scale, out=out, lse=lse,
                                       workspace=workspace)

    torch._dynamo.reset()
    # inductor writes the caller's buffers in place (aot_eager would hand the
    # operator a copy of each, whose address the workspace rule refuses).
    compiled = torch.compile(step, fullgraph=True, dynamic=True)
    batches = [(40, 3, 90), (17,), (70, 1), (5, 33, 64, 2, 80)]
    workspaces = None  # made once, for the largest batch, as an engine does
    for i, lens in enumerate(batches):
        case = Case(f"compile-buffers-{cache}-{i}", 16, cache, True, lens, s=2, pool_pages=24)
        q, pool, table, seqlens, kv_scale, _ = make_inputs(case, torch.Generator().manual_seed(i))
        if workspaces is None:
            largest = q[:1].expand(max(map(len, batches)), *q.shape[1:])
            workspaces = [velmar.decode_workspace(largest, pool, velmar.mla_metadata(
                torch.ones(largest.shape[0], dtype=torch.int32), case.s, case.h)) for _ in range(2)]
        buffers = [(out_buffer("contiguous", q), lse_buffer("transposed", q), w) for w in workspaces]
        got = compiled(q, pool, table, seqlens, kv_scale, *buffers[0])
        want = step(q, pool, table, seqlens, kv_scale, *buffers[1])
        assert got[0] is buffers[0][0] and got[1] is buffers[0][1]
        assert all(torch.equal(g, w) for g, w in zip(got, want)), (cache, lens)
    assert len(_debug_get_cache_entry_list(step.__code__)) == 2
