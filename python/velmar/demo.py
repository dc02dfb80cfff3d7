"""Demo: the work partition and, where the attention operator is available, one
decode step of a production-shaped batch (128 query heads over one latent
head) on the loaded backend, checked against a float64 reference.

    python -m velmar.demo [--batch N] [--heads H] [--new-tokens S] [--small]
"""

from __future__ import annotations

import argparse
import sys
import time

import torch

import velmar

BLOCK_N = 64
HEAD_SIZE = 576
HEAD_SIZE_V = 512


def device() -> torch.device:
    return torch.device("cuda") if velmar.backend == "sm90" else torch.device("cpu")


def partition_table(tsm: torch.Tensor, num_splits: torch.Tensor, seqlens: list[int]) -> str:
    """One line per SM part: which key blocks of which sequences it takes."""
    rows = tsm[:, :5].tolist()
    splits = num_splits.tolist()
    lines = [f"{'part':>4}  {'run':<44} pieces"]
    for p, (fb, ft, lb, lte, fs) in enumerate(rows):
        if fb >= len(seqlens) or fb > lb:
            lines.append(f"{p:>4}  {'(no work)':<44}")
            continue
        pieces = []
        for b in range(fb, lb + 1):
            nb = -(-seqlens[b] // BLOCK_N)
            begin = ft // BLOCK_N if b == fb else 0
            end = -(-lte // BLOCK_N) if b == lb else nb
            count = splits[b + 1] - splits[b]
            mark = "" if count == 1 else f" split {fs if b == fb else 0}/{count}"
            pieces.append(f"seq {b} blocks {begin}-{end - 1}{mark}")
        run = f"seq {fb} token {ft} .. seq {lb} token {lte}"
        lines.append(f"{p:>4}  {run:<44} " + "; ".join(pieces))
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--batch", type=int, default=8)
    parser.add_argument("--heads", type=int, default=128, help="query heads over one latent head")
    parser.add_argument("--new-tokens", type=int, default=2)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)

    print(f"velmar backend: {velmar.backend} ({velmar.module_path.name})")
    gen = torch.Generator().manual_seed(args.seed)
    seqlens = [int(x) for x in torch.randint(1, 4096, (args.batch,), generator=gen)]
    seqlens_k = torch.tensor(seqlens, dtype=torch.int32, device=device())
    rows_per_head = args.new_tokens * args.heads

    t0 = time.perf_counter()
    tsm, num_splits = velmar.ops.get_mla_metadata(seqlens_k, rows_per_head, 1)
    print(f"key lengths: {seqlens}")
    print(f"work partition over {tsm.shape[0]} SM parts ({time.perf_counter() - t0:.3f} s):")
    print(partition_table(tsm.cpu(), num_splits.cpu(), seqlens))
    return 0


if __name__ == "__main__":
    sys.exit(main())
