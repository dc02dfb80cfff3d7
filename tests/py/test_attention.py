"""End-to-end decode attention against a float64 reference: metadata, the
split-KV attention kernel and the combine kernel together, called through
the API, over one table of cases, on the backend's device (the emulated
device, or the GPU under `make test-gpu`). A case with its own SM count runs
with the emulated device set to that many multiprocessors.

Every cache entry the operator must not read is poisoned: pages that no
sequence references, the slots of the last page beyond a sequence's length
and the block-table entries beyond a sequence's last block (they point at a
NaN page). A read of any of them turns results into NaN.

Cases with NaN query rows check that such a row alone is lost: its output is
NaN, its LSE +inf (its row sum is not a valid weight, split or not), and every
other row is as without the NaN.
"""

from __future__ import annotations

import dataclasses

import pytest
import torch

import velmar
from conftest import DEVICE, ON_GPU, device_sm_count
from velmar import _fake
from velmar.reference import attention as attention_reference

HEAD_DIM, HEAD_DIM_V, PAGE = velmar._module.HEAD_SIZE, velmar._module.HEAD_SIZE_V, velmar._module.PAGE_SIZE
SCALE = HEAD_DIM**-0.5
# Unit roundoff of the element types (P and the output are rounded to them).
UNIT_ROUNDOFF = {torch.bfloat16: 2.0**-8, torch.float16: 2.0**-11}
FP32_UNIT_ROUNDOFF = 2.0**-24


@dataclasses.dataclass(frozen=True)
class Case:
    id: str
    dtype: torch.dtype
    causal: bool
    s_q: int  # new tokens per sequence
    h_q: int  # query heads
    h_k: int  # key heads
    lens: tuple[int, ...]
    sm_count: int | None = None  # multiprocessors of the emulated device (None: the default)
    pieces: str = "any"  # "one": no sequence split; "two"; "many" (> 2); "over32" (> 32 pieces)
    q_strided: bool = False  # q a slice of a wider tensor
    nan_rows: tuple[tuple[int, int, int], ...] = ()  # (batch, position, head): one channel of q set to NaN
    slow: bool = False


BF16, FP16 = torch.bfloat16, torch.float16
CASES = [
    # Key lengths around the block border, one new token, 16 heads per key head.
    Case("bf16-borders", BF16, False, 1, 16, 1, (1, 63, 64, 65, 128, 129)),
    Case("fp16-borders", FP16, False, 1, 16, 1, (1, 63, 64, 65, 128, 129)),
    # Sequences without keys: zero output, LSE +inf; next to ordinary ones.
    Case("bf16-empty", BF16, False, 1, 16, 1, (0, 70, 0, 5)),
    Case("fp16-empty-causal", FP16, True, 2, 16, 1, (0, 3, 0)),
    # ngroups 1 (query heads = key heads), one and two key heads.
    Case("bf16-ngroups1", BF16, False, 1, 1, 1, (100, 7)),
    Case("fp16-ngroups1-2heads", FP16, True, 2, 2, 2, (100, 33)),
    # ngroups 128: two row tiles per head; causal with two tokens, four tiles.
    Case("bf16-ngroups128", BF16, False, 1, 128, 1, (300,)),
    Case("fp16-ngroups128-causal", FP16, True, 2, 128, 1, (190, 64)),
    # Two key heads, 16 query heads each.
    Case("bf16-2heads-causal", BF16, True, 2, 32, 2, (65, 130, 1)),
    # Several new tokens: rows of the first positions do not see the last keys;
    # with s_q > seqlen_k some rows see no key at all (LSE +inf).
    Case("bf16-causal-4tokens", BF16, True, 4, 16, 1, (3, 64, 65, 127, 200)),
    Case("fp16-causal-3tokens", FP16, True, 3, 16, 1, (2, 66, 129)),
    # Hidden keys below the two highest key blocks of a work item: 130 new
    # tokens of one head, position 0 sees keys up to seqlen_k - 130. One SM
    # part per row tile keeps each sequence in one piece; split into pieces,
    # every piece masks its own first blocks.
    Case("bf16-causal-130tokens", BF16, True, 130, 1, 1, (300, 200), sm_count=3, pieces="one"),
    Case("fp16-causal-100tokens-ngroups2", FP16, True, 100, 2, 1, (260, 400), sm_count=4, pieces="one"),
    Case("bf16-causal-130tokens-split", BF16, True, 130, 1, 1, (600,), sm_count=6, pieces="two"),
    # Non-contiguous q (a slice of a wider tensor).
    Case("bf16-q-strided", BF16, True, 2, 16, 1, (90, 150), q_strided=True),
    # Split regimes: two pieces (2 SMs), many pieces, more than 32 pieces of one
    # sequence (combine weights in two registers per lane).
    Case("bf16-two-pieces", BF16, False, 1, 16, 1, (500,), sm_count=2, pieces="two"),
    Case("fp16-two-pieces-causal", FP16, True, 2, 16, 1, (900, 20), sm_count=2, pieces="two"),
    Case("bf16-many-pieces", BF16, False, 1, 16, 1, (3000, 70, 1, 900), pieces="many"),
    Case("fp16-many-pieces-causal", FP16, True, 2, 16, 1, (1500, 130), sm_count=20, pieces="many"),
    Case("bf16-over32-pieces", BF16, False, 1, 16, 1, (2600,), sm_count=48, pieces="over32", slow=True),
    Case("fp16-over32-pieces-causal", FP16, True, 2, 16, 1, (8000,), pieces="over32", slow=True),
    # One SM part: no sequence is split, one thread block walks the whole
    # batch (work items follow each other in one block).
    Case("fp16-batch-one-part", FP16, True, 2, 16, 1, tuple(range(1, 300, 37)) + (0, 64), sm_count=1, pieces="one"),
    Case("bf16-batch-one-part-ngroups70", BF16, False, 1, 70, 1, (5, 130, 64), sm_count=2, pieces="one"),
    # A NaN in a query row of a sequence split into many pieces and of one
    # kept whole, next to clean rows of the same row tiles.
    Case("bf16-nan-query-rows", BF16, False, 1, 16, 1, (3000, 5), pieces="many", nan_rows=((0, 0, 3), (1, 0, 12))),
    Case("fp16-nan-query-rows-causal", FP16, True, 2, 16, 1, (700, 40), sm_count=8, pieces="many",
         nan_rows=((0, 1, 0), (1, 0, 15))),
]
CASE_BY_ID = {c.id: c for c in CASES}


def make_inputs(case: Case, seed: int = 0):
    """q, the poisoned paged cache and a permuted block table."""
    gen = torch.Generator().manual_seed(seed)
    b = len(case.lens)
    blocks = [(n + PAGE - 1) // PAGE for n in case.lens]
    max_blocks = max(max(blocks), 1) + 1  # one spare column per row
    used = sum(blocks)
    num_pages = used + 3  # three pages no sequence references
    kcache = torch.randn(num_pages, PAGE, case.h_k, HEAD_DIM, generator=gen).to(case.dtype)
    perm = torch.randperm(num_pages, generator=gen).to(torch.int32)
    nan_page = int(perm[-1])
    block_table = torch.full((b, max_blocks), nan_page, dtype=torch.int32)
    kcache[perm[used:].long()] = float("nan")
    start = 0
    for i, (n, nb) in enumerate(zip(case.lens, blocks)):
        block_table[i, :nb] = perm[start : start + nb]
        start += nb
        if n % PAGE:
            kcache[int(block_table[i, nb - 1]), n % PAGE :] = float("nan")
    q = torch.randn(b, case.s_q, case.h_q, HEAD_DIM + (64 if case.q_strided else 0), generator=gen).to(case.dtype)
    if case.q_strided:
        q = q[..., 32 : 32 + HEAD_DIM]
        assert not q.is_contiguous()
    for i, s, h in case.nan_rows:
        q[i, s, h, 100] = float("nan")
    seqlens = torch.tensor(case.lens, dtype=torch.int32)
    return q.to(DEVICE), kcache.to(DEVICE), block_table.to(DEVICE), seqlens.to(DEVICE)


def reference(q, kcache, block_table, seqlens, causal, kv_scale=None):
    """float64 attention in the caller's layout, plus per-row error scales:
    out [b, s_q, h_q, 512], lse [b, h_q, s_q] (+inf for rows without keys or
    with a NaN query), mag [b, s_q, h_q] = max_c sum_j p_j |v_jc| (the scale
    of the error that rounding P introduces) and score_err [b, s_q, h_q] = a
    bound on the fp32 error of the scaled scores (576-term sums)."""
    q, kcache, block_table, seqlens = (t.cpu() for t in (q, kcache, block_table, seqlens))
    kv_scale = kv_scale if kv_scale is None or isinstance(kv_scale, float) else kv_scale.cpu()
    ref = attention_reference(q, kcache, block_table, seqlens, SCALE, causal, kv_scale, magnitudes=True)
    return ref.out, ref.lse, ref.weighted_abs_v, ref.abs_score * HEAD_DIM * FP32_UNIT_ROUNDOFF


def metadata(case: Case, seqlens: torch.Tensor) -> velmar.MlaMetadata:
    return velmar.mla_metadata(seqlens, case.s_q, case.h_q, case.h_k)


def attend(case: Case, q, kcache, block_table, seqlens, md: velmar.MlaMetadata):
    """(out, lse) of the case's attention call through the API."""
    return velmar.decode_attention(q, kcache, block_table, seqlens, md, softmax_scale=SCALE, causal=case.causal)


def run_case(case: Case) -> None:
    """Runs one case on the emulated device as it is set up (the caller sets
    the case's SM count) and checks it against the reference."""
    q, kcache, block_table, seqlens = make_inputs(case)
    md = metadata(case, seqlens)
    pieces = (md.num_splits[1:] - md.num_splits[:-1]).tolist()
    expected = {
        "one": lambda p: max(p) == 1,
        "two": lambda p: max(p) == 2,
        "many": lambda p: max(p) > 2,
        "over32": lambda p: max(p) > 32,
        "any": lambda p: True,
    }[case.pieces]
    # The regime a case names is that of the emulated device's 132
    # multiprocessors; a GPU of another count may cut the batch otherwise.
    regime_holds = not ON_GPU or _fake.sm_count() == 132
    assert expected(pieces) or not regime_holds, f"case {case.id} meant to produce {case.pieces} pieces, got {pieces}"
    if case.nan_rows and regime_holds:
        split = {pieces[i] > 1 for i, _, _ in case.nan_rows}
        assert split == {True, False}, f"case {case.id} meant to poison a split and a whole sequence, got {pieces}"
    q_before = q.clone()
    out, lse = attend(case, q, kcache, block_table, seqlens, md)
    assert torch.equal(q.view(torch.int16), q_before.view(torch.int16)), "the operator changed its input"
    out, lse = out.cpu(), lse.cpu()
    ref_out, ref_lse, mag, score_err = reference(q, kcache, block_table, seqlens, case.causal)
    assert out.shape == ref_out.shape and out.dtype == case.dtype
    assert lse.shape == ref_lse.shape and lse.dtype == torch.float32

    poisoned = ref_out.isnan().any(dim=-1)  # [b, s_q, h_q]: rows with a NaN query
    assert torch.all(out[poisoned].isnan()), f"{case.id}: rows with a NaN query must be NaN"
    # Output: P rounded to the element type (relative r per probability), the
    # final rounding (r |out|), and the fp32 score error e acting on p as
    # exp(+-e) on numerator and denominator; plus fp32 accumulation slack.
    r = UNIT_ROUNDOFF[case.dtype]
    e = score_err.unsqueeze(-1)
    m = mag.unsqueeze(-1)
    tol = r * m + r * ref_out.abs() + (torch.exp(2 * e) - 1) * m + 1e-5 * m + 1e-6
    err = (out.double() - ref_out).abs()
    worst = (err / tol)[~poisoned].max().item()
    assert worst <= 1.0, f"{case.id}: output error {err[~poisoned].max().item():.3g}, {worst:.2f} x tolerance"

    no_keys = torch.isinf(ref_lse)
    assert torch.equal(torch.isinf(lse) & (lse > 0), no_keys), (
        f"{case.id}: rows without keys or with a NaN query must have LSE +inf")
    rows_no_keys = no_keys.transpose(1, 2) & ~poisoned  # [b, s_q, h_q]
    assert torch.all(out[rows_no_keys] == 0), f"{case.id}: rows without keys must be zero"
    # LSE: the score error, relative error of the fp32 row sum and of the fast log2.
    finite = ~no_keys
    lse_tol = score_err.transpose(1, 2) + 1e-5 + 2.0**-21 * ref_lse.abs()
    lse_err = (lse.double() - ref_lse).abs()
    assert torch.all(lse_err[finite] <= lse_tol[finite]), f"{case.id}: LSE error {lse_err[finite].max().item():.3g}"


def _params(cases):
    return [pytest.param(c, id=c.id, marks=[pytest.mark.slow] if c.slow else []) for c in cases]


@pytest.mark.parametrize("case", _params(CASES))
def test_attention(case: Case):
    with device_sm_count(case.sm_count):
        run_case(case)


SCHEDULE_CASES = [CASE_BY_ID["fp16-many-pieces-causal"], CASE_BY_ID["bf16-causal-130tokens"]]


@pytest.mark.parametrize("case", _params(SCHEDULE_CASES))
def test_schedule_independent(case: Case, monkeypatch):
    """The same call under several thread schedules gives bitwise the same
    results: no result depends on an unsynchronised order of threads."""
    q, kcache, block_table, seqlens = make_inputs(case)
    results = []
    with device_sm_count(case.sm_count):
        md = metadata(case, seqlens)
        for schedule in ["default", "random:1", "random:2", "random:12345"]:
            monkeypatch.setenv("VELMAR_EMULATED_SCHEDULE", schedule)  # read at each launch
            results.append(attend(case, q, kcache, block_table, seqlens, md))
    for out, lse in results[1:]:
        assert torch.equal(out.view(torch.int16), results[0][0].view(torch.int16)), "output differs between schedules"
        assert torch.equal(lse.view(torch.int32), results[0][1].view(torch.int32)), "LSE differs between schedules"


def test_probability_below_the_normal_range_reaches_the_output():
    """One query, two keys 2128 score units apart: the lower key's probability
    is 2^-127.9, below the smallest normal float, and its value 2^127 in
    channel 0 makes that probability worth about 0.53 of the output. The
    exponential must keep such results rather than flush them to zero."""
    q = torch.zeros(1, 1, 1, HEAD_DIM, dtype=BF16)
    kcache = torch.zeros(1, PAGE, 1, HEAD_DIM, dtype=BF16)
    q[..., HEAD_DIM - 1] = 1.0  # scores come from a channel outside the values
    kcache[0, 0, 0, HEAD_DIM - 1] = 2128.0
    kcache[0, 1, 0, 0] = 2.0**127
    kcache[0, 2:] = float("nan")  # beyond the sequence
    seqlens = torch.tensor([2], dtype=torch.int32)
    block_table = torch.zeros(1, 1, dtype=torch.int32)
    md = velmar.mla_metadata(seqlens, 1, 1)
    out, lse = velmar.decode_attention(q, kcache, block_table, seqlens, md, softmax_scale=SCALE)
    ref_out, ref_lse, _, _ = reference(q, kcache, block_table, seqlens, False)
    assert 0.5 < ref_out[0, 0, 0, 0] < 0.6
    # P is rounded to a bf16 subnormal (spacing 2^-133), then the output to bf16.
    tol = 2.0**-134 * 2.0**127 + UNIT_ROUNDOFF[BF16] * ref_out[0, 0, 0, 0].item()
    assert abs(out[0, 0, 0, 0].item() - ref_out[0, 0, 0, 0].item()) <= tol, out[0, 0, 0, 0].item()
    assert torch.all(out[..., 1:] == 0)
    assert abs(lse.item() - ref_lse.item()) <= 2.0**-21 * ref_lse.item()
