"""velmar.append_kv_cache: new tokens written into the paged pool, per cache
format, against an exact reference; then read back by decode_attention."""

from __future__ import annotations

import pytest
import torch

from conftest import run_python
from velmar import _module

BF16, FP16, FP32, E4M3, U8 = torch.bfloat16, torch.float16, torch.float32, torch.float8_e4m3fn, torch.uint8
PAGES, PAGE = 5, 64
SENTINEL = 0x5A
# Page borders, the first and the last slot of the pool, and skipped tokens.
SLOTS = [0, 63, 64, 127, -1, PAGES * PAGE - 1, 200, -1, 130, 1]
D, DV, ROPE, TILED = _module.HEAD_SIZE, _module.HEAD_SIZE_V, _module.ROPE_SIZE, _module.PER_TILE_ROW_BYTES
ROW = {BF16: D, FP16: D, E4M3: D, U8: TILED}


def _inputs(input_dtype, seed=0):
    gen = torch.Generator().manual_seed(seed)
    t = len(SLOTS)
    kv_c = torch.randn(t, DV, generator=gen) * 2
    k_pe = torch.randn(t, ROPE, generator=gen)
    kv_c[0, :128] = 0.0                 # an all-zero tile
    kv_c[1, 128:256] *= 1e-3            # codes in the e4m3 subnormal range
    kv_c[2, 5] = 1e4                    # saturates the per-tensor format
    kv_c[3, 256:384] = 2.0**-140        # a tile whose scale underflows to 0
    return kv_c.to(input_dtype), k_pe.to(input_dtype)


def _e4m3(x):
    return x.clamp(-448.0, 448.0).to(E4M3).view(U8)


def reference_rows(cache_dtype, kv_c, k_pe, kv_scale):
    """The bytes (or 16-bit values) of each token's cache row."""
    if cache_dtype in (BF16, FP16):
        return torch.cat([kv_c, k_pe], 1).to(cache_dtype)
    if cache_dtype == E4M3:
        return _e4m3(torch.cat([kv_c, k_pe], 1).float() / kv_scale.float()).view(E4M3)
    t = kv_c.shape[0]
    tiles = kv_c.float().view(t, 4, 128)
    scale = tiles.abs().amax(-1) / 448.0
    codes = torch.where(scale[..., None] == 0, torch.zeros((), dtype=U8), _e4m3(tiles / scale[..., None]))
    return torch.cat([codes.view(t, 512), scale.contiguous().view(U8).view(t, 16),
                      k_pe.to(BF16).contiguous().view(U8).view(t, 128)], 1)


def _pool(cache_dtype):
    return torch.full((PAGES, PAGE, 1, ROW[cache_dtype]), SENTINEL, dtype=U8).view(
        cache_dtype if cache_dtype != U8 else U8) if cache_dtype in (E4M3, U8) else \
        torch.full((PAGES, PAGE, 1, D), 0.125, dtype=cache_dtype)


def _bits(t):
    return t.view(U8) if t.element_size() == 1 else t.view(torch.int16)


CASES = [
    (BF16, BF16, torch.int64),
    (BF16, FP32, torch.int32),
    (FP16, BF16, torch.int64),
    (E4M3, BF16, torch.int64),
    (E4M3, FP32, torch.int32),
    (U8, BF16, torch.int64),
    (U8, FP16, torch.int32),
    (U8, FP32, torch.int64),
]


@pytest.mark.parametrize("cache_dtype, input_dtype, slot_dtype", CASES,
                         ids=[f"{str(c).split('.')[1]}-from-{str(i).split('.')[1]}-{str(s).split('.')[1]}"
                              for c, i, s in CASES])
def test_append_matches_the_reference(cache_dtype, input_dtype, slot_dtype):
    import velmar

    kv_c, k_pe = _inputs(input_dtype)
    kv_scale = torch.tensor([0.01]) if cache_dtype == E4M3 else None
    pool = _pool(cache_dtype)
    before = pool.clone()
    slots = torch.tensor(SLOTS, dtype=slot_dtype)
    velmar.append_kv_cache(pool, slots, kv_c, k_pe, kv_scale=kv_scale)

    want = before.view(PAGES * PAGE, -1).clone()
    keep = slots >= 0
    want[slots[keep]] = reference_rows(cache_dtype, kv_c, k_pe, kv_scale)[keep]
    assert torch.equal(_bits(pool.view(PAGES * PAGE, -1)), _bits(want))
    if cache_dtype == E4M3:
        assert pool.view(-1, D)[SLOTS[2]].view(U8)[5] == 0x7E  # saturated at 448
    if cache_dtype == U8:
        rows = pool.view(-1, TILED)
        assert torch.all(rows[SLOTS[0], :128] == 0) and rows[SLOTS[0], 512:516].view(FP32) == 0
        scales = rows[:, 512:528].contiguous().view(FP32)
        assert scales[slots[keep]].isfinite().all()


def test_appended_cache_reads_back_through_decode_attention():
    """A few decode steps: each appends one token per sequence, then attends;
    the pool written by append_kv_cache gives what a pool written by the
    reference gives, for the 16-bit and the e4m3 cache."""
    import velmar

    gen = torch.Generator().manual_seed(3)
    lens0 = [70, 0, 127]
    table = torch.tensor([[3, 0, 1], [4, 5, 6], [2, 7, 8]], dtype=torch.int32)
    for cache_dtype, kv_scale in ((BF16, None), (E4M3, torch.tensor([0.02]))):
        pool = torch.zeros(9, PAGE, 1, D, dtype=cache_dtype)
        ref_pool = pool.clone()
        lens = torch.tensor(lens0, dtype=torch.int32)
        for step in range(3):
            kv_c = torch.randn(3, DV, generator=gen).to(BF16)
            k_pe = torch.randn(3, 64, generator=gen).to(BF16)
            slots = table[torch.arange(3), lens.long() // PAGE].long() * PAGE + lens.long() % PAGE
            velmar.append_kv_cache(pool, slots, kv_c, k_pe, kv_scale=kv_scale)
            ref_pool.view(-1, D)[slots] = reference_rows(cache_dtype, kv_c, k_pe, kv_scale)
            lens += 1
            q = torch.randn(3, 1, 16, D, generator=gen).to(BF16)
            metadata = velmar.mla_metadata(lens, 1, 16)
            kw = dict(softmax_scale=0.07, kv_scale=kv_scale)
            out, lse = velmar.decode_attention(q, pool, table, lens, metadata, **kw)
            ref_out, ref_lse = velmar.decode_attention(q, ref_pool, table, lens, metadata, **kw)
            assert torch.equal(out, ref_out) and torch.equal(lse, ref_lse)
            assert lse.isfinite().all()
        assert torch.equal(_bits(pool), _bits(ref_pool))


def test_compiled_matches_eager():
    import velmar

    kv_c, k_pe = _inputs(BF16)
    slots = torch.tensor(SLOTS)

    def step(pool, slots, kv_c, k_pe, kv_scale):
        velmar.append_kv_cache(pool, slots, kv_c, k_pe, kv_scale=kv_scale)
        return pool.view(-1, pool.shape[-1])[slots.clamp(min=0)].float().sum()

    compiled = torch.compile(step, fullgraph=True)
    for cache_dtype in (BF16, E4M3, U8):
        kv_scale = torch.tensor([0.01]) if cache_dtype == E4M3 else None
        eager_pool, compiled_pool = _pool(cache_dtype), _pool(cache_dtype)
        step(eager_pool, slots, kv_c, k_pe, kv_scale)
        compiled(compiled_pool, slots, kv_c, k_pe, kv_scale)
        assert torch.equal(_bits(compiled_pool), _bits(eager_pool)), cache_dtype


def test_opcheck():
    kv_c, k_pe = _inputs(FP16)
    slots = torch.tensor(SLOTS)
    for cache_dtype in (FP16, E4M3, U8):
        kv_scale = torch.tensor([0.5]) if cache_dtype == E4M3 else None
        # test_schema compares the pool before and after with an arithmetic
        # torch lacks for float8_e4m3fn on the CPU; the uint8 row covers it.
        utils = [u for u in torch.library._OPCHECK_DEFAULT_UTILS if cache_dtype != E4M3 or u != "test_schema"]
        torch.library.opcheck(torch.ops.velmar.append_kv_cache.default,
                              (_pool(cache_dtype), slots, kv_c, k_pe, kv_scale), test_utils=utils)


def _bad(**changes):
    def make():
        kv_c, k_pe = _inputs(BF16)
        args = dict(kv_cache=_pool(BF16), slot_mapping=torch.tensor(SLOTS), kv_c=kv_c, k_pe=k_pe, kv_scale=None)
        for name, change in changes.items():
            args[name] = change(args)
        return args
    return make


BAD_ARGUMENTS = [
    ("cache-not-a-tensor", _bad(kv_cache=lambda a: None), TypeError, "kv_cache: expected a torch.Tensor"),
    ("cache-dtype", _bad(kv_cache=lambda a: a["kv_cache"].float()), ValueError, "kv_cache: expected dtype"),
    ("cache-row", _bad(kv_cache=lambda a: a["kv_cache"][..., :DV]), ValueError, "kv_cache: expected [pages"),
    ("cache-heads", _bad(kv_cache=lambda a: a["kv_cache"].expand(PAGES, PAGE, 2, D)), ValueError,
     "kv_cache: expected [pages"),
    ("tiled-row", _bad(kv_cache=lambda a: torch.zeros(PAGES, PAGE, 1, D, dtype=U8)), ValueError,
     f"kv_cache: expected [pages, page_size, 1, {TILED}]"),
    ("scale-missing", _bad(kv_cache=lambda a: _pool(E4M3)), ValueError, "kv_scale: a float8_e4m3fn cache"),
    ("scale-not-taken", _bad(kv_scale=lambda a: torch.ones(1)), ValueError, "kv_scale: only a float8_e4m3fn"),
    ("scale-dtype", _bad(kv_cache=lambda a: _pool(E4M3), kv_scale=lambda a: torch.ones(1, dtype=torch.float64)),
     ValueError, "kv_scale: expected dtype torch.float32"),
    ("scale-shape", _bad(kv_cache=lambda a: _pool(E4M3), kv_scale=lambda a: torch.ones(2)), ValueError,
     "kv_scale: expected one element"),
    ("slots-dtype", _bad(slot_mapping=lambda a: a["slot_mapping"].float()), ValueError,
     "slot_mapping: expected dtype torch.int32 or torch.int64"),
    ("slots-rank", _bad(slot_mapping=lambda a: a["slot_mapping"].view(2, -1)), ValueError,
     "slot_mapping: expected [T]"),
    ("slots-strided", _bad(slot_mapping=lambda a: torch.tensor(SLOTS * 2)[::2]), ValueError,
     "slot_mapping: must be contiguous"),
    ("kv_c-tokens", _bad(kv_c=lambda a: a["kv_c"][:3]), ValueError, f"kv_c: expected [T, {DV}]"),
    ("kv_c-dtype", _bad(kv_c=lambda a: a["kv_c"].double(), k_pe=lambda a: a["k_pe"].double()), ValueError,
     "kv_c: expected bfloat16, float16 or float32"),
    ("kv_c-last-stride", _bad(kv_c=lambda a: a["kv_c"].t().contiguous().t()), ValueError,
     "kv_c: last dimension must be contiguous"),
    ("k_pe-channels", _bad(k_pe=lambda a: a["kv_c"][:, :32]), ValueError, f"k_pe: expected [T, {ROPE}]"),
    ("k_pe-dtype", _bad(k_pe=lambda a: a["k_pe"].half()), ValueError, "k_pe: expected kv_c's dtype"),
]


@pytest.mark.parametrize("make, error, message", [b[1:] for b in BAD_ARGUMENTS], ids=[b[0] for b in BAD_ARGUMENTS])
@pytest.mark.parametrize("compiled", [False, True], ids=["eager", "compiled"])
def test_bad_arguments(make, error, message, compiled):
    import velmar

    args = make()
    before = args["kv_cache"].clone() if isinstance(args["kv_cache"], torch.Tensor) else None

    def call(kv_cache, slot_mapping, kv_c, k_pe, kv_scale):
        velmar.append_kv_cache(kv_cache, slot_mapping, kv_c, k_pe, kv_scale=kv_scale)

    if compiled:
        torch._dynamo.reset()
        call = torch.compile(call)  # see test_merge_attention_states: fullgraph reports dynamo's own error
    with pytest.raises(error) as info:
        call(**args)
    assert str(info.value).startswith(message), str(info.value)
    if before is not None:
        assert torch.equal(_bits(args["kv_cache"]), _bits(before)), "a refused call wrote the pool"


DEVICE_CHECKS = [
    ("slot-past-the-pool", f"torch.tensor([3, {PAGES * PAGE}])", "torch.bfloat16", "None", "slot_in_pool"),
    ("slot-below-minus-one", "torch.tensor([-2, 3])", "torch.bfloat16", "None", "slot_in_pool"),
    ("zero-scale", "torch.tensor([3, 4])", "torch.float8_e4m3fn", "torch.zeros(1)", "scale_finite_and_positive"),
    ("nan-scale", "torch.tensor([3, 4])", "torch.float8_e4m3fn", "torch.tensor([float('nan')])",
     "scale_finite_and_positive"),
]


@pytest.mark.parametrize("slots, cache_dtype, kv_scale, condition", [c[1:] for c in DEVICE_CHECKS],
                         ids=[c[0] for c in DEVICE_CHECKS])
def test_device_checks(slots, cache_dtype, kv_scale, condition):
    result = run_python(
        "import torch, velmar\n"
        f"pool = torch.zeros({PAGES}, {PAGE}, 1, {D}, dtype={cache_dtype})\n"
        "try:\n"
        f"    velmar.append_kv_cache(pool, {slots}, torch.ones(2, {DV}), torch.ones(2, {ROPE}), kv_scale={kv_scale})\n"
        "except RuntimeError as error:\n"
        "    print('raised', error, flush=True)\n"
        "else:\n"
        "    print('returned', flush=True)\n"
    )
    assert "returned" not in result.stdout, result.stdout
    assert f"): {condition}\n" in result.stdout and "append_kv_cache.cu:" in result.stdout, result.stdout
    # The device fault ends the call: as a raised error, or (where launch
    # failures end the process) with exit status 1.
    assert "raised" in result.stdout or (result.returncode == 1 and "unspecified launch failure" in result.stderr), (
        result.stdout, result.stderr)
