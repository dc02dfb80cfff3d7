"""A pytest plugin (`-p ptx_capture`) that records what the operators of
velmar return in each test: the outputs of decode_attention,
sparse_decode_attention and merge_attention_states, and the cache that
append_kv_cache wrote. At the end of the session it saves them, by test id
and call, with torch.save to the file VELMAR_CAPTURE names, so that two runs
of the same tests (the host twin and the PTX executor) can be compared bit
for bit whatever cases the tables hold."""

from __future__ import annotations

import functools
import os

import pytest
import torch

import velmar

_records: dict[str, list[torch.Tensor]] = {}
_current = [""]


def _keep(key: str, tensors) -> None:
    if torch.compiler.is_compiling():
        return  # a traced call returns no values to record
    _records.setdefault(key, []).extend(t.detach().to("cpu", copy=True) for t in tensors if t is not None)


def _returning(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        out = fn(*args, **kwargs)
        _keep(f"{_current[0]}#{fn.__name__}", out if isinstance(out, tuple) else (out,))
        return out
    return wrapper


def _writing(fn):
    @functools.wraps(fn)
    def wrapper(kv_cache, *args, **kwargs):
        out = fn(kv_cache, *args, **kwargs)
        _keep(f"{_current[0]}#{fn.__name__}", (kv_cache,))
        return out
    return wrapper


for _name in ("decode_attention", "sparse_decode_attention", "merge_attention_states"):
    setattr(velmar, _name, _returning(getattr(velmar, _name)))
velmar.append_kv_cache = _writing(velmar.append_kv_cache)


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    _current[0] = item.nodeid


def pytest_sessionfinish(session):
    path = os.environ.get("VELMAR_CAPTURE")
    if path:
        torch.save({"isa": velmar.emulated_isa, "records": _records}, path)
