"""bench/decode_bench.py: its quick mode runs end to end on tiny shapes, and
its byte and flop model and roofline table give the figures worked out by
hand (bytes a cache row: 1152 16-bit, 576 e4m3, 656 per-tile)."""

from __future__ import annotations

import subprocess
import sys

import pytest

from conftest import ROOT

sys.path.insert(0, str(ROOT / "bench"))
import decode_bench as bench  # noqa: E402


def test_quick_mode_runs_every_path_and_cache():
    res = subprocess.run([sys.executable, str(ROOT / "bench" / "decode_bench.py"), "--quick", "--iters", "1",
                          "--shapes", "2,100,16,1", "--sparse-shapes", "2,16,1", "--topk", "70"],
                         capture_output=True, text=True, cwd=ROOT, timeout=600)
    assert res.returncode == 0, res.stderr[-3000:]
    lines = res.stdout.splitlines()
    assert "CPU time of the emulator" in lines[0] or "roofline" in lines[0], res.stdout
    dense = [line.split() for line in lines if line.split()[:2] == ["2", "100"]]
    sparse = [line.split() for line in lines if line.split()[:2] == ["2", "70"]]
    assert [r[4] for r in dense] == ["bf16", "per-tensor-e4m3", "per-tile"] and [r[4] for r in sparse] == ["bf16", "per-tile"]
    # MB column: 2 sequences of 100 keys (2 pages each) at 1152 bytes, q and out of 16 heads.
    assert dense[0][6] == f"{(2 * 100 * 1152 + 2 * 2 * 4 + 2 * 16 * (576 + 512) * 2) / 1e6:.2f}"


@pytest.mark.parametrize("call,expected", [
    # 2 x 100 keys at 1152 bytes, 4 block-table entries, q 2x16x576 and out 2x16x512 in 16 bits.
    (lambda: bench.dense_model(2, 100, 16, 1, "bf16"), (230400 + 16 + 36864 + 32768, 2 * 2 * 16 * 100 * 1088)),
    (lambda: bench.dense_model(1, 64, 128, 2, "per-tensor-e4m3"), (64 * 576 + 4 + 2 * 128 * 1088 * 2, 2 * 2 * 128 * 64 * 1088)),
    (lambda: bench.dense_model(1, 65, 16, 1, "per-tile"), (65 * 656 + 8 + 16 * 1088 * 2, 2 * 16 * 65 * 1088)),
    # Sparse: every listed slot read with its int32 index.
    (lambda: bench.sparse_model(3, 64, 1, 2048, "bf16"), (3 * 2048 * 1156 + 3 * 64 * 1088 * 2, 2 * 3 * 64 * 2048 * 1088)),
    (lambda: bench.sparse_model(1, 16, 2, 70, "per-tile"), (2 * 70 * 660 + 2 * 16 * 1088 * 2, 2 * 2 * 16 * 70 * 1088)),
], ids=["dense-bf16", "dense-per-tensor-e4m3", "dense-per-tile", "sparse-bf16", "sparse-per-tile"])
def test_byte_and_flop_model(call, expected):
    assert call() == expected


@pytest.mark.parametrize("name,label", [
    ("NVIDIA H100 80GB HBM3", "H100/H800 SXM"),
    ("NVIDIA H800", "H100/H800 SXM"),
    ("NVIDIA H100 PCIe", "H100 PCIe"),
    ("NVIDIA H20", "H20"),
    ("NVIDIA H200", None),
    ("NVIDIA H800 PCIe", None),
    ("NVIDIA A100-SXM4-80GB", None),
])
def test_roofline_by_device_name(name, label):
    roof = bench.roofline(name)
    assert (roof[0] if roof else None) == label
