"""Every argument rule of the host operators, paired with the Python API's
check of the same rule and with the fake kernel's.

RULES holds one row per rule: a change to a valid call of one operator, the
message the raw operator refuses it with, the error the API raises for it
(None where the API has no way to pass that input), and whether the raw
operator's fake kernel refuses it too, with the same message. Each row runs
through the raw operator, its fake kernel (FakeTensor tracing), the eager API
and, where the API names its errors in compiled graphs, the compiled API.

The scans at the end read the check sites of the C++ host operators, of the
Python API and of the fake kernels, and fail, naming the site, for a check no
row exercises: a rule added or changed on one side alone fails here.

The precedence of the attention operator's checks is in
test_attention_errors.py, whose rows the scan counts as well.
"""

from __future__ import annotations

import ast
import dataclasses
import fractions
import functools
import math
import re
from collections.abc import Callable
from pathlib import Path

import pytest
import torch
from torch._subclasses.fake_tensor import FakeTensorMode

import test_attention_errors
import velmar
import velmar.pages  # noqa: F401  (the small-page operator's fake kernel)
from conftest import ON_GPU, ROOT
from velmar import _module as C

BF16, FP16, FP32, E4M3, U8 = torch.bfloat16, torch.float16, torch.float32, torch.float8_e4m3fn, torch.uint8
I32, I64 = torch.int32, torch.int64
D, DV, PAGE, TILED = C.HEAD_SIZE, C.HEAD_SIZE_V, C.PAGE_SIZE, C.PER_TILE_ROW_BYTES
ROPE, META_INTS, MAX_BATCH, MAX_PARTS = C.ROPE_SIZE, C.METADATA_INTS, C.MAX_BATCH_SIZE, C.MAX_SM_PARTS
INT_MAX = 2**31 - 1
MAX_ROWS = INT_MAX - (C.BLOCK_M - 1)
B, S, H = 2, 1, 16
SCALE = 0.05
ONE_DEVICE = "all tensor arguments must be on one device"
NOTE = "  (Could this error message be improved?  If so, please report an enhancement request to PyTorch.)"


def tensors(*shape_dtype):
    return torch.zeros(*shape_dtype[:-1], dtype=shape_dtype[-1])


def strided_last(t: torch.Tensor) -> torch.Tensor:
    """The same values with last stride 2."""
    wide = torch.zeros(*t.shape[:-1], 2 * t.shape[-1], dtype=t.dtype)
    wide[..., ::2] = t
    return wide[..., ::2]


def misaligned(t: torch.Tensor) -> torch.Tensor:
    """The same values one element past a 16-byte boundary."""
    return torch.zeros(t.numel() + 1, dtype=t.dtype)[1:].view(t.shape).copy_(t)


def padded(t: torch.Tensor, extra: int) -> torch.Tensor:
    """The same values in rows `extra` elements longer."""
    return torch.zeros(*t.shape[:-1], t.shape[-1] + extra, dtype=t.dtype)[..., :t.shape[-1]].copy_(t)


def meta(t: torch.Tensor) -> torch.Tensor:
    return t.to("meta")


# ---- the operators: a valid call, the raw operator, the API -----------------------

def _lens():
    return torch.tensor([10, 70], dtype=I32)


def _metadata(rows=H, heads_k=1):
    return velmar.ops.get_mla_metadata(_lens(), rows, heads_k)


def _dense(cache_dtype=BF16):
    gen = torch.Generator().manual_seed(0)
    tsm, ns = _metadata()
    kv = torch.randn(4, PAGE, 1, D, generator=gen)
    a = dict(q=torch.randn(B, S, H, D, generator=gen).to(BF16), kv_cache=kv.to(cache_dtype),
             block_table=torch.tensor([[0, 1], [2, 3]], dtype=I32), seqlens_k=_lens(), tsm=tsm, num_splits=ns,
             softmax_scale=SCALE, causal=False)
    if cache_dtype == E4M3:
        a["kv_scale"] = torch.tensor([0.125])
    return a


def _md(a):
    return velmar.MlaMetadata(a["tsm"], a["num_splits"])


def _out_buffers(a):
    q = a["q"]
    a.update(q_pe=None, out=torch.empty(B, S, H, DV, dtype=q.dtype), lse=torch.empty(B, H, S),
             workspace=velmar.decode_workspace(q, a["kv_cache"], _md(a)), kv_scale=None)
    return a


def _sparse(cache="bf16"):
    gen = torch.Generator().manual_seed(1)
    indices = torch.randint(0, 4 * PAGE, (B, S, 20), generator=gen, dtype=I32)
    tsm, ns = torch.ops.velmar.sparse_mla_metadata(indices, H)
    kv = torch.zeros(4, PAGE, 1, TILED, dtype=U8) if cache == "per-tile" else torch.randn(4, PAGE, 1, D).to(BF16)
    return dict(q=torch.randn(B, S, H, D, generator=gen).to(BF16), kv_cache=kv, indices=indices, tsm=tsm,
                num_splits=ns, softmax_scale=SCALE)


def _per_tile():
    a = _dense()
    a["kv_cache"] = torch.zeros(4, PAGE, 1, TILED, dtype=U8)
    return a


SMALL = 16  # tokens per page of the small-page calls


def _small_pages(cache_dtype=BF16):
    # Pages 1..5 hold the 70 keys of sequence 1, page 0 the 10 of sequence 0.
    a = _dense()
    a.update(block_table=torch.tensor([[0, 0, 0, 0, 0], [1, 2, 3, 4, 5]], dtype=I32), kv_scale=None)
    a["kv_cache"] = torch.zeros(6, SMALL, 1, TILED, dtype=U8) if cache_dtype == U8 else \
        torch.randn(6, SMALL, 1, D, generator=torch.Generator().manual_seed(2)).to(cache_dtype)
    return a


def _raw_small_pages(a):
    return torch.ops.velmar.mha_fwd_kvcache_mla_small_pages(a["q"], a["kv_cache"], a["seqlens_k"], a["block_table"],
                                                            a["softmax_scale"], a["causal"], a["tsm"],
                                                            a["num_splits"], a["kv_scale"])


def _sparse_e4m3():
    a = _sparse()
    a.update(kv_cache=a["kv_cache"].to(E4M3), kv_scale=torch.tensor([0.125]))
    return a


def _append():
    return dict(kv_cache=torch.zeros(4, PAGE, 1, D, dtype=BF16), slot_mapping=torch.tensor([0, 65, -1]),
                kv_c=torch.ones(3, DV), k_pe=torch.ones(3, ROPE), kv_scale=None)


def _merge(out=False):
    a = dict(out_a=torch.zeros(B, 3, H, 64, dtype=BF16), lse_a=torch.zeros(B, H, 3),
             out_b=torch.zeros(B, 3, H, 64, dtype=BF16), lse_b=torch.zeros(B, H, 3))
    if out:
        a.update(out=torch.empty(B, 3, H, 64, dtype=BF16), lse=torch.empty(B, H, 3))
    return a


def _metadata_args():
    return dict(seqlens_k=_lens(), num_query_tokens=S, num_heads_q=H, num_heads_kv=1)


def _raw_metadata(a):
    heads_k = a["num_heads_kv"]
    rows = a["rows"] if "rows" in a else a["num_query_tokens"] * a["num_heads_q"] // heads_k if heads_k else \
        a["num_heads_q"]
    return velmar.ops.get_mla_metadata(a["seqlens_k"], rows, heads_k)


def _raw_attention(a):
    kv = a["kv_cache"]
    vcache = a.get("vcache", kv[..., :DV] if isinstance(kv, torch.Tensor) and kv.dim() == 4 else kv)
    return velmar.ops.mha_fwd_kvcache_mla(a["q"], kv, vcache, a.get("head_size_v", DV), a["seqlens_k"],
                                          a["block_table"], a["softmax_scale"], a["causal"], a["tsm"],
                                          a["num_splits"], 0)


def _api_attention(a):
    return velmar.decode_attention(a["q"], a["kv_cache"], a["block_table"], a["seqlens_k"], a.get("metadata", _md(a)),
                                   softmax_scale=a["softmax_scale"], causal=a["causal"], kv_scale=a.get("kv_scale"))


def _raw_per_tensor_e4m3(a):
    return torch.ops.velmar.mha_fwd_kvcache_mla_per_tensor_e4m3(a["q"], a["kv_cache"], a["seqlens_k"], a["block_table"],
                                                    a["softmax_scale"], a["causal"], a["tsm"], a["num_splits"],
                                                    a["kv_scale"])


def _raw_out(a):
    return torch.ops.velmar.decode_attention_out(a["q"], a["q_pe"], a["kv_cache"], a["seqlens_k"], a["block_table"],
                                                 a["softmax_scale"], a["causal"], a["tsm"], a["num_splits"],
                                                 a["kv_scale"], a["out"], a["lse"], a["workspace"])


def _api_out(a):
    q = a["q"] if a["q_pe"] is None else (a["q"], a["q_pe"])
    return velmar.decode_attention(q, a["kv_cache"], a["block_table"], a["seqlens_k"], _md(a),
                                   softmax_scale=a["softmax_scale"], causal=a["causal"], kv_scale=a["kv_scale"],
                                   out=a["out"], lse=a["lse"], workspace=a["workspace"])


@dataclasses.dataclass(frozen=True)
class Op:
    valid: Callable[[], dict]
    raw: Callable[[dict], object]
    api: Callable[[dict], object]
    source: str         # the C++ file of the host operator's checks
    compiled: bool      # the compiled API raises the API's named errors


OPS = {
    "metadata": Op(_metadata_args, _raw_metadata,
                   lambda a: velmar.mla_metadata(a["seqlens_k"], a["num_query_tokens"], a["num_heads_q"],
                                                 a["num_heads_kv"]), "velmar_api.cu", True),
    # The functional operator compiled graphs hold: its arguments are the raw operator's and the device's count.
    "metadata-op": Op(lambda: dict(seqlens_k=_lens(), rows=H, num_heads_kv=1), _raw_metadata,
                      lambda a: torch.ops.velmar.mla_metadata(a["seqlens_k"], a["rows"], a["num_heads_kv"],
                                                              C.device_sm_count()), "velmar_api.cu", False),
    "attention": Op(_dense, _raw_attention, _api_attention, "velmar_api.cu", True),
    "attention-e4m3": Op(lambda: _dense(E4M3), _raw_per_tensor_e4m3, _api_attention, "velmar_api.cu", True),
    "attention-out": Op(lambda: _out_buffers(_dense()), _raw_out, _api_out, "velmar_api.cu", True),
    # The buffer operator over 16-token pages, and over the per-tile-scaled cache (pages of 64 tokens).
    "attention-out-small-pages": Op(lambda: _out_buffers(_small_pages()), _raw_out, _api_out, "velmar_api.cu", True),
    "attention-out-per-tile": Op(lambda: _out_buffers(_per_tile()), _raw_out, _api_out, "velmar_api.cu", True),
    "sparse-metadata": Op(lambda: dict(indices=_sparse()["indices"], num_heads_q=H, num_heads_k=1),
                          lambda a: torch.ops.velmar.sparse_mla_metadata(a["indices"], a["num_heads_q"],
                                                                         a["num_heads_k"]),
                          lambda a: velmar.sparse_metadata(a["indices"], a["num_heads_q"],
                                                           num_heads_k=a["num_heads_k"]), "velmar_sparse_api.cu",
                          True),
    "sparse": Op(_sparse,
                 lambda a: torch.ops.velmar.sparse_decode_mla(a["q"], a["kv_cache"], a["indices"], a["tsm"],
                                                              a["num_splits"], a["softmax_scale"]),
                 lambda a: velmar.sparse_decode_attention(a["q"], a["kv_cache"], a["indices"],
                                                          a.get("metadata", _md(a)), softmax_scale=a["softmax_scale"],
                                                          kv_scale=a.get("kv_scale")),
                 "velmar_sparse_api.cu", True),
    "sparse-e4m3": Op(_sparse_e4m3,
                      lambda a: torch.ops.velmar.sparse_decode_mla_per_tensor_e4m3(
                          a["q"], a["kv_cache"], a["indices"], a["tsm"], a["num_splits"], a["softmax_scale"],
                          a["kv_scale"]),
                      lambda a: velmar.sparse_decode_attention(a["q"], a["kv_cache"], a["indices"], _md(a),
                                                               softmax_scale=a["softmax_scale"],
                                                               kv_scale=a["kv_scale"]),
                      "velmar_sparse_api.cu", True),
    "small-pages": Op(_small_pages, _raw_small_pages, _api_attention, "velmar_api.cu", True),
    # The same operator over the per-tile-scaled cache, whose checks are the per-tile operator's.
    "small-pages-per-tile": Op(lambda: _small_pages(U8), _raw_small_pages, _api_attention, "velmar_sparse_api.cu",
                               True),
    "per-tile": Op(_per_tile,
                   lambda a: torch.ops.velmar.mha_fwd_kvcache_mla_per_tile(
                       a["q"], a["kv_cache"], a["seqlens_k"], a["block_table"], a["softmax_scale"], a["causal"],
                       a["tsm"], a["num_splits"]),
                   _api_attention, "velmar_sparse_api.cu", True),
    "append": Op(_append,
                 lambda a: torch.ops.velmar.append_kv_cache(a["kv_cache"], a["slot_mapping"], a["kv_c"], a["k_pe"],
                                                            a["kv_scale"]),
                 lambda a: velmar.append_kv_cache(a["kv_cache"], a["slot_mapping"], a["kv_c"], a["k_pe"],
                                                  kv_scale=a["kv_scale"]), "append_kv_cache.cu", True),
    "merge": Op(_merge,
                lambda a: torch.ops.velmar.merge_attention_states(a["out_a"], a["lse_a"], a["out_b"], a["lse_b"]),
                lambda a: velmar.merge_attention_states(a["out_a"], a["lse_a"], a["out_b"], a["lse_b"]),
                "merge_attention_states.cu", True),
    "merge-out": Op(lambda: _merge(out=True),
                    lambda a: torch.ops.velmar.merge_attention_states_out(a["out_a"], a["lse_a"], a["out_b"],
                                                                          a["lse_b"], a["out"], a["lse"]),
                    lambda a: velmar.merge_attention_states(a["out_a"], a["lse_a"], a["out_b"], a["lse_b"],
                                                            out=a["out"], lse=a["lse"]),
                    "merge_attention_states.cu", True),
}


@dataclasses.dataclass(frozen=True)
class Rule:
    id: str
    op: str
    change: Callable[[dict], dict]
    # The raw operator's message (the start of it), TypeError where its schema
    # refuses the value, or None where the rule is the API's alone.
    raw: str | type | None
    # (type, start of the message) of the API's error; None where the API
    # cannot pass the input (an argument only the raw operator has).
    api: tuple[type, str] | None = None
    # The fake kernel refuses it too, with the raw operator's message.
    fake: bool = False
    # CUDA devices the row needs: a device rule exists on the GPU build only
    # (on the emulated device every tensor reaching a host operator is a CPU
    # tensor; a meta tensor goes to the fake kernel), some need two GPUs.
    gpus: int = 0
    # Run by the compiled API too: not for values dynamo cannot trace (a
    # Fraction).
    compiled: bool = True


V = ValueError
T = TypeError


def on_cpu(name):
    return lambda a: {name: a[name].cpu()}


RULES = [
    # ---- get_mla_metadata / velmar.mla_metadata
    Rule("seqlens_k on the host", "metadata", on_cpu("seqlens_k"), "seqlens_k must be on CUDA",
         (V, "seqlens_k: is on cpu"), gpus=1),
    Rule("seqlens_k not contiguous", "metadata", lambda a: {"seqlens_k": tensors(4, I32)[::2]},
         "Expected seqlens_k.is_contiguous() to be true, but got false." + NOTE,
         (V, "seqlens_k: must be contiguous"), fake=True),
    Rule("seqlens_k int64", "metadata", lambda a: {"seqlens_k": a["seqlens_k"].long()},
         "Expected seqlens_k.dtype() == torch::kInt32 to be true, but got false." + NOTE,
         (V, "seqlens_k: expected dtype torch.int32, got torch.int64"), fake=True),
    Rule("seqlens_k [1, 0]", "metadata", lambda a: {"seqlens_k": tensors(1, 0, I32)},
         "seqlens_k must hold size(0) = 1 key lengths, got 0 elements",
         (V, "seqlens_k: expected one key length per sequence [B], got 2 dimensions"), fake=True),
    Rule("num_heads_kv 0", "metadata", lambda a: {"num_heads_kv": 0}, "num_heads_k must be at least 1, got 0",
         (V, "num_heads_kv: must be at least 1, got 0"), fake=True),
    Rule("num_heads_q 0", "metadata", lambda a: {"num_heads_q": 0},
         f"num_heads_per_head_k must be between 1 and {MAX_ROWS}, got 0", (V, "num_heads_q: must be at least 1, got 0"),
         fake=True),
    Rule("rows per KV head beyond the row limit", "metadata", lambda a: {"num_heads_q": INT_MAX},
         f"num_heads_per_head_k must be between 1 and {MAX_ROWS}, got {INT_MAX}",
         (V, f"num_heads_q: num_query_tokens x num_heads_q / num_heads_kv = {INT_MAX} query rows per KV head exceed "
             f"the limit {MAX_ROWS}"), fake=True),
    Rule("no sequence", "metadata", lambda a: {"seqlens_k": a["seqlens_k"][:0]},
         "seqlens_k must hold at least one sequence", (V, f"seqlens_k: expected 1 to {MAX_BATCH} sequences, got 0"),
         fake=True),
    Rule("too many sequences", "metadata", lambda a: {"seqlens_k": torch.ones(MAX_BATCH + 1, dtype=I32)},
         f"batch size must be at most {MAX_BATCH}, got {MAX_BATCH + 1}",
         (V, f"seqlens_k: expected 1 to {MAX_BATCH} sequences, got {MAX_BATCH + 1}"), fake=True),
    Rule("no SM part left", "metadata",
         lambda a: {"num_heads_q": C.device_sm_count() + 1, "num_heads_kv": C.device_sm_count() + 1},
         f"num_heads_k ({C.device_sm_count() + 1}) x row tiles per head (1) exceed the multiprocessor count "
         f"({C.device_sm_count()}): no SM part is left for the work partition",
         (V, f"num_heads_kv: {C.device_sm_count() + 1} KV heads x 1 row tiles per head exceed the "
             f"{C.device_sm_count()} multiprocessors of cpu: no SM part is left"), fake=True),
    Rule("seqlens_k not a tensor", "metadata", lambda a: {"seqlens_k": [10, 70]}, T,
         (T, "seqlens_k: expected a torch.Tensor, got list")),
    Rule("num_query_tokens 0", "metadata", lambda a: {"num_query_tokens": 0, "rows": H}, None,
         (V, "num_query_tokens: must be at least 1, got 0")),
    Rule("num_heads_kv beyond 32 bits", "metadata", lambda a: {"num_heads_kv": 2**31, "rows": H}, None,
         (V, "num_heads_kv: must be at most 2147483647 (a 32-bit int on the device), got 2147483648")),
    Rule("num_heads_q not a multiple of num_heads_kv", "metadata", lambda a: {"num_heads_kv": 3, "rows": 5}, None,
         (V, "num_heads_q: must be a positive multiple of num_heads_kv (3), got 16")),
    Rule("num_heads_q a float", "metadata", lambda a: {"num_heads_q": 16.0, "rows": H}, None,
         (T, "num_heads_q: expected an int, got float")),

    Rule("seqlens_k of no dimension", "metadata-op", lambda a: {"seqlens_k": torch.tensor(5, dtype=I32)}, IndexError,
         (V, "seqlens_k: expected one key length per sequence [B], got shape ()")),
    Rule("seqlens_k on the host", "metadata-op", on_cpu("seqlens_k"), "seqlens_k must be on CUDA",
         (V, "seqlens_k: is on cpu; the loaded backend works on cuda tensors"), gpus=1),
    Rule("softmax_scale beyond float64 as a fraction", "attention",
         lambda a: {"softmax_scale": fractions.Fraction(10**400)}, T,
         (V, "softmax_scale: must be a finite positive number in float32, got a number beyond float64"), compiled=False),
    Rule("vcache on the host", "attention", lambda a: {"vcache": a["kv_cache"][..., :DV].cpu()}, "vcache must be on CUDA",
         gpus=1),
    Rule("kv_scale on the host", "attention-e4m3", on_cpu("kv_scale"), "kv_scale must be on the device of q (",
         (V, "kv_scale: is on cpu"), gpus=1),
    Rule("q_pe on another GPU", "attention-out",
         lambda a: {"q": a["q"][..., :DV], "q_pe": a["q"][..., DV:].to("cuda:1")}, "q_pe must be on the device of q_nope",
         (V, "q: q_pe is on cuda:1"), gpus=2),
    Rule("out on the host", "attention-out", on_cpu("out"), "out must be on the device of q", (V, "out: is on cpu"),
         gpus=1),
    Rule("lse on the host", "attention-out", on_cpu("lse"), "lse must be on the device of q", (V, "lse: is on cpu"),
         gpus=1),
    Rule("workspace on the host", "attention-out", on_cpu("workspace"), "workspace must be on the device of q",
         (V, "workspace: is on cpu"), gpus=1),
    Rule("float32 query pair", "attention-out",
         lambda a: {"q": a["q"][..., :DV].float(), "q_pe": a["q"][..., DV:].float(), "out": torch.empty(B, S, H, DV)},
         "query and key must have the same dtype", (V, "q: q_nope must be bfloat16 or float16, got torch.float32")),
    Rule("kv_cache on meta", "sparse", lambda a: {"kv_cache": meta(a["kv_cache"])}, ONE_DEVICE,
         (V, "kv_cache: is on meta, q is on cpu"), fake=True),
    Rule("indices rank", "sparse", lambda a: {"indices": a["indices"][0]},
         "indices must have shape (batch_size, seqlen_q, topk)", (V, "indices: expected [B, S, k], got shape "),
         fake=True),

    Rule("q on meta", "attention", lambda a: {"q": meta(a["q"])}, ONE_DEVICE,
         (V, "q: is on meta; the loaded backend works on cpu tensors"), fake=True),
    Rule("metadata on meta", "attention", lambda a: {"tsm": meta(a["tsm"])}, ONE_DEVICE,
         (V, "metadata: is on meta, q is on cpu"), fake=True),
    Rule("metadata on meta", "sparse", lambda a: {"tsm": meta(a["tsm"])}, ONE_DEVICE,
         (V, "metadata: is on meta, q is on cpu"), fake=True),
    Rule("out_a on meta", "merge", lambda a: {"out_a": meta(a["out_a"])}, ONE_DEVICE,
         (V, "out_a: is on meta; the loaded backend works on cpu tensors"), fake=True),
    Rule("lse_b on meta", "merge", lambda a: {"lse_b": meta(a["lse_b"])}, ONE_DEVICE,
         (V, "lse_b: is on meta, out_a is on cpu"), fake=True),
    Rule("kv_cache on meta", "append", lambda a: {"kv_cache": meta(a["kv_cache"])}, ONE_DEVICE,
         (V, "kv_cache: is on meta; the loaded backend works on cpu tensors"), fake=True),

    Rule("kv_cache on meta", "per-tile", lambda a: {"kv_cache": meta(a["kv_cache"])}, ONE_DEVICE,
         (V, "kv_cache: is on meta, q is on cpu"), fake=True),

    # ---- mha_fwd_kvcache_mla / velmar.decode_attention (16-bit cache)
    Rule("q on the host", "attention", on_cpu("q"), "q must be on CUDA", (V, "q: is on cpu"), gpus=1),
    Rule("kv_cache on the host", "attention", on_cpu("kv_cache"), "kcache must be on CUDA", (V, "kv_cache: is on cpu"),
         gpus=1),
    Rule("block_table on the host", "attention", on_cpu("block_table"), "block_table must be on CUDA",
         (V, "block_table: is on cpu"), gpus=1),
    Rule("seqlens_k on the host", "attention", on_cpu("seqlens_k"), "seqlens_k must be on CUDA",
         (V, "seqlens_k: is on cpu"), gpus=1),
    Rule("tile_scheduler_metadata on the host", "attention", on_cpu("tsm"), "tile_scheduler_metadata must be on CUDA",
         (V, "metadata: is on cpu"), gpus=1),
    Rule("num_splits on the host", "attention", on_cpu("num_splits"), "num_splits must be on CUDA",
         (V, "metadata: is on"), gpus=1),
    Rule("seqlens_k on meta", "attention", lambda a: {"seqlens_k": meta(a["seqlens_k"])}, ONE_DEVICE,
         (V, "seqlens_k: is on meta, q is on cpu"), fake=True),
    Rule("cache dtype differs from q's", "attention", lambda a: {"kv_cache": a["kv_cache"].half()},
         "query and key must have the same dtype", (V, "kv_cache: dtype torch.float16 differs from q's torch.bfloat16"),
         fake=False),
    Rule("q last stride", "attention", lambda a: {"q": strided_last(a["q"])},
         "Input tensor must have contiguous last dimension", (V, "q: last dimension must be contiguous (stride 1)")),
    Rule("kv_cache last stride", "attention", lambda a: {"kv_cache": strided_last(a["kv_cache"])},
         "Input tensor must have contiguous last dimension",
         (V, "kv_cache: last dimension must be contiguous (stride 1)")),
    Rule("vcache last stride", "attention", lambda a: {"vcache": strided_last(a["kv_cache"])[..., :DV]},
         "Input tensor must have contiguous last dimension"),
    Rule("block_table int64", "attention", lambda a: {"block_table": a["block_table"].long()},
         "block_table must have dtype torch.int32", (V, "block_table: expected dtype torch.int32, got torch.int64")),
    Rule("block_table last stride", "attention", lambda a: {"block_table": strided_last(a["block_table"])},
         "block_table must have contiguous last dimension",
         (V, "block_table: last dimension must be contiguous (stride 1)")),
    Rule("q rank", "attention", lambda a: {"q": a["q"][0]},
         "q must have shape (batch_size, seqlen_q, num_heads, head_size)", (V, f"q: expected [B, S, H, {D}], got "),
         fake=True),
    Rule("q batch beyond 32 bits", "attention", lambda a: {"q": a["q"][:1].expand(2**31, S, H, D)},
         f"q.size(0) = {2**31} exceeds the 32-bit size limit {INT_MAX}",
         (V, f"q: sizes must be at most {INT_MAX} (32-bit), got ")),
    Rule("head size not a multiple of 8", "attention", lambda a: {"q": tensors(B, S, H, D - 4, BF16)},
         "head_size should be a multiple of 8", (V, f"q: expected [B, S, H, {D}], got (2, 1, 16, {D - 4})")),
    Rule("head_size_v not a multiple of 32", "attention", lambda a: {"head_size_v": 500},
         "head_size_v should be a multiple of 32"),
    Rule("empty batch", "attention", lambda a: {"q": a["q"][:0], "block_table": a["block_table"][:0]},
         "batch size must be postive", (V, f"q: expected 1 to {MAX_BATCH} sequences, got 0")),
    Rule("no KV head", "attention", lambda a: {"kv_cache": tensors(4, PAGE, 0, D, BF16)},
         "kcache must have at least one head", (V, "kv_cache: its 0 heads must divide q's 16 heads"), fake=True),
    Rule("KV heads do not divide the query heads", "attention", lambda a: {"kv_cache": tensors(4, PAGE, 3, D, BF16)},
         "Number of heads in key/value must divide number of heads in query",
         (V, "kv_cache: its 3 heads must divide q's 16 heads"), fake=True),
    Rule("query rows per KV head beyond 32 bits", "attention",
         lambda a: {"q": a["q"][:, :1, :1].expand(B, 2**16, 2**16, D)},
         f"q has too many rows per key head: seqlen_q * (num_heads / num_heads_k) = {2**32} exceeds the 32-bit limit",
         (V, f"q: seqlen_q x (heads / H_kv) = {2**32} query rows per KV head exceed the 32-bit limit")),
    Rule("kv_cache head size", "attention", lambda a: {"kv_cache": a["kv_cache"][..., :DV]},
         "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)",
         (V, f"kv_cache: expected [pages, page_size, H_kv, {D}], got ")),
    Rule("vcache is kcache", "attention", lambda a: {"vcache": a["kv_cache"]},
         "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)"),
    Rule("block_table of another batch", "attention", lambda a: {"block_table": tensors(3, 2, I32)},
         "block_table must have shape (batch_size, max_num_blocks_per_seq)",
         (V, "block_table: expected [2, max_pages_per_sequence], got (3, 2)")),
    Rule("seqlens_k int64", "attention", lambda a: {"seqlens_k": a["seqlens_k"].long()},
         "seqlens_k must have dtype int32", (V, "seqlens_k: expected dtype torch.int32, got torch.int64")),
    Rule("seqlens_k not contiguous", "attention", lambda a: {"seqlens_k": tensors(4, I32)[::2]},
         "seqlens_k must be contiguous", (V, "seqlens_k: must be contiguous")),
    Rule("seqlens_k of another batch", "attention", lambda a: {"seqlens_k": tensors(3, I32)},
         "seqlens_k must have shape (batch_size)", (V, "seqlens_k: expected [2], got (3,)")),
    Rule("metadata int64", "attention", lambda a: {"tsm": a["tsm"].long()},
         "tile_scheduler_metadata must have dtype int32",
         (V, f"metadata: tile_scheduler_metadata must be a contiguous int32 [1..{MAX_PARTS}, {META_INTS}] tensor")),
    Rule("metadata rows of 7", "attention", lambda a: {"tsm": a["tsm"][:, :7]},
         "Expected tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize to be true, but got false." + NOTE,
         (V, f"metadata: tile_scheduler_metadata must be a contiguous int32 [1..{MAX_PARTS}, {META_INTS}] tensor")),
    Rule("metadata not contiguous", "attention", lambda a: {"tsm": strided_last(a["tsm"])},
         "tile_scheduler_metadata must be contiguous",
         (V, f"metadata: tile_scheduler_metadata must be a contiguous int32 [1..{MAX_PARTS}, {META_INTS}] tensor")),
    Rule("num_splits int64", "attention", lambda a: {"num_splits": a["num_splits"].long()},
         "num_splits must have dtype int32", (V, "metadata: num_splits must be a contiguous int32 [B + 1] tensor")),
    Rule("num_splits not contiguous", "attention", lambda a: {"num_splits": tensors(6, I32)[::2]},
         "num_splits must be contiguous", (V, "metadata: num_splits must be a contiguous int32 [B + 1] tensor")),
    Rule("num_splits of another batch", "attention", lambda a: {"num_splits": tensors(B + 2, I32)},
         "num_splits must have shape (batch_size + 1)", (V, "metadata: computed for 3 sequences, q has 2")),
    Rule("softmax_scale 0 in float32", "attention", lambda a: {"softmax_scale": 1e-46},
         "softmax_scale must be a finite positive number in float32, got 1e-46",
         (V, "softmax_scale: must be a finite positive number in float32 (and so must softmax_scale x log2(e)), "
             "got 1e-46"), fake=True),
    Rule("softmax_scale NaN", "attention", lambda a: {"softmax_scale": math.nan},
         "softmax_scale must be a finite positive number in float32, got nan",
         (V, "softmax_scale: must be finite and positive, got nan"), fake=True),
    Rule(f"head_size_v not {DV}", "attention", lambda a: {"vcache": a["kv_cache"], "head_size_v": D},
         f"head_size_v must be {DV}, got {D}"),
    Rule("vcache a copy", "attention", lambda a: {"vcache": a["kv_cache"][..., :DV].clone()},
         "vcache must be a view of the first head_size_v channels of kcache (the same data address)"),
    Rule("page size 48", "attention", lambda a: {"kv_cache": tensors(8, 48, 1, D, BF16)},
         f"page_block_size must be {PAGE}, got 48",
         (V, f"kv_cache: page_size (dimension 1) must be a power of two of at most {PAGE}, got 48")),
    Rule("no query token", "attention", lambda a: {"q": a["q"][:, :0]},
         "q must have at least one query position and one head",
         (V, f"q: expected at least one new token and one head, got (2, 0, 16, {D})")),
    Rule("more KV heads than the grid holds", "attention",
         lambda a: {"q": a["q"][:, :, :1].expand(B, S, C.MAX_KEY_HEADS + 1, D),
                    "kv_cache": a["kv_cache"][:, :, :1].expand(4, PAGE, C.MAX_KEY_HEADS + 1, D)},
         f"kcache must have at most {C.MAX_KEY_HEADS} heads",
         (V, f"kv_cache: at most {C.MAX_KEY_HEADS} heads, got {C.MAX_KEY_HEADS + 1}")),
    Rule("q misaligned", "attention", lambda a: {"q": misaligned(a["q"])},
         "q and kcache must have 16-byte aligned data and strides that are multiples of 8 elements",
         (V, "q: data must be 16-byte aligned, got address ")),
    Rule(f"kv_cache rows of {D + 4}", "attention", lambda a: {"kv_cache": padded(a["kv_cache"], 4)},
         "q and kcache must have 16-byte aligned data and strides that are multiples of 8 elements",
         (V, "kv_cache: strides must be multiples of 8 elements, got ")),
    Rule("more metadata rows than SM parts", "attention", lambda a: {"tsm": tensors(MAX_PARTS + 1, META_INTS, I32)},
         f"tile_scheduler_metadata must have between 1 and {MAX_PARTS} rows (SM parts)",
         (V, f"metadata: tile_scheduler_metadata must be a contiguous int32 [1..{MAX_PARTS}, {META_INTS}] tensor")),
    Rule("metadata misaligned", "attention", lambda a: {"tsm": misaligned(a["tsm"])},
         "tile_scheduler_metadata must have 16-byte aligned data (its rows are read as 16-byte vectors)",
         (V, "metadata: tile_scheduler_metadata must be 16-byte aligned, got address ")),
    Rule("split accumulators beyond 32-bit offsets", "attention",
         lambda a: {"q": a["q"][:1, :, :1].expand(1, 1, 26100, D), "seqlens_k": a["seqlens_k"][:1],
                    "block_table": a["block_table"][:1], "tsm": tensors(MAX_PARTS, META_INTS, I32),
                    "num_splits": tensors(2, I32)},
         "problem too large: (batch_size + num_sm_parts) * num_heads_k * seqlen_q * head_size_v = "),
    Rule(f"head size {D - 8} throughout", "attention",
         lambda a: {"q": tensors(B, S, H, D - 8, BF16), "kv_cache": tensors(4, PAGE, 1, D - 8, BF16)},
         f"Expected head_size == {D} to be true, but got false." + NOTE, (V, f"q: expected [B, S, H, {D}], got ")),
    Rule("float32 throughout", "attention", lambda a: {"q": a["q"].float(), "kv_cache": a["kv_cache"].float()},
         "Unsupported tensor dtype for query", (V, "q: expected bfloat16 or float16, got torch.float32")),
    Rule("q not a tensor", "attention", lambda a: {"q": a["q"].tolist()}, T, (T, "q: expected a torch.Tensor, got list")),
    Rule("metadata not MlaMetadata", "attention", lambda a: {"metadata": (a["tsm"], a["num_splits"])}, None,
         (T, "metadata: expected MlaMetadata from velmar.mla_metadata, got tuple")),
    Rule("softmax_scale a string", "attention", lambda a: {"softmax_scale": "0.1"}, T,
         (T, "softmax_scale: expected a real number, got str")),
    Rule("softmax_scale beyond float64", "attention", lambda a: {"softmax_scale": 10**400}, T,
         (V, "softmax_scale: must be a finite positive number in float32, got an int beyond float64")),
    Rule("causal not a bool", "attention", lambda a: {"causal": 1}, None, (T, "causal: expected a bool, got int")),
    Rule("q requires grad", "attention", lambda a: {"q": a["q"].clone().requires_grad_()}, None,
         (V, "q: requires grad, but velmar.decode_attention has no backward pass")),
    Rule("kv_cache of 2^31 pages", "attention", lambda a: {"kv_cache": a["kv_cache"][:1].expand(2**31, PAGE, 1, D)},
         "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)",
         (V, f"kv_cache: {2**31} pages exceed the 32-bit page limit of {INT_MAX} pages")),

    # ---- mha_fwd_kvcache_mla_per_tensor_e4m3 / velmar.decode_attention with kv_scale
    Rule("bf16 cache with kv_scale", "attention-e4m3", lambda a: {"kv_cache": a["kv_cache"].to(BF16)},
         "kcache must have dtype float8_e4m3fn, got ",
         (V, "kv_scale: only a float8_e4m3fn cache takes a scale; kv_cache has dtype torch.bfloat16")),
    Rule("q float32 over an e4m3 cache", "attention-e4m3", lambda a: {"q": a["q"].float()},
         "q must have dtype bfloat16 or float16 over a float8_e4m3fn cache, got ",
         (V, "q: expected bfloat16 or float16, got torch.float32")),
    Rule("kv_scale float64", "attention-e4m3", lambda a: {"kv_scale": a["kv_scale"].double()},
         "kv_scale must have dtype float32, got ", (V, "kv_scale: expected dtype torch.float32, got torch.float64")),
    Rule("kv_scale of two elements", "attention-e4m3", lambda a: {"kv_scale": torch.ones(2)},
         "kv_scale must hold exactly one element, got 2", (V, "kv_scale: expected one element, got shape (2,)")),
    Rule("kv_scale on meta", "attention-e4m3", lambda a: {"kv_scale": meta(a["kv_scale"])}, ONE_DEVICE,
         (V, "kv_scale: is on meta, q is on cpu"), fake=True),
    Rule(f"e4m3 cache rows of {D + 8}", "attention-e4m3", lambda a: {"kv_cache": padded(a["kv_cache"], 8)},
         "kcache must have strides that are multiples of 16 elements (16-byte pieces of e4m3)",
         (V, "kv_cache: an e4m3 cache needs strides that are multiples of 16 elements, got ")),
    Rule("e4m3 cache rank", "attention-e4m3", lambda a: {"kv_cache": a["kv_cache"][0]},
         f"kv_cache must have shape (num_blocks, page_block_size, num_heads_k, {D})",
         (V, f"kv_cache: expected [pages, page_size, H_kv, {D}], got "), fake=True),
    Rule("e4m3 cache without kv_scale", "attention-e4m3", lambda a: {"kv_scale": None}, TypeError,
         (V, "kv_cache: a float8_e4m3fn cache needs its dequantisation scale")),

    # ---- decode_attention_out / velmar.decode_attention with out=, lse=, workspace= or (q_nope, q_pe)
    Rule("e4m3 cache with buffers", "attention-out", lambda a: {"kv_cache": a["kv_cache"].to(E4M3)},
         "query and key must have the same dtype", (V, "kv_cache: a float8_e4m3fn cache needs its dequantisation")),
    Rule("kv_scale on meta with buffers", "attention-out",
         lambda a: {"kv_cache": a["kv_cache"].to(E4M3), "kv_scale": torch.ones(1, device="meta")}, ONE_DEVICE,
         (V, "kv_scale: is on meta, q is on cpu"), fake=True),
    Rule("kv_cache rank with buffers", "attention-out", lambda a: {"kv_cache": a["kv_cache"][0]},
         f"kv_cache must have shape (num_blocks, page_block_size, num_heads_k, {D})",
         (V, f"kv_cache: expected [pages, page_size, H_kv, {D}], got ")),
    Rule(f"q_nope of {D} channels", "attention-out", lambda a: {"q_pe": tensors(B, S, H, ROPE, BF16)},
         f"q_nope must have {DV} channels, got {D}", (V, f"q: q_nope must be [B, S, H, {DV}], got ")),
    Rule("q_pe of 32 channels", "attention-out", lambda a: {"q": a["q"][..., :DV], "q_pe": tensors(B, S, H, 32, BF16)},
         f"q_pe must have shape [B, S, H, {ROPE}] matching q_nope, got ",
         (V, f"q: q_pe must be [B, S, H, {ROPE}] = (2, 1, 16, {ROPE}), got (2, 1, 16, 32)")),
    Rule("q_pe fp16", "attention-out", lambda a: {"q": a["q"][..., :DV], "q_pe": tensors(B, S, H, ROPE, FP16)},
         "q_pe must have the dtype of q_nope", (V, "q: q_pe must have q_nope's dtype torch.bfloat16, got torch.float16")),
    Rule("q_pe on meta", "attention-out",
         lambda a: {"q": a["q"][..., :DV], "q_pe": torch.zeros(B, S, H, ROPE, dtype=BF16, device="meta")},
         ONE_DEVICE, (V, "q: q_pe is on meta, q_nope on cpu"), fake=True),
    Rule("q_pe on the host", "attention-out", lambda a: {"q": a["q"][..., :DV], "q_pe": a["q"][..., DV:].cpu()},
         "q_pe must be on CUDA", (V, "q: q_pe is on cpu"), gpus=1),
    Rule("q_pe last stride", "attention-out",
         lambda a: {"q": a["q"][..., :DV], "q_pe": strided_last(a["q"][..., DV:])},
         "q_pe must have a contiguous last dimension", (V, "q: q_pe's last dimension must be contiguous (stride 1)")),
    Rule("q_pe misaligned", "attention-out", lambda a: {"q": a["q"][..., :DV], "q_pe": misaligned(a["q"][..., DV:])},
         "q_pe must have 16-byte aligned data and strides that are multiples of 8 elements",
         (V, "q: q_pe must have 16-byte aligned data and strides in multiples of 8 elements")),
    Rule(f"out of {D} channels", "attention-out", lambda a: {"out": tensors(B, S, H, D, BF16)},
         f"out must have shape [B, S, H, {DV}] = [2, 1, 16, {DV}], got ",
         (V, f"out: expected [B, S, H, {DV}] = (2, 1, 16, {DV}), got (2, 1, 16, {D})"), fake=True),
    Rule("out fp16", "attention-out", lambda a: {"out": tensors(B, S, H, DV, FP16)},
         "out must have the dtype of q (", (V, "out: expected q's dtype torch.bfloat16"), fake=True),
    Rule("out on meta", "attention-out", lambda a: {"out": meta(a["out"])}, ONE_DEVICE, (V, "out: is on meta"), fake=True),
    Rule("out last stride", "attention-out", lambda a: {"out": tensors(B, S, DV, H, BF16).transpose(2, 3)},
         "out must have a contiguous last dimension", (V, "out: last dimension must be contiguous (stride 1)")),
    Rule("lse [B, S, H]", "attention-out", lambda a: {"lse": torch.empty(B, S, H)},
         "lse must have shape [B, H, S] = [2, 16, 1], got ", (V, "lse: expected [B, H, S] = (2, 16, 1), got (2, 1, 16)"), fake=True),
    Rule("lse float64", "attention-out", lambda a: {"lse": torch.empty(B, H, S, dtype=torch.float64)},
         "lse must have dtype float32, got ", (V, "lse: expected dtype torch.float32, got torch.float64"), fake=True),
    Rule("lse on meta", "attention-out", lambda a: {"lse": meta(a["lse"])}, ONE_DEVICE, (V, "lse: is on meta"), fake=True),
    Rule("workspace float32", "attention-out", lambda a: {"workspace": torch.empty(10**6)},
         "workspace must be a contiguous one-dimensional uint8 tensor",
         (V, "workspace: expected a contiguous one-dimensional uint8 tensor, got torch.float32 (1000000,)")),
    Rule("workspace on meta", "attention-out", lambda a: {"workspace": meta(a["workspace"])}, ONE_DEVICE,
         (V, "workspace: is on meta"), fake=True),
    Rule("workspace misaligned", "attention-out", lambda a: {"workspace": torch.empty(10**7, dtype=U8)[1:]},
         "workspace must have 256-byte aligned data", (V, "workspace: data must be 256-byte aligned, got address ")),
    Rule("workspace a byte short", "attention-out", lambda a: {"workspace": a["workspace"][:-1]},
         "workspace must hold at least ", (V, "workspace: needs ")),
    Rule("out not a tensor", "attention-out", lambda a: {"out": 0}, T, (T, "out: expected a torch.Tensor, got int")),
    Rule("q a triple", "attention-out", lambda a: {"q": (a["q"],) * 3}, None,
         (T, "q: expected a tensor or a pair (q_nope, q_pe), got a sequence of 3")),

    # ---- sparse_mla_metadata / velmar.sparse_metadata
    Rule("indices on the host", "sparse-metadata", on_cpu("indices"), "indices must be on CUDA",
         (V, "indices: is on cpu"), gpus=1),
    Rule("indices float32", "sparse-metadata", lambda a: {"indices": a["indices"].float()},
         "indices must have dtype int32, got ", (V, "indices: expected dtype torch.int32, got torch.float32"),
         fake=True),
    Rule("indices rank", "sparse-metadata", lambda a: {"indices": a["indices"][0]},
         "indices must have shape (batch_size, seqlen_q, topk)", (V, "indices: expected [B, S, k], got shape "),
         fake=True),
    Rule("indices of no slot", "sparse-metadata", lambda a: {"indices": a["indices"][..., :0]},
         "indices must list at least one slot per row", (V, "indices: expected at least one slot per token"),
         fake=True),
    Rule("indices of too many rows", "sparse-metadata", lambda a: {"indices": tensors(MAX_BATCH + 1, 1, 4, I32)},
         f"indices must have between 1 and {MAX_BATCH} (sequence, token) rows, got {MAX_BATCH + 1}",
         (V, f"indices: expected 1 to {MAX_BATCH} (sequence, token) rows, got {MAX_BATCH + 1}"), fake=True),
    Rule("num_heads_q 0", "sparse-metadata", lambda a: {"num_heads_q": 0}, "num_heads_q must be at least 1, got 0",
         (V, "num_heads_q: must be at least 1, got 0"), fake=True),
    Rule("indices on meta", "sparse-metadata", lambda a: {"indices": meta(a["indices"])}, None,
         (V, "indices: is on meta; the loaded backend works on cpu tensors")),
    Rule("num_heads_q a float", "sparse-metadata", lambda a: {"num_heads_q": 16.0}, T,
         (T, "num_heads_q: expected an int, got float")),
    Rule("no SM part left", "sparse-metadata", lambda a: {"num_heads_q": C.BLOCK_M * (C.device_sm_count() + 1)},
         f"num_heads_k (1) x row tiles per head ({C.device_sm_count() + 1}) exceed the multiprocessor count "
         f"({C.device_sm_count()}): no SM part is left for the work partition",
         (RuntimeError, "num_heads_k (1) x row tiles per head"), fake=True),
    Rule("num_heads_q not a multiple of num_heads_k", "sparse-metadata", lambda a: {"num_heads_k": 3},
         f"num_heads_q ({H}) must be a multiple of num_heads_k (3), which must be 1 to {C.MAX_KEY_HEADS}",
         (V, f"num_heads_q: must be a positive multiple of num_heads_k (3), got {H}"), fake=True),
    Rule("num_heads_k 0", "sparse-metadata", lambda a: {"num_heads_k": 0},
         f"num_heads_q ({H}) must be a multiple of num_heads_k (0), which must be 1 to {C.MAX_KEY_HEADS}",
         (V, f"num_heads_k: must be 1 to {C.MAX_KEY_HEADS}, got 0"), fake=True),
    Rule("no SM part left for the key heads", "sparse-metadata",
         lambda a: {"num_heads_q": H * (C.device_sm_count() + 1), "num_heads_k": C.device_sm_count() + 1},
         f"num_heads_k ({C.device_sm_count() + 1}) x row tiles per head (1) exceed the multiprocessor count "
         f"({C.device_sm_count()}): no SM part is left for the work partition",
         (RuntimeError, f"num_heads_k ({C.device_sm_count() + 1}) x row tiles per head (1)"), fake=True),

    # ---- sparse_decode_mla / velmar.sparse_decode_attention. The API names the
    # arguments of the rules it checks; for the others (limits, alignment, the
    # metadata's own layout) the operator's message stands.
    Rule("q on the host", "sparse", on_cpu("q"), "q must be on CUDA", (V, "q: is on cpu"), gpus=1),
    Rule("kv_cache on the host", "sparse", on_cpu("kv_cache"), "kv_cache must be on CUDA", (V, "kv_cache: is on cpu"),
         gpus=1),
    Rule("tile_scheduler_metadata on the host", "sparse", on_cpu("tsm"), "tile_scheduler_metadata must be on CUDA",
         (V, "metadata: is on cpu"), gpus=1),
    Rule("num_splits on the host", "sparse", on_cpu("num_splits"), "num_splits must be on CUDA",
         (V, "metadata: is on"), gpus=1),
    Rule("indices on meta", "sparse", lambda a: {"indices": meta(a["indices"])}, ONE_DEVICE,
         (V, "indices: is on meta, q is on cpu"), fake=True),
    Rule("q float32", "sparse", lambda a: {"q": a["q"].float()}, "q must have dtype bfloat16 or float16",
         (V, "q: expected bfloat16 or float16, got torch.float32")),
    Rule("fp16 q over a per-tile cache", "sparse",
         lambda a: {"q": a["q"].half(), "kv_cache": tensors(4, PAGE, 1, TILED, U8)},
         "q must have dtype bfloat16 over the per-tile-scaled cache",
         (V, "q: expected bfloat16 over a per-tile-scaled cache, got torch.float16")),
    Rule(f"per-tile cache rows of {D}", "sparse", lambda a: {"kv_cache": tensors(4, PAGE, 1, D, U8)},
         f"kv_cache must have shape (num_pages, page_size, 1, {TILED})",
         (V, f"kv_cache: a per-tile-scaled cache (uint8) must be [pages, page_size, 1, {TILED}], got ")),
    Rule("cache dtype differs from q's", "sparse", lambda a: {"kv_cache": a["kv_cache"].half()},
         "query and key must have the same dtype", (V, "kv_cache: dtype torch.float16 differs from q's torch.bfloat16")),
    Rule(f"cache rows of {DV}", "sparse", lambda a: {"kv_cache": a["kv_cache"][..., :DV]},
         f"kv_cache must have shape (num_pages, page_size, num_heads_k, {D})",
         (V, f"kv_cache: expected [pages, page_size, H_kv, {D}], got ")),
    Rule("q heads not a multiple of the key heads", "sparse", lambda a: {"kv_cache": tensors(4, PAGE, 3, D, BF16)},
         f"q's num_heads ({H}) must be a multiple of kv_cache's num_heads_k (3), which must be 1 to {C.MAX_KEY_HEADS}",
         (V, f"q: num_heads ({H}) must be a multiple of kv_cache's key heads (3)"), fake=True),
    Rule("metadata for another key-head count", "sparse",
         lambda a: {"kv_cache": a["kv_cache"].view(4, PAGE // 2, 2, D)},
         f"tile_scheduler_metadata has {C.device_sm_count()} SM parts, but {H} query heads over 2 key heads need "
         f"{C.device_sm_count() // 2}: compute it with sparse_mla_metadata(indices, {H}, 2)",
         (V, f"metadata: computed for another head count: it has {C.device_sm_count()} SM parts, {H} query heads "
             f"over 2 key heads need {C.device_sm_count() // 2}; compute it with sparse_metadata(indices, {H}, "
             f"num_heads_k=2)")),
    Rule("per-tile cache of two heads", "sparse", lambda a: {"kv_cache": tensors(4, PAGE // 2, 2, TILED, U8)},
         f"the per-tile-scaled cache holds one latent head: kv_cache must have shape (num_pages, page_size, 1, "
         f"{TILED}), got 2 heads",
         (V, f"kv_cache: the per-tile-scaled cache holds one latent head: expected [pages, page_size, 1, {TILED}], "
             f"got (4, {PAGE // 2}, 2, {TILED})")),
    Rule("q rank", "sparse", lambda a: {"q": a["q"][0]}, f"q must have shape (batch_size, seqlen_q, num_heads, {D})",
         (V, f"q: expected [B, S, H, {D}], got "), fake=True),
    Rule("indices of another batch", "sparse", lambda a: {"indices": a["indices"][:1]},
         "indices must have shape (batch_size, seqlen_q, topk) of q's batch and tokens",
         (V, "indices: expected [2, 1, k] for q's sequences and tokens, got (1, 1, 20)")),
    Rule("q of no head", "sparse", lambda a: {"q": a["q"][:, :, :0]}, "q must have at least one head",
         (RuntimeError, "q must have at least one head")),
    Rule("pool of no slot", "sparse", lambda a: {"kv_cache": tensors(0, PAGE, 1, D, BF16)},
         "kv_cache must hold between 1 and 2^31 - 1 slots, got 0",
         (RuntimeError, "kv_cache must hold between 1 and 2^31 - 1 slots, got 0")),
    Rule("pages not runs of rows", "sparse", lambda a: {"kv_cache": tensors(PAGE, 4, 1, D, BF16).transpose(0, 1)},
         "kv_cache must have pages of contiguous rows (stride(0) == page_size * stride(1)) and a contiguous last "
         "dimension", (V, "kv_cache: pages must be contiguous runs of rows (stride(0) = page_size * stride(1))")),
    Rule("q misaligned", "sparse", lambda a: {"q": misaligned(a["q"])},
         "q and kv_cache must have 16-byte aligned data and strides that are multiples of 16 bytes",
         (RuntimeError, "q and kv_cache must have 16-byte aligned data")),
    Rule("metadata int64", "sparse", lambda a: {"tsm": a["tsm"].long()},
         f"tile_scheduler_metadata must be a contiguous int32 (num_sm_parts, {META_INTS}) tensor",
         (RuntimeError, "tile_scheduler_metadata must be a contiguous int32")),
    Rule("more metadata rows than SM parts", "sparse", lambda a: {"tsm": tensors(MAX_PARTS + 1, META_INTS, I32)},
         f"tile_scheduler_metadata must have between 1 and {MAX_PARTS} rows (SM parts)",
         (RuntimeError, "tile_scheduler_metadata must have between 1 and")),
    Rule("metadata misaligned", "sparse", lambda a: {"tsm": misaligned(a["tsm"])},
         "tile_scheduler_metadata must have 16-byte aligned data",
         (RuntimeError, "tile_scheduler_metadata must have 16-byte aligned data")),
    Rule("num_splits of another batch", "sparse", lambda a: {"num_splits": tensors(4, I32)},
         "num_splits must be a contiguous int32 tensor of batch_size * seqlen_q + 1 elements",
         (V, "metadata: computed for 3 (sequence, token) rows, indices has 2")),
    Rule("softmax_scale NaN", "sparse", lambda a: {"softmax_scale": math.nan},
         "softmax_scale must be a finite positive number in float32, got nan",
         (V, "softmax_scale: must be finite and positive, got nan"), fake=True),
    Rule("split accumulators beyond 32-bit offsets", "sparse", lambda a: {"q": a["q"][:, :, :1].expand(B, S, 2**16, D)},
         "problem too large for the 32-bit offsets of the split accumulators",
         (RuntimeError, "problem too large for the 32-bit offsets")),
    Rule("kv_scale given", "sparse", lambda a: {"kv_scale": torch.ones(1)}, None,
         (V, "kv_scale: only a float8_e4m3fn cache takes a scale; kv_cache has dtype torch.bfloat16")),
    Rule("metadata not MlaMetadata", "sparse", lambda a: {"metadata": "metadata"}, None,
         (T, "metadata: expected MlaMetadata from velmar.mla_metadata, got str")),

    # ---- mha_fwd_kvcache_mla_per_tile / velmar.decode_attention over a uint8 cache
    Rule("q on the host", "per-tile", on_cpu("q"), "q must be on CUDA", (V, "q: is on cpu"), gpus=1),
    Rule("kv_cache on the host", "per-tile", on_cpu("kv_cache"), "kv_cache must be on CUDA",
         (V, "kv_cache: is on cpu"), gpus=1),
    Rule("seqlens_k on the host", "per-tile", on_cpu("seqlens_k"), "seqlens_k must be on CUDA",
         (V, "seqlens_k: is on cpu"), gpus=1),
    Rule("block_table on the host", "per-tile", on_cpu("block_table"), "block_table must be on CUDA",
         (V, "block_table: is on cpu"), gpus=1),
    Rule("tile_scheduler_metadata on the host", "per-tile", on_cpu("tsm"), "tile_scheduler_metadata must be on CUDA",
         (V, "metadata: is on cpu"), gpus=1),
    Rule("num_splits on the host", "per-tile", on_cpu("num_splits"), "num_splits must be on CUDA",
         (V, "metadata: is on cpu"), gpus=1),
    Rule("block_table on meta", "per-tile", lambda a: {"block_table": meta(a["block_table"])}, ONE_DEVICE,
         (V, "block_table: is on meta, q is on cpu"), fake=True),
    Rule("seqlens_k on meta", "per-tile", lambda a: {"seqlens_k": meta(a["seqlens_k"])}, ONE_DEVICE,
         (V, "seqlens_k: is on meta, q is on cpu"), fake=True),
    Rule("num_splits on meta", "per-tile", lambda a: {"num_splits": meta(a["num_splits"])}, ONE_DEVICE,
         (V, "metadata: is on meta, q is on cpu"), fake=True),
    Rule("fp16 q", "per-tile", lambda a: {"q": a["q"].half()}, "q must have dtype bfloat16 over the per-tile-scaled cache",
         (V, "q: expected bfloat16 over a per-tile-scaled cache, got torch.float16")),
    Rule("q rank", "per-tile", lambda a: {"q": a["q"][0]}, f"q must have shape (batch_size, seqlen_q, num_heads, {D})",
         (V, f"q: expected [B, S, H, {D}], got "), fake=True),
    Rule("pages of 48 rows", "per-tile", lambda a: {"kv_cache": tensors(8, 48, 1, TILED, U8)},
         f"kv_cache must be a uint8 tensor of shape (num_pages, {PAGE}, 1, {TILED})",
         (V, f"kv_cache: page_size (dimension 1) must be a power of two of at most {PAGE}, got 48")),
    Rule("pages not runs of rows", "per-tile", lambda a: {"kv_cache": tensors(4, PAGE + 1, 1, TILED, U8)[:, :PAGE]},
         "kv_cache must have pages of contiguous rows and a contiguous last dimension",
         (RuntimeError, "kv_cache must have pages of contiguous rows")),
    Rule("no page", "per-tile", lambda a: {"kv_cache": tensors(0, PAGE, 1, TILED, U8)},
         f"kv_cache must hold between 1 and (2^31 - 1) / {PAGE} pages",
         (RuntimeError, "kv_cache must hold between 1 and")),
    Rule("no sequence", "per-tile",
         lambda a: {"q": a["q"][:0], "block_table": a["block_table"][:0], "seqlens_k": a["seqlens_k"][:0]},
         f"q must have 1 to {MAX_BATCH} sequences and at least one token and head",
         (RuntimeError, f"q must have 1 to {MAX_BATCH} sequences")),
    Rule("seqlens_k int64", "per-tile", lambda a: {"seqlens_k": a["seqlens_k"].long()},
         "seqlens_k must be a contiguous int32 tensor of shape (batch_size)",
         (V, "seqlens_k: expected int32 [2], got torch.int64 (2,)")),
    Rule("block_table int64", "per-tile", lambda a: {"block_table": a["block_table"].long()},
         "block_table must be an int32 tensor of shape (batch_size, max_num_blocks_per_seq), last dimension contiguous",
         (V, "block_table: expected int32 [2, max_pages_per_sequence], got torch.int64 (2, 2)")),
    Rule("metadata int64", "per-tile", lambda a: {"tsm": a["tsm"].long()},
         f"tile_scheduler_metadata must be a contiguous, 16-byte aligned int32 (1..{MAX_PARTS}, {META_INTS}) tensor",
         (RuntimeError, "tile_scheduler_metadata must be a contiguous, 16-byte aligned int32")),
    Rule("num_splits of another batch", "per-tile", lambda a: {"num_splits": tensors(B + 2, I32)},
         "num_splits must be a contiguous int32 tensor of batch_size + 1 elements",
         (RuntimeError, "num_splits must be a contiguous int32 tensor of batch_size + 1 elements")),
    Rule("softmax_scale 0 in float32", "per-tile", lambda a: {"softmax_scale": 1e-46},
         "softmax_scale must be a finite positive number in float32, got 1e-46",
         (V, "softmax_scale: must be a finite positive number in float32"), fake=True),
    Rule("q misaligned", "per-tile", lambda a: {"q": misaligned(a["q"])},
         "q and kv_cache must have 16-byte aligned data and rows",
         (RuntimeError, "q and kv_cache must have 16-byte aligned data and rows")),
    Rule("split accumulators beyond 32-bit offsets", "per-tile",
         lambda a: {"q": a["q"][:, :1, :1].expand(B, 2**16, 1, D)},
         "problem too large for the 32-bit offsets of the split accumulators",
         (RuntimeError, "problem too large for the 32-bit offsets")),
    Rule("kv_scale given", "per-tile", lambda a: {"kv_scale": torch.ones(1)}, None,
         (V, "kv_scale: a per-tile-scaled cache carries its own scales")),

    # ---- decode_attention_out over the per-tile-scaled cache / velmar.decode_attention with buffers over it
    Rule("kv_scale given", "attention-out-per-tile", lambda a: {"kv_scale": torch.ones(1)},
         "kv_scale must be None over the per-tile-scaled 8-bit cache",
         (V, "kv_scale: a per-tile-scaled cache carries its own scales")),
    Rule(f"per-tile cache rows of {D}", "attention-out-per-tile", lambda a: {"kv_cache": tensors(4, PAGE, 1, D, U8)},
         f"kv_cache must have shape (num_blocks, page_block_size, 1, {TILED}) over the per-tile-scaled cache",
         (V, f"kv_cache: a per-tile-scaled cache (uint8) must be [pages, page_size, 1, {TILED}], got ")),
    Rule("fp16 q", "attention-out-per-tile", lambda a: {"q": a["q"].half(), "out": a["out"].half()},
         "q must have dtype bfloat16 over the per-tile-scaled cache, got ",
         (V, "q: expected bfloat16 over a per-tile-scaled cache, got torch.float16")),
    Rule("fp16 query pair", "attention-out-per-tile",
         lambda a: {"q": a["q"][..., :DV].half(), "q_pe": a["q"][..., DV:].half(), "out": a["out"].half()},
         "q must have dtype bfloat16 over the per-tile-scaled cache, got ",
         (V, "q: expected bfloat16 over a per-tile-scaled cache, got torch.float16")),
    Rule("pages not runs of rows", "attention-out-per-tile",
         lambda a: {"kv_cache": tensors(4, PAGE + 1, 1, TILED, U8)[:, :PAGE]},
         "kcache must have pages of contiguous rows (stride(0) == page_block_size * stride(1))",
         (RuntimeError, "kcache must have pages of contiguous rows")),
    Rule(f"rows of {TILED + 8} bytes", "attention-out-per-tile", lambda a: {"kv_cache": padded(a["kv_cache"], 8)},
         "kcache must have strides that are multiples of 16 elements (16-byte pieces of e4m3)",
         (RuntimeError, "kcache must have strides that are multiples of 16 elements")),
    Rule("out fp32", "attention-out-per-tile", lambda a: {"out": a["out"].float()}, "out must have the dtype of q (",
         (V, "out: expected q's dtype torch.bfloat16, got torch.float32"), fake=True),
    Rule("block_table on meta", "attention-out-per-tile", lambda a: {"block_table": meta(a["block_table"])},
         ONE_DEVICE, (V, "block_table: is on meta, q is on cpu"), fake=True),

    # ---- sparse_decode_mla_per_tensor_e4m3 / velmar.sparse_decode_attention with kv_scale
    Rule("bf16 cache with kv_scale", "sparse-e4m3", lambda a: {"kv_cache": a["kv_cache"].to(BF16)},
         "kv_cache must have dtype float8_e4m3fn",
         (V, "kv_scale: only a float8_e4m3fn cache takes a scale; kv_cache has dtype torch.bfloat16"), fake=True),
    Rule(f"e4m3 cache rows of {DV}", "sparse-e4m3", lambda a: {"kv_cache": a["kv_cache"][..., :DV]},
         f"kv_cache must have shape (num_pages, page_size, num_heads_k, {D})",
         (V, f"kv_cache: expected [pages, page_size, H_kv, {D}], got (4, {PAGE}, 1, {DV})")),
    Rule("e4m3 metadata for another key-head count", "sparse-e4m3",
         lambda a: {"kv_cache": a["kv_cache"].view(4, PAGE // 4, 4, D)},
         f"tile_scheduler_metadata has {C.device_sm_count()} SM parts, but {H} query heads over 4 key heads need "
         f"{C.device_sm_count() // 4}", (V, "metadata: computed for another head count")),
    Rule("kv_scale float64", "sparse-e4m3", lambda a: {"kv_scale": a["kv_scale"].double()},
         "kv_scale must be a float32 tensor of one element",
         (V, "kv_scale: expected one float32 element, got torch.float64 (1,)")),
    Rule("kv_scale of two elements", "sparse-e4m3", lambda a: {"kv_scale": torch.ones(2)},
         "kv_scale must be a float32 tensor of one element",
         (V, "kv_scale: expected one float32 element, got torch.float32 (2,)")),
    Rule("kv_scale on the host", "sparse-e4m3", on_cpu("kv_scale"), "kv_scale must be on the device of q",
         (V, "kv_scale: is on cpu"), gpus=1),
    Rule("kv_scale on meta", "sparse-e4m3", lambda a: {"kv_scale": meta(a["kv_scale"])}, ONE_DEVICE,
         (V, "kv_scale: is on meta, q is on cpu"), fake=True),
    Rule(f"e4m3 cache rows of {D + 8}", "sparse-e4m3", lambda a: {"kv_cache": padded(a["kv_cache"], 8)},
         "q and kv_cache must have 16-byte aligned data and strides that are multiples of 16 bytes",
         (V, "kv_cache: an e4m3 cache needs strides that are multiples of 16 elements, got ")),
    Rule("e4m3 cache without kv_scale", "sparse-e4m3", lambda a: {"kv_scale": None}, T,
         (V, "kv_cache: a float8_e4m3fn cache needs its dequantisation scale")),

    # ---- mha_fwd_kvcache_mla_small_pages / velmar.decode_attention over pages of fewer than 64 tokens
    Rule("pages of 48 tokens", "small-pages", lambda a: {"kv_cache": tensors(8, 48, 1, D, BF16)},
         f"page_block_size must be a power of two below {PAGE}",
         (V, f"kv_cache: page_size (dimension 1) must be a power of two of at most {PAGE}, got 48"), fake=True),
    Rule("pages not runs of rows", "small-pages", lambda a: {"kv_cache": tensors(6, SMALL + 1, 1, D, BF16)[:, :SMALL]},
         "kcache must have pages of contiguous rows (stride(0) == page_block_size * stride(1))",
         (V, f"kv_cache: pages of {SMALL} tokens must be contiguous runs of rows (stride(0) = page_size * stride(1)), "
             "got strides ")),
    Rule("2^31 token rows", "small-pages",
         lambda a: {"kv_cache": a["kv_cache"][:1, :1].expand(2**31 // SMALL, SMALL, 1, D)},
         "kcache must hold at most 2^31 - 1 token rows",
         (V, f"kv_cache: {2**31 // SMALL} pages of {SMALL} tokens exceed {INT_MAX} token rows")),
    Rule("per-tile cache with kv_scale", "small-pages",
         lambda a: {"kv_cache": tensors(6, SMALL, 1, TILED, U8), "kv_scale": torch.ones(1)},
         "kv_scale must be None over the per-tile-scaled 8-bit cache",
         (V, "kv_scale: a per-tile-scaled cache carries its own scales")),
    Rule("pages of 48 tokens", "attention-out-small-pages", lambda a: {"kv_cache": tensors(8, 48, 1, D, BF16)},
         f"page_block_size must be a power of two below {PAGE}, got 48",
         (V, f"kv_cache: page_size (dimension 1) must be a power of two of at most {PAGE}, got 48")),
    Rule("pages of 128 tokens", "attention-out-small-pages", lambda a: {"kv_cache": tensors(2, 128, 1, D, BF16)},
         f"page_block_size must be {PAGE}, got 128",
         (V, f"kv_cache: page_size (dimension 1) must be a power of two of at most {PAGE}, got 128")),
    Rule("kv_cache head size", "attention-out-small-pages", lambda a: {"kv_cache": a["kv_cache"][..., :DV]},
         f"kv_cache must have shape (num_blocks, page_block_size, num_heads_k, {D})",
         (V, f"kv_cache: expected [pages, page_size, H_kv, {D}], got ")),
    Rule("pages not runs of rows", "attention-out-small-pages",
         lambda a: {"kv_cache": tensors(6, SMALL + 1, 1, D, BF16)[:, :SMALL]},
         "kcache must have pages of contiguous rows (stride(0) == page_block_size * stride(1))",
         (V, f"kv_cache: pages of {SMALL} tokens must be contiguous runs of rows")),
    Rule("e4m3 cache without kv_scale", "attention-out-small-pages", lambda a: {"kv_cache": a["kv_cache"].to(E4M3)},
         "query and key must have the same dtype", (V, "kv_cache: a float8_e4m3fn cache needs its dequantisation")),
    Rule("per-tile cache with kv_scale", "attention-out-small-pages",
         lambda a: {"kv_cache": tensors(6, SMALL, 1, TILED, U8), "kv_scale": torch.ones(1)},
         "kv_scale must be None over the per-tile-scaled 8-bit cache",
         (V, "kv_scale: a per-tile-scaled cache carries its own scales")),
    Rule("q_pe of 32 channels", "attention-out-small-pages",
         lambda a: {"q": a["q"][..., :DV], "q_pe": tensors(B, S, H, 32, BF16)},
         f"q_pe must have shape [B, S, H, {ROPE}] matching q_nope, got ",
         (V, f"q: q_pe must be [B, S, H, {ROPE}] = (2, 1, 16, {ROPE}), got (2, 1, 16, 32)")),
    Rule("lse [B, S, H]", "attention-out-small-pages", lambda a: {"lse": torch.empty(B, S, H)},
         "lse must have shape [B, H, S] = [2, 16, 1], got ", (V, "lse: expected [B, H, S] = (2, 16, 1), got (2, 1, 16)"),
         fake=True),
    Rule("workspace a byte short", "attention-out-small-pages", lambda a: {"workspace": a["workspace"][:-1]},
         "workspace must hold at least ", (V, "workspace: needs ")),
    Rule("workspace on meta", "attention-out-small-pages", lambda a: {"workspace": meta(a["workspace"])}, ONE_DEVICE,
         (V, "workspace: is on meta"), fake=True),
    Rule(f"per-tile cache rows of {D}", "small-pages-per-tile", lambda a: {"kv_cache": tensors(6, SMALL, 1, D, U8)},
         f"kv_cache must be a uint8 tensor of shape (num_pages, page_size, 1, {TILED})",
         (V, f"kv_cache: a per-tile-scaled cache (uint8) must be [pages, page_size, 1, {TILED}], got ")),
    Rule("per-tile pages of 48 tokens", "small-pages-per-tile", lambda a: {"kv_cache": tensors(8, 48, 1, TILED, U8)},
         f"kv_cache must have pages of a power of two below {PAGE} tokens, got 48",
         (V, f"kv_cache: page_size (dimension 1) must be a power of two of at most {PAGE}, got 48"), fake=True),
    Rule("per-tile 2^31 token rows", "small-pages-per-tile",
         lambda a: {"kv_cache": a["kv_cache"][:1, :1].expand(2**31 // SMALL, SMALL, 1, TILED)},
         "kv_cache must hold between 1 and 2^31 - 1 token rows",
         (V, f"kv_cache: {2**31 // SMALL} pages of {SMALL} tokens exceed {INT_MAX} token rows")),

    # ---- append_kv_cache
    Rule("kv_cache on the host", "append", on_cpu("kv_cache"), "kv_cache must be on the device",
         (V, "kv_cache: is on cpu"), gpus=1),
    Rule("slot_mapping on the host", "append", on_cpu("slot_mapping"), "slot_mapping must be on the device of kv_cache",
         (V, "slot_mapping: is on cpu"), gpus=1),
    Rule("kv_c on the host", "append", on_cpu("kv_c"), "kv_c must be on the device of kv_cache",
         (V, "kv_c: is on cpu"), gpus=1),
    Rule("k_pe on the host", "append", on_cpu("k_pe"), "k_pe must be on the device of kv_cache",
         (V, "k_pe: is on cpu"), gpus=1),
    Rule("kv_scale on the host", "append",
         lambda a: {"kv_cache": a["kv_cache"].to(E4M3), "kv_scale": torch.ones(1, device="cpu")},
         "kv_scale must be on the device of kv_cache", (V, "kv_scale: is on cpu"), gpus=1),
    Rule("kv_c on meta", "append", lambda a: {"kv_c": meta(a["kv_c"])}, ONE_DEVICE,
         (V, "kv_c: is on meta, kv_cache is on cpu"), fake=True),
    Rule("cache rank", "append", lambda a: {"kv_cache": a["kv_cache"][0]},
         f"kv_cache must have shape [pages, page_size, 1, {D} or {TILED}], got ",
         (V, f"kv_cache: expected [pages, page_size, 1, {D}] for dtype torch.bfloat16, got "), fake=True),
    Rule("cache float32", "append", lambda a: {"kv_cache": a["kv_cache"].float()},
         "kv_cache must have dtype bfloat16, float16, float8_e4m3fn or uint8 (per-tile), got ",
         (V, "kv_cache: expected dtype bfloat16, float16, float8_e4m3fn or uint8 (per-tile), got torch.float32")),
    Rule(f"per-tile cache rows of {D}", "append", lambda a: {"kv_cache": tensors(4, PAGE, 1, D, U8)},
         f"kv_cache must have rows of {TILED} elements for dtype ",
         (V, f"kv_cache: expected [pages, page_size, 1, {TILED}] for dtype torch.uint8, got ")),
    Rule("cache last stride", "append", lambda a: {"kv_cache": strided_last(a["kv_cache"])},
         "kv_cache must have a contiguous last dimension", (V, "kv_cache: last dimension must be contiguous (stride 1)")),
    Rule("per-tile cache misaligned", "append",
         lambda a: {"kv_cache": tensors(4 * PAGE * TILED + 1, U8)[1:].view(4, PAGE, 1, TILED)},
         "kv_cache (per-tile) must have 4-byte aligned data and strides in multiples of 4 bytes",
         (V, "kv_cache: a per-tile cache needs 4-byte aligned data and rows")),
    Rule("e4m3 cache without kv_scale", "append", lambda a: {"kv_cache": a["kv_cache"].to(E4M3)},
         "kv_scale is required for a float8_e4m3fn cache", (V, "kv_scale: a float8_e4m3fn cache needs its scale")),
    Rule("kv_scale float64", "append",
         lambda a: {"kv_cache": a["kv_cache"].to(E4M3), "kv_scale": torch.ones(1, dtype=torch.float64)},
         "kv_scale must have dtype float32, got ", (V, "kv_scale: expected dtype torch.float32, got torch.float64")),
    Rule("kv_scale of two elements", "append", lambda a: {"kv_cache": a["kv_cache"].to(E4M3), "kv_scale": torch.ones(2)},
         "kv_scale must hold exactly one element, got 2", (V, "kv_scale: expected one element, got shape (2,)")),
    Rule("kv_scale on meta", "append",
         lambda a: {"kv_cache": a["kv_cache"].to(E4M3), "kv_scale": torch.ones(1, device="meta")}, ONE_DEVICE,
         (V, "kv_scale: is on meta, kv_cache is on cpu"), fake=True),
    Rule("kv_scale for a bf16 cache", "append", lambda a: {"kv_scale": torch.ones(1)},
         "kv_scale is only taken by a float8_e4m3fn cache", (V, "kv_scale: only a float8_e4m3fn cache takes a scale")),
    Rule("slot_mapping rank", "append", lambda a: {"slot_mapping": a["slot_mapping"].view(1, 3)},
         "slot_mapping must have shape [T], got [1, 3]", (V, "slot_mapping: expected [T], got shape (1, 3)"),
         fake=True),
    Rule("slot_mapping float32", "append", lambda a: {"slot_mapping": a["slot_mapping"].float()},
         "slot_mapping must have dtype int32 or int64, got ",
         (V, "slot_mapping: expected dtype torch.int32 or torch.int64, got torch.float32")),
    Rule("slot_mapping not contiguous", "append", lambda a: {"slot_mapping": a["slot_mapping"].repeat(2)[::2]},
         "slot_mapping must be contiguous", (V, "slot_mapping: must be contiguous")),
    Rule("kv_c of two tokens", "append", lambda a: {"kv_c": a["kv_c"][:2]},
         f"kv_c must have shape [T, {DV}] = [3, {DV}], got [2, {DV}]", (V, f"kv_c: expected [T, {DV}] = (3, {DV}), got "),
         fake=True),
    Rule("float64 inputs", "append", lambda a: {"kv_c": a["kv_c"].double(), "k_pe": a["k_pe"].double()},
         "kv_c must have dtype bfloat16, float16 or float32, got ",
         (V, "kv_c: expected bfloat16, float16 or float32, got torch.float64")),
    Rule("kv_c last stride", "append", lambda a: {"kv_c": strided_last(a["kv_c"])},
         "kv_c must have a contiguous last dimension", (V, "kv_c: last dimension must be contiguous (stride 1)")),
    Rule("k_pe of 32 channels", "append", lambda a: {"k_pe": a["k_pe"][:, :32]},
         f"k_pe must have shape [T, {ROPE}] = [3, {ROPE}], got [3, 32]",
         (V, f"k_pe: expected [T, {ROPE}] = (3, {ROPE}), got (3, 32)"), fake=True),
    Rule("k_pe fp16", "append", lambda a: {"k_pe": a["k_pe"].half()}, "k_pe must have the dtype of kv_c (",
         (V, "k_pe: expected kv_c's dtype torch.float32, got torch.float16")),
    Rule("k_pe last stride", "append", lambda a: {"k_pe": strided_last(a["k_pe"])},
         "k_pe must have a contiguous last dimension", (V, "k_pe: last dimension must be contiguous (stride 1)")),
    Rule("kv_cache not a tensor", "append", lambda a: {"kv_cache": None}, T,
         (T, "kv_cache: expected a torch.Tensor, got NoneType")),

    # ---- merge_attention_states(_out)
    Rule("out_a on the host", "merge", on_cpu("out_a"), "out_a must be on the device", (V, "out_a: is on cpu"),
         gpus=1),
    Rule("out_b on the host", "merge", on_cpu("out_b"), "out_b must be on the device", (V, "out_b: is on cpu"),
         gpus=1),
    Rule("lse_a on the host", "merge", on_cpu("lse_a"), "lse_a must be on the device", (V, "lse_a: is on cpu"),
         gpus=1),
    Rule("out_b on another GPU", "merge", lambda a: {"out_b": a["out_b"].to("cuda:1")},
         "out_b must be on the device of out_a", (V, "out_b: is on cuda:1"), gpus=2),
    Rule("lse_b on another GPU", "merge", lambda a: {"lse_b": a["lse_b"].to("cuda:1")},
         "lse_b must be on the device of out_a", (V, "lse_b: is on cuda:1"), gpus=2),
    Rule("out_b on meta", "merge", lambda a: {"out_b": meta(a["out_b"])}, ONE_DEVICE,
         (V, "out_b: is on meta, out_a is on cpu"), fake=True),
    Rule("out_a rank", "merge", lambda a: {"out_a": a["out_a"][0]}, "out_a must have shape [B, S, H, D], got ",
         (V, "out_a: expected [B, S, H, D], got (3, 16, 64)"), fake=True),
    Rule("out_a rank with buffers", "merge-out", lambda a: {"out_a": a["out_a"][0]},
         "out_a must have shape [B, S, H, D], got ", (V, "out_a: expected [B, S, H, D], got (3, 16, 64)"), fake=True),
    Rule("int32 states", "merge", lambda a: {"out_a": a["out_a"].int(), "out_b": a["out_b"].int()},
         "out_a must have dtype bfloat16, float16 or float32, got ",
         (V, "out_a: expected bfloat16, float16 or float32, got torch.int32")),
    Rule("out_a last stride", "merge", lambda a: {"out_a": strided_last(a["out_a"])},
         "out_a must have a contiguous last dimension", (V, "out_a: last dimension must be contiguous (stride 1)")),
    Rule("out_b of another batch", "merge", lambda a: {"out_b": a["out_b"][:1]},
         "out_b must have the shape of out_a [2, 3, 16, 64], got [1, 3, 16, 64]",
         (V, "out_b: expected out_a's shape (2, 3, 16, 64), got (1, 3, 16, 64)"), fake=True),
    Rule("out_b fp16", "merge", lambda a: {"out_b": a["out_b"].half()}, "out_b must have the dtype of out_a (",
         (V, "out_b: expected out_a's dtype torch.bfloat16, got torch.float16"), fake=True),
    Rule("out_b last stride", "merge", lambda a: {"out_b": strided_last(a["out_b"])},
         "out_b must have a contiguous last dimension", (V, "out_b: last dimension must be contiguous (stride 1)")),
    Rule("lse_a float64", "merge", lambda a: {"lse_a": a["lse_a"].double()}, "lse_a must have dtype float32, got ",
         (V, "lse_a: expected dtype torch.float32, got torch.float64"), fake=True),
    Rule("lse_a [B, S, H]", "merge", lambda a: {"lse_a": a["lse_a"].transpose(1, 2)},
         "lse_a must have shape [B, H, S] = [2, 16, 3], got [2, 3, 16]",
         (V, "lse_a: expected [B, H, S] = (2, 16, 3), got (2, 3, 16)"), fake=True),
    Rule("lse_b not a tensor", "merge", lambda a: {"lse_b": [1.0]}, T, (T, "lse_b: expected a torch.Tensor, got list")),
    Rule("out float32", "merge-out", lambda a: {"out": a["out"].float()}, "out must have the dtype of out_a (",
         (V, "out: expected out_a's dtype torch.bfloat16, got torch.float32"), fake=True),
    Rule("lse of another shape", "merge-out", lambda a: {"lse": torch.empty(B, 3, H)},
         "lse must have shape [B, H, S] = [2, 16, 3], got [2, 3, 16]",
         (V, "lse: expected [B, H, S] = (2, 16, 3), got (2, 3, 16)"), fake=True),
    Rule("out overlapping out_a partly", "merge-out",
         lambda a: {"out_a": (m := torch.zeros(a["out_a"].numel() + 64, dtype=BF16))[:-64].view(a["out_a"].shape),
                    "out": m[64:].view(a["out_a"].shape)},
         "out overlaps out_a partly; it may only be that very tensor or lie apart from it",
         (RuntimeError, "out overlaps out_a partly")),
    Rule("out with elements sharing memory", "merge-out",
         lambda a: {"out": torch.empty(B, 3, 1, 64, dtype=BF16).expand(B, 3, H, 64)},
         "out and lse must not have elements that share memory",
         (RuntimeError, "out and lse must not have elements that share memory")),
    Rule("batch beyond 32 bits", "merge-out",
         lambda a: {k: v[:1].expand(2**31, *v.shape[1:]) for k, v in a.items()},
         "out_a.size(0) exceeds the 32-bit limit", (RuntimeError, "out_a.size(0) exceeds the 32-bit limit")),
]


def _rows(rules):
    return [pytest.param(r, id=f"{r.op}: {r.id}") for r in rules]


def apply(rule: Rule) -> dict:
    a = OPS[rule.op].valid()
    a.update(rule.change(a))
    return a


def gpu_rule(rule: Rule) -> None:
    if rule.gpus and not ON_GPU:
        pytest.skip("a device rule of the GPU build: on the emulated device every tensor the host operators take "
                    "is a CPU tensor (a meta tensor goes to the fake kernel)")
    if rule.gpus > torch.cuda.device_count():
        pytest.skip(f"needs {rule.gpus} GPUs")


def raised(call) -> BaseException | None:
    try:
        call()
    except Exception as error:  # noqa: BLE001 (any error is compared below)
        return error
    return None


@pytest.mark.parametrize("rule", _rows([r for r in RULES if r.raw is not None]))
def test_raw_operator_refuses(rule):
    gpu_rule(rule)
    a = apply(rule)
    error = raised(lambda: OPS[rule.op].raw(a))
    if isinstance(rule.raw, type):
        assert isinstance(error, (rule.raw, RuntimeError)), repr(error)
        return
    assert isinstance(error, RuntimeError) and str(error).startswith(rule.raw), repr(error)


def _fake_arguments(mode: FakeTensorMode, a: dict) -> dict:
    def fake(v):
        if isinstance(v, torch.Tensor) and v.device.type != "meta":
            return mode.from_tensor(v)
        if isinstance(v, tuple):
            return tuple(fake(x) for x in v)
        return v
    return {k: fake(v) for k, v in a.items()}


@pytest.mark.parametrize("rule", _rows([r for r in RULES if isinstance(r.raw, str) and not r.gpus]))
def test_fake_kernel_refuses_as_the_operator(rule):
    """Under FakeTensor tracing, the fake kernel refuses the rows it checks
    with the operator's message byte for byte, and gives results for the rest
    (the operator refuses them when the graph runs)."""
    a = apply(rule)
    with FakeTensorMode(allow_non_fake_inputs=True) as mode:
        error = raised(lambda: OPS[rule.op].raw(_fake_arguments(mode, a)))
    if rule.fake:
        assert error is not None and str(error).startswith(rule.raw.removesuffix(NOTE)), repr(error)
    else:
        assert error is None, repr(error)


@pytest.mark.parametrize("rule", _rows([r for r in RULES if r.api is not None]))
def test_api_refuses_naming_the_argument(rule):
    gpu_rule(rule)
    a = apply(rule)
    error = raised(lambda: OPS[rule.op].api(a))
    kind, message = rule.api
    assert type(error) is kind and str(error).startswith(message), repr(error)


RAISED_WHILE_TRACED = ("sparse-metadata", "append", "merge", "merge-out")


@pytest.fixture(scope="module")
def compiled_api():
    torch._dynamo.reset()
    with torch._dynamo.config.patch(recompile_limit=1000, accumulated_recompile_limit=10000,
                                    fail_on_recompile_limit_hit=True):
        # velmar's attention and metadata calls compile into one graph, the
        # errors found while tracing too; sparse metadata, append and merge
        # raise from traced code, which fullgraph would report as dynamo's
        # own error.
        yield {name: torch.compile(lambda a, _op=op: _op.api(a), fullgraph=name not in RAISED_WHILE_TRACED)
               for name, op in OPS.items() if op.compiled}
    torch._dynamo.reset()


@pytest.mark.parametrize("rule", _rows([r for r in RULES if r.api is not None and OPS[r.op].compiled
                                        and r.compiled and not r.gpus]))
def test_compiled_api_refuses_naming_the_argument(compiled_api, rule):
    a = apply(rule)
    error = raised(lambda: compiled_api[rule.op](a))
    kind, message = rule.api
    assert type(error) is kind and str(error).startswith(message), repr(error)


@pytest.mark.parametrize("op", OPS)
def test_valid_calls_pass_everywhere(op):
    # Every failure above comes from its row's change.
    a = OPS[op].valid()
    OPS[op].raw(a)
    OPS[op].api(a)
    with FakeTensorMode(allow_non_fake_inputs=True) as mode:
        OPS[op].raw(_fake_arguments(mode, a))


# ---- the scans: every check site has a row ---------------------------------------------

CPP_SOURCES = ["velmar/velmar_api.cu", "velmar/velmar_sparse_api.cu", "velmar/flash_fwd_mla_metadata.cu",
               "velmar/append_kv_cache.cu", "velmar/merge_attention_states.cu", "velmar/host_tensors.h"]
SHARED_CPP = ("velmar/host_tensors.h",)  # checks every operator's rows may exercise
API_SOURCES = ["python/velmar/api.py", "python/velmar/_per_tensor_e4m3.py", "python/velmar/engine_ops.py",
               "python/velmar/sparse.py", "python/velmar/pages.py"]
FAKE_SOURCES = ["python/velmar/_fake.py", "python/velmar/engine_ops.py", "python/velmar/sparse.py",
                "python/velmar/pages.py"]
# Host checks without a row, by the start of their message: not rules of an
# argument, or rules no call can break.
NO_ROW = {
    "Expected is_sm90 to be true": "the device's compute capability, not an argument",
    "Expected dprops.major == 9 && dprops.minor == 0 to be true": "the device's compute capability, not an argument",
    "reset_emulated_device: a GPU's CUDA context cannot be reset": "the sm90 build's refusal of the emulator's reset",
    "vcache must have the dtype of kcache": "both e4m3 operators pass a view of kv_cache as the value cache",
    " shares memory with ": "ATen reports a full overlap only for equal strides, which the check accepts",
    "slot_mapping has too many tokens": "needs a contiguous slot_mapping of 2^31 int32 (8 GiB)",
    "out_a has too many rows (": "needs result buffers of 2^34 elements without internal overlap",
}
HINT = ("add a row to RULES in tests/py/test_argument_rules.py: Rule(id, op, change, raw, api, fake=..., gpus=...) "
        "with op the operator of the check ({ops}; a new operator gets an entry in OPS: a valid call, the raw "
        "operator, the API call, its C++ file), change a lambda of the valid arguments returning those it "
        "replaces to break the rule, raw the start of the operator's message, api (TypeError or ValueError, start "
        "of the API's message) or None where the API cannot pass such arguments, fake=True where the fake kernel "
        "refuses them too (with the operator's message), gpus=1 for a device rule")


@dataclasses.dataclass(frozen=True)
class Site:
    where: str                 # file:line
    pattern: re.Pattern[str]   # what a message of a row breaking this rule matches

    @property
    def path(self) -> str:
        return self.where.split(":")[0]


def _strip_comments(text: str) -> str:
    return re.sub(r"//[^\n]*", lambda m: " " * len(m.group()), text)


def _call_arguments(text: str, open_paren: int) -> list[str]:
    """The top-level arguments of the call whose '(' is at open_paren."""
    args, depth, start, i, in_string = [], 0, open_paren + 1, open_paren, False
    while True:
        c = text[i]
        if in_string:
            if c == "\\":
                i += 1
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append(text[start:i].strip())
                return args
        elif c == "," and depth == 1:
            args.append(text[start:i].strip())
            start = i + 1
        i += 1


def cpp_sites() -> list[Site]:
    """The TORCH_CHECK and device-check sites of the host operators: a
    message must contain the first literal of the check's message (PyTorch's
    "Expected <condition> to be true" for a check without one)."""
    sites = []
    for path in CPP_SOURCES:
        text = _strip_comments((ROOT / path).read_text())
        for m in re.finditer(r"\b(TORCH_CHECK|VELMAR_CHECK_DEVICE|CHECK_DEVICE|SPARSE_CHECK_DEVICE)\(", text):
            line_start = text.rfind("\n", 0, m.start()) + 1
            if text[line_start:m.start()].lstrip().startswith("#define"):
                continue
            args = _call_arguments(text, m.end() - 1)
            if m.group(1) != "TORCH_CHECK":
                key = f"{args[0]} must be on CUDA"
            elif len(args) == 1:
                key = "Expected " + " ".join(args[0].split()) + " to be true"
            else:
                literal = next(a for a in args[1:] if a.startswith('"'))
                key = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', literal))
            if any(key.startswith(k) for k in NO_ROW):
                continue
            sites.append(Site(f"{path}:{text.count(chr(10), 0, m.start()) + 1}", re.compile(re.escape(key))))
    return sites


def _message_pattern(node: ast.AST, argument: str | None = None) -> str | None:
    """A message (a string or an f-string) as a regular expression, its
    formatted values matching anything."""
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        parts = [re.escape(node.value)]
    elif isinstance(node, ast.JoinedStr):
        parts = [re.escape(v.value) if isinstance(v, ast.Constant) else ".*" for v in node.values]
    else:
        return None
    return ("^" + (re.escape(f"{argument}: ") if argument else "") + "".join(parts)).replace(".*.*", ".*")


def python_sites(paths, fake: bool) -> list[Site]:
    """The API's checks: `_require(condition, argument, message)` and raised
    TypeError / ValueError; or the fake kernels' `torch._check(condition,
    lambda: message)`."""
    sites = []
    for path in paths:
        tree = ast.parse((ROOT / path).read_text())
        helpers = [f for f in ast.walk(tree) if isinstance(f, ast.FunctionDef) and f.name == "_require"]
        inside_helpers = {id(n) for f in helpers for n in ast.walk(f)}  # the raise of _require itself
        for node in ast.walk(tree):
            pattern = None
            if not isinstance(node, (ast.Call, ast.Raise)) or id(node) in inside_helpers:
                continue
            if fake:
                if isinstance(node, ast.Call) and ast.unparse(node.func) == "torch._check" and len(node.args) == 2 \
                        and isinstance(node.args[1], ast.Lambda):
                    pattern = _message_pattern(node.args[1].body)
            elif isinstance(node, ast.Call) and ast.unparse(node.func) in ("_require", "require") and \
                    len(node.args) == 3:
                argument = node.args[1].value if isinstance(node.args[1], ast.Constant) else ".*"
                pattern = _message_pattern(node.args[2], argument)
                if argument == ".*" and pattern is not None:
                    pattern = "^.*: " + pattern[len("^" + re.escape(".*: ")):]
            elif isinstance(node, ast.Raise) and isinstance(node.exc, ast.Call) and node.exc.args and \
                    ast.unparse(node.exc.func) in ("TypeError", "ValueError"):
                pattern = _message_pattern(node.exc.args[0])
            if pattern is not None:
                sites.append(Site(f"{path}:{node.lineno}", re.compile(pattern, re.DOTALL)))
    return sites


@functools.cache
def observed() -> dict[str, list[tuple[str, str]]]:
    """The messages every row gives here: (row, message) of the raw
    operators by C++ file, of the API, and of the fake kernels (the rows'
    own messages for rows the emulated device cannot run)."""
    raw, api, fake = {}, [], []
    for r in RULES:
        row = f"{r.op}: {r.id}"
        if isinstance(r.raw, str):
            message = r.raw
            if not r.gpus:
                message = str(raised(lambda: OPS[r.op].raw(apply(r))))
            raw.setdefault(OPS[r.op].source, []).append((row, message))
            if r.fake:
                a = apply(r)
                with FakeTensorMode(allow_non_fake_inputs=True) as mode:
                    fake.append((row, str(raised(lambda: OPS[r.op].raw(_fake_arguments(mode, a))))))
        if r.api is not None:
            api.append((row, r.api[1] if r.gpus else str(raised(lambda: OPS[r.op].api(apply(r))))))
    # The precedence table of the attention operator exercises its sites too.
    for case in test_attention_errors.CASES:
        raw["velmar_api.cu"].append((f"test_attention_errors: {case[0]}", case[2]))
    return {"raw": raw, "api": api, "fake": fake}


def uncovered(sites: list[Site], messages_of) -> list[str]:
    """Sites no row's message matches. Sites of one message need as many
    rows (e.g. the three "Input tensor must have contiguous last dimension"
    checks, of q, kcache and vcache)."""
    groups: dict[tuple[str, str], list[Site]] = {}
    for site in sites:
        groups.setdefault((site.path, site.pattern.pattern), []).append(site)
    missing = []
    for group in groups.values():
        rows = {row for row, message in messages_of(group[0].path) if group[0].pattern.search(message)}
        missing += [f"{s.where}: /{s.pattern.pattern}/" for s in group[len(rows):]]
    return missing


def _report(kind: str, missing: list[str]) -> str:
    return f"{kind} without a row:\n  " + "\n  ".join(missing) + "\n" + HINT.format(ops=", ".join(OPS))


def test_every_host_check_has_a_row():
    raw = observed()["raw"]
    missing = uncovered(cpp_sites(), lambda path: [m for p, ms in raw.items() for m in ms] if path in SHARED_CPP
                        else raw.get(Path(path).name, []))
    assert not missing, _report("host operator checks (the row's raw message must contain the text)", missing)


def test_every_api_check_has_a_row():
    missing = uncovered(python_sites(API_SOURCES, fake=False), lambda path: observed()["api"])
    assert not missing, _report("API checks (the row's API message must match)", missing)


def test_every_fake_check_has_a_row():
    missing = uncovered(python_sites(FAKE_SOURCES, fake=True), lambda path: observed()["fake"])
    assert not missing, _report("fake kernel checks (a row with fake=True whose message matches)", missing)


def test_the_scans_see_the_sites():
    # The scans read what they claim: a known site of each kind, and a
    # message that matches none.
    cpp = {(s.path, s.pattern.pattern) for s in cpp_sites()}
    assert ("velmar/velmar_api.cu", re.escape("block_table must have dtype torch.int32")) in cpp
    api = python_sites(API_SOURCES, fake=False)
    assert any(s.pattern.search("block_table: expected dtype torch.int32, got torch.int64") for s in api)
    fakes = python_sites(FAKE_SOURCES, fake=True)
    assert any(s.pattern.search("softmax_scale must be a finite positive number in float32, got 0.0") for s in fakes)
    assert sorted(uncovered(api, lambda path: [("a row", "kv_cache: an unknown rule")])) == sorted(
        f"{s.where}: /{s.pattern.pattern}/" for s in api)
