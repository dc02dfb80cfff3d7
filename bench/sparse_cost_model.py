"""Per-key-block cost model of the row-gathering paths: sparse decode
(velmar.sparse_decode_attention) over the 16-bit, per-tensor e4m3 and
per-tile-scaled caches, and dense decode over the per-tile cache, against the
H800 figures of bench/cost_model.py (which models the dense 16-bit and
per-tensor e4m3 paths). Peak rates: a lower bound per block, not a
measurement.

A block is 64 listed slots of one (sequence, token) row; the query tile holds
that token's H heads (H < 64 leaves 64 - H rows of the tile idle: the MMAs
cost the same, so the cost per token-head is t_block / min(H, 64)).

16-bit cache: each row gathered with 72 cp.async of 16 bytes (1152 bytes a
row), otherwise the dense 16-bit pipeline: the block costs the larger of its
memory time and S + P.V.

Per-tensor e4m3 cache: each row's 576 codes gathered with 36 cp.async of 16
bytes into the staging buffer, then the dense e4m3 path's widening and
fences (bench/cost_model.py), plus the block's slots.

Per-tile cache (656 bytes a row): the load warpgroup reads the 512 codes and
4 scales of each row into registers, widens them as the e4m3 path does (bit
move: three integer operations and one bf16x2 multiply per pair), then
code x scale in fp32 (bf16 -> f32: two integer operations; two FMUL; one
F2FP pack per pair) and stores the bf16 pieces (generic st.shared, 65536
bytes a block); the rotary 128 bytes by cp.async. The widening of block n - 1
runs while warpgroup 0 computes S of block n, then warpgroup 1 does its P.V
half: its chain is widening + half the P.V, against warpgroup 0's S + P.V.
The dense path over the per-tile cache reads its rows from the block table
instead of a slot list: the same block without the slots.
"""

from __future__ import annotations

from dataclasses import dataclass

from cost_model import BLOCK_M, BLOCK_N, H800, HEAD_SIZE, HEAD_SIZE_V, Gpu, block_cost

INDEX_BYTES = 4 * BLOCK_N  # the block's 64 int32 slots (read by both warpgroups; counted once)
PER_TILE_ROW_BYTES = 656
FMUL_PER_CLK = 128.0  # fp32 multiplies per clock per SM (4 SMSPs x 32 lanes)
SPARSE_CACHES = ("bf16", "per-tensor-e4m3-f16", "per-tensor-e4m3-bf16", "per-tile")


@dataclass(frozen=True)
class SparseBlockCost:
    cache: str  # "bf16", "per-tensor-e4m3-f16", "per-tensor-e4m3-bf16" or "per-tile"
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


def sparse_block_cost(cache: str, gpu: Gpu = H800, slots: bool = True) -> SparseBlockCost:
    """One block of 64 gathered rows; slots=False for the dense per-tile path
    (rows from the block table, no slot list read)."""
    index_bytes = INDEX_BYTES if slots else 0
    t_byte = 1 / (gpu.hbm_bytes_per_s / gpu.sms)
    if cache.startswith("per-tensor-e4m3"):
        dense = block_cost(cache, gpu)
        cache_bytes = dense.cache_bytes + index_bytes
        t_mem = cache_bytes * t_byte
        return SparseBlockCost(cache, cache_bytes, dense.t_widen_total * gpu.clock_hz, t_mem, dense.t_mma,
                               dense.t_widen_serial, max(t_mem, dense.t_mma + dense.t_widen_serial), 0.0)
    row_bytes = 2 * HEAD_SIZE if cache == "bf16" else PER_TILE_ROW_BYTES
    cache_bytes = BLOCK_N * row_bytes + index_bytes
    score_flops = 2 * BLOCK_M * BLOCK_N * HEAD_SIZE
    value_flops = 2 * BLOCK_M * HEAD_SIZE_V * BLOCK_N
    mma_rate = gpu.dense_bf16_flops / gpu.sms
    t_mem = cache_bytes * t_byte
    t_mma = (score_flops + value_flops) / mma_rate
    widen_clocks = 0.0
    t_widen = t_widen_chain = 0.0
    if cache == "per-tile":
        pairs = BLOCK_N * 512 // 2
        cvt = pairs          # pack f32x2 -> bf16x2
        shifts = 5 * pairs   # the bit move (3), bf16 -> f32 of both halves (2)
        hmul = pairs         # bf16x2 multiply by 2^120
        fmul = 2 * pairs     # x the tile's scale
        stores = BLOCK_N * 512 * 2
        widen_clocks = max(cvt / gpu.cvt_per_clk + shifts / gpu.alu_per_clk + hmul / gpu.fma16_per_clk
                           + fmul / FMUL_PER_CLK, stores / gpu.smem_bytes_per_clk)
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
    print(f"per block of 64 gathered rows on one SM of an {H800.name} (peak rates); t_widen is the widening on "
          "the critical path:")
    print(f"{'path':>6} {'cache':>20} {'bytes':>6} {'widen clk':>9} {'t_mem us':>8} {'t_mma us':>8} "
          f"{'t_widen us':>10} {'t_block us':>10}  us per token-head at H=16 / 64")
    rows = [("sparse", c, True) for c in SPARSE_CACHES] + [("dense", "per-tile", False)]
    for path, cache, slots in rows:
        c = sparse_block_cost(cache, slots=slots)
        print(f"{path:>6} {cache:>20} {c.cache_bytes:>6} {c.widen_clocks:>9.0f} {c.t_mem * 1e6:>8.3f} "
              f"{c.t_mma * 1e6:>8.3f} {c.t_widen * 1e6:>10.3f} {c.t_block * 1e6:>10.3f}  "
              f"{c.t_block * 1e6 / 16:.4f} / {c.t_block * 1e6 / 64:.4f}  {c.bound}")
    print("\nk = 2048, S = 1: predicted kernel time (us)")
    caches = ("bf16", "per-tensor-e4m3-bf16", "per-tile")
    print(f"{'B':>5} " + " ".join(f"{f'H={h} {c}':>27}" for h in (16, 128) for c in caches))
    for batch in (1, 8, 32, 128):
        print(f"{batch:>5} " + " ".join(f"{sparse_decode_time(batch, 1, h, 2048, c) * 1e6:>27.1f}"
                                        for h in (16, 128) for c in caches))


if __name__ == "__main__":
    main()
