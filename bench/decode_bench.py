"""Decode-attention benchmark.

On a CC 9.0 GPU (sm90 backend): time, achieved GB/s and TFLOP/s of
`mha_fwd_kvcache_mla` for standard shapes, side by side with velmar's
reference decode (velmar.reference: plain PyTorch ops, in float32 here).

On the emulated device: the emulator's wall time for a production-shaped batch
(128 query heads over one latent head). These are CPU timings of the emulator,
not a prediction of GPU performance. With --checks, each shape runs with every
emulator check on (the default) and with VELMAR_EMULATED_CHECKS=none, and the
cost of the checks is printed.

Both over a 16-bit cache and over an e4m3 cache with a scale (--cache), each
row beside the per-block cost model's predicted H800 time (bench/cost_model.py,
docs/fp8-cache.md). GB/s counts the cache bytes the shape reads (one byte per
channel for e4m3) plus q and out.

    python bench/decode_bench.py [--shapes B,L,H,S ...] [--iters N] [--cache bf16 fp8] [--checks]
"""

from __future__ import annotations

import argparse
import math
import os
import time

import torch

import velmar
from cost_model import decode_time
from velmar import reference

HEAD_SIZE, HEAD_SIZE_V, PAGE = 576, 512, 64
GPU_SHAPES = [(128, 4096, 16, 1), (128, 4096, 16, 2), (128, 4096, 128, 1), (128, 4096, 128, 2)]
EMULATED_SHAPES = [(4, 1024, 128, 2)]


def make_inputs(batch: int, seqlen: int, heads: int, new_tokens: int, device: torch.device, seed: int = 0,
                cache: str = "bf16"):
    gen = torch.Generator().manual_seed(seed)
    pages_per_seq = -(-seqlen // PAGE)
    pool = batch * pages_per_seq
    kcache = torch.randn(pool, PAGE, 1, HEAD_SIZE, generator=gen)
    kcache = (kcache * 16).to(torch.float8_e4m3fn) if cache == "fp8" else kcache.to(torch.bfloat16)
    block_table = torch.randperm(pool, generator=gen).to(torch.int32).view(batch, pages_per_seq)
    q = torch.randn(batch, new_tokens, heads, HEAD_SIZE, generator=gen).to(torch.bfloat16)
    seqlens = torch.full((batch,), seqlen, dtype=torch.int32)
    return [t.to(device) for t in (q, kcache, block_table, seqlens)]


def figures(batch: int, seqlen: int, heads: int, new_tokens: int, seconds: float,
            cache_elem_bytes: int = 2) -> tuple[float, float]:
    cache_bytes = batch * seqlen * HEAD_SIZE * cache_elem_bytes
    io_bytes = batch * new_tokens * heads * (HEAD_SIZE + HEAD_SIZE_V) * 2
    flops = 2 * batch * new_tokens * heads * seqlen * (HEAD_SIZE + HEAD_SIZE_V)
    return (cache_bytes + io_bytes) / seconds / 1e9, flops / seconds / 1e12


def time_gpu(fn, iters: int) -> float:
    fn()
    torch.cuda.synchronize()
    start, end = torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True)
    start.record()
    for _ in range(iters):
        fn()
    end.record()
    torch.cuda.synchronize()
    return start.elapsed_time(end) / 1e3 / iters


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--shapes", nargs="*", help="B,L,H,S (batch, key length, query heads, new tokens)")
    parser.add_argument("--iters", type=int, default=20)
    parser.add_argument("--cache", nargs="*", choices=("bf16", "fp8"), default=["bf16", "fp8"])
    parser.add_argument("--checks", action="store_true",
                        help="emulated: time each shape with all checks on and with all off")
    args = parser.parse_args()
    on_gpu = velmar.backend == "sm90"
    device = torch.device("cuda" if on_gpu else "cpu")
    shapes = [tuple(int(x) for x in s.split(",")) for s in args.shapes] if args.shapes else (
        GPU_SHAPES if on_gpu else EMULATED_SHAPES)
    scale = 1.0 / math.sqrt(HEAD_SIZE)
    print(f"backend {velmar.backend}" + (f" ({torch.cuda.get_device_name()})" if on_gpu else " (CPU timings of the emulator)"))
    print(f"{'B':>4} {'L':>6} {'H':>4} {'S':>2} {'cache':>5} | {'velmar ms':>10} {'GB/s':>8} {'TFLOP/s':>8} | "
          f"{'torch ms':>10} {'GB/s':>8} | {'H800 model us':>13}")
    for batch, seqlen, heads, new_tokens in shapes:
        for cache in args.cache:
            q, kcache, block_table, seqlens = make_inputs(batch, seqlen, heads, new_tokens, device, cache=cache)
            md = velmar.mla_metadata(seqlens, new_tokens, heads, 1)
            kv_scale = torch.tensor([1.0 / 16], device=device) if cache == "fp8" else None

            def run():
                return velmar.decode_attention(q, kcache, block_table, seqlens, md, softmax_scale=scale,
                                               kv_scale=kv_scale)

            def run_torch():
                return reference.attention(q, kcache, block_table, seqlens, scale, kv_scale=kv_scale,
                                           dtype=torch.float32)

            if on_gpu:
                t_velmar = time_gpu(run, args.iters)
                t_torch = time_gpu(run_torch, max(1, args.iters // 4))
            else:
                t_off = None
                if args.checks:
                    # VELMAR_EMULATED_CHECKS is read at each launch. Best of
                    # three alternating runs each, after one warm-up call.
                    run()
                    on, off = [], []
                    for _ in range(3):
                        os.environ["VELMAR_EMULATED_CHECKS"] = "none"
                        t0 = time.perf_counter()
                        run()
                        off.append(time.perf_counter() - t0)
                        os.environ.pop("VELMAR_EMULATED_CHECKS")
                        t0 = time.perf_counter()
                        run()
                        on.append(time.perf_counter() - t0)
                    t_off = min(off)
                t0 = time.perf_counter()
                run()
                t_velmar = time.perf_counter() - t0
                if t_off is not None:
                    t_velmar = min([t_velmar] + on)
                    print(f"checks on {t_velmar * 1e3:.1f} ms, checks off {t_off * 1e3:.1f} ms: "
                          f"cost of the checks x{t_velmar / t_off:.2f}")
                t0 = time.perf_counter()
                run_torch()
                t_torch = time.perf_counter() - t0
            elem = 1 if cache == "fp8" else 2
            gbs, tflops = figures(batch, seqlen, heads, new_tokens, t_velmar, elem)
            gbs_torch, _ = figures(batch, seqlen, heads, new_tokens, t_torch, elem)
            model = decode_time(batch, seqlen, heads, new_tokens, 1, "bf16" if cache == "bf16" else "fp8-bf16")
            print(f"{batch:>4} {seqlen:>6} {heads:>4} {new_tokens:>2} {cache:>5} | {t_velmar * 1e3:>10.2f} {gbs:>8.1f} "
                  f"{tflops:>8.3f} | {t_torch * 1e3:>10.2f} {gbs_torch:>8.1f} | {model * 1e6:>13.1f}")


if __name__ == "__main__":
    main()
