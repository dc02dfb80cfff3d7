"""End-to-end decode attention over an e4m3 cache on the backend's device,
through the API, against the float64 reference of test_attention on the
dequantised cache (codes x kv_scale).

The cache is poisoned as in test_attention: unreferenced pages, the slots of
a last page beyond its sequence's length and the spare block-table entries
(which point at a poisoned page) all hold the NaN code 0x7F.
"""

from __future__ import annotations

import dataclasses

import pytest
import torch

import test_attention as base
import velmar
from conftest import device_sm_count

E4M3 = torch.float8_e4m3fn
CODE_SPREAD = 16.0  # cache codes ~ N(0, 16^2): well inside the e4m3 range (448), many exponents


@dataclasses.dataclass(frozen=True)
class PerTensorE4m3Case:
    case: base.Case
    kv_scale: float

    @property
    def id(self) -> str:
        return f"{self.case.id}-scale{self.kv_scale:g}"


def _c(case_id: str, kv_scale: float = 2.0**-4) -> PerTensorE4m3Case:
    return PerTensorE4m3Case(base.CASE_BY_ID[case_id], kv_scale)


CASES = [
    _c("bf16-borders"),
    _c("fp16-borders"),
    _c("bf16-empty"),
    _c("fp16-empty-causal"),
    _c("fp16-ngroups1-2heads"),
    _c("bf16-ngroups128"),
    _c("fp16-ngroups128-causal"),
    _c("bf16-2heads-causal"),
    _c("bf16-causal-4tokens"),
    _c("fp16-causal-3tokens"),
    _c("bf16-causal-130tokens-split"),
    _c("bf16-two-pieces"),
    _c("fp16-many-pieces-causal"),
    _c("fp16-batch-one-part"),
    _c("bf16-batch-one-part-ngroups70"),
    # Tiny and large scales: the scale reaches both the softmax exponents
    # (a large one makes the weights nearly one-hot) and the output.
    _c("bf16-borders", 2.0**-20),
    _c("fp16-borders", 2.0**-12),
    _c("bf16-causal-4tokens", 8.0),
    _c("fp16-two-pieces-causal", 4.0),
    _c("bf16-many-pieces", 0.37),
]
CASE_BY_ID = {c.id: c for c in CASES}


def make_inputs(fc: PerTensorE4m3Case):
    q, kcache, block_table, seqlens = base.make_inputs(fc.case)
    codes = (kcache.float() * CODE_SPREAD).to(E4M3)  # NaN -> the NaN code
    return q, codes, block_table, seqlens, torch.tensor([fc.kv_scale], dtype=torch.float32, device=q.device)


def run_case(fc: PerTensorE4m3Case) -> None:
    q, codes, block_table, seqlens, kv_scale = make_inputs(fc)
    assert (codes.view(torch.uint8) == 0x7F).any(), "the cache must carry NaN codes where nothing may be read"
    check(fc, q, codes, codes, block_table, seqlens, kv_scale)


def check(fc: PerTensorE4m3Case, q, codes, ref_cache, block_table, seqlens, kv_scale, rows=None) -> None:
    """Runs the call on `codes` and checks it against the reference on
    `ref_cache` (the values the call must read), over the batch entries
    `rows` (all when None)."""
    case = fc.case
    md = base.metadata(case, seqlens)
    out, lse = velmar.decode_attention(q, codes, block_table, seqlens, md, softmax_scale=base.SCALE,
                                       causal=case.causal, kv_scale=kv_scale)
    out, lse = out.cpu(), lse.cpu()
    ref_out, ref_lse, mag, score_err = base.reference(q, ref_cache, block_table, seqlens, case.causal, fc.kv_scale)
    if rows is not None:
        out, lse, ref_out, ref_lse, mag, score_err = (x[rows] for x in (out, lse, ref_out, ref_lse, mag, score_err))
    assert out.shape == ref_out.shape and out.dtype == case.dtype
    assert lse.shape == ref_lse.shape and lse.dtype == torch.float32

    # Bounds of test_attention, with the fp32 rounding of the folded score
    # scale (one unit roundoff of each score) added to the score error.
    r = base.UNIT_ROUNDOFF[case.dtype]
    no_keys = torch.isinf(ref_lse)
    score_abs = ref_lse.abs().transpose(1, 2).masked_fill(no_keys.transpose(1, 2), 0.0)
    e = (score_err + 4 * base.FP32_UNIT_ROUNDOFF * score_abs).unsqueeze(-1)
    m = mag.unsqueeze(-1)
    tol = r * m + r * ref_out.abs() + (torch.exp(2 * e) - 1) * m + 1e-5 * m + 1e-30
    err = (out.double() - ref_out).abs()
    worst = (err / tol).max().item()
    assert worst <= 1.0, f"{fc.id}: output error {err.max().item():.3g}, {worst:.2f} x tolerance"

    assert torch.equal(torch.isinf(lse) & (lse > 0), no_keys), f"{fc.id}: rows without keys must have LSE +inf"
    assert torch.all(out[no_keys.transpose(1, 2)] == 0), f"{fc.id}: rows without keys must be zero"
    finite = ~no_keys
    lse_tol = e.squeeze(-1).transpose(1, 2) + 1e-5 + 2.0**-21 * ref_lse.abs()
    lse_err = (lse.double() - ref_lse).abs()
    assert torch.all(lse_err[finite] <= lse_tol[finite]), f"{fc.id}: LSE error {lse_err[finite].max().item():.3g}"


@pytest.mark.parametrize("fc", [pytest.param(c, id=c.id) for c in CASES])
def test_attention_per_tensor_e4m3(fc: PerTensorE4m3Case):
    with device_sm_count(fc.case.sm_count):
        run_case(fc)


# The cache contract for NaN codes in rows a call reads: the bf16 widening
# moves the code's bits into place (a NaN code reads as +480 / -480, its
# exponent and mantissa taken as a finite code's), the fp16 one keeps it NaN,
# which reaches every output row of that sequence. Batch entry 4 (128 keys)
# gets the code in key 5 of its first page, channel 7 (a value channel).
@pytest.mark.parametrize("case_id,code", [("bf16-borders", 0x7F), ("bf16-borders", 0xFF), ("fp16-borders", 0x7F)])
def test_nan_code_in_a_read_row(case_id, code):
    fc = _c(case_id)
    q, codes, block_table, seqlens, kv_scale = make_inputs(fc)
    page, key, channel, entry = int(block_table[4, 0]), 5, 7, 4
    codes.view(torch.uint8)[page, key, 0, channel] = code
    with device_sm_count(fc.case.sm_count):
        if fc.case.dtype == torch.bfloat16:
            ref_cache = codes.float()
            ref_cache[page, key, 0, channel] = 480.0 if code == 0x7F else -480.0
            check(fc, q, codes, ref_cache, block_table, seqlens, kv_scale)
        else:
            others = [i for i in range(len(fc.case.lens)) if i != entry]
            check(fc, q, codes, codes, block_table, seqlens, kv_scale, rows=others)
            md = base.metadata(fc.case, seqlens)
            out, lse = velmar.decode_attention(q, codes, block_table, seqlens, md, softmax_scale=base.SCALE,
                                               causal=fc.case.causal, kv_scale=kv_scale)
            assert out[entry].isnan().all(), "an fp16 query reads the NaN code as NaN"
