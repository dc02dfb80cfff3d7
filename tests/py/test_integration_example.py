"""The integration guide's example (examples/mla_decode.py): an absorbed MLA
decode layer over a paged pool, checked against the layer computed without
absorption; and the guide's rule for merging attention pieces by their lse."""

from __future__ import annotations

import math
import sys
import types

import pytest
import torch

import velmar
from conftest import ROOT


@pytest.fixture(scope="module")
def example():
    path = ROOT / "examples" / "mla_decode.py"
    module = types.ModuleType("mla_decode")
    module.__file__ = str(path)
    sys.modules[module.__name__] = module  # its dataclasses look their module up
    exec(compile(path.read_text(), str(path), "exec"), module.__dict__)
    return module


@pytest.mark.parametrize("compile_step", [False, True], ids=["eager", "compiled"])
def test_absorbed_layers_match_the_non_absorbed_reference(example, compile_step):
    torch._dynamo.reset()
    cfg = example.Config()
    records = example.serve(cfg, steps=6, compile_step=compile_step)
    # The run has what the guide promises: sequences joining and leaving,
    # padding rows, a sequence over more than one page.
    rows = [set(s for s in r.slots if s is not None) for r in records]
    assert any(a - b for a, b in zip(rows, rows[1:])) and any(b - a for a, b in zip(rows, rows[1:]))
    assert any(None in r.slots for r in records) and max(max(r.lengths) for r in records) > example.PAGE
    # bf16 latent queries and cache: a few units of bf16 rounding, relative
    # to the output's magnitude.
    assert example.check(cfg, records) <= 8 * torch.finfo(torch.bfloat16).eps


def attend(q, kv_cache, block_table, seqlens):
    seqlens_k = torch.tensor(seqlens, dtype=torch.int32)
    metadata = velmar.mla_metadata(seqlens_k, q.shape[1], q.shape[2])
    return velmar.decode_attention(q, kv_cache, block_table, seqlens_k, metadata, softmax_scale=0.1)


def test_merging_two_key_ranges_gives_the_attention_over_both(example):
    gen = torch.Generator().manual_seed(3)
    kv_cache = torch.randn(12, velmar._module.PAGE_SIZE, 1, velmar._module.HEAD_SIZE, generator=gen).to(torch.bfloat16)
    block_table = torch.randperm(12, generator=gen).to(torch.int32).view(3, 4)
    q = torch.randn(3, 1, 16, velmar._module.HEAD_SIZE, generator=gen).to(torch.bfloat16)
    # Keys [0, 128) and [128, L): a sequence with keys in both, one with none
    # in the second range, one with none at all.
    lengths = [200, 100, 0]
    whole_out, whole_lse = attend(q, kv_cache, block_table, lengths)
    out_a, lse_a = attend(q, kv_cache, block_table, [min(n, 128) for n in lengths])
    out_b, lse_b = attend(q, kv_cache, block_table[:, 2:].contiguous(), [max(n - 128, 0) for n in lengths])
    assert torch.all(lse_b[1:] == math.inf) and torch.all(out_b[1:] == 0)
    eps = torch.finfo(torch.bfloat16).eps
    for pieces in (((out_a, lse_a), (out_b, lse_b)), ((out_b, lse_b), (out_a, lse_a))):  # either order
        out, lse = example.merge_attention(*pieces[0], *pieces[1])
        assert torch.all(lse[2] == math.inf) and torch.all(out[2] == 0)
        torch.testing.assert_close(lse, whole_lse, rtol=0, atol=1e-5)
        assert out.dtype == whole_out.dtype
        torch.testing.assert_close(out.float(), whole_out.float(), rtol=0, atol=2 * eps * whole_out.abs().max().item())
