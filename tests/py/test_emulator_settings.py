"""The emulated device's multiprocessor count set inside the process
(velmar._emulator): the operators, the API's count, the fake kernels and
compiled graphs all follow it, and the environment's count comes back."""

from __future__ import annotations

import pytest
import torch

import velmar
from velmar import _emulator, _fake, _ops

SEQLENS = torch.tensor([100, 1000, 10], dtype=torch.int32)
CPU = torch.device("cpu")


def test_count_reaches_operator_api_and_fakes():
    default = _ops.device_sm_count(CPU)
    with _emulator.sm_count(4):
        tsm, num_splits = velmar.ops.get_mla_metadata(SEQLENS, 1, 1)
        # The worked example of four SM parts.
        assert tsm[:, :5].tolist() == [[0, 0, 1, 128, 0], [1, 128, 1, 704, 1], [1, 704, 1, 1000, 2], [2, 0, 2, 10, 0]]
        assert num_splits.tolist() == [0, 1, 4, 5]
        assert velmar.mla_metadata(SEQLENS, 1, 16, 2).num_sm_parts == 2
        assert _ops.device_sm_count(CPU) == 4 and _fake.sm_count() == 4
        with _emulator.sm_count(7):
            assert velmar.mla_metadata(SEQLENS, 1, 1).num_sm_parts == 7
        assert velmar.mla_metadata(SEQLENS, 1, 1).num_sm_parts == 4
    assert _emulator.sm_count_override() is None
    assert velmar.mla_metadata(SEQLENS, 1, 1).num_sm_parts == default == _ops.device_sm_count(CPU)


def test_count_is_restored_after_a_failure_inside_the_block():
    with pytest.raises(ZeroDivisionError), _emulator.sm_count(3):
        assert velmar.mla_metadata(SEQLENS, 1, 1).num_sm_parts == 3
        1 / 0
    assert _emulator.sm_count_override() is None


@pytest.mark.parametrize("count", [0, -1, 65537, 2.0, True, "4"])
def test_invalid_counts_are_refused(count):
    with pytest.raises(ValueError, match="sm_count: must be an integer between 1 and 65536 or None"):
        _emulator.set_sm_count(count)
    assert _emulator.sm_count_override() is None


def test_compiled_graph_is_traced_again_for_a_new_count():
    # The count is a constant of a traced graph; a graph traced for 132
    # multiprocessors would refuse to run under 5, so the setter drops it.
    @torch.compile(fullgraph=True)
    def parts(seqlens):
        md = velmar.mla_metadata(seqlens, 1, 1)
        return md.tile_scheduler_metadata, md.num_splits

    default = _ops.device_sm_count(CPU)
    assert parts(SEQLENS)[0].shape[0] == default
    with _emulator.sm_count(5):
        tsm, num_splits = parts(SEQLENS)
        assert tsm.shape[0] == 5
        eager = velmar.mla_metadata(SEQLENS, 1, 1)
        assert torch.equal(tsm, eager.tile_scheduler_metadata) and torch.equal(num_splits, eager.num_splits)
    assert parts(SEQLENS)[0].shape[0] == default
