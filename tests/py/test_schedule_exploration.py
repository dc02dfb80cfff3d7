"""Schedule exploration of the end-to-end cases: a subset of the attention
table run under many seeded thread schedules (VELMAR_EMULATED_SCHEDULE=
random:SEED, read at every launch) must give bitwise the results of the
default schedule; the default-schedule result is checked against the float64
reference first. A difference is a missing or misplaced barrier.

VELMAR_SCHEDULE_PROFILE=ci (default: 6 seeds per case) or long (64 seeds).
"""

from __future__ import annotations

import os
import zlib

import pytest
import torch

from test_attention import CASE_BY_ID, attend, make_inputs, metadata, run_case
from velmar import _emulator

PROFILE = os.environ.get("VELMAR_SCHEDULE_PROFILE", "ci")
SEEDS = {"ci": 6, "long": 64}.get(PROFILE)
if SEEDS is None:
    raise ValueError(f"VELMAR_SCHEDULE_PROFILE must be ci or long, got {PROFILE!r}")

# One case per regime: block borders, empty sequences, several key heads,
# two row tiles, causal with several tokens, strided q, two pieces, many
# pieces, one SM part walking the whole batch.
CASE_IDS = [
    "bf16-borders", "fp16-empty-causal", "fp16-ngroups1-2heads", "fp16-ngroups128-causal",
    "bf16-causal-4tokens", "bf16-q-strided", "bf16-two-pieces", "fp16-many-pieces-causal",
    "fp16-batch-one-part",
]


@pytest.mark.parametrize("case_id", CASE_IDS)
def test_results_are_bitwise_schedule_independent(case_id, monkeypatch):
    case = CASE_BY_ID[case_id]
    first = zlib.crc32(case_id.encode()) % 100000
    seeds = [first + i for i in range(SEEDS)]
    q, kcache, block_table, seqlens = make_inputs(case)

    def once():
        out, lse = attend(case, q, kcache, block_table, seqlens, md)
        return out.view(torch.int16), lse.view(torch.int32)

    monkeypatch.delenv("VELMAR_EMULATED_SCHEDULE", raising=False)
    differ = []
    with _emulator.sm_count(case.sm_count):
        run_case(case)  # the default schedule against the reference
        md = metadata(case, seqlens)
        base = once()
        for seed in seeds:
            monkeypatch.setenv("VELMAR_EMULATED_SCHEDULE", f"random:{seed}")  # read at each launch
            out, lse = once()
            if not (torch.equal(out, base[0]) and torch.equal(lse, base[1])):
                differ.append(seed)
    assert differ == [], f"{case_id}: results differ from the default schedule under seeds {differ}"
