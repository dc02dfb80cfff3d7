"""Decode-attention benchmark, dense and sparse paths.

Dense (`velmar.decode_attention`): key length L per sequence over the 16-bit
cache, the per-tensor e4m3 cache with a scale and the per-tile-scaled 8-bit
cache. Sparse (`velmar.sparse_decode_attention`): k listed slots per token
(k = 2048, B from 1 to 128, H from 16 to 128) over the 16-bit and the
per-tile-scaled cache.

Every row prints the shape's model figures: the bytes the kernels read and
write (the cache rows actually read: L keys of each sequence, or the k listed
slots of each token, at 1152 bytes a row for the 16-bit cache, 576 for e4m3,
656 for the per-tile cache; the block table or index list; q read, out
written) and the flops of S = QK^T and O = PV (2·H·(576 + 512) per key and
token), the roofline time of those figures and the per-block cost model's
H800 time (bench/cost_model.py, bench/sparse_cost_model.py).

On a CC 9.0 GPU (sm90 backend) the time is the GPU's (CUDA events), with
achieved TB/s and TFLOPS beside the roofline of the GPU it runs on (ROOFLINES
by device name; an unknown device is named as such). Dense rows also time
velmar's float32 reference decode (velmar.reference, plain PyTorch ops).

On the emulated device the time is the CPU time of the emulator, not a GPU
prediction; the roofline is that of an H100/H800 SXM. With --checks, each
dense shape runs with every emulator check on and off, and the cost of the
checks is printed.

    python bench/decode_bench.py [--quick] [--path dense sparse] [--shapes B,L,H,S ...]
                                 [--sparse-shapes B,H,S ...] [--topk K] [--iters N]
                                 [--cache bf16 per-tensor-e4m3 per-tile] [--checks]

--quick runs a small subset that the emulator finishes in a few minutes; the
full sweep is meant for a GPU.
"""

from __future__ import annotations

import argparse
import math
import os
import re
import time

import torch

import velmar
from cost_model import decode_time
from sparse_cost_model import sparse_decode_time
from velmar import reference

HEAD_SIZE, HEAD_SIZE_V, PAGE = 576, 512, 64
PER_TILE_ROW_BYTES = 656
ROW_BYTES = {"bf16": 2 * HEAD_SIZE, "per-tensor-e4m3": HEAD_SIZE, "per-tile": PER_TILE_ROW_BYTES}
GPU_SHAPES = [(128, 4096, 16, 1), (128, 4096, 16, 2), (128, 4096, 128, 1), (128, 4096, 128, 2)]
EMULATED_SHAPES = [(4, 1024, 128, 2)]
QUICK_SHAPES = [(2, 1024, 16, 1)]
SPARSE_TOPK = 2048
SPARSE_SHAPES = [(b, h, 1) for b in (1, 2, 4, 8, 16, 32, 64, 128) for h in (16, 32, 64, 128)]
QUICK_SPARSE_SHAPES = [(1, 16, 1), (2, 128, 1)]

# (pattern of torch.cuda.get_device_name(), label, HBM bytes/s, dense bf16 flop/s), first match wins.
ROOFLINES = [
    (r"H100.*PCIe", "H100 PCIe", 2.0e12, 756e12),
    (r"H800.*PCIe", None, None, None),
    (r"H100.*(SXM|HBM3)|H800", "H100/H800 SXM", 3.35e12, 989e12),
    (r"\bH20\b", "H20", 4.0e12, 148e12),
]
SXM = ("H100/H800 SXM", 3.35e12, 989e12)


def roofline(device_name: str) -> tuple[str, float, float] | None:
    """(label, bytes/s, flop/s) of the named GPU, None for one not in ROOFLINES."""
    for pattern, label, bandwidth, flops in ROOFLINES:
        if re.search(pattern, device_name):
            return None if label is None else (label, bandwidth, flops)
    return None


def dense_model(batch: int, seqlen: int, heads: int, new_tokens: int, cache: str) -> tuple[int, int]:
    """(bytes, flops) of one dense call: L cache rows per sequence, its
    block-table entries, q and out."""
    cache_bytes = batch * seqlen * ROW_BYTES[cache] + batch * -(-seqlen // PAGE) * 4
    io_bytes = batch * new_tokens * heads * (HEAD_SIZE + HEAD_SIZE_V) * 2
    flops = 2 * batch * new_tokens * heads * seqlen * (HEAD_SIZE + HEAD_SIZE_V)
    return cache_bytes + io_bytes, flops


def sparse_model(batch: int, heads: int, new_tokens: int, topk: int, cache: str) -> tuple[int, int]:
    """(bytes, flops) of one sparse call: k listed rows and their int32 slots
    per token, q and out."""
    cache_bytes = batch * new_tokens * topk * (ROW_BYTES[cache] + 4)
    io_bytes = batch * new_tokens * heads * (HEAD_SIZE + HEAD_SIZE_V) * 2
    flops = 2 * batch * new_tokens * heads * topk * (HEAD_SIZE + HEAD_SIZE_V)
    return cache_bytes + io_bytes, flops


def per_tile_rows(rows: int, gen: torch.Generator) -> torch.Tensor:
    """[rows, 656] uint8 per-tile-scaled cache rows: e4m3 codes, four float32
    tile scales, 64 bf16 rotary channels."""
    codes = (torch.randn(rows, 512, generator=gen) * 16).to(torch.float8_e4m3fn).view(torch.uint8)
    scales = torch.tensor([2.0**-4, 2.0**-6, 2.0**-3, 2.0**-5]).repeat(rows, 1).view(torch.uint8)
    rope = torch.randn(rows, 64, generator=gen).to(torch.bfloat16).view(torch.uint8)
    return torch.cat([codes, scales, rope], dim=1)


def make_cache(pool_rows: int, cache: str, gen: torch.Generator) -> torch.Tensor:
    if cache == "per-tile":
        return per_tile_rows(pool_rows, gen).view(-1, PAGE, 1, PER_TILE_ROW_BYTES)
    kcache = torch.randn(pool_rows // PAGE, PAGE, 1, HEAD_SIZE, generator=gen)
    return (kcache * 16).to(torch.float8_e4m3fn) if cache == "per-tensor-e4m3" else kcache.to(torch.bfloat16)


def dense_call(batch, seqlen, heads, new_tokens, cache, device, scale):
    """(velmar's call, the reference's call or None) on fresh inputs."""
    gen = torch.Generator().manual_seed(0)
    pages_per_seq = -(-seqlen // PAGE)
    pool = batch * pages_per_seq
    kcache = make_cache(pool * PAGE, cache, gen).to(device)
    block_table = torch.randperm(pool, generator=gen).to(torch.int32).view(batch, pages_per_seq).to(device)
    q = torch.randn(batch, new_tokens, heads, HEAD_SIZE, generator=gen).to(device, torch.bfloat16)
    seqlens = torch.full((batch,), seqlen, dtype=torch.int32, device=device)
    md = velmar.mla_metadata(seqlens, new_tokens, heads, 1)
    kv_scale = torch.tensor([1.0 / 16], device=device) if cache == "per-tensor-e4m3" else None

    def run():
        return velmar.decode_attention(q, kcache, block_table, seqlens, md, softmax_scale=scale, kv_scale=kv_scale)

    def run_torch():
        return reference.attention(q, kcache, block_table, seqlens, scale, kv_scale=kv_scale, dtype=torch.float32)

    return run, None if cache == "per-tile" else run_torch


def sparse_call(batch, heads, new_tokens, topk, cache, device, scale):
    """velmar's sparse call on fresh inputs: k distinct slots per token drawn
    from a pool of 4k rows per sequence."""
    gen = torch.Generator().manual_seed(0)
    pool_rows = -(-batch * 4 * topk // PAGE) * PAGE
    kcache = make_cache(pool_rows, cache, gen).to(device)
    indices = torch.stack([torch.randperm(pool_rows, generator=gen)[:topk] for _ in range(batch * new_tokens)])
    indices = indices.to(torch.int32).view(batch, new_tokens, topk).to(device)
    q = torch.randn(batch, new_tokens, heads, HEAD_SIZE, generator=gen).to(device, torch.bfloat16)
    md = velmar.sparse_metadata(indices, heads)
    return lambda: velmar.sparse_decode_attention(q, kcache, indices, md, softmax_scale=scale)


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


def time_cpu(fn) -> float:
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def checks_cost(run) -> float:
    """Best time with all checks on; prints the cost against all off.
    VELMAR_EMULATED_CHECKS is read at each launch: best of three alternating
    runs each, after one warm-up call."""
    run()
    on, off = [], []
    for _ in range(3):
        os.environ["VELMAR_EMULATED_CHECKS"] = "none"
        off.append(time_cpu(run))
        os.environ.pop("VELMAR_EMULATED_CHECKS")
        on.append(time_cpu(run))
    print(f"checks on {min(on) * 1e3:.1f} ms, checks off {min(off) * 1e3:.1f} ms: "
          f"cost of the checks x{min(on) / min(off):.2f}")
    return min(on)


def row(label: str, seconds: float, nbytes: int, flops: int, roof: tuple[str, float, float], on_gpu: bool,
        model_s: float | None, extra: str = "") -> str:
    roof_s = max(nbytes / roof[1], flops / roof[2])
    model = f"{model_s * 1e6:>9.1f}" if model_s is not None else f"{'-':>9}"
    if on_gpu:
        tbs, tflops = nbytes / seconds / 1e12, flops / seconds / 1e12
        measured = (f"{seconds * 1e3:>9.3f} {tbs:>6.2f} {100 * nbytes / seconds / roof[1]:>4.0f}% "
                    f"{tflops:>7.1f} {100 * flops / seconds / roof[2]:>4.0f}%")
    else:
        measured = f"{seconds * 1e3:>13.1f}"
    return f"{label} | {nbytes / 1e6:>9.2f} {flops / 1e9:>9.2f} {roof_s * 1e6:>9.1f} {model} | {measured}{extra}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="a small subset, for the emulator")
    parser.add_argument("--path", nargs="*", choices=("dense", "sparse"), default=["dense", "sparse"])
    parser.add_argument("--shapes", nargs="*", help="dense: B,L,H,S (batch, key length, query heads, new tokens)")
    parser.add_argument("--sparse-shapes", nargs="*", help="sparse: B,H,S (batch, query heads, new tokens)")
    parser.add_argument("--topk", type=int, default=SPARSE_TOPK, help="sparse: listed slots per token")
    parser.add_argument("--iters", type=int, default=20, help="GPU: timed calls per row")
    parser.add_argument("--cache", nargs="*", choices=("bf16", "per-tensor-e4m3", "per-tile"), default=["bf16", "per-tensor-e4m3", "per-tile"])
    parser.add_argument("--checks", action="store_true",
                        help="emulated, dense: time each shape with all checks on and with all off")
    args = parser.parse_args()
    on_gpu = velmar.backend == "sm90"
    device = torch.device("cuda" if on_gpu else "cpu")
    scale = 1.0 / math.sqrt(HEAD_SIZE)
    dense_shapes = ([tuple(int(x) for x in s.split(",")) for s in args.shapes] if args.shapes else
                    QUICK_SHAPES if args.quick else GPU_SHAPES if on_gpu else EMULATED_SHAPES)
    sparse_shapes = ([tuple(int(x) for x in s.split(",")) for s in args.sparse_shapes] if args.sparse_shapes else
                     QUICK_SPARSE_SHAPES if args.quick else SPARSE_SHAPES)

    if on_gpu:
        name = torch.cuda.get_device_name()
        roof = roofline(name)
        if roof is None:
            print(f"backend sm90 ({name}): no roofline known for this device; the H100/H800 SXM figures stand in")
            roof = SXM
        else:
            print(f"backend sm90 ({name}): roofline {roof[0]}, {roof[1] / 1e12:.2f} TB/s, "
                  f"{roof[2] / 1e12:.0f} dense bf16 TFLOPS")
        measured = f"{'GPU ms':>9} {'TB/s':>6} {'peak':>5} {'TFLOPS':>7} {'peak':>5}"
    else:
        roof = SXM
        print(f"backend {velmar.backend} ({velmar.emulated_isa} ISA): times are CPU time of the emulator, not GPU "
              f"time; the roofline column is an {roof[0]}'s ({roof[1] / 1e12:.2f} TB/s, {roof[2] / 1e12:.0f} TFLOPS)")
        measured = f"{'CPU ms (emu)':>13}"
    model_head = f"{'MB':>9} {'GFLOP':>9} {'roof us':>9} {'H800 us':>9}"

    if "dense" in args.path:
        print(f"\ndense: {'B':>4} {'L':>6} {'H':>4} {'S':>2} {'cache':>8} | {model_head} | {measured}"
              f" | {'torch ms':>9}")
        for batch, seqlen, heads, new_tokens in dense_shapes:
            for cache in args.cache:
                run, run_torch = dense_call(batch, seqlen, heads, new_tokens, cache, device, scale)
                if on_gpu:
                    seconds = time_gpu(run, args.iters)
                    t_torch = time_gpu(run_torch, max(1, args.iters // 4)) if run_torch else None
                else:
                    seconds = checks_cost(run) if args.checks else time_cpu(run)
                    t_torch = time_cpu(run_torch) if run_torch else None
                nbytes, flops = dense_model(batch, seqlen, heads, new_tokens, cache)
                model = None if cache == "per-tile" else decode_time(
                    batch, seqlen, heads, new_tokens, 1, "bf16" if cache == "bf16" else "per-tensor-e4m3-bf16")
                torch_ms = f"{t_torch * 1e3:>9.2f}" if t_torch is not None else f"{'-':>9}"
                print(row(f"       {batch:>4} {seqlen:>6} {heads:>4} {new_tokens:>2} {cache:>8}", seconds, nbytes, flops,
                          roof, on_gpu, model, f" | {torch_ms}"))

    if "sparse" in args.path:
        print(f"\nsparse: {'B':>4} {'k':>5} {'H':>4} {'S':>2} {'cache':>8} | {model_head} | {measured}")
        for batch, heads, new_tokens in sparse_shapes:
            for cache in [c for c in args.cache if c != "per-tensor-e4m3"]:
                run = sparse_call(batch, heads, new_tokens, args.topk, cache, device, scale)
                seconds = time_gpu(run, args.iters) if on_gpu else time_cpu(run)
                nbytes, flops = sparse_model(batch, heads, new_tokens, args.topk, cache)
                model = sparse_decode_time(batch, new_tokens, heads, args.topk, "bf16" if cache == "bf16" else "per-tile")
                print(row(f"        {batch:>4} {args.topk:>5} {heads:>4} {new_tokens:>2} {cache:>8}", seconds, nbytes,
                          flops, roof, on_gpu, model))


if __name__ == "__main__":
    main()
