"""Shared fixtures: the suite runs on the emulated backend unless told otherwise."""

from __future__ import annotations

import atexit
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

import contextlib

import pytest

os.environ.setdefault("VELMAR_BACKEND", "emulated")

ROOT = Path(__file__).resolve().parents[2]


def backend_device(backend: str, capability: tuple[int, int] | None) -> str:
    """The device of the end-to-end tables' tensors: the GPU when the sm90
    backend runs on a compute capability 9.0 GPU (`make test-gpu`), the CPU
    tensors of the emulated device otherwise."""
    return "cuda" if backend == "sm90" and capability == (9, 0) else "cpu"


def _cuda_capability() -> tuple[int, int] | None:
    import torch

    return tuple(torch.cuda.get_device_capability()) if torch.cuda.is_available() else None


DEVICE = backend_device(os.environ["VELMAR_BACKEND"], _cuda_capability())
ON_GPU = DEVICE == "cuda"


def pytest_addoption(parser):
    parser.addoption("--thin-every", type=int, default=1, metavar="N",
                     help="run every N-th test of each file, from its first (an even thinning of the tables; "
                          "the CI's sanitized run)")


def pytest_collection_modifyitems(config, items):
    if os.environ.get("VELMAR_EMULATED_BUILD") == "sanitize":
        skip = pytest.mark.skip(reason="reads the sm90 module's machine code: no code of the sanitized build runs")
        for item in items:
            if item.get_closest_marker("sm90_sass"):
                item.add_marker(skip)
    every = config.getoption("thin_every")
    if every < 1:
        raise pytest.UsageError(f"--thin-every must be at least 1, got {every}")
    if every == 1:
        return
    seen: dict[Path, int] = {}
    kept, dropped = [], []
    for item in items:
        index = seen.get(item.path, 0)
        seen[item.path] = index + 1
        (kept if index % every == 0 else dropped).append(item)
    config.hook.pytest_deselected(items=dropped)
    items[:] = kept


def emulated_only(reason: str):
    """Marks a test that only the emulated device can run (its checks, its
    settings, its reset after a fault), skipped on the GPU with `reason`."""
    return pytest.mark.skipif(ON_GPU, reason=f"emulated device only: {reason}")


@contextlib.contextmanager
def device_sm_count(count: int | None):
    """The case's multiprocessor count inside the block: set on the emulated
    device; on the GPU a case that needs its own count is skipped."""
    if ON_GPU:
        if count is not None:
            pytest.skip(f"emulated device only: the case sets the multiprocessor count ({count})")
        yield
        return
    from velmar import _emulator

    with _emulator.sm_count(count):
        yield


class _ForkServer:
    """The pytest process's client of tests/py/forkserver.py, started at the
    first run_python call with the environment of that moment."""

    def __init__(self) -> None:
        self.env = dict(os.environ)
        self.proc = subprocess.Popen(
            [sys.executable, str(Path(__file__).with_name("forkserver.py"))],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0, env=self.env,
        )
        self.replies = b""

    def reply(self, timeout: float | None) -> dict | None:
        """The server's next reply line, or None after `timeout` seconds."""
        while b"\n" not in self.replies:
            ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
            chunk = os.read(self.proc.stdout.fileno(), 4096) if ready else b""
            if not chunk:
                if ready:
                    raise RuntimeError("the test fork server ended")
                return None
            self.replies += chunk
        line, self.replies = self.replies.split(b"\n", 1)
        return json.loads(line)

    def close(self) -> None:
        self.proc.stdin.close()
        self.proc.wait()

    def serves(self, env: dict[str, str]) -> bool:
        """Whether a child forked after torch's import sees `env` as a fresh
        interpreter would: only velmar's own settings may differ, since
        velmar reads them when the script imports it."""
        keys = set(env) | set(self.env)
        return all(env.get(k) == self.env.get(k) for k in keys if not k.startswith("VELMAR_"))

    def run(self, code: str, env: dict[str, str], timeout: float) -> subprocess.CompletedProcess:
        with tempfile.TemporaryDirectory() as tmp:
            out, err = Path(tmp, "stdout"), Path(tmp, "stderr")
            request = {"code": code, "env": env, "stdout": str(out), "stderr": str(err)}
            self.proc.stdin.write((json.dumps(request) + "\n").encode())
            pid = self.reply(None)["pid"]
            done = self.reply(timeout)
            args = [sys.executable, "-c", code]
            if done is None:
                os.kill(pid, signal.SIGKILL)
                self.reply(None)
                raise subprocess.TimeoutExpired(args, timeout, out.read_text(), err.read_text())
            return subprocess.CompletedProcess(args, done["returncode"], out.read_text(), err.read_text())


_fork_server: _ForkServer | None = None


def run_python(code: str, env: dict[str, str] | None = None, timeout: float = 300) -> subprocess.CompletedProcess:
    """Runs `code` as `python -c code` in a fresh process (for process-ending
    paths and per-process settings such as the emulated SM count): forked
    from a server that has imported torch when only velmar's settings
    differ from the suite's environment, a new interpreter otherwise."""
    global _fork_server
    full_env = dict(os.environ)
    full_env.update(env or {})
    if _fork_server is None or _fork_server.proc.poll() is not None:
        _fork_server = _ForkServer()
        atexit.register(_fork_server.close)
    if not _fork_server.serves(full_env):
        return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full_env, timeout=timeout)
    return _fork_server.run(code, full_env, timeout)


@pytest.fixture(scope="session")
def velmar_mod():
    import velmar

    return velmar


@pytest.fixture(scope="session")
def ops(velmar_mod):
    return velmar_mod.ops


@pytest.fixture(autouse=True)
def _device_left_usable():
    """A fault stays on the emulated device until a reset, as on a GPU, so a
    test that faults it and goes on (without `faulting_device`) would fail
    every later test instead. The test that left it faulted fails here, and
    the device is reset."""
    yield
    velmar = sys.modules.get("velmar")
    if ON_GPU or velmar is None or getattr(velmar, "backend", None) != "emulated":
        return
    import torch

    try:
        velmar.ops.get_mla_metadata(torch.ones(1, dtype=torch.int32), 1, 1)
    except torch.AcceleratorError as error:
        from velmar.testing import reset_emulated_device

        reset_emulated_device()
        pytest.fail("the test left the emulated device faulted (use the faulting_device fixture where a fault is "
                    f"the point): {str(error).splitlines()[0]}", pytrace=False)


@pytest.fixture
def faulting_device(velmar_mod):
    """For a test that provokes device faults in this process: the emulated
    device is reset after it, whatever the test left behind."""
    from velmar.testing import reset_emulated_device

    yield
    reset_emulated_device()


def assertion_lines(message: str) -> set[str]:
    """The distinct device assertion lines quoted in a launch failure's report."""
    return {line for line in message.splitlines() if line.startswith("Assertion failed (")}


def uncaught_error(result: subprocess.CompletedProcess) -> tuple[str, str]:
    """(type, message's first line) of the C++ exception that ended a child
    calling a launcher through ctypes, which passes no C++ exception on: the
    child ends in std::terminate, whose handler prints both."""
    assert result.returncode == -signal.SIGABRT, (result.returncode, result.stdout, result.stderr)
    lines = result.stderr.splitlines()
    for i, line in enumerate(lines[:-1]):
        if line.startswith("terminate called after throwing an instance of '"):
            assert lines[i + 1].startswith("  what():  "), result.stderr
            return line.split("'")[1], lines[i + 1][len("  what():  "):]
    raise AssertionError(result.stderr)
