#!/usr/bin/env python3
"""Compiler launcher of the sm90 build: runs the nvcc command it is given,
passes its output through unchanged, and keeps what ptxas said about the
object in <object>.ptxas.log (warnings and advisories such as a serialised
warpgroup MMA), so tools/sass_lint.py can check them after the build.

    CUDA_COMPILER_LAUNCHER: python tools/ptxas_log.py <nvcc> <args...>
"""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path


def main(argv: list[str]) -> int:
    if not argv:
        sys.exit("ptxas_log: no command given")
    res = subprocess.run(argv, stderr=subprocess.PIPE, text=True)
    sys.stderr.write(res.stderr)
    if "-o" in argv[:-1]:
        obj = Path(argv[argv.index("-o") + 1])
        lines = [line for line in res.stderr.splitlines() if line.startswith("ptxas")]
        # Written even when empty: an empty log says ptxas had nothing to report.
        obj.with_name(obj.name + ".ptxas.log").write_text("".join(f"{line}\n" for line in lines))
    return res.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
