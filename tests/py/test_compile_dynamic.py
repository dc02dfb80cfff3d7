"""torch.compile with dynamic batch sizes: one compiled decode step serves
every batch size, and a compiled graph is tied to the multiprocessor count
the metadata was traced for."""

from __future__ import annotations

import textwrap

import pytest
import torch
from torch._dynamo.eval_frame import _debug_get_cache_entry_list
from torch._dynamo.testing import CompileCounterWithBackend

import velmar
from conftest import run_python

HEADS, NEW_TOKENS = 16, 2
POOL_PAGES, PAGES_PER_SEQUENCE = 64, 5  # a fixed pool, as an engine has; no batch size below equals either


def make_batch(batch: int, seed: int = 0):
    gen = torch.Generator().manual_seed(seed)
    seqlens_k = torch.randint(0, 64 * PAGES_PER_SEQUENCE, (batch,), generator=gen, dtype=torch.int32)
    kv_cache = torch.randn(POOL_PAGES, velmar._module.PAGE_SIZE, 1, velmar._module.HEAD_SIZE, generator=gen).to(torch.bfloat16)
    block_table = torch.randperm(POOL_PAGES, generator=gen)[:batch * PAGES_PER_SEQUENCE].to(torch.int32).view(
        batch, PAGES_PER_SEQUENCE)
    q = torch.randn(batch, NEW_TOKENS, HEADS, velmar._module.HEAD_SIZE, generator=gen).to(torch.bfloat16)
    return q, kv_cache, block_table, seqlens_k


def step(q, kv_cache, block_table, seqlens_k):
    metadata = velmar.mla_metadata(seqlens_k, q.shape[1], q.shape[2])
    out, lse = velmar.decode_attention(q, kv_cache, block_table, seqlens_k, metadata, softmax_scale=0.07,
                                       causal=True)
    return out, lse, metadata.num_splits


def mark_batch(mark, tensors):
    for t in (tensors[0], tensors[2], tensors[3]):  # q, block_table, seqlens_k
        mark(t, 0)


# (id, torch.compile keyword arguments, how the batch dimension is marked,
#  first batch sizes compiled for, later batch sizes that must reuse them)
MODES = [
    # Dynamic shapes specialise sizes 0 and 1 (the framework's rule), so
    # batch 1 gets its own graph and every other batch shares one.
    ("dynamic=True", dict(dynamic=True), None, (3, 1), (2, 7, 1, 12, 4)),
    ("mark_dynamic", dict(), torch._dynamo.mark_dynamic, (3, 1), (2, 7, 1, 12, 4)),
    # An unbacked batch size is never specialised: one graph for all.
    ("mark_unbacked", dict(), torch._dynamo.decorators.mark_unbacked, (3,), (1, 2, 7, 12, 4)),
]


def graphs_of(fn) -> int:
    """Compiled graphs dynamo keeps for fn (its guarded cache entries). The
    backend's own count is no measure of them: with a cold inductor cache,
    dynamo restarts the analysis of the first frame (to specialise a Python
    float) and calls the backend once more for the same graph."""
    return len(_debug_get_cache_entry_list(fn.__code__))


@pytest.mark.parametrize("desc,options,mark,first,later", MODES, ids=[m[0] for m in MODES])
def test_one_compiled_step_serves_every_batch_size(desc, options, mark, first, later):
    torch._dynamo.reset()
    counter = CompileCounterWithBackend("inductor")
    compiled = torch.compile(step, fullgraph=True, backend=counter, **options)
    for i, batch in enumerate(first + later):
        inputs = make_batch(batch, seed=i)
        if mark is not None:
            mark_batch(mark, inputs)
        got = compiled(*inputs)
        want = step(*inputs)
        for g, w in zip(got, want):
            assert torch.equal(g, w), (desc, batch)
        if i + 1 == len(first):
            compiled_for_first = graphs_of(step)
    assert compiled_for_first == len(first)
    assert graphs_of(step) == len(first), f"{desc}: recompiled for a later batch size"
    assert counter.frame_count >= len(first)


CACHE_RUN = textwrap.dedent("""
    import torch, velmar
    def step(seqlens_k):
        metadata = velmar.mla_metadata(seqlens_k, 1, 16)
        return metadata.tile_scheduler_metadata, metadata.num_splits
    seqlens_k = torch.tensor([700, 3, 1500], dtype=torch.int32)
    got = torch.compile(step, fullgraph=True, dynamic=True)(seqlens_k)
    want = step(seqlens_k)
    assert all(torch.equal(g, w) for g, w in zip(got, want)), (got, want)
    print("parts", got[0].shape[0])
""")


def test_a_graph_compiled_for_one_sm_count_is_not_reused_under_another(tmp_path):
    env = {"TORCHINDUCTOR_CACHE_DIR": str(tmp_path), "TORCHINDUCTOR_FX_GRAPH_CACHE": "1",
           "TORCHINDUCTOR_AUTOGRAD_CACHE": "1", "VELMAR_BACKEND": "emulated"}
    for sm_count in (8, 1, 8):
        result = run_python(CACHE_RUN, env={**env, "VELMAR_EMULATED_SM_COUNT": str(sm_count)})
        assert result.returncode == 0, result.stdout + result.stderr
        assert result.stdout.split()[-1] == str(sm_count)


def test_compiled_metadata_refuses_a_device_of_another_sm_count():
    seqlens_k = torch.tensor([100, 5], dtype=torch.int32)
    sm_count = velmar._ops.device_sm_count(seqlens_k.device)
    with pytest.raises(RuntimeError, match=f"traced for a device with {sm_count + 4} multiprocessors"):
        torch.ops.velmar.mla_metadata(seqlens_k, 16, 1, sm_count + 4)


def test_argument_errors_in_a_compiled_step_name_the_argument():
    torch._dynamo.reset()
    compiled = torch.compile(step, fullgraph=True, dynamic=True)
    q, kv_cache, block_table, seqlens_k = make_batch(3)
    compiled(q, kv_cache, block_table, seqlens_k)
    with pytest.raises(ValueError, match=r"^block_table: expected \[4, max_pages_per_sequence\]"):
        q4, _, _, seqlens4 = make_batch(4)
        compiled(q4, kv_cache, block_table, seqlens4)
