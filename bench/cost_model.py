"""Per-key-block cost model of the attention kernel, 16-bit and e4m3 caches,
against H800 figures (docs/per-tensor-e4m3-cache.md derives and discusses it).

One thread block handles one 64-row query tile of one latent head and walks
its key blocks of 64 keys. Per block it reads the block's cache bytes, runs
S = Q.K^T (64 x 64 x 576) and O += P.V (64 x 512 x 64) on the tensor cores,
and, over an e4m3 cache, widens the staged 8-bit block into the 16-bit key
tile. The copies of later blocks stay in flight behind the compute, so a
block costs the larger of its memory time and its serial compute chain.

All rates are at peak: the model gives a lower bound on the time per block,
not a measurement.
"""

from __future__ import annotations

from dataclasses import dataclass

HEAD_SIZE, HEAD_SIZE_V, BLOCK_M, BLOCK_N = 576, 512, 64, 64
FENCES_PER_BLOCK = 3  # fence.proxy.async after each of the three widening calls of an e4m3 block


@dataclass(frozen=True)
class Gpu:
    name: str = "H800"
    hbm_bytes_per_s: float = 3.35e12
    dense_bf16_flops: float = 989e12
    sms: int = 132
    clock_hz: float = 1.83e9  # the clock at which 132 SMs x 4096 dense bf16 flop/clk give 989 TFLOP/s
    smem_bytes_per_clk: float = 128.0  # per SM
    cvt_per_clk: float = 16.0  # F2FP conversions per clock per SM (assumed: the rate of 16/32-bit conversions)
    fma16_per_clk: float = 64.0  # HADD2.F32 (f16 -> f32) per clock per SM (assumed: half the FMA lanes)
    alu_per_clk: float = 64.0  # integer shifts/permutes per clock per SM (assumed: half the INT32 lanes)
    fence_clk: float = 32.0  # one fence.proxy.async of a warpgroup, issue to retire (assumed, not measured)


H800 = Gpu()


@dataclass(frozen=True)
class BlockCost:
    cache: str  # "bf16" (a 16-bit cache) or "per-tensor-e4m3-f16" / "per-tensor-e4m3-bf16" (e4m3 cache, MMA element)
    cache_bytes: int
    mma_flops: int
    widen_smem_bytes: int  # shared-memory bytes the widening reads and writes
    t_mem: float  # seconds per block per SM
    t_mma: float
    t_widen_serial: float  # the widening on the critical path (warpgroup 0's share)
    t_widen_total: float  # both warpgroups' widening, for reference
    t_block: float

    @property
    def bound(self) -> str:
        return "memory" if self.t_mem >= self.t_mma + self.t_widen_serial else "compute"


def block_cost(cache: str, gpu: Gpu = H800) -> BlockCost:
    elem = 2 if cache == "bf16" else 1
    cache_bytes = BLOCK_N * HEAD_SIZE * elem
    mma_flops = 2 * BLOCK_M * BLOCK_N * HEAD_SIZE + 2 * BLOCK_M * HEAD_SIZE_V * BLOCK_N
    t_mem = cache_bytes / (gpu.hbm_bytes_per_s / gpu.sms)
    t_mma = mma_flops / (gpu.dense_bf16_flops / gpu.sms)
    widen_smem = 0
    t_widen_total = t_widen_serial = 0.0
    if cache != "bf16":
        codes = BLOCK_N * HEAD_SIZE
        widen_smem = codes * 1 + codes * 2  # 8-bit reads + 16-bit writes
        pairs = codes // 2
        if cache == "per-tensor-e4m3-f16":
            # One F2FP per pair; the upper code pair of each 32-bit word is
            # shifted down before its conversion: one shift per 4 codes.
            cvt, fma, shifts = pairs, 0, codes // 4
        else:
            # The bit move (prmt with the sign byte replicated, shl, and: three
            # integer operations per pair) and one bf16x2 multiply by 2^120.
            cvt, fma, shifts = 0, pairs, 3 * pairs
        clocks = max(cvt / gpu.cvt_per_clk + fma / gpu.fma16_per_clk + shifts / gpu.alu_per_clk,
                     widen_smem / gpu.smem_bytes_per_clk)
        # Three proxy fences per block, one after each widening call: warpgroup
        # 1's rope chunk and its value chunks, warpgroup 0's value chunks.
        fences = FENCES_PER_BLOCK * gpu.fence_clk
        t_widen_total = (clocks + fences) / gpu.clock_hz
        # Warpgroup 0 widens its 4 value chunks after its P.V, with nothing
        # left to overlap, then fences them; warpgroup 1 widens the rope chunk
        # while warpgroup 0's P.V runs and its own 4 value chunks beside
        # warpgroup 0's.
        t_widen_serial = (clocks * 4 / 9 + gpu.fence_clk) / gpu.clock_hz
    t_block = max(t_mem, t_mma + t_widen_serial)
    return BlockCost(cache, cache_bytes, mma_flops, widen_smem, t_mem, t_mma, t_widen_serial, t_widen_total, t_block)


def decode_time(batch: int, seqlen: int, heads: int, new_tokens: int, heads_kv: int, cache: str,
                gpu: Gpu = H800) -> float:
    """Predicted time of the attention kernel for one decode call: as the
    metadata partitions the work, each (latent head, row tile) pair gets
    sms // pairs SM parts that share the batch's key blocks evenly; one thread
    block per SM (its shared memory admits one), so the busiest part's blocks
    times the block cost. Ignores the scheduler's per-piece overhead, the
    epilogue and the combine."""
    rows = new_tokens * heads // heads_kv
    pairs = heads_kv * -(-rows // BLOCK_M)
    parts = max(1, gpu.sms // pairs)
    blocks = batch * -(-seqlen // BLOCK_N)
    return -(-blocks // parts) * block_cost(cache, gpu).t_block


def main() -> None:
    print(f"per key block on one SM of an {H800.name} (peak rates):")
    print(f"{'cache':>9} {'bytes':>6} {'MFLOP':>6} {'widen smem B':>12} {'t_mem us':>8} {'t_mma us':>8} "
          f"{'t_widen us':>10} {'t_block us':>10} bound")
    for cache in ("bf16", "per-tensor-e4m3-f16", "per-tensor-e4m3-bf16"):
        c = block_cost(cache)
        print(f"{cache:>9} {c.cache_bytes:>6} {c.mma_flops / 1e6:>6.2f} {c.widen_smem_bytes:>12} {c.t_mem * 1e6:>8.3f} "
              f"{c.t_mma * 1e6:>8.3f} {c.t_widen_serial * 1e6:>10.3f} {c.t_block * 1e6:>10.3f} {c.bound}")


if __name__ == "__main__":
    main()
