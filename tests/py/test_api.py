"""velmar's Python API: argument errors name the argument at fault, and the
documented meaning (default scale, causal alignment, head mapping, lse of a
row without keys) holds against a float64 reference."""

from __future__ import annotations

import math

import fractions

import numpy as np
import pytest
import torch

import velmar
from velmar.reference import attention as reference
from velmar import _module as C

D, DV, PAGE = C.HEAD_SIZE, C.HEAD_SIZE_V, C.PAGE_SIZE

B, S, H = 2, 1, 16


def valid() -> dict:
    kv_cache = torch.randn(4, PAGE, 1, D, generator=torch.Generator().manual_seed(0)).to(torch.bfloat16)
    seqlens_k = torch.tensor([10, 70], dtype=torch.int32)
    return dict(q=torch.randn(B, S, H, D).to(torch.bfloat16), kv_cache=kv_cache,
                block_table=torch.tensor([[0, 1], [2, 3]], dtype=torch.int32), seqlens_k=seqlens_k,
                metadata=velmar.mla_metadata(seqlens_k, S, H), softmax_scale=0.05)


def strided_last(t: torch.Tensor) -> torch.Tensor:
    return torch.zeros(*t.shape[:-1], 2 * t.shape[-1], dtype=t.dtype)[..., ::2]


def misaligned(t: torch.Tensor) -> torch.Tensor:
    """The same values one element (2 bytes) past a 16-byte boundary."""
    return torch.zeros(t.numel() + 1, dtype=t.dtype)[1:].view(t.shape).copy_(t)


def padded_rows(t: torch.Tensor) -> torch.Tensor:
    """The same values in rows of 580 elements (not a multiple of 8)."""
    return torch.zeros(*t.shape[:-1], D + 4, dtype=t.dtype)[..., :D].copy_(t)


def other_metadata(batch: int) -> velmar.MlaMetadata:
    return velmar.mla_metadata(torch.full((batch,), 10, dtype=torch.int32), S, H)


# (id, changes to a valid decode_attention call, exception type, argument named)
ATTENTION_CASES = [
    ("q not a tensor", lambda a: {"q": a["q"].tolist()}, TypeError, "q"),
    ("q rank", lambda a: {"q": a["q"][0]}, ValueError, "q"),
    ("q head size", lambda a: {"q": a["q"][..., :DV]}, ValueError, "q"),
    ("q dtype", lambda a: {"q": a["q"].float()}, ValueError, "q"),
    ("q last stride", lambda a: {"q": strided_last(a["q"])}, ValueError, "q"),
    ("q empty batch", lambda a: {"q": a["q"][:0]}, ValueError, "q"),
    ("kv_cache page size", lambda a: {"kv_cache": torch.zeros(8, 48, 1, D, dtype=torch.bfloat16)}, ValueError,
     "kv_cache"),
    ("kv_cache head size", lambda a: {"kv_cache": a["kv_cache"][..., :DV]}, ValueError, "kv_cache"),
    ("kv_cache dtype", lambda a: {"kv_cache": a["kv_cache"].half()}, ValueError, "kv_cache"),
    ("kv_cache last stride", lambda a: {"kv_cache": strided_last(a["kv_cache"])}, ValueError, "kv_cache"),
    ("kv_cache heads do not divide", lambda a: {"kv_cache": torch.zeros(4, PAGE, 3, D, dtype=torch.bfloat16)},
     ValueError, "kv_cache"),
    ("kv_cache not a tensor", lambda a: {"kv_cache": None}, TypeError, "kv_cache"),
    ("block_table batch", lambda a: {"block_table": a["block_table"][:1]}, ValueError, "block_table"),
    ("block_table rank", lambda a: {"block_table": a["block_table"].flatten()}, ValueError, "block_table"),
    ("block_table dtype", lambda a: {"block_table": a["block_table"].long()}, ValueError, "block_table"),
    ("block_table last stride", lambda a: {"block_table": strided_last(a["block_table"])}, ValueError,
     "block_table"),
    ("seqlens_k length", lambda a: {"seqlens_k": a["seqlens_k"][:1]}, ValueError, "seqlens_k"),
    ("seqlens_k dtype", lambda a: {"seqlens_k": a["seqlens_k"].long()}, ValueError, "seqlens_k"),
    ("seqlens_k contiguous", lambda a: {"seqlens_k": torch.zeros(4, dtype=torch.int32)[::2]}, ValueError,
     "seqlens_k"),
    ("metadata of another batch", lambda a: {"metadata": other_metadata(3)}, ValueError, "metadata"),
    ("metadata not MlaMetadata", lambda a: {"metadata": (a["metadata"].tile_scheduler_metadata,
                                                        a["metadata"].num_splits)}, TypeError, "metadata"),
    ("metadata rows", lambda a: {"metadata": velmar.MlaMetadata(a["metadata"].tile_scheduler_metadata[:, :7],
                                                                a["metadata"].num_splits)}, ValueError, "metadata"),
    ("metadata dtype", lambda a: {"metadata": velmar.MlaMetadata(a["metadata"].tile_scheduler_metadata,
                                                                 a["metadata"].num_splits.long())}, ValueError,
     "metadata"),
    ("softmax_scale infinite", lambda a: {"softmax_scale": math.inf}, ValueError, "softmax_scale"),
    ("softmax_scale nan", lambda a: {"softmax_scale": math.nan}, ValueError, "softmax_scale"),
    ("softmax_scale zero", lambda a: {"softmax_scale": 0.0}, ValueError, "softmax_scale"),
    ("softmax_scale negative numpy", lambda a: {"softmax_scale": np.float32(-0.1)}, ValueError, "softmax_scale"),
    ("softmax_scale bool", lambda a: {"softmax_scale": True}, TypeError, "softmax_scale"),
    ("q misaligned", lambda a: {"q": misaligned(a["q"])}, ValueError, "q"),
    ("q stride not a multiple of 8", lambda a: {"q": padded_rows(a["q"])}, ValueError, "q"),
    ("kv_cache misaligned", lambda a: {"kv_cache": misaligned(a["kv_cache"])}, ValueError, "kv_cache"),
    ("kv_cache stride not a multiple of 8", lambda a: {"kv_cache": padded_rows(a["kv_cache"])}, ValueError,
     "kv_cache"),
    ("softmax_scale not a number", lambda a: {"softmax_scale": "0.1"}, TypeError, "softmax_scale"),
    ("causal not a bool", lambda a: {"causal": 1}, TypeError, "causal"),
]


@pytest.mark.parametrize("desc,change,error,argument", ATTENTION_CASES, ids=[c[0] for c in ATTENTION_CASES])
def test_decode_attention_errors_name_the_argument(desc, change, error, argument):
    args = valid()
    args.update(change(args))
    with pytest.raises(error) as info:
        velmar.decode_attention(**args)
    assert str(info.value).startswith(f"{argument}:"), str(info.value)


SEQLENS = torch.tensor([10, 70], dtype=torch.int32)
# (id, arguments of mla_metadata, exception type, argument named)
METADATA_CASES = [
    ("seqlens_k not a tensor", ([10, 70], 1, 16), TypeError, "seqlens_k"),
    ("seqlens_k rank", (SEQLENS[None], 1, 16), ValueError, "seqlens_k"),
    ("seqlens_k empty", (SEQLENS[:0], 1, 16), ValueError, "seqlens_k"),
    ("seqlens_k too many", (torch.ones(C.MAX_BATCH_SIZE + 1, dtype=torch.int32), 1, 16), ValueError, "seqlens_k"),
    ("seqlens_k dtype", (SEQLENS.long(), 1, 16), ValueError, "seqlens_k"),
    ("seqlens_k contiguous", (torch.zeros(4, dtype=torch.int32)[::2], 1, 16), ValueError, "seqlens_k"),
    ("num_query_tokens zero", (SEQLENS, 0, 16), ValueError, "num_query_tokens"),
    ("num_query_tokens float", (SEQLENS, 1.0, 16), TypeError, "num_query_tokens"),
    ("num_heads_q zero", (SEQLENS, 1, 0), ValueError, "num_heads_q"),
    ("num_heads_q not a multiple", (SEQLENS, 1, 16, 3), ValueError, "num_heads_q"),
    ("num_heads_kv zero", (SEQLENS, 1, 16, 0), ValueError, "num_heads_kv"),
    ("num_heads_kv bool", (SEQLENS, 1, 16, True), TypeError, "num_heads_kv"),
]


@pytest.mark.parametrize("desc,args,error,argument", METADATA_CASES, ids=[c[0] for c in METADATA_CASES])
def test_mla_metadata_errors_name_the_argument(desc, args, error, argument):
    with pytest.raises(error) as info:
        velmar.mla_metadata(*args)
    assert str(info.value).startswith(f"{argument}:"), str(info.value)


def test_decode_attention_refuses_a_missing_softmax_scale():
    args = valid()
    del args["softmax_scale"]
    with pytest.raises(TypeError, match="softmax_scale"):
        velmar.decode_attention(**args)


@pytest.mark.parametrize("value", [0.0, -1, math.nan, np.float64(-math.inf)], ids=repr)
def test_a_refused_softmax_scale_is_named_with_its_value(value):
    with pytest.raises(ValueError) as info:
        velmar.decode_attention(**{**valid(), "softmax_scale": value})
    assert str(info.value) == f"softmax_scale: must be finite and positive, got {value!r}"


# Values of other numeric types stand for the Python ones, as in Python.
SCALAR_CASES = [
    ("numpy", dict(softmax_scale=np.float32(0.0625), causal=np.bool_(True)), (np.int64(2), np.int32(16))),
    ("fraction and int", dict(softmax_scale=fractions.Fraction(1, 16), causal=True), (2, 16)),
    ("int scale", dict(softmax_scale=1, causal=np.True_), (np.int16(2), 16)),
]


@pytest.mark.parametrize("desc,kwargs,counts", SCALAR_CASES, ids=[c[0] for c in SCALAR_CASES])
def test_numeric_scalars_are_accepted_as_python_values(desc, kwargs, counts):
    args = valid()
    q = torch.randn(B, 2, H, D, generator=torch.Generator().manual_seed(2)).to(torch.bfloat16)
    metadata = velmar.mla_metadata(args["seqlens_k"], *counts)
    want = velmar.decode_attention(q, args["kv_cache"], args["block_table"], args["seqlens_k"],
                                   velmar.mla_metadata(args["seqlens_k"], 2, 16),
                                   softmax_scale=float(kwargs["softmax_scale"]), causal=bool(kwargs["causal"]))
    got = velmar.decode_attention(q, args["kv_cache"], args["block_table"], args["seqlens_k"], metadata, **kwargs)
    assert all(torch.equal(g, w) for g, w in zip(got, want))


def test_a_valid_call_passes_the_checks():
    out, lse = velmar.decode_attention(**valid())
    assert out.shape == (B, S, H, DV) and out.dtype == torch.bfloat16
    assert lse.shape == (B, H, S) and lse.dtype == torch.float32


# (seqlens, new tokens, query heads, latent heads, dtype, causal, softmax_scale)
MEANING_CASES = [
    ((130, 0, 65), 1, 16, 1, torch.bfloat16, False, 576**-0.5),  # a row without keys
    ((200, 3, 64), 3, 8, 2, torch.float16, True, 0.1),      # heads mapped h // (H / H_kv), causal alignment
    ((1000, 5), 2, 128, 1, torch.bfloat16, True, 0.03),     # split sequence, causal over 2 new tokens
]


@pytest.mark.parametrize("case", MEANING_CASES, ids=[f"L{c[0]}_S{c[1]}_H{c[2]}_Hkv{c[3]}" for c in MEANING_CASES])
def test_documented_meaning_against_float64(case):
    seqlens, new_tokens, heads, heads_kv, dtype, causal, scale = case
    gen = torch.Generator().manual_seed(7)
    pages = [max(1, -(-s // PAGE)) for s in seqlens]
    order = torch.randperm(sum(pages), generator=gen).to(torch.int32)
    block_table = torch.zeros(len(seqlens), max(pages), dtype=torch.int32)
    used = 0
    for b, n in enumerate(pages):
        block_table[b, :n] = order[used:used + n]
        used += n
    kv_cache = torch.randn(sum(pages), PAGE, heads_kv, D, generator=gen).to(dtype)
    q = torch.randn(len(seqlens), new_tokens, heads, D, generator=gen).to(dtype)
    seqlens_k = torch.tensor(seqlens, dtype=torch.int32)
    metadata = velmar.mla_metadata(seqlens_k, new_tokens, heads, heads_kv)
    out, lse = velmar.decode_attention(q, kv_cache, block_table, seqlens_k, metadata, softmax_scale=scale,
                                       causal=causal)
    want = reference(q, kv_cache, block_table, seqlens_k, scale, causal)
    want_out, want_lse = want.out, want.lse
    eps = torch.finfo(dtype).eps
    torch.testing.assert_close(out.double(), want_out, rtol=0, atol=4 * eps)
    torch.testing.assert_close(lse.double(), want_lse, rtol=0, atol=1e-4)
