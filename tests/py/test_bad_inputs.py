"""Inputs the host cannot check without reading device memory: page indices,
key lengths against the block table, metadata that does not match the key
lengths. The kernels check them; a failed check is a device fault: the call
raises the CUDA error with the assertion's line in its report, never a crash
or a result, and the process goes on after the emulated device's reset. A
softmax_scale the kernels cannot use is a catchable error of the operator."""

from __future__ import annotations

import math
import re

import pytest
import torch

import velmar
from conftest import DEVICE, assertion_lines, device_sm_count, emulated_only

D, PAGE = velmar._module.HEAD_SIZE, velmar._module.PAGE_SIZE

# Three sequences of 2, 3 and 11 key blocks over 4 SM parts, cut into 1, 2
# and 3 pieces:
#   part 0: seq 0, seq 1 blocks [0, 1)   part 1: seq 1 [1, 3), seq 2 [0, 1)
#   part 2: seq 2 [1, 9)                 part 3: seq 2 [9, 11)
# Pages are a permutation of the cache; the block table has one spare
# column. A case's change edits the inputs after the metadata is computed
# (its names: the setup's locals, `metadata` to recompute it); then the
# driver's call runs.
SETUP = f"""
gen = torch.Generator().manual_seed(0)
lens = torch.tensor([70, 130, 700], dtype=torch.int32)
kc = torch.randn(17, {PAGE}, 1, {D}, generator=gen).to(torch.bfloat16)
pages = torch.randperm(17, generator=gen).to(torch.int32)
bt = torch.zeros(3, 12, dtype=torch.int32)
bt[0, :2], bt[1, :3], bt[2, :11] = pages[:2], pages[2:5], pages[5:16]
q = torch.randn(3, 1, 16, {D}, generator=gen).to(torch.bfloat16)
lens, kc, pages, bt, q = (t.to(device) for t in (lens, kc, pages, bt, q))
tsm, ns = metadata(lens)
"""
CALL = "out, lse = velmar.decode_attention(q, kc, bt, lens, velmar.MlaMetadata(tsm, ns), softmax_scale=0.04"
DRIVER = SETUP + CALL + ")\n"
# The same inputs over an e4m3 cache, whose kernel has its own page copies
# and its own calls of the work-item checks.
PER_TENSOR_E4M3_DRIVER = DRIVER
for _bf16, _per_tensor_e4m3 in [
    (f"kc = torch.randn(17, {PAGE}, 1, {D}, generator=gen).to(torch.bfloat16)",
     f"kc = (torch.randn(17, {PAGE}, 1, {D}, generator=gen) * 8).to(torch.float8_e4m3fn)"),
    (CALL + ")", CALL + ", kv_scale=torch.tensor([0.5], device=device))"),
]:
    assert _bf16 in PER_TENSOR_E4M3_DRIVER
    PER_TENSOR_E4M3_DRIVER = PER_TENSOR_E4M3_DRIVER.replace(_bf16, _per_tensor_e4m3)


def four_part_metadata(ops):
    """get_mla_metadata as on a device of 4 multiprocessors: the partition
    depends on the count of SM parts only, and a part per key head of
    sm_count // 4 heads leaves 4 of them."""
    from velmar import _fake

    heads = _fake.sm_count() // 4

    def metadata(lens):
        tsm, ns = ops.get_mla_metadata(lens, 16, heads)
        assert tsm.shape[0] == 4, tsm.shape
        return tsm, ns

    return metadata


def run_driver(ops, driver: str, change: str = "") -> dict:
    """Runs the driver with `change` spliced in before its call; its names."""
    setup, call = driver.rsplit("\n", 2)[0], driver.rsplit("\n", 2)[1]
    names = {"torch": torch, "ops": ops, "velmar": __import__("velmar"), "metadata": four_part_metadata(ops),
             "device": DEVICE}
    exec(setup + "\n" + change + "\n" + call, names)
    return names


WORK_ITEMS = r"work_items\.h"
CASES = [
    # Block table entries of needed blocks.
    ("page-beyond-cache", "bt[1, 2] = kc.shape[0]", r"tile_loads\.h", "page_index_in_cache"),
    ("page-negative", "bt[0, 0] = -1", r"tile_loads\.h", "page_index_in_cache"),
    # Key lengths needing more blocks than the block table has columns.
    ("width-last-row", "lens[2] = 64 * 12 + 1; tsm, ns = metadata(lens)", WORK_ITEMS,
     r"seq_blocks <= params\.max_num_blocks_per_seq"),
    ("width-first-row", "lens[0] = 64 * 12 + 1; tsm, ns = metadata(lens)", WORK_ITEMS,
     r"seq_blocks <= params\.max_num_blocks_per_seq"),
    ("width-zero-columns", "bt = torch.zeros(3, 0, dtype=torch.int32)", WORK_ITEMS,
     r"seq_blocks <= params\.max_num_blocks_per_seq"),
    # Metadata of other key lengths: last step's, before the last sequence
    # crossed into its twelfth block; computed for longer sequences. Where
    # two SM parts see the fault, either may report it.
    ("stale-metadata-crossing", "lens[2] = 705", WORK_ITEMS, "next_part_continues_the_batch"),
    ("stale-metadata-shorter", "lens[1] = 60", WORK_ITEMS,
     "(last_piece_ends_at_last_block|run_starts_where_previous_part_stops)"),
    ("stale-metadata-much-shorter", "lens[2] = 257", WORK_ITEMS,
     "(piece_within_sequence|run_starts_where_previous_part_stops)"),
    # Metadata whose pieces do not tile the sequences.
    ("piece-missing", "tsm[2, 0] = 3", WORK_ITEMS, r"(next_part_continues_the_batch|run_in_batch\(params, prev\))"),
    ("pieces-overlap", "tsm[2, 1] -= 64", WORK_ITEMS, "run_starts_where_previous_part_stops"),
    ("piece-split-index-out-of-range", "tsm[2, 4] = 7", WORK_ITEMS, "run_starts_where_previous_part_stops"),
    ("splits-claim-extra-piece", "ns[2:] += 1", WORK_ITEMS, "last_piece_ends_at_last_block"),
    ("splits-beyond-accumulators", "ns[1:] += 100", WORK_ITEMS, "split_slots_in_accumulators"),
    ("first-token-negative", "tsm[0, 1] = -64", WORK_ITEMS, r"run_in_batch\(params, (run|prev)\)"),
    # mla_metadata starts every run at a block boundary; a first token inside
    # a block would skip the block's earlier keys.
    ("first-token-inside-a-block", "tsm[3, 1] += 1", WORK_ITEMS, "run_starts_where_previous_part_stops"),
    ("first-token-inside-the-first-block", "tsm[0, 1] = 1", WORK_ITEMS, "run_starts_where_previous_part_stops"),
    ("part-0-without-work", "tsm[0, 0] = 3", r"(flash_fwd_mla(_per_tensor_e4m3)?_kernel|kernel/work_items)\.h",
     r"(earlier_part_holds_the_batch|run_in_batch\(params, prev\))"),
    # Hand-built metadata of random contents, through the public API.
    ("garbage-metadata",
     "garbage = velmar.MlaMetadata(torch.randint(-2**31, 2**31 - 1, tsm.shape, generator=gen, dtype=torch.int32), ns); "
     "velmar.decode_attention(q, kc, bt, lens, garbage, softmax_scale=0.04)",
     r"(flash_fwd_mla(_per_tensor_e4m3)?_kernel|kernel/work_items)\.h",
     r"(earlier_part_holds_the_batch|run_in_batch\(params, (run|prev)\)|run_starts_where_previous_part_stops)"),
    # Key lengths the block arithmetic cannot hold, under valid metadata.
    ("key-length-negative", "lens[1] = -5", WORK_ITEMS, r"0 <= seqlen_k && seqlen_k <= MaxSeqlenK"),
    ("key-length-near-2^31", "lens[1] = 2**31 - 1", WORK_ITEMS, r"0 <= seqlen_k && seqlen_k <= MaxSeqlenK"),
    ("key-length-at-the-limit", "lens[1] = 2**31 - 64", WORK_ITEMS, r"seq_blocks <= params\.max_num_blocks_per_seq"),
    # The same through the metadata kernel, and a total cost beyond 32 bits.
    ("metadata-key-length-near-2^31", "ops.get_mla_metadata(torch.tensor([5, 2**31 - 1], dtype=torch.int32), 16, 1)",
     r"flash_fwd_mla_metadata\.cu", r"0 <= seqlen_k && seqlen_k <= MaxSeqlenK"),
    ("metadata-total-cost", "ops.get_mla_metadata(torch.full((64,), 2**31 - 64, dtype=torch.int32), 16, 1)",
     r"flash_fwd_mla_metadata\.cu", "total_num_blocks <= kMaxTotalNumBlocks"),
]


PER_TENSOR_E4M3_CASES = ["page-beyond-cache", "page-negative", "width-last-row", "stale-metadata-crossing", "pieces-overlap",
             "first-token-inside-a-block", "part-0-without-work"]


DRIVER_CASES = [pytest.param(DRIVER, *c[1:], id=c[0]) for c in CASES] + [
    pytest.param(PER_TENSOR_E4M3_DRIVER, *c[1:], id=f"e4m3-{c[0]}") for c in CASES if c[0] in PER_TENSOR_E4M3_CASES]


@emulated_only("a trap ends a GPU's context, and the report quoted is the emulated device's")
@pytest.mark.parametrize("driver,change,source,condition", DRIVER_CASES)
def test_bad_input_raises_the_assertion(ops, faulting_device, driver, change, source, condition):
    with pytest.raises(torch.AcceleratorError) as info:
        run_driver(ops, driver, change)
    message = str(info.value)
    assert re.match(r"CUDA error \(.*\): unspecified launch failure\nkernel '.*' block \(\d+, \d+, \d+\) thread \d+: "
                    r"trap; device output:\n", message), message
    lines = assertion_lines(message)
    assert len(lines) == 1, message
    assert re.fullmatch(rf"Assertion failed \(.*{source}:\d+\): {condition}", lines.pop()), message


@pytest.mark.parametrize("driver", [DRIVER, PER_TENSOR_E4M3_DRIVER], ids=["bf16", "e4m3"])
def test_driver_inputs_are_valid(ops, driver):
    # The unchanged inputs run: every failure above comes from its change. The
    # schedule splits the last two sequences over the four SM parts.
    names = run_driver(ops, driver)
    assert (names["ns"][1:] - names["ns"][:-1]).tolist() == [1, 2, 3]
    assert torch.isfinite(names["lse"]).all() and names["out"].float().abs().max() > 0


@emulated_only("the emulated device's multiprocessor count")
def test_four_part_metadata_is_the_metadata_of_four_multiprocessors(ops):
    # The stand-in above against the count itself.
    names = run_driver(ops, SETUP + "pass\n")
    with device_sm_count(4):
        metadata = velmar.mla_metadata(torch.tensor([70, 130, 700], dtype=torch.int32), 1, 16)
    assert torch.equal(metadata.tile_scheduler_metadata[:, :5], names["tsm"][:, :5])
    assert torch.equal(metadata.num_splits, names["ns"])


@emulated_only("the reset of the emulated device after a fault")
def test_a_fault_is_sticky_until_the_device_is_reset(ops, faulting_device):
    # As a trap leaves a GPU context: every later call raises the first
    # fault's error, the metadata's too, until the reset; then both run and
    # give the result of a device that never faulted.
    good = run_driver(ops, DRIVER)
    with pytest.raises(torch.AcceleratorError, match="page_index_in_cache") as first:
        run_driver(ops, DRIVER, "bt[1, 2] = kc.shape[0]")
    report = str(first.value).split("\n", 1)[1]
    for _ in range(2):
        with pytest.raises(torch.AcceleratorError) as later:
            run_driver(ops, DRIVER)
        assert str(later.value).split("\n", 1)[1] == report
    from velmar.testing import reset_emulated_device

    reset_emulated_device()
    again = run_driver(ops, DRIVER)
    assert torch.equal(again["tsm"][:, :5], good["tsm"][:, :5]) and torch.equal(again["ns"], good["ns"])
    assert torch.equal(again["out"], good["out"]) and torch.equal(again["lse"], good["lse"])


BAD_SCALES = [0.0, -0.5, math.nan, math.inf, -math.inf, 1e-50, 1e39]


@pytest.fixture(scope="module")
def small_call(ops):
    lens = torch.tensor([70], dtype=torch.int32, device=DEVICE)
    kc = torch.randn(2, 64, 1, 576).to(DEVICE, torch.bfloat16)
    bt = torch.tensor([[1, 0]], dtype=torch.int32, device=DEVICE)
    q = torch.randn(1, 1, 16, 576).to(DEVICE, torch.bfloat16)
    tsm, ns = ops.get_mla_metadata(lens, 16, 1)
    return lambda scale, q=q: ops.mha_fwd_kvcache_mla(q, kc, kc[..., :512], 512, lens, bt, scale, False, tsm, ns, 0)


@pytest.mark.parametrize("scale", BAD_SCALES, ids=str)
def test_softmax_scale_refused(small_call, scale):
    # Zero and negative scales break the masking, NaN and inf every score; a
    # double that is not one of them in float32 (1e-50, 1e39) neither.
    with pytest.raises(RuntimeError, match=rf"softmax_scale must be a finite positive number in float32, got "):
        small_call(scale)
    out, lse = small_call(0.04)  # the process goes on
    assert torch.isfinite(lse).all()


@pytest.mark.parametrize("scale", BAD_SCALES, ids=str)
def test_softmax_scale_refused_by_fake(small_call, scale):
    from torch._subclasses.fake_tensor import FakeTensorMode

    with FakeTensorMode(allow_non_fake_inputs=True):
        q = torch.empty(1, 1, 16, 576, dtype=torch.bfloat16, device=DEVICE)
        with pytest.raises(RuntimeError, match="softmax_scale must be a finite positive number in float32"):
            small_call(scale, q=q)
        out, lse = small_call(0.04, q=q)
        assert out.shape == (1, 1, 16, 512)
