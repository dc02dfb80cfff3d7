#!/usr/bin/env python3
"""Checks the SASS of the attention kernels in a built sm90 binary.

For every kernel whose name matches --kernels:

  hgmma-operands  no instruction between WARPGROUP.ARRIVE and the
                  WARPGROUP.DEPBAR that ends the in-flight HGMMAs writes one of
                  their accumulator or A-fragment registers, and such a range
                  is straight-line code (no branch inside);
  ptxas           ptxas reported neither a serialised warpgroup MMA pipeline
                  nor an arrive/wait it had to inject, nor a spill (read from
                  the <object>.ptxas.log files tools/ptxas_log.py keeps);
  registers       at most 255 registers;
  local-memory    nothing is loaded from local memory (LDL: spills, arrays
                  indexed at run time), and every local store is part of the
                  argument block of the call that follows it (the device
                  assertion's printf).

HGMMA operands in SASS name the first register of a range: the accumulator of
HGMMA.64xNx16 with f32 (or s32) results is N/2 registers (N/4 for f16), and
the A operand of the register form is 4 registers.

    tools/sass_lint.py python/velmar/_backends/sm90/_velmar_*.so --objects build/sm90/CMakeFiles/velmar_sm90.dir

Exit status 1 and one line per finding when a check fails.
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import kernel_report as kr  # noqa: E402

DEFAULT_KERNELS = r"flash_fwd_splitkv_mla(_per_tensor_e4m3)?_kernel"
MAX_REGISTERS = 255

# ptxas messages that name a function and say its warpgroup MMAs are not
# pipelined as written, or that it spilled.
PTXAS_FINDINGS = re.compile(
    r"wgmma\.mma_async instructions are serialized|warpgroup\.(arrive|wait) is injected|"
    r"Potential Performance Loss|spilled|spill stores"
)
_PTXAS_FUNC = re.compile(r"function '([^']+)'")

# Opcodes without a general-register destination.
NO_DEST = {
    "ST", "STS", "STG", "STL", "STSM", "STAS", "RED", "REDG", "REDS", "BAR", "BRA", "BRX", "JMP", "JMX",
    "EXIT", "RET", "CALL", "WARPGROUP", "DEPBAR", "LDGSTS", "LDGDEPBAR", "ARRIVES", "FENCE", "MEMBAR",
    "NOP", "CCTL", "CCTLL", "ERRBAR", "BSSY", "BSYNC", "WARPSYNC", "YIELD", "BPT", "BMOV", "KILL",
    "SYNCS", "UTMALDG", "UTMASTG", "UTMAPF", "UBLKCP", "ACQBULK", "ELECT",
}
# Opcodes whose leading predicate operands are their only destinations.
PREDICATE_DEST = re.compile(r"^(\w*SETP\d?|PLOP3|FCHK|R2P)$")
_REG = re.compile(r"^[-|!~]*R(\d+)\b")
_PRED = re.compile(r"^!?(P\d|PT)$")


def reg(op: str) -> int | None:
    m = _REG.match(op)
    return int(m.group(1)) if m else None


def dest_width(insn: kr.Insn) -> int:
    """Registers written from the destination operand on."""
    tokens = insn.opcode.split(".")[1:]
    if insn.base == "LDSM":
        return int(tokens[-1]) if tokens and tokens[-1].isdigit() else 1
    if "128" in tokens:
        return 4
    if "64" in tokens or "WIDE" in tokens or insn.base in {"DADD", "DMUL", "DFMA", "DMNMX", "CS2R"}:
        return 2 if not (insn.base == "CS2R" and "32" in tokens) else 1
    if insn.base in {"F2F", "I2F", "F2I", "I2I"}:
        types = [t for t in tokens if re.fullmatch(r"[FSU](8|16|32|64)", t)]
        return 2 if types and types[0].endswith("64") else 1
    return 1


def written_registers(insn: kr.Insn) -> set[int]:
    """General registers a non-HGMMA instruction writes."""
    if insn.base in NO_DEST or PREDICATE_DEST.match(insn.base):
        return set()
    ops = list(insn.operands)
    while ops and _PRED.match(ops[0]):
        ops.pop(0)
    first = reg(ops[0]) if ops else None
    if first is None:
        return set()
    return set(range(first, first + dest_width(insn)))


@dataclass
class Hgmma:
    insn: kr.Insn
    acc: set[int]
    a: set[int]
    ends_group: bool


def decode_hgmma(insn: kr.Insn) -> Hgmma:
    m = re.match(r"HGMMA\.(\d+)x(\d+)x(\d+)\.(\w+)", insn.opcode)
    d = reg(insn.operands[0]) if insn.operands else None
    if not m or d is None:
        raise ValueError(f"cannot decode {insn.opcode} {', '.join(insn.operands)}")
    n, acc_type = int(m.group(2)), m.group(4)
    width = n // 4 if acc_type == "F16" else n // 2
    a = reg(insn.operands[1]) if len(insn.operands) > 1 else None
    return Hgmma(
        insn,
        set(range(d, d + width)),
        set(range(a, a + 4)) if a is not None else set(),
        any(op == "gsb0" for op in insn.operands),
    )


def _depbar_pending(insn: kr.Insn) -> int:
    """Groups WARPGROUP.DEPBAR.LE gsb0, N leaves in flight."""
    for op in reversed(insn.operands):
        if re.fullmatch(r"0x[0-9a-f]+|\d+", op):
            return int(op, 0)
    return 0


def check_hgmma_operands(insns: list[kr.Insn]) -> list[str]:
    """Walks the ranges from a WARPGROUP.ARRIVE to the WARPGROUP.DEPBAR after
    which no HGMMA is in flight; within one, no other instruction may write a
    register of an HGMMA of the range, before or after that HGMMA issues."""
    findings: list[str] = []
    k = 0
    while k < len(insns):
        insn = insns[k]
        if insn.base == "HGMMA":
            findings.append(f"{insn.addr:#06x}: {insn.opcode} not preceded by WARPGROUP.ARRIVE")
            k += 1
            continue
        if insn.opcode != "WARPGROUP.ARRIVE":
            k += 1
            continue
        start = k
        groups: list[list[Hgmma]] = []
        open_group: list[Hgmma] = []
        end = None
        for j in range(k + 1, len(insns)):
            cur = insns[j]
            if cur.base == "HGMMA":
                h = decode_hgmma(cur)
                open_group.append(h)
                if h.ends_group:
                    groups.append(open_group)
                    open_group = []
            elif cur.opcode.startswith("WARPGROUP.DEPBAR"):
                keep = _depbar_pending(cur)
                groups = groups[len(groups) - keep :] if keep else []
                if not groups and not open_group:
                    end = j
                    break
        if end is None:
            findings.append(f"{insn.addr:#06x}: WARPGROUP.ARRIVE without a WARPGROUP.DEPBAR ending its HGMMAs")
            break
        region = insns[start : end + 1]
        mmas = [decode_hgmma(i) for i in region if i.base == "HGMMA"]
        acc = set().union(*(h.acc for h in mmas)) if mmas else set()
        frag = set().union(*(h.a for h in mmas)) if mmas else set()
        for cur in region:
            if cur.base == "HGMMA" or cur.base == "WARPGROUP":
                continue
            if cur.base in kr.BRANCHES:
                findings.append(
                    f"{cur.addr:#06x}: {cur.opcode} between WARPGROUP.ARRIVE at {insn.addr:#06x} and "
                    f"WARPGROUP.DEPBAR at {insns[end].addr:#06x}"
                )
            hit = written_registers(cur)
            for kind, regs in (("accumulator", acc), ("A-fragment", frag)):
                clash = sorted(hit & regs)
                if clash:
                    findings.append(
                        f"{cur.addr:#06x}: {cur.opcode} {', '.join(cur.operands)} writes {kind} register "
                        f"R{clash[0]} of an HGMMA in flight (WARPGROUP.ARRIVE at {insn.addr:#06x}, "
                        f"WARPGROUP.DEPBAR at {insns[end].addr:#06x})"
                    )
        k = end + 1
    return findings


def check_local_memory(insns: list[kr.Insn]) -> list[str]:
    loads = [i for i in insns if i.base == "LDL"]
    stray = []
    for k, insn in enumerate(insns):
        if insn.base == "STL":
            nxt = next((i for i in insns[k + 1 :] if i.base in kr.BRANCHES or i.base == "LDL"), None)
            if nxt is None or nxt.base != "CALL":
                stray.append(insn)
    findings = []
    if loads:
        findings.append(f"{len(loads)} loads from local memory (LDL), the first at {loads[0].addr:#06x}")
    if stray:
        findings.append(
            f"{len(stray)} stores to local memory (STL) outside a call's arguments, the first at {stray[0].addr:#06x}"
        )
    return findings


def ptxas_findings(logs: list[Path]) -> dict[str, list[str]]:
    """ptxas lines that name a function and match PTXAS_FINDINGS, by function."""
    out: dict[str, list[str]] = {}
    for log in logs:
        for line in log.read_text().splitlines():
            m = _PTXAS_FUNC.search(line)
            if m and PTXAS_FINDINGS.search(line):
                out.setdefault(m.group(1), []).append(line.strip())
    return out


def object_logs(objects: Path, cuobjdump: str, kernels: set[str]) -> tuple[list[Path], list[str]]:
    """The ptxas logs of the objects under `objects`, and an error for each
    object holding one of `kernels` whose log is missing or older than it."""
    logs, errors = [], []
    for obj in sorted(objects.rglob("*.cu.o")):
        log = obj.with_name(obj.name + ".ptxas.log")
        held = set(re.findall(r"Function (\S+):", kr._run([cuobjdump, "-res-usage", str(obj)])))
        if not held & kernels:
            continue
        if not log.exists() or log.stat().st_mtime < obj.stat().st_mtime:
            errors.append(f"{obj}: no ptxas log from its last compile (rebuild it with the build's launcher tools/ptxas_log.py)")
        else:
            logs.append(log)
    return logs, errors


def lint(binary: str, objects: Path | None, pattern: str, cuobjdump: str) -> tuple[list[str], list[str]]:
    """Returns the linted kernels and the findings."""
    # Kernels by (device image, name): one kernel compiled into two images is
    # linted twice, never as one merged instruction list.
    stem = Path(binary).stem
    funcs = {(image, name): insns
             for image, text in kr.split_images(kr._run([cuobjdump, "-sass", binary]), stem)
             for name, insns in kr.parse_functions(text).items()}
    usage: dict[tuple[str, str], kr.Kernel] = {}
    for image, text in kr.split_images(kr._run([cuobjdump, "-res-usage", binary]), stem):
        kr.parse_res_usage(text, usage, image)
    names = kr.demangle(sorted({name for _, name in funcs}))
    rx = re.compile(pattern)
    selected = [key for key in funcs if rx.search(key[1]) or rx.search(names[key[1]])]
    if not selected:
        return [], [f"no kernel in {binary} matches {pattern!r}"]
    findings: list[str] = []
    by_func: dict[str, list[str]] = {}
    if objects is not None:
        logs, errors = object_logs(objects, cuobjdump, {name for _, name in selected})
        findings += errors
        by_func = ptxas_findings(logs)
    for key in selected:
        regs = usage[key].regs if key in usage else None
        label = kr.short_name(names[key[1]])
        findings += [f"{label}: {x}" for x in check_kernel(funcs[key], regs, by_func.get(key[1], []))]
    return [name for _, name in selected], findings


def check_kernel(insns: list[kr.Insn], regs: int | None, ptxas_lines: list[str]) -> list[str]:
    """All checks on one kernel: its SASS, register count and ptxas findings."""
    out = [f"hgmma-operands: {x}" for x in check_hgmma_operands(insns)]
    out += [f"ptxas: {x}" for x in ptxas_lines]
    if regs is None or regs > MAX_REGISTERS:
        out.append(f"registers: {regs} (at most {MAX_REGISTERS})")
    out += [f"local-memory: {x}" for x in check_local_memory(insns)]
    return out


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("binary", help="shared object or cubin with sm_90a SASS")
    ap.add_argument(
        "--objects",
        type=Path,
        help="directory of the binary's CUDA objects and their .ptxas.log files (without it, no ptxas check)",
    )
    ap.add_argument("--kernels", default=DEFAULT_KERNELS, help=f"regex on kernel names (default {DEFAULT_KERNELS!r})")
    ap.add_argument("--cuobjdump")
    args = ap.parse_args()
    if not os.path.exists(args.binary):
        sys.exit(f"sass_lint: {args.binary}: no such file")
    if args.objects is not None and not args.objects.is_dir():
        sys.exit(f"sass_lint: {args.objects}: no such directory")
    try:
        selected, findings = lint(args.binary, args.objects, args.kernels, kr._tool("cuobjdump", args.cuobjdump))
    except (RuntimeError, ValueError, subprocess.SubprocessError) as e:
        sys.exit(f"sass_lint: {e}")
    for line in findings:
        print(line)
    print(f"sass_lint: {len(selected)} kernels, {len(findings)} findings", file=sys.stderr)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
