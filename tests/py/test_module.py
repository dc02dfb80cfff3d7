"""Both builds of the operator library: registration, schemas, dispatch keys,
and what the sm90 device images hold (checked without a GPU)."""

from __future__ import annotations

import importlib.util
import json
import re
import sys
from pathlib import Path

import pytest
import torch

from conftest import ROOT, run_python

NAMESPACE = "_velmar_ks7izefym4ha2"
SCHEMAS = {
    "get_mla_metadata": "get_mla_metadata(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]",
    "mha_fwd_kvcache_mla": "mha_fwd_kvcache_mla(Tensor! q, Tensor! kcache, Tensor! vcache_, int head_size_v, "
    "Tensor! seqlens_k, Tensor! block_table, float softmax_scale, bool is_causal_, "
    "Tensor! tile_scheduler_metadata, Tensor! num_splits, int unknown_param) -> Tensor[]",
}
BIN = ROOT / ".venv/lib/python3.11/site-packages/nvidia/cu13/bin"

REGISTRATION_PROBE = f"""
import json, torch, velmar
ns = "{NAMESPACE}"
out = {{"backend": velmar.backend,
        "attrs": [a for a in dir(velmar._module) if not a.startswith("__")],
        "schemas": {{}}, "keys": {{}}}}
for name, text in {SCHEMAS!r}.items():
    op = getattr(torch.ops._velmar_ks7izefym4ha2, name).default
    out["schemas"][name] = op._schema == torch._C.parse_schema(ns + "::" + text)
    out["keys"][name] = [k for k in ("CUDA", "CPU", "Meta")
                         if torch._C._dispatch_has_kernel_for_dispatch_key(ns + "::" + name, k)]
try:
    getattr(torch.ops._velmar_ks7izefym4ha2, "get_mla_metadata")(torch.zeros(2, dtype=torch.int32), 1, 1)
    out["cpu_call"] = "ran"
except NotImplementedError as e:
    out["cpu_call"] = "refused: " + str(e).splitlines()[0]
print(json.dumps(out))
"""


@pytest.mark.parametrize("backend,key", [("sm90", "CUDA"), ("emulated", "CPU")])
def test_registration(backend, key):
    result = run_python(REGISTRATION_PROBE, env={"VELMAR_BACKEND": backend})
    assert result.returncode == 0, result.stderr
    info = json.loads(result.stdout.strip().splitlines()[-1])
    assert info["backend"] == backend
    # The module object holds the build's constants and the host's formulas, on both backends alike.
    assert {"HEAD_SIZE", "METADATA_INTS", "MAX_BATCH_SIZE", "num_sm_parts", "decode_workspace_bytes",
            "device_sm_count"} <= set(info["attrs"])
    assert all(info["schemas"].values()), info["schemas"]
    # The library implements the device key; Meta comes from velmar's fake kernels.
    assert info["keys"] == {name: [key, "Meta"] for name in SCHEMAS}
    if backend == "sm90":
        assert info["cpu_call"].startswith("refused: Could not run '_velmar_ks7izefym4ha2::get_mla_metadata'")
    else:
        assert info["cpu_call"] == "ran"


def test_unknown_backend_is_refused():
    result = run_python("import velmar", env={"VELMAR_BACKEND": "tpu"})
    assert result.returncode != 0
    assert "VELMAR_BACKEND must be one of sm90, emulated, got 'tpu'" in result.stderr


def test_import_leaves_the_compiler_unloaded():
    # An engine importing velmar does not pay for torch's compiler stack; the
    # sm-count query still carries everything torch.compiler's
    # assume_constant_result would put on it.
    result = run_python(
        "import sys, torch, velmar\n"
        "print(sorted(m for m in ('torch._dynamo', 'torch._inductor') if m in sys.modules))\n"
        "f = torch.compiler.assume_constant_result(lambda device: 0)\n"
        "print(all(getattr(velmar._ops.device_sm_count, k, None) == v for k, v in vars(f).items()), vars(f))"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0] == "[]"
    assert result.stdout.splitlines()[1].startswith("True {'_dynamo_marked_constant': True}"), result.stdout


# The formulas the Python side writes again for graphs traced with symbolic
# sizes, against the module's over sizes around the tile and alignment
# boundaries, the limits and beyond the SM count (no part left).
ROWS = [1, 2, 63, 64, 65, 127, 128, 129, 1000, 4096, 2**20, 2**31 - 64]
HEADS_K = [1, 2, 3, 7, 64, 133, 1000]
SM_COUNTS = [1, 4, 78, 132, 133, 1 << 16]


def test_traced_num_sm_parts_is_the_module_formula():
    import velmar
    from velmar import _ops

    for sm_count in SM_COUNTS:
        for rows in ROWS:
            for heads_k in HEADS_K:
                assert _ops.traced_num_sm_parts(sm_count, rows, heads_k) == velmar._module.num_sm_parts(
                    sm_count, rows, heads_k), (sm_count, rows, heads_k)


def test_traced_workspace_bytes_is_the_module_formula():
    import velmar
    from velmar import engine_ops

    for batch in (1, 2, 3, 100, velmar._module.MAX_BATCH_SIZE):
        for seqlen_q in (1, 2, 7):
            for heads in (1, 3, 16, 128):
                for parts in (1, 5, velmar._module.MAX_SM_PARTS):
                    for element_size in (1, 2):
                        args = (batch, seqlen_q, heads, parts, element_size)
                        assert engine_ops.traced_workspace_bytes(*args) == velmar._module.decode_workspace_bytes(
                            *args), args


def _sm90_module() -> Path:
    found = sorted((ROOT / "python/velmar/_backends/sm90").glob(f"{NAMESPACE}*.so"))
    assert found, "the sm90 module is not built"
    return found[0]


def _cuobjdump(*args: str) -> str:
    # Through the report tool's runner, which lists a module once per process.
    return _report_module()._run([str(BIN / "cuobjdump"), *args, str(_sm90_module())])


# Dense decode over pages of fewer keys than a block: one image per element
# type and cache.
SMALL_PAGE_IMAGES = ("flash_fwd_mla_small_pages_bf16_sm90", "flash_fwd_mla_small_pages_fp16_sm90",
                     "flash_fwd_mla_small_pages_per_tensor_e4m3_bf16_sm90",
                     "flash_fwd_mla_small_pages_per_tensor_e4m3_fp16_sm90",
                     "flash_fwd_mla_small_pages_per_tile_e4m3_bf16_sm90")


@pytest.mark.sm90_sass
def test_sm90_images_hold_sm90a_sass_only():
    assert _cuobjdump("--list-ptx").strip() == ""
    # One device image per CUDA source file, in link order, all for sm_90a.
    assert _images() == [f"{name}.sm_90a.cubin" for name in (
        "velmar_api", "flash_fwd_mla_bf16_sm90", "flash_fwd_mla_fp16_sm90", "flash_fwd_mla_per_tensor_e4m3_bf16_sm90",
        "flash_fwd_mla_per_tensor_e4m3_fp16_sm90", "flash_fwd_mla_gathered_rows_sm90", *SMALL_PAGE_IMAGES, "flash_fwd_mla_combine_sm90",
        "flash_fwd_mla_metadata", "merge_attention_states", "append_kv_cache", "velmar_sparse_api")]


def _images() -> list[str]:
    return re.findall(r"ELF file\s+\d+: (\S+)", _cuobjdump("--list-elf"))


def image_functions() -> dict[str, list[str]]:
    """Kernels of each device image, in the order the image lists them."""
    sass = _cuobjdump("-sass")
    bodies = sass.split("Fatbin elf code:")[1:]
    names = _images()
    assert len(bodies) == len(names)
    for body in bodies:
        assert "arch = sm_90a" in body
    return {name: re.findall(r"Function : (\S+)", body) for name, body in zip(names, bodies)}


@pytest.mark.sm90_sass
def test_sm90_metadata_kernel_in_its_own_image():
    functions = image_functions()
    assert functions["velmar_api.sm_90a.cubin"] == []
    assert functions["flash_fwd_mla_metadata.sm_90a.cubin"] == [
        "_Z23get_mla_metadata_kernel19Mla_metadata_params"]


# The one attention kernel over its key-source policies: (traits, policy) of
# each cache, as mangled.
ATTENTION = ("_ZN5flash28flash_fwd_splitkv_mla_kernelI{t}ILi576ELi64ELi64ELi8EN7cutlass{e}ELi512EELb{c}ENS_{k}IS4_EE"
             "NS_12PagesFromEndEEEv20Flash_fwd_mla_params")
KEY_SOURCES = {"16-bit": ("27Flash_fwd_kernel_traits_mla", "14CopiedKeyTiles"),
               "e4m3": ("43Flash_fwd_kernel_traits_mla_per_tensor_e4m3", "17PerTensorE4m3Keys")}


def attention(mangled_element: str, causal: int, cache: str = "16-bit") -> str:
    traits, source = KEY_SOURCES[cache]
    return ATTENTION.format(t=traits, e=mangled_element, c=causal, k=source)


# Sparse decode: the same kernel over the slot-list order and the gathering key source, non-causal only.
# The gathering key source also serves the dense path over the per-tile cache (PageRowsFromEnd, both masks).
SPARSE = ("_ZN5flash28flash_fwd_splitkv_mla_kernelI27Flash_fwd_kernel_traits_mlaILi576ELi64ELi64ELi8EN7cutlass{e}"
          "ELi512EELb{c}ENS_15GatheredKeyRowsIS4_Lb{p}EEENS_{o}EEEv20Flash_fwd_mla_params")
SLOTS, PAGE_ROWS, SMALL_PAGES = "12SlotsFromEnd", "15PageRowsFromEnd", "20SmallPageRowsFromEnd"
# The per-tensor e4m3 cache's staging buffers filled row by row, over slot lists or small pages.
STAGED_ROWS = ("_ZN5flash28flash_fwd_splitkv_mla_kernelI43Flash_fwd_kernel_traits_mla_per_tensor_e4m3ILi576ELi64ELi64ELi8EN7cutlass"
               "{e}ELi512EELb{c}ENS_14ScaledE4m3RowsIS4_EENS_{o}EEEv20Flash_fwd_mla_params")
SPARSE_KERNELS = {"flash_fwd_mla_gathered_rows_sm90.sm_90a.cubin": [
    STAGED_ROWS.format(e="6half_t", c=0, o=SLOTS), STAGED_ROWS.format(e="10bfloat16_t", c=0, o=SLOTS),
    SPARSE.format(e="10bfloat16_t", c=0, p=1, o=SLOTS), SPARSE.format(e="6half_t", c=0, p=0, o=SLOTS),
    SPARSE.format(e="10bfloat16_t", c=0, p=0, o=SLOTS), SPARSE.format(e="10bfloat16_t", c=0, p=1, o=PAGE_ROWS),
    SPARSE.format(e="10bfloat16_t", c=1, p=1, o=PAGE_ROWS)],
    **{f"{image}.sm_90a.cubin": [kernel.format(e=e, c=c, o=SMALL_PAGES) for c in (0, 1)]
       for image, kernel, e in zip(SMALL_PAGE_IMAGES, (
           SPARSE.replace("{p}", "0"), SPARSE.replace("{p}", "0"), STAGED_ROWS, STAGED_ROWS,
           SPARSE.replace("{p}", "1")), ("10bfloat16_t", "6half_t", "10bfloat16_t", "6half_t", "10bfloat16_t"))}}


COMBINE = "_ZN5flash36flash_fwd_splitkv_mla_combine_kernelIN7cutlass{e}EflLi512ELi{s}EEEv20Flash_fwd_mla_params"
ELEMENTS = {"bf16": "10bfloat16_t", "fp16": "6half_t"}


@pytest.mark.sm90_sass
def test_sm90_attention_images_list_their_kernels_in_order():
    functions = image_functions()
    for short, mangled in ELEMENTS.items():
        for prefix, cache in (("flash_fwd_mla", "16-bit"), ("flash_fwd_mla_per_tensor_e4m3", "e4m3")):
            expected = [attention(mangled, c, cache) for c in (0, 1)]
            assert functions[f"{prefix}_{short}_sm90.sm_90a.cubin"] == expected
    for image, kernels in SPARSE_KERNELS.items():
        assert functions[image] == kernels
    # The combine kernels of both element types, once each, in their own image
    # (registered in reverse order of instantiation: fp16, then bf16).
    assert functions["flash_fwd_mla_combine_sm90.sm_90a.cubin"] == [
        COMBINE.format(e=ELEMENTS[e], s=s) for e in ("fp16", "bf16") for s in (160, 128, 96, 64, 32)]


def _report_module():
    if "kernel_report" not in sys.modules:
        module_spec = importlib.util.spec_from_file_location("kernel_report", ROOT / "tools/kernel_report.py")
        module = importlib.util.module_from_spec(module_spec)
        sys.modules["kernel_report"] = module  # dataclasses look their module up
        module_spec.loader.exec_module(module)
    return sys.modules["kernel_report"]


def _kernel_report():
    kernels = _report_module().collect(str(_sm90_module()), str(BIN / "cuobjdump"), str(BIN / "nvdisasm"))
    return {k.name: k for k in kernels}


@pytest.mark.sm90_sass
@pytest.mark.parametrize("cache", list(KEY_SOURCES) + ["sparse"])
def test_sm90_attention_kernel_resources_and_instructions(cache):
    report = _kernel_report()
    names = ([k for ks in SPARSE_KERNELS.values() for k in ks] if cache == "sparse" else
             [attention(mangled, causal, cache) for mangled in ELEMENTS.values() for causal in (0, 1)])
    for name in names:
        k = report[name]
        assert k.regs <= 255
        assert (k.spill_store_bytes, k.spill_load_bytes, k.local, k.stack) == (0, 0, 0, 0)
        # The 1024 static bytes are the alignment pad of the 1024-aligned
        # dynamic storage; together they fit the 227 KiB of a block.
        assert k.static_smem + 230400 <= 232448
        # 36 score steps and 2 x 4 value steps per key block.
        assert k.families["HGMMA"] == 44
        for family in ("LDGSTS", "STSM", "FENCE.ASYNC", "BAR.ARV"):
            assert k.families[family] > 0, family
        named = [b for b in k.barriers if re.match(r"BAR\.(SYNC|ARV) 0x[1-9a-f]", b)]
        assert named, k.barriers


@pytest.mark.sm90_sass
def test_kernel_report_keys_kernels_by_image():
    # Every kernel of the module once, under the image that holds it.
    report_module = _report_module()
    kernels = report_module.collect(str(_sm90_module()), str(BIN / "cuobjdump"), str(BIN / "nvdisasm"))
    functions = image_functions()
    assert len({(k.image, k.name) for k in kernels}) == len(kernels)
    for k in kernels:
        assert k.name in functions[f"{k.image}.sm_90a.cubin"], (k.image, k.name)
    # The same kernel compiled into two images is two entries, not one with
    # summed counts.
    image = "\nFatbin elf code:\n================\nidentifier = /src/{}.cu\n\t\tFunction : k\n" \
            "        /*0000*/                   STL [R1], R0 ;\n        /*0010*/                   EXIT ;\n"
    parsed: dict = {}
    for name, text in report_module.split_images(image.format("a") + image.format("b"), "module"):
        report_module.parse_sass(text, parsed, name)
    assert sorted(parsed) == [("a", "k"), ("b", "k")]
    assert [k.spill_store_bytes for k in parsed.values()] == [4, 4]
