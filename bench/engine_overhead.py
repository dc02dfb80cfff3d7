"""Host overhead of the serving-engine calls (velmar.engine_ops) over their
operators.

Times, interleaved round by round on the same minimal inputs (the median of
many rounds is reported), each Python entry point against the operator it
calls (``torch.ops.velmar.X.default``):

* ``velmar.merge_attention_states`` (fresh results, and into given buffers)
  against ``merge_attention_states`` / ``merge_attention_states_out``;
* ``velmar.append_kv_cache`` against ``append_kv_cache`` (16-bit and e4m3
  pools);
* ``velmar.decode_attention`` with ``out=``/``lse=``/``workspace=`` (q whole
  and as a pair) against ``decode_attention_out``, and the plain call.

The wrappers' own Python cost is also timed with each operator replaced by
an instant function. On the emulated backend the device defaults to one
multiprocessor and one worker thread, which keeps launches short and steady.

    python bench/engine_overhead.py [--rounds N]
"""

from __future__ import annotations

import argparse
import os
import statistics
import time

os.environ.setdefault("VELMAR_EMULATED_SM_COUNT", "1")
os.environ.setdefault("VELMAR_EMULATED_WORKERS", "1")

import torch  # noqa: E402

import velmar  # noqa: E402
from velmar import engine_ops  # noqa: E402


def _median_us(calls: dict, rounds: int) -> dict[str, float]:
    times: dict[str, list[float]] = {name: [] for name in calls}
    for fn in calls.values():  # warm-up
        fn()
    for _ in range(rounds):
        for name, fn in calls.items():
            t0 = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t0)
    return {name: statistics.median(t) * 1e6 for name, t in times.items()}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=2000)
    args = parser.parse_args()

    dev = torch.device("cuda" if velmar.backend == "sm90" else "cpu")
    ops = torch.ops.velmar
    out_a = torch.randn(1, 1, 16, 512, device=dev).to(torch.bfloat16)
    out_b = torch.randn_like(out_a)
    lse_a, lse_b = torch.randn(1, 16, 1, device=dev), torch.randn(1, 16, 1, device=dev)
    out, lse = torch.empty_like(out_a), torch.empty_like(lse_a)

    pool = torch.zeros(2, 64, 1, 576, dtype=torch.bfloat16, device=dev)
    pool8 = torch.zeros(2, 64, 1, 576, dtype=torch.float8_e4m3fn, device=dev)
    scale = torch.tensor([0.05], device=dev)
    slots = torch.tensor([5], device=dev)
    kv_c = torch.randn(1, 512, device=dev).to(torch.bfloat16)
    k_pe = torch.randn(1, 64, device=dev).to(torch.bfloat16)

    seqlens = torch.ones(1, dtype=torch.int32, device=dev)
    q = torch.randn(1, 1, 16, 576, device=dev).to(torch.bfloat16)
    table = torch.zeros(1, 1, dtype=torch.int32, device=dev)
    md = velmar.mla_metadata(seqlens, 1, 16)
    tsm, splits = md.tile_scheduler_metadata, md.num_splits
    ws = velmar.decode_workspace(q, pool, md)
    q_nope, q_pe = q[..., :512], q[..., 512:]
    att_out, att_lse = torch.empty(1, 1, 16, 512, dtype=torch.bfloat16, device=dev), torch.empty(1, 16, 1, device=dev)
    sm = 192 ** -0.5

    pairs = {
        "merge_attention_states": (
            lambda: velmar.merge_attention_states(out_a, lse_a, out_b, lse_b),
            lambda: ops.merge_attention_states.default(out_a, lse_a, out_b, lse_b)),
        "merge_attention_states(out=, lse=)": (
            lambda: velmar.merge_attention_states(out_a, lse_a, out_b, lse_b, out=out, lse=lse),
            lambda: ops.merge_attention_states_out.default(out_a, lse_a, out_b, lse_b, out, lse)),
        "append_kv_cache (bf16)": (
            lambda: velmar.append_kv_cache(pool, slots, kv_c, k_pe),
            lambda: ops.append_kv_cache.default(pool, slots, kv_c, k_pe, None)),
        "append_kv_cache (e4m3)": (
            lambda: velmar.append_kv_cache(pool8, slots, kv_c, k_pe, kv_scale=scale),
            lambda: ops.append_kv_cache.default(pool8, slots, kv_c, k_pe, scale)),
        "decode_attention(out=, lse=, workspace=)": (
            lambda: velmar.decode_attention(q, pool, table, seqlens, md, softmax_scale=sm, out=att_out, lse=att_lse,
                                            workspace=ws),
            lambda: ops.decode_attention_out.default(q, None, pool, seqlens, table, sm, False, tsm, splits, None,
                                                     att_out, att_lse, ws)),
        "decode_attention((q_nope, q_pe), out=, ...)": (
            lambda: velmar.decode_attention((q_nope, q_pe), pool, table, seqlens, md, softmax_scale=sm, out=att_out,
                                            lse=att_lse, workspace=ws),
            lambda: ops.decode_attention_out.default(q_nope, q_pe, pool, seqlens, table, sm, False, tsm, splits, None,
                                                     att_out, att_lse, ws)),
    }
    calls = {}
    for name, (api, raw) in pairs.items():
        calls[f"{name}: velmar"] = api
        calls[f"{name}: operator"] = raw
    calls["decode_attention (plain): velmar"] = lambda: velmar.decode_attention(q, pool, table, seqlens, md,
                                                                                softmax_scale=sm)
    medians = _median_us(calls, args.rounds)
    print(f"backend {velmar.backend}, median of {args.rounds} interleaved rounds (us)")
    for name in pairs:
        api, raw = medians[f"{name}: velmar"], medians[f"{name}: operator"]
        print(f"  {name:44s} velmar {api:9.1f}  operator {raw:9.1f}  difference {api - raw:+7.1f}")
    print(f"  {'decode_attention (plain)':44s} velmar {medians['decode_attention (plain): velmar']:9.1f}")

    # The wrappers' own Python work: the operators replaced by instant functions.
    def instant(*a, **k):
        return None

    def instant_pair(*a, **k):
        return out_a, lse_a

    saved = {n: getattr(engine_ops, n) for n in ("_merge", "_merge_out", "_append", "_decode_out")}
    engine_ops._merge, engine_ops._merge_out, engine_ops._append, engine_ops._decode_out = (
        instant_pair, instant, instant, instant)
    try:
        python_only = _median_us({name: api for name, (api, _) in pairs.items()}, args.rounds)
    finally:
        for n, f in saved.items():
            setattr(engine_ops, n, f)
    print("wrapper's own Python work (operator replaced by an instant function), median (us)")
    for name, us in python_only.items():
        print(f"  {name:44s} {us:7.2f}")


if __name__ == "__main__":
    main()
