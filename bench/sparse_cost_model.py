"""Per-key-block cost model of sparse decode (velmar.sparse_decode_attention),
over the 16-bit cache and the per-tile-scaled 8-bit cache, against the H800
figures of bench/cost_model.py. Peak rates: a lower bound per block, not a
measurement.

A block is 64 listed slots of one (sequence, token) row; the query tile holds
that token's H heads (H < 64 leaves 64 - H rows of the tile idle: the MMAs
cost the same, so the cost per token-head is t_block / min(H, 64)).

16-bit cache: each row gathered with 72 cp.async of 16 bytes (1152 bytes a
row), otherwise the dense 16-bit pipeline: the block costs the larger of its
memory time and S + P.V.

Per-tile cache (656 bytes a row): the load warpgroup reads the 512 codes and
4 scales of each row into registers, widens code x scale (e4m3 pair -> bf16
pair: one F2FP; bf16 -> f32: two shifts; two FMUL; one F2FP pack per pair)
and stores the bf16 pieces (generic st.shared, 65536 bytes a block); the
rotary 128 bytes by cp.async. The widening of block n - 1 runs while
warpgroup 0 computes S of block n, then warpgroup 1 does its P.V half: its
chain is widening + half the P.V, against warpgroup 0's S + P.V.
"""

from __future__ import annotations

from dataclasses import dataclass

from cost_model import BLOCK_M, BLOCK_N, H800, HEAD_SIZE, HEAD_SIZE_V, Gpu

INDEX_BYTES = 4 * BLOCK_N  # the block's 64 int32 slots (read by both warpgroups; counted once)
PER_TILE_ROW_BYTES = 656
FMUL_PER_CLK = 128.0  # fp32 multiplies per clock per SM (4 SMSPs x 32 lanes)


@dataclass(frozen=True)
class SparseBlockCost:
    cache: str  # "bf16" or "per-tile"
    cache_bytes: int
    widen_clocks: float
    t_mem: float
    t_mma: float
    t_widen: float
    t_block: float
    t_widen_chain: float  # warpgroup 1: the widening, then its P.V half (0 for the 16-bit cache)

    @property
    def bound(self) -> str:
        if self.t_block == self.t_mem:
            return "memory"
        return "widening" if self.t_block == self.t_widen_chain else "compute"


def sparse_block_cost(cache: str, gpu: Gpu = H800) -> SparseBlockCost:
    row_bytes = 2 * HEAD_SIZE if cache == "bf16" else PER_TILE_ROW_BYTES
    cache_bytes = BLOCK_N * row_bytes + INDEX_BYTES
    score_flops = 2 * BLOCK_M * BLOCK_N * HEAD_SIZE
    value_flops = 2 * BLOCK_M * HEAD_SIZE_V * BLOCK_N
    mma_rate = gpu.dense_bf16_flops / gpu.sms
    t_mem = cache_bytes / (gpu.hbm_bytes_per_s / gpu.sms)
    t_mma = (score_flops + value_flops) / mma_rate
    widen_clocks = 0.0
    t_widen = t_widen_chain = 0.0
    if cache == "per-tile":
        pairs = BLOCK_N * 512 // 2
        cvt = 2 * pairs      # unpack e4m3x2 -> bf16x2, pack f32x2 -> bf16x2
        shifts = 2 * pairs   # bf16 -> f32, both halves
        fmul = 2 * pairs
        stores = BLOCK_N * 512 * 2
        widen_clocks = max(cvt / gpu.cvt_per_clk + shifts / gpu.alu_per_clk + fmul / FMUL_PER_CLK,
                           stores / gpu.smem_bytes_per_clk)
        t_widen = widen_clocks / gpu.clock_hz
        t_widen_chain = t_widen + 0.5 * value_flops / mma_rate
    t_block = max(t_mem, t_mma, t_widen_chain)
    return SparseBlockCost(cache, cache_bytes, widen_clocks, t_mem, t_mma, t_widen, t_block, t_widen_chain)


def sparse_decode_time(batch: int, new_tokens: int, heads: int, topk: int, cache: str, gpu: Gpu = H800) -> float:
    """Predicted attention-kernel time of one sparse decode call: B * S rows
    of ceil(k / 64) blocks each, spread evenly over sms // row_tiles SM parts
    (as sparse_metadata partitions them; each row tile's parts walk every
    block); ignores the scheduler's per-piece
    overhead, the epilogue and the combine."""
    row_tiles = -(-heads // BLOCK_M)
    parts = max(1, gpu.sms // row_tiles)
    blocks = batch * new_tokens * -(-topk // BLOCK_N)
    return -(-blocks // parts) * sparse_block_cost(cache, gpu).t_block


def main() -> None:
    print(f"sparse decode, per block of 64 listed slots on one SM of an {H800.name} (peak rates):")
    print(f"{'cache':>9} {'bytes':>6} {'widen clk':>9} {'t_mem us':>8} {'t_mma us':>8} {'t_widen us':>10} "
          f"{'t_block us':>10}  us per token-head at H=16 / 64")
    for cache in ("bf16", "per-tile"):
        c = sparse_block_cost(cache)
        print(f"{cache:>9} {c.cache_bytes:>6} {c.widen_clocks:>9.0f} {c.t_mem * 1e6:>8.3f} {c.t_mma * 1e6:>8.3f} "
              f"{c.t_widen * 1e6:>10.3f} {c.t_block * 1e6:>10.3f}  {c.t_block * 1e6 / 16:.4f} / "
              f"{c.t_block * 1e6 / 64:.4f}  {c.bound}")
    print("\nk = 2048, S = 1: predicted kernel time (us)")
    print(f"{'B':>5} " + " ".join(f"{f'H={h} {c}':>16}" for h in (16, 128) for c in ("bf16", "per-tile")))
    for batch in (1, 8, 32, 128):
        print(f"{batch:>5} " + " ".join(f"{sparse_decode_time(batch, 1, h, 2048, c) * 1e6:>16.1f}"
                                        for h in (16, 128) for c in ("bf16", "per-tile")))


if __name__ == "__main__":
    main()
