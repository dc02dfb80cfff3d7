"""velmar.merge_attention_states: the merge of attention over two key sets
by their log-sum-exp, against float64 attention over the union."""

from __future__ import annotations

import dataclasses
import math

import pytest
import torch

import test_attention as base

BF16, FP16 = torch.bfloat16, torch.float16
PAGE = base.PAGE


@dataclasses.dataclass(frozen=True)
class MergeCase:
    id: str
    dtype: torch.dtype
    s_q: int
    h_q: int
    lens_a: tuple[int, ...]  # keys of set A per sequence
    lens_b: tuple[int, ...]  # keys of set B per sequence


CASES = [
    MergeCase("bf16-one-token", BF16, 1, 16, (70, 1, 300), (130, 64, 5)),
    MergeCase("fp16-two-tokens", FP16, 2, 8, (64, 200), (63, 65)),
    MergeCase("bf16-empty-sides", BF16, 1, 4, (0, 100, 0), (90, 0, 0)),  # B side, A side, both empty
    MergeCase("fp16-128-heads", FP16, 1, 128, (129,), (33,)),
]


def _pool(gen, lens, h_k, dtype):
    """A paged pool holding each sequence's rows, and its block table."""
    pages = [max((n + PAGE - 1) // PAGE, 1) for n in lens]
    pool = torch.randn(sum(pages), PAGE, h_k, base.HEAD_DIM, generator=gen).to(dtype)
    table = torch.zeros(len(lens), max(pages), dtype=torch.int32)
    start = 0
    for i, n in enumerate(pages):
        table[i, :n] = torch.arange(start, start + n, dtype=torch.int32)
        start += n
    return pool, table


def _rows(pool, table, i, n):
    nb = (n + PAGE - 1) // PAGE
    return pool[table[i, :nb].long()].reshape(nb * PAGE, *pool.shape[2:])[:n]


def _attend(case, q, pool, table, lens):
    import velmar

    seqlens = torch.tensor(lens, dtype=torch.int32)
    metadata = velmar.mla_metadata(seqlens, case.s_q, case.h_q)
    return velmar.decode_attention(q, pool, table, seqlens, metadata, softmax_scale=base.SCALE)


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_merge_equals_attention_over_the_union(case):
    import velmar

    gen = torch.Generator().manual_seed(1)
    q = torch.randn(len(case.lens_a), case.s_q, case.h_q, base.HEAD_DIM, generator=gen).to(case.dtype)
    pool_a, table_a = _pool(gen, case.lens_a, 1, case.dtype)
    pool_b, table_b = _pool(gen, case.lens_b, 1, case.dtype)
    out_a, lse_a = _attend(case, q, pool_a, table_a, case.lens_a)
    out_b, lse_b = _attend(case, q, pool_b, table_b, case.lens_b)
    out, lse = velmar.merge_attention_states(out_a, lse_a, out_b, lse_b)

    # The union of the two key sets as one paged sequence each.
    union = [torch.cat([_rows(pool_a, table_a, i, na), _rows(pool_b, table_b, i, nb)])
             for i, (na, nb) in enumerate(zip(case.lens_a, case.lens_b))]
    lens_u = [na + nb for na, nb in zip(case.lens_a, case.lens_b)]
    pages_u = max(max((n + PAGE - 1) // PAGE for n in lens_u), 1)
    pool_u = torch.zeros(len(lens_u) * pages_u, PAGE, 1, base.HEAD_DIM, dtype=case.dtype)
    for i, rows in enumerate(union):
        pool_u.view(len(lens_u), pages_u * PAGE, 1, base.HEAD_DIM)[i, : rows.shape[0]] = rows
    table_u = torch.arange(len(lens_u) * pages_u, dtype=torch.int32).view(len(lens_u), pages_u)
    ref_out, ref_lse, mag, score_err = base.reference(q, pool_u, table_u, torch.tensor(lens_u), False)

    # Each side's out carries its own P and output rounding (r of its
    # magnitude, which the weights add up to the union's), then the merged
    # result is rounded once more.
    r = base.UNIT_ROUNDOFF[case.dtype]
    m, e = mag.unsqueeze(-1), score_err.unsqueeze(-1)
    tol = 3 * r * m + r * ref_out.abs() + (torch.exp(2 * e) - 1) * m + 1e-5 * m + 1e-6
    err = (out.double() - ref_out).abs()
    assert (err <= tol).all(), f"{case.id}: output error {err.max().item():.3g}"
    no_keys = torch.isinf(ref_lse)
    assert torch.equal(lse.isinf() & (lse > 0), no_keys)
    assert torch.all(out[no_keys.transpose(1, 2)] == 0)
    lse_tol = score_err.transpose(1, 2) + 1e-5 + 2.0**-21 * ref_lse.abs()
    assert torch.all((lse.double() - ref_lse).abs()[~no_keys] <= lse_tol[~no_keys])


def _states(dtype=BF16, shape=(2, 3, 4, 512), seed=0):
    gen = torch.Generator().manual_seed(seed)
    b, s, h, d = shape
    out_a = torch.randn(shape, generator=gen).to(dtype)
    out_b = torch.randn(shape, generator=gen).to(dtype)
    lse_a = torch.randn(b, h, s, generator=gen) * 4
    lse_b = torch.randn(b, h, s, generator=gen) * 4
    return out_a, lse_a, out_b, lse_b


def _merge64(out_a, lse_a, out_b, lse_b):
    """float64 merge with velmar's conventions."""
    la = torch.where(lse_a.isinf(), -math.inf, lse_a.double()).transpose(1, 2).unsqueeze(-1)
    lb = torch.where(lse_b.isinf(), -math.inf, lse_b.double()).transpose(1, 2).unsqueeze(-1)
    lse = torch.logaddexp(la, lb)
    safe = torch.where(lse.isinf(), 0.0, lse)
    wa, wb = torch.exp(la - safe), torch.exp(lb - safe)
    out = (torch.where(la == -math.inf, 0.0, wa * out_a.double())
           + torch.where(lb == -math.inf, 0.0, wb * out_b.double()))
    return out, torch.where(lse.isinf(), math.inf, lse).squeeze(-1).transpose(1, 2)


@pytest.mark.parametrize("dtype", [BF16, FP16, torch.float32])
def test_special_rows_and_dtypes(dtype):
    import velmar

    out_a, lse_a, out_b, lse_b = _states(dtype, shape=(2, 2, 3, 40))
    lse_a[0, 0, 0] = math.inf          # A saw no key: B's row exactly
    out_a[0, 0, 0] = math.nan          # ... and A's row is not read
    lse_b[0, 1, 0] = -math.inf         # -inf: no weight either
    lse_a[1, 2, 1] = lse_b[1, 2, 1] = math.inf  # neither side: 0 and +inf
    lse_b[1, 0, 0] = math.nan          # NaN: a NaN row
    lse_a[1, 1, 1], lse_b[1, 1, 1] = 80.0, -80.0  # one side dominates
    out, lse = velmar.merge_attention_states(out_a, lse_a, out_b, lse_b)
    assert out.dtype == dtype and lse.dtype == torch.float32
    assert torch.equal(out[0, 0, 0], out_b[0, 0, 0]) and lse[0, 0, 0] == lse_b[0, 0, 0]
    assert torch.equal(out[0, 0, 1], out_a[0, 0, 1]) and lse[0, 1, 0] == lse_a[0, 1, 0]
    assert torch.all(out[1, 1, 2] == 0) and lse[1, 2, 1] == math.inf
    assert out[1, 0, 0].isnan().all() and lse[1, 0, 0].isnan()
    ref_out, ref_lse = _merge64(out_a, lse_a, out_b, lse_b)
    fine = ~ref_out.isnan()
    r = {BF16: 2.0**-8, FP16: 2.0**-11, torch.float32: 2.0**-22}[dtype]
    scale = out_a.double().abs().nan_to_num() + out_b.double().abs()
    assert torch.all((out.double() - ref_out).abs()[fine] <= (2 * r * scale + 1e-30)[fine])
    finite = ref_lse.isfinite()
    assert torch.all((lse.double() - ref_lse).abs()[finite] <= 1e-6 * (1 + ref_lse.abs()[finite]))


def test_buffers_and_in_place_merge_give_the_fresh_result():
    import velmar

    out_a, lse_a, out_b, lse_b = _states()
    want_out, want_lse = velmar.merge_attention_states(out_a, lse_a, out_b, lse_b)
    out, lse = torch.full_like(out_a, math.nan), torch.full_like(lse_a, math.nan)
    for step in range(2):  # the same buffers over two steps
        got = velmar.merge_attention_states(out_a, lse_a, out_b, lse_b, out=out, lse=lse)
        assert got[0] is out and got[1] is lse
        assert torch.equal(out, want_out) and torch.equal(lse, want_lse)
    # Strided views as buffers and inputs.
    wide = torch.full((2, 3, 4, 1024), math.nan, dtype=BF16)
    lse_t = torch.full((2, 3, 4), math.nan).transpose(1, 2)
    velmar.merge_attention_states(out_a, lse_a, out_b, lse_b, out=wide[..., 256:768], lse=lse_t)
    assert torch.equal(wide[..., 256:768], want_out) and torch.equal(lse_t, want_lse)
    assert wide[..., :256].isnan().all() and wide[..., 768:].isnan().all()
    # Accumulating in place: out_a and lse_a as the buffers.
    a, la = out_a.clone(), lse_a.clone()
    velmar.merge_attention_states(a, la, out_b, lse_b, out=a, lse=la)
    assert torch.equal(a, want_out) and torch.equal(la, want_lse)
    # Only one buffer given: the other is allocated.
    lse_only = torch.empty_like(lse_a)
    got_out, got_lse = velmar.merge_attention_states(out_a, lse_a, out_b, lse_b, lse=lse_only)
    assert got_lse is lse_only and torch.equal(got_out, want_out)


def test_compiled_matches_eager():
    import velmar

    out_a, lse_a, out_b, lse_b = _states(FP16, shape=(3, 1, 16, 512))
    want = velmar.merge_attention_states(out_a, lse_a, out_b, lse_b)

    def fresh(oa, la, ob, lb):
        return velmar.merge_attention_states(oa, la, ob, lb)

    def into(oa, la, ob, lb, out, lse):
        return velmar.merge_attention_states(oa, la, ob, lb, out=out, lse=lse)

    got = torch.compile(fresh, fullgraph=True)(out_a, lse_a, out_b, lse_b)
    assert torch.equal(got[0], want[0]) and torch.equal(got[1], want[1])
    out, lse = torch.empty_like(out_a), torch.empty_like(lse_a)
    torch.compile(into, fullgraph=True)(out_a, lse_a, out_b, lse_b, out, lse)
    assert torch.equal(out, want[0]) and torch.equal(lse, want[1])


def test_opcheck():
    out_a, lse_a, out_b, lse_b = _states(shape=(1, 2, 3, 64))
    torch.library.opcheck(torch.ops.velmar.merge_attention_states.default, (out_a, lse_a, out_b, lse_b))
    torch.library.opcheck(torch.ops.velmar.merge_attention_states_out.default,
                          (out_a, lse_a, out_b, lse_b, torch.empty_like(out_a), torch.empty_like(lse_a)))


def _bad(**changes):
    def make():
        out_a, lse_a, out_b, lse_b = _states(shape=(2, 3, 4, 64))
        args = dict(out_a=out_a, lse_a=lse_a, out_b=out_b, lse_b=lse_b, out=None, lse=None)
        for name, change in changes.items():
            args[name] = change(args)
        return args
    return make


BAD_ARGUMENTS = [
    ("out_a-not-a-tensor", _bad(out_a=lambda a: 1.0), TypeError, "out_a: expected a torch.Tensor"),
    ("out_a-rank", _bad(out_a=lambda a: a["out_a"][0]), ValueError, "out_a: expected [B, S, H, D]"),
    ("out_a-int", _bad(out_a=lambda a: a["out_a"].int(), out_b=lambda a: a["out_b"].int()), ValueError,
     "out_a: expected bfloat16, float16 or float32"),
    ("out_b-dtype", _bad(out_b=lambda a: a["out_b"].half()), ValueError, "out_b: expected out_a's dtype"),
    ("out_b-shape", _bad(out_b=lambda a: a["out_b"][:1]), ValueError, "out_b: expected out_a's shape"),
    ("out_b-last-stride", _bad(out_b=lambda a: a["out_b"].transpose(2, 3).contiguous().transpose(2, 3)),
     ValueError, "out_b: last dimension must be contiguous"),
    ("lse_a-layout", _bad(lse_a=lambda a: a["lse_a"].transpose(1, 2)), ValueError, "lse_a: expected [B, H, S]"),
    ("lse_b-dtype", _bad(lse_b=lambda a: a["lse_b"].double()), ValueError, "lse_b: expected dtype torch.float32"),
    ("lse_b-not-a-tensor", _bad(lse_b=lambda a: [1.0]), TypeError, "lse_b: expected a torch.Tensor"),
    ("out-dtype", _bad(out=lambda a: torch.empty_like(a["out_a"], dtype=torch.float32)), ValueError,
     "out: expected out_a's dtype"),
    ("out-shape", _bad(out=lambda a: a["out_a"].new_empty(2, 3, 4, 65)), ValueError, "out: expected out_a's shape"),
    ("lse-shape", _bad(lse=lambda a: a["lse_a"].new_empty(2, 3, 4)), ValueError, "lse: expected [B, H, S]"),
    ("lse-dtype", _bad(lse=lambda a: torch.empty_like(a["lse_a"], dtype=BF16)), ValueError,
     "lse: expected dtype torch.float32"),
]


@pytest.mark.parametrize("make, error, message", [b[1:] for b in BAD_ARGUMENTS], ids=[b[0] for b in BAD_ARGUMENTS])
@pytest.mark.parametrize("compiled", [False, True], ids=["eager", "compiled"])
def test_bad_arguments(make, error, message, compiled):
    import velmar

    args = make()
    out, lse = args.pop("out"), args.pop("lse")

    def call(out_a, lse_a, out_b, lse_b, out, lse):
        return velmar.merge_attention_states(out_a, lse_a, out_b, lse_b, out=out, lse=lse)

    if compiled:
        # With fullgraph=True dynamo reports a raise in traced code as its own
        # Unsupported error; without it the named error reaches the caller.
        torch._dynamo.reset()
        call = torch.compile(call)
    with pytest.raises(error) as info:
        call(**args, out=out, lse=lse)
    assert str(info.value).startswith(message), str(info.value)


def test_partial_overlap_is_refused():
    import velmar

    out_a, lse_a, out_b, lse_b = _states(shape=(2, 3, 4, 64))
    storage = torch.empty(2 * 3 * 4 * 64 + 64, dtype=BF16)
    with pytest.raises(RuntimeError, match="out overlaps out_a partly"):
        velmar.merge_attention_states(storage[:-64].view(out_a.shape), lse_a, out_b, lse_b,
                                      out=storage[64:].view(out_a.shape))
