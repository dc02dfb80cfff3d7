#!/usr/bin/env python3
"""Compiler launcher of the sm90 module: runs the compile it is given and, for
a .cu source, the same nvcc command with `-c -o OBJ` replaced by
`-ptx -o DIR/<source stem>.ptx` (the module's own flags, the same source), so
the PTX executor of the emulated backend runs exactly the shipped kernels.
Dependency-file options are dropped from the PTX run (they belong to the
object). The two compiles run side by side; the launcher fails if either does.
Each PTX is written first to a temporary name and then renamed, into every
directory given.

    CUDA_COMPILER_LAUNCHER: python emit_ptx.py DIR[:DIR...] -- <command...>
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

DEP_OPTIONS_WITH_ARG = {"-MF", "-MT", "-MQ", "--dependency-output", "-odir"}
DEP_OPTIONS = {"-MD", "-MMD", "-M", "--generate-dependencies-with-compile", "--generate-nonsystem-dependencies-with-compile"}


def ptx_command(cmd: list[str], out: Path) -> list[str] | None:
    """The PTX twin of an nvcc object compile, or None if cmd is not one."""
    nvcc = next((i for i, a in enumerate(cmd) if Path(a).name.startswith("nvcc")), None)
    if nvcc is None or "-c" not in cmd or "-o" not in cmd:
        return None
    sources = [a for a in cmd if a.endswith(".cu")]
    if len(sources) != 1:
        return None
    res: list[str] = []
    skip = False
    for i, a in enumerate(cmd[nvcc:]):
        if skip:
            skip = False
            continue
        if a in DEP_OPTIONS_WITH_ARG or a == "-o":
            skip = True
            continue
        if a in DEP_OPTIONS or a == "-c":
            continue
        res.append(a)
    return res + ["-ptx", "-o", str(out)]


def main(argv: list[str]) -> int:
    if "--" not in argv or argv.index("--") != 1:
        sys.exit("emit_ptx: usage: emit_ptx.py DIR[:DIR...] -- <command...>")
    dirs = [Path(d) for d in argv[0].split(os.pathsep) if d]
    cmd = argv[2:]
    sources = [a for a in cmd if a.endswith(".cu")]
    ptx = None
    if dirs and sources:
        dirs[0].mkdir(parents=True, exist_ok=True)
        tmp = dirs[0] / (Path(sources[0]).stem + ".ptx.tmp")
        twin = ptx_command(cmd, tmp)
        if twin is not None:
            ptx = (subprocess.Popen(twin), tmp, Path(sources[0]).stem + ".ptx")
    rc = subprocess.run(cmd).returncode
    if ptx is not None:
        proc, tmp, name = ptx
        prc = proc.wait()
        if prc != 0:
            print(f"emit_ptx: the PTX compile of {sources[0]} failed ({prc})", file=sys.stderr)
            rc = rc or prc
        else:
            for d in dirs[1:]:
                d.mkdir(parents=True, exist_ok=True)
                shutil.copyfile(tmp, d / (name + ".tmp"))
                os.replace(d / (name + ".tmp"), d / name)
            os.replace(tmp, dirs[0] / name)
    return rc


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
