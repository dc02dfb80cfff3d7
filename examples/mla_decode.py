"""An absorbed MLA decode layer on velmar, driven by a small serving loop.

Each layer keeps a latent KV cache of 576 channels per token, in 64-token
pages of a shared pool: the 512-channel compressed KV (c_kv) followed by the
64-channel rotary key. Attention runs in the latent space ("weight
absorption"): the query's no-rope part is multiplied by W_UK so it can be
scored directly against c_kv, and the latent output is taken back to value
space through W_UV. The loop runs decode steps in which sequences join and
leave, every sequence proposes speculative tokens that are partly rejected,
the batch is padded to a fixed size, and one velmar.mla_metadata call per step
serves every layer. Each layer writes its new tokens' latent rows with
velmar.append_kv_cache (padding tokens have slot -1) and attends with the
query as the pair (q_latent, q_rope) into the step's own output buffers
(velmar.decode_attention(out=, lse=)). `reference_layer` computes the same layer without
absorption, with plain PyTorch in float64.

    python examples/mla_decode.py [--steps N] [--compile]

Rotary embedding is left out: it rotates q_rope and k_rope by position before
they get here and changes nothing in what follows.
"""

from __future__ import annotations

import argparse
import math
import random
from dataclasses import dataclass, field

import torch

import velmar

PAGE = velmar.api.PAGE_SIZE  # 64 tokens a page
KV_LORA_RANK = 512  # c_kv channels: the value part of a latent row
ROPE_DIM = 64  # rotary key channels: 512 + 64 = 576


@dataclass(frozen=True)
class Config:
    hidden: int = 64
    heads: int = 16
    nope_dim: int = 128  # per-head query/key channels without rope
    v_dim: int = 128  # per-head value channels
    layers: int = 2
    pool_pages: int = 48
    max_batch: int = 4  # the batch is padded to this size
    new_tokens: int = 3  # 1 token + 2 speculative tokens per sequence and step
    dtype: torch.dtype = torch.bfloat16

    @property
    def softmax_scale(self) -> float:
        # The model's scale: its query-key head size before absorption.
        return 1.0 / math.sqrt(self.nope_dim + ROPE_DIM)


@dataclass
class LayerWeights:
    w_q: torch.Tensor  # [H * (nope + rope), hidden]
    w_dkv: torch.Tensor  # [512 + 64, hidden]: hidden state -> latent row
    w_uk: torch.Tensor  # [H, nope, 512]: c_kv -> per-head no-rope key
    w_uv: torch.Tensor  # [H, v, 512]: c_kv -> per-head value
    w_o: torch.Tensor  # [hidden, H * v]


def make_weights(cfg: Config, gen: torch.Generator) -> list[LayerWeights]:
    def w(*shape):
        return torch.randn(*shape, generator=gen) / math.sqrt(shape[-1])

    return [LayerWeights(w(cfg.heads * (cfg.nope_dim + ROPE_DIM), cfg.hidden), w(KV_LORA_RANK + ROPE_DIM, cfg.hidden),
                         w(cfg.heads, cfg.nope_dim, KV_LORA_RANK), w(cfg.heads, cfg.v_dim, KV_LORA_RANK),
                         w(cfg.hidden, cfg.heads * cfg.v_dim)) for _ in range(cfg.layers)]


@dataclass
class Sequence:
    pages: list[int] = field(default_factory=list)
    length: int = 0  # tokens in the cache


class PagedPool:
    """Pages of every layer's cache, handed out in shuffled order."""

    def __init__(self, cfg: Config, device: torch.device, seed: int = 0):
        self.free = list(range(cfg.pool_pages))
        random.Random(seed).shuffle(self.free)
        # One pool tensor per layer: [pages, 64, 1 latent head, 576].
        self.caches = [torch.zeros(cfg.pool_pages, PAGE, 1, KV_LORA_RANK + ROPE_DIM, dtype=cfg.dtype, device=device)
                       for _ in range(cfg.layers)]

    def reserve(self, seq: Sequence, length: int) -> None:
        while len(seq.pages) * PAGE < length:
            seq.pages.append(self.free.pop())

    def release(self, seq: Sequence) -> None:
        self.free.extend(seq.pages)
        seq.pages.clear()


def slot_mapping(pages: list[int], start: int, count: int) -> list[int]:
    """Pool slots (page x 64 + row) of positions start .. start + count - 1
    of a sequence whose pages are `pages`."""
    return [pages[p // PAGE] * PAGE + p % PAGE for p in range(start, start + count)]


def write_latents(cache: torch.Tensor, slots: torch.Tensor, latents: torch.Tensor) -> None:
    """Stores latent rows [..., 576] ([c_kv | k_rope]) at `slots` (one per
    row, -1: skipped), cast to the cache's dtype on the device."""
    latents = latents.reshape(-1, KV_LORA_RANK + ROPE_DIM)
    velmar.append_kv_cache(cache, slots, latents[:, :KV_LORA_RANK], latents[:, KV_LORA_RANK:])


def absorbed_layer(cfg: Config, w: LayerWeights, x: torch.Tensor, cache: torch.Tensor, block_table: torch.Tensor,
                   seqlens_k: torch.Tensor, metadata: velmar.MlaMetadata, slots: torch.Tensor):
    """One MLA layer for the new tokens x [B, S, hidden]: writes their latent
    rows into `cache` at `slots` [B x S], attends in latent space, returns
    ([B, S, hidden], lse)."""
    batch, new_tokens, _ = x.shape
    q = (x @ w.w_q.T).view(batch, new_tokens, cfg.heads, cfg.nope_dim + ROPE_DIM)
    q_nope, q_rope = q[..., :cfg.nope_dim], q[..., cfg.nope_dim:]
    write_latents(cache, slots, x @ w.w_dkv.T)
    # Absorb W_UK into the query: q_nope . (W_UK c_kv) = (q_nope W_UK) . c_kv
    q_latent = torch.einsum("bshn,hnc->bshc", q_nope, w.w_uk)
    # The query as the pair (q_latent [B, S, H, 512], q_rope [B, S, H, 64]):
    # read in place, no concatenation into 576 channels.
    q_mla = (q_latent.to(cfg.dtype), q_rope.to(cfg.dtype))
    out = x.new_empty(batch, new_tokens, cfg.heads, KV_LORA_RANK, dtype=cfg.dtype)
    lse = x.new_empty(batch, cfg.heads, new_tokens, dtype=torch.float32)
    velmar.decode_attention(q_mla, cache, block_table, seqlens_k, metadata, softmax_scale=cfg.softmax_scale,
                            causal=True, out=out, lse=lse)
    # The latent output (weights over c_kv) through W_UV gives the value heads.
    o = torch.einsum("bshc,hvc->bshv", out.float(), w.w_uv).reshape(batch, new_tokens, cfg.heads * cfg.v_dim)
    return o @ w.w_o.T, lse


def decode_step(cfg: Config, weights: list[LayerWeights], x: torch.Tensor, caches: list[torch.Tensor],
                block_table: torch.Tensor, seqlens_k: torch.Tensor, slots: torch.Tensor):
    """All layers of one decode step, one metadata call for all of them."""
    metadata = velmar.mla_metadata(seqlens_k, x.shape[1], cfg.heads)
    lses = []
    for w, cache in zip(weights, caches):
        h, lse = absorbed_layer(cfg, w, x, cache, block_table, seqlens_k, metadata, slots)
        x = x + h
        lses.append(lse)
    return x, lses


def reference_layer(cfg: Config, w: LayerWeights, x: torch.Tensor, latents: torch.Tensor) -> torch.Tensor:
    """The layer without absorption, float64, for one sequence: x [S, hidden]
    are its new tokens, latents [L, 576] every latent row of the sequence (the
    new tokens' last), as the cache holds them. Keys and values are expanded
    per head from c_kv; token s sees keys 0 .. L - S + s."""
    x, latents = x.double(), latents.double()
    new_tokens, length = x.shape[0], latents.shape[0]
    q = (x @ w.w_q.double().T).view(new_tokens, cfg.heads, cfg.nope_dim + ROPE_DIM)
    c_kv, k_rope = latents[:, :KV_LORA_RANK], latents[:, KV_LORA_RANK:]
    k_nope = torch.einsum("lc,hnc->hln", c_kv, w.w_uk.double())  # [H, L, nope]
    k = torch.cat([k_nope, k_rope.expand(cfg.heads, length, ROPE_DIM)], dim=-1)  # [H, L, nope + rope]
    v = torch.einsum("lc,hvc->hlv", c_kv, w.w_uv.double())  # [H, L, v]
    scores = torch.einsum("shd,hld->hsl", q, k) / math.sqrt(k.shape[-1])  # 1/sqrt of the query-key head size
    visible = torch.arange(length)[None, :] <= (length - new_tokens + torch.arange(new_tokens))[:, None]
    p = torch.softmax(scores.masked_fill(~visible, -math.inf), dim=-1)
    o = torch.einsum("hsl,hlv->shv", p, v).reshape(new_tokens, cfg.heads * cfg.v_dim)
    return o @ w.w_o.double().T


def merge_attention(out_a: torch.Tensor, lse_a: torch.Tensor, out_b: torch.Tensor, lse_b: torch.Tensor):
    """Merges two attention results over disjoint key sets of the same rows
    (e.g. a shared prefix and each sequence's own keys): out [B, S, H, D],
    lse [B, H, S] (velmar's layout). An lse of +inf means the piece saw no key
    and gets no weight; if neither saw one, the merged out is 0 and its lse
    +inf, as velmar returns for such a row."""
    return velmar.merge_attention_states(out_a, lse_a, out_b, lse_b)


@dataclass
class StepRecord:
    """What one step ran, for checking it against the reference."""

    x: torch.Tensor  # [max_batch, S, hidden] the new tokens' inputs
    y: torch.Tensor  # [max_batch, S, hidden] the step's outputs
    lses: list[torch.Tensor]
    slots: list[int | None]  # sequence id of each batch row, None for padding
    lengths: list[int]  # key length of each row during the step
    latents: list[list[torch.Tensor]]  # per layer, per row: the sequence's latent rows [L, 576]


def serve(cfg: Config, steps: int, seed: int = 1, compile_step: bool = False) -> list[StepRecord]:
    """Runs `steps` decode steps of a changing batch; returns what they did."""
    device = torch.device("cuda" if velmar.backend == "sm90" else "cpu")
    gen = torch.Generator().manual_seed(seed)
    rng = random.Random(seed)
    weights = make_weights(cfg, gen)
    weights = [LayerWeights(*(t.to(device) for t in vars(w).values())) for w in weights]
    pool = PagedPool(cfg, device, seed)
    run = torch.compile(decode_step, fullgraph=True, dynamic=True) if compile_step else decode_step
    live: dict[int, Sequence] = {}
    next_id = 0
    records = []
    for step in range(steps):
        # Sequences leave (finished) and join (new requests with a prompt
        # already in the cache: here a random prefix of 0 to 150 tokens).
        for sid in [s for s in live if rng.random() < 0.25]:
            pool.release(live.pop(sid))
        while len(live) < cfg.max_batch and rng.random() < 0.7:
            seq = Sequence(length=rng.randrange(0, 150))
            pool.reserve(seq, seq.length)
            if seq.length:
                prompt_slots = torch.tensor(slot_mapping(seq.pages, 0, seq.length), device=device)
                for cache in pool.caches:
                    prompt = torch.randn(seq.length, KV_LORA_RANK + ROPE_DIM, generator=gen).to(device)
                    write_latents(cache, prompt_slots, prompt)
            live[next_id] = seq
            next_id += 1
        slots: list[int | None] = list(live)[:cfg.max_batch]
        slots += [None] * (cfg.max_batch - len(slots))  # padding rows: key length 0
        # Every live sequence gets S new tokens (1 + speculative ones).
        start = [live[s].length if s is not None else 0 for s in slots]
        for s in slots:
            if s is not None:
                pool.reserve(live[s], live[s].length + cfg.new_tokens)
        max_pages = max([len(live[s].pages) for s in slots if s is not None] + [1])
        block_table = torch.zeros(cfg.max_batch, max_pages, dtype=torch.int32)
        for row, s in enumerate(slots):
            if s is not None:
                block_table[row, :len(live[s].pages)] = torch.tensor(live[s].pages, dtype=torch.int32)
        lengths = [start[r] + cfg.new_tokens if s is not None else 0 for r, s in enumerate(slots)]
        seqlens_k = torch.tensor(lengths, dtype=torch.int32, device=device)
        x = torch.randn(cfg.max_batch, cfg.new_tokens, cfg.hidden, generator=gen).to(device)
        # Padding rows attend to nothing (key length 0: out 0, lse +inf) and
        # their tokens' latent rows are not written (slot -1).
        step_slots = []
        for r, s in enumerate(slots):
            step_slots += ([-1] * cfg.new_tokens if s is None else
                           slot_mapping(live[s].pages, start[r], cfg.new_tokens))
        block_table = block_table.to(device)
        y, lses = run(cfg, weights, x, pool.caches, block_table, seqlens_k,
                      torch.tensor(step_slots, dtype=torch.int64, device=device))
        latents = [[cache[block_table[r, :-(-n // PAGE)].long()].reshape(-1, 576)[:n].cpu()
                    for r, n in enumerate(lengths)] for cache in pool.caches]
        records.append(StepRecord(x.cpu(), y.cpu(), [lse.cpu() for lse in lses], slots, lengths, latents))
        # Verification of the speculative tokens: each sequence keeps 1 to S
        # of them; the rest are dropped by not counting them (their cache rows
        # are overwritten by the next step's tokens).
        for s in slots:
            if s is not None:
                live[s].length += rng.randint(1, cfg.new_tokens)
    return records


def check(cfg: Config, records: list[StepRecord], seed: int = 1) -> float:
    """Largest error of any step's output against the non-absorbed float64
    reference, relative to the output's magnitude."""
    weights = make_weights(cfg, torch.Generator().manual_seed(seed))
    worst = 0.0
    for rec in records:
        for row, s in enumerate(rec.slots):
            if s is None:  # padding: no attention output, the layers add nothing
                assert all(torch.all(lse[row] == math.inf) for lse in rec.lses), "padding lse must be +inf"
                assert torch.equal(rec.y[row], rec.x[row]), "padding rows must pass through unchanged"
                continue
            x = rec.x[row]
            for layer, w in enumerate(weights):
                want_h = reference_layer(cfg, w, x, rec.latents[layer][row])
                x = x.double() + want_h
            worst = max(worst, ((rec.y[row].double() - x).abs().max() / x.abs().max()).item())
    return worst


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--steps", type=int, default=6)
    parser.add_argument("--compile", action="store_true", help="torch.compile the decode step (dynamic shapes)")
    args = parser.parse_args()
    cfg = Config()
    records = serve(cfg, args.steps, compile_step=args.compile)
    for i, rec in enumerate(records):
        print(f"step {i}: rows {rec.slots}, key lengths {rec.lengths}")
    print(f"largest relative error against the non-absorbed float64 reference: {check(cfg, records):.2e}")


if __name__ == "__main__":
    main()
