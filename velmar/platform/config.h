// The one switch between the two backends. The build defines VELMAR_EMULATED
// for the CPU flavour (sources compiled by the host compiler against the
// device emulator); otherwise the sources are compiled by nvcc for sm_90a.
#pragma once

#if defined(VELMAR_EMULATED)
#define VELMAR_BACKEND_EMULATED 1
// CUDA's qualifiers (__global__, __device__, __forceinline__, ...) come from
// its headers, which expand them to nothing or to plain C++ in a host build;
// __launch_bounds__ is only defined for nvcc.
#include <cuda_runtime.h>
#ifndef __launch_bounds__
#define __launch_bounds__(...)
#endif
#define VELMAR_BACKEND_NAME "emulated"
#else
#define VELMAR_BACKEND_SM90 1
#define VELMAR_BACKEND_NAME "sm90"
#endif

// Qualifiers that stay meaningful in both builds. In the host build CUDA's own
// qualifiers expand to nothing; these keep the kernels' intent explicit.
#if defined(VELMAR_BACKEND_SM90)
#define VELMAR_DEVICE __device__ __forceinline__
#define VELMAR_HOST_DEVICE __host__ __device__ __forceinline__
#else
#define VELMAR_DEVICE inline
#define VELMAR_HOST_DEVICE inline
#endif
