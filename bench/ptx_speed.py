"""Speed of the PTX executor on the shipped attention kernels: PTX
instructions executed per CPU second (all worker threads counted, every
check on) for decode calls of the end-to-end cases, beside the host twin's
wall time for the same call. Needs the sm90 build's PTX (`make build`).

    VELMAR_EMULATED_ISA=ptx python bench/ptx_speed.py
"""

from __future__ import annotations

import ctypes
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "py"))

import velmar  # noqa: E402
from test_attention import CASE_BY_ID, HEAD_DIM_V, SCALE, make_inputs  # noqa: E402

if velmar.emulated_isa != "ptx":
    sys.exit("run with VELMAR_EMULATED_ISA=ptx")
executed = ctypes.CDLL(str(velmar.module_path))._ZN6velmar3emu3ptx21executed_instructionsEv
executed.restype = ctypes.c_uint64


def call(case):
    q, k, bt, sl = make_inputs(case)
    tsm, ns = velmar.ops.get_mla_metadata(sl, case.s_q * case.h_q // case.h_k, case.h_k)
    return lambda: velmar.ops.mha_fwd_kvcache_mla(q, k, k[..., :HEAD_DIM_V], HEAD_DIM_V, sl, bt, SCALE,
                                                  case.causal, tsm, ns, 0)


for cid in ["bf16-borders", "fp16-many-pieces-causal", "bf16-ngroups128"]:
    run = call(CASE_BY_ID[cid])
    run()  # loads the kernels' PTX
    n0, t0, c0 = executed(), time.perf_counter(), time.process_time()
    run()
    wall, cpu, n = time.perf_counter() - t0, time.process_time() - c0, executed() - n0
    print(f"{cid:28s} {n:>11d} PTX instructions  wall {wall:6.3f} s  cpu {cpu:6.3f} s  "
          f"{n / cpu / 1e6:6.1f} M instructions per CPU second", flush=True)
