"""Schedule exploration of the end-to-end cases: a subset of the attention
table run under many seeded thread schedules (VELMAR_EMULATED_SCHEDULE=
random:SEED, read at every launch) must give bitwise the results of the
default schedule; the default-schedule result is checked against the float64
reference first. A difference is a missing or misplaced barrier.

VELMAR_SCHEDULE_PROFILE=ci (default: 6 seeds per case) or long (64 seeds).
"""

from __future__ import annotations

import json
import os
import zlib
from pathlib import Path

import pytest

from conftest import run_python
from test_attention import CASE_BY_ID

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

PROBE = """
import json, os, sys, torch
sys.path.insert(0, {tests!r})
import velmar, test_attention as t
case = t.CASE_BY_ID[{case_id!r}]
os.environ.pop("VELMAR_EMULATED_SCHEDULE", None)
t.run_case(case)  # the default schedule against the reference
q, kcache, bt, lens = t.make_inputs(case)
tsm, ns = velmar.ops.get_mla_metadata(lens, case.s_q * case.h_q // case.h_k, case.h_k)

def once():
    out, lse = velmar.ops.mha_fwd_kvcache_mla(q, kcache, kcache[..., :512], 512, lens, bt, t.SCALE,
                                              case.causal, tsm, ns, 0)
    return out.view(torch.int16).clone(), lse.view(torch.int32).clone()

base = once()
differ = []
for seed in {seeds!r}:
    os.environ["VELMAR_EMULATED_SCHEDULE"] = f"random:{{seed}}"
    out, lse = once()
    if not (torch.equal(out, base[0]) and torch.equal(lse, base[1])):
        differ.append(seed)
print(json.dumps({{"schedules": len({seeds!r}), "differ": differ}}))
"""


@pytest.mark.parametrize("case_id", CASE_IDS)
def test_results_are_bitwise_schedule_independent(case_id):
    case = CASE_BY_ID[case_id]
    first = zlib.crc32(case_id.encode()) % 100000
    seeds = [first + i for i in range(SEEDS)]
    env = {"VELMAR_EMULATED_SCHEDULE": ""}
    if case.sm_count is not None:
        env["VELMAR_EMULATED_SM_COUNT"] = str(case.sm_count)
    res = run_python(PROBE.format(tests=str(Path(__file__).parent), case_id=case_id, seeds=seeds), env=env,
                     timeout=900)
    assert res.returncode == 0, res.stdout + res.stderr
    report = json.loads(res.stdout.strip().splitlines()[-1])
    assert report["schedules"] == SEEDS
    assert report["differ"] == [], f"{case_id}: results differ from the default schedule under seeds {report['differ']}"
