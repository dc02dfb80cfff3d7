"""Helpers for tests that provoke device faults on the emulated device.

A failed device check (a kernel's assertion, an access outside the call's
tensors, any fault the emulator reports) leaves the emulated device failed,
as a trap leaves a GPU's CUDA context: the failing call raises, and every
later velmar call raises the same error until :func:`reset_emulated_device`.
"""

from __future__ import annotations

import torch

import velmar

__all__ = ["reset_emulated_device"]


def reset_emulated_device() -> None:
    """Clear the emulated device's failure, the counterpart of a CUDA context
    reset: the next velmar call runs again. Raises RuntimeError on the sm90
    backend, where a faulted context cannot be reset inside the process."""
    if velmar.backend != "emulated":
        raise RuntimeError("reset_emulated_device: only the emulated device can be reset; after a device fault "
                           "on a GPU the process's CUDA context is unusable, restart the process")
    torch.ops.velmar.reset_emulated_device()
