#!/usr/bin/env python3
"""Resource and instruction report of the kernels in a built shared object or cubin.

For every kernel, keyed by its device image and its name (the same kernel
compiled into two images is two kernels): registers, local-memory traffic (STL/LDL bytes: register
spills and stack buffers such as the argument block of a device printf),
static and dynamic shared memory,
local memory, named-barrier count, and counts of instruction families in its
SASS (warpgroup MMA, cp.async, stmatrix, barriers with their ids, ...), and
for kernels with warpgroup MMAs in a loop, the size of each key loop (see
key_loops), as markdown tables. Uses cuobjdump (and nvdisasm for a cubin cuobjdump cannot
read) from the nvidia-cuda-cuobjdump / nvidia-cuda-nvdisasm wheels.

    tools/kernel_report.py build/sm90/libvelmar_sm90_probe.so
    tools/kernel_report.py MODULE --write docs/architecture.md   (make docs-tables)
"""

from __future__ import annotations

import argparse
import collections
import functools
import os
import re
import shutil
import stat
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

# Instruction families, in report order: (column, predicate on the opcode).
FAMILIES: list[tuple[str, str]] = [
    ("HGMMA", r"HGMMA\b"),
    ("WG.ARRIVE", r"WARPGROUP\.ARRIVE\b"),
    ("WG.DEPBAR", r"WARPGROUP\.DEPBAR\b"),
    ("LDGSTS", r"LDGSTS\b"),
    ("LDGDEPBAR", r"LDGDEPBAR\b"),
    ("DEPBAR", r"DEPBAR\b"),
    ("STSM", r"STSM\b"),
    ("LDSM", r"LDSM\b"),
    ("F2FP.E4M3", r"F2FP\.F16\.E4M3\b"),
    ("FENCE.ASYNC", r"FENCE\.VIEW\.ASYNC\b"),
    ("BAR.SYNC", r"BAR\.SYNC\b"),
    ("BAR.ARV", r"BAR\.ARV\b"),
    ("MUFU.EX2", r"MUFU\.EX2\b"),
    ("MUFU.LG2", r"MUFU\.LG2\b"),
    ("SHFL", r"SHFL\b"),
    ("LDS", r"LDS\b"),
    ("STS", r"STS\b"),
    ("LDG", r"LDG\b"),
    ("STG", r"STG\b"),
    ("LDL", r"LDL\b"),
    ("STL", r"STL\b"),
]
_FAMILY_RE = [(name, re.compile(pat)) for name, pat in FAMILIES]
_INSN_RE = re.compile(r"/\*[0-9a-f]{4,}\*/\s+(?:@!?U?P\w+\s+)?([A-Z][A-Z0-9_.]*)([^;]*);")
_WIDTH_RE = re.compile(r"\.(8|16|32|64|128)\b|\.[US](8|16)\b")


@dataclass
class Kernel:
    name: str
    image: str = ""
    regs: int | None = None
    stack: int | None = None
    static_smem: int | None = None
    local: int | None = None
    num_barriers: int | None = None
    max_threads: str | None = None
    dynamic_smem: str = "set at launch"
    families: collections.Counter = field(default_factory=collections.Counter)
    barriers: collections.Counter = field(default_factory=collections.Counter)
    spill_store_bytes: int = 0
    spill_load_bytes: int = 0
    loops: list = field(default_factory=list)


def _tool(name: str, explicit: str | None) -> str:
    if explicit:
        return explicit
    venv_bin = Path(sys.prefix) / "lib" / f"python{sys.version_info.major}.{sys.version_info.minor}"
    candidates = [
        venv_bin / "site-packages" / "nvidia" / "cu13" / "bin" / name,
        Path(__file__).resolve().parents[1]
        / ".venv/lib/python3.11/site-packages/nvidia/cu13/bin"
        / name,
    ]
    for c in candidates:
        if c.exists():
            return str(c)
    found = shutil.which(name)
    if found:
        return found
    sys.exit(f"kernel_report: {name} not found (PyPI nvidia-cuda-cuobjdump / nvidia-cuda-nvdisasm)")


def _run(cmd: list[str]) -> str:
    """The output of a command that must succeed, run once per process for
    each version (size, modification time) of the files it names: a listing
    of a whole module takes cuobjdump seconds, and the test suite reads the
    same module's several times."""
    versions = tuple((arg, st.st_size, st.st_mtime_ns) for arg in cmd if (st := _file_stat(arg)) is not None)
    return _run_once(tuple(cmd), versions)


def _file_stat(arg: str) -> os.stat_result | None:
    try:
        st = os.stat(arg)
    except (OSError, ValueError):
        return None
    return st if stat.S_ISREG(st.st_mode) else None


@functools.lru_cache(maxsize=8)
def _run_once(cmd: tuple[str, ...], versions: tuple) -> str:
    res = subprocess.run(list(cmd), capture_output=True, text=True)
    if res.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed: {res.stderr.strip()}")
    return res.stdout


def _access_bytes(opcode: str) -> int:
    widths = [int(a or b) for a, b in _WIDTH_RE.findall(opcode)]
    return (widths[-1] // 8) if widths else 4


def split_images(text: str, default: str) -> list[tuple[str, str]]:
    """The listing of each device image of a cuobjdump output, named by its
    source file's stem (`identifier = .../flash_fwd_mla_bf16_sm90.cu`); a
    listing without image headers (nvdisasm of a cubin) is one image, `default`."""
    parts = text.split("Fatbin elf code:")
    if len(parts) == 1:
        return [(default, text)]
    out = []
    for part in parts[1:]:
        m = re.search(r"^identifier = (\S+)", part, re.M)
        out.append((Path(m.group(1)).stem if m else default, part))
    return out


def parse_res_usage(text: str, kernels: dict[tuple[str, str], Kernel], image: str = "") -> None:
    current = None
    for line in text.splitlines():
        m = re.match(r"\s*Function (\S+):", line)
        if m:
            current = kernels.setdefault((image, m.group(1)), Kernel(m.group(1), image))
            continue
        if current is None:
            continue
        for key, attr in (("REG", "regs"), ("STACK", "stack"), ("SHARED", "static_smem"), ("LOCAL", "local")):
            m = re.search(rf"\b{key}:(\d+)", line)
            if m:
                setattr(current, attr, int(m.group(1)))


def parse_sass(text: str, kernels: dict[tuple[str, str], Kernel], image: str = "") -> None:
    current = None
    for line in text.splitlines():
        m = re.match(r"\s*Function\s*:\s*(\S+)", line)
        if m:
            current = kernels.setdefault((image, m.group(1)), Kernel(m.group(1), image))
            continue
        m = _INSN_RE.search(line)
        if current is None or not m:
            continue
        opcode, operands = m.group(1), m.group(2).strip()
        for fam, rx in _FAMILY_RE:
            if rx.match(opcode):
                current.families[fam] += 1
                break
        if opcode.startswith("BAR."):
            kind = "BAR.SYNC" if opcode.startswith("BAR.SYNC") else opcode.split(".")[0] + "." + opcode.split(".")[1]
            ops = [o.strip() for o in operands.split(",") if o.strip()]
            ident = ops[0] if ops else "?"
            count = f", {ops[1]} threads" if len(ops) > 1 else ""
            current.barriers[f"{kind} {ident}{count}"] += 1
        if opcode.startswith("STL"):
            current.spill_store_bytes += _access_bytes(opcode)
        elif opcode.startswith("LDL"):
            current.spill_load_bytes += _access_bytes(opcode)


@dataclass
class Insn:
    addr: int
    opcode: str
    operands: list[str]
    predicated: bool

    @property
    def base(self) -> str:
        return self.opcode.split(".")[0]


_LINE_RE = re.compile(r"/\*([0-9a-f]{4,})\*/\s+(@!?U?P\w+\s+)?([A-Z][A-Za-z0-9_.]*)([^;]*);")
# Opcodes that leave the straight-line path (a conditional one may).
BRANCHES = {"BRA", "BRX", "JMP", "JMX", "CALL", "RET", "EXIT", "BPT"}


def split_operands(text: str) -> list[str]:
    """Splits at the commas that are not inside [] or {}."""
    out, depth, cur = [], 0, ""
    for ch in text:
        depth += {"[": 1, "{": 1, "]": -1, "}": -1}.get(ch, 0)
        if ch == "," and depth == 0:
            out.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        out.append(cur.strip())
    return out


def parse_functions(sass: str) -> dict[str, list[Insn]]:
    """Instructions of every function of a cuobjdump -sass listing, in address order."""
    funcs: dict[str, list[Insn]] = {}
    current = None
    for line in sass.splitlines():
        m = re.match(r"\s*Function\s*:\s*(\S+)", line)
        if m:
            current = funcs.setdefault(m.group(1), [])
            continue
        m = _LINE_RE.search(line)
        if current is not None and m:
            current.append(Insn(int(m.group(1), 16), m.group(3), split_operands(m.group(4)), bool(m.group(2))))
    return funcs


def branch_target(insn: Insn) -> int | None:
    if insn.base != "BRA":
        return None
    for op in insn.operands:
        if re.fullmatch(r"0x[0-9a-f]+", op):
            return int(op, 16)
    return None


@dataclass
class Loop:
    start: int  # address of the first instruction of the body (the branch target)
    end: int  # address of the backward branch
    body: list[Insn]

    @property
    def hgmma_shapes(self) -> collections.Counter:
        return collections.Counter(i.opcode.split(".")[1] for i in self.body if i.base == "HGMMA")


def key_loops(insns: list[Insn]) -> list[Loop]:
    """The loops over key blocks: a loop is the range from a backward branch's
    target to the branch; the key loops are those whose body issues warpgroup
    MMAs and holds no smaller loop that does (the loop around the work items
    holds them all and is left out)."""
    loops = []
    for k, insn in enumerate(insns):
        target = branch_target(insn)
        if target is not None and target <= insn.addr:
            body = [i for i in insns[: k + 1] if i.addr >= target]
            loops.append(Loop(target, insn.addr, body))
    with_mma = [lp for lp in loops if lp.hgmma_shapes]
    return [
        lp
        for lp in with_mma
        if not any(o is not lp and lp.start <= o.start and o.end <= lp.end for o in with_mma)
    ]


def parse_elf(text: str, kernels: dict[tuple[str, str], Kernel], image: str = "") -> None:
    current = None
    attr = None
    for line in text.splitlines():
        s = line.strip()
        m = re.match(r"\.nv\.info\.(\S+)$", s)
        if m:
            current = kernels.get((image, m.group(1)))
            attr = None
            continue
        if s.startswith(".section") or (s.startswith(".") and not s.startswith(".nv.info")):
            current = None
        if current is None:
            continue
        m = re.match(r"Attribute:\s*(\S+)", s)
        if m:
            attr = m.group(1)
            continue
        m = re.match(r"Value:\s*(.*)", s)
        if m and attr:
            value = m.group(1).strip()
            if attr == "EIATTR_NUM_BARRIERS":
                current.num_barriers = int(value.split()[0], 0)
            elif attr == "EIATTR_MAX_THREADS":
                current.max_threads = "x".join(str(int(v, 0)) for v in value.split())
            elif "DYNAMIC_SHARED" in attr or "DYNAMIC_SMEM" in attr:
                current.dynamic_smem = value
            attr = None


def demangle(names: list[str]) -> dict[str, str]:
    filt = shutil.which("c++filt")
    if not filt or not names:
        return {n: n for n in names}
    out = subprocess.run([filt], input="\n".join(names), capture_output=True, text=True).stdout.splitlines()
    return dict(zip(names, out)) if len(out) == len(names) else {n: n for n in names}


def collect(path: str, cuobjdump: str, nvdisasm: str | None) -> list[Kernel]:
    """Every kernel of `path`, one entry per (device image, kernel name)."""
    kernels: dict[tuple[str, str], Kernel] = {}
    default = Path(path).stem
    for image, text in split_images(_run([cuobjdump, "-res-usage", path]), default):
        parse_res_usage(text, kernels, image)
    try:
        sass = _run([cuobjdump, "-sass", path])
    except RuntimeError:
        if not path.endswith(".cubin"):
            raise
        sass = _run([nvdisasm or _tool("nvdisasm", None), "-c", path])
        sass = re.sub(r"\.text\.(\S+):", r"Function : \1", sass)
    for image, text in split_images(sass, default):
        parse_sass(text, kernels, image)
        for name, insns in parse_functions(text).items():
            if (image, name) in kernels:
                kernels[(image, name)].loops = key_loops(insns)
    for image, text in split_images(_run([cuobjdump, "-elf", path]), default):
        parse_elf(text, kernels, image)
    return [k for k in kernels.values() if k.regs is not None or k.families]


def short_name(demangled: str) -> str:
    """Drops the return type and the parameter list of a demangled signature."""
    s = demangled
    if s.endswith(")"):
        depth = 0
        for i in range(len(s) - 1, -1, -1):
            depth += {")": 1, "(": -1}.get(s[i], 0)
            if depth == 0:
                s = s[:i]
                break
    return s[5:] if s.startswith("void ") else s


def markdown(kernels: list[Kernel], short: bool) -> str:
    names = demangle([k.name for k in kernels])
    label = {k.name: (short_name(names[k.name]) if short else names[k.name]) for k in kernels}
    out = [
        "| image | kernel | regs | local st/ld (B) | static smem (B) | dynamic smem | local (B) | stack (B) "
        "| barriers reserved | max threads |",
        "|---|---|---:|---:|---:|---|---:|---:|---:|---|",
    ]
    for k in kernels:
        out.append(
            f"| {k.image} | `{label[k.name]}` | {k.regs} | {k.spill_store_bytes}/{k.spill_load_bytes} | {k.static_smem} "
            f"| {k.dynamic_smem} | {k.local} | {k.stack} | {k.num_barriers if k.num_barriers is not None else '-'} "
            f"| {k.max_threads or '-'} |"
        )
    cols = [f for f, _ in FAMILIES if any(k.families[f] for k in kernels)]
    out += ["", "| image | kernel | " + " | ".join(cols) + " |", "|---|---|" + "---:|" * len(cols)]
    for k in kernels:
        out.append(f"| {k.image} | `{label[k.name]}` | " + " | ".join(str(k.families[c]) for c in cols) + " |")
    looped = [k for k in kernels if k.loops]
    if looped:
        out += [
            "",
            "| image | kernel | regs | local st/ld (B) | key loop | warpgroup MMAs per iteration "
            "| instructions per iteration |",
            "|---|---|---:|---:|---|---|---:|",
        ]
        for k in looped:
            for lp in k.loops:
                mmas = ", ".join(f"{n} × {shape}" for shape, n in sorted(lp.hgmma_shapes.items()))
                out.append(
                    f"| {k.image} | `{label[k.name]}` | {k.regs} | {k.spill_store_bytes}/{k.spill_load_bytes} "
                    f"| {lp.start:#06x}-{lp.end:#06x} | {mmas} | {len(lp.body)} |"
                )
    barred = [k for k in kernels if k.barriers]
    if barred:
        out += ["", "| image | kernel | barrier instructions (count) |", "|---|---|---|"]
        for k in barred:
            cell = ", ".join(f"`{b}` ({n})" for b, n in sorted(k.barriers.items()))
            out.append(f"| {k.image} | `{label[k.name]}` | {cell} |")
    return "\n".join(out)


# The generated block of a document: everything between these two lines is
# rewritten by --write and compared by --check.
BEGIN = "<!-- kernel-report begin: generated by `make docs-tables`, do not edit -->"
END = "<!-- kernel-report end -->"


def sorted_kernels(kernels: list[Kernel]) -> list[Kernel]:
    """The kernels in a fixed order (image, then demangled name), so that the
    tables do not depend on the order the linker placed the images in."""
    names = demangle([k.name for k in kernels])
    return sorted(kernels, key=lambda k: (k.image, names[k.name]))


def replace_block(doc: str, tables: str) -> str:
    """`doc` with the text between its BEGIN and END lines replaced by `tables`."""
    if doc.count(BEGIN) != 1 or doc.count(END) != 1 or doc.index(BEGIN) > doc.index(END):
        raise ValueError(f"expected one block between {BEGIN!r} and {END!r}")
    head, rest = doc.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    return f"{head}{BEGIN}\n{tables}\n{END}{tail}"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("binary", help="shared object, executable, fatbin or cubin")
    ap.add_argument("--cuobjdump")
    ap.add_argument("--nvdisasm")
    ap.add_argument("--full-names", action="store_true", help="print demangled names with parameters")
    mode = ap.add_mutually_exclusive_group()
    mode.add_argument("--write", metavar="DOC", help=f"rewrite the block of DOC between {BEGIN!r} and {END!r}")
    mode.add_argument("--check", metavar="DOC", help="exit 1 if that block of DOC differs from the report")
    args = ap.parse_args()
    if not os.path.exists(args.binary):
        sys.exit(f"kernel_report: {args.binary}: no such file")
    kernels = collect(args.binary, _tool("cuobjdump", args.cuobjdump), args.nvdisasm)
    if not kernels:
        sys.exit(f"kernel_report: no kernels found in {args.binary}")
    tables = markdown(sorted_kernels(kernels), short=not args.full_names)
    doc_path = args.write or args.check
    if not doc_path:
        print(tables)
        return 0
    doc = Path(doc_path).read_text()
    try:
        updated = replace_block(doc, tables)
    except ValueError as e:
        sys.exit(f"kernel_report: {doc_path}: {e}")
    if args.check:
        if updated != doc:
            print(f"kernel_report: {doc_path}: the kernel tables differ from the build; run make docs-tables")
            return 1
        return 0
    if updated != doc:
        Path(doc_path).write_text(updated)
    return 0


if __name__ == "__main__":
    sys.exit(main())
