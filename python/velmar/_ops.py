"""velmar's functional operators, the ones torch.compile can trace.

The raw operators of ``_velmar_ks7izefym4ha2`` annotate every tensor argument
as mutable (``Tensor!``) and return ``Tensor[]``. Neither
``auto_functionalized`` (it does not handle list returns) nor AOTAutograd
(it requires an entirely functional graph) accepts such an operator, so a
compiled graph cannot contain them. The two operators below have functional
schemas (no argument mutated, fresh results), call the raw operators in their
real implementation, and carry their own fake implementations; they are what
:func:`velmar.mla_metadata` and :func:`velmar.decode_attention` put into a
compiled graph. In eager mode those functions call the raw operators directly
(the custom-operator dispatch costs tens of microseconds a call).

Neither raw operator writes its inputs, which is what makes
``mutates_args=()`` true.

The metadata operator takes the device's multiprocessor count as an argument:
the number of metadata rows depends on it, so it has to be part of the traced
graph. A graph traced for one count is then a different graph (another
compile-cache key) from one traced for another count, and its real
implementation refuses to run on a device of another count.
"""

from __future__ import annotations

import torch

from . import _fake, ops

HEAD_SIZE_V = 512
BLOCK_M = 64
METADATA_INTS = 8
USED_METADATA_INTS = 5

_get_mla_metadata = ops.get_mla_metadata.default
_mha_fwd_kvcache_mla = ops.mha_fwd_kvcache_mla.default
_sm_counts: dict[int | None, int] = {}


def _assume_constant_result(fn):
    """What torch.compiler.assume_constant_result does to `fn` (set the flag
    dynamo reads when it traces a call), without the import of the whole
    compiler stack that comes with it: a second of `import velmar`."""
    fn._dynamo_marked_constant = True
    return fn


@_assume_constant_result
def device_sm_count(device: torch.device) -> int:
    """Multiprocessor count of `device` as the metadata operator sees it.

    Cached: it does not change during a process (the emulator reads
    ``VELMAR_EMULATED_SM_COUNT`` once, too), except through
    :func:`velmar._emulator.set_sm_count`, which clears the cache and the
    compiled graphs. torch.compile evaluates it while
    tracing and puts the result into the graph as a constant, where the
    compile caches see it.
    """
    count = _sm_counts.get(device.index)
    if count is None:
        if device.type == "cuda":
            index = torch.cuda.current_device() if device.index is None else device.index
            count = torch.cuda.get_device_properties(index).multi_processor_count
        else:
            count = _fake.sm_count()
        _sm_counts[device.index] = count
    return count


def num_sm_parts(sm_count: int, num_heads_per_head_k: int, num_heads_k: int):
    """Metadata rows for a device of `sm_count` multiprocessors, as
    ``get_mla_metadata`` computes them."""
    return sm_count // num_heads_k // ((num_heads_per_head_k + BLOCK_M - 1) // BLOCK_M)


@torch.library.custom_op("velmar::mla_metadata", mutates_args=())
def mla_metadata_op(seqlens_k: torch.Tensor, num_heads_per_head_k: int, num_heads_k: int,
                    sm_count: int) -> tuple[torch.Tensor, torch.Tensor]:
    """Raw ``get_mla_metadata``: (tile_scheduler_metadata, num_splits), for a
    device of `sm_count` multiprocessors.

    The raw operator leaves ints 5 to 7 of every metadata row uninitialised
    (nothing reads them); they are zeroed here so that the result is a pure
    function of the inputs, as a functional operator's must be (one small
    fill on the device, no synchronisation).
    """
    try:
        tile_scheduler_metadata, num_splits = _get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k)
    except (RuntimeError, TypeError, IndexError):
        from .api import metadata_argument_error

        named = metadata_argument_error(seqlens_k)
        if named is None:
            raise
        raise named from None
    if tile_scheduler_metadata.shape[0] != num_sm_parts(sm_count, num_heads_per_head_k, num_heads_k):
        raise RuntimeError(
            f"velmar.mla_metadata was traced for a device with {sm_count} multiprocessors, but "
            f"{seqlens_k.device} has {device_sm_count(seqlens_k.device)}; the compiled graph does not apply here")
    tile_scheduler_metadata[:, USED_METADATA_INTS:].zero_()
    return tile_scheduler_metadata, num_splits


@mla_metadata_op.register_fake
def _mla_metadata_fake(seqlens_k, num_heads_per_head_k, num_heads_k, sm_count):
    torch._check(seqlens_k.dtype == torch.int32, lambda: "seqlens_k must have dtype int32")
    torch._check(num_heads_k >= 1 and num_heads_per_head_k >= 1, lambda: "head counts must be at least 1")
    parts = num_sm_parts(sm_count, num_heads_per_head_k, num_heads_k)
    torch._check(parts >= 1, lambda: "no SM part is left for the work partition")
    return (seqlens_k.new_empty((parts, METADATA_INTS)), seqlens_k.new_empty((seqlens_k.shape[0] + 1,)))


@torch.library.custom_op("velmar::decode_attention", mutates_args=())
def decode_attention_op(q: torch.Tensor, kv_cache: torch.Tensor, block_table: torch.Tensor, seqlens_k: torch.Tensor,
                        tile_scheduler_metadata: torch.Tensor, num_splits: torch.Tensor, softmax_scale: float,
                        causal: bool) -> tuple[torch.Tensor, torch.Tensor]:
    """Raw ``mha_fwd_kvcache_mla`` with the value cache as the view of the
    first 512 channels of ``kv_cache``: (out, lse)."""
    try:
        out, lse = _mha_fwd_kvcache_mla(q, kv_cache, kv_cache[..., :HEAD_SIZE_V], HEAD_SIZE_V, seqlens_k,
                                        block_table, softmax_scale, causal, tile_scheduler_metadata, num_splits, 0)
    except (RuntimeError, TypeError, IndexError):
        from .api import attention_argument_error

        named = attention_argument_error(q, kv_cache, block_table, seqlens_k, tile_scheduler_metadata, num_splits)
        if named is None:
            raise
        raise named from None
    return out, lse


@decode_attention_op.register_fake
def _decode_attention_fake(q, kv_cache, block_table, seqlens_k, tile_scheduler_metadata, num_splits, softmax_scale,
                           causal):
    torch._check(kv_cache.dim() == 4, lambda: "kv_cache must have shape (pages, 64, num_heads_kv, 576)")
    return _fake.attention_like(q, kv_cache.shape[2], HEAD_SIZE_V)
