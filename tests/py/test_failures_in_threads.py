"""A device fault in a multi-threaded process: the failing call raises in its
own thread, the process goes on, every call that returns is right, and after
the emulated device's reset the next call works.

The emulated device fails as a GPU context does: once a launch has faulted,
every later launch of any thread raises the first fault's error, so a good
call that overlaps a bad one either returns its right result or raises that
error; never another error, a wrong result or a crash."""

from __future__ import annotations

import threading
from dataclasses import dataclass

import pytest
import torch

import velmar
from conftest import assertion_lines
from velmar.testing import reset_emulated_device

ROUNDS = 4  # calls per worker thread


@dataclass(frozen=True)
class Inputs:
    q: torch.Tensor
    kv_cache: torch.Tensor
    block_table: torch.Tensor
    seqlens_k: torch.Tensor
    out: torch.Tensor
    lse: torch.Tensor


def decode(x: Inputs, block_table: torch.Tensor | None = None):
    metadata = velmar.mla_metadata(x.seqlens_k, 1, x.q.shape[2])
    return velmar.decode_attention(x.q, x.kv_cache, x.block_table if block_table is None else block_table,
                                   x.seqlens_k, metadata, softmax_scale=0.04)


@pytest.fixture(scope="module")
def inputs() -> Inputs:
    gen = torch.Generator().manual_seed(0)
    seqlens_k = torch.tensor([70, 130], dtype=torch.int32)
    kv_cache = torch.randn(5, velmar._module.PAGE_SIZE, 1, velmar._module.HEAD_SIZE, generator=gen).to(torch.bfloat16)
    block_table = torch.tensor([[4, 1, 0], [2, 3, 0]], dtype=torch.int32)
    q = torch.randn(2, 1, 16, velmar._module.HEAD_SIZE, generator=gen).to(torch.bfloat16)
    x = Inputs(q, kv_cache, block_table, seqlens_k, torch.empty(0), torch.empty(0))
    out, lse = decode(x)
    return Inputs(q, kv_cache, block_table, seqlens_k, out, lse)


def bad_page(x: Inputs):
    table = x.block_table.clone()
    table[1, 2] = x.kv_cache.shape[0]  # a needed block's page beyond the cache
    return decode(x, table)


def bad_key_length(x: Inputs):
    velmar.mla_metadata(torch.tensor([100, -10000], dtype=torch.int32), 1, 16)


BAD_CALLS = {"page beyond the cache": (bad_page, "page_index_in_cache"),
             "negative key length": (bad_key_length, "0 <= seqlen_k && seqlen_k <= MaxSeqlenK")}

# (id, bad calls started together, velmar worker threads, torch worker threads)
CASES = [
    ("bad call among velmar calls", ["page beyond the cache"], 3, 0),
    ("bad call among torch work", ["page beyond the cache"], 0, 3),
    ("bad metadata call among velmar calls and torch work", ["negative key length"], 2, 1),
    ("two bad calls at once", ["page beyond the cache", "page beyond the cache"], 1, 1),
    ("two different bad calls at once", ["page beyond the cache", "negative key length"], 1, 1),
]


@pytest.mark.parametrize("desc,bad,velmar_workers,torch_workers", CASES, ids=[c[0] for c in CASES])
def test_a_fault_raises_in_its_own_thread(inputs, faulting_device, desc, bad, velmar_workers, torch_workers):
    a = torch.randn(96, 96, generator=torch.Generator().manual_seed(1), dtype=torch.float64)
    a_squared = a @ a
    start = threading.Barrier(len(bad) + velmar_workers + torch_workers)
    faults: list[BaseException | None] = [None] * len(bad)
    outcomes: list[str] = []  # one per worker call: "right", "raised" or what went wrong
    lock = threading.Lock()

    def bad_thread(i: int, call) -> None:
        start.wait()
        try:
            call(inputs)
        except BaseException as e:  # noqa: BLE001  every kind is examined below
            faults[i] = e

    def velmar_worker() -> None:
        start.wait()
        for _ in range(ROUNDS):
            try:
                out, lse = decode(inputs)
                what = "right" if torch.equal(out, inputs.out) and torch.equal(lse, inputs.lse) else "wrong result"
            except torch.AcceleratorError as e:
                what = "raised" if assertion_lines(str(e)) else f"raised without the report: {e}"
            except BaseException as e:  # noqa: BLE001
                what = f"{type(e).__name__}: {e}"
            with lock:
                outcomes.append(what)

    def torch_worker() -> None:
        start.wait()
        for _ in range(ROUNDS * 4):
            what = "right" if torch.equal(a @ a, a_squared) else "wrong torch result"
            with lock:
                outcomes.append(what)

    threads = [threading.Thread(target=bad_thread, args=(i, BAD_CALLS[name][0])) for i, name in enumerate(bad)]
    threads += [threading.Thread(target=velmar_worker) for _ in range(velmar_workers)]
    threads += [threading.Thread(target=torch_worker) for _ in range(torch_workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=600)
        assert not t.is_alive()

    # Each bad call raised the CUDA error in its own thread. The first fault
    # is the device's: a bad call behind it raises that one.
    conditions = {BAD_CALLS[name][1] for name in bad}
    for fault in faults:
        assert isinstance(fault, torch.AcceleratorError), repr(fault)
        assert str(fault).startswith("CUDA error ("), str(fault)
        lines = assertion_lines(str(fault))
        assert len(lines) == 1 and lines.pop().endswith(tuple(f"): {c}" for c in conditions)), str(fault)
    assert len(outcomes) == ROUNDS * (velmar_workers + 4 * torch_workers)
    assert set(outcomes) <= {"right", "raised"}, outcomes
    if torch_workers and not velmar_workers:
        assert set(outcomes) == {"right"}

    reset_emulated_device()
    out, lse = decode(inputs)
    assert torch.equal(out, inputs.out) and torch.equal(lse, inputs.lse)
