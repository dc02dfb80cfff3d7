"""decode_attention(..., out=, lse=, workspace=): results written into the
caller's buffers, bit for bit the fresh results, across calls and steps; with
a workspace the call allocates nothing."""

from __future__ import annotations

import math

import pytest
import torch
from torch.profiler import ProfilerActivity, profile

from velmar import _module as C

D, DV, ROPE, PAGE = C.HEAD_SIZE, C.HEAD_SIZE_V, C.ROPE_SIZE, C.PAGE_SIZE
BF16, FP16, E4M3 = torch.bfloat16, torch.float16, torch.float8_e4m3fn
SCALE = 192**-0.5


def _problem(dtype, s_q, h_q, h_kv, cache_dtype, seed):
    gen = torch.Generator().manual_seed(seed)
    lens = torch.tensor([100 + seed, 0, 300 + 7 * seed], dtype=torch.int32)  # one sequence without keys
    pool = torch.randn(16, PAGE, h_kv, D, generator=gen).to(dtype)
    kv_scale = None
    if cache_dtype == E4M3:
        pool = (pool.float() * 16).clamp(-448, 448).to(E4M3)
        kv_scale = torch.tensor([1 / 16])
    table = torch.randperm(16, generator=gen).to(torch.int32)[:15].view(3, 5)
    q = torch.randn(3, s_q, h_q, D, generator=gen).to(dtype)
    return q, pool, table, lens, kv_scale


def _out_buffer(layout, shape, dtype):
    b, s, h, d = shape
    if layout == "contiguous":
        return torch.full(shape, math.nan, dtype=dtype), None
    if layout == "wide-rows":  # a slice of a wider buffer, the rest must stay untouched
        wide = torch.full((b, s, h, 2 * d), math.nan, dtype=dtype)
        return wide[..., d // 2: d // 2 + d], wide
    # heads outermost: [b, h, s, d] storage seen as [b, s, h, d]
    return torch.full((b, h, s, d), math.nan, dtype=dtype).transpose(1, 2), None


def _lse_buffer(layout, shape):
    b, h, s = shape
    if layout == "contiguous":
        return torch.full(shape, math.nan)
    return torch.full((b, s, h), math.nan).transpose(1, 2)


CASES = [
    # dtype, S, H, H_kv, cache, out layout, lse layout
    (BF16, 1, 16, 1, BF16, "contiguous", "contiguous"),
    (BF16, 2, 16, 1, BF16, "wide-rows", "transposed"),
    (FP16, 3, 8, 2, FP16, "contiguous", "contiguous"),     # staged out and lse
    (FP16, 1, 32, 4, FP16, "heads-outer", "transposed"),
    (BF16, 2, 128, 1, E4M3, "contiguous", "contiguous"),
    (FP16, 1, 16, 1, E4M3, "wide-rows", "contiguous"),
]


@pytest.mark.parametrize("dtype, s_q, h_q, h_kv, cache_dtype, out_layout, lse_layout", CASES,
                         ids=[f"{str(c[0])[6:]}-S{c[1]}-H{c[2]}-Hkv{c[3]}-{str(c[4])[6:]}-{c[5]}-{c[6]}"
                              for c in CASES])
@pytest.mark.parametrize("with_workspace", [False, True], ids=["no-workspace", "workspace"])
def test_buffers_hold_the_fresh_results(dtype, s_q, h_q, h_kv, cache_dtype, out_layout, lse_layout, with_workspace):
    import velmar

    out, wide = _out_buffer(out_layout, (3, s_q, h_q, DV), dtype)
    lse = _lse_buffer(lse_layout, (3, h_q, s_q))
    workspace = None
    for step in range(2):  # the same buffers and workspace over two decode steps
        q, pool, table, lens, kv_scale = _problem(dtype, s_q, h_q, h_kv, cache_dtype, seed=step)
        metadata = velmar.mla_metadata(lens, s_q, h_q, h_kv)
        if with_workspace and workspace is None:
            workspace = velmar.decode_workspace(q, pool, metadata)
            assert workspace.numel() == velmar.decode_workspace_bytes(q, pool, metadata)
        kw = dict(softmax_scale=SCALE, causal=s_q > 1, kv_scale=kv_scale)
        want_out, want_lse = velmar.decode_attention(q, pool, table, lens, metadata, **kw)
        for layer in range(2):
            got = velmar.decode_attention(q, pool, table, lens, metadata, out=out, lse=lse, workspace=workspace, **kw)
            assert got[0] is out and got[1] is lse
            assert torch.equal(out, want_out) and torch.equal(lse, want_lse), (step, layer)
        if wide is not None:
            assert wide[..., :256].isnan().all() and wide[..., 768:].isnan().all()


def _allocations(call) -> list[str]:
    with profile(activities=[ProfilerActivity.CPU]) as prof:
        call()
    return [e.name for e in prof.events() if e.name.startswith("aten::empty")]


def test_workspace_call_allocates_nothing():
    import velmar

    q, pool, table, lens, _ = _problem(BF16, 2, 16, 1, BF16, seed=0)
    metadata = velmar.mla_metadata(lens, 2, 16)
    out, lse = torch.empty(3, 2, 16, DV, dtype=BF16), torch.empty(3, 16, 2)  # lse is staged (S > 1)
    workspace = velmar.decode_workspace(q, pool, metadata)

    def call(ws):
        return lambda: velmar.decode_attention(q, pool, table, lens, metadata, softmax_scale=SCALE, out=out, lse=lse,
                                               workspace=ws)

    assert _allocations(call(workspace)) == []
    assert len(_allocations(call(None))) == 3  # the two split accumulators and the staged lse


def test_compiled_matches_eager():
    import velmar

    q, pool, table, lens, _ = _problem(FP16, 2, 16, 1, FP16, seed=0)
    metadata = velmar.mla_metadata(lens, 2, 16)
    workspace = velmar.decode_workspace(q, pool, metadata)
    want = velmar.decode_attention(q, pool, table, lens, metadata, softmax_scale=SCALE)

    def layer(q, pool, table, lens, metadata, out, lse, workspace):
        return velmar.decode_attention(q, pool, table, lens, metadata, softmax_scale=SCALE, out=out, lse=lse,
                                       workspace=workspace)

    out, lse = torch.empty_like(want[0]), torch.empty_like(want[1])
    torch.compile(layer, fullgraph=True)(q, pool, table, lens, metadata, out, lse, workspace)
    assert torch.equal(out, want[0]) and torch.equal(lse, want[1])


def _bad(**changes):
    def make():
        import velmar

        q, pool, table, lens, _ = _problem(BF16, 1, 16, 1, BF16, seed=0)
        metadata = velmar.mla_metadata(lens, 1, 16)
        args = dict(q=q, kv_cache=pool, block_table=table, seqlens_k=lens, metadata=metadata,
                    out=torch.empty(3, 1, 16, DV, dtype=BF16), lse=torch.empty(3, 16, 1),
                    workspace=velmar.decode_workspace(q, pool, metadata))
        for name, change in changes.items():
            args[name] = change(args)
        return args
    return make


BAD_ARGUMENTS = [
    ("out-not-a-tensor", _bad(out=lambda a: 0), TypeError, "out: expected a torch.Tensor"),
    ("out-shape", _bad(out=lambda a: torch.empty(3, 1, 16, D, dtype=BF16)), ValueError,
     f"out: expected [B, S, H, {DV}]"),
    ("out-dtype", _bad(out=lambda a: torch.empty(3, 1, 16, DV, dtype=FP16)), ValueError, "out: expected q's dtype"),
    ("out-last-stride", _bad(out=lambda a: torch.empty(3, 1, DV, 16, dtype=BF16).transpose(2, 3)), ValueError,
     "out: last dimension must be contiguous"),
    ("lse-shape", _bad(lse=lambda a: torch.empty(3, 1, 16)), ValueError, "lse: expected [B, H, S]"),
    ("lse-dtype", _bad(lse=lambda a: torch.empty(3, 16, 1, dtype=torch.float64)), ValueError,
     "lse: expected dtype torch.float32"),
    ("workspace-small", _bad(workspace=lambda a: a["workspace"][:-1]), ValueError, "workspace: needs"),
    ("workspace-dtype", _bad(workspace=lambda a: torch.empty(10**7)), ValueError,
     "workspace: expected a contiguous one-dimensional uint8 tensor"),
    ("workspace-misaligned", _bad(workspace=lambda a: torch.empty(10**8, dtype=torch.uint8)[1:]), ValueError,
     "workspace: data must be 256-byte aligned"),
    ("q-still-checked", _bad(q=lambda a: a["q"][..., :DV]), ValueError, f"q: expected [B, S, H, {D}]"),
]


@pytest.mark.parametrize("make, error, message", [b[1:] for b in BAD_ARGUMENTS], ids=[b[0] for b in BAD_ARGUMENTS])
def test_bad_arguments(make, error, message):
    import velmar

    args = make()
    with pytest.raises(error) as info:
        velmar.decode_attention(**args, softmax_scale=SCALE)
    assert str(info.value).startswith(message), str(info.value)


PAIR_CASES = [
    # dtype, S, H, H_kv, cache
    (BF16, 1, 16, 1, BF16),
    (FP16, 2, 128, 1, FP16),
    (BF16, 3, 8, 2, BF16),   # the pair regrouped by the host operator
    (BF16, 2, 16, 1, E4M3),
]


@pytest.mark.parametrize("dtype, s_q, h_q, h_kv, cache_dtype", PAIR_CASES,
                         ids=[f"{str(c[0])[6:]}-S{c[1]}-H{c[2]}-Hkv{c[3]}-{str(c[4])[6:]}" for c in PAIR_CASES])
def test_query_pair_matches_the_concatenated_query(dtype, s_q, h_q, h_kv, cache_dtype):
    import velmar

    q, pool, table, lens, kv_scale = _problem(dtype, s_q, h_q, h_kv, cache_dtype, seed=1)
    metadata = velmar.mla_metadata(lens, s_q, h_q, h_kv)
    kw = dict(softmax_scale=SCALE, causal=s_q > 1, kv_scale=kv_scale)
    want_out, want_lse = velmar.decode_attention(q, pool, table, lens, metadata, **kw)
    # The two parts as a layer produces them: separate tensors, here views
    # into wider projections so neither is contiguous.
    gen = torch.Generator().manual_seed(5)
    nope_wide = torch.randn(3, s_q, h_q, 640, generator=gen).to(dtype)
    pe_wide = torch.randn(3, s_q, h_q, 128, generator=gen).to(dtype)
    q_nope, q_pe = nope_wide[..., 64:64 + DV], pe_wide[..., 64:]
    q_nope.copy_(q[..., :DV])
    q_pe.copy_(q[..., DV:])
    before = (nope_wide.clone(), pe_wide.clone())
    out, lse = velmar.decode_attention((q_nope, q_pe), pool, table, lens, metadata, **kw)
    assert torch.equal(out, want_out) and torch.equal(lse, want_lse)
    assert torch.equal(nope_wide, before[0]) and torch.equal(pe_wide, before[1])
    # With buffers and a workspace as well.
    out2, lse2 = torch.empty_like(out), torch.empty_like(lse)
    workspace = velmar.decode_workspace((q_nope, q_pe), pool, metadata)
    velmar.decode_attention((q_nope, q_pe), pool, table, lens, metadata, out=out2, lse=lse2, workspace=workspace, **kw)
    assert torch.equal(out2, want_out) and torch.equal(lse2, want_lse)


def test_query_pair_compiled():
    import velmar

    q, pool, table, lens, _ = _problem(BF16, 1, 16, 1, BF16, seed=2)
    metadata = velmar.mla_metadata(lens, 1, 16)
    want = velmar.decode_attention(q, pool, table, lens, metadata, softmax_scale=SCALE)

    def layer(q_nope, q_pe, pool, table, lens, metadata):
        return velmar.decode_attention((q_nope, q_pe), pool, table, lens, metadata, softmax_scale=SCALE)

    got = torch.compile(layer, fullgraph=True)(q[..., :DV], q[..., DV:], pool, table, lens, metadata)
    assert torch.equal(got[0], want[0]) and torch.equal(got[1], want[1])


def _pair(change):
    def make():
        args = _bad()()
        q = args["q"]
        args["q"] = change(q[..., :DV], q[..., DV:])
        args["out"] = args["lse"] = args["workspace"] = None
        return args
    return make


PAIR_ERRORS = [
    ("three-parts", _pair(lambda n, p: (n, p, p)), TypeError, "q: expected a tensor or a pair"),
    ("not-tensors", _pair(lambda n, p: (n, 1.0)), TypeError, "q: expected a torch.Tensor"),
    ("nope-channels", _pair(lambda n, p: (n[..., :448], p)), ValueError, f"q: q_nope must be [B, S, H, {DV}]"),
    ("pe-heads", _pair(lambda n, p: (n, p[:, :, :8])), ValueError, f"q: q_pe must be [B, S, H, {ROPE}]"),
    ("pe-dtype", _pair(lambda n, p: (n, p.half())), ValueError, "q: q_pe must have q_nope's dtype"),
    ("pe-misaligned", _pair(lambda n, p: (n, torch.empty(3, 1, 16, 72, dtype=BF16)[..., 4:68])), ValueError,
     "q: q_pe must have 16-byte aligned data"),
    ("cache-still-checked", _pair(lambda n, p: (n, p)), ValueError, "kv_cache: dtype"),
]


@pytest.mark.parametrize("make, error, message", [b[1:] for b in PAIR_ERRORS], ids=[b[0] for b in PAIR_ERRORS])
def test_query_pair_errors(make, error, message):
    import velmar

    args = make()
    if message.startswith("kv_cache"):
        args["kv_cache"] = args["kv_cache"].half()
    with pytest.raises(error) as info:
        velmar.decode_attention(**args, softmax_scale=SCALE)
    assert str(info.value).startswith(message), str(info.value)
