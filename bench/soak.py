"""Soak run of both operators on the emulated backend: thousands of
consecutive calls with varying shapes, reporting the process's memory over
the run.

    .venv/bin/python bench/soak.py [--calls 3000] [--every 250] [--seed 0]

Columns: resident set (VmRSS), bytes in use in the C heap (glibc mallinfo2:
every CPU tensor's storage lives there or in its own mapping), anonymous
mappings of exactly the emulator's fiber-stack size (its stacks are mmapped
per worker and reused: the count must settle), threads and open files.
A steady state after warm-up is the pass mark; the script prints the growth
from the first checkpoint after warm-up to the last.
"""

from __future__ import annotations

import argparse
import ctypes
import os
import random
import time

import torch

PAGE, HEAD_DIM, HEAD_DIM_V = 64, 576, 512
STACK_KIB = int(os.environ.get("VELMAR_EMULATED_STACK_KIB", "256"))


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                 "fordblks", "keepcost")]


def heap_in_use() -> int | None:
    try:
        libc = ctypes.CDLL("libc.so.6")
        libc.mallinfo2.restype = _Mallinfo2
    except (OSError, AttributeError):
        return None
    m = libc.mallinfo2()
    return m.uordblks + m.hblkhd  # small-block bytes in use + mmapped blocks


def status_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def stack_mappings() -> int:
    """Anonymous read-write mappings of the fiber-stack size (the guard page is
    a separate PROT_NONE mapping)."""
    n = 0
    with open("/proc/self/maps") as f:
        for line in f:
            parts = line.split()
            lo, hi = (int(x, 16) for x in parts[0].split("-"))
            if len(parts) == 5 and parts[1] == "rw-p" and hi - lo == STACK_KIB * 1024:
                n += 1
    return n


def sample() -> dict:
    return {
        "rss_mib": status_kib("VmRSS") / 1024,
        "heap_mib": (heap_in_use() or 0) / 2**20,
        "stacks": stack_mappings(),
        "threads": status_kib("Threads"),
        "fds": len(os.listdir("/proc/self/fd")),
    }


def one_call(ops, rng: random.Random, gen: torch.Generator) -> int:
    """One decode step of a random shape; returns the number of key blocks."""
    dtype = rng.choice([torch.bfloat16, torch.float16])
    b = rng.randint(1, 4)
    h_k = rng.choice([1, 1, 2])
    h_q = h_k * rng.choice([1, 16, 32, 64, 128])
    s_q = rng.choice([1, 1, 2])
    lens = [rng.choice([0, rng.randint(1, 64), rng.randint(1, 700)]) for _ in range(b)]
    blocks = [(n + PAGE - 1) // PAGE for n in lens]
    pages = sum(blocks) + 1
    kcache = torch.randn(pages, PAGE, h_k, HEAD_DIM, generator=gen).to(dtype)
    table = torch.zeros(b, max(max(blocks), 1), dtype=torch.int32)
    perm = torch.randperm(pages - 1, generator=gen).to(torch.int32)
    start = 0
    for i, nb in enumerate(blocks):
        table[i, :nb] = perm[start:start + nb]
        start += nb
    q = torch.randn(b, s_q, h_q, HEAD_DIM, generator=gen).to(dtype)
    seqlens = torch.tensor(lens, dtype=torch.int32)
    tsm, ns = ops.get_mla_metadata(seqlens, s_q * h_q // h_k, h_k)
    out, lse = ops.mha_fwd_kvcache_mla(q, kcache, kcache[..., :HEAD_DIM_V], HEAD_DIM_V, seqlens, table,
                                      HEAD_DIM**-0.5, rng.random() < 0.5, tsm, ns, 0)
    if torch.isnan(out).any():
        raise SystemExit(f"NaN output for lens {lens}, heads {h_q}/{h_k}, s_q {s_q}")
    return sum(blocks)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--calls", type=int, default=3000)
    ap.add_argument("--every", type=int, default=250)
    ap.add_argument("--warmup", type=int, default=250, help="calls before the reference checkpoint")
    ap.add_argument("--seed", type=int, default=0)
    args = ap.parse_args()

    os.environ.setdefault("VELMAR_BACKEND", "emulated")
    import velmar

    ops = velmar.ops
    rng = random.Random(args.seed)
    gen = torch.Generator().manual_seed(args.seed)
    print(f"backend {velmar.backend} ({velmar.module_path.parent.name}), {args.calls} calls, "
          f"torch {torch.__version__}, fiber stack {STACK_KIB} KiB")
    rows = [(0, 0.0, sample())]
    print(f"{'calls':>6} {'s':>7} {'rss MiB':>8} {'heap MiB':>9} {'stacks':>7} {'threads':>7} {'fds':>4}")

    def show(n, t, s):
        print(f"{n:6d} {t:7.1f} {s['rss_mib']:8.1f} {s['heap_mib']:9.1f} {s['stacks']:7d} "
              f"{s['threads']:7d} {s['fds']:4d}", flush=True)

    show(*rows[0])
    t0 = time.perf_counter()
    key_blocks = 0
    for i in range(1, args.calls + 1):
        key_blocks += one_call(ops, rng, gen)
        if i % args.every == 0 or i == args.calls:
            rows.append((i, time.perf_counter() - t0, sample()))
            show(*rows[-1])
    ref = next((r for r in rows if r[0] >= args.warmup), rows[0])
    last = rows[-1]
    growth = {k: last[2][k] - ref[2][k] for k in ref[2]}
    print(f"\n{key_blocks} key blocks in {last[1]:.1f} s ({args.calls / last[1]:.1f} calls/s)")
    print(f"growth from call {ref[0]} to call {last[0]}: rss {growth['rss_mib']:+.1f} MiB, "
          f"heap {growth['heap_mib']:+.1f} MiB, fiber-stack mappings {growth['stacks']:+d}, "
          f"threads {growth['threads']:+d}, fds {growth['fds']:+d}")
    peak = max(r[2]["rss_mib"] for r in rows)
    print(f"peak rss {peak:.1f} MiB")


if __name__ == "__main__":
    main()
