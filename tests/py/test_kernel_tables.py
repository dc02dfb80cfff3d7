"""The kernel-report tables of docs/architecture.md are those of the built
sm90 module: regenerated from it, the block between the markers must be what
is committed."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
import kernel_report as kr  # noqa: E402

DOC = ROOT / "docs/architecture.md"


def _module() -> Path:
    found = sorted((ROOT / "python/velmar/_backends/sm90").glob("_velmar_*.so"))
    assert found, "the sm90 module is not built"
    return found[0]


@pytest.mark.sm90_sass
def test_docs_tables_match_the_sm90_build():
    kernels = kr.collect(str(_module()), kr._tool("cuobjdump", None), None)
    doc = DOC.read_text()
    regenerated = kr.replace_block(doc, kr.markdown(kr.sorted_kernels(kernels), short=True))
    assert regenerated == doc, "docs/architecture.md: the kernel tables differ from the sm90 build; run make docs-tables"


@pytest.mark.parametrize(
    "doc",
    [
        "no markers",
        f"{kr.BEGIN}\nonly the first",
        f"{kr.END}\nend before begin\n{kr.BEGIN}\n",
        f"{kr.BEGIN}\n{kr.BEGIN}\n{kr.END}\n",
    ],
)
def test_a_document_without_one_block_is_refused(doc):
    with pytest.raises(ValueError, match="expected one block"):
        kr.replace_block(doc, "tables")


def test_the_block_is_replaced_and_the_rest_kept():
    doc = f"head\n{kr.BEGIN}\nold\n{kr.END}\ntail\n"
    assert kr.replace_block(doc, "new") == f"head\n{kr.BEGIN}\nnew\n{kr.END}\ntail\n"
