"""Prints the include directories of the CUDA runtime and CCCL headers that
PyPI wheels installed (nvidia-cuda-runtime, nvidia-cuda-cccl), CMake-list
separated; exits 1 naming what is missing. The layout differs by CUDA major
(nvidia/cu13/include, nvidia/cuda_runtime/include, ...), so every nvidia
package directory on sys.path is searched."""

import sys
from pathlib import Path

HEADERS = {"cuda_runtime.h": "nvidia-cuda-runtime", "cuda/std/version": "nvidia-cuda-cccl"}

found: dict[str, Path] = {}
for entry in sys.path:
    root = Path(entry or ".") / "nvidia"
    if not root.is_dir():
        continue
    for include in sorted(root.glob("*/include")) + sorted(root.glob("*/include/cccl")):
        for header in HEADERS:
            if header not in found and (include / header).is_file():
                found[header] = include
missing = [package for header, package in HEADERS.items() if header not in found]
if missing:
    sys.exit(f"install the PyPI package(s) {', '.join(missing)} (headers {', '.join(HEADERS)})")
print(";".join(dict.fromkeys(str(found[h]) for h in HEADERS)))
