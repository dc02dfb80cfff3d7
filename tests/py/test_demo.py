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


def test_partition_picture_labels_or_lists_every_piece_and_marks_idle_parts(tmp_path):
    from velmar import demo

    # One long sequence makes the pieces of the short ones too narrow to
    # label inside their bars; parts 5 and 7 take nothing.
    seqlens = [64 * 600, 64, 100]
    pieces = [demo.Piece(0, 0, 0, 300, 0, 2), demo.Piece(1, 0, 300, 600, 1, 2), demo.Piece(2, 1, 0, 1, 0, 1),
              demo.Piece(3, 2, 0, 1, 0, 2), demo.Piece(4, 2, 1, 2, 1, 2), demo.Piece(6, 1, 1, 1, 0, 1)]
    drawn = demo.draw_partition(pieces, seqlens, 8, "test", tmp_path / "p.png")
    assert sorted(drawn["labelled"] + drawn["listed"]) == [0, 1, 2, 3, 4]  # the empty piece 5 draws nothing
    assert drawn["labelled"] == [0, 1] and drawn["listed"] == [2, 3, 4]
    assert drawn["idle"] == [5, 6, 7]
    assert (tmp_path / "p.png").read_bytes().startswith(PNG_SIGNATURE)


def test_every_sm_part_up_to_the_build_limit_has_its_own_colour():
    from velmar import demo

    colours = demo.part_colours(160)
    assert len(set(colours)) == 160
