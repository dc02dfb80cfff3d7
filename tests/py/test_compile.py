"""torch.compile support: opcheck of the raw operators (the checks that apply
to their mutable schemas) and of velmar's functional wrappers (all checks),
what functionalization refuses, and a compiled decode step against eager."""

from __future__ import annotations

from dataclasses import dataclass

import pytest
import torch
from torch._higher_order_ops.auto_functionalize import can_auto_functionalize
from torch._subclasses import CrossRefFakeMode
from torch._subclasses.schema_check_mode import SchemaCheckMode
from torch.library import opcheck
from torch.testing._internal.optests.autograd_registration import autograd_registration_check

import velmar
from velmar import _module as C

D, DV, PAGE = C.HEAD_SIZE, C.HEAD_SIZE_V, C.PAGE_SIZE

# The metadata operator takes only an int32 tensor, which cannot require
# gradients, so its autograd check has nothing to look at.
RAW_CHECKS = ("test_schema", "test_autograd_registration", "test_faketensor")


@dataclass(frozen=True)
class Case:
    seqlens: tuple[int, ...]
    new_tokens: int
    heads: int
    heads_kv: int = 1
    dtype: torch.dtype = torch.bfloat16
    causal: bool = False

    @property
    def id(self) -> str:
        dt = "bf16" if self.dtype == torch.bfloat16 else "fp16"
        return f"L{'-'.join(map(str, self.seqlens))}_S{self.new_tokens}_H{self.heads}_Hkv{self.heads_kv}_{dt}" + (
            "_causal" if self.causal else "")


# Tails that cross page borders, sequences long enough to be split, one
# sequence without keys, several latent heads, both element types.
CASES = [
    Case((1000, 5), 1, 16),
    Case((65, 3, 700), 2, 128, causal=True),
    Case((0, 130), 1, 16, dtype=torch.float16),
    Case((300, 63), 3, 10, heads_kv=2, causal=True),
    Case((2000,), 2, 64, dtype=torch.float16),
]


def make_inputs(case: Case, seed: int = 0):
    gen = torch.Generator().manual_seed(seed)
    pages = [max(1, -(-s // PAGE)) for s in case.seqlens]
    pool = sum(pages) + 2
    order = torch.randperm(pool, generator=gen).to(torch.int32)
    block_table = torch.zeros(len(case.seqlens), max(pages), dtype=torch.int32)
    used = 0
    for b, n in enumerate(pages):
        block_table[b, :n] = order[used:used + n]
        used += n
    kv_cache = torch.randn(pool, PAGE, case.heads_kv, D, generator=gen).to(case.dtype)
    q = torch.randn(len(case.seqlens), case.new_tokens, case.heads, D, generator=gen).to(case.dtype)
    seqlens_k = torch.tensor(case.seqlens, dtype=torch.int32)
    return q, kv_cache, block_table, seqlens_k


def raw_attention_args(case: Case, q, kv_cache, block_table, seqlens_k, scale=0.04):
    tsm, num_splits = velmar.ops.get_mla_metadata(seqlens_k, case.new_tokens * case.heads // case.heads_kv,
                                                  case.heads_kv)
    return (q, kv_cache, kv_cache[..., :DV], DV, seqlens_k, block_table, scale, case.causal, tsm, num_splits, 0)


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_opcheck_raw_operators(case: Case):
    q, kv_cache, block_table, seqlens_k = make_inputs(case)
    opcheck(velmar.ops.get_mla_metadata.default, (seqlens_k, case.new_tokens * case.heads // case.heads_kv,
                                                  case.heads_kv), test_utils=RAW_CHECKS)
    # opcheck clones every tensor argument on its own, which separates the
    # value view from the key cache; the attention operator refuses that by
    # design. So its schema check and fake cross-check run here on the real
    # arguments, the way opcheck runs them.
    args = raw_attention_args(case, q, kv_cache, block_table, seqlens_k)
    with SchemaCheckMode():
        velmar.ops.mha_fwd_kvcache_mla.default(*args)
    with CrossRefFakeMode(ignore_op_fn=torch._library.utils.is_builtin):
        velmar.ops.mha_fwd_kvcache_mla.default(*args)
    q.requires_grad_()
    autograd_registration_check(velmar.ops.mha_fwd_kvcache_mla.default, args, {})


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_opcheck_functional_wrappers(case: Case):
    q, kv_cache, block_table, seqlens_k = make_inputs(case)
    rows = case.new_tokens * case.heads // case.heads_kv
    sm_count = velmar._ops.device_sm_count(seqlens_k.device)
    opcheck(torch.ops.velmar.mla_metadata.default, (seqlens_k, rows, case.heads_kv, sm_count))
    tsm, num_splits = torch.ops.velmar.mla_metadata(seqlens_k, rows, case.heads_kv, sm_count)
    opcheck(torch.ops.velmar.decode_attention.default,
            (q, kv_cache, block_table, seqlens_k, tsm, num_splits, 0.04, case.causal))
    # With inputs that require gradients, opcheck also checks that the
    # missing backward is reported rather than silently wrong.
    opcheck(torch.ops.velmar.decode_attention.default,
            (q.requires_grad_(), kv_cache, block_table, seqlens_k, tsm, num_splits, 0.04, case.causal),
            test_utils="test_autograd_registration")


def test_wrappers_are_bitwise_the_raw_operators():
    case = CASES[1]
    q, kv_cache, block_table, seqlens_k = make_inputs(case)
    raw = raw_attention_args(case, q, kv_cache, block_table, seqlens_k)
    tsm, num_splits = torch.ops.velmar.mla_metadata(seqlens_k, case.new_tokens * case.heads, 1,
                                                    velmar._ops.device_sm_count(seqlens_k.device))
    assert torch.equal(tsm[:, :5], raw[8][:, :5]) and torch.equal(num_splits, raw[9])
    assert torch.equal(tsm[:, 5:], torch.zeros_like(tsm[:, 5:]))  # the unused ints are defined
    out, lse = torch.ops.velmar.decode_attention(q, kv_cache, block_table, seqlens_k, tsm, num_splits, 0.04,
                                                 case.causal)
    raw_out, raw_lse = velmar.ops.mha_fwd_kvcache_mla(*raw)
    assert torch.equal(out, raw_out) and torch.equal(lse, raw_lse)
    assert (out.stride(), lse.stride()) == (raw_out.stride(), raw_lse.stride())


def test_raw_operators_cannot_be_functionalized():
    """What the documentation says of the raw operators: their mutable
    schemas with list results are refused by auto_functionalized and by
    AOTAutograd, so they cannot appear in a compiled graph."""
    for op in (velmar.ops.get_mla_metadata.default, velmar.ops.mha_fwd_kvcache_mla.default):
        assert op._schema.is_mutable
        assert not can_auto_functionalize(op)
    for op in (torch.ops.velmar.mla_metadata.default, torch.ops.velmar.decode_attention.default):
        assert not op._schema.is_mutable
    seqlens_k = torch.tensor([100, 1000], dtype=torch.int32)
    torch._dynamo.reset()
    with pytest.raises(Exception, match="alias annotations"):
        torch.compile(lambda s: velmar.ops.get_mla_metadata(s, 16, 1), fullgraph=True)(seqlens_k)


def decode_step(q, kv_caches, block_table, seqlens_k, weight):
    """Metadata once, then per layer: attention and a projection of its
    output back to query width."""
    metadata = velmar.mla_metadata(seqlens_k, q.shape[1], q.shape[2])
    lses = []
    for layer, kv_cache in enumerate(kv_caches):
        out, lse = velmar.decode_attention(q, kv_cache, block_table, seqlens_k, metadata, softmax_scale=0.04,
                                           causal=layer == 1)
        lses.append(lse)
        q = out @ weight
    return q, lses


def test_compiled_decode_step_equals_eager():
    torch._dynamo.reset()
    compiled = torch.compile(decode_step, fullgraph=True)
    weight = (torch.randn(DV, D, generator=torch.Generator().manual_seed(1)) * 0.05).to(torch.bfloat16)
    # Two batches of one shape (different key lengths: the partition must be
    # recomputed, not baked in), then another batch size.
    for seqlens in ((1500, 7, 300), (20, 2000, 64), (900, 33)):
        case = Case(seqlens, 2, 128)
        q, kv_cache, block_table, seqlens_k = make_inputs(case)
        kv_caches = [kv_cache, torch.flip(kv_cache, dims=(0,))]
        want_q, want_lses = decode_step(q, kv_caches, block_table, seqlens_k, weight)
        got_q, got_lses = compiled(q, kv_caches, block_table, seqlens_k, weight)
        assert torch.equal(got_q, want_q), seqlens
        for got, want in zip(got_lses, want_lses):
            assert torch.equal(got, want), seqlens


def test_opcheck_functional_wrappers_of_every_cache_and_the_buffer_form():
    """The fakes of the operators compiled graphs hold for small pages, the
    per-tile cache, sparse decode and the caller's buffers give the real
    results' shapes, dtypes and strides (opcheck compares them)."""
    from test_page_sizes import Case, make_inputs

    sm_count = velmar._ops.device_sm_count(torch.device("cpu"))
    for case in (Case("opcheck-p16-bf16", 16, "bf16", True, (40, 3), s=2, h=32, h_kv=2),
                 Case("opcheck-p2-per-tile", 2, "per-tile", False, (70, 9)),
                 Case("opcheck-p64-per-tile", 64, "per-tile", True, (70, 9), s=2)):
        q, cache, table, lens, _, _ = make_inputs(case, torch.Generator().manual_seed(0))
        tsm, num_splits = torch.ops.velmar.mla_metadata(lens, case.s * case.h // case.h_kv, case.h_kv, sm_count)
        opcheck(torch.ops.velmar.decode_attention.default,
                (q, cache, table, lens, tsm, num_splits, 0.04, case.causal))
        out, lse = torch.empty(*q.shape[:3], DV, dtype=q.dtype), torch.empty(q.shape[0], q.shape[2], q.shape[1])
        opcheck(torch.ops.velmar.decode_attention_into.default,
                (q[..., :DV], q[..., DV:], cache, table, lens, tsm, num_splits, 0.04, case.causal, None, out, lse,
                 None))
    # SchemaCheckMode compares the inputs with arithmetic that float8 lacks on the CPU.
    e4m3_checks = ("test_autograd_registration", "test_faketensor", "test_aot_dispatch_dynamic")
    case = Case("opcheck-p16-e4m3", 16, "e4m3", False, (40, 3), s=2)
    q, cache, table, lens, kv_scale, _ = make_inputs(case, torch.Generator().manual_seed(1))
    tsm, num_splits = torch.ops.velmar.mla_metadata(lens, case.s * case.h, 1, sm_count)
    opcheck(torch.ops.velmar.decode_attention_per_tensor_e4m3.default,
            (q, cache, table, lens, tsm, num_splits, 0.04, False, kv_scale), test_utils=e4m3_checks)
    indices = torch.randint(-1, cache.shape[0] * cache.shape[1], (2, 3, 70), dtype=torch.int32,
                            generator=torch.Generator().manual_seed(2))
    q = torch.randn(2, 3, 16, D).to(torch.bfloat16)
    tsm, num_splits = torch.ops.velmar.sparse_mla_metadata(indices, 16)
    opcheck(torch.ops.velmar.sparse_decode_attention.default,
            (q, cache, indices, tsm, num_splits, 0.04, kv_scale), test_utils=e4m3_checks)
