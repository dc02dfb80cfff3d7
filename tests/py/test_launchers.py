"""The attention launchers' last line of defence: host assertions of the built
configuration and CUDA error exits end the process with exit status 1 and
one line on stderr. Driven through the exported launcher, in a subprocess."""

from __future__ import annotations

import re
import textwrap

import pytest

from conftest import run_python

DRIVER = textwrap.dedent(
    """
    import ctypes, subprocess, torch, velmar
    path = str(velmar.module_path)
    names = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True).stdout.split()
    lib = ctypes.CDLL(path)
    launch = getattr(lib, next(n for n in names
                               if n.startswith("_Z23run_mha_fwd_splitkv_mlaIN7cutlass10bfloat16_tELi576EE")))
    P, I, L, F = ctypes.c_void_p, ctypes.c_int, ctypes.c_int64, ctypes.c_float

    class Params(ctypes.Structure):
        _fields_ = [("batch_size", I), ("seqlen_q", I), ("d", I), ("d_v", I), ("num_heads", I),
                    ("head_ratio", I), ("ngroups", I), ("is_causal", ctypes.c_bool),
                    ("softmax_scale", F), ("softmax_scale_log2", F), ("seqlens_k_ptr", P),
                    ("q_ptr", P), ("k_ptr", P), ("v_ptr", P), ("out_ptr", P), ("lse_ptr", P)] + [
                   (f"{t}_{k}_stride", L) for k in ("batch", "row", "head") for t in ("q", "k", "v", "out")] + [
                   ("block_table_ptr", P), ("block_table_batch_stride", L), ("page_block_size", I),
                   ("num_pages", I), ("max_num_blocks_per_seq", I),
                   ("tile_scheduler_metadata_ptr", P), ("num_sm_parts", I), ("num_splits_ptr", P),
                   ("lse_accum_ptr", P), ("out_accum_ptr", P)]

    # One sequence without keys, in SM part 0; the other parts without work.
    parts = NUM_SM_PARTS
    seqlens = torch.zeros(1, dtype=torch.int32)
    tsm = torch.zeros(parts, 8, dtype=torch.int32); tsm[1:, 0] = 1
    splits = torch.tensor([0, 1], dtype=torch.int32)
    q = torch.zeros(1, 64, 1, 576, dtype=torch.bfloat16); k = torch.zeros(1, 64, 1, 576, dtype=torch.bfloat16)
    out = torch.zeros(1, 64, 1, 512, dtype=torch.bfloat16); lse = torch.zeros(1, 1, 64)
    acc = torch.zeros(1 + parts, 1, 64, 512); lse_acc = torch.zeros(1 + parts, 1, 64)
    bt = torch.zeros(1, 1, dtype=torch.int32)
    p = Params(batch_size=1, seqlen_q=64, d=576, d_v=512, num_heads=1, head_ratio=1, ngroups=64,
               softmax_scale=0.04, softmax_scale_log2=0.06, seqlens_k_ptr=seqlens.data_ptr(),
               q_ptr=q.data_ptr(), k_ptr=k.data_ptr(), v_ptr=k.data_ptr(), out_ptr=out.data_ptr(),
               lse_ptr=lse.data_ptr(), block_table_ptr=bt.data_ptr(), block_table_batch_stride=1,
               page_block_size=64, num_pages=1, max_num_blocks_per_seq=1, tile_scheduler_metadata_ptr=tsm.data_ptr(), num_sm_parts=parts,
               num_splits_ptr=splits.data_ptr(), lse_accum_ptr=lse_acc.data_ptr(), out_accum_ptr=acc.data_ptr())
    for name, t in (("q", q), ("k", k), ("v", k), ("out", out)):
        for i, kind in enumerate(("batch", "row", "head")):
            setattr(p, f"{name}_{kind}_stride", t.stride(i))
    CHANGE
    launch(ctypes.byref(p), None)
    print("returned", flush=True)
    """
)

CASES = [
    ("value head size", "p.d_v = 576", 1, r"Assertion failed \(.*flash_fwd_mla_kernel\.h:\d+\): params\.d_v == 512\n"),
    ("separate value storage", "p.v_ptr = q.data_ptr()", 1,
     r"Assertion failed \(.*flash_fwd_mla_kernel\.h:\d+\): params\.k_ptr == params\.v_ptr\n"),
    ("page size", "p.page_block_size = 32", 1,
     r"Assertion failed \(.*flash_fwd_mla_kernel\.h:\d+\): params\.page_block_size == Kernel_traits::kBlockN\n"),
    ("more than 160 SM parts", "", 161, r"Assertion failed \(.*flash_fwd_mla_kernel\.h:\d+\): false\n"),
    ("no query rows", "p.seqlen_q = 0", 1,
     r"CUDA error \(.*flash_fwd_mla_kernel\.h:\d+\): invalid configuration argument\n"),
]


@pytest.mark.parametrize("desc,change,parts,pattern", CASES, ids=[c[0] for c in CASES])
def test_fatal_paths(desc, change, parts, pattern):
    result = run_python(DRIVER.replace("NUM_SM_PARTS", str(parts)).replace("CHANGE", change))
    assert result.returncode == 1, (result.stdout, result.stderr)
    assert "returned" not in result.stdout
    assert re.fullmatch(pattern, result.stderr), result.stderr


@pytest.mark.parametrize("parts", [1, 32, 33, 160])
def test_valid_records_launch_and_return(parts):
    # The same record within the configuration runs both kernels and returns.
    result = run_python(DRIVER.replace("NUM_SM_PARTS", str(parts)).replace("CHANGE", ""))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "returned"
