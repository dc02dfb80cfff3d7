"""Every argument error of velmar.mla_metadata and velmar.decode_attention is
the documented TypeError or ValueError whose message starts with the
argument's name: eagerly and in graphs compiled with fullgraph=True, static
and dynamic, where the error is raised when the graph runs.

One table, run in every mode; the rows of test_api's eager tables run
compiled here too. The compiled functions are shared by all rows (each row
recompiles them for its inputs), with the recompile limit raised and a hit
of it an error, so that no row silently runs eagerly."""

from __future__ import annotations

import math

import pytest
import torch

import test_api
import velmar
from velmar import _ops
from velmar import _module as C

D, DV, PAGE = C.HEAD_SIZE, C.HEAD_SIZE_V, C.PAGE_SIZE

E4M3 = torch.float8_e4m3fn
B, S, H = 2, 1, 16


def valid() -> dict:
    gen = torch.Generator().manual_seed(0)
    seqlens_k = torch.tensor([10, 70], dtype=torch.int32)
    metadata = velmar.mla_metadata(seqlens_k, S, H)
    return dict(q=torch.randn(B, S, H, D, generator=gen).to(torch.bfloat16),
                kv_cache=torch.randn(4, PAGE, 1, D, generator=gen).to(torch.bfloat16),
                block_table=torch.tensor([[0, 1], [2, 3]], dtype=torch.int32), seqlens_k=seqlens_k,
                metadata=metadata, softmax_scale=0.05, causal=False, kv_scale=None)


def e4m3(a: dict, **changes) -> dict:
    return {"kv_cache": (a["kv_cache"].float() * 8).to(E4M3), "kv_scale": torch.tensor([0.125]), **changes}


def attention(q, kv_cache, block_table, seqlens_k, metadata, softmax_scale, causal, kv_scale):
    return velmar.decode_attention(q, kv_cache, block_table, seqlens_k, metadata, softmax_scale=softmax_scale,
                                   causal=causal, kv_scale=kv_scale)


def metadata(seqlens_k, num_query_tokens, num_heads_q, num_heads_kv=1):
    m = velmar.mla_metadata(seqlens_k, num_query_tokens, num_heads_q, num_heads_kv)
    return m.tile_scheduler_metadata, m.num_splits


def call_attention(fn, a: dict):
    return fn(a["q"], a["kv_cache"], a["block_table"], a["seqlens_k"], a["metadata"], a["softmax_scale"],
              a["causal"], a["kv_scale"])


SEQLENS = torch.tensor([10, 70], dtype=torch.int32)
SM_COUNT = _ops.device_sm_count(SEQLENS.device)

# (id, changes to a valid decode_attention call, exception type, argument named)
ATTENTION_CASES = [
    ("softmax_scale 0 in float32", lambda a: {"softmax_scale": 1e-46}, ValueError, "softmax_scale"),
    ("softmax_scale inf in float32", lambda a: {"softmax_scale": 1e39}, ValueError, "softmax_scale"),
    ("softmax_scale x log2(e) inf in float32", lambda a: {"softmax_scale": 3e38}, ValueError, "softmax_scale"),
    ("softmax_scale beyond float64", lambda a: {"softmax_scale": 10**400}, ValueError, "softmax_scale"),
    ("softmax_scale negative", lambda a: {"softmax_scale": -1.0}, ValueError, "softmax_scale"),
    ("softmax_scale inf", lambda a: {"softmax_scale": math.inf}, ValueError, "softmax_scale"),
    ("softmax_scale nan", lambda a: {"softmax_scale": math.nan}, ValueError, "softmax_scale"),
    ("softmax_scale a string", lambda a: {"softmax_scale": "0.1"}, TypeError, "softmax_scale"),
    ("causal not a bool", lambda a: {"causal": 1}, TypeError, "causal"),
    ("seqlens_k int64", lambda a: {"seqlens_k": a["seqlens_k"].long()}, ValueError, "seqlens_k"),
    ("kv_cache of 2^31 pages", lambda a: {"kv_cache": a["kv_cache"][:1].expand(2**31, PAGE, 1, D)}, ValueError,
     "kv_cache"),
    ("q requires grad", lambda a: {"q": a["q"].clone().requires_grad_()}, ValueError, "q"),
    ("kv_cache requires grad", lambda a: {"kv_cache": a["kv_cache"].clone().requires_grad_()}, ValueError,
     "kv_cache"),
    # The e4m3 path.
    ("e4m3 cache without kv_scale", lambda a: e4m3(a, kv_scale=None), ValueError, "kv_cache"),
    ("kv_scale for a bf16 cache", lambda a: {"kv_scale": torch.tensor([0.125])}, ValueError, "kv_scale"),
    ("kv_scale float64", lambda a: e4m3(a, kv_scale=torch.tensor([0.125], dtype=torch.float64)), ValueError,
     "kv_scale"),
    ("kv_scale of two elements", lambda a: e4m3(a, kv_scale=torch.tensor([0.125, 0.5])), ValueError, "kv_scale"),
    ("kv_scale not a tensor", lambda a: e4m3(a, kv_scale=0.125), TypeError, "kv_scale"),
    ("kv_scale requires grad", lambda a: e4m3(a, kv_scale=torch.tensor([0.125], requires_grad=True)), ValueError,
     "kv_scale"),
    ("e4m3 cache strides not multiples of 16",
     lambda a: e4m3(a, kv_cache=torch.zeros(4, PAGE, 1, D + 8, dtype=E4M3)[..., :D]), ValueError, "kv_cache"),
    ("q float32 over an e4m3 cache", lambda a: e4m3(a, q=a["q"].float()), ValueError, "q"),
    ("e4m3 softmax_scale 0 in float32", lambda a: e4m3(a, softmax_scale=1e-46), ValueError, "softmax_scale"),
    ("e4m3 seqlens_k int64", lambda a: e4m3(a, seqlens_k=a["seqlens_k"].long()), ValueError, "seqlens_k"),
    ("e4m3 block_table int64", lambda a: e4m3(a, block_table=a["block_table"].long()), ValueError, "block_table"),
]

# (id, arguments of mla_metadata, exception type, argument named)
METADATA_CASES = [
    ("num_heads_q 2^31", (SEQLENS, 1, 2**31, 1), ValueError, "num_heads_q"),
    ("num_heads_q 2^64", (SEQLENS, 1, 2**64, 1), ValueError, "num_heads_q"),
    ("num_query_tokens 2^31", (SEQLENS, 2**31, 16, 1), ValueError, "num_query_tokens"),
    ("num_heads_kv 2^31", (SEQLENS, 1, 2**31, 2**31), ValueError, "num_heads_kv"),
    ("num_heads_kv 2^64", (SEQLENS, 1, 16, 2**64), ValueError, "num_heads_kv"),
    ("rows per KV head beyond 32 bits", (SEQLENS, 2**16, 2**16, 1), ValueError, "num_query_tokens"),
    ("num_heads_q alone beyond the row limit", (SEQLENS, 1, 2**31 - 1, 1), ValueError, "num_heads_q"),
    ("more KV heads than SM parts", (SEQLENS, 1, SM_COUNT + 1, SM_COUNT + 1), ValueError, "num_heads_kv"),
    ("seqlens_k int64", (SEQLENS.long(), 1, 16, 1), ValueError, "seqlens_k"),
    ("seqlens_k not a tensor", ([10, 70], 1, 16, 1), TypeError, "seqlens_k"),
    ("num_query_tokens negative", (SEQLENS, -3, 16, 1), ValueError, "num_query_tokens"),
    ("num_heads_q a float", (SEQLENS, 1, 16.0, 1), TypeError, "num_heads_q"),
]

MODES = ["eager", "static", "dynamic"]
COMPILED = ["static", "dynamic"]


@pytest.fixture(scope="module")
def compiled():
    torch._dynamo.reset()
    with torch._dynamo.config.patch(recompile_limit=1000, accumulated_recompile_limit=10000,
                                    fail_on_recompile_limit_hit=True):
        yield {mode: (torch.compile(attention, fullgraph=True, dynamic=mode == "dynamic"),
                      torch.compile(metadata, fullgraph=True, dynamic=mode == "dynamic"))
               for mode in COMPILED}
    torch._dynamo.reset()


def functions(compiled, mode):
    return (attention, metadata) if mode == "eager" else compiled[mode]


def attention_params(cases, modes):
    return [pytest.param(mode, *c[1:], id=f"{mode}-{c[0]}") for c in cases for mode in modes]


@pytest.mark.parametrize("mode,change,error,argument",
                         attention_params(ATTENTION_CASES, MODES) + attention_params(
                             # numpy scalars are traced as arrays: not the Python numbers they are eagerly
                             [c for c in test_api.ATTENTION_CASES if "numpy" not in c[0]], COMPILED))
def test_attention_argument_errors(compiled, mode, change, error, argument):
    a = valid()
    a.update(change(a))
    with pytest.raises(error) as info:
        call_attention(functions(compiled, mode)[0], a)
    assert type(info.value) is error and str(info.value).startswith(f"{argument}: "), repr(info.value)


@pytest.mark.parametrize("mode,args,error,argument",
                         attention_params(METADATA_CASES, MODES) + attention_params(test_api.METADATA_CASES,
                                                                                    COMPILED))
def test_metadata_argument_errors(compiled, mode, args, error, argument):
    with pytest.raises(error) as info:
        functions(compiled, mode)[1](*args)
    assert type(info.value) is error and str(info.value).startswith(f"{argument}: "), repr(info.value)


@pytest.mark.parametrize("mode", COMPILED)
def test_compiled_functions_still_run_valid_calls(compiled, mode):
    # After every refused row, valid arguments get the eager results.
    a = valid()
    want = call_attention(attention, a)
    got = call_attention(compiled[mode][0], a)
    assert all(torch.equal(g, w) for g, w in zip(got, want))
    assert all(torch.equal(g, w) for g, w in zip(compiled[mode][1](SEQLENS, S, H, 1), metadata(SEQLENS, S, H, 1)))


def test_no_backward_pass_under_grad_mode_only(compiled):
    # Under no_grad the same inputs run: only a graph that would need a
    # backward pass is refused.
    a = valid()
    q = a["q"].clone().requires_grad_()
    with torch.no_grad():
        out, _ = velmar.decode_attention(q, a["kv_cache"], a["block_table"], a["seqlens_k"], a["metadata"],
                                         softmax_scale=0.05)
    assert torch.equal(out, velmar.decode_attention(a["q"], a["kv_cache"], a["block_table"], a["seqlens_k"],
                                                    a["metadata"], softmax_scale=0.05)[0])
