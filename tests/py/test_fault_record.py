"""The device-fault record belongs to the call: a failed check of the attention
kernel is reported by the combine kernel of the same call, through the
record the call passes in its parameter record, and by no other call.

On the emulated device: two calls from two threads, one bad and one good. On
the sm90 build (read, not run): the combine kernels live in one image of
their own, every attention launcher calls that image's launcher under the
host's Release and Debug flags, and the attention kernels and the combine
kernels reach the record through the same kernel parameter (no device global
holds it). The host flags leave the device images alone (Debug adds -g, host
debug information), so the images read from the Release module stand for
both."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from conftest import run_python

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
import kernel_report as kr  # noqa: E402

# Two threads: "good" makes three calls over valid inputs and compares each
# result with the one computed before the threads start; "bad" makes one call
# whose block table names a page beyond the cache. Each call prints its
# outcome. Where a failed launch raises, the threads are released together;
# where the launcher ends the process (exit from a library thread while
# another thread runs in the library is undefined), the bad call starts after
# the good ones. The assertions hold for both.
THREADS = textwrap.dedent(
    """
    import os, threading, torch, velmar
    concurrent = CONCURRENT
    ops = velmar.ops
    gen = torch.Generator().manual_seed(0)
    lens = torch.tensor([100, 37], dtype=torch.int32)
    q = torch.randn(2, 1, 16, 576, generator=gen).to(torch.bfloat16)
    kc = torch.randn(4, 64, 1, 576, generator=gen)
    if CACHE == "e4m3":
        kc = (kc * 8).to(torch.float8_e4m3fn)
        scale = torch.tensor([0.125])
        call = lambda bt: torch.ops.velmar.mha_fwd_kvcache_mla_per_tensor_e4m3(q, kc, lens, bt, 0.04, False, tsm, ns, scale)
    else:
        kc = kc.to(torch.bfloat16)
        call = lambda bt: ops.mha_fwd_kvcache_mla(q, kc, kc[..., :512], 512, lens, bt, 0.04, False, tsm, ns, 0)
    tsm, ns = ops.get_mla_metadata(lens, 16, 1)
    good_bt = torch.tensor([[0, 1], [2, 3]], dtype=torch.int32)
    bad_bt = torch.tensor([[0, 9], [2, 3]], dtype=torch.int32)  # page 9 of a 4-page cache
    ref_out, ref_lse = call(good_bt)
    start = threading.Barrier(2)
    printing = threading.Lock()
    good_done = threading.Event()

    def run(name, bt, calls):
        start.wait()
        if name == "bad" and not concurrent:
            good_done.wait()
        for _ in range(calls):
            try:
                out, lse = call(bt)
                outcome = "right" if torch.equal(out, ref_out) and torch.equal(lse, ref_lse) else "wrong"
            except Exception as e:
                outcome = "raised " + (str(e).splitlines() or [""])[0]
            # One write per whole line: the device's printf (another thread)
            # writes its lines to the same file, and print() writes each of its
            # words apart when Python runs unbuffered (PYTHONUNBUFFERED).
            with printing:
                os.write(1, f"{name} {outcome}\\n".encode())
        good_done.set()

    threads = [threading.Thread(target=run, args=("good", good_bt, 3)),
               threading.Thread(target=run, args=("bad", bad_bt, 1))]
    for t in threads: t.start()
    for t in threads: t.join()
    print("finished", flush=True)
    """
)


@pytest.fixture(scope="module")
def launch_failure_raises() -> bool:
    """Whether a call whose launch fails raises in the caller (True) or the
    launcher ends the process (False)."""
    result = run_python(textwrap.dedent(
        """
        import torch, velmar
        lens = torch.tensor([10], dtype=torch.int32)
        kc = torch.zeros(1, 64, 1, 576, dtype=torch.bfloat16)
        tsm, ns = velmar.ops.get_mla_metadata(lens, 16, 1)
        try:
            velmar.ops.mha_fwd_kvcache_mla(torch.zeros(1, 1, 16, 576, dtype=torch.bfloat16), kc, kc[..., :512], 512,
                                           lens, torch.tensor([[5]], dtype=torch.int32), 0.04, False, tsm, ns, 0)
        except Exception:
            print("raised", flush=True)
        """), env={"VELMAR_EMULATED_SM_COUNT": "4"})
    assert "Assertion failed" in result.stdout, (result.stdout, result.stderr)
    return "raised" in result.stdout


@pytest.mark.parametrize("cache", ["bf16", "e4m3"])
def test_a_fault_is_reported_by_its_own_call(cache, launch_failure_raises):
    code = THREADS.replace("CACHE", repr(cache)).replace("CONCURRENT", str(launch_failure_raises))
    result = run_python(code, env={"VELMAR_EMULATED_SM_COUNT": "4"})
    lines = result.stdout.splitlines()
    # The bad call's check, printed by its combine kernel.
    faults = {line for line in lines if line.startswith("Assertion failed")}
    assert len(faults) == 1, result.stdout
    assert re.fullmatch(r"Assertion failed \(.*tile_loads\.h:\d+\): page_index_in_cache", faults.pop())
    outcomes = [line.split(" ", 1) for line in lines if line.startswith(("good ", "bad "))]
    bad = [o for name, o in outcomes if name == "bad"]
    good = [o for name, o in outcomes if name == "good"]
    assert all(o.startswith("raised") for o in bad), result.stdout
    # The good call's results are right; if it fails at all (a device that
    # stays failed after the bad call), it is not with the bad call's fault.
    assert all(o == "right" or (o.startswith("raised") and "page_index_in_cache" not in o) for o in good), (
        result.stdout)
    if result.returncode == 0:
        assert bad and len(good) == 3 and lines[-1] == "finished", result.stdout
    else:
        # The launcher ended the process on the bad call's failed launch,
        # after the three good calls.
        assert not launch_failure_raises and len(good) == 3, result.stdout
        assert "bad right" not in result.stdout and "finished" not in lines, result.stdout
        assert re.search(r"CUDA error \(.*\): unspecified launch failure", result.stderr), result.stderr


# ---- the sm90 build ----------------------------------------------------------

BUILD = ROOT / "build/sm90/CMakeFiles/velmar_sm90.dir/velmar"
COMBINE_FILE = "flash_fwd_mla_combine_sm90"
ELEMENT_OF = {"flash_fwd_mla_bf16_sm90": "bfloat16_t", "flash_fwd_mla_fp16_sm90": "half_t",
              "flash_fwd_mla_per_tensor_e4m3_bf16_sm90": "bfloat16_t", "flash_fwd_mla_per_tensor_e4m3_fp16_sm90": "half_t",
              "flash_fwd_mla_small_pages_bf16_sm90": "bfloat16_t", "flash_fwd_mla_small_pages_fp16_sm90": "half_t",
              "flash_fwd_mla_small_pages_per_tensor_e4m3_bf16_sm90": "bfloat16_t",
              "flash_fwd_mla_small_pages_per_tensor_e4m3_fp16_sm90": "half_t",
              "flash_fwd_mla_small_pages_per_tile_e4m3_bf16_sm90": "bfloat16_t"}
ATTENTION_FILES = list(ELEMENT_OF)


def _module() -> Path:
    found = sorted((ROOT / "python/velmar/_backends/sm90").glob("_velmar_*.so"))
    assert found, "the sm90 module is not built"
    return found[0]


def _images(binary: Path) -> dict[str, dict[str, list[kr.Insn]]]:
    """Functions of each device image of `binary`, by image name."""
    sass = kr._run([kr._tool("cuobjdump", None), "-sass", str(binary)])
    names = re.findall(r"ELF file\s+\d+: (\S+)\.sm_90a\.cubin",
                       kr._run([kr._tool("cuobjdump", None), "--list-elf", str(binary)]))
    bodies = sass.split("Fatbin elf code:")[1:]
    assert len(bodies) == len(names)
    return {name: kr.parse_functions(body) for name, body in zip(names, bodies)}


def _param_source(insns: list[kr.Insn], k: int, reg: str) -> str | None:
    """The constant-bank word the 64-bit address in `reg` (and the register
    after it) was loaded from before instruction k, following register
    moves (LDC.64, or ULDC.64 into a uniform pair then moved), or None."""
    for j in range(k - 1, -1, -1):
        insn = insns[j]
        if not insn.operands or insn.operands[0].split(".")[0] != reg:
            continue
        src = insn.operands[-1].split(".")[0]
        if insn.opcode in ("LDC.64", "ULDC.64"):
            m = re.fullmatch(r"c\[(0x[0-9a-f]+)\]\[(0x[0-9a-f]+)\]", insn.operands[1])
            return f"c[{m.group(1)}][{m.group(2)}]" if m else None
        if insn.opcode == "MOV" or (insn.opcode in ("IMAD.U32", "IMAD.MOV.U32") and insn.operands[1:3] == ["RZ", "RZ"]):
            return _param_source(insns, j, src) if re.fullmatch(r"U?R\d+", src) else None
        return None
    return None


def _address_register(insn: kr.Insn) -> str:
    """The register of an access's address operand ([R2], desc[UR4][R2.64+0x8])."""
    return next(m.group(1) for o in insn.operands if (m := re.match(r"(?:desc\[\w+\])?\[(R\d+)", o)))


def _record_words(insns: list[kr.Insn], opcode: str) -> set[str]:
    """Constant-bank words holding the address of each `opcode` access."""
    words = set()
    for k, insn in enumerate(insns):
        if insn.opcode.startswith(opcode):
            words.add(_param_source(insns, k, _address_register(insn)))
    return words


@pytest.mark.sm90_sass
def test_combine_kernels_live_in_one_image_and_share_the_attention_record():
    images = _images(_module())
    combine = {n: f for image, fs in images.items() for n, f in fs.items() if "combine_kernel" in n}
    # One instance per element type and split bound, all in the combine image.
    assert len(combine) == 10 and set(combine) == set(images[COMBINE_FILE])
    for name in ATTENTION_FILES:
        kernels = images[name]
        assert len(kernels) == 2 and all("flash_fwd_splitkv_mla" in n and "combine" not in n for n in kernels)
    # Every failed check of an attention kernel claims the record with a
    # compare-and-swap at the address in one kernel parameter, and every
    # combine kernel first loads the claim word at that same parameter.
    attention_words = set()
    for name in ATTENTION_FILES:
        for insns in images[name].values():
            words = _record_words(insns, "ATOMG.E.CAS")
            assert words, "no fault record claim"
            attention_words |= words
    assert len(attention_words) == 1
    word = attention_words.pop()
    bank, offset = re.fullmatch(r"c\[(0x[0-9a-f]+)\]\[(0x[0-9a-f]+)\]", word).groups()
    # Bank 0 from 0x210 holds the kernel parameters (bank 4: global addresses).
    assert int(bank, 16) == 0 and int(offset, 16) >= 0x210, word
    for insns in combine.values():
        first_load = next(k for k, i in enumerate(insns) if i.opcode.startswith("LDG"))
        assert _param_source(insns, first_load, _address_register(insns[first_load])) == word
    # No image keeps a fault message in a device variable of its own.
    elf = kr._run([kr._tool("cuobjdump", None), "-elf", str(_module())])
    assert not re.search(r"OBJECT .*fault", elf)


def _cmake_cache(name: str) -> str:
    m = re.search(rf"^{name}:\w+=(.*)$", (ROOT / "build/sm90/CMakeCache.txt").read_text(), re.M)
    assert m, name
    return m.group(1)


def _host_objects(build_type: str, out_dir: Path) -> dict[str, Path]:
    """The host side of the five instantiation files, compiled with the
    module's nvcc command but the host flags of `build_type`: nvcc's own
    steps (host preprocessing, cudafe++, the host compiler) from its dry run,
    without the device compilation. The device stubs are left out (an empty
    stub file), so the kernels' host functions stay in the objects."""
    flags = dict(re.findall(r"^(CUDA_\w+) = (.*)$", (BUILD.parent / "flags.make").read_text(), re.M))
    release = _cmake_cache("CMAKE_CUDA_FLAGS_RELEASE")
    assert flags["CUDA_FLAGS"].startswith(release + " "), flags["CUDA_FLAGS"]
    type_flags = _cmake_cache(f"CMAKE_CUDA_FLAGS_{build_type.upper()}")
    module_flags = type_flags + flags["CUDA_FLAGS"][len(release):]
    nvcc = _cmake_cache("CMAKE_CUDA_COMPILER")
    includes = flags["CUDA_INCLUDES"].replace("--options-file ", f"--options-file {ROOT / 'build/sm90'}/")

    def compile_host(name: str) -> Path:
        work = out_dir / name
        work.mkdir()
        obj = work / f"{name}.o"
        command = (f"{nvcc} {flags['CUDA_DEFINES']} {includes} {module_flags} -x cu -c "
                   f"{ROOT / 'velmar' / name}.cu -o {obj} --keep --keep-dir {work} --dryrun")
        steps = subprocess.run(command, shell=True, capture_output=True, text=True, check=True).stderr
        env = dict(os.environ)
        ran = []
        for line in steps.splitlines():
            step = line.removeprefix("#$ ")
            if (m := re.fullmatch(r"(\w+)=(.*)", step)):
                env[m.group(1)] = os.path.expandvars(m.group(2).strip().strip('"'))
                continue
            host_preprocess = re.match(r"\S*g(cc|\+\+) ", step) and " -E " in step and "-D__CUDA_ARCH__=" not in step
            host_compile = re.match(r"\S*g(cc|\+\+) ", step) and " -c " in step
            if step.startswith("cudafe++ "):
                stub = re.search(r'--stub_file_name "([^"]+)"', step).group(1)
                ran.append("cudafe++")
            elif host_compile:
                (work / stub).write_text("")  # the stub cudafe++'s output includes
                ran.append("compile")
            elif host_preprocess:
                ran.append("preprocess")
            else:
                continue  # cicc, ptxas, fatbinary: the device side
            subprocess.run(step, shell=True, env=env, cwd=work, check=True, capture_output=True)
        assert ran == ["preprocess", "cudafe++", "compile"], ran
        return obj

    names = ATTENTION_FILES + [COMBINE_FILE]
    with ThreadPoolExecutor(max_workers=2) as pool:
        return dict(zip(names, pool.map(compile_host, names)))


def _combine_symbols(obj: Path) -> tuple[dict[str, str], dict[str, str]]:
    """The combine launchers of `obj` by element type and the combine
    kernels' host functions by instance, each with its nm symbol type
    (U undefined, W weak, t/T defined)."""
    text = subprocess.run(["nm", "-C", str(obj)], capture_output=True, text=True, check=True).stdout
    launchers, kernels = {}, {}
    for line in text.splitlines():
        if (m := re.match(r"\s*(?:[0-9a-f]+\s+)?([A-Za-z])\s+void run_flash_splitkv_combine<cutlass::(\w+)>\(", line)):
            launchers[m.group(2)] = m.group(1)
        if (m := re.match(r"\s*(?:[0-9a-f]+\s+)?([A-Za-z])\s+void flash::flash_fwd_splitkv_mla_combine_kernel<(.*?)>\(", line)):
            kernels[m.group(2)] = m.group(1)
    return launchers, kernels


def _callers(obj: Path, callee: str) -> set[str]:
    """The functions of `obj` (mangled names: at -O0 each template instance
    has a text section of its own) whose code refers to a symbol whose
    mangled name starts with `callee`."""
    text = subprocess.run(["readelf", "-rW", str(obj)], capture_output=True, text=True, check=True).stdout
    callers, section = set(), None
    for line in text.splitlines():
        if (m := re.match(r"Relocation section '\.rela\.text\.?(\S*)'", line)):
            section = m.group(1) or ".text"
        elif line.startswith("Relocation section"):
            section = None
        elif section and re.search(rf"\s{callee}\S*", line):
            callers.add(section)
    return callers


@pytest.fixture(scope="module")
def debug_host_objects(tmp_path_factory) -> dict[str, Path]:
    return _host_objects("Debug", tmp_path_factory.mktemp("debug_host"))


@pytest.mark.sm90_sass
@pytest.mark.parametrize("build_type", ["Release", "Debug"])
def test_each_attention_launcher_calls_the_one_combine_launcher(build_type, request):
    # The attention objects leave the combine launcher undefined (declared
    # extern) and hold no combine kernel of their own; the combine object
    # alone defines the launcher, once per element type, and the ten kernels
    # it launches. Release: the objects of the module. Debug (host -O0,
    # where the linker keeps any one copy of a weak launcher): the same
    # files' host side compiled with the module's command and Debug flags.
    objects = ({name: BUILD / f"{name}.cu.o" for name in ATTENTION_FILES + [COMBINE_FILE]}
               if build_type == "Release" else request.getfixturevalue("debug_host_objects"))
    for name in ATTENTION_FILES:
        launchers, kernels = _combine_symbols(objects[name])
        assert launchers == {ELEMENT_OF[name]: "U"} and not kernels, (build_type, name, launchers, kernels)
    launchers, kernels = _combine_symbols(objects[COMBINE_FILE])
    assert launchers == {"bfloat16_t": "W", "half_t": "W"}, (build_type, launchers)
    assert len(kernels) == 10 and set(kernels.values()) == {"t"}, (build_type, kernels)
    if build_type == "Debug":
        # Without inlining the calls stay visible: in every attention object
        # the one caller of the combine launcher is the shared launch
        # sequence, which hands the call's parameter record (and with it the
        # record's address) to the attention launch and to the combine.
        for name in ATTENTION_FILES:
            callers = _callers(objects[name], "_Z25run_flash_splitkv_combine")
            assert len(callers) == 1 and callers.pop().startswith("_Z24launch_splitkv_attention"), (name, callers)
            assert any(c.startswith("_Z24launch_splitkv_attention")
                       for c in _callers(objects[name], "_ZN6velmar8platform13launch_kernel")), name
    if build_type == "Release":
        text = subprocess.run(["nm", "-C", str(_module())], capture_output=True, text=True, check=True).stdout
        assert len(re.findall(r" [TW] void run_flash_splitkv_combine<", text)) == 2
