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
``mutates_args=()`` true. ``velmar::decode_attention`` serves every cache
without a scale (16-bit, per-tile-scaled) at every page size, and
``velmar::decode_attention_per_tensor_e4m3`` the per-tensor e4m3 cache: their
real implementations are the eager call, which picks the raw operator.
``velmar::sparse_decode_attention`` and ``velmar::decode_attention_into``
(the caller's ``out``/``lse``/``workspace``, which it writes) do the same for
sparse decode and for the buffer form. So a compiled call's argument errors
are the eager call's, type and message.

Errors in compiled graphs: the fake implementations refuse nothing (an error
raised while tracing would reach the caller wrapped in torch.compile's own
types), the real ones name the argument at fault when the graph runs, and an
argument error the API finds while tracing puts ``velmar::refused_*`` into
the graph, which raises it when the graph runs. Tensors on more than one
device (a meta tensor among the device's: the graph would hand the call to
the fake implementation, which computes nothing) are such an error, found
while tracing (:func:`velmar.api.check_traced_devices`).

The metadata operator takes the device's multiprocessor count as an argument:
the number of metadata rows depends on it, so it has to be part of the traced
graph. A graph traced for one count is then a different graph (another
compile-cache key) from one traced for another count, and its real
implementation refuses to run on a device of another count.
"""

from __future__ import annotations

import torch

from . import _fake, _module, ops

HEAD_SIZE_V = _module.HEAD_SIZE_V
BLOCK_M = _module.BLOCK_M
METADATA_INTS = _module.METADATA_INTS
USED_METADATA_INTS = _module.METADATA_USED_INTS

_get_mla_metadata = ops.get_mla_metadata.default
_mha_fwd_kvcache_mla = ops.mha_fwd_kvcache_mla.default
_ERRORS = {"TypeError": TypeError, "ValueError": ValueError}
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


@_assume_constant_result
def _module_num_sm_parts(sm_count: int, num_heads_per_head_k: int, num_heads_k: int) -> int:
    # Traced with constant arguments, dynamo calls it while tracing and puts
    # the result into the graph (it cannot trace into the module's function).
    return _module.num_sm_parts(sm_count, num_heads_per_head_k, num_heads_k)


def traced_num_sm_parts(sm_count, num_heads_per_head_k, num_heads_k):
    """The module's formula of :func:`num_sm_parts` over Python or symbolic
    ints, for a graph being traced: there the head counts may be symbolic
    sizes with no value to pass to the module. (tests/py/test_module.py
    compares the two.)"""
    return sm_count // num_heads_k // ((num_heads_per_head_k + BLOCK_M - 1) // BLOCK_M)


def num_sm_parts(sm_count: int, num_heads_per_head_k: int, num_heads_k: int):
    """Metadata rows for a device of `sm_count` multiprocessors, as
    ``get_mla_metadata`` computes them (the module's formula; while a graph
    is traced, :func:`traced_num_sm_parts`)."""
    if torch.compiler.is_compiling() or isinstance(num_heads_per_head_k, torch.SymInt) or isinstance(
            num_heads_k, torch.SymInt):
        return traced_num_sm_parts(sm_count, num_heads_per_head_k, num_heads_k)
    return _module_num_sm_parts(sm_count, num_heads_per_head_k, num_heads_k)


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
    from .api import raw_mla_metadata

    tile_scheduler_metadata, num_splits = raw_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k)
    if tile_scheduler_metadata.shape[0] != num_sm_parts(sm_count, num_heads_per_head_k, num_heads_k):
        raise RuntimeError(
            f"velmar.mla_metadata was traced for a device with {sm_count} multiprocessors, but "
            f"{seqlens_k.device} has {device_sm_count(seqlens_k.device)}; the compiled graph does not apply here")
    return tile_scheduler_metadata, num_splits


# The fake implementations below refuse nothing that the real ones refuse:
# an argument error found while tracing would reach the caller wrapped in
# torch.compile's own error types. The real implementation raises it, named,
# when the graph runs.

@mla_metadata_op.register_fake
def _mla_metadata_fake(seqlens_k, num_heads_per_head_k, num_heads_k, sm_count):
    # velmar.mla_metadata has checked the head counts against sm_count.
    parts = max(num_sm_parts(sm_count, num_heads_per_head_k, num_heads_k), 1)
    batch = seqlens_k.shape[0] if seqlens_k.dim() >= 1 else 0
    return (seqlens_k.new_empty((parts, METADATA_INTS), dtype=torch.int32),
            seqlens_k.new_empty((batch + 1,), dtype=torch.int32))


@torch.library.custom_op("velmar::decode_attention", mutates_args=())
def decode_attention_op(q: torch.Tensor, kv_cache: torch.Tensor, block_table: torch.Tensor, seqlens_k: torch.Tensor,
                        tile_scheduler_metadata: torch.Tensor, num_splits: torch.Tensor, softmax_scale: float,
                        causal: bool) -> tuple[torch.Tensor, torch.Tensor]:
    """The eager :func:`velmar.decode_attention` without a scale: raw
    ``mha_fwd_kvcache_mla`` (the value cache the view of the first 512
    channels of ``kv_cache``), or the small-page or per-tile operator, as the
    cache asks: (out, lse)."""
    from .api import eager_decode_attention

    return eager_decode_attention(q, kv_cache, block_table, seqlens_k, tile_scheduler_metadata, num_splits,
                                  softmax_scale, causal, None)


def _attention_fake(q: torch.Tensor, kv_cache: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
    # The results' shapes and strides for arguments the real operator takes;
    # for others, where it raises, any tensors.
    heads = q.shape[2] if q.dim() == 4 else 0
    heads_k = kv_cache.shape[2] if kv_cache.dim() == 4 else 0
    if heads_k >= 1 and heads % heads_k == 0 and heads >= 1:
        return _fake.attention_like(q, heads_k, HEAD_SIZE_V)
    return q.new_empty((0,)), q.new_empty((0,), dtype=torch.float32)


@decode_attention_op.register_fake
def _decode_attention_fake(q, kv_cache, block_table, seqlens_k, tile_scheduler_metadata, num_splits, softmax_scale,
                           causal):
    return _attention_fake(q, kv_cache)


@torch.library.custom_op("velmar::decode_attention_per_tensor_e4m3", mutates_args=())
def decode_attention_per_tensor_e4m3_op(q: torch.Tensor, kv_cache: torch.Tensor, block_table: torch.Tensor,
                                        seqlens_k: torch.Tensor, tile_scheduler_metadata: torch.Tensor, num_splits: torch.Tensor,
                                        softmax_scale: float, causal: bool, kv_scale: torch.Tensor) -> tuple[torch.Tensor,
                                                                                                             torch.Tensor]:
    """The eager :func:`velmar.decode_attention` with ``kv_scale``
    (``mha_fwd_kvcache_mla_per_tensor_e4m3``, or the small-page operator) in
    a compiled graph, whose argument errors are velmar's named ones: (out, lse)."""
    from .api import eager_decode_attention

    return eager_decode_attention(q, kv_cache, block_table, seqlens_k, tile_scheduler_metadata, num_splits,
                                  softmax_scale, causal, kv_scale)


@decode_attention_per_tensor_e4m3_op.register_fake
def _decode_attention_per_tensor_e4m3_fake(q, kv_cache, block_table, seqlens_k, tile_scheduler_metadata, num_splits,
                                           softmax_scale, causal, kv_scale):
    return _attention_fake(q, kv_cache)


@torch.library.custom_op("velmar::sparse_decode_attention", mutates_args=())
def sparse_decode_attention_op(q: torch.Tensor, kv_cache: torch.Tensor, indices: torch.Tensor,
                               tile_scheduler_metadata: torch.Tensor, num_splits: torch.Tensor, softmax_scale: float,
                               kv_scale: torch.Tensor | None) -> tuple[torch.Tensor, torch.Tensor]:
    """The eager :func:`velmar.sparse_decode_attention` in a compiled graph:
    (out, lse)."""
    from .sparse import eager_sparse_decode_attention

    return eager_sparse_decode_attention(q, kv_cache, indices, tile_scheduler_metadata, num_splits, softmax_scale,
                                         kv_scale)


@sparse_decode_attention_op.register_fake
def _sparse_decode_attention_fake(q, kv_cache, indices, tile_scheduler_metadata, num_splits, softmax_scale,
                                  kv_scale):
    # Fresh contiguous results, as the raw operators give; any tensors where they raise.
    if q.dim() != 4:
        return q.new_empty((0,)), q.new_empty((0,), dtype=torch.float32)
    batch, seqlen, heads, _ = q.shape
    return q.new_empty((batch, seqlen, heads, HEAD_SIZE_V)), q.new_empty((batch, heads, seqlen), dtype=torch.float32)


@torch.library.custom_op("velmar::decode_attention_into", mutates_args=("out", "lse", "workspace"))
def decode_attention_into_op(q: torch.Tensor, q_pe: torch.Tensor | None, kv_cache: torch.Tensor,
                             block_table: torch.Tensor, seqlens_k: torch.Tensor,
                             tile_scheduler_metadata: torch.Tensor, num_splits: torch.Tensor, softmax_scale: float,
                             causal: bool, kv_scale: torch.Tensor | None, out: torch.Tensor, lse: torch.Tensor,
                             workspace: torch.Tensor | None) -> None:
    """The eager buffer form of :func:`velmar.decode_attention` (raw
    ``decode_attention_out``) in a compiled graph: writes out, lse and the
    workspace."""
    from .engine_ops import eager_decode_attention_into

    eager_decode_attention_into(q, q_pe, kv_cache, block_table, seqlens_k, tile_scheduler_metadata, num_splits,
                                softmax_scale, causal, kv_scale, out, lse, workspace)


@decode_attention_into_op.register_fake
def _decode_attention_into_fake(q, q_pe, kv_cache, block_table, seqlens_k, tile_scheduler_metadata, num_splits,
                                softmax_scale, causal, kv_scale, out, lse, workspace):
    return None


# An argument error found while tracing velmar.mla_metadata,
# velmar.decode_attention or velmar.sparse_decode_attention: the graph holds one of these in place of the call,
# and it raises the error (its type and message) when the graph runs, as the
# uncompiled call raises it. (An error raised while tracing reaches the caller
# wrapped in torch.compile's own error types.)

@torch.library.custom_op("velmar::refused_mla_metadata", mutates_args=())
def refused_mla_metadata(kind: str, message: str, seqlens_k: torch.Tensor | None) -> tuple[torch.Tensor,
                                                                                           torch.Tensor]:
    raise _ERRORS[kind](message)


@refused_mla_metadata.register_fake
def _refused_mla_metadata_fake(kind, message, seqlens_k):
    batch = seqlens_k.shape[0] if seqlens_k is not None and seqlens_k.dim() >= 1 else 0
    like = seqlens_k if seqlens_k is not None else torch.empty(0, dtype=torch.int32)
    return (like.new_empty((1, METADATA_INTS), dtype=torch.int32), like.new_empty((batch + 1,), dtype=torch.int32))


@torch.library.custom_op("velmar::refused_decode_attention", mutates_args=())
def refused_decode_attention(kind: str, message: str, q: torch.Tensor | None,
                             kv_cache: torch.Tensor | None) -> tuple[torch.Tensor, torch.Tensor]:
    raise _ERRORS[kind](message)


@refused_decode_attention.register_fake
def _refused_decode_attention_fake(kind, message, q, kv_cache):
    if q is None or kv_cache is None:
        return torch.empty(0), torch.empty(0)
    return _attention_fake(q, kv_cache)


def refuse_attention(error: Exception, q: object, kv_cache: object) -> tuple[torch.Tensor, torch.Tensor]:
    """The attention results of a call refused while tracing: the refused
    operator, which raises `error` when the graph runs. A meta tensor is
    not passed on: it would send the operator to its fake kernel, which
    raises nothing."""
    return refused_decode_attention(error_kind(error), error.args[0], _usable(q), _usable(kv_cache))


def _usable(t: object) -> torch.Tensor | None:
    return t.detach() if isinstance(t, torch.Tensor) and t.device.type != "meta" else None


def error_kind(error: Exception) -> str:
    """The name of an argument error's type, as the refused operators take it
    (traceable: no attribute of the type is read)."""
    return "TypeError" if isinstance(error, TypeError) else "ValueError"
