"""velmar's Python API: the work partition of a decode batch and the decode
attention over a paged latent KV cache.

Shapes (B sequences, S new tokens each, H query heads, H_kv latent heads,
P pages of the cache pool, M pages per sequence at most):

=================  =========================  ===================  ==================================
argument           shape                      dtype                layout
=================  =========================  ===================  ==================================
``q``              [B, S, H, 576]             bf16 or fp16         last dimension contiguous; other
                                                                   strides multiples of 8 elements
``kv_cache``       [P, page_size, H_kv, 576]  same as ``q``, or    same as ``q``; 16-byte aligned
                                              float8_e4m3fn with   (e4m3: strides multiples of 16
                                              ``kv_scale``         elements); page_size < 64: pages
                                                                   of contiguous rows
``block_table``    [B, M]                     int32                last dimension contiguous
``seqlens_k``      [B]                        int32                contiguous
``out``            [B, S, H, 512]             same as ``q``        fresh tensor, or ``out=``
``lse``            [B, H, S]                  float32              fresh tensor, or ``lse=``
=================  =========================  ===================  ==================================

* A cache row holds the 576 channels of a latent key; its first 512 channels
  are the value. One tensor serves as key and value cache.
* ``page_size`` is a power of two up to 64 (1, 2, 4, ..., 64).
  ``block_table[b, j]`` is the page of ``kv_cache`` holding keys
  page_size·j to page_size·j + page_size - 1 of sequence b; entries past a
  sequence's last page are not read.
  Pages may lie anywhere in the pool, in any order.
* Query head h reads latent head h // (H / H_kv); H must be a multiple of H_kv.
* ``lse[b, h, s]`` is the natural log of the sum of the exponentials of the
  scaled scores of that row, +inf for a row that sees no key.
* All tensors live on the backend's device: CUDA on the ``sm90`` backend
  (compute capability 9.0), the CPU on the ``emulated`` one.

Limits of the build (``HEAD_SIZE``, ``HEAD_SIZE_V``, ``PAGE_SIZE``,
``MAX_BATCH_SIZE``, ``MAX_SM_PARTS`` below, read from the compiled module):
head size 576 / value size 512, pages of 1 to 64 tokens (powers of two),
1 to 4095 sequences per batch, at most 160 SM parts.

Calling pattern and CUDA graphs. Neither operator waits for the device or
reads device data on the host. Per decode step, call :func:`mla_metadata`
once, then :func:`decode_attention` in every layer with the same metadata.
The metadata's *shapes* depend only on the batch shape (B, S, H, H_kv and the
device's multiprocessor count); its *contents* are computed on the device from
the key lengths in ``seqlens_k``. So for CUDA graphs: capture one graph per
batch shape, with the :func:`mla_metadata` call inside it before the layers
(each replay then recomputes the partition from the current contents of the
``seqlens_k`` buffer); a partition computed for other key lengths must not be
reused.

Both functions are traceable by ``torch.compile(fullgraph=True)``, also with
dynamic shapes (``dynamic=True`` or ``torch._dynamo.mark_dynamic`` on the
batch dimension): in a compiled graph they are velmar's functional operators
``torch.ops.velmar.mla_metadata`` and ``torch.ops.velmar.decode_attention``
(see :mod:`velmar._ops`), and nothing in the traced path depends on the batch
size. The metadata operator carries the device's multiprocessor count, so a
graph compiled for one count is never reused under another. In eager mode
they call the raw operators directly.

Argument errors raise ``TypeError`` (wrong kind of value) or ``ValueError``
whose message starts with the name of the argument at fault, in eager mode and
in compiled graphs alike (there, when the graph runs: a graph traced for
refused arguments holds an operator that raises the error in place of the
call). The checks cost nothing on a valid call: the raw operator checks its
inputs itself, and only when it refuses them are they examined here, to name
the argument and what is wrong with it. The scalar arguments are checked on
every call (a few comparisons).

No backward pass: :func:`decode_attention` refuses, with a ``ValueError``
naming the argument, a ``q``, ``kv_cache`` or ``kv_scale`` that requires grad
while grad mode is on (call it under ``torch.no_grad()`` or
``torch.inference_mode()``, or pass detached tensors).

A device fault (an input the kernels refuse: a page outside the cache, key
lengths the block table does not cover, metadata of other key lengths) raises
``torch.AcceleratorError`` in the caller; see the README for what that means
for the process on a GPU and on the emulated device
(:func:`velmar.testing.reset_emulated_device`).
"""

from __future__ import annotations

import math
import numbers
import operator
import sys
from dataclasses import dataclass

import torch

from . import _per_tensor_e4m3, _module, _ops
from . import engine_ops

# The build's constants, from the compiled module (velmar/constants.h).
HEAD_SIZE = _module.HEAD_SIZE
HEAD_SIZE_V = _module.HEAD_SIZE_V
PAGE_SIZE = _module.PAGE_SIZE  # the largest page; the key loop's block of keys
PAGE_SIZES = tuple(1 << i for i in range(PAGE_SIZE.bit_length()))  # powers of two up to PAGE_SIZE
MAX_BATCH_SIZE = _module.MAX_BATCH_SIZE
MAX_SM_PARTS = _module.MAX_SM_PARTS
_PIECE_BYTES = 16     # the kernels copy q and cache tiles 16 bytes at a time
_PIECE_ELEMENTS = 8
_MAX_INT32 = 2**31 - 1  # sizes, counts and page indices are 32-bit ints on the device
_MAX_ROWS_PER_KV_HEAD = _MAX_INT32 - (_module.BLOCK_M - 1)  # the row-tile count is formed as (rows + 63) / 64
_LOG2E = 1.4426950408889634074
_FLOAT32_ZERO_BOUND = 2.0**-150
_FLOAT64_INT_BOUND = 2**1024
_FLOAT32_OVERFLOW_BOUND = (2.0 - 2.0**-24) * 2.0**127

__all__ = ["MlaMetadata", "mla_metadata", "decode_attention", "HEAD_SIZE", "HEAD_SIZE_V", "PAGE_SIZE"]

_get_mla_metadata = _ops._get_mla_metadata
_mha_fwd_kvcache_mla = _ops._mha_fwd_kvcache_mla
_mha_fwd_kvcache_mla_per_tensor_e4m3 = _per_tensor_e4m3.mha_fwd_kvcache_mla_per_tensor_e4m3
_is_compiling = torch.compiler.is_compiling
# Only the raw operators' own checks guard a valid call, and they do not
# compare CUDA device indices: with several GPUs the API compares them.
_several_devices: bool | None = None


@dataclass(frozen=True)
class MlaMetadata:
    """The work partition of one decode batch, computed by :func:`mla_metadata`.

    ``tile_scheduler_metadata``: [SM parts, 8] int32, one row per SM part:
    first sequence, its first token, last sequence, the end of its last token
    range, and the split index of the first piece (ints 5 to 7 are zero).

    ``num_splits``: [B + 1] int32 prefix array; sequence b is cut into
    ``num_splits[b + 1] - num_splits[b]`` pieces.
    """

    tile_scheduler_metadata: torch.Tensor
    num_splits: torch.Tensor

    @property
    def num_sm_parts(self) -> int:
        """How many SM parts the batch's key blocks are divided among."""
        return self.tile_scheduler_metadata.shape[0]


# ---- scalar arguments: checked on every call (cheap, and static when traced)

def _is_bool(value: object) -> bool:
    numpy = sys.modules.get("numpy")
    return isinstance(value, bool) or (numpy is not None and isinstance(value, numpy.bool_))


def _as_int(value: object, argument: str):
    if type(value) is int or isinstance(value, torch.SymInt):
        return value
    if not _is_bool(value) and hasattr(type(value), "__index__"):
        return operator.index(value)  # numpy integers and other integral types
    raise TypeError(f"{argument}: expected an int, got {type(value).__name__}")


def _as_bool(value: object, argument: str):
    if value is True or value is False or isinstance(value, torch.SymBool):
        return value
    if _is_bool(value):
        return bool(value)
    raise TypeError(f"{argument}: expected a bool, got {type(value).__name__}")


def _usable_in_float32(scale: float) -> bool:
    # The kernels take the scale and scale * log2(e) in single precision: a
    # positive scale rounds to 0 at or below 2^-150, a product to inf from
    # (2 - 2^-24) x 2^127 up. Comparisons, so that a traced scale can be checked.
    return scale > _FLOAT32_ZERO_BOUND and scale * _LOG2E < _FLOAT32_OVERFLOW_BOUND


def _as_scale(value: object, argument: str):
    if type(value) is float:
        scale = value
    elif isinstance(value, torch.SymFloat):
        return value  # a traced scale: the operator checks it when the graph runs
    elif isinstance(value, numbers.Real) and not _is_bool(value):
        # An int beyond float64 is compared, not converted: a traced one
        # would overflow while tracing.
        if isinstance(value, int) and not -_FLOAT64_INT_BOUND < value < _FLOAT64_INT_BOUND:
            raise ValueError(f"{argument}: must be a finite positive number in float32, got an int beyond "
                             f"float64 (2**1024 or more in magnitude)")
        try:
            scale = float(value)
        except OverflowError:
            raise ValueError(f"{argument}: must be a finite positive number in float32, got a number beyond "
                             f"float64") from None
    else:
        raise TypeError(f"{argument}: expected a real number, got {type(value).__name__}")
    if not 0.0 < scale < math.inf:
        raise ValueError(f"{argument}: must be finite and positive, got {_show(value)}")
    if not _usable_in_float32(scale):
        raise ValueError(f"{argument}: must be a finite positive number in float32 (and so must "
                         f"{argument} x log2(e)), got {_show(value)}")
    return scale


def _show(value: object) -> str:
    # A traced float is formatted as its value (the graph is specialised to it).
    return f"{float(value)!r}" if _is_compiling() else repr(value)


def _check_count(value, argument: str, low: int = 1) -> None:
    if value < low:
        raise ValueError(f"{argument}: must be at least {low}, got {int(value)}")
    if value > _MAX_INT32:
        raise ValueError(f"{argument}: must be at most {_MAX_INT32} (a 32-bit int on the device), got {int(value)}")


def _require_tensor(value: object, argument: str) -> torch.Tensor:
    if not isinstance(value, torch.Tensor):
        raise TypeError(f"{argument}: expected a torch.Tensor, got {type(value).__name__}")
    return value


def _require_metadata(metadata: object) -> MlaMetadata:
    if not isinstance(metadata, MlaMetadata):
        raise TypeError(f"metadata: expected MlaMetadata from velmar.mla_metadata, got {type(metadata).__name__}")
    return metadata


def _check_same_cuda_device(tensors: tuple) -> None:
    global _several_devices
    if _several_devices is None:
        from . import backend

        _several_devices = backend == "sm90" and torch.cuda.device_count() > 1
    if _several_devices:
        names = ("q", "kv_cache", "block_table", "seqlens_k", "metadata", "metadata", "kv_scale")
        device = tensors[0].device if isinstance(tensors[0], torch.Tensor) else None
        for name, t in zip(names[1:], tensors[1:]):
            if isinstance(t, torch.Tensor) and t.device != device:
                raise ValueError(f"{name}: is on {t.device}, q is on {device}")


# ---- tensor arguments: examined when the raw operator refuses a call --------

def _require(condition: bool, argument: str, message: str) -> None:
    if not condition:
        raise ValueError(f"{argument}: {message}")


def _require_device(t: torch.Tensor, argument: str, device: torch.device, reference: str) -> None:
    _require(t.device == device, argument, f"is on {t.device}, {reference} is on {device}")


def _backend_device_type() -> str:
    from . import backend

    return "cuda" if backend == "sm90" else "cpu"


def _require_pieces_aligned(t: torch.Tensor, argument: str) -> None:
    if not _is_compiling():  # a traced tensor has no data address
        _require(t.data_ptr() % _PIECE_BYTES == 0, argument,
                 f"data must be {_PIECE_BYTES}-byte aligned, got address {t.data_ptr():#x}")
    for d in range(t.dim() - 1):
        _require(t.shape[d] <= 1 or t.stride(d) % _PIECE_ELEMENTS == 0, argument,
                 f"strides must be multiples of {_PIECE_ELEMENTS} elements, got {t.stride()}")


def _check_page_size(kv_cache: torch.Tensor) -> None:
    page_size = kv_cache.shape[1]
    _require(page_size in PAGE_SIZES, "kv_cache",
             f"page_size (dimension 1) must be a power of two of at most {PAGE_SIZE}, got {page_size}")
    if page_size < PAGE_SIZE:
        # Pages of fewer tokens are read row by row as slots page * page_size + row.
        _require(kv_cache.shape[0] <= 1 or kv_cache.stride(0) == page_size * kv_cache.stride(1), "kv_cache",
                 f"pages of {page_size} tokens must be contiguous runs of rows (stride(0) = page_size * "
                 f"stride(1)), got strides {kv_cache.stride()}")
        _require(kv_cache.shape[0] * page_size <= _MAX_INT32, "kv_cache",
                 f"{kv_cache.shape[0]} pages of {page_size} tokens exceed {_MAX_INT32} token rows")


def _check_seqlens(seqlens_k: torch.Tensor) -> None:
    _require(seqlens_k.dim() == 1, "seqlens_k",
             f"expected one key length per sequence [B], got shape {tuple(seqlens_k.shape)}")
    _require(1 <= seqlens_k.shape[0] <= MAX_BATCH_SIZE, "seqlens_k",
             f"expected 1 to {MAX_BATCH_SIZE} sequences, got {seqlens_k.shape[0]}")
    _require(seqlens_k.dtype == torch.int32, "seqlens_k", f"expected dtype torch.int32, got {seqlens_k.dtype}")
    _require(seqlens_k.is_contiguous(), "seqlens_k", "must be contiguous")
    _require(seqlens_k.device.type == _backend_device_type(), "seqlens_k",
             f"is on {seqlens_k.device}; the loaded backend works on {_backend_device_type()} tensors")


def metadata_argument_error(seqlens_k: object) -> Exception | None:
    """The argument error that made ``get_mla_metadata`` refuse a call, or
    None when the arguments pass (the operator's own error then stands)."""
    try:
        _check_seqlens(_require_tensor(seqlens_k, "seqlens_k"))
    except (TypeError, ValueError) as error:
        return error
    return None


def raw_mla_metadata(seqlens_k: torch.Tensor, num_heads_per_head_k: int,
                     num_heads_k: int) -> tuple[torch.Tensor, torch.Tensor]:
    """The raw ``get_mla_metadata`` with the unused ints of every row zeroed
    (the result is then a function of the inputs alone); a refusal is raised
    as the argument error that caused it, where one is found."""
    try:
        tsm, num_splits = _get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k)
    except (RuntimeError, TypeError, IndexError):
        named = metadata_argument_error(seqlens_k)
        if named is None:
            raise
        raise named from None
    tsm[:, _ops.USED_METADATA_INTS:].zero_()
    return tsm, num_splits


def attention_argument_error(q: object, kv_cache: object, block_table: object, seqlens_k: object, tsm: object,
                             num_splits: object, kv_scale: object = None, *,
                             softmax_scale: object = 1.0) -> Exception | None:
    """The argument error that made ``mha_fwd_kvcache_mla`` (or, with
    ``kv_scale``, ``mha_fwd_kvcache_mla_per_tensor_e4m3``; over a uint8 cache,
    the per-tile operators) refuse a call, or None when the arguments pass
    (the operator's own error, which names the limit that was exceeded, then
    stands)."""
    try:
        _check_cache_arguments(q, kv_cache, block_table, seqlens_k, tsm, num_splits, kv_scale)
        _as_scale(softmax_scale, "softmax_scale")
    except (TypeError, ValueError) as error:
        return error
    return None


def _check_cache_arguments(q, kv_cache, block_table, seqlens_k, tsm, num_splits, kv_scale) -> None:
    """The tensor rules of an attention call over its cache: the per-tile
    cache's (uint8), or those of a 16-bit or per-tensor e4m3 one."""
    if isinstance(kv_cache, torch.Tensor) and kv_cache.dtype == torch.uint8:
        from .sparse import _check_per_tile_dense

        _check_per_tile_dense(q, kv_cache, block_table, seqlens_k, tsm, num_splits, kv_scale)
    else:
        _check_attention(q, kv_cache, block_table, seqlens_k, tsm, num_splits, kv_scale)


def _check_query(q: torch.Tensor) -> None:
    """The query rules of every attention call: [B, S, H, HEAD_SIZE], 16-bit,
    on the backend's device, channels contiguous."""
    _require(q.dim() == 4 and q.shape[-1] == HEAD_SIZE, "q", f"expected [B, S, H, {HEAD_SIZE}], got {tuple(q.shape)}")
    _require(q.dtype in (torch.bfloat16, torch.float16), "q", f"expected bfloat16 or float16, got {q.dtype}")
    _require(q.device.type == _backend_device_type(), "q",
             f"is on {q.device}; the loaded backend works on {_backend_device_type()} tensors")
    _require(q.stride(-1) == 1, "q", "last dimension must be contiguous (stride 1)")


def _check_attention(q: object, kv_cache: object, block_table: object, seqlens_k: object, tsm: object,
                     num_splits: object, kv_scale: object) -> None:
    q = _require_tensor(q, "q")
    kv_cache = _require_tensor(kv_cache, "kv_cache")
    block_table = _require_tensor(block_table, "block_table")
    seqlens_k = _require_tensor(seqlens_k, "seqlens_k")
    tsm = _require_tensor(tsm, "metadata.tile_scheduler_metadata")
    num_splits = _require_tensor(num_splits, "metadata.num_splits")

    _check_query(q)
    _require(max(q.shape) <= _MAX_INT32, "q", f"sizes must be at most {_MAX_INT32} (32-bit), got {tuple(q.shape)}")
    batch, seqlen_q, heads = q.shape[0], q.shape[1], q.shape[2]
    _require(1 <= batch <= MAX_BATCH_SIZE, "q", f"expected 1 to {MAX_BATCH_SIZE} sequences, got {batch}")
    _require(seqlen_q >= 1 and heads >= 1, "q", f"expected at least one new token and one head, got {tuple(q.shape)}")
    _require_pieces_aligned(q, "q")

    _require(kv_cache.dim() == 4 and kv_cache.shape[-1] == HEAD_SIZE, "kv_cache",
             f"expected [pages, page_size, H_kv, {HEAD_SIZE}], got {tuple(kv_cache.shape)}")
    _check_page_size(kv_cache)
    _require(kv_cache.shape[0] <= _MAX_INT32, "kv_cache",
             f"{kv_cache.shape[0]} pages exceed the 32-bit page limit of {_MAX_INT32} pages (page indices are int32)")
    _require(kv_cache.shape[2] <= _module.MAX_KEY_HEADS, "kv_cache",
             f"at most {_module.MAX_KEY_HEADS} heads, got {kv_cache.shape[2]}")
    _per_tensor_e4m3.check_cache_and_scale(q, kv_cache, kv_scale, _require, _require_tensor)
    _require_device(kv_cache, "kv_cache", q.device, "q")
    _require(kv_cache.stride(-1) == 1, "kv_cache", "last dimension must be contiguous (stride 1)")
    _require(kv_cache.shape[2] >= 1 and heads % kv_cache.shape[2] == 0, "kv_cache",
             f"its {kv_cache.shape[2]} heads must divide q's {heads} heads")
    _require(seqlen_q * (heads // kv_cache.shape[2]) <= _MAX_INT32, "q",
             f"seqlen_q x (heads / H_kv) = {seqlen_q * (heads // kv_cache.shape[2])} query rows per KV head "
             f"exceed the 32-bit limit {_MAX_INT32}")
    _require_pieces_aligned(kv_cache, "kv_cache")

    _require(block_table.dim() == 2 and block_table.shape[0] == batch, "block_table",
             f"expected [{batch}, max_pages_per_sequence], got {tuple(block_table.shape)}")
    _require(block_table.dtype == torch.int32, "block_table", f"expected dtype torch.int32, got {block_table.dtype}")
    _require_device(block_table, "block_table", q.device, "q")
    _require(block_table.stride(-1) == 1, "block_table", "last dimension must be contiguous (stride 1)")

    _require(seqlens_k.dim() == 1 and seqlens_k.shape[0] == batch, "seqlens_k",
             f"expected [{batch}], got {tuple(seqlens_k.shape)}")
    _require(seqlens_k.dtype == torch.int32, "seqlens_k", f"expected dtype torch.int32, got {seqlens_k.dtype}")
    _require_device(seqlens_k, "seqlens_k", q.device, "q")
    _require(seqlens_k.is_contiguous(), "seqlens_k", "must be contiguous")

    _require(tsm.dim() == 2 and tsm.shape[1] == _ops.METADATA_INTS and 1 <= tsm.shape[0] <= MAX_SM_PARTS
             and tsm.dtype == torch.int32 and tsm.is_contiguous(), "metadata",
             f"tile_scheduler_metadata must be a contiguous int32 [1..{MAX_SM_PARTS}, {_ops.METADATA_INTS}] tensor, "
             f"got {tsm.dtype} {tuple(tsm.shape)}")
    if not _is_compiling():
        _require(tsm.data_ptr() % _PIECE_BYTES == 0, "metadata",
                 f"tile_scheduler_metadata must be {_PIECE_BYTES}-byte aligned, got address {tsm.data_ptr():#x}")
    _require(num_splits.dim() == 1 and num_splits.dtype == torch.int32 and num_splits.is_contiguous(), "metadata",
             f"num_splits must be a contiguous int32 [B + 1] tensor, got {num_splits.dtype} {tuple(num_splits.shape)}")
    _require(num_splits.shape[0] == batch + 1, "metadata",
             f"computed for {num_splits.shape[0] - 1} sequences, q has {batch}")
    _require(tsm.device == q.device and num_splits.device == q.device, "metadata",
             f"is on {tsm.device}, q is on {q.device}")


def _check_metadata_scalars(seqlens_k: object, num_query_tokens: object, num_heads_q: object,
                            num_heads_kv: object):
    """(rows per KV head, num_heads_kv) of valid scalar arguments of
    mla_metadata; raises the argument error otherwise."""
    num_query_tokens = _as_int(num_query_tokens, "num_query_tokens")
    num_heads_q = _as_int(num_heads_q, "num_heads_q")
    num_heads_kv = _as_int(num_heads_kv, "num_heads_kv")
    _check_count(num_query_tokens, "num_query_tokens")
    _check_count(num_heads_kv, "num_heads_kv")
    _check_count(num_heads_q, "num_heads_q")
    if num_heads_q % num_heads_kv != 0:
        raise ValueError(f"num_heads_q: must be a positive multiple of num_heads_kv ({int(num_heads_kv)}), "
                         f"got {int(num_heads_q)}")
    rows_per_kv_head = num_query_tokens * (num_heads_q // num_heads_kv)
    if rows_per_kv_head > _MAX_ROWS_PER_KV_HEAD:
        raise ValueError(f"{'num_heads_q' if num_query_tokens == 1 else 'num_query_tokens'}: num_query_tokens x "
                         f"num_heads_q / num_heads_kv = {int(rows_per_kv_head)} query rows per KV head exceed the "
                         f"limit {_MAX_ROWS_PER_KV_HEAD}")
    if not isinstance(seqlens_k, torch.Tensor):
        raise TypeError(f"seqlens_k: expected a torch.Tensor, got {type(seqlens_k).__name__}")
    # The raw operator takes the batch from size(0) whatever the rank.
    if seqlens_k.dim() != 1:
        raise ValueError(f"seqlens_k: expected one key length per sequence [B], got {seqlens_k.dim()} dimensions")
    sm_count = _ops.device_sm_count(seqlens_k.device)
    if _ops.num_sm_parts(sm_count, rows_per_kv_head, num_heads_kv) < 1:
        raise ValueError(f"num_heads_kv: {int(num_heads_kv)} KV heads x "
                         f"{int((rows_per_kv_head + _ops.BLOCK_M - 1) // _ops.BLOCK_M)} row tiles per head exceed "
                         f"the {sm_count} multiprocessors of {seqlens_k.device}: no SM part is left for the work "
                         f"partition")
    return rows_per_kv_head, num_heads_kv


def _check_no_grad(tensors) -> None:
    if torch.is_grad_enabled():
        for argument, t in tensors:
            if isinstance(t, torch.Tensor) and t.requires_grad:
                raise ValueError(f"{argument}: requires grad, but velmar.decode_attention has no backward pass; "
                                 f"call it under torch.no_grad() or torch.inference_mode(), or pass "
                                 f"{argument}.detach()")


# ---- the API ----------------------------------------------------------------

def mla_metadata(seqlens_k: torch.Tensor, num_query_tokens: int, num_heads_q: int, num_heads_kv: int = 1) -> MlaMetadata:
    """Work partition of a decode batch over the device's SM parts.

    Args:
        seqlens_k: [B] int32, contiguous, on the backend's device: the key
            length of each sequence (new tokens included). Only read on the
            device.
        num_query_tokens: S, new tokens per sequence (at least 1).
        num_heads_q: H, query heads (a positive multiple of ``num_heads_kv``).
        num_heads_kv: H_kv, latent KV heads (default 1).

    Returns:
        :class:`MlaMetadata` to pass to every :func:`decode_attention` call of
        the batch. Its shapes depend on (B, S, H, H_kv) and the device; its
        contents on the key lengths. Computed on the device without waiting.
    """
    try:
        rows_per_kv_head, num_heads_kv = _check_metadata_scalars(seqlens_k, num_query_tokens, num_heads_q,
                                                                 num_heads_kv)
    except (TypeError, ValueError) as error:
        if not _is_compiling():
            raise
        return MlaMetadata(*_ops.refused_mla_metadata(_ops.error_kind(error), error.args[0], _ops._usable(seqlens_k)))
    if _is_compiling():
        tsm, num_splits = _ops.mla_metadata_op(seqlens_k, rows_per_kv_head, num_heads_kv,
                                               _ops.device_sm_count(seqlens_k.device))
        return MlaMetadata(tsm, num_splits)
    return MlaMetadata(*raw_mla_metadata(seqlens_k, rows_per_kv_head, num_heads_kv))


def decode_attention(
    q: torch.Tensor,
    kv_cache: torch.Tensor,
    block_table: torch.Tensor,
    seqlens_k: torch.Tensor,
    metadata: MlaMetadata,
    *,
    softmax_scale: float,
    causal: bool = False,
    kv_scale: torch.Tensor | None = None,
    out: torch.Tensor | None = None,
    lse: torch.Tensor | None = None,
    workspace: torch.Tensor | None = None,
) -> tuple[torch.Tensor, torch.Tensor]:
    """Attention of the new tokens to their sequences' keys in a paged cache.

    Args:
        q: [B, S, H, 576] bf16 or fp16, the queries of the new tokens; or a
            pair ``(q_nope, q_pe)`` of [B, S, H, 512] and [B, S, H, 64]
            tensors (the layer's absorbed latent query and its rotary part),
            read in place without a concatenation.
        kv_cache: [P, page_size, H_kv, 576], dtype of ``q``, page_size a
            power of two up to 64: the page pool. Values
            are the first 512 channels of each row.
        block_table: [B, M] int32, page of each page_size keys of each
            sequence (M at least the longest sequence's page count).
        seqlens_k: [B] int32, key length of each sequence; must hold the same
            lengths as when ``metadata`` was computed.
        metadata: from :func:`mla_metadata` for this batch.
        softmax_scale: score scale, required: the model's own, e.g.
            1/sqrt(qk_nope_head_dim + qk_rope_head_dim) times its rope-scaling
            factor (not 1/sqrt(576)). A finite positive real number.
        causal: mask with the diagonal aligned to the last key: new token s of
            S sees keys 0 .. seqlen_k - S + s. Has no effect when S = 1.
            Or the per-tile-scaled 8-bit pool [P, page_size, 1, 656] uint8 with
            bf16 ``q`` (layout in :mod:`velmar.sparse`), no ``kv_scale``.
        kv_scale: exactly for a ``torch.float8_e4m3fn`` cache (strides
            multiples of 16 elements): a one-element float32 tensor on q's
            device, the dequantisation scale of every cached code (keys and
            values are code x kv_scale). Read on the device only, so a CUDA
            graph can change it between replays; a value that is not finite
            and positive is a device-side assertion failure.
        out, lse: optional buffers to write the results into ([B, S, H, 512]
            in q's dtype, last dimension contiguous; [B, H, S] float32),
            returned as the results; a buffer not given is allocated. They,
            ``workspace`` and the pair ``(q_nope, q_pe)`` serve every cache
            and page size.
        workspace: optional uint8 workspace from :func:`velmar.decode_workspace`
            for the split accumulators; with out, lse and workspace given
            the call allocates nothing (for CUDA graphs). Without it the
            call allocates :func:`velmar.decode_workspace_bytes` itself.

    Returns:
        ``(out, lse)``: out [B, S, H, 512] in the dtype of ``q``, the
        softmax-weighted sum of the values; lse [B, H, S] float32, the natural
        log-sum-exp of the scaled scores (+inf for a row without keys, whose
        out is 0).
    """
    try:
        scale = _as_scale(softmax_scale, "softmax_scale")
        causal = _as_bool(causal, "causal")
        metadata = _require_metadata(metadata)
        tsm, num_splits = metadata.tile_scheduler_metadata, metadata.num_splits
        q_parts = (("q[0]", q[0]), ("q[1]", q[1])) if isinstance(q, (tuple, list)) and len(q) == 2 else (("q", q),)
        _check_no_grad(q_parts + (("kv_cache", kv_cache), ("kv_scale", kv_scale), ("out", out), ("lse", lse)))
        if out is not None or lse is not None or workspace is not None or isinstance(q, (tuple, list)):
            return engine_ops.decode_attention_into(q, kv_cache, block_table, seqlens_k, metadata, scale, causal,
                                                    kv_scale, out, lse, workspace)
        if _is_compiling():
            for value, argument in ((q, "q"), (kv_cache, "kv_cache"), (block_table, "block_table"),
                                    (seqlens_k, "seqlens_k"), (tsm, "metadata.tile_scheduler_metadata"),
                                    (num_splits, "metadata.num_splits")):
                _require_tensor(value, argument)
            if kv_scale is not None:
                _require_tensor(kv_scale, "kv_scale")
            check_traced_devices(lambda: _check_cache_arguments(q, kv_cache, block_table, seqlens_k, tsm, num_splits,
                                                                kv_scale),
                                 q=q, kv_cache=kv_cache, block_table=block_table, seqlens_k=seqlens_k,
                                 metadata=tsm, num_splits=num_splits, kv_scale=kv_scale)
    except (TypeError, ValueError) as error:
        if not _is_compiling():
            raise
        return _ops.refuse_attention(error, q, kv_cache)
    if _is_compiling():
        if kv_scale is not None:
            return _ops.decode_attention_per_tensor_e4m3_op(q, kv_cache, block_table, seqlens_k, tsm, num_splits,
                                                            scale, causal, kv_scale)
        return _ops.decode_attention_op(q, kv_cache, block_table, seqlens_k, tsm, num_splits, scale, causal)
    return eager_decode_attention(q, kv_cache, block_table, seqlens_k, tsm, num_splits, scale, causal, kv_scale)


def eager_decode_attention(q, kv_cache, block_table, seqlens_k, tsm, num_splits, scale: float, causal: bool,
                           kv_scale) -> tuple[torch.Tensor, torch.Tensor]:
    """:func:`decode_attention` with fresh results, its scalar arguments
    checked: the raw operator of the cache and page size, its refusal raised
    as the argument error that caused it. Also the real implementation of
    the functional operators compiled graphs hold."""
    if isinstance(kv_cache, torch.Tensor) and kv_cache.dim() == 4 and kv_cache.shape[1] < PAGE_SIZE:
        from .pages import small_page_decode_attention  # pages of fewer tokens than a key block

        return small_page_decode_attention(q, kv_cache, block_table, seqlens_k, tsm, num_splits, scale, causal,
                                           kv_scale)
    if isinstance(kv_cache, torch.Tensor) and kv_cache.dtype == torch.uint8:
        from .sparse import per_tile_decode_attention  # the per-tile-scaled 8-bit cache

        return per_tile_decode_attention(q, kv_cache, block_table, seqlens_k, tsm, num_splits, scale, causal,
                                         kv_scale)
    if _several_devices is not False:
        _check_same_cuda_device((q, kv_cache, block_table, seqlens_k, tsm, num_splits, kv_scale))
    try:
        if kv_scale is None:
            out, lse = _mha_fwd_kvcache_mla(q, kv_cache, kv_cache[..., :HEAD_SIZE_V], HEAD_SIZE_V, seqlens_k,
                                            block_table, scale, causal, tsm, num_splits, 0)
        else:
            out, lse = _mha_fwd_kvcache_mla_per_tensor_e4m3(q, kv_cache, seqlens_k, block_table, scale, causal, tsm, num_splits,
                                                            kv_scale)
    except (RuntimeError, TypeError, IndexError):
        named = attention_argument_error(q, kv_cache, block_table, seqlens_k, tsm, num_splits, kv_scale,
                                         softmax_scale=scale)
        if named is None:
            raise
        raise named from None
    return out, lse


def check_traced_devices(check, **tensors) -> None:
    """While a graph is traced: raises the argument error of tensors on
    more than one device, as ``check`` (the eager call's check) names it.
    A meta tensor among the device's would otherwise send the compiled
    call to the operator's fake kernel, which computes nothing; a device is
    known while tracing, and the graph is guarded on it. (None: an optional
    tensor not given.)"""
    given = [(name, t) for name, t in tensors.items() if isinstance(t, torch.Tensor)]
    if len({t.device for _, t in given}) <= 1:
        return
    check()
    first, reference = given[0]
    name, other = next((n, t) for n, t in given if t.device != reference.device)
    raise ValueError(f"{name}: is on {other.device}, {first} is on {reference.device}")
