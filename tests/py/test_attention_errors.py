"""The attention operator's argument checks in order of precedence: where a
call breaks several rules, the first check's message wins. Each rule on its
own, paired with the API's and the fake kernel's check, is a row of
test_argument_rules.py."""

from __future__ import annotations

import pytest
import torch

from velmar import _module as C

B, S_Q, H_Q, H_K, PAGES = 2, 1, 16, 1, 4
D, DV, PAGE, ROW_INTS = C.HEAD_SIZE, C.HEAD_SIZE_V, C.PAGE_SIZE, C.METADATA_INTS
NOTE = "  (Could this error message be improved?  If so, please report an enhancement request to PyTorch.)"


def base_args(ops) -> dict:
    kcache = torch.zeros(PAGES, PAGE, H_K, D, dtype=torch.bfloat16)
    seqlens = torch.tensor([10, 70], dtype=torch.int32)
    tsm, num_splits = ops.get_mla_metadata(seqlens, S_Q * H_Q // H_K, H_K)
    return dict(
        q=torch.zeros(B, S_Q, H_Q, D, dtype=torch.bfloat16),
        kcache=kcache,
        vcache=kcache[..., :DV],
        head_size_v=DV,
        seqlens_k=seqlens,
        block_table=torch.tensor([[0, 1], [2, 3]], dtype=torch.int32),
        softmax_scale=D**-0.5,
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


def kv(pages=PAGES, page=PAGE, heads=H_K, dim=D, dtype=torch.bfloat16):
    k = torch.zeros(pages, page, heads, dim, dtype=dtype)
    return {"kcache": k, "vcache": k[..., :DV]}


def kv_of(k: torch.Tensor) -> dict:
    return {"kcache": k, "vcache": k[..., :DV]}


# (id, changes to the valid call, message). Each row differs from a valid call
# in one way unless it tests precedence, where the first failing check wins.
CASES = [
    # The built configuration, refused before anything is allocated.
    ("no SM part", lambda a: {"tile_scheduler_metadata": torch.zeros(0, ROW_INTS, dtype=torch.int32)},
     f"tile_scheduler_metadata must have between 1 and {C.MAX_SM_PARTS} rows"),
    # Strides of 4 mod 8 elements: 8-byte aligned rows, not the 16 bytes the
    # tile copies move at a time.
    ("q head stride 4 mod 8", lambda a: {"q": torch.zeros(B, S_Q, H_Q, D + 4, dtype=torch.bfloat16)[..., :D]},
     "q and kcache must have 16-byte aligned data and strides that are multiples of 8 elements"),
    # Precedence: the earlier check wins.
    ("dtype before strides", lambda a: {"kcache": strided_last(a["kcache"]).half()}, "query and key must have the same dtype"),
    ("block_table dtype before stride", lambda a: {"block_table": strided_last(a["block_table"]).long()},
     "block_table must have dtype torch.int32"),
    ("q rank before head_size_v", lambda a: {"q": a["q"][0], "head_size_v": 500}, "q must have shape"),
    ("batch before head division", lambda a: {"q": a["q"][:0], "block_table": a["block_table"][:0], **kv(heads=3)},
     "batch size must be postive"),
    ("kcache shape before seqlens", lambda a: {"kcache": torch.zeros(PAGES, PAGE, H_K, DV, dtype=torch.bfloat16),
                                              "seqlens_k": a["seqlens_k"].long()}, "kcache must have shape"),
    ("seqlens dtype before device config", lambda a: {"seqlens_k": a["seqlens_k"].long(), "head_size_v": D, "vcache": a["kcache"]},
     "seqlens_k must have dtype int32"),
    ("tile_scheduler_metadata dtype before row size", lambda a: {"tile_scheduler_metadata": a["tile_scheduler_metadata"][:, :7].long()},
     "tile_scheduler_metadata must have dtype int32"),
    ("tile_scheduler_metadata dtype before row count",
     lambda a: {"tile_scheduler_metadata": torch.zeros(0, ROW_INTS, dtype=torch.int64)},
     "tile_scheduler_metadata must have dtype int32"),
    ("tile_scheduler_metadata row size before row count",
     lambda a: {"tile_scheduler_metadata": torch.zeros(200, ROW_INTS // 2, dtype=torch.int32)},
     "Expected tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize to be true"),
    ("metadata before the built configuration",
     lambda a: {"vcache": a["kcache"][..., :256], "head_size_v": 256,
                "tile_scheduler_metadata": a["tile_scheduler_metadata"].long()},
     "tile_scheduler_metadata must have dtype int32"),
    ("num_splits before page size", lambda a: {**kv(pages=8, page=32), "num_splits": a["num_splits"].long()},
     "num_splits must have dtype int32"),
    ("num_splits before head size", lambda a: {"num_splits": a["num_splits"].long(),
                                               "q": torch.zeros(B, S_Q, H_Q, D - 8, dtype=torch.bfloat16), **kv(dim=D - 8)},
     "num_splits must have dtype int32"),
]


@pytest.mark.parametrize("desc,change,message", CASES, ids=[c[0] for c in CASES])
def test_argument_errors(ops, desc, change, message):
    args = base_args(ops)
    args.update(change(args))
    with pytest.raises(RuntimeError) as info:
        call(ops, args)
    assert str(info.value).startswith(message), str(info.value)


def test_vcache_is_required(ops):
    args = base_args(ops)
    args["vcache"] = None
    with pytest.raises(RuntimeError):
        call(ops, args)
