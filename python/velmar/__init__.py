"""velmar: decode-step multi-head latent attention over a paged KV cache.

Importing the package loads one of two builds of the operator library
``_velmar_ks7izefym4ha2``:

* ``sm90``: the product, for CUDA tensors on compute capability 9.0 GPUs;
* ``emulated``: the same kernels run by velmar's device emulator on the CPU;
  CPU tensors stand for device memory.

The sm90 build is chosen when a CC 9.0 GPU is present, the emulated one
otherwise; ``VELMAR_BACKEND=sm90|emulated`` forces one (``velmar.backend``
says which is loaded).

The API for users is :func:`mla_metadata` (once per decode step) and
:func:`decode_attention` (once per layer); see :mod:`velmar.api` for shapes,
dtypes, layouts and the CUDA-graph rule, and docs/integration.md for wiring
an MLA layer onto them. Both work under ``torch.compile(fullgraph=True)``,
with dynamic shapes too. :mod:`velmar.engine_ops` adds the rest of an
engine's decode step: :func:`append_kv_cache` (new tokens into the pool),
:func:`merge_attention_states` (two partial results by their lse) and
:func:`decode_workspace` (the split accumulators of allocation-free calls).

The raw operators stay reachable as ``velmar.ops.get_mla_metadata`` and
``velmar.ops.mha_fwd_kvcache_mla`` (``torch.ops._velmar_ks7izefym4ha2.*``).
In eager mode the API calls them directly; they cannot appear in a compiled
graph (their schemas mark every tensor as mutated), so there the API goes
through the functional operators ``torch.ops.velmar.mla_metadata`` /
``torch.ops.velmar.decode_attention``.
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import os
from pathlib import Path

import torch

__all__ = ["backend", "emulated_isa", "ops", "module_path", "MlaMetadata", "mla_metadata", "decode_attention",
           "append_kv_cache", "merge_attention_states", "decode_workspace",
           "decode_workspace_bytes", "sparse_metadata", "sparse_decode_attention"]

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


def _module_dir(name: str) -> Path:
    # VELMAR_EMULATED_BUILD=sanitize loads the emulated backend's ASan + UBSan
    # build (it needs the sanitizer runtime preloaded, see `make test-sanitize`).
    build = os.environ.get("VELMAR_EMULATED_BUILD", "").strip()
    if name != "emulated" or not build:
        return _BACKENDS_DIR / name
    if build != "sanitize":
        raise ImportError(f"VELMAR_EMULATED_BUILD must be 'sanitize' or unset, got {build!r}")
    return _BACKENDS_DIR / "emulated-sanitize"


def _find_module(name: str) -> Path:
    directory = _module_dir(name)
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        candidate = directory / f"{_MODULE_NAME}{suffix}"
        if candidate.exists():
            return candidate
    raise ImportError(f"velmar's {name} module is not built (looked in {directory}); run `make build`")


def _load(name: str):
    path = _find_module(name)
    module_spec = importlib.util.spec_from_file_location(_MODULE_NAME, path)
    assert module_spec is not None and module_spec.loader is not None
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module, path


backend: str = _choose_backend()
# Which kernels the emulated backend runs: "host" (the host-compiled twin) or
# "ptx" (the sm90 build's PTX on the emulator's PTX executor), from
# VELMAR_EMULATED_ISA; None on the sm90 backend.
emulated_isa: str | None = None
if backend == "emulated":
    emulated_isa = os.environ.get("VELMAR_EMULATED_ISA", "").strip() or "host"
    if emulated_isa not in ("host", "ptx"):
        raise ImportError(f"VELMAR_EMULATED_ISA must be 'host' or 'ptx', got {emulated_isa!r}")
_module, module_path = _load(backend)
ops = getattr(torch.ops, _MODULE_NAME)

from . import _fake, _ops  # noqa: E402,F401  (fake kernels and wrappers need the operators defined)
from .api import MlaMetadata, decode_attention, mla_metadata  # noqa: E402
from .engine_ops import (append_kv_cache, decode_workspace, decode_workspace_bytes,  # noqa: E402
                         merge_attention_states)
from .sparse import sparse_decode_attention, sparse_metadata  # noqa: E402
from . import pages  # noqa: E402,F401  (the small-page operator's fake kernel)
