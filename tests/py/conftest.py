"""Shared fixtures: the suite runs on the emulated backend unless told otherwise."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

os.environ.setdefault("VELMAR_BACKEND", "emulated")

ROOT = Path(__file__).resolve().parents[2]


def run_python(code: str, env: dict[str, str] | None = None, timeout: float = 300) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter (for process-ending paths and
    per-process settings such as the emulated SM count)."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, env=full_env, timeout=timeout
    )


@pytest.fixture(scope="session")
def velmar_mod():
    import velmar

    return velmar


@pytest.fixture(scope="session")
def ops(velmar_mod):
    return velmar_mod.ops
