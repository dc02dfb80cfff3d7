"""The demo runs to completion and draws its picture; the README's usage
example runs as written."""

from __future__ import annotations

import re

from conftest import ROOT, run_python

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def test_small_demo_passes_and_writes_a_png(tmp_path):
    png = tmp_path / "pictures" / "partition.png"
    result = run_python(f"import sys, velmar.demo; sys.exit(velmar.demo.main(['--small', '--png', {str(png)!r}]))")
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.rstrip().endswith("PASS"), result.stdout
    assert re.search(r"split sequences: \[\d", result.stdout), result.stdout  # at least one sequence was split
    assert re.search(r"max abs error  out: \S+ \(tolerance \S+\)  lse: \S+ \(tolerance \S+\)", result.stdout)
    data = png.read_bytes()
    assert data.startswith(PNG_SIGNATURE) and len(data) > 10_000


def test_demo_partition_table_covers_every_key_block():
    import torch

    import velmar
    from velmar import demo

    seqlens = demo.SMALL_SEQLENS + [0, 64, 65]
    metadata = velmar.mla_metadata(torch.tensor(seqlens, dtype=torch.int32), 2, 16)
    pieces = demo.decode_partition(metadata.tile_scheduler_metadata, metadata.num_splits, seqlens)
    for seq, length in enumerate(seqlens):
        mine = sorted((p.first_block, p.end_block) for p in pieces if p.seq == seq)
        covered = [b for first, end in mine for b in range(first, end)]
        assert covered == list(range(-(-length // 64))), (seq, mine)
        assert len(mine) == max(1, metadata.num_splits[seq + 1] - metadata.num_splits[seq]) or length == 0


def readme_usage_example() -> str:
    text = (ROOT / "README.md").read_text()
    section = text[text.index("## Usage"):]
    match = re.search(r"```python\n(.*?)```", section, re.S)
    assert match, "README has no python block under ## Usage"
    return match.group(1)


def test_readme_usage_example_runs():
    code = readme_usage_example()
    assert len(code.strip().splitlines()) <= 10
    result = run_python(code)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip().startswith("torch.Size([3, 2, 128, 512]) torch.Size([3, 128, 2])"), result.stdout
