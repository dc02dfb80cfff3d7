"""The sm90 build's PTX run by the emulator's PTX executor
(VELMAR_EMULATED_ISA=ptx) against the host-compiled twin: the metadata
kernel over a table of batches (worked examples, empty and long sequences,
many SM parts, random batches) bit for bit; decode attention over both caches
on a thinning of the end-to-end tables, and the tables of sparse decode, the
per-tile cache, merge_attention_states and append_kv_cache, bit for bit
except at most one unit in the last place of an output element or an LSE,
and bit for bit under the diagnostic switches of CUDA's expf and logf (the
combine's and the merge's, which are not glibc's); and the metadata test file
and the combine kernel's C++ table under the switch, with every check on."""

from __future__ import annotations

import json
import os
import re
import random
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
import torch

import velmar
from conftest import ROOT, run_python

PTX_DIR = ROOT / "python" / "velmar" / "_backends" / "sm90" / "ptx"
# The C++ tests of the build the suite runs on (the sanitized one under
# VELMAR_EMULATED_BUILD=sanitize, whose fibers are annotated for ASan).
CPP_TESTS = ROOT / "build" / ("emulated-sanitize" if os.environ.get("VELMAR_EMULATED_BUILD") == "sanitize"
                              else "emulated") / "velmar_cpp_tests"

pytestmark = pytest.mark.skipif(
    not (PTX_DIR / "flash_fwd_mla_metadata.ptx").exists(),
    reason="no PTX of the sm90 build (the sm90 flavour of `make build` writes it)",
)

_rng = random.Random(17)
CASES = [
    ([100, 1000, 10], 1, 33),
    ([5000, 5000], 1, 44),
    ([64], 1, 44),
    ([0, 0, 0], 1, 66),
    ([1], 128, 1),
    ([65536] * 7 + [1], 64, 2),
    ([_rng.randrange(0, 20000) for _ in range(300)], 1, 1),
    ([_rng.randrange(0, 200) for _ in range(4000)], 16, 8),
]

SCRIPT = textwrap.dedent(
    """
    import json, torch, velmar
    out = []
    for seqlens, hpk, hk in json.loads({cases!r}):
        tsm, ns = velmar.ops.get_mla_metadata(torch.tensor(seqlens, dtype=torch.int32), hpk, hk)
        # Columns 5.. of a row are not the kernel's (left as allocated).
        out.append([tsm[:, :5].tolist(), ns.tolist()])
    print(json.dumps([velmar.emulated_isa, out]))
    """
)


def _run(isa: str) -> tuple[str, list]:
    code = SCRIPT.format(cases=json.dumps(CASES))
    res = run_python(code, env={"VELMAR_EMULATED_ISA": isa, "VELMAR_EMULATED_CHECKS": "all"})
    assert res.returncode == 0, res.stderr
    isa_seen, out = json.loads(res.stdout.strip().splitlines()[-1])
    return isa_seen, out


def test_metadata_table_matches_the_host_twin_bit_for_bit():
    host_isa, host = _run("host")
    ptx_isa, ptx = _run("ptx")
    assert (host_isa, ptx_isa) == ("host", "ptx")
    for case, h, p in zip(CASES, host, ptx):
        assert h == p, f"seqlens of length {len(case[0])}, heads {case[1:]}"


def test_unknown_isa_is_refused_at_import():
    res = run_python("import velmar", env={"VELMAR_EMULATED_ISA": "sass"})
    assert res.returncode != 0
    assert "VELMAR_EMULATED_ISA must be 'host' or 'ptx', got 'sass'" in res.stderr


def _pytest_under_the_executor(args: list[str], timeout: float) -> subprocess.CompletedProcess:
    env = dict(os.environ, VELMAR_EMULATED_ISA="ptx", VELMAR_EMULATED_CHECKS="all")
    return subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *args],
                          capture_output=True, text=True, env=env, cwd=ROOT, timeout=timeout)


def _every(n: int, files: list[str]) -> list[str]:
    """Every n-th test id of the files (an even thinning of their tables)."""
    res = subprocess.run([sys.executable, "-m", "pytest", "-q", "--collect-only", "-p", "no:cacheprovider", *files],
                         capture_output=True, text=True, cwd=ROOT, timeout=300)
    ids = [line for line in res.stdout.splitlines() if "::" in line]
    assert ids, res.stdout + res.stderr
    return ids[::n]


# The end-to-end files under the executor with their own checks (against the
# float64 reference, the device assertions' texts): the metadata file whole;
# every third case of the attention tables of both caches and every second
# bad-input row (the whole files pass too, in about 250 s and 100 s).
@pytest.mark.parametrize("files,every", [
    (["tests/py/test_metadata.py"], 1),
    (["tests/py/test_attention.py", "tests/py/test_attention_per_tensor_e4m3.py"], 3),
    (["tests/py/test_bad_inputs.py"], 2),
], ids=["metadata", "attention-both-caches", "bad-inputs"])
def test_end_to_end_files_under_the_executor(files, every):
    if every > 1 and os.environ.get("VELMAR_EMULATED_BUILD") == "sanitize":
        pytest.skip("CI budget: the sanitized run covers the executor through the other rows and the C++ tables")
    ids = files if every == 1 else _every(every, files)
    res = _pytest_under_the_executor(ids, timeout=1200)
    assert res.returncode == 0, res.stdout[-4000:] + res.stderr[-2000:]
    assert " passed" in res.stdout and "failed" not in res.stdout



def _ordered(bits: torch.Tensor, width: int) -> torch.Tensor:
    """Float bit patterns of `width` bits as integers ordered like their
    values (-0 and +0 both 0), so that a difference counts units in the last
    place across signs."""
    b = bits.long() & ((1 << width) - 1)
    magnitude = b & ((1 << (width - 1)) - 1)
    return torch.where(b >> (width - 1) == 1, -magnitude, magnitude)


def _ulps(host: torch.Tensor, ptx: torch.Tensor) -> int:
    """The largest difference in units in the last place of two tensors of
    one float or integer dtype (exact comparison of the bytes for integers,
    e4m3 codes and pools of bytes)."""
    assert host.dtype == ptx.dtype and host.shape == ptx.shape
    if host.dtype in (torch.float32, torch.bfloat16, torch.float16):
        view = torch.int32 if host.dtype == torch.float32 else torch.int16
        a, b = host.contiguous().view(view), ptx.contiguous().view(view)
        if torch.equal(a, b):
            return 0
        width = 32 if view == torch.int32 else 16
        both_nan = host.isnan() & ptx.isnan()
        d = (_ordered(a, width) - _ordered(b, width)).abs()
        return int(torch.where(both_nan, 0, d).max()) if (d > 0).any() else 0
    same = torch.equal(host.contiguous().view(torch.uint8), ptx.contiguous().view(torch.uint8))
    return 0 if same else 1 << 30


def _captured_run(isa: str, ids: list[str], path: Path, diagnose: str | None = None) -> dict:
    env = dict(os.environ, VELMAR_EMULATED_ISA=isa, VELMAR_EMULATED_CHECKS="all", VELMAR_CAPTURE=str(path),
               PYTHONPATH=os.pathsep.join([str(ROOT / "tests" / "py"), os.environ.get("PYTHONPATH", "")]))
    if diagnose is not None:
        env["VELMAR_PTX_DIAGNOSE"] = diagnose
    res = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "ptx_capture", *ids],
                         capture_output=True, text=True, env=env, cwd=ROOT, timeout=1800)
    assert res.returncode == 0, res.stdout[-4000:] + res.stderr[-2000:]
    assert " passed" in res.stdout and "failed" not in res.stdout
    saved = torch.load(path)
    assert saved["isa"] == isa
    return saved["records"]


def _differences(host: dict, ptx: dict) -> dict[str, int]:
    """Per recorded call with any difference, its largest one in ulps."""
    assert host.keys() == ptx.keys(), sorted(host.keys() ^ ptx.keys())
    out = {}
    for key in host:
        assert len(host[key]) == len(ptx[key]), key
        worst = max((_ulps(h, p) for h, p in zip(host[key], ptx[key])), default=0)
        if worst:
            out[key] = worst
    return out


# The tables of the operators beside the dense attention, whatever cases and
# kernel instances they hold: sparse decode over the 16-bit and per-tile
# caches, dense decode over the per-tile cache, merge_attention_states and
# append_kv_cache. Each runs under the capture plugin on the host twin, on the
# executor, and on the executor with the diagnostic switches of CUDA's expf
# and logf, every check on (and the tests' own checks against the float64
# reference); every value an operator returned (every cache append wrote) is
# compared. Appends agree bit for bit; the rest to at most one unit in the
# last place, and the tests with a difference bit for bit when run again
# under the switches: each difference comes from CUDA's expf or logf (the
# combine's and the merge's), none from any other opcode. CI budget: every
# third test of each group (every second sparse test and the whole merge and
# append files pass too, in 163 s and 209 s for the three runs).
OPERATOR_TABLES = [
    (["tests/py/test_sparse_decode.py"], 3),
    (["tests/py/test_merge_attention_states.py", "tests/py/test_append_kv_cache.py"], 3),
]
LIBM_SWITCHES = "host-expf,host-logf"


@pytest.mark.parametrize("files,every", OPERATOR_TABLES, ids=["sparse-and-per-tile", "merge-and-append"])
def test_operator_tables_under_the_executor_match_the_host_twin(tmp_path, files, every):
    if os.environ.get("VELMAR_EMULATED_BUILD") == "sanitize":
        pytest.skip("CI budget: the sanitized run covers the executor through the other rows and the C++ tables")
    ids = _every(every, files)
    host = _captured_run("host", ids, tmp_path / "host.pt")
    ptx = _captured_run("ptx", ids, tmp_path / "ptx.pt")
    assert any(k.endswith(("#sparse_decode_attention", "#merge_attention_states", "#append_kv_cache"))
               for k in host), sorted(host)
    diff = _differences(host, ptx)
    appends = [k for k in diff if k.endswith("#append_kv_cache")]
    assert not appends, f"append_kv_cache differs from the host twin: {appends}"
    assert all(v <= 1 for v in diff.values()), f"differences beyond one ulp: {diff}"
    # The tests with a difference again, under the switches: none may be left.
    differing = sorted({key.rsplit("#", 1)[0] for key in diff})
    if differing:
        switched = _captured_run("ptx", differing, tmp_path / "switched.pt", diagnose=LIBM_SWITCHES)
        retraced = {key: records for key, records in host.items() if key.rsplit("#", 1)[0] in differing}
        assert _differences(retraced, switched) == {}, f"differences left under {LIBM_SWITCHES} (of {sorted(diff)})"

@pytest.mark.skipif(not CPP_TESTS.exists(), reason="C++ tests not built")
def test_combine_kernel_table_under_the_executor():
    env = dict(os.environ, VELMAR_EMULATED_ISA="ptx", VELMAR_EMULATED_CHECKS="all")
    res = subprocess.run([str(CPP_TESTS), "--gtest_filter=Combine.*", "--gtest_brief=1"],
                         capture_output=True, text=True, env=env, timeout=600)
    assert res.returncode == 0, res.stdout[-4000:] + res.stderr[-2000:]
    ran = re.search(r"\[==========\] (\d+) tests? from .* ran", res.stdout)
    assert ran and int(ran.group(1)) >= 8, res.stdout
    assert f"[  PASSED  ] {ran.group(1)} test" in res.stdout, res.stdout  # every one ran and passed, none skipped


ATTENTION = ["bf16-borders", "fp16-empty-causal", "bf16-ngroups128", "fp16-many-pieces-causal",
             "bf16-over32-pieces", "bf16-nan-query-rows"]
E4M3 = ["bf16-borders-scale0.0625", "fp16-many-pieces-causal-scale0.0625", "bf16-causal-4tokens-scale8"]

ATTENTION_SCRIPT = textwrap.dedent(
    """
    import json, sys, torch, velmar
    sys.path.insert(0, {tests!r})
    import test_attention as t, test_attention_per_tensor_e4m3 as f
    res = []
    for cid in {cases!r}:
        c = t.CASE_BY_ID[cid]
        q, k, bt, sl = t.make_inputs(c)
        tsm, ns = velmar.ops.get_mla_metadata(sl, c.s_q * c.h_q // c.h_k, c.h_k)
        o, l = velmar.ops.mha_fwd_kvcache_mla(q, k, k[..., :t.HEAD_DIM_V], t.HEAD_DIM_V, sl, bt, t.SCALE, c.causal,
                                              tsm, ns, 0)
        res.append([o.view(torch.int16).flatten().tolist(), l.view(torch.int32).flatten().tolist()])
    for cid in {per_tensor_e4m3!r}:
        fc = f.CASE_BY_ID[cid]
        c = fc.case
        q, codes, bt, sl, s = f.make_inputs(fc)
        tsm, ns = velmar.ops.get_mla_metadata(sl, c.s_q * c.h_q // c.h_k, c.h_k)
        o, l = torch.ops.velmar.mha_fwd_kvcache_mla_per_tensor_e4m3(q, codes, sl, bt, t.SCALE, c.causal, tsm, ns, s)
        res.append([o.view(torch.int16).flatten().tolist(), l.view(torch.int32).flatten().tolist()])
    print(json.dumps([velmar.emulated_isa, res]))
    """
)


def test_attention_of_both_caches_matches_the_host_twin():
    code = ATTENTION_SCRIPT.format(tests=str(ROOT / "tests" / "py"), cases=ATTENTION, per_tensor_e4m3=E4M3)
    runs = {}
    for name, isa, switches in (("host", "host", ""), ("ptx", "ptx", ""), ("switched", "ptx", LIBM_SWITCHES)):
        res = run_python(code, env={"VELMAR_EMULATED_ISA": isa, "VELMAR_EMULATED_CHECKS": "all",
                                    "VELMAR_PTX_DIAGNOSE": switches}, timeout=900)
        assert res.returncode == 0, res.stderr[-4000:]
        seen, runs[name] = json.loads(res.stdout.strip().splitlines()[-1])
        assert seen == isa
    for cid, (ho, hl), (po, pl), switched in zip(ATTENTION + E4M3, runs["host"], runs["ptx"], runs["switched"]):
        ho, po, hl, pl = (torch.tensor(x) for x in (ho, po, hl, pl))
        # Bit patterns of finite values of one sign order like the values: a
        # difference of one is one unit in the last place.
        assert (ho - po).abs().max().item() <= 1, f"{cid}: output differs by more than one ulp"
        assert (hl.long() - pl.long()).abs().max().item() <= 1, f"{cid}: LSE differs by more than one ulp"
        assert (ho != po).float().mean().item() < 1e-3, f"{cid}: more than one output in a thousand differs"
        # Under the switches of CUDA's expf and logf (the combine's) no bit differs.
        assert switched == [ho.tolist(), hl.tolist()], f"{cid}: differs from the host twin under {LIBM_SWITCHES}"


# Faults of the sm90 side that only the executor sees, each made by a scratch
# edit of the shipped PTX (a copy, through VELMAR_PTX_DIR): file, pattern,
# replacement, the case run, and what the failing run must say.
SCRATCH_EDITS = [
    ("wgmma-descriptor-swizzle", "flash_fwd_mla_bf16_sm90.ptx", r"\b4611686293305294848\b", str(0x8000004000000000),
     "bf16", "layout type 2 is not modelled"),
    ("accumulator-read-in-flight", "flash_fwd_mla_bf16_sm90.ptx",
     r"(wgmma\.mma_async\.sync\.aligned\.m64n64k16\.f32\.bf16\.bf16 \{(%f\d+),[^\n]*\n)", r"\1mov.f32 \2, \2;\n",
     "bf16", "reads a register of a warpgroup MMA in flight"),
    ("bar-arrive-count", "flash_fwd_mla_bf16_sm90.ptx", r"bar\.arrive (%r\d+), (%r\d+);", r"bar.arrive \1, 32;",
     "bf16", "warps disagree on the thread count of named barrier"),
    ("e4m3-halves-swapped", "flash_fwd_mla_per_tensor_e4m3_bf16_sm90.ptx", r"prmt\.b32 z0, (%r\d+), 0, 0x9180;",
     r"prmt.b32 z0, \1, 0, 0x8091;", "per_tensor_e4m3", "output error"),
    ("stmatrix-address", "flash_fwd_mla_bf16_sm90.ptx",
     r"stmatrix\.sync\.aligned\.x4\.m8n8\.shared\.b16 \[(%r\d+)\]", r"stmatrix.sync.aligned.x4.m8n8.shared.b16 [\1+16]",
     "bf16", "output error"),
]

SCRATCH_SCRIPT = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, {tests!r})
    import test_attention as t, test_attention_per_tensor_e4m3 as f
    if {kind!r} == "per_tensor_e4m3":
        f.run_case(f.CASE_BY_ID["bf16-borders-scale0.0625"])
    else:
        t.run_case(t.CASE_BY_ID["bf16-borders"])
    print("ran clean")
    """
)


@pytest.mark.parametrize("name,file,pattern,repl,kind,message", SCRATCH_EDITS, ids=[e[0] for e in SCRATCH_EDITS])
def test_scratch_edit_of_the_sm90_side_fails(tmp_path, name, file, pattern, repl, kind, message):
    import re

    for p in PTX_DIR.glob("*.ptx"):
        text = p.read_text()
        if p.name == file:
            text, n = re.subn(pattern, repl, text)
            assert n > 0, f"{name}: the pattern no longer matches {file}"
        (tmp_path / p.name).write_text(text)
    code = SCRATCH_SCRIPT.format(tests=str(ROOT / "tests" / "py"), kind=kind)
    res = run_python(code, env={"VELMAR_EMULATED_ISA": "ptx", "VELMAR_PTX_DIR": str(tmp_path),
                                "VELMAR_EMULATED_CHECKS": "all"})
    assert "ran clean" not in res.stdout, f"{name}: the edited PTX ran clean"
    assert message in res.stdout + res.stderr, (res.stdout + res.stderr)[-3000:]
