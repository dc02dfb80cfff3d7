"""The e4m3-cache operator and its route through velmar.decode_attention:
argument errors (API, raw operator, fake kernel), the device-side refusal
of a scale the kernel cannot use, opcheck, and a compiled decode step against eager."""

from __future__ import annotations

import math
import re

import pytest
import torch
from torch.library import opcheck

import velmar
from velmar import _module as C

D, DV, PAGE = C.HEAD_SIZE, C.HEAD_SIZE_V, C.PAGE_SIZE
from conftest import assertion_lines

E4M3 = torch.float8_e4m3fn
B, S, H = 2, 1, 16


def valid() -> dict:
    gen = torch.Generator().manual_seed(0)
    kv_cache = (torch.randn(4, PAGE, 1, D, generator=gen) * 8).to(E4M3)
    seqlens_k = torch.tensor([10, 70], dtype=torch.int32)
    return dict(q=torch.randn(B, S, H, D, generator=gen).to(torch.bfloat16), kv_cache=kv_cache,
                block_table=torch.tensor([[0, 1], [2, 3]], dtype=torch.int32), seqlens_k=seqlens_k,
                metadata=velmar.mla_metadata(seqlens_k, S, H), kv_scale=torch.tensor([0.125]))


def misaligned_cache(a: dict) -> torch.Tensor:
    # Rows 584 codes apart: a multiple of 8 but not of 16 elements.
    wide = torch.zeros(4, PAGE, 1, D + 8, dtype=E4M3)
    return wide[..., :D]


# (id, changes to a valid call, exception type, argument named)
API_CASES = [
    ("e4m3 cache without a scale", lambda a: {"kv_scale": None}, ValueError, "kv_cache"),
    ("scale for a bf16 cache", lambda a: {"kv_cache": a["kv_cache"].to(torch.bfloat16)}, ValueError, "kv_scale"),
    ("scale not a tensor", lambda a: {"kv_scale": 0.125}, TypeError, "kv_scale"),
    ("scale float64", lambda a: {"kv_scale": a["kv_scale"].double()}, ValueError, "kv_scale"),
    ("scale of two elements", lambda a: {"kv_scale": torch.tensor([0.125, 0.5])}, ValueError, "kv_scale"),
    ("scale of no element", lambda a: {"kv_scale": torch.empty(0)}, ValueError, "kv_scale"),
    ("scale on another device", lambda a: {"kv_scale": torch.empty(1, device="meta")}, ValueError, "kv_scale"),
    ("q e4m3", lambda a: {"q": a["q"].to(E4M3)}, ValueError, "q"),
    ("q float32 over an e4m3 cache", lambda a: {"q": a["q"].float()}, ValueError, "q"),
    ("e5m2 cache", lambda a: {"kv_cache": a["kv_cache"].to(torch.float8_e5m2)}, ValueError, "kv_scale"),
    ("cache strides not multiples of 16", lambda a: {"kv_cache": misaligned_cache(a)}, ValueError, "kv_cache"),
]


@pytest.mark.parametrize("desc,change,error,argument", API_CASES, ids=[c[0] for c in API_CASES])
def test_decode_attention_per_tensor_e4m3_errors_name_the_argument(desc, change, error, argument):
    args = valid()
    args.update(change(args))
    q, kv_cache, block_table, seqlens_k, metadata = (args.pop(k) for k in
                                                     ("q", "kv_cache", "block_table", "seqlens_k", "metadata"))
    with pytest.raises(error, match=rf"^{argument}: "):
        velmar.decode_attention(q, kv_cache, block_table, seqlens_k, metadata, softmax_scale=0.04, **args)


def raw_args(a: dict) -> list:
    m = a["metadata"]
    return [a["q"], a["kv_cache"], a["seqlens_k"], a["block_table"], 0.04, False, m.tile_scheduler_metadata,
            m.num_splits, a["kv_scale"]]


# (id, index into the raw argument list, replacement, message)
RAW_CASES = [
    ("bf16 cache", 1, lambda a: a["kv_cache"].to(torch.bfloat16), "kcache must have dtype float8_e4m3fn"),
    ("q e4m3", 0, lambda a: a["q"].to(E4M3), "q must have dtype bfloat16 or float16"),
    ("q float32", 0, lambda a: a["q"].float(), "q must have dtype bfloat16 or float16"),
    ("scale float64", 8, lambda a: a["kv_scale"].double(), "kv_scale must have dtype float32"),
    ("scale of two elements", 8, lambda a: torch.ones(2), "kv_scale must hold exactly one element"),
    ("cache strides not multiples of 16", 1, misaligned_cache, "multiples of 16 elements"),
    ("softmax_scale zero", 4, lambda a: 0.0, "softmax_scale must be a finite positive number in float32"),
]


@pytest.mark.parametrize("desc,index,replace,message", RAW_CASES, ids=[c[0] for c in RAW_CASES])
def test_raw_per_tensor_e4m3_operator_errors(desc, index, replace, message):
    a = valid()
    args = raw_args(a)
    args[index] = replace(a)
    with pytest.raises(RuntimeError, match=re.escape(message)):
        torch.ops.velmar.mha_fwd_kvcache_mla_per_tensor_e4m3(*args)


def test_fake_kernel_refuses_the_softmax_scale_the_operator_refuses():
    from torch._subclasses.fake_tensor import FakeTensorMode

    a = valid()
    args = raw_args(a)
    with FakeTensorMode(allow_non_fake_inputs=True):
        args[0] = torch.empty(B, S, H, D, dtype=torch.bfloat16)
        args[4] = -0.5
        with pytest.raises(RuntimeError, match="softmax_scale must be a finite positive number in float32"):
            torch.ops.velmar.mha_fwd_kvcache_mla_per_tensor_e4m3(*args)
        args[4] = 0.04
        assert torch.ops.velmar.mha_fwd_kvcache_mla_per_tensor_e4m3(*args)[0].shape == (B, S, H, DV)


# Scales the masking cannot use: non-finite, zero, negative, and a positive
# one whose product with softmax_scale underflows to zero in float32.
@pytest.mark.parametrize("value", [math.inf, -math.inf, math.nan, 0.0, -0.125, 1e-44])
def test_unusable_scale_is_refused_on_the_device(faulting_device, value):
    # The host never reads the scale: the attention kernel records the fault,
    # the combine kernel reports it and traps, and as with any device fault
    # the call raises the CUDA error.
    a = valid()
    a["kv_scale"] = torch.tensor([value])
    with pytest.raises(torch.AcceleratorError, match="unspecified launch failure") as info:
        velmar.decode_attention(a["q"], a["kv_cache"], a["block_table"], a["seqlens_k"], a["metadata"],
                                softmax_scale=0.04, kv_scale=a["kv_scale"])
    lines = assertion_lines(str(info.value))
    assert len(lines) == 1, str(info.value)
    assert re.fullmatch(r"Assertion failed \(.*flash_fwd_mla_per_tensor_e4m3_kernel\.h:\d+\): folded_scales_finite_and_positive",
                        lines.pop()), str(info.value)


def test_decode_attention_routes_to_the_per_tensor_e4m3_operator():
    a = valid()
    out, lse = velmar.decode_attention(a["q"], a["kv_cache"], a["block_table"], a["seqlens_k"], a["metadata"],
                                       softmax_scale=0.04, kv_scale=a["kv_scale"])
    raw_out, raw_lse = torch.ops.velmar.mha_fwd_kvcache_mla_per_tensor_e4m3(*raw_args(a))
    assert torch.equal(out, raw_out) and torch.equal(lse, raw_lse)
    assert out.dtype == torch.bfloat16 and out.shape == (B, S, H, DV)


@pytest.mark.parametrize("dtype,causal,new_tokens", [(torch.bfloat16, False, 1), (torch.float16, True, 2)])
def test_opcheck_per_tensor_e4m3_operator(dtype, causal, new_tokens):
    gen = torch.Generator().manual_seed(3)
    seqlens_k = torch.tensor([1000, 0, 130], dtype=torch.int32)
    kv_cache = (torch.randn(48, PAGE, 2, D, generator=gen) * 8).to(E4M3)
    block_table = torch.randperm(48, generator=gen).to(torch.int32).view(3, 16)  # 16 blocks of 1000 keys
    q = torch.randn(3, new_tokens, 32, D, generator=gen).to(dtype)
    tsm, num_splits = velmar.ops.get_mla_metadata(seqlens_k, new_tokens * 16, 2)
    args = (q, kv_cache, seqlens_k, block_table, 0.04, causal, tsm, num_splits, torch.tensor([0.5]))
    # opcheck's schema check compares inputs with arithmetic the CPU lacks for
    # e4m3 tensors; what it checks (no input written, no result aliasing an
    # input) is checked here on the bytes instead.
    op = torch.ops.velmar.mha_fwd_kvcache_mla_per_tensor_e4m3.default
    assert not op._schema.is_mutable
    tensors = [a for a in args if isinstance(a, torch.Tensor)]
    before = [t.clone() for t in tensors]
    results = op(*args)
    for t, b in zip(tensors, before):
        assert torch.equal(t.view(torch.uint8) if t.dtype == E4M3 else t, b.view(torch.uint8) if b.dtype == E4M3 else b)
        assert all(r.untyped_storage().data_ptr() != t.untyped_storage().data_ptr() for r in results)
    opcheck(op, args, test_utils=("test_autograd_registration", "test_faketensor", "test_aot_dispatch_dynamic"))


def test_compiled_per_tensor_e4m3_decode_step_equals_eager():
    def step(q, kv_cache, block_table, seqlens_k, kv_scale):
        metadata = velmar.mla_metadata(seqlens_k, q.shape[1], q.shape[2])
        return velmar.decode_attention(q, kv_cache, block_table, seqlens_k, metadata, softmax_scale=0.04,
                                       causal=True, kv_scale=kv_scale)

    torch._dynamo.reset()
    compiled = torch.compile(step, fullgraph=True)
    gen = torch.Generator().manual_seed(4)
    kv_cache = (torch.randn(40, PAGE, 1, D, generator=gen) * 8).to(E4M3)
    block_table = torch.randperm(40, generator=gen).to(torch.int32).view(2, 20)
    q = torch.randn(2, 2, 64, D, generator=gen).to(torch.bfloat16)
    # The scale is a tensor argument, not a constant of the graph: a second
    # value reuses the compiled step.
    for lens, scale in (((1200, 77), 0.25), ((5, 1270), 0.03)):
        seqlens_k = torch.tensor(lens, dtype=torch.int32)
        kv_scale = torch.tensor([scale])
        want = step(q, kv_cache, block_table, seqlens_k, kv_scale)
        got = compiled(q, kv_cache, block_table, seqlens_k, kv_scale)
        assert torch.equal(got[0], want[0]) and torch.equal(got[1], want[1]), lens
