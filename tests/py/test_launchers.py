"""The attention launchers' last line of defence: host assertions of the built
configuration and CUDA errors raise c10::Error (c10::AcceleratorError for a
CUDA error) in the caller; and the tensor ranges each launch registers,
against which the emulator checks every global access of the kernels.
Driven through the exported launcher with ctypes, which passes no C++
exception on: so in a subprocess, which ends in std::terminate printing the
exception's type and message (an operator's caller gets them as a Python
RuntimeError)."""

from __future__ import annotations

import re
import textwrap

import pytest
import velmar

from conftest import run_python, uncaught_error

D, DV, MAX_PARTS = velmar._module.HEAD_SIZE, velmar._module.HEAD_SIZE_V, velmar._module.MAX_SM_PARTS

PREAMBLE = textwrap.dedent(
    """
    import ctypes, subprocess, torch, velmar
    C = velmar._module
    D, DV, N, METADATA_INTS = C.HEAD_SIZE, C.HEAD_SIZE_V, C.PAGE_SIZE, C.METADATA_INTS
    path = str(velmar.module_path)
    names = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True).stdout.split()
    lib = ctypes.CDLL(path)
    launch = getattr(lib, next(n for n in names
                               if n.startswith(f"_Z23run_mha_fwd_splitkv_mlaIN7cutlass10bfloat16_tELi{D}EE")))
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
                   ("lse_accum_ptr", P), ("out_accum_ptr", P), ("kv_scale_ptr", P),
                   ("q_pe_ptr", P), ("q_pe_batch_stride", L), ("q_pe_row_stride", L), ("q_pe_head_stride", L),
                   ("fault_record_ptr", P),
                   ("sparse_indices_ptr", P), ("sparse_indices_row_stride", L), ("sparse_topk", I),
                   ("sparse_num_slots", I)]

    class Extents(ctypes.Structure):
        _fields_ = [(n, ctypes.c_size_t) for n in ("q", "kcache", "seqlens_k", "block_table",
                    "tile_scheduler_metadata", "num_splits", "out", "softmax_lse", "softmax_lse_accum", "out_accum",
                    "kv_scale", "q_pe", "fault_record", "sparse_indices")]

    def record(q, k, seqlens, bt, tsm, splits, out, lse, lse_acc, acc):
        p = Params(batch_size=q.size(0), seqlen_q=q.size(1), d=D, d_v=DV, num_heads=q.size(2), head_ratio=1,
                   ngroups=q.size(1), softmax_scale=0.04, softmax_scale_log2=0.06, seqlens_k_ptr=seqlens.data_ptr(),
                   q_ptr=q.data_ptr(), k_ptr=k.data_ptr(), v_ptr=k.data_ptr(), out_ptr=out.data_ptr(),
                   lse_ptr=lse.data_ptr(), block_table_ptr=bt.data_ptr(), block_table_batch_stride=bt.stride(0),
                   page_block_size=N, num_pages=k.size(0), max_num_blocks_per_seq=bt.size(1),
                   tile_scheduler_metadata_ptr=tsm.data_ptr(), num_sm_parts=tsm.size(0),
                   num_splits_ptr=splits.data_ptr(), lse_accum_ptr=lse_acc.data_ptr(), out_accum_ptr=acc.data_ptr(),
                   fault_record_ptr=fault.data_ptr())
        for name, t in (("q", q), ("k", k), ("v", k), ("out", out)):
            for i, kind in enumerate(("batch", "row", "head")):
                setattr(p, f"{name}_{kind}_stride", t.stride(i))
        nbytes = lambda t: t.numel() * t.element_size()
        return p, Extents(*(nbytes(t) for t in (q, k, seqlens, bt, tsm, splits, out, lse, lse_acc, acc)),
                          0, 0, nbytes(fault))  # no kv_scale, no separate q_pe

    fault = torch.zeros(2, dtype=torch.int64)  # the call's fault record
    """
)

DRIVER = PREAMBLE + textwrap.dedent(
    """
    # One sequence without keys, in SM part 0; the other parts without work.
    parts = NUM_SM_PARTS
    seqlens = torch.zeros(1, dtype=torch.int32)
    tsm = torch.zeros(parts, METADATA_INTS, dtype=torch.int32); tsm[1:, 0] = 1
    splits = torch.tensor([0, 1], dtype=torch.int32)
    q = torch.zeros(1, 64, 1, D, dtype=torch.bfloat16); k = torch.zeros(1, N, 1, D, dtype=torch.bfloat16)
    out = torch.zeros(1, 64, 1, DV, dtype=torch.bfloat16); lse = torch.zeros(1, 1, 64)
    acc = torch.zeros(1 + parts, 1, 64, DV); lse_acc = torch.zeros(1 + parts, 1, 64)
    bt = torch.zeros(1, 1, dtype=torch.int32)
    p, x = record(q, k, seqlens, bt, tsm, splits, out, lse, lse_acc, acc)
    CHANGE
    launch(ctypes.byref(p), ctypes.byref(x), None)
    print("returned", flush=True)
    """
)

CASES = [
    ("value head size", "p.d_v = D", 1, rf"Assertion failed \(.*flash_fwd_mla_kernel\.h:\d+\): params\.d_v == {DV}"),
    ("separate value storage", "p.v_ptr = q.data_ptr()", 1,
     r"Assertion failed \(.*flash_fwd_mla_kernel\.h:\d+\): params\.k_ptr == params\.v_ptr"),
    ("page size", "p.page_block_size = 32", 1,
     r"Assertion failed \(.*flash_fwd_mla_kernel\.h:\d+\): params\.page_block_size == Kernel_traits::kBlockN"),
    (f"more than {MAX_PARTS} SM parts", "", MAX_PARTS + 1, r"Assertion failed \(.*flash_fwd_mla_kernel\.h:\d+\): false"),
    ("no query rows", "p.seqlen_q = 0", 1,
     r"CUDA error \(.*flash_fwd_mla_kernel\.h:\d+\): invalid configuration argument"),
]


@pytest.mark.parametrize("desc,change,parts,pattern", CASES, ids=[c[0] for c in CASES])
def test_refused_records_raise(desc, change, parts, pattern):
    result = run_python(DRIVER.replace("NUM_SM_PARTS", str(parts)).replace("CHANGE", change))
    assert "returned" not in result.stdout
    kind, message = uncaught_error(result)
    assert kind == ("c10::AcceleratorError" if message.startswith("CUDA error") else "c10::Error"), result.stderr
    assert re.fullmatch(pattern, message), result.stderr


@pytest.mark.parametrize("parts", [1, 32, 33, MAX_PARTS])
def test_valid_records_launch_and_return(parts):
    # The same record within the configuration runs both kernels and returns.
    result = run_python(DRIVER.replace("NUM_SM_PARTS", str(parts)).replace("CHANGE", ""))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "returned"


# One sequence of 100 keys in two pages, cut into two pieces over the 132 SM
# parts: the attention kernel reads q, both pages (page 1 whole), the block
# table, the key lengths, the metadata and num_splits and writes both split
# slots; the combine kernel reads them and writes out and lse. One extent
# made smaller than the bytes the kernels legally touch must be reported at
# the access that leaves it, naming that tensor.
WORK = PREAMBLE + textwrap.dedent(
    """
    seqlens = torch.tensor([100], dtype=torch.int32)
    tsm, splits = velmar.ops.get_mla_metadata(seqlens, 64, 1)
    assert splits.tolist() == [0, 2], splits
    torch.manual_seed(0)
    q = torch.randn(1, 64, 1, D).to(torch.bfloat16); k = torch.randn(2, N, 1, D).to(torch.bfloat16)
    bt = torch.tensor([[1, 0]], dtype=torch.int32)
    out = torch.zeros(1, 64, 1, DV, dtype=torch.bfloat16); lse = torch.zeros(1, 1, 64)
    parts = tsm.size(0)
    acc = torch.zeros(1 + parts, 1, 64, DV); lse_acc = torch.zeros(1 + parts, 1, 64)
    p, x = record(q, k, seqlens, bt, tsm, splits, out, lse, lse_acc, acc)
    CHANGE
    launch(ctypes.byref(p), ctypes.byref(x), None)
    print("returned", out.float().abs().sum().item() > 0, flush=True)
    """
)

ATTENTION, COMBINE = "void flash::flash_fwd_splitkv_mla_kernel<", "void flash::flash_fwd_splitkv_mla_combine_kernel<"
RANGE_CASES = [
    # extent, its new size, kernel, access
    ("q", "x.q - 16", ATTENTION, "cp.async source read of 16 bytes"),
    ("kcache", "x.kcache - 16", ATTENTION, "cp.async source read of 16 bytes"),
    ("seqlens_k", "0", ATTENTION, "load of 4 bytes"),
    ("block_table", "4", ATTENTION, "load of 4 bytes"),
    ("tile_scheduler_metadata", "x.tile_scheduler_metadata - 17", ATTENTION, "load of 16 bytes"),
    ("out_accum", "64 * DV * 4", ATTENTION, "store of 16 bytes"),
    ("softmax_lse_accum", "64 * 4", ATTENTION, "store of 4 bytes"),
    ("num_splits", "4", ATTENTION, "load of 4 bytes"),
    ("out", "x.out - 8", COMBINE, "store of 8 bytes"),
    ("softmax_lse", "x.softmax_lse - 4", COMBINE, "store of 4 bytes"),
]


@pytest.mark.parametrize("name,size,kernel,access", RANGE_CASES, ids=[c[0] for c in RANGE_CASES])
def test_each_registered_tensor_bounds_the_kernels(name, size, kernel, access):
    env = {"VELMAR_EMULATED_SM_COUNT": "132", "VELMAR_EMULATED_CHECKS": "all"}
    result = run_python(WORK.replace("CHANGE", f"x.{name} = {size}"), env=env)
    assert "returned" not in result.stdout
    kind, message = uncaught_error(result)
    assert kind == "c10::AcceleratorError", result.stderr
    report = re.search(r"velmar emulator: kernel '(.*)' block \(\d+, \d+, \d+\) thread \d+ \(warp \d+, lane \d+\): "
                       r"global (.*) at 0x[0-9a-f]+: outside the tensor its address was computed from, '(\w+)'",
                       result.stderr)
    assert report, result.stderr
    assert report.group(1).startswith(kernel) and report.group(2) == access and report.group(3) == name, report.group(0)
    assert re.fullmatch(r"CUDA error \(.*flash_fwd_mla_kernel\.h:\d+\): an illegal memory access was encountered",
                        message), message
    # The report printed at the fault goes on the exception's message too.
    assert report.group(0).removeprefix("velmar emulator: ") in result.stderr.split("  what():  ", 1)[1], result.stderr


def test_exact_extents_run_clean():
    env = {"VELMAR_EMULATED_SM_COUNT": "132", "VELMAR_EMULATED_CHECKS": "all"}
    result = run_python(WORK.replace("CHANGE", ""), env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "returned True"
