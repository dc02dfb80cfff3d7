"""The calls a serving engine makes around the decode step: writing new
tokens into the paged cache pool, and merging two partial attention results.

* :func:`append_kv_cache` writes T new tokens' latent rows into the pool at
  their slots, casting or quantising them for the pool's format.
* :func:`merge_attention_states` merges attention over two disjoint key sets
  (chunked prefill, cascade attention) by their log-sum-exp.

Both run one kernel on the device, never wait for it and allocate nothing
beyond their results (``append_kv_cache`` nothing at all), so they can be
captured in a CUDA graph. In compiled graphs they are the operators
``torch.ops.velmar.append_kv_cache`` (which mutates the pool),
``torch.ops.velmar.merge_attention_states`` (functional) and
``torch.ops.velmar.merge_attention_states_out`` (writes the caller's
buffers), whose fake kernels are below.

Argument errors raise ``TypeError`` or ``ValueError`` starting with the
argument's name. As in :mod:`velmar.api`, a valid call costs no Python-side
check: the host operator checks its inputs, and only when it refuses them
are they examined here to name the one at fault.
"""

from __future__ import annotations

import torch
from torch.library import register_fake

from . import _fake, _module

__all__ = ["append_kv_cache", "merge_attention_states", "decode_workspace", "decode_workspace_bytes",
           "LATENT_CHANNELS", "ROPE_CHANNELS", "TILED_ROW_BYTES", "TILE_CHANNELS"]

LATENT_CHANNELS = _module.HEAD_SIZE_V  # kv_c channels, also the value
ROPE_CHANNELS = _module.ROPE_SIZE      # k_pe channels
HEAD_SIZE = _module.HEAD_SIZE
TILE_CHANNELS = _module.PER_TILE_CHANNELS  # channels per scale of the per-tile cache
TILED_ROW_BYTES = _module.PER_TILE_ROW_BYTES

_merge = torch.ops.velmar.merge_attention_states.default
_merge_out = torch.ops.velmar.merge_attention_states_out.default
_append = torch.ops.velmar.append_kv_cache.default
_decode_out = torch.ops.velmar.decode_attention_out.default
_WORKSPACE_ALIGN = _module.WORKSPACE_ALIGN
_is_compiling = torch.compiler.is_compiling
_OUT_DTYPES = (torch.bfloat16, torch.float16, torch.float32)
_INPUT_DTYPES = (torch.bfloat16, torch.float16, torch.float32)
_CACHE_ROW = {torch.bfloat16: HEAD_SIZE, torch.float16: HEAD_SIZE, torch.float8_e4m3fn: HEAD_SIZE,
              torch.uint8: TILED_ROW_BYTES}


def _tensor(value: object, argument: str) -> torch.Tensor:
    if not isinstance(value, torch.Tensor):
        raise TypeError(f"{argument}: expected a torch.Tensor, got {type(value).__name__}")
    return value


def _require(condition: bool, argument: str, message: str) -> None:
    if not condition:
        raise ValueError(f"{argument}: {message}")


def _named_error(check, *args) -> Exception | None:
    """The argument error `check` finds, or None when the arguments pass (the
    operator's own error, naming a limit, then stands)."""
    try:
        check(*args)
    except (TypeError, ValueError) as error:
        return error
    return None


def _device_type() -> str:
    from . import backend

    return "cuda" if backend == "sm90" else "cpu"


# ---- merge ---------------------------------------------------------------------

def _check_merge(out_a, lse_a, out_b, lse_b, out, lse) -> None:
    out_a = _tensor(out_a, "out_a")
    named = {"lse_a": lse_a, "out_b": out_b, "lse_b": lse_b, "out": out, "lse": lse}
    for argument, value in named.items():
        if value is not None:
            _tensor(value, argument)
    _require(out_a.dim() == 4, "out_a", f"expected [B, S, H, D], got {tuple(out_a.shape)}")
    _require(out_a.dtype in _OUT_DTYPES, "out_a", f"expected bfloat16, float16 or float32, got {out_a.dtype}")
    _require(out_a.device.type == _device_type(), "out_a",
             f"is on {out_a.device}; the loaded backend works on {_device_type()} tensors")
    _require(out_a.stride(-1) == 1, "out_a", "last dimension must be contiguous (stride 1)")
    batch, seqlen_q, heads, _ = out_a.shape
    for argument in ("out_b", "out"):
        t = named[argument]
        if t is None:
            continue
        _require(t.shape == out_a.shape, argument, f"expected out_a's shape {tuple(out_a.shape)}, got {tuple(t.shape)}")
        _require(t.dtype == out_a.dtype, argument, f"expected out_a's dtype {out_a.dtype}, got {t.dtype}")
        _require(t.device == out_a.device, argument, f"is on {t.device}, out_a is on {out_a.device}")
        _require(t.stride(-1) == 1, argument, "last dimension must be contiguous (stride 1)")
    for argument in ("lse_a", "lse_b", "lse"):
        t = named[argument]
        if t is None:
            continue
        _require(tuple(t.shape) == (batch, heads, seqlen_q), argument,
                 f"expected [B, H, S] = {(batch, heads, seqlen_q)}, got {tuple(t.shape)}")
        _require(t.dtype == torch.float32, argument, f"expected dtype torch.float32, got {t.dtype}")
        _require(t.device == out_a.device, argument, f"is on {t.device}, out_a is on {out_a.device}")


def merge_attention_states(
    out_a: torch.Tensor,
    lse_a: torch.Tensor,
    out_b: torch.Tensor,
    lse_b: torch.Tensor,
    *,
    out: torch.Tensor | None = None,
    lse: torch.Tensor | None = None,
) -> tuple[torch.Tensor, torch.Tensor]:
    """Exact merge of attention over two disjoint key sets by log-sum-exp.

    For each row: ``lse = log(exp(lse_a) + exp(lse_b))`` and ``out =
    (exp(lse_a) out_a + exp(lse_b) out_b) / exp(lse)``, in float32 on the
    device, shifted by the larger lse. A side whose lse is +inf (velmar's
    value for a row that saw no key) or -inf has no weight and its out row
    is not read; a row where neither side has weight gets out 0 and lse
    +inf; a NaN lse makes the row NaN. Merging the results of
    :func:`velmar.decode_attention` over two key sets thus gives attention
    over their union.

    Args:
        out_a, out_b: [B, S, H, D] bf16, fp16 or fp32 (same dtype), last
            dimension contiguous: the two partial results.
        lse_a, lse_b: [B, H, S] float32: their natural log-sum-exp.
        out: optional [B, S, H, D] buffer of out_a's dtype to write into (may
            be out_a or out_b itself).
        lse: optional [B, H, S] float32 buffer to write into (may be lse_a or
            lse_b itself). A buffer not given is allocated.

    Returns:
        ``(out, lse)``; the given buffers when passed.
    """
    if out is None and lse is None:
        if _is_compiling():
            _check_merge(out_a, lse_a, out_b, lse_b, None, None)
            return _merge(out_a, lse_a, out_b, lse_b)
        try:
            return _merge(out_a, lse_a, out_b, lse_b)
        except (RuntimeError, TypeError, IndexError):
            named = _named_error(_check_merge, out_a, lse_a, out_b, lse_b, None, None)
            if named is not None:
                raise named from None
            raise
    if out is None or lse is None:
        out_a_tensor = _tensor(out_a, "out_a")
        _require(out_a_tensor.dim() == 4, "out_a", f"expected [B, S, H, D], got {tuple(out_a_tensor.shape)}")
        if out is None:
            out = torch.empty_like(out_a_tensor, memory_format=torch.contiguous_format)
        if lse is None:
            b, s, h, _ = out_a_tensor.shape
            lse = out_a_tensor.new_empty((b, h, s), dtype=torch.float32)
    if _is_compiling():
        _check_merge(out_a, lse_a, out_b, lse_b, out, lse)
        _merge_out(out_a, lse_a, out_b, lse_b, out, lse)
        return out, lse
    try:
        _merge_out(out_a, lse_a, out_b, lse_b, out, lse)
    except (RuntimeError, TypeError, IndexError):
        named = _named_error(_check_merge, out_a, lse_a, out_b, lse_b, out, lse)
        if named is not None:
            raise named from None
        raise
    return out, lse


# ---- cache write ---------------------------------------------------------------

def _check_append(kv_cache, slot_mapping, kv_c, k_pe, kv_scale) -> None:
    kv_cache = _tensor(kv_cache, "kv_cache")
    slot_mapping = _tensor(slot_mapping, "slot_mapping")
    kv_c = _tensor(kv_c, "kv_c")
    k_pe = _tensor(k_pe, "k_pe")
    _require(kv_cache.dtype in _CACHE_ROW, "kv_cache",
             f"expected dtype bfloat16, float16, float8_e4m3fn or uint8 (per-tile), got {kv_cache.dtype}")
    row = _CACHE_ROW[kv_cache.dtype]
    _require(kv_cache.dim() == 4 and kv_cache.shape[2] == 1 and kv_cache.shape[3] == row, "kv_cache",
             f"expected [pages, page_size, 1, {row}] for dtype {kv_cache.dtype}, got {tuple(kv_cache.shape)}")
    _require(kv_cache.device.type == _device_type(), "kv_cache",
             f"is on {kv_cache.device}; the loaded backend works on {_device_type()} tensors")
    _require(kv_cache.stride(-1) == 1, "kv_cache", "last dimension must be contiguous (stride 1)")
    if kv_cache.dtype == torch.uint8 and not _is_compiling():
        _require(kv_cache.data_ptr() % 4 == 0 and kv_cache.stride(0) % 4 == 0 and kv_cache.stride(1) % 4 == 0,
                 "kv_cache", f"a per-tile cache needs 4-byte aligned data and rows, got strides {kv_cache.stride()}")
    if kv_cache.dtype == torch.float8_e4m3fn:
        if kv_scale is None:
            raise ValueError("kv_scale: a float8_e4m3fn cache needs its scale: pass kv_scale=<one-element float32 "
                             "tensor>")
        scale = _tensor(kv_scale, "kv_scale")
        _require(scale.dtype == torch.float32, "kv_scale", f"expected dtype torch.float32, got {scale.dtype}")
        _require(scale.numel() == 1, "kv_scale", f"expected one element, got shape {tuple(scale.shape)}")
        _require(scale.device == kv_cache.device, "kv_scale", f"is on {scale.device}, kv_cache is on {kv_cache.device}")
    else:
        _require(kv_scale is None, "kv_scale", f"only a float8_e4m3fn cache takes a scale; kv_cache has dtype "
                                               f"{kv_cache.dtype}")
    _require(slot_mapping.dim() == 1, "slot_mapping", f"expected [T], got shape {tuple(slot_mapping.shape)}")
    _require(slot_mapping.dtype in (torch.int32, torch.int64), "slot_mapping",
             f"expected dtype torch.int32 or torch.int64, got {slot_mapping.dtype}")
    _require(slot_mapping.is_contiguous(), "slot_mapping", "must be contiguous")
    tokens = slot_mapping.shape[0]
    for t, argument, channels in ((kv_c, "kv_c", LATENT_CHANNELS), (k_pe, "k_pe", ROPE_CHANNELS)):
        _require(tuple(t.shape) == (tokens, channels), argument,
                 f"expected [T, {channels}] = {(tokens, channels)}, got {tuple(t.shape)}")
        _require(t.dtype in _INPUT_DTYPES, argument, f"expected bfloat16, float16 or float32, got {t.dtype}")
        _require(t.stride(-1) == 1, argument, "last dimension must be contiguous (stride 1)")
    _require(k_pe.dtype == kv_c.dtype, "k_pe", f"expected kv_c's dtype {kv_c.dtype}, got {k_pe.dtype}")
    for t, argument in ((slot_mapping, "slot_mapping"), (kv_c, "kv_c"), (k_pe, "k_pe")):
        _require(t.device == kv_cache.device, argument, f"is on {t.device}, kv_cache is on {kv_cache.device}")


def append_kv_cache(
    kv_cache: torch.Tensor,
    slot_mapping: torch.Tensor,
    kv_c: torch.Tensor,
    k_pe: torch.Tensor,
    *,
    kv_scale: torch.Tensor | None = None,
) -> None:
    """Writes T new tokens' latent rows into the paged cache pool.

    Token i goes to slot ``slot_mapping[i]`` = page x page_size + row, i.e.
    ``kv_cache[slot // page_size, slot % page_size, 0]``; a slot of -1 skips
    the token. Any other slot outside the pool fails a device assertion.
    Slots must be distinct (two tokens written to one slot leave either).

    Cache formats, by ``kv_cache``'s dtype:

    * bfloat16 / float16, [pages, page_size, 1, 576]: channels 0..511 from
      ``kv_c``, 512..575 from ``k_pe``, cast with round to nearest even.
    * float8_e4m3fn, [pages, page_size, 1, 576], with ``kv_scale`` (one
      float32 element on the device, read there only): codes of ``x /
      kv_scale`` (float32 division), round to nearest even, saturated at
      +-448 (a NaN stays NaN); a scale that is not finite and positive fails a
      device assertion. This is the cache :func:`velmar.decode_attention`
      reads with the same ``kv_scale``.
    * uint8, [pages, page_size, 1, 656], per-tile: for tile t of channels
      128t..128t+127, ``scale_t = amax_t / 448`` (float32) and codes e4m3(x /
      scale_t) as above. Row bytes 0..511: the codes; 512..527: the four
      float32 scales; 528..655: ``k_pe`` in bf16. A tile whose scale is 0 (all
      zero, or an amax below 448 x the smallest float32) stores scale 0 and
      codes 0. NaN channels do not take part in amax and get NaN codes.

    Args:
        kv_cache: the pool, written in place.
        slot_mapping: [T] int32 or int64, contiguous.
        kv_c: [T, 512], k_pe: [T, 64], bf16, fp16 or fp32 (the same dtype),
            last dimension contiguous.
        kv_scale: exactly for a float8_e4m3fn cache.
    """
    if _is_compiling():
        _check_append(kv_cache, slot_mapping, kv_c, k_pe, kv_scale)
        _append(kv_cache, slot_mapping, kv_c, k_pe, kv_scale)
        return
    try:
        _append(kv_cache, slot_mapping, kv_c, k_pe, kv_scale)
    except (RuntimeError, TypeError, IndexError):
        named = _named_error(_check_append, kv_cache, slot_mapping, kv_c, k_pe, kv_scale)
        if named is not None:
            raise named from None
        raise


# ---- attention into the caller's buffers ------------------------------------------

def traced_workspace_bytes(b, s, h, parts, element_size):
    """The module's formula of the workspace size over Python or symbolic
    ints, for a graph traced with dynamic shapes, whose symbolic sizes have
    no value to pass to the module. (tests/py/test_module.py compares the
    two.)"""
    rows = s * h
    lse_accum = (b + parts) * rows * 4
    return (_align(lse_accum) + _align(lse_accum * LATENT_CHANNELS) + _align(_module.FAULT_RECORD_BYTES)
            + _align(b * rows * 4) + _align(b * rows * LATENT_CHANNELS * element_size))


def _workspace_bytes(b, s, h, parts, element_size):
    # The module's formula for concrete sizes (dynamo calls it while tracing
    # when they are constants), its traced copy for symbolic ones.
    if any(isinstance(v, torch.SymInt) for v in (b, s, h, parts)):
        return traced_workspace_bytes(b, s, h, parts, element_size)
    return _module_workspace_bytes(b, s, h, parts, element_size)


def _module_workspace_bytes(b, s, h, parts, element_size):
    return _module.decode_workspace_bytes(b, s, h, parts, element_size)


_module_workspace_bytes._dynamo_marked_constant = True  # what torch.compiler.assume_constant_result sets


def _align(nbytes: int) -> int:
    return (nbytes + _WORKSPACE_ALIGN - 1) // _WORKSPACE_ALIGN * _WORKSPACE_ALIGN


def decode_workspace_bytes(q: torch.Tensor, kv_cache: torch.Tensor, metadata) -> int:
    """Bytes of the workspace one :func:`velmar.decode_attention` call over
    these shapes needs (the same for every layer of a decode step).

    With B sequences, S new tokens, H query heads and P = the metadata's SM
    parts: the split accumulators, (B + P) x S x H x (512 + 1) float32, the
    call's 16-byte device-fault record, and staging room for out and lse, B x S x H x (512 x element size + 4) bytes
    (used when a caller's buffer is not laid out as the kernels write; with
    one latent head or one new token, out never is staged, and lse is not
    with one new token), each part rounded up to 256 bytes. Without a
    workspace argument the call allocates this much itself.
    """
    q = split_query(q)[0]
    return _workspace_bytes(q.shape[0], q.shape[1], q.shape[2], metadata.tile_scheduler_metadata.shape[0],
                            q.element_size())


def decode_workspace(q: torch.Tensor, kv_cache: torch.Tensor, metadata) -> torch.Tensor:
    """A uint8 workspace for :func:`velmar.decode_attention` (``workspace=``)
    on q's device, 256-byte aligned, of :func:`decode_workspace_bytes`.
    Allocate it once per batch shape (before capturing a graph) and pass it to
    every layer: the attention call then allocates nothing."""
    nbytes = decode_workspace_bytes(q, kv_cache, metadata)
    raw = torch.empty(nbytes + _WORKSPACE_ALIGN, dtype=torch.uint8, device=split_query(q)[0].device)
    start = -raw.data_ptr() % _WORKSPACE_ALIGN
    return raw[start:start + nbytes]


def _check_buffers(q, kv_cache, metadata, out, lse, workspace) -> None:
    b, s, h = q.shape[0], q.shape[1], q.shape[2]
    out = _tensor(out, "out")
    lse = _tensor(lse, "lse")
    _require(tuple(out.shape) == (b, s, h, LATENT_CHANNELS), "out",
             f"expected [B, S, H, {LATENT_CHANNELS}] = {(b, s, h, LATENT_CHANNELS)}, got {tuple(out.shape)}")
    _require(out.dtype == q.dtype, "out", f"expected q's dtype {q.dtype}, got {out.dtype}")
    _require(out.device == q.device, "out", f"is on {out.device}, q is on {q.device}")
    _require(out.stride(-1) == 1, "out", "last dimension must be contiguous (stride 1)")
    _require(tuple(lse.shape) == (b, h, s), "lse", f"expected [B, H, S] = {(b, h, s)}, got {tuple(lse.shape)}")
    _require(lse.dtype == torch.float32, "lse", f"expected dtype torch.float32, got {lse.dtype}")
    _require(lse.device == q.device, "lse", f"is on {lse.device}, q is on {q.device}")
    if workspace is None:
        return
    workspace = _tensor(workspace, "workspace")
    _require(workspace.dtype == torch.uint8 and workspace.dim() == 1 and workspace.is_contiguous(), "workspace",
             f"expected a contiguous one-dimensional uint8 tensor, got {workspace.dtype} {tuple(workspace.shape)}")
    _require(workspace.device == q.device, "workspace", f"is on {workspace.device}, q is on {q.device}")
    need = decode_workspace_bytes(q, kv_cache, metadata)
    _require(workspace.numel() >= need, "workspace", f"needs {need} bytes for this call, got {workspace.numel()}")
    if not _is_compiling():
        _require(workspace.data_ptr() % _WORKSPACE_ALIGN == 0, "workspace",
                 f"data must be {_WORKSPACE_ALIGN}-byte aligned, got address {workspace.data_ptr():#x}")


def _check_query_pair(q_nope, q_pe) -> None:
    q_nope = _tensor(q_nope, "q")
    q_pe = _tensor(q_pe, "q")
    _require(q_nope.dim() == 4 and q_nope.shape[-1] == LATENT_CHANNELS, "q",
             f"q_nope must be [B, S, H, {LATENT_CHANNELS}], got {tuple(q_nope.shape)}")
    _require(q_pe.dim() == 4 and tuple(q_pe.shape) == (*q_nope.shape[:3], ROPE_CHANNELS), "q",
             f"q_pe must be [B, S, H, {ROPE_CHANNELS}] = {(*q_nope.shape[:3], ROPE_CHANNELS)}, got {tuple(q_pe.shape)}")
    _require(q_nope.dtype in (torch.bfloat16, torch.float16), "q",
             f"q_nope must be bfloat16 or float16, got {q_nope.dtype}")
    _require(q_pe.dtype == q_nope.dtype, "q", f"q_pe must have q_nope's dtype {q_nope.dtype}, got {q_pe.dtype}")
    _require(q_pe.device == q_nope.device, "q", f"q_pe is on {q_pe.device}, q_nope on {q_nope.device}")
    for t, name in ((q_nope, "q_nope"), (q_pe, "q_pe")):
        _require(t.stride(-1) == 1, "q", f"{name}'s last dimension must be contiguous (stride 1)")
        if not _is_compiling():
            _require(t.data_ptr() % 16 == 0 and all(t.stride(d) % 8 == 0 for d in range(3) if t.shape[d] > 1), "q",
                     f"{name} must have 16-byte aligned data and strides in multiples of 8 elements, got "
                     f"{t.stride()}")


def split_query(q):
    """(q, q_pe) of a query argument: a tensor gives (q, None), a pair
    (q_nope, q_pe) its two tensors."""
    if isinstance(q, (tuple, list)):
        if len(q) != 2:
            raise TypeError(f"q: expected a tensor or a pair (q_nope, q_pe), got a sequence of {len(q)}")
        return q[0], q[1]
    return q, None


def decode_attention_into(q, kv_cache, block_table, seqlens_k, metadata, softmax_scale: float, causal: bool,
                          kv_scale, out, lse, workspace):
    """:func:`velmar.decode_attention` with the caller's ``out`` / ``lse``
    buffers (either may be None: allocated), an optional workspace, and
    ``q`` a tensor or a pair (q_nope, q_pe), over any cache (16-bit,
    per-tensor e4m3 with ``kv_scale``, per-tile-scaled uint8) with pages of
    any power of two up to 64 tokens."""
    q, q_pe = split_query(q)
    tsm, num_splits = metadata.tile_scheduler_metadata, metadata.num_splits
    if out is None or lse is None:
        q_tensor = _tensor(q, "q")
        _require(q_tensor.dim() == 4, "q", f"expected [B, S, H, {HEAD_SIZE}], got {tuple(q_tensor.shape)}")
        b, s, h = q_tensor.shape[0], q_tensor.shape[1], q_tensor.shape[2]
        if out is None:
            out = q_tensor.new_empty((b, s, h, LATENT_CHANNELS))
        if lse is None:
            lse = q_tensor.new_empty((b, h, s), dtype=torch.float32)
    if _is_compiling():
        # The graph's operator raises the eager call's errors when it runs;
        # tensors on several devices are refused here (the graph would hand
        # the call to the fake kernel).
        from ._ops import decode_attention_into_op
        from .api import check_traced_devices

        named = dict(q=q, q_pe=q_pe, kv_cache=kv_cache, block_table=block_table, seqlens_k=seqlens_k, metadata=tsm,
                     num_splits=num_splits, kv_scale=kv_scale, out=out, lse=lse, workspace=workspace)
        for argument, value in ((a, named[a]) for a in ("q", "kv_cache", "block_table", "seqlens_k", "out", "lse")):
            _tensor(value, argument)
        for argument, value in (("q", q_pe), ("kv_scale", kv_scale), ("workspace", workspace)):
            if value is not None:
                _tensor(value, argument)
        _tensor(tsm, "metadata.tile_scheduler_metadata")
        _tensor(num_splits, "metadata.num_splits")
        check_traced_devices(lambda: _raise(_argument_error(q, q_pe, kv_cache, block_table, seqlens_k, tsm, num_splits,
                                                            kv_scale, out, lse, workspace)), **named)
        decode_attention_into_op(q, q_pe, kv_cache, block_table, seqlens_k, tsm, num_splits, softmax_scale, causal,
                                 kv_scale, out, lse, workspace)
        return out, lse
    eager_decode_attention_into(q, q_pe, kv_cache, block_table, seqlens_k, tsm, num_splits, softmax_scale, causal,
                                kv_scale, out, lse, workspace)
    return out, lse


def _raise(error: Exception | None) -> None:
    if error is not None:
        raise error


def _argument_error(q, q_pe, kv_cache, block_table, seqlens_k, tsm, num_splits, kv_scale, out, lse,
                    workspace) -> Exception | None:
    """The argument error that made ``decode_attention_out`` refuse a call,
    or None when the arguments pass."""
    from .api import MlaMetadata, attention_argument_error

    named = None
    q_full = q
    if q_pe is not None:
        named = _named_error(_check_query_pair, q, q_pe)
        if named is None:  # the other arguments, checked against a query of the pair's shape
            q_full = q.new_empty((*q.shape[:3], HEAD_SIZE))
    if named is None:
        named = attention_argument_error(q_full, kv_cache, block_table, seqlens_k, tsm, num_splits, kv_scale)
    if named is None:
        named = _named_error(_check_buffers, q_full, kv_cache, MlaMetadata(tsm, num_splits), out, lse, workspace)
    return named


def eager_decode_attention_into(q, q_pe, kv_cache, block_table, seqlens_k, tsm, num_splits, softmax_scale: float,
                                causal: bool, kv_scale, out, lse, workspace) -> None:
    """The raw ``decode_attention_out``, its refusal raised as the argument
    error that caused it. Also the real implementation of the functional
    operator compiled graphs hold."""
    try:
        _decode_out(q, q_pe, kv_cache, seqlens_k, block_table, softmax_scale, causal, tsm, num_splits, kv_scale, out,
                    lse, workspace)
    except (RuntimeError, TypeError, IndexError):
        named = _argument_error(q, q_pe, kv_cache, block_table, seqlens_k, tsm, num_splits, kv_scale, out, lse,
                                workspace)
        if named is not None:
            raise named from None
        raise


# ---- fake kernels --------------------------------------------------------------

def _check_merge_fake(out_a, lse_a, out_b, lse_b, out=None, lse=None) -> None:
    # The operator's shape and dtype checks, with its messages (shapes as it prints them).
    _fake._check_one_device(out_a=out_a, lse_a=lse_a, out_b=out_b, lse_b=lse_b, out=out, lse=lse)
    torch._check(out_a.dim() == 4, lambda: f"out_a must have shape [B, S, H, D], got {list(out_a.shape)}")
    for name, t in (("out_b", out_b), ("out", out)):
        if t is not None:
            torch._check(t.shape == out_a.shape, lambda: f"{name} must have the shape of out_a {list(out_a.shape)}, "
                                                         f"got {list(t.shape)}")
            torch._check(t.dtype == out_a.dtype, lambda: f"{name} must have the dtype of out_a ({out_a.dtype}), got {t.dtype}")
    batch, seqlen_q, heads, _ = out_a.shape
    for name, t in (("lse_a", lse_a), ("lse_b", lse_b), ("lse", lse)):
        if t is not None:
            torch._check(t.dtype == torch.float32, lambda: f"{name} must have dtype float32, got {t.dtype}")
            torch._check(t.shape == (batch, heads, seqlen_q), lambda: f"{name} must have shape [B, H, S] = "
                                                                      f"[{batch}, {heads}, {seqlen_q}], got "
                                                                      f"{list(t.shape)}")


@register_fake("velmar::merge_attention_states")
def _merge_attention_states_fake(out_a, lse_a, out_b, lse_b):
    _check_merge_fake(out_a, lse_a, out_b, lse_b)
    batch, seqlen_q, heads, _ = out_a.shape
    return (out_a.new_empty(out_a.shape), out_a.new_empty((batch, heads, seqlen_q), dtype=torch.float32))


@register_fake("velmar::merge_attention_states_out")
def _merge_attention_states_out_fake(out_a, lse_a, out_b, lse_b, out, lse):
    _check_merge_fake(out_a, lse_a, out_b, lse_b, out, lse)


@register_fake("velmar::append_kv_cache")
def _append_kv_cache_fake(kv_cache, slot_mapping, kv_c, k_pe, kv_scale):
    _fake._check_one_device(kv_cache=kv_cache, slot_mapping=slot_mapping, kv_c=kv_c, k_pe=k_pe, kv_scale=kv_scale)
    torch._check(kv_cache.dim() == 4 and kv_cache.shape[2] == 1,
                 lambda: f"kv_cache must have shape [pages, page_size, 1, {HEAD_SIZE} or {TILED_ROW_BYTES}], got "
                         f"{list(kv_cache.shape)}")
    tokens = slot_mapping.shape[0]
    torch._check(slot_mapping.dim() == 1, lambda: f"slot_mapping must have shape [T], got {list(slot_mapping.shape)}")
    for name, t, channels in (("kv_c", kv_c, LATENT_CHANNELS), ("k_pe", k_pe, ROPE_CHANNELS)):
        torch._check(t.dim() == 2 and t.shape[0] == tokens and t.shape[1] == channels,
                     lambda: f"{name} must have shape [T, {channels}] = [{tokens}, {channels}], got {list(t.shape)}")


@register_fake("velmar::decode_attention_out")
def _decode_attention_out_fake(q, q_pe, kv_cache, seqlens_k, block_table, softmax_scale, causal,
                               tile_scheduler_metadata, num_splits, kv_scale, out, lse, workspace):
    _fake._check_one_device(q=q, q_pe=q_pe, kv_cache=kv_cache, seqlens_k=seqlens_k, block_table=block_table,
                            tile_scheduler_metadata=tile_scheduler_metadata, num_splits=num_splits, kv_scale=kv_scale,
                            out=out, lse=lse, workspace=workspace)
    torch._check(q.dim() == 4, lambda: "q must have shape (batch_size, seqlen_q, num_heads, head_size)")
    b, s, h = q.shape[0], q.shape[1], q.shape[2]
    torch._check(out.dim() == 4 and out.shape == (b, s, h, LATENT_CHANNELS),
                 lambda: f"out must have shape [B, S, H, {LATENT_CHANNELS}] = [{b}, {s}, {h}, {LATENT_CHANNELS}], "
                         f"got {list(out.shape)}")
    torch._check(out.dtype == q.dtype, lambda: f"out must have the dtype of q ({q.dtype}), got {out.dtype}")
    torch._check(lse.dim() == 3 and lse.shape == (b, h, s),
                 lambda: f"lse must have shape [B, H, S] = [{b}, {h}, {s}], got {list(lse.shape)}")
    torch._check(lse.dtype == torch.float32, lambda: f"lse must have dtype float32, got {lse.dtype}")
