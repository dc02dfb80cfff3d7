"""tools/sass_lint.py on the built sm90 module (it must pass), on the probe
library's fault kernels (each must fail its check), and on variants of a
recorded warpgroup-MMA range of the attention kernel's SASS."""

from __future__ import annotations

import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
import kernel_report as kr  # noqa: E402
import sass_lint  # noqa: E402

BUILD = ROOT / "build/sm90"
PROBE = BUILD / "libvelmar_sm90_probe.so"
PROBE_OBJECTS = BUILD / "CMakeFiles/velmar_sm90_probe.dir"
RECORDED = (ROOT / "tests/sm90/hgmma_region.sass").read_text()


def run_lint(binary: Path, objects: Path, kernels: str | None = None) -> subprocess.CompletedProcess:
    cmd = [sys.executable, str(ROOT / "tools/sass_lint.py"), str(binary), "--objects", str(objects)]
    if kernels:
        cmd += ["--kernels", kernels]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=300)


def _module() -> Path:
    found = sorted((ROOT / "python/velmar/_backends/sm90").glob("_velmar_*.so"))
    assert found, "the sm90 module is not built"
    return found[0]


@pytest.mark.sm90_sass
def test_attention_kernels_of_the_module_pass():
    res = run_lint(_module(), BUILD / "CMakeFiles/velmar_sm90.dir")
    assert res.returncode == 0, res.stdout + res.stderr
    # bf16 and fp16, causal or not, over a 16-bit and over an e4m3 cache; sparse
    # decode over a 16-bit cache (bf16, fp16), a per-tensor e4m3 one (bf16,
    # fp16) and a per-tile-scaled one (bf16); dense decode over the per-tile-
    # scaled cache (bf16, causal or not); the same 10 dense instances over
    # pages of fewer keys than a block (16-bit bf16/fp16, per-tensor e4m3
    # bf16/fp16, per-tile bf16, causal or not).
    assert "sass_lint: 25 kernels, 0 findings" in res.stderr


@pytest.mark.sm90_sass
def test_key_loops_of_the_attention_kernels():
    # Per key block, warpgroup 0 scores against the 576 key channels (36 MMAs
    # of k16) and both warpgroups multiply P by their 256 value channels (4 MMAs
    # of k16); the loop over work items, which holds both, is not a key loop.
    sass = kr._run([kr._tool("cuobjdump", None), "-sass", str(_module())])
    # One kernel template over both caches: 2 elements x 2 masks x 2 key sources,
    # the 5 sparse instances, the 2 of dense decode over the per-tile cache and
    # the 10 over pages of fewer keys than a block.
    attention = {n: f for n, f in kr.parse_functions(sass).items() if "flash_fwd_splitkv_mla_kernel" in n}
    assert len(attention) == 25
    for insns in attention.values():
        shapes = sorted(sorted(lp.hgmma_shapes.items()) for lp in kr.key_loops(insns))
        assert shapes == [[("64x256x16", 4)], [("64x256x16", 4), ("64x64x16", 36)]]


@pytest.mark.parametrize(
    "kernels,check",
    [
        ("probe_primitives", None),
        ("lint_fault_serialized", r"ptxas: .*wgmma\.mma_async instructions are serialized"),
        ("lint_fault_local_array", r"local-memory: \d+ loads from local memory"),
        ("lint_fault_spill", r"local-memory: \d+ stores to local memory \(STL\) outside a call's arguments"),
    ],
)
@pytest.mark.sm90_sass
def test_probe_kernels(kernels, check):
    res = run_lint(PROBE, PROBE_OBJECTS, kernels)
    if check is None:
        assert res.returncode == 0, res.stdout + res.stderr
    else:
        assert res.returncode == 1, res.stdout + res.stderr
        assert re.search(check, res.stdout), res.stdout


@pytest.mark.sm90_sass
def test_an_object_compiled_without_its_ptxas_log_is_an_error(tmp_path):
    obj = next(PROBE_OBJECTS.rglob("lint_faults.cu.o"))
    shutil.copy(obj, tmp_path / obj.name)
    res = run_lint(PROBE, tmp_path, "lint_fault_serialized")
    assert res.returncode == 1
    assert "no ptxas log from its last compile" in res.stdout


def _variant(edit: str | None) -> list[kr.Insn]:
    """The recorded range with one edit: 'insert:<instruction>' before its
    last HGMMA, or 'drop:<opcode>' removing the first such instruction."""
    lines = RECORDED.splitlines()
    if edit:
        kind, text = edit.split(":", 1)
        if kind == "insert":
            at = max(i for i, line in enumerate(lines) if "HGMMA" in line)
            lines.insert(at, f"        /*39b8*/                   {text} ;")
        else:
            at = next(i for i, line in enumerate(lines) if f" {text} " in line)
            del lines[at]
    return kr.parse_functions("\n".join(lines))["recorded_pv_region"]


@pytest.mark.parametrize(
    "edit,finding",
    [
        (None, None),
        # The four HGMMA.64x256x16 accumulate into R24..R151 and read A from
        # R152..R155, ..., R164..R167.
        ("insert:FADD R24, R24, 1", "writes accumulator register R24"),
        ("insert:FMUL R151, R151, R179", "writes accumulator register R151"),
        ("insert:MOV R152, R0", "writes A-fragment register R152"),
        ("insert:IMAD.MOV.U32 R167, RZ, RZ, R0", "writes A-fragment register R167"),
        ("insert:LDS.128 R148, [R2]", "writes accumulator register R148"),
        ("insert:SHFL.BFLY PT, R30, R2, 0x1, 0x1f", "writes accumulator register R30"),
        ("insert:MOV R168, R0", None),
        ("insert:LDS.128 R20, [R2]", None),
        ("insert:ISETP.GE.AND P0, PT, R24, R2, PT", None),
        ("insert:STS [R2], R24", None),
        ("insert:@P2 BRA 0x2650", "BRA between WARPGROUP.ARRIVE"),
        ("drop:WARPGROUP.DEPBAR.LE", "WARPGROUP.ARRIVE without a WARPGROUP.DEPBAR"),
        ("drop:WARPGROUP.ARRIVE", "not preceded by WARPGROUP.ARRIVE"),
    ],
)
def test_hgmma_operand_ranges(edit, finding):
    found = sass_lint.check_hgmma_operands(_variant(edit))
    if finding is None:
        assert found == []
    else:
        assert any(finding in f for f in found), found


@pytest.mark.parametrize("regs,ok", [(255, True), (256, False), (None, False)])
def test_register_limit(regs, ok):
    found = sass_lint.check_kernel(_variant(None), regs, [])
    assert (found == []) == ok, found
