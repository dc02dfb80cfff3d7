"""Host overhead of velmar's Python API over the raw operators.

Times, side by side in one run and on the same inputs, `velmar.mla_metadata`
against `get_mla_metadata` and `velmar.decode_attention` against
`mha_fwd_kvcache_mla` (both through the operator packet `velmar.ops.X` and its
overload `velmar.ops.X.default`). The case is minimal (one sequence of one
key, one new token, 16 heads) so the operators' own work is small; the calls
are interleaved round by round, so a drift of the machine affects every
column alike, and the median of many rounds is reported. On the emulated
backend the emulated device defaults to one multiprocessor and one worker
thread (``VELMAR_EMULATED_SM_COUNT``/``VELMAR_EMULATED_WORKERS`` override it),
which makes an emulated launch short and steady. The difference of
the medians is the wrapper's own cost per call.

It also times the first call of each API function in a fresh interpreter
(what a process pays before its first decode step) and lists the modules that
call imports.

    python bench/host_overhead.py [--rounds N]
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time

os.environ.setdefault("VELMAR_EMULATED_SM_COUNT", "1")
os.environ.setdefault("VELMAR_EMULATED_WORKERS", "1")

import torch  # noqa: E402

import velmar  # noqa: E402

FIRST_CALL = r"""
import sys, time, torch, velmar
dev = "cuda" if velmar.backend == "sm90" else "cpu"
seqlens = torch.ones(1, dtype=torch.int32, device=dev)
q = torch.zeros(1, 1, 16, 576, dtype=torch.bfloat16, device=dev)
kv = torch.zeros(1, 64, 1, 576, dtype=torch.bfloat16, device=dev)
table = torch.zeros(1, 1, dtype=torch.int32, device=dev)
before = set(sys.modules)
t0 = time.perf_counter()
md = velmar.mla_metadata(seqlens, 1, 16)
t1 = time.perf_counter()
velmar.decode_attention(q, kv, table, seqlens, md, softmax_scale=0.04)
if dev == "cuda":
    torch.cuda.synchronize()
t2 = time.perf_counter()
new = sorted({m.split(".")[0] + "." + m.split(".")[1] if m.count(".") else m for m in set(sys.modules) - before})
print(f"{(t1 - t0) * 1e3:.2f} {(t2 - t1) * 1e3:.2f} {len(set(sys.modules) - before)} {' '.join(new[:12])}")
"""


def decode_call(q, kv, table, seqlens, md, scale):
    return velmar.decode_attention(q, kv, table, seqlens, md, softmax_scale=scale)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=3000)
    args = parser.parse_args()

    dev = torch.device("cuda" if velmar.backend == "sm90" else "cpu")
    seqlens = torch.ones(1, dtype=torch.int32, device=dev)
    q = torch.randn(1, 1, 16, 576, device=dev).to(torch.bfloat16)
    kv = torch.randn(1, 64, 1, 576, device=dev).to(torch.bfloat16)
    v = kv[..., :512]
    table = torch.zeros(1, 1, dtype=torch.int32, device=dev)
    scale = 576 ** -0.5
    md = velmar.mla_metadata(seqlens, 1, 16)
    tsm, num_splits = md.tile_scheduler_metadata, md.num_splits
    raw_md, raw_attn = velmar.ops.get_mla_metadata, velmar.ops.mha_fwd_kvcache_mla

    calls = {
        "metadata: velmar.mla_metadata": lambda: velmar.mla_metadata(seqlens, 1, 16),
        "metadata: ops.get_mla_metadata": lambda: raw_md(seqlens, 16, 1),
        "metadata: ops.get_mla_metadata.default": lambda: raw_md.default(seqlens, 16, 1),
        "attention: velmar.decode_attention": lambda: decode_call(q, kv, table, seqlens, md, scale),
        "attention: ops.mha_fwd_kvcache_mla": lambda: raw_attn(q, kv, v, 512, seqlens, table, scale, False, tsm,
                                                               num_splits, 0),
        "attention: ops.mha_fwd_kvcache_mla.default": lambda: raw_attn.default(q, kv, v, 512, seqlens, table, scale,
                                                                               False, tsm, num_splits, 0),
        # As the wrapper calls it: the value view of the cache made per call.
        "attention: ops.mha_fwd_kvcache_mla.default, fresh view": lambda: raw_attn.default(
            q, kv, kv[..., :512], 512, seqlens, table, scale, False, tsm, num_splits, 0),
    }
    sync = torch.cuda.synchronize if dev.type == "cuda" else (lambda: None)
    samples: dict[str, list[float]] = {name: [] for name in calls}
    for name, fn in calls.items():  # warm-up
        for _ in range(50):
            fn()
    sync()
    # Metadata and attention calls are timed in separate runs (an emulated
    # attention launch leaves worker threads that slow the call after it),
    # and the order within a round rotates so no column always comes first.
    for kind in ("metadata", "attention"):
        group = [(name, fn) for name, fn in calls.items() if name.startswith(kind)]
        for r in range(args.rounds):
            for name, fn in group[r % len(group):] + group[:r % len(group)]:
                t0 = time.perf_counter_ns()
                fn()
                samples[name].append((time.perf_counter_ns() - t0) / 1e3)
            sync()
    medians = {name: statistics.median(s) for name, s in samples.items()}

    print(f"velmar backend {velmar.backend}, torch {torch.__version__}, {args.rounds} interleaved rounds, "
          f"host time per call (µs): median (fastest)")
    for name, m in medians.items():
        print(f"  {name:<58} {m:8.1f} ({min(samples[name]):.1f})")
    for kind, api, raw in (("metadata", "velmar.mla_metadata", "ops.get_mla_metadata"),
                           ("attention", "velmar.decode_attention", "ops.mha_fwd_kvcache_mla")):
        a = medians[f"{kind}: {api}"]
        print(f"  wrapper overhead of {api}: {a - medians[f'{kind}: {raw}']:+.1f} µs over {raw}, "
              f"{a - medians[f'{kind}: {raw}.default']:+.1f} µs over {raw}.default")

    # The emulated kernels' run time varies by more than the wrapper costs, so
    # the wrapper's own work is also timed alone: the raw operators replaced
    # by functions that return their results at once, against calling those
    # functions with the same arguments.
    api = velmar.api
    md_result = list(raw_md.default(seqlens, 16, 1))
    attn_result = list(raw_attn.default(q, kv, v, 512, seqlens, table, scale, False, tsm, num_splits, 0))
    instant_md = lambda *a: md_result  # noqa: E731
    instant_attn = lambda *a: attn_result  # noqa: E731
    saved = api._get_mla_metadata, api._mha_fwd_kvcache_mla
    api._get_mla_metadata, api._mha_fwd_kvcache_mla = instant_md, instant_attn
    try:
        alone = {
            "mla_metadata": (lambda: velmar.mla_metadata(seqlens, 1, 16), lambda: instant_md(seqlens, 16, 1)),
            "decode_attention": (lambda: decode_call(q, kv, table, seqlens, md, scale),
                                 lambda: instant_attn(q, kv, v, 512, seqlens, table, scale, False, tsm, num_splits, 0)),
        }
        for name, (wrapped, bare) in alone.items():
            w, b = [], []
            for _ in range(args.rounds * 10):
                t0 = time.perf_counter_ns()
                wrapped()
                t1 = time.perf_counter_ns()
                bare()
                t2 = time.perf_counter_ns()
                w.append(t1 - t0)
                b.append(t2 - t1)
            print(f"  wrapper's own work in velmar.{name}: {(statistics.median(w) - statistics.median(b)) / 1e3:.1f} µs "
                  f"(operator replaced by an instant function, {args.rounds * 10} calls)")
    finally:
        api._get_mla_metadata, api._mha_fwd_kvcache_mla = saved

    out = subprocess.run([sys.executable, "-c", FIRST_CALL], capture_output=True, text=True, check=True).stdout.split()
    print(f"first call in a fresh process: mla_metadata {out[0]} ms, decode_attention {out[1]} ms; "
          f"{out[2]} modules imported by them: {' '.join(out[3:]) or '-'}")


if __name__ == "__main__":
    main()
