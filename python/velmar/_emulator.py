"""Settings of the emulated device changed inside a running process, for
tests: the multiprocessor count, which otherwise comes from
``VELMAR_EMULATED_SM_COUNT`` once per process.

The count shapes the work partition (one metadata row per SM part), and
torch.compile puts it into a traced graph as a constant: a change therefore
drops every compiled graph (``torch._dynamo.reset()``, when the compiler is
loaded), so that no graph traced for another count runs under the new one.
"""

from __future__ import annotations

import contextlib
import ctypes
import sys
from collections.abc import Iterator

_MAX_SM_COUNT = 1 << 16
_override: int | None = None
_entry = None


def _set_sm_count_entry():
    global _entry
    if _entry is None:
        import velmar

        if velmar.backend != "emulated":
            raise RuntimeError(f"the multiprocessor count is a setting of the emulated device; "
                               f"the loaded backend is {velmar.backend}")
        _entry = ctypes.CDLL(str(velmar.module_path)).velmar_emu_set_sm_count
        _entry.argtypes = [ctypes.c_int]
        _entry.restype = ctypes.c_int
    return _entry


def sm_count_override() -> int | None:
    """The count set by :func:`set_sm_count`, None when none is set."""
    return _override


def set_sm_count(sm_count: int | None) -> None:
    """Multiprocessor count of the emulated device from now on; None goes
    back to ``VELMAR_EMULATED_SM_COUNT`` (or the default, 132). Not while a
    call runs on another thread."""
    global _override
    if sm_count is not None and (isinstance(sm_count, bool) or not isinstance(sm_count, int)
                                 or not 1 <= sm_count <= _MAX_SM_COUNT):
        raise ValueError(f"sm_count: must be an integer between 1 and {_MAX_SM_COUNT} or None, got {sm_count!r}")
    if _set_sm_count_entry()(0 if sm_count is None else sm_count) != 0:
        raise RuntimeError(f"the emulator refused the multiprocessor count {sm_count}")
    if sm_count == _override:
        return
    _override = sm_count
    from . import _ops

    _ops._sm_counts.clear()
    if "torch._dynamo" in sys.modules:
        sys.modules["torch._dynamo"].reset()


@contextlib.contextmanager
def sm_count(count: int | None) -> Iterator[None]:
    """The emulated device has `count` multiprocessors inside the block (None:
    the environment's count); the previous setting comes back after it."""
    previous = _override
    set_sm_count(count)
    try:
        yield
    finally:
        set_sm_count(previous)
