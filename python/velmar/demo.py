"""Demo: one decode step of a production-shaped batch on the loaded backend.

128 query heads over one latent head, a batch of sequences of mixed key
lengths (the long ones are split across SM parts), a couple of new tokens per
sequence, and the cache pages shuffled in a pool. It prints the work
partition as a table, draws it to a PNG, runs the attention through velmar's
API and checks out and lse against the float64 reference (velmar.reference).

    python -m velmar.demo [--small] [--png PATH] [--dtype bf16|fp16] [--seed N]

Exit status 0 when both errors are within their tolerances, 1 otherwise.
"""

from __future__ import annotations

import argparse
import math
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import torch

import velmar
from velmar import reference
from velmar.api import HEAD_SIZE, PAGE_SIZE

# Key lengths of the default batch: short and long requests mixed, with tails
# that end inside a page; the longest ones are split across SM parts.
DEFAULT_SEQLENS = [4100, 37, 1500, 811, 2900, 64, 3333, 260, 1999, 128, 700, 3601]
SMALL_SEQLENS = [1000, 37, 300]
DTYPES = {"bf16": torch.bfloat16, "fp16": torch.float16}
# A model's scale is 1/sqrt of its query-key head size before absorption
# (here 128 + 64 channels), not of the 576-wide latent row.
SOFTMAX_SCALE = 1.0 / math.sqrt(128 + 64)


@dataclass(frozen=True)
class Piece:
    """Key blocks [first_block, end_block) of sequence `seq`, taken by SM part `part`."""

    part: int
    seq: int
    first_block: int
    end_block: int
    split: int  # index of this piece among the sequence's pieces
    num_pieces: int


def device() -> torch.device:
    return torch.device("cuda") if velmar.backend == "sm90" else torch.device("cpu")


def decode_partition(tsm: torch.Tensor, num_splits: torch.Tensor, seqlens: list[int]) -> list[Piece]:
    """The pieces of every SM part's run, read from the metadata rows
    (first sequence, its first token, last sequence, end token, first split)."""
    rows = tsm[:, :5].tolist()
    prefix = num_splits.tolist()
    pieces = []
    for part, (first_seq, first_token, last_seq, last_token_end, first_split) in enumerate(rows):
        for seq in range(first_seq, min(last_seq, len(seqlens) - 1) + 1):
            num_blocks = -(-seqlens[seq] // PAGE_SIZE)
            begin = first_token // PAGE_SIZE if seq == first_seq else 0
            end = -(-last_token_end // PAGE_SIZE) if seq == last_seq else num_blocks
            if end <= begin and seqlens[seq] > 0:
                continue
            pieces.append(Piece(part, seq, begin, end, first_split if seq == first_seq else 0,
                                prefix[seq + 1] - prefix[seq]))
    return pieces


def partition_table(pieces: list[Piece], num_sm_parts: int) -> str:
    """One line per SM part: the key blocks of each sequence it takes."""
    by_part: dict[int, list[str]] = {p: [] for p in range(num_sm_parts)}
    for pc in pieces:
        mark = "" if pc.num_pieces == 1 else f" (piece {pc.split + 1}/{pc.num_pieces})"
        by_part[pc.part].append(f"seq {pc.seq} blocks {pc.first_block}-{pc.end_block - 1}{mark}")
    lines = [f"{'part':>4}  {'blocks':>6}  run"]
    for part in range(num_sm_parts):
        blocks = sum(pc.end_block - pc.first_block for pc in pieces if pc.part == part)
        lines.append(f"{part:>4}  {blocks:>6}  " + ("; ".join(by_part[part]) or "(no work)"))
    return "\n".join(lines)


def part_colours(n: int) -> list[tuple[float, float, float]]:
    """`n` distinct colours, one per SM part (160 at most in a build): 32
    hues, consecutive parts 11/32 of the circle apart, for parts 0-31; the
    same hues at other saturations and brightnesses for each further 32."""
    import colorsys

    bands = ((0.85, 0.95), (0.45, 0.95), (0.9, 0.6), (0.3, 0.75), (0.65, 0.8))  # (saturation, value)
    return [colorsys.hsv_to_rgb(((i * 11) % 32) / 32, *bands[(i // 32) % len(bands)]) for i in range(n)]


def idle_parts(pieces: list[Piece], num_sm_parts: int) -> list[int]:
    busy = {pc.part for pc in pieces if pc.end_block > pc.first_block}
    return [p for p in range(num_sm_parts) if p not in busy]


def draw_partition(pieces: list[Piece], seqlens: list[int], num_sm_parts: int, title: str, path: Path) -> dict:
    """Two panels. Top: one bar per sequence over its key blocks, each piece
    in the colour of the SM part that takes it and labelled with it (inside
    when it fits, otherwise in the list under the panel); red lines are the
    cuts between pieces of a split sequence. Bottom: the key blocks of every
    SM part, idle parts marked. Returns which pieces were labelled inside,
    which listed, and the idle parts."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    colours = part_colours(num_sm_parts)
    max_blocks = max(1, max(-(-s // PAGE_SIZE) for s in seqlens))
    idle = idle_parts(pieces, num_sm_parts)
    width_in = 13.0
    fig, (ax, ax_parts) = plt.subplots(
        2, 1, figsize=(width_in, 0.45 * len(seqlens) + 4.6),
        gridspec_kw={"height_ratios": [max(3, 0.45 * len(seqlens)), 2.2]})
    # Points per key block on the top axis, to tell which labels fit.
    points_per_block = width_in * 0.78 * 72 / max_blocks
    font = 6
    labelled, listed = [], []
    for i, pc in enumerate(pieces):
        width = pc.end_block - pc.first_block
        if width <= 0:
            continue
        ax.barh(pc.seq, width, left=pc.first_block, height=0.7, color=colours[pc.part], edgecolor="black",
                linewidth=0.4)
        label = f"P{pc.part}"
        span = width * points_per_block
        centre = pc.first_block + width / 2
        if span >= 0.62 * font * len(label) + 2:
            ax.text(centre, pc.seq, label, ha="center", va="center", fontsize=font)
            labelled.append(i)
        elif span >= font + 1:
            ax.text(centre, pc.seq, label, ha="center", va="center", fontsize=font - 1, rotation=90)
            labelled.append(i)
        else:
            listed.append(i)
        if pc.split > 0:
            ax.plot([pc.first_block, pc.first_block], [pc.seq - 0.45, pc.seq + 0.45], color="red", linewidth=2)
    ax.set_yticks(range(len(seqlens)))
    ax.set_yticklabels([f"seq {b}: {s} keys" + (f", {n} pieces" if n > 1 else "")
                        for b, (s, n) in enumerate(zip(seqlens, pieces_per_seq(pieces, len(seqlens))))])
    ax.invert_yaxis()
    ax.set_xlabel(f"key block ({PAGE_SIZE} keys each)")
    ax.set_xlim(0, max_blocks)
    ax.set_title(f"{title}\n{num_sm_parts} SM parts (P<n>, one colour each); red line = cut between two pieces "
                 "of a split sequence", fontsize=9)
    if listed:
        text = "pieces too narrow to label: " + "; ".join(
            f"seq {pieces[i].seq} blocks {pieces[i].first_block}-{pieces[i].end_block - 1}: P{pieces[i].part}"
            for i in listed)
        ax.text(0, 1.0, text, transform=ax.transAxes, fontsize=6, va="bottom", wrap=True)

    blocks = [0] * num_sm_parts
    for pc in pieces:
        blocks[pc.part] += max(0, pc.end_block - pc.first_block)
    ax_parts.bar(range(num_sm_parts), blocks, color=colours, edgecolor="black", linewidth=0.3)
    ax_parts.scatter(idle, [0] * len(idle), marker="x", color="red", s=18, zorder=3, label="idle part")
    ax_parts.set_xlim(-0.6, num_sm_parts - 0.4)
    step = 1 if num_sm_parts <= 40 else 5
    ax_parts.set_xticks(range(0, num_sm_parts, step))
    ax_parts.tick_params(axis="x", labelsize=6)
    ax_parts.set_xlabel("SM part")
    ax_parts.set_ylabel("key blocks")
    idle_text = f"{len(idle)} idle: " + compact_ranges(idle) if idle else "none idle"
    ax_parts.set_title(f"key blocks per SM part ({num_sm_parts} parts, {idle_text})", fontsize=9)
    if idle:
        ax_parts.legend(loc="upper right", fontsize=7)
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return {"labelled": labelled, "listed": listed, "idle": idle}


def compact_ranges(values: list[int]) -> str:
    """[1, 2, 3, 7] -> "P1-P3, P7"."""
    runs: list[list[int]] = []
    for v in values:
        if runs and v == runs[-1][1] + 1:
            runs[-1][1] = v
        else:
            runs.append([v, v])
    return ", ".join(f"P{a}" if a == b else f"P{a}-P{b}" for a, b in runs)


def pieces_per_seq(pieces: list[Piece], batch: int) -> list[int]:
    counts = [0] * batch
    for pc in pieces:
        counts[pc.seq] += 1
    return counts


def make_batch(seqlens: list[int], new_tokens: int, heads: int, dtype: torch.dtype, gen: torch.Generator):
    """Random queries and cache, the sequences' pages scattered over a pool
    with some spare pages."""
    pages_per_seq = [-(-s // PAGE_SIZE) for s in seqlens]
    pool = sum(pages_per_seq) + 8
    order = torch.randperm(pool, generator=gen)
    block_table = torch.zeros(len(seqlens), max(pages_per_seq), dtype=torch.int32)
    used = 0
    for b, n in enumerate(pages_per_seq):
        block_table[b, :n] = order[used:used + n].to(torch.int32)
        used += n
    kv_cache = torch.randn(pool, PAGE_SIZE, 1, HEAD_SIZE, generator=gen).to(dtype)
    q = torch.randn(len(seqlens), new_tokens, heads, HEAD_SIZE, generator=gen).to(dtype)
    return q, kv_cache, block_table


def tolerances(dtype: torch.dtype, max_weighted_v: float, max_abs_dot: float, ref_lse: torch.Tensor,
               ) -> tuple[float, float]:
    """Error bounds derived from the dtype and the reduction length.

    Scores: fp32 dot products of length 576, off by at most
    576 eps32 x scale x sum|q||k| (the usual bound of a length-n sum).
    lse: that score error, plus the base-2 exp/log approximations (a few eps32
    relative to |lse|).
    out: the probabilities, the normaliser and the output are each rounded
    once (unit roundoff eps/2, relative to the weighted sum of |v|), and a
    score error d scales the weights by at most 1 + 2d: in all
    (2 eps + 2 d) x max sum(p |v|).
    """
    eps = torch.finfo(dtype).eps
    eps32 = torch.finfo(torch.float32).eps
    score_error = HEAD_SIZE * eps32 * max_abs_dot
    finite = ref_lse[torch.isfinite(ref_lse)]
    max_lse = finite.abs().max().item() if finite.numel() else 0.0
    return (2 * eps + 2 * score_error) * max_weighted_v, score_error + 8 * eps32 * max(1.0, max_lse)


def max_abs_error(got: torch.Tensor, want: torch.Tensor) -> float:
    got = got.double().cpu()
    same_inf = torch.isinf(want) & (got == want)
    diff = torch.where(same_inf, 0.0, (got - want).abs())
    return diff.max().item() if diff.numel() else 0.0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--small", action="store_true", help="3 short sequences, 16 heads (seconds, for tests)")
    parser.add_argument("--heads", type=int, default=None, help="query heads over one latent head (default 128)")
    parser.add_argument("--new-tokens", type=int, default=2, help="new tokens per sequence")
    parser.add_argument("--dtype", choices=sorted(DTYPES), default="bf16")
    parser.add_argument("--causal", action="store_true", help="causal mask over the new tokens")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--png", type=Path, default=Path("out/partition.png"), help="where to draw the partition")
    args = parser.parse_args(argv)

    seqlens = SMALL_SEQLENS if args.small else DEFAULT_SEQLENS
    heads = args.heads or (16 if args.small else 128)
    dtype = DTYPES[args.dtype]
    dev = device()
    print(f"velmar backend: {velmar.backend} ({velmar.module_path.name}), device {dev}")
    print(f"batch: {len(seqlens)} sequences, {args.new_tokens} new tokens each, {heads} query heads over 1 latent "
          f"head, {args.dtype}, causal={args.causal}")
    print(f"key lengths: {seqlens}")

    gen = torch.Generator().manual_seed(args.seed)
    q, kv_cache, block_table = make_batch(seqlens, args.new_tokens, heads, dtype, gen)
    print(f"cache pool: {kv_cache.shape[0]} pages of {PAGE_SIZE} tokens, shuffled "
          f"({kv_cache.numel() * kv_cache.element_size() / 2**20:.1f} MiB)")
    seqlens_k = torch.tensor(seqlens, dtype=torch.int32, device=dev)

    t0 = time.perf_counter()
    metadata = velmar.mla_metadata(seqlens_k, args.new_tokens, heads)
    pieces = decode_partition(metadata.tile_scheduler_metadata.cpu(), metadata.num_splits.cpu(), seqlens)
    print(f"\nwork partition: {metadata.num_sm_parts} SM parts ({time.perf_counter() - t0:.2f} s)")
    print(partition_table(pieces, metadata.num_sm_parts))
    split = [b for b, n in enumerate(pieces_per_seq(pieces, len(seqlens))) if n > 1]
    print(f"split sequences: {split or 'none'}")

    title = (f"velmar work partition: {len(seqlens)} sequences, {args.new_tokens} new tokens x {heads} heads, "
             f"backend {velmar.backend}")
    draw_partition(pieces, seqlens, metadata.num_sm_parts, title, args.png)
    print(f"partition picture: {args.png}")

    print(f"\nrunning decode attention on the {velmar.backend} device ...", flush=True)
    t0 = time.perf_counter()
    out, lse = velmar.decode_attention(q.to(dev), kv_cache.to(dev), block_table.to(dev), seqlens_k, metadata,
                                       softmax_scale=SOFTMAX_SCALE, causal=args.causal)
    if dev.type == "cuda":
        torch.cuda.synchronize()
    print(f"  done in {time.perf_counter() - t0:.2f} s: out {tuple(out.shape)} {out.dtype}, "
          f"lse {tuple(lse.shape)} {lse.dtype}")

    print("float64 reference ...", flush=True)
    t0 = time.perf_counter()
    ref = reference.attention(q, kv_cache, block_table, torch.tensor(seqlens, dtype=torch.int32), SOFTMAX_SCALE,
                              args.causal, magnitudes=True)
    ref_out, ref_lse = ref.out, ref.lse
    max_weighted_v, max_abs_dot = ref.weighted_abs_v.max().item(), ref.abs_score.max().item()
    print(f"  done in {time.perf_counter() - t0:.2f} s")

    tol_out, tol_lse = tolerances(dtype, max_weighted_v, max_abs_dot, ref_lse)
    err_out, err_lse = max_abs_error(out, ref_out), max_abs_error(lse, ref_lse)
    ok = err_out <= tol_out and err_lse <= tol_lse
    print(f"\nmax abs error  out: {err_out:.3e} (tolerance {tol_out:.3e})  "
          f"lse: {err_lse:.3e} (tolerance {tol_lse:.3e})")
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
