"""The work partition: worked examples, the partition's defining properties
over random batches, and the operator's argument errors."""

from __future__ import annotations

import random
import re
import textwrap

import pytest
import torch

from conftest import DEVICE, assertion_lines, device_sm_count, emulated_only, run_python, uncaught_error
from velmar import _fake

BLOCK_N = 64
OVERHEAD = 5
SM_COUNT = _fake.sm_count()  # the emulated device's default, 132, or the GPU's


def check_partition(seqlens: list[int], parts: int, rows: list[tuple[int, ...]], num_splits: list[int]) -> None:
    """Asserts that `rows` (first_batch, first_token, last_batch,
    last_token_end, first_split) and `num_splits` are the work partition of
    `seqlens` over `parts` SM parts, as defined: every sequence costs its
    64-key blocks plus a fixed overhead per piece; each SM part's load stays
    within the even share of the total cost (rounded up) plus one overhead;
    the parts take the blocks in batch order, one run each, cutting a
    sequence only at a block boundary and only where the share runs out (a
    part stops early only when not even one more block plus an overhead fits,
    and never leaves out a whole next sequence that fits)."""
    batch = len(seqlens)
    blocks = [-(-n // BLOCK_N) for n in seqlens]
    share = -(-sum(nb + OVERHEAD for nb in blocks) // parts) + OVERHEAD
    assert len(rows) == parts
    pieces: list[list[int]] = [[] for _ in range(batch)]  # SM part of each piece, in key order
    seq, block = 0, 0  # the first block not yet taken, in batch order
    for part, (first_batch, first_token, last_batch, last_token_end, first_split) in enumerate(rows):
        where = f"SM part {part}: row {rows[part]}"
        if first_batch > last_batch:  # no work left for this part
            assert (seq, block) == (batch, 0), f"{where}: empty while blocks remain"
            assert rows[part] == (batch, 0, batch - 1, seqlens[-1], 0), where
            continue
        assert 0 <= first_batch and last_batch < batch, f"{where}: sequences outside the batch"
        assert first_token % BLOCK_N == 0 and (first_batch, first_token // BLOCK_N) == (seq, block), (
            f"{where}: does not start where part {part - 1} ended (sequence {seq}, block {block})")
        assert first_split == len(pieces[seq]), f"{where}: first piece has split index {len(pieces[seq])}"
        load = 0
        for b in range(first_batch, last_batch + 1):
            begin = block if b == first_batch else 0
            if b < last_batch or last_token_end == seqlens[b]:
                end = blocks[b]
            else:
                assert last_token_end % BLOCK_N == 0 and last_token_end < seqlens[b], (
                    f"{where}: a run ends at the sequence's length or inside it at a block boundary")
                end = last_token_end // BLOCK_N
                assert end > begin, f"{where}: a cut piece holds at least one block"
            pieces[b].append(part)
            load += end - begin + OVERHEAD
            seq, block = (b + 1, 0) if end == blocks[b] else (b, end)
        assert load <= share, f"{where}: load {load} exceeds the share {share}"
        if (seq, block) != (batch, 0):
            left = share - load
            if block > 0:
                assert left == 0, f"{where}: cuts sequence {seq} with {left} of its share unused"
            else:
                assert left < blocks[seq] + OVERHEAD and left <= OVERHEAD, (
                    f"{where}: stops before sequence {seq} with {left} of its share unused")
    assert (seq, block) == (batch, 0), f"blocks from sequence {seq}, block {block} on are not covered"
    assert num_splits[0] == 0 and len(num_splits) == batch + 1
    for b in range(batch):
        assert num_splits[b + 1] - num_splits[b] == len(pieces[b]), f"sequence {b}: pieces in parts {pieces[b]}"
    assert num_splits[batch] <= batch + parts - 1


def heads_for_parts(parts: int) -> int:
    """num_heads_k that gives `parts` SM parts with one row tile per head."""
    for k in range(1, SM_COUNT + 1):
        if SM_COUNT // k == parts:
            return k
    raise ValueError(parts)


def metadata(ops, seqlens, num_heads_per_head_k, num_heads_k):
    tsm, num_splits = ops.get_mla_metadata(
        torch.tensor(seqlens, dtype=torch.int32, device=DEVICE), num_heads_per_head_k, num_heads_k
    )
    rows = [tuple(r) for r in tsm[:, :5].tolist()]
    return tsm, rows, num_splits.tolist()


WORKED = [
    # seqlens, SM parts, rows, num_splits
    ([100, 1000, 10], 4,
     [(0, 0, 1, 128, 0), (1, 128, 1, 704, 1), (1, 704, 1, 1000, 2), (2, 0, 2, 10, 0)], [0, 1, 4, 5]),
    ([5000, 5000], 3,
     [(0, 0, 0, 3584, 0), (0, 3584, 1, 1792, 1), (1, 1792, 1, 5000, 1)], [0, 2, 4]),
    ([64], 3, [(0, 0, 0, 64, 0), (1, 0, 0, 64, 0), (1, 0, 0, 64, 0)], [0, 1]),
    ([0, 0, 0], 2, [(0, 0, 1, 0, 0), (2, 0, 2, 0, 0)], [0, 1, 2, 3]),
]


@pytest.mark.parametrize("seqlens,parts,rows,num_splits", WORKED)
def test_worked_examples(ops, seqlens, parts, rows, num_splits):
    tsm, got_rows, got_splits = metadata(ops, seqlens, 1, heads_for_parts(parts))
    assert tsm.shape == (parts, 8) and tsm.dtype == torch.int32
    assert got_rows == rows
    assert got_splits == num_splits


@emulated_only("VELMAR_EMULATED_SM_COUNT")
def test_worked_example_with_emulated_sm_count():
    # The same first example through the device's multiprocessor count.
    result = run_python(
        "import torch, velmar\n"
        "tsm, splits = torch.ops._velmar_ks7izefym4ha2.get_mla_metadata("
        "torch.tensor([100, 1000, 10], dtype=torch.int32), 1, 1)\n"
        "print(tsm[:, :5].tolist(), splits.tolist())",
        env={"VELMAR_EMULATED_SM_COUNT": "4"},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == f"{[list(r) for r in WORKED[0][2]]} {WORKED[0][3]}"


def _random_batches():
    rng = random.Random(20261220)
    cases = []
    for _ in range(40):
        batch = rng.choice([1, 2, 3, 5, 17, 64, 300])
        kind = rng.choice(["short", "mixed", "long", "zeros"])
        if kind == "short":
            lens = [rng.randint(0, 130) for _ in range(batch)]
        elif kind == "zeros":
            lens = [rng.choice([0, 0, 1, 64]) for _ in range(batch)]
        elif kind == "long":
            lens = [rng.randint(2000, 20000) for _ in range(batch)]
        else:
            lens = [rng.choice([0, 1, 63, 64, 65, rng.randint(0, 9000)]) for _ in range(batch)]
        parts = rng.choice([1, 2, 3, 4, 7, 11, 33, 66, 132, 160, 500])
        cases.append((lens, parts))
    return cases


@pytest.mark.parametrize("seqlens,parts", _random_batches())
def test_partition_has_the_defining_properties(ops, seqlens, parts):
    # As many SM parts as multiprocessors: one row tile of one key head.
    with device_sm_count(parts):
        _, rows, num_splits = metadata(ops, seqlens, 1, 1)
    check_partition(seqlens, parts, rows, num_splits)


@pytest.mark.parametrize("seqlens,parts,rows,num_splits", WORKED)
def test_worked_examples_have_the_defining_properties(seqlens, parts, rows, num_splits):
    # The check accepts the worked examples, and refuses them changed where
    # the definition leaves no freedom.
    check_partition(seqlens, parts, rows, num_splits)
    for i, row in enumerate(rows):
        for field in range(5):
            for delta in (-1, 1):
                changed = list(rows)
                changed[i] = row[:field] + (row[field] + delta * (BLOCK_N if field in (1, 3) else 1),) + row[field + 1:]
                with pytest.raises(AssertionError):
                    check_partition(seqlens, parts, changed, num_splits)
    with pytest.raises(AssertionError):
        check_partition(seqlens, parts, rows, num_splits[:-1] + [num_splits[-1] + 1])


# Lane 0 walks the batch, then every lane copies part of the split prefix it
# wrote; under permuted thread schedules a copy that does not wait for the
# walk reads stale shared memory.
SEEDED_BATCHES = [(lens, parts) for lens, parts, _, _ in WORKED] + [
    ([i * 37 % 5000 for i in range(1, 301)], 7),
    ([65] * 70, 132),
]


@pytest.mark.parametrize("seed", [1, 2, 3, 5, 8, 13])
def test_partition_is_schedule_independent(ops, monkeypatch, seed):
    expected = [metadata(ops, seqlens, 1, heads_for_parts(parts))[1:] for seqlens, parts in SEEDED_BATCHES]
    monkeypatch.setenv("VELMAR_EMULATED_SCHEDULE", f"random:{seed}")
    for (seqlens, parts), (rows, num_splits) in zip(SEEDED_BATCHES, expected):
        _, got_rows, got_splits = metadata(ops, seqlens, 1, heads_for_parts(parts))
        assert (got_rows, got_splits) == (rows, num_splits), f"{len(seqlens)} sequences, {parts} SM parts"
        check_partition(seqlens, parts, got_rows, got_splits)


@pytest.mark.parametrize("per_head,heads,parts", [
    (1, 1, 132), (64, 1, 132), (65, 1, 66), (128, 1, 66), (129, 1, 44), (16, 2, 66), (128, 2, 33),
])
@pytest.mark.skipif(SM_COUNT != 132, reason=f"the parts are those of 132 multiprocessors, the device has {SM_COUNT}")
def test_sm_parts_from_heads_and_row_tiles(ops, per_head, heads, parts):
    tsm, _, _ = metadata(ops, [100, 200], per_head, heads)
    assert tsm.shape[0] == parts


def test_largest_batch_is_accepted(ops):
    _, rows, num_splits = metadata(ops, [3] * 4095, 1, 1)
    assert len(num_splits) == 4096 and num_splits[-1] == 4095
    check_partition([3] * 4095, SM_COUNT, rows, num_splits)


ERRORS = [
    # (description, seqlens tensor factory, per_head, heads, message)
    ("not contiguous", lambda d: torch.zeros(6, device=d, dtype=torch.int32)[::2], 1, 1,
     "Expected seqlens_k.is_contiguous() to be true, but got false.  (Could this error message be "
     "improved?  If so, please report an enhancement request to PyTorch.)"),
    ("wrong dtype", lambda d: torch.zeros(3, device=d, dtype=torch.int64), 1, 1,
     "Expected seqlens_k.dtype() == torch::kInt32 to be true, but got false.  (Could this error "
     "message be improved?  If so, please report an enhancement request to PyTorch.)"),
    ("contiguity before dtype", lambda d: torch.zeros(6, device=d, dtype=torch.int64)[::2], 1, 1,
     "Expected seqlens_k.is_contiguous() to be true"),
    ("no heads", lambda d: torch.zeros(3, device=d, dtype=torch.int32), 1, 0, "num_heads_k must be at least 1"),
    ("negative heads", lambda d: torch.zeros(3, device=d, dtype=torch.int32), 1, -2, "num_heads_k must be at least 1"),
    ("no rows", lambda d: torch.zeros(3, device=d, dtype=torch.int32), 0, 1, "num_heads_per_head_k must be between 1"),
    ("rows wrap in 32 bits", lambda d: torch.zeros(3, device=d, dtype=torch.int32), 2**32, 1,
     "num_heads_per_head_k must be between 1"),
    ("empty batch", lambda d: torch.zeros(0, device=d, dtype=torch.int32), 1, 1,
     "seqlens_k must hold at least one sequence"),
    ("rows without key lengths", lambda d: torch.zeros(1, 0, device=d, dtype=torch.int32), 1, 1,
     "seqlens_k must hold size(0) = 1 key lengths, got 0 elements"),
    ("batch too large", lambda d: torch.zeros(4096, device=d, dtype=torch.int32), 1, 1,
     "batch size must be at most 4095"),
    ("no SM part left", lambda d: torch.zeros(3, device=d, dtype=torch.int32), 128, 67,
     f"exceed the multiprocessor count ({SM_COUNT})"),
]


@pytest.mark.parametrize("desc,make,per_head,heads,message", ERRORS, ids=[e[0] for e in ERRORS])
def test_argument_errors(ops, desc, make, per_head, heads, message):
    with pytest.raises(RuntimeError) as info:
        ops.get_mla_metadata(make(DEVICE), per_head, heads)
    assert message in str(info.value)


def test_only_the_first_dimension_counts_as_the_batch(ops):
    flat = torch.tensor([100, 1000, 10], dtype=torch.int32, device=DEVICE)
    expected = ops.get_mla_metadata(flat, 1, 1)
    got = ops.get_mla_metadata(flat.view(3, 1), 1, 1)
    assert torch.equal(got[0][:, :5], expected[0][:, :5]) and torch.equal(got[1], expected[1])


def test_zero_dim_seqlens_raises_dimension_error(ops):
    with pytest.raises(IndexError):
        ops.get_mla_metadata(torch.tensor(5, dtype=torch.int32, device=DEVICE), 1, 1)


LAUNCHER = textwrap.dedent(
    """
    import ctypes, subprocess, torch, velmar
    lib = ctypes.CDLL(str(velmar.module_path))
    names = subprocess.run(["nm", "-D", "--defined-only", str(velmar.module_path)],
                           capture_output=True, text=True).stdout.split()
    func = getattr(lib, next(n for n in names if n.startswith("_Z21get_mla_metadata_func")))

    class Params(ctypes.Structure):
        _fields_ = [("seqlens_k_ptr", ctypes.c_void_p), ("tile_scheduler_metadata_ptr", ctypes.c_void_p),
                    ("num_splits_ptr", ctypes.c_void_p), ("batch_size", ctypes.c_int),
                    ("block_size_n", ctypes.c_int), ("fixed_overhead_num_blocks", ctypes.c_int),
                    ("num_sm_parts", ctypes.c_int)]

    seqlens = torch.full((BATCH,), 100, dtype=torch.int32)
    tsm = torch.empty((max(PARTS, 1), 8), dtype=torch.int32)
    splits = torch.empty((BATCH + 1,), dtype=torch.int32)
    p = Params(seqlens.data_ptr(), tsm.data_ptr(), splits.data_ptr(), BATCH, 64, 5, PARTS)
    x = (ctypes.c_size_t * 3)(*(t.numel() * t.element_size() for t in (seqlens, tsm, splits)))
    func(ctypes.byref(p), x, None)
    print("returned", flush=True)
    """
)


@emulated_only("the launcher is handed host pointers")
def test_launcher_assertion_on_batch_capacity():
    # The operator refuses such a batch; the launcher's own assertion remains
    # as the last line of defence for direct callers, and raises.
    result = run_python(LAUNCHER.replace("BATCH", "4096").replace("PARTS", "4"))
    assert "returned" not in result.stdout
    kind, message = uncaught_error(result)
    assert kind == "c10::Error", result.stderr
    assert re.fullmatch(r"Assertion failed \(.*flash_fwd_mla_metadata\.cu:\d+\): params\.batch_size < MaxBatchSize",
                        message), result.stderr


@emulated_only("a trap ends a GPU's context, and the report quoted is the emulated device's")
def test_device_assertion_on_a_negative_key_length(ops, faulting_device):
    # The kernel checks every key length before the walk (a negative one
    # would leave it unfinished); its assertion traps, and the launcher's
    # error check raises the CUDA error with the assertion in its report.
    with pytest.raises(torch.AcceleratorError) as info:
        ops.get_mla_metadata(torch.tensor([100, -10000], dtype=torch.int32), 1, 132)
    message = str(info.value)
    assert re.match(r"CUDA error \(.*flash_fwd_mla_metadata\.cu:\d+\): unspecified launch failure\n", message), message
    assert {re.sub(r"\(.*flash_fwd_mla_metadata\.cu:\d+\)", "(metadata)", line) for line in assertion_lines(message)} == {
        "Assertion failed (metadata): 0 <= seqlen_k && seqlen_k <= MaxSeqlenK"}, message
