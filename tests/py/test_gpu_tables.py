"""The end-to-end tables as `make test-gpu` runs them, checked without a GPU:
the device the tables take from the backend, and their collection under the
sm90 backend on a faked compute capability 9.0 device (every row collected,
the emulated-only rows skipped with their reason, the rest left to run)."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import ROOT, backend_device

SM90_MODULE = ROOT / "python" / "velmar" / "_backends" / "sm90"


@pytest.mark.parametrize("backend,capability,device", [
    ("sm90", (9, 0), "cuda"),
    ("sm90", (8, 0), "cpu"),
    ("sm90", (10, 0), "cpu"),
    ("sm90", None, "cpu"),
    ("emulated", (9, 0), "cpu"),
])
def test_backend_device(backend, capability, device):
    assert backend_device(backend, capability) == device


# Loaded before conftest: torch reports one CC 9.0 GPU of 132 multiprocessors;
# after collection every item's skip marks are evaluated as at its setup.
FAKE_HOPPER = textwrap.dedent(
    """
    import torch

    class _Properties:
        multi_processor_count = 132

    torch.cuda.is_available = lambda: True
    torch.cuda.get_device_capability = lambda device=None: (9, 0)
    torch.cuda.get_device_properties = lambda device=None: _Properties()
    torch.cuda.current_device = lambda: 0

    def pytest_collection_finish(session):
        import conftest
        from _pytest.skipping import evaluate_skip_marks
        print("DEVICE", conftest.DEVICE)
        for item in session.items:
            skip = evaluate_skip_marks(item)
            print("ITEM", item.nodeid, "|", skip.reason if skip else "run")
    """
)


@pytest.mark.skipif(not any(SM90_MODULE.glob("*.so")), reason="sm90 module not built")
def test_gpu_tables_collect_under_the_sm90_backend(tmp_path):
    (tmp_path / "fake_hopper.py").write_text(FAKE_HOPPER)
    env = dict(os.environ, VELMAR_BACKEND="sm90", PYTHONPATH=f"{tmp_path}{os.pathsep}{ROOT / 'tests' / 'py'}")
    files = ["tests/py/test_attention.py", "tests/py/test_attention_per_tensor_e4m3.py", "tests/py/test_metadata.py",
             "tests/py/test_bad_inputs.py"]
    res = subprocess.run([sys.executable, "-m", "pytest", "-q", "--collect-only", "-p", "fake_hopper",
                          "-p", "no:cacheprovider", *files], capture_output=True, text=True, cwd=ROOT, env=env,
                         timeout=300)
    assert res.returncode == 0, res.stdout[-3000:] + res.stderr[-3000:]
    assert "DEVICE cuda" in res.stdout
    items = dict(line[5:].split(" | ", 1) for line in res.stdout.splitlines() if line.startswith("ITEM "))
    skipped = {k for k, v in items.items() if v != "run"}
    assert all(items[k].startswith("emulated device only: ") for k in skipped), items
    emulated_only = {k for k in items if "test_bad_input_raises_the_assertion" in k or "sticky" in k
                     or "four_part_metadata" in k or "test_device_assertion" in k or "launcher_assertion" in k
                     or "with_emulated_sm_count" in k}
    assert skipped == emulated_only
    assert sum("test_attention.py::test_attention[" in k for k in items) >= 20
    assert all(v == "run" for k, v in items.items() if "::test_attention" in k or "softmax_scale" in k)
