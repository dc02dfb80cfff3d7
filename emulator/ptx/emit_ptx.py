#!/usr/bin/env python3
"""Compiler launcher of the sm90 module: runs the compile it is given with
nvcc's `-keep`, and copies the PTX that compile generated (the very text
ptxas assembled into the object) to DIR/<source stem>.ptx, so the PTX executor
of the emulated backend runs exactly the shipped kernels. One cicc run serves
both: the PTX costs no second compile, and the names nvcc gives each unit's
anonymous namespace are the object's own. The intermediates go to a private
directory that is removed afterwards. Each PTX is written first to a
temporary name and then renamed, into every directory given.

    CUDA_COMPILER_LAUNCHER: python emit_ptx.py DIR[:DIR...] -- <command...>
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path


def is_object_compile(cmd: list[str]) -> bool:
    """Whether cmd is an nvcc compile of one .cu source to an object."""
    has_nvcc = any(Path(a).name.startswith("nvcc") for a in cmd)
    return has_nvcc and "-c" in cmd and "-o" in cmd and sum(a.endswith(".cu") for a in cmd) == 1


def main(argv: list[str]) -> int:
    if "--" not in argv or argv.index("--") != 1:
        sys.exit("emit_ptx: usage: emit_ptx.py DIR[:DIR...] -- <command...>")
    dirs = [Path(d) for d in argv[0].split(os.pathsep) if d]
    cmd = argv[2:]
    if not dirs or not is_object_compile(cmd):
        return subprocess.run(cmd).returncode
    stem = Path(next(a for a in cmd if a.endswith(".cu"))).stem
    dirs[0].mkdir(parents=True, exist_ok=True)
    keep = Path(tempfile.mkdtemp(prefix=f".keep-{stem}-", dir=dirs[0]))
    try:
        rc = subprocess.run(cmd + ["-keep", "--keep-dir", str(keep)]).returncode
        if rc != 0:
            return rc
        kept = sorted(keep.glob("*.ptx"))
        if len(kept) != 1:
            print(f"emit_ptx: the compile of {stem}.cu kept {len(kept)} PTX files "
                  f"({', '.join(p.name for p in kept) or 'none'}); expected one", file=sys.stderr)
            return 1
        name = stem + ".ptx"
        for d in dirs:
            d.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(kept[0], d / (name + ".tmp"))
            os.replace(d / (name + ".tmp"), d / name)
        return 0
    finally:
        shutil.rmtree(keep, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
