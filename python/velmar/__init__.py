"""velmar: decode-step multi-head latent attention over a paged KV cache.

Importing the package loads one of two builds of the operator library
``_velmar_ks7izefym4ha2``:

* ``sm90``: the product, for CUDA tensors on compute capability 9.0 GPUs;
* ``emulated``: the same kernels run by velmar's device emulator on the CPU;
  CPU tensors stand for device memory.

The sm90 build is chosen when a CC 9.0 GPU is present, the emulated one
otherwise; ``VELMAR_BACKEND=sm90|emulated`` forces one. The operators are then
reachable as ``torch.ops._velmar_ks7izefym4ha2.get_mla_metadata`` and
``torch.ops._velmar_ks7izefym4ha2.mha_fwd_kvcache_mla``.
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import os
from pathlib import Path

import torch

__all__ = ["backend", "ops", "module_path", "MlaMetadata", "mla_metadata", "decode_attention"]

_MODULE_NAME = "_velmar_ks7izefym4ha2"
_BACKENDS = ("sm90", "emulated")
_BACKENDS_DIR = Path(__file__).resolve().parent / "_backends"


def _has_sm90_gpu() -> bool:
    if not torch.cuda.is_available():
        return False
    return any(torch.cuda.get_device_capability(i) == (9, 0) for i in range(torch.cuda.device_count()))


def _choose_backend() -> str:
    forced = os.environ.get("VELMAR_BACKEND", "").strip()
    if forced:
        if forced not in _BACKENDS:
            raise ImportError(f"VELMAR_BACKEND must be one of {', '.join(_BACKENDS)}, got {forced!r}")
        return forced
    return "sm90" if _has_sm90_gpu() else "emulated"


def _find_module(name: str) -> Path:
    directory = _BACKENDS_DIR / name
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        candidate = directory / f"{_MODULE_NAME}{suffix}"
        if candidate.exists():
            return candidate
    raise ImportError(f"velmar's {name} module is not built (looked in {directory}); run `make build`")


def _load(name: str):
    path = _find_module(name)
    spec = importlib.util.spec_from_file_location(_MODULE_NAME, path)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module, path


backend: str = _choose_backend()
_module, module_path = _load(backend)
ops = getattr(torch.ops, _MODULE_NAME)

from . import _fake  # noqa: E402  (fake kernels need the operators defined)
from .api import MlaMetadata, decode_attention, mla_metadata  # noqa: E402
