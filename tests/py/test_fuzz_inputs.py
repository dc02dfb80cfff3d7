"""Property-based fuzzing of both operators' inputs.

Every input either runs and matches the float64 reference, or raises a
catchable error whose message names what is wrong; the process never dies
(and under `make test-sanitize` the sanitizers stay silent). Page tables are
always valid for the key lengths drawn: pages referenced and lengths within
the table are the caller's guarantee, the host never reads device data.

Budget: VELMAR_FUZZ_PROFILE=ci (default, derandomized, a few minutes under
the sanitizers) or long (many more examples, fresh randomness per run).
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass, field

import pytest
import torch
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

from test_attention import SCALE, UNIT_ROUNDOFF, reference

settings.register_profile(
    "ci", max_examples=40, deadline=None, derandomize=True, database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.register_profile(
    "long", max_examples=1500, deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
PROFILE = os.environ.get("VELMAR_FUZZ_PROFILE", "ci")
if PROFILE not in ("ci", "long"):
    raise ValueError(f"VELMAR_FUZZ_PROFILE must be ci or long, got {PROFILE!r}")
settings.load_profile(PROFILE)
# The malformed-input property is cheap per example; it gets more of them.
EXAMPLES = {"ci": (40, 150, 120), "long": (1500, 6000, 4000)}[PROFILE]

HEAD_DIM, HEAD_DIM_V, PAGE = 576, 512, 64
DTYPES = [torch.bfloat16, torch.float16]
# Exceptions a caller can catch for a malformed call.
CATCHABLE = (RuntimeError, ValueError, TypeError, IndexError)


# ---- valid problems ---------------------------------------------------------

@dataclass
class Problem:
    dtype: torch.dtype
    s_q: int
    h_q: int
    h_k: int
    lens: list[int]
    causal: bool
    q: torch.Tensor
    kcache: torch.Tensor
    block_table: torch.Tensor
    seqlens: torch.Tensor
    layout: dict = field(default_factory=dict)


@st.composite
def problems(draw, max_batch=4, max_len=300):
    dtype = draw(st.sampled_from(DTYPES))
    b = draw(st.integers(1, max_batch))
    h_k = draw(st.sampled_from([1, 1, 2]))
    ngroups = draw(st.sampled_from([1, 2, 3, 16, 16, 64, 65, 128]))
    s_q = draw(st.integers(1, 3))
    lens = draw(st.lists(st.integers(0, max_len), min_size=b, max_size=b))
    causal = draw(st.booleans())
    seed = draw(st.integers(0, 2**31 - 1))
    layout = {
        "q": draw(st.sampled_from(["contiguous", "wide", "heads_major"])),
        "kcache": draw(st.sampled_from(["contiguous", "pool", "wide"])),
        "extra_columns": draw(st.integers(0, 3)),
        "table_row_pad": draw(st.sampled_from([0, 0, 5])),
        "share_pages": draw(st.booleans()),
    }
    h_q = h_k * ngroups
    gen = torch.Generator().manual_seed(seed)

    # Pages: each sequence its own (permuted); with share_pages the second
    # sequence reads the first one's pages (read-only aliasing is allowed).
    blocks = [(n + PAGE - 1) // PAGE for n in lens]
    if layout["share_pages"] and b >= 2:
        blocks_own = [blocks[0], 0] + blocks[2:]
        lens[1] = min(lens[1], lens[0])  # a prefix of the first sequence's keys
        blocks[1] = (lens[1] + PAGE - 1) // PAGE
    else:
        blocks_own = list(blocks)
    used = sum(blocks_own)
    num_pages = used + 2  # two pages no sequence references
    perm = torch.randperm(num_pages, generator=gen).to(torch.int32)
    cols = max(max(blocks), 1) + layout["extra_columns"]
    nan_page = int(perm[-1])
    table = torch.full((b, cols + layout["table_row_pad"]), nan_page, dtype=torch.int32)
    start = 0
    for i, nb in enumerate(blocks_own):
        table[i, :nb] = perm[start:start + nb]
        start += nb
    if layout["share_pages"] and b >= 2:
        table[1, :blocks[1]] = table[0, :blocks[1]]
    block_table = table[:, :cols]

    pool_pad = 3 if layout["kcache"] == "pool" else 0
    width = HEAD_DIM + 64 if layout["kcache"] == "wide" else HEAD_DIM
    store = torch.randn(num_pages + 2 * pool_pad, PAGE, h_k, width, generator=gen).to(dtype)
    store[:pool_pad] = float("nan")
    store[pool_pad + num_pages:] = float("nan")
    kcache = store[pool_pad:pool_pad + num_pages, ..., :HEAD_DIM]
    kcache[perm[used:].long()] = float("nan")
    for i, n in enumerate(lens):
        if n % PAGE:
            page = int(block_table[i, blocks[i] - 1])
            # A shared page may hold more keys for the other sequence.
            if not (layout["share_pages"] and i == 1):
                kcache[page, n % PAGE:] = float("nan")
    if layout["kcache"] == "wide":
        store[..., HEAD_DIM:] = float("nan")

    if layout["q"] == "wide":
        q = torch.randn(b, s_q, h_q, HEAD_DIM + 64, generator=gen).to(dtype)[..., 32:32 + HEAD_DIM]
    elif layout["q"] == "heads_major":
        q = torch.randn(b, h_q, s_q, HEAD_DIM, generator=gen).to(dtype).transpose(1, 2)
    else:
        q = torch.randn(b, s_q, h_q, HEAD_DIM, generator=gen).to(dtype)
    return Problem(dtype, s_q, h_q, h_k, lens, causal, q, kcache, block_table,
                   torch.tensor(lens, dtype=torch.int32), layout)


def assert_matches_reference(p: Problem, out: torch.Tensor, lse: torch.Tensor):
    ref_out, ref_lse, mag, score_err = reference(p.q, p.kcache, p.block_table, p.seqlens, p.causal and p.s_q > 1)
    assert out.shape == ref_out.shape and out.dtype == p.dtype
    assert lse.shape == ref_lse.shape and lse.dtype == torch.float32
    r = UNIT_ROUNDOFF[p.dtype]
    e, m = score_err.unsqueeze(-1), mag.unsqueeze(-1)
    tol = r * m + r * ref_out.abs() + (torch.exp(2 * e) - 1) * m + 1e-5 * m + 1e-6
    err = (out.double() - ref_out).abs()
    assert not torch.isnan(out).any(), "NaN in the output: a poisoned cache entry was read"
    worst = (err / tol).max().item()
    assert worst <= 1.0, f"output error {err.max().item():.3g}, {worst:.2f} x tolerance"
    no_keys = torch.isinf(ref_lse)
    assert torch.equal(torch.isinf(lse) & (lse > 0), no_keys)
    finite = ~no_keys
    lse_tol = score_err.transpose(1, 2) + 1e-5 + 2.0**-21 * ref_lse.abs()
    assert torch.all((lse.double() - ref_lse).abs()[finite] <= lse_tol[finite])


def call(ops, p: Problem, tsm, num_splits, **over):
    a = dict(q=p.q, kcache=p.kcache, vcache=p.kcache[..., :HEAD_DIM_V], head_size_v=HEAD_DIM_V,
             seqlens_k=p.seqlens, block_table=p.block_table, softmax_scale=SCALE, is_causal=p.causal,
             tile_scheduler_metadata=tsm, num_splits=num_splits, unknown_param=0)
    a.update(over)
    return ops.mha_fwd_kvcache_mla(
        a["q"], a["kcache"], a["vcache"], a["head_size_v"], a["seqlens_k"], a["block_table"],
        a["softmax_scale"], a["is_causal"], a["tile_scheduler_metadata"], a["num_splits"], a["unknown_param"])


@settings(max_examples=EXAMPLES[0])
@given(p=problems(), other_rows=st.sampled_from([None, 1, 64, 65, 200]), unknown=st.integers(-2**63, 2**63 - 1))
def test_valid_inputs_match_reference_in_any_layout(ops, p: Problem, other_rows, unknown):
    """Any layout of q, the cache and the page table the contract allows gives
    the reference's result, bitwise the same as the canonical layout; so does
    metadata made for another head configuration of the same key lengths
    (another number of SM parts), and any unknown_param."""
    rows = p.s_q * p.h_q // p.h_k
    tsm, ns = ops.get_mla_metadata(p.seqlens, rows if other_rows is None else other_rows, p.h_k)
    q_before, k_before = p.q.clone(), p.kcache.clone()
    out, lse = call(ops, p, tsm, ns, unknown_param=unknown)
    assert torch.equal(p.q, q_before) and torch.equal(p.kcache.nan_to_num(), k_before.nan_to_num())
    assert_matches_reference(p, out, lse)
    canonical = dict(q=p.q.contiguous(), kcache=p.kcache.contiguous(), block_table=p.block_table.contiguous())
    canonical["vcache"] = canonical["kcache"][..., :HEAD_DIM_V]
    out_c, lse_c = call(ops, p, tsm, ns, **canonical)
    assert torch.equal(out.view(torch.int16), out_c.view(torch.int16)), "result depends on the input layout"
    assert torch.equal(lse.view(torch.int32), lse_c.view(torch.int32)), "LSE depends on the input layout"


@settings(max_examples=max(EXAMPLES[0] // 4, 5))
@given(p=problems(max_batch=3, max_len=200))
def test_meta_inputs_give_the_real_result_shapes(ops, p: Problem):
    """All inputs on the meta device go to the fake kernels, which must give
    the real operators' result shapes, dtypes and strides."""
    rows = p.s_q * p.h_q // p.h_k
    tsm, ns = ops.get_mla_metadata(p.seqlens, rows, p.h_k)
    real = call(ops, p, tsm, ns)
    meta = lambda t: t.to("meta")  # noqa: E731
    tsm_m, ns_m = ops.get_mla_metadata(meta(p.seqlens), rows, p.h_k)
    assert (tsm_m.shape, ns_m.shape, tsm_m.dtype, ns_m.dtype) == (tsm.shape, ns.shape, tsm.dtype, ns.dtype)
    k_m = meta(p.kcache)
    fake = call(ops, p, meta(tsm), meta(ns), q=meta(p.q), kcache=k_m, vcache=k_m[..., :HEAD_DIM_V],
                seqlens_k=meta(p.seqlens), block_table=meta(p.block_table))
    for r, f in zip(real, fake):
        assert f.device.type == "meta"
        assert (f.shape, f.dtype, f.stride()) == (r.shape, r.dtype, r.stride())


# ---- malformed calls ----------------------------------------------------------

def _strided_last(t):
    wide = torch.zeros(*t.shape[:-1], 2 * t.shape[-1], dtype=t.dtype)
    wide[..., ::2] = t
    return wide[..., ::2]


def _misaligned(t):
    flat = torch.zeros(t.numel() + 1, dtype=t.dtype)
    v = flat[1:].view(t.shape)
    v.copy_(t)
    return v


def _q4(a):
    """q for mutations that rebuild it from its four sizes (not after a rank change)."""
    if a["q"].dim() != 4:
        raise IndexError("q is no longer four-dimensional")
    return a["q"]


def _kv(a, k):
    a["kcache"], a["vcache"] = k, k[..., :HEAD_DIM_V]


ANY_DTYPES = [torch.float32, torch.float64, torch.int64, torch.int32, torch.int16, torch.uint8,
              torch.bool, torch.bfloat16, torch.float16, torch.complex64]


def _cast(t, dtype):
    return t.to(dtype)


# (name, strategy of a parameter, apply(args, param), expected message prefix or
# None when the mutated call is still valid and must equal the unmutated one).
# A parameter of None means the mutation does not apply (skipped).
MUTATIONS = [
    # The dtype messages follow from the final q and kcache dtypes (DTYPE_RULE).
    ("q dtype", st.sampled_from(ANY_DTYPES),
     lambda a, d: a.update(q=_cast(a["q"], d)) if d != a["q"].dtype else None, "DTYPE_RULE"),
    ("kcache dtype", st.sampled_from(ANY_DTYPES),
     lambda a, d: _kv(a, _cast(a["kcache"], d)) if d != a["kcache"].dtype else None, "DTYPE_RULE"),
    ("vcache reinterpreted as int16", st.just(0),
     lambda a, _: a.update(vcache=a["kcache"].view(torch.int16)[..., :HEAD_DIM_V]), None),
    ("block_table dtype", st.sampled_from([torch.int64, torch.int16, torch.float32, torch.uint8]),
     lambda a, d: a.update(block_table=a["block_table"].to(d)), "block_table must have dtype torch.int32"),
    ("seqlens_k dtype", st.sampled_from([torch.int64, torch.int16, torch.float32]),
     lambda a, d: a.update(seqlens_k=a["seqlens_k"].to(d)), "seqlens_k must have dtype int32"),
    ("tile_scheduler_metadata dtype", st.sampled_from([torch.int64, torch.float32]),
     lambda a, d: a.update(tile_scheduler_metadata=a["tile_scheduler_metadata"].to(d)),
     "tile_scheduler_metadata must have dtype int32"),
    ("num_splits dtype", st.sampled_from([torch.int64, torch.float32]),
     lambda a, d: a.update(num_splits=a["num_splits"].to(d)), "num_splits must have dtype int32"),
    ("q last stride", st.just(0), lambda a, _: a.update(q=_strided_last(a["q"])),
     "Input tensor must have contiguous last dimension"),
    ("kcache last stride", st.just(0), lambda a, _: _kv(a, _strided_last(a["kcache"])),
     "Input tensor must have contiguous last dimension"),
    ("block_table last stride", st.just(0), lambda a, _: a.update(block_table=_strided_last(a["block_table"])),
     "block_table must have contiguous last dimension"),
    ("q rank", st.sampled_from([2, 3, 5]),
     lambda a, r: a.update(q=a["q"].reshape(*([1] * (r - 1)), -1) if r < 4 else a["q"].unsqueeze(0)),
     "q must have shape (batch_size, seqlen_q, num_heads, head_size)"),
    ("q head size", st.sampled_from([568, 584, 512, 1152]),
     lambda a, d: a.update(q=torch.zeros(*_q4(a).shape[:3], d, dtype=a["q"].dtype)),
     "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)"),
    # The value view has 512 channels: any other multiple of 32 fails its shape.
    ("head_size_v", st.sampled_from([-512, 0, 500, 480, 576, 1024, 2**40]),
     lambda a, v: a.update(head_size_v=v), "HEAD_SIZE_V_RULE"),
    ("empty batch", st.just(0), lambda a, _: a.update(q=a["q"][:0], block_table=a["block_table"][:0]),
     "batch size must be postive"),
    ("kv heads", st.sampled_from([0, 7]),
     lambda a, h: _kv(a, torch.zeros(a["kcache"].shape[0], PAGE, h, HEAD_DIM, dtype=a["kcache"].dtype)),
     "KV_HEADS_RULE"),
    ("page size", st.sampled_from([3, 48, 96, 128]),
     lambda a, s: _kv(a, torch.zeros(4, s, a["kcache"].shape[2], HEAD_DIM, dtype=a["kcache"].dtype)),
     "page_block_size must be a power of two of at most 64"),
    ("vcache is kcache", st.just(0), lambda a, _: a.update(vcache=a["kcache"]), "vcache must have shape"),
    ("vcache a copy", st.just(0), lambda a, _: a.update(vcache=a["kcache"][..., :HEAD_DIM_V].clone()),
     "vcache must be a view of the first head_size_v channels of kcache"),
    ("vcache the last channels", st.just(0), lambda a, _: a.update(vcache=a["kcache"][..., 64:]),
     "vcache must be a view of the first head_size_v channels of kcache"),
    ("block_table batch", st.sampled_from([1, 5]),
     lambda a, n: a.update(block_table=torch.zeros(a["q"].shape[0] + n, a["block_table"].shape[1], dtype=torch.int32)),
     "block_table must have shape (batch_size, max_num_blocks_per_seq)"),
    ("block_table rank", st.just(0), lambda a, _: a.update(block_table=a["block_table"].unsqueeze(0)),
     "block_table must have shape"),
    ("seqlens_k length", st.sampled_from([-1, 1]),
     lambda a, n: a.update(seqlens_k=torch.zeros(a["q"].shape[0] + n, dtype=torch.int32)),
     "seqlens_k must have shape (batch_size)"),
    ("seqlens_k not contiguous", st.just(0),
     lambda a, _: a.update(seqlens_k=a["seqlens_k"].repeat_interleave(2)[::2]) if a["seqlens_k"].numel() > 1 else None,
     "seqlens_k must be contiguous"),  # one element is contiguous whatever its stride
    ("misaligned q", st.just(0), lambda a, _: a.update(q=_misaligned(a["q"])), "q and kcache must have 16-byte aligned"),
    ("misaligned kcache", st.just(0), lambda a, _: _kv(a, _misaligned(a["kcache"])),
     "q and kcache must have 16-byte aligned"),
    ("SM parts", st.sampled_from([0, 161, 1000]),
     lambda a, n: a.update(tile_scheduler_metadata=torch.zeros(n, 8, dtype=torch.int32)),
     "tile_scheduler_metadata must have between 1 and 160 rows"),
    ("metadata row size", st.sampled_from([7, 9, 16]),
     lambda a, n: a.update(tile_scheduler_metadata=torch.zeros(a["tile_scheduler_metadata"].shape[0], n, dtype=torch.int32)),
     "Expected tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize"),
    ("metadata not contiguous", st.just(0),
     lambda a, _: a.update(tile_scheduler_metadata=a["tile_scheduler_metadata"].t().contiguous().t()),
     "tile_scheduler_metadata must be contiguous"),
    ("num_splits from another batch size", st.sampled_from([-1, 1, 3]),
     lambda a, n: a.update(num_splits=torch.zeros(max(a["q"].shape[0] + 1 + n, 0), dtype=torch.int32)),
     "num_splits must have shape (batch_size + 1)"),
    ("num_splits not contiguous", st.just(0),
     lambda a, _: a.update(num_splits=a["num_splits"].repeat_interleave(2)[::2]), "num_splits must be contiguous"),
    ("block_table extra columns", st.integers(1, 4),
     lambda a, n: a.update(block_table=torch.cat(
         [a["block_table"], torch.zeros(a["block_table"].shape[0], n, dtype=torch.int32)], dim=1)), None),
    ("kcache in a larger pool", st.integers(1, 3),
     lambda a, n: _kv(a, torch.cat([a["kcache"], torch.zeros(n, *a["kcache"].shape[1:], dtype=a["kcache"].dtype)])),
     None),
    # Huge sizes through stride-0 views (no memory behind them).
    ("huge batch", st.sampled_from([2**31, 2**32 + 2, 2**40]),
     lambda a, n: a.update(q=_q4(a)[:1].expand(n, *a["q"].shape[1:])), "q.size(0) = "),
    ("huge query heads", st.sampled_from([2**31, 2**33 + 16]),
     lambda a, n: a.update(q=_q4(a)[:, :, :1].expand(a["q"].shape[0], a["q"].shape[1], n, HEAD_DIM)), "q.size(2) = "),
    ("regrouped rows beyond 32 bits", st.sampled_from([(2**16, 2**16), (2**15, 2**17), (3, 2**30)]),
     lambda a, sh: a.update(q=_q4(a)[:, :1, :1].expand(a["q"].shape[0], sh[0], sh[1] * a["kcache"].shape[2], HEAD_DIM)),
     "ROWS_RULE"),
    ("regrouped rows beyond the split accumulators", st.just(2**16),
     lambda a, n: a.update(q=_q4(a)[:, :1, :1].expand(a["q"].shape[0], 1, n * a["kcache"].shape[2], HEAD_DIM)),
     "problem too large"),
    ("huge page count", st.sampled_from([2**31, 2**32 + 4]),
     lambda a, n: _kv(a, a["kcache"][:1].expand(n, *a["kcache"].shape[1:])), "kcache must have shape"),
    ("huge block_table width", st.sampled_from([2**31, 2**32 + 2]),
     lambda a, n: a.update(block_table=a["block_table"][:, :1].expand(a["block_table"].shape[0], n)),
     "block_table must have contiguous last dimension"),
]
MUTATION_NAMES = [m[0] for m in MUTATIONS]
FIRST_HUGE = MUTATION_NAMES.index("huge batch")
assert all(m[0].startswith(("huge", "regrouped rows")) for m in MUTATIONS[FIRST_HUGE:])


def _rule_message(rule, a, param, base_dtype):
    if rule == "DTYPE_RULE":
        if a["q"].dtype != a["kcache"].dtype:
            return "query and key must have the same dtype"
        if a["q"].dtype not in DTYPES:
            return "Unsupported tensor dtype for query"
        return None if a["q"].dtype == base_dtype else "OTHER_VALID_DTYPE"
    if rule == "HEAD_SIZE_V_RULE":
        if param % 32:
            return "head_size_v should be a multiple of 32"
        # With a vcache of that many channels the shape check passes.
        return "head_size_v must be 512" if a["vcache"].shape[-1] == param else "vcache must have shape"
    if rule == "ROWS_RULE":  # with several key heads the head count itself may pass 32 bits
        return "q.size(2) = " if a["q"].shape[2] > 2**31 - 1 else "q has too many rows per key head"
    if rule == "KV_HEADS_RULE":
        return "kcache must have at least one head" if param == 0 else \
            "Number of heads in key/value must divide number of heads in query"
    return rule


@st.composite
def malformed_calls(draw):
    dtype = draw(st.sampled_from(DTYPES))
    b = draw(st.integers(1, 3))
    lens = draw(st.lists(st.integers(0, 130), min_size=b, max_size=b))
    h_q = draw(st.sampled_from([16, 30]))
    picks = draw(st.lists(st.integers(0, len(MUTATIONS) - 1), min_size=1, max_size=3, unique=True))
    # Harmless mutations rebuild tensors (a larger pool, more columns) and
    # would undo an earlier layout mutation: they go first. The huge stride-0
    # sizes go last, so no other mutation copies such a view into memory.
    picks.sort(key=lambda i: (MUTATIONS[i][3] is not None, i >= FIRST_HUGE))
    params = [draw(MUTATIONS[i][1]) for i in picks]
    return dtype, lens, h_q, list(zip(picks, params))


def _base_args(ops, dtype, lens, h_q):
    b = len(lens)
    blocks = [(n + PAGE - 1) // PAGE for n in lens]
    cols = max(max(blocks), 1)
    gen = torch.Generator().manual_seed(sum(lens) + 7 * b)
    kcache = torch.randn(sum(blocks) + 1, PAGE, 1, HEAD_DIM, generator=gen).to(dtype)
    table = torch.zeros(b, cols, dtype=torch.int32)
    start = 0
    for i, nb in enumerate(blocks):
        table[i, :nb] = torch.arange(start, start + nb, dtype=torch.int32)
        start += nb
    seqlens = torch.tensor(lens, dtype=torch.int32)
    tsm, ns = ops.get_mla_metadata(seqlens, h_q, 1)
    return dict(q=torch.randn(b, 1, h_q, HEAD_DIM, generator=gen).to(dtype), kcache=kcache,
                vcache=kcache[..., :HEAD_DIM_V], head_size_v=HEAD_DIM_V, seqlens_k=seqlens, block_table=table,
                softmax_scale=SCALE, is_causal=False, tile_scheduler_metadata=tsm, num_splits=ns, unknown_param=0)


def _run(ops, a):
    return ops.mha_fwd_kvcache_mla(
        a["q"], a["kcache"], a["vcache"], a["head_size_v"], a["seqlens_k"], a["block_table"],
        a["softmax_scale"], a["is_causal"], a["tile_scheduler_metadata"], a["num_splits"], a["unknown_param"])


@settings(max_examples=EXAMPLES[1])
@given(case=malformed_calls())
def test_malformed_calls_raise_clear_errors_or_match(ops, case):
    """One to three mutations of a valid call, from a table of wrong dtypes,
    ranks, sizes, strides, views, devices, aliasing and huge stride-0 sizes.
    With any mutation that breaks the contract the call raises a catchable
    error carrying one of the applied mutations' messages; with harmless
    ones only, it returns the unmutated call's result bitwise."""
    dtype, lens, h_q, picks = case
    base = _base_args(ops, dtype, lens, h_q)
    expected_out = _run(ops, base)
    a = dict(base)
    applied = []
    for i, param in picks:
        before = dict(a)
        try:
            MUTATIONS[i][2](a, param)
        except (RuntimeError, IndexError):  # not applicable after an earlier one (an empty batch, a lower rank)
            a = before
            continue
        if all(a[k] is before[k] for k in a):
            continue  # no change (e.g. a cast to the same dtype)
        applied.append((i, param))
    messages = set()
    for i, param in applied:
        m = _rule_message(MUTATIONS[i][3], a, param, dtype) if MUTATIONS[i][3] else None
        if m is not None:
            messages.add(m)
    assume("OTHER_VALID_DTYPE" not in messages)  # valid in the other dtype: another result
    picks = applied
    try:
        out, lse = _run(ops, a)
    except CATCHABLE as e:
        text = str(e)
        assert text.strip(), "an error without a message"
        assert messages, f"a valid call was refused: {text.splitlines()[0]}"
        assert any(text.startswith(m) or (m and m in text.splitlines()[0]) for m in messages), (
            f"mutations {[MUTATION_NAMES[i] for i, _ in picks]}: expected one of {messages}, got: {text.splitlines()[0]}")
        return
    assert not messages, f"mutations {[MUTATION_NAMES[i] for i, _ in picks]} were accepted"
    assert torch.equal(out.view(torch.int16), expected_out[0].view(torch.int16))
    assert torch.equal(lse.view(torch.int32), expected_out[1].view(torch.int32))


# ---- the metadata operator ----------------------------------------------------

@settings(max_examples=EXAMPLES[2])
@given(
    batch=st.integers(0, 4200),
    per_head=st.one_of(st.integers(-3, 300), st.sampled_from([-2**63, 2**31 - 64, 2**31 - 63, 2**31, 2**63 - 1])),
    heads=st.one_of(st.integers(-3, 140), st.sampled_from([-2**63, 2**31, 2**63 - 1])),
    form=st.sampled_from(["ok", "int64", "float32", "strided", "2d", "0d", "meta"]),
)
def test_metadata_inputs_raise_clear_errors_or_partition(ops, batch, per_head, heads, form):
    """get_mla_metadata over key-length tensors of any size, dtype, rank and
    layout and head arguments over the whole int64 range: either a catchable
    error or a partition of the right shapes whose prefix array runs from 0."""
    seqlens = torch.arange(batch, dtype=torch.int32) % 300
    if form == "int64":
        seqlens = seqlens.long()
    elif form == "float32":
        seqlens = seqlens.float()
    elif form == "strided":
        seqlens = seqlens.repeat_interleave(2)[::2]
    elif form == "2d":
        seqlens = seqlens.view(1, -1)
    elif form == "0d":
        seqlens = torch.tensor(5, dtype=torch.int32)
    elif form == "meta":
        seqlens = seqlens.to("meta")
    try:
        tsm, ns = ops.get_mla_metadata(seqlens, per_head, heads)
    except CATCHABLE as e:
        assert str(e).strip()
        return
    parts = 132 // heads // ((per_head + 63) // 64) if heads >= 1 and per_head >= 1 else 0
    if form == "meta":
        # The fake kernel mirrors the shape logic only; it does not refuse the
        # batch sizes the metadata kernel cannot take (0, 4096 and more).
        assert parts >= 1, f"fake accepted per_head {per_head}, heads {heads}"
    else:
        # Only size(0) counts as the batch; the lengths are read from the
        # start of the tensor, so it must hold at least that many.
        n = seqlens.shape[0]
        contiguous = form in ("ok", "2d") or (form == "strided" and batch == 1)
        valid = (contiguous and 0 < n < 4096 and seqlens.numel() >= n and per_head <= 2**31 - 64
                 and parts >= 1)
        assert valid, f"accepted batch {batch}, per_head {per_head}, heads {heads}, form {form}"
        batch = n
    assert tsm.shape == (parts, 8) and ns.shape == (batch + 1,)
    if form != "meta":
        assert ns[0] == 0 and torch.all(ns[1:] > ns[:-1])


# With one argument on the meta device the dispatcher picks the fake kernel,
# which must refuse the mixed devices rather than return empty results.
@pytest.mark.parametrize("arg", ["q", "kcache", "vcache", "block_table", "seqlens_k", "tile_scheduler_metadata",
                                 "num_splits"])
def test_one_meta_argument_among_device_tensors_is_refused(ops, arg):
    a = _base_args(ops, torch.bfloat16, [10, 70], 16)
    if arg == "kcache":
        _kv(a, a["kcache"].to("meta"))
    else:
        a[arg] = a[arg].to("meta")
    with pytest.raises(CATCHABLE, match="all tensor arguments must be on one device"):
        _run(ops, a)
