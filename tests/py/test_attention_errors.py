"""The attention operator's argument errors: each message, in order of
precedence, and the built configuration refused as catchable errors."""

from __future__ import annotations

import pytest
import torch

B, S_Q, H_Q, H_K, PAGES = 2, 1, 16, 1, 4
NOTE = "  (Could this error message be improved?  If so, please report an enhancement request to PyTorch.)"


def base_args(ops) -> dict:
    kcache = torch.zeros(PAGES, 64, H_K, 576, dtype=torch.bfloat16)
    seqlens = torch.tensor([10, 70], dtype=torch.int32)
    tsm, num_splits = ops.get_mla_metadata(seqlens, S_Q * H_Q // H_K, H_K)
    return dict(
        q=torch.zeros(B, S_Q, H_Q, 576, dtype=torch.bfloat16),
        kcache=kcache,
        vcache=kcache[..., :512],
        head_size_v=512,
        seqlens_k=seqlens,
        block_table=torch.tensor([[0, 1], [2, 3]], dtype=torch.int32),
        softmax_scale=576**-0.5,
        is_causal=False,
        tile_scheduler_metadata=tsm,
        num_splits=num_splits,
        unknown_param=0,
    )


def call(ops, a: dict):
    return ops.mha_fwd_kvcache_mla(
        a["q"], a["kcache"], a["vcache"], a["head_size_v"], a["seqlens_k"], a["block_table"],
        a["softmax_scale"], a["is_causal"], a["tile_scheduler_metadata"], a["num_splits"], a["unknown_param"])


def strided_last(t: torch.Tensor) -> torch.Tensor:
    """Same values, last stride 2."""
    wide = torch.zeros(*t.shape[:-1], 2 * t.shape[-1], dtype=t.dtype)
    return wide[..., ::2]


def kv(pages=PAGES, page=64, heads=H_K, dim=576, dtype=torch.bfloat16):
    k = torch.zeros(pages, page, heads, dim, dtype=dtype)
    return {"kcache": k, "vcache": k[..., :512]}


def kv_of(k: torch.Tensor) -> dict:
    return {"kcache": k, "vcache": k[..., :512]}


# (id, changes to the valid call, message). Each row differs from a valid call
# in one way unless it tests precedence, where the first failing check wins.
CASES = [
    ("dtype mismatch", lambda a: {"kcache": a["kcache"].half()}, "query and key must have the same dtype"),
    ("q last stride", lambda a: {"q": strided_last(a["q"])}, "Input tensor must have contiguous last dimension"),
    ("kcache last stride", lambda a: {"kcache": strided_last(a["kcache"])},
     "Input tensor must have contiguous last dimension"),
    ("vcache last stride", lambda a: {"vcache": strided_last(a["kcache"])[..., :512]},
     "Input tensor must have contiguous last dimension"),
    ("block_table dtype", lambda a: {"block_table": a["block_table"].long()}, "block_table must have dtype torch.int32"),
    ("block_table last stride", lambda a: {"block_table": strided_last(a["block_table"])},
     "block_table must have contiguous last dimension"),
    ("q rank", lambda a: {"q": a["q"][0]}, "q must have shape (batch_size, seqlen_q, num_heads, head_size)"),
    ("head_size multiple of 8", lambda a: {"q": torch.zeros(B, S_Q, H_Q, 572, dtype=torch.bfloat16)},
     "head_size should be a multiple of 8"),
    ("head_size_v multiple of 32", lambda a: {"head_size_v": 500}, "head_size_v should be a multiple of 32"),
    ("empty batch", lambda a: {"q": a["q"][:0], "block_table": a["block_table"][:0]}, "batch size must be postive"),
    ("zero kv heads", lambda a: kv(heads=0), "kcache must have at least one head"),
    ("heads do not divide", lambda a: kv(heads=3), "Number of heads in key/value must divide number of heads in query"),
    ("kcache head size", lambda a: {"kcache": torch.zeros(PAGES, 64, H_K, 512, dtype=torch.bfloat16)},
     "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)"),
    ("vcache shape", lambda a: {"vcache": a["kcache"]},
     "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)"),
    ("block_table batch", lambda a: {"block_table": torch.zeros(3, 2, dtype=torch.int32)},
     "block_table must have shape (batch_size, max_num_blocks_per_seq)"),
    ("seqlens_k dtype", lambda a: {"seqlens_k": a["seqlens_k"].long()}, "seqlens_k must have dtype int32"),
    ("seqlens_k contiguous", lambda a: {"seqlens_k": torch.zeros(4, dtype=torch.int32)[::2]},
     "seqlens_k must be contiguous"),
    ("seqlens_k length", lambda a: {"seqlens_k": torch.zeros(3, dtype=torch.int32)}, "seqlens_k must have shape (batch_size)"),
    # The built configuration, refused before anything is allocated.
    ("head_size_v not 512", lambda a: {"vcache": a["kcache"], "head_size_v": 576}, "head_size_v must be 512, got 576"),
    ("vcache not a view of kcache", lambda a: {"vcache": a["kcache"][..., :512].clone()},
     "vcache must be a view of the first head_size_v channels of kcache"),
    ("page size", lambda a: kv(pages=8, page=48), "page_block_size must be a power of two of at most 64, got 48"),
    ("too many SM parts", lambda a: {"tile_scheduler_metadata": torch.zeros(161, 8, dtype=torch.int32)},
     "tile_scheduler_metadata must have between 1 and 160 rows"),
    ("no SM part", lambda a: {"tile_scheduler_metadata": torch.zeros(0, 8, dtype=torch.int32)},
     "tile_scheduler_metadata must have between 1 and 160 rows"),
    ("misaligned tile_scheduler_metadata",
     lambda a: {"tile_scheduler_metadata": torch.zeros(a["tile_scheduler_metadata"].numel() + 1, dtype=torch.int32)[1:]
                .view(-1, 8).copy_(a["tile_scheduler_metadata"])},
     "tile_scheduler_metadata must have 16-byte aligned data"),
    ("misaligned q", lambda a: {"q": torch.zeros(B * S_Q * H_Q * 576 + 1, dtype=torch.bfloat16)[1:].view(B, S_Q, H_Q, 576)},
     "q and kcache must have 16-byte aligned data"),
    # Strides of 4 mod 8 elements: 8-byte aligned rows, not the 16 bytes the
    # tile copies move at a time.
    ("q head stride 4 mod 8", lambda a: {"q": torch.zeros(B, S_Q, H_Q, 580, dtype=torch.bfloat16)[..., :576]},
     "q and kcache must have 16-byte aligned data and strides that are multiples of 8 elements"),
    ("kcache row stride 4 mod 8", lambda a: kv_of(torch.zeros(PAGES, 64, H_K, 580, dtype=torch.bfloat16)[..., :576]),
     "q and kcache must have 16-byte aligned data and strides that are multiples of 8 elements"),
    ("tile_scheduler_metadata dtype", lambda a: {"tile_scheduler_metadata": a["tile_scheduler_metadata"].long()},
     "tile_scheduler_metadata must have dtype int32"),
    ("tile_scheduler_metadata row size", lambda a: {"tile_scheduler_metadata": a["tile_scheduler_metadata"][:, :7]},
     "Expected tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize to be true, but got false." + NOTE),
    ("tile_scheduler_metadata contiguous", lambda a: {"tile_scheduler_metadata": strided_last(a["tile_scheduler_metadata"])},
     "tile_scheduler_metadata must be contiguous"),
    ("num_splits dtype", lambda a: {"num_splits": a["num_splits"].long()}, "num_splits must have dtype int32"),
    ("num_splits contiguous", lambda a: {"num_splits": torch.zeros(6, dtype=torch.int32)[::2]}, "num_splits must be contiguous"),
    ("num_splits length", lambda a: {"num_splits": torch.zeros(B + 2, dtype=torch.int32)}, "num_splits must have shape (batch_size + 1)"),
    ("head size not 576", lambda a: {"q": torch.zeros(B, S_Q, H_Q, 568, dtype=torch.bfloat16),
                                     **kv(dim=568)},
     "Expected head_size == 576 to be true, but got false." + NOTE),
    ("unsupported dtype", lambda a: {"q": a["q"].float(), **kv(dtype=torch.float32)}, "Unsupported tensor dtype for query"),
    # Precedence: the earlier check wins.
    ("dtype before strides", lambda a: {"kcache": strided_last(a["kcache"]).half()}, "query and key must have the same dtype"),
    ("block_table dtype before stride", lambda a: {"block_table": strided_last(a["block_table"]).long()},
     "block_table must have dtype torch.int32"),
    ("q rank before head_size_v", lambda a: {"q": a["q"][0], "head_size_v": 500}, "q must have shape"),
    ("batch before head division", lambda a: {"q": a["q"][:0], "block_table": a["block_table"][:0], **kv(heads=3)},
     "batch size must be postive"),
    ("kcache shape before seqlens", lambda a: {"kcache": torch.zeros(PAGES, 64, H_K, 512, dtype=torch.bfloat16),
                                              "seqlens_k": a["seqlens_k"].long()}, "kcache must have shape"),
    ("seqlens dtype before device config", lambda a: {"seqlens_k": a["seqlens_k"].long(), "head_size_v": 576, "vcache": a["kcache"]},
     "seqlens_k must have dtype int32"),
    ("tile_scheduler_metadata dtype before row size", lambda a: {"tile_scheduler_metadata": a["tile_scheduler_metadata"][:, :7].long()},
     "tile_scheduler_metadata must have dtype int32"),
    ("tile_scheduler_metadata dtype before row count",
     lambda a: {"tile_scheduler_metadata": torch.zeros(0, 8, dtype=torch.int64)},
     "tile_scheduler_metadata must have dtype int32"),
    ("tile_scheduler_metadata row size before row count",
     lambda a: {"tile_scheduler_metadata": torch.zeros(200, 4, dtype=torch.int32)},
     "Expected tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize to be true"),
    ("metadata before the built configuration",
     lambda a: {"vcache": a["kcache"][..., :256], "head_size_v": 256,
                "tile_scheduler_metadata": a["tile_scheduler_metadata"].long()},
     "tile_scheduler_metadata must have dtype int32"),
    ("num_splits before page size", lambda a: {**kv(pages=8, page=48), "num_splits": a["num_splits"].long()},
     "num_splits must have dtype int32"),
    ("num_splits before head size", lambda a: {"num_splits": a["num_splits"].long(),
                                               "q": torch.zeros(B, S_Q, H_Q, 568, dtype=torch.bfloat16), **kv(dim=568)},
     "num_splits must have dtype int32"),
]


@pytest.mark.parametrize("desc,change,message", CASES, ids=[c[0] for c in CASES])
def test_argument_errors(ops, desc, change, message):
    args = base_args(ops)
    args.update(change(args))
    with pytest.raises(RuntimeError) as info:
        call(ops, args)
    assert str(info.value).startswith(message), str(info.value)


def test_split_accumulators_beyond_32_bit_offsets_are_refused(ops):
    # 161 slots x 26100 rows x 512 channels > 2^31 - 1; q repeats one row
    # through a zero stride so that nothing large is materialised.
    args = base_args(ops)
    rows = 26100
    args.update(
        q=torch.zeros(1, 1, 1, 576, dtype=torch.bfloat16).expand(1, 1, rows, 576),
        seqlens_k=torch.tensor([10], dtype=torch.int32),
        block_table=torch.zeros(1, 1, dtype=torch.int32),
        tile_scheduler_metadata=torch.zeros(160, 8, dtype=torch.int32),
        num_splits=torch.zeros(2, dtype=torch.int32),
    )
    with pytest.raises(RuntimeError, match="exceeds the 32-bit offset limit 2147483647"):
        call(ops, args)


def test_vcache_is_required(ops):
    args = base_args(ops)
    args["vcache"] = None
    with pytest.raises(RuntimeError):
        call(ops, args)
