// Host side of the device emulator: a stand-in for the parts of the CUDA
// runtime that velmar uses. Names live in velmar::emu and never use the CUDA
// runtime's C symbols, so the emulated module can share a process with torch's
// real libcudart without interposing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace velmar::emu {

// Error codes carry the CUDA runtime's numeric values so that diagnostics read
// the same on both backends. A launch fails with the code the GPU gives:
// ErrorIllegalAddress for a global access outside every registered tensor,
// ErrorMisalignedAddress for one misaligned for its width, ErrorLaunchFailure
// for a trap (device assertion) and for the emulator's own faults, which the
// GPU does not report (races, uninitialised reads, divergence, hangs).
enum Error : int {
  Success = 0,
  ErrorInvalidValue = 1,
  ErrorInvalidConfiguration = 9,
  ErrorInvalidDeviceFunction = 98,
  ErrorInvalidDevice = 101,
  ErrorIllegalAddress = 700,
  ErrorLaunchOutOfResources = 701,
  ErrorAssert = 710,
  ErrorIllegalInstruction = 715,
  ErrorMisalignedAddress = 716,
  ErrorLaunchFailure = 719,
};

// The CUDA runtime's text for an error code ("unrecognized error code" for
// codes the emulator does not produce).
const char* error_string(int error);

// Returns the last error and clears it, unless it is sticky (a device fault):
// sticky errors are returned by every later call until reset_device().
int get_last_error();
// Returns the last error without clearing it.
int peek_at_last_error();
// Clears every error, including sticky ones. For tests that provoke faults.
void reset_device();
// Text of the last launch failure diagnostic (deadlock report, unmodelled
// feature, device fault); empty when the last failure carried none.
std::string last_diagnostic();

struct dim3_t {
  unsigned x = 1, y = 1, z = 1;
};

struct DeviceProperties {
  int major = 9;
  int minor = 0;
  int multi_processor_count = 132;     // VELMAR_EMULATED_SM_COUNT overrides
  int max_threads_per_block = 1024;
  std::size_t shared_mem_per_block_optin = 232448;  // 227 KiB
  std::size_t shared_mem_per_block = 49152;         // default limit without the attribute
  int warp_size = 32;
};

// Properties of the emulated device: read from the environment once per
// process, with the multiprocessor count of set_sm_count() when one is set.
DeviceProperties device_properties();

// Multiprocessor count of the emulated device from now on, overriding
// VELMAR_EMULATED_SM_COUNT until clear_sm_count(); for tests that need
// another device size in the same process. Returns ErrorInvalidValue (and
// changes nothing) outside [1, 65536]. Not for use while a launch runs.
int set_sm_count(int sm_count);
void clear_sm_count();

// One emulated device, index 0 (current per host thread). Selecting another
// records ErrorInvalidDevice as the last error and keeps the current one.
int current_device();
void set_current_device(int device);

// Streams are opaque handles; work is executed at launch, so stream order is
// launch order.
struct StreamTag;
using Stream = StreamTag*;
Stream current_stream();

// cudaFuncAttributeMaxDynamicSharedMemorySize for the function identified by
// `func`. Values above the device's opt-in limit give ErrorInvalidValue.
int func_set_max_dynamic_smem(const void* func, int bytes);

// A byte range of global memory that a launch's kernel may access: the
// elements of one tensor argument, [base, base + bytes). `name` appears in
// fault reports and must outlive the launch.
struct GlobalRange {
  const char* name;
  const void* base;
  std::size_t bytes;
};

// Launches `body` as a grid: for every block, `block` threads each run body()
// as a fiber with their own indices. Validates the configuration first (empty
// grid or block, more than 1024 threads, dynamic shared memory above the
// function's attribute or the device limit) and returns the runtime's error
// code; device faults during the run (trap, deadlock) become sticky errors
// that surface at the next runtime call. A configuration error is also
// recorded as the last error (as <<<>>> does). `name` appears in diagnostics;
// when null, the emulator names the kernel by its symbol (dladdr).
int launch(const void* func, const char* name, dim3_t grid, dim3_t block,
           std::size_t dynamic_smem_bytes, Stream stream,
           const std::function<void()>& body);
// The same launch with its tensor arguments registered: every global load,
// store and cp.async source of the kernel must lie inside one of the
// `num_ranges` ranges (an empty list allows none), or the grid fails with a
// report naming the nearest range. The launch above registers nothing and
// leaves the bounds unchecked, for kernels on raw host memory (the
// emulator's own tests); alignment is checked in both.
int launch(const void* func, const char* name, dim3_t grid, dim3_t block,
           std::size_t dynamic_smem_bytes, Stream stream, const GlobalRange* ranges,
           std::size_t num_ranges, const std::function<void()>& body);

// The same launch with the kernel's parameter record: its one by-value
// argument, `param_bytes` bytes at `params`. Under VELMAR_EMULATED_ISA=ptx
// the grid runs the kernel's PTX from the sm90 build (emulator/ptx/) with a
// copy of the record as its .param space instead of `body`; a kernel without
// PTX, one the loader refuses, or a record whose size differs from the PTX's
// fails the launch with ErrorInvalidDeviceFunction and the reason as the
// last diagnostic.
int launch(const void* func, const char* name, dim3_t grid, dim3_t block,
           std::size_t dynamic_smem_bytes, Stream stream, const GlobalRange* ranges,
           std::size_t num_ranges, const void* params, std::size_t param_bytes,
           const std::function<void()>& body);

// Provenance of global addresses. A launcher hands its kernel the address of
// a registered tensor as tag_global_pointer gives it: the same address with
// the index of the range that starts there (plus one) in bits 48-55, which
// every address the kernel computes from it by adding an offset keeps. The
// emulator checks an access through a tagged address against that tensor
// alone, so one that runs from a tensor into its neighbour is a fault; an
// address without a tag is checked against all the launch's tensors. Such
// an address must reach memory only through the emulator's global accesses
// (the high bits make it unusable as a host pointer). `p` comes back as it
// is when no range starts there or it does not fit in 48 bits (a non-empty
// range is preferred to an empty one that starts at the same address).
const void* tag_global_pointer(const GlobalRange* ranges, std::size_t num_ranges, const void* p);

// __launch_bounds__ of the function identified by `func`: a launch of more
// than `max_threads` threads per block is refused with
// ErrorLaunchOutOfResources, as the CUDA runtime refuses a kernel compiled
// for fewer threads. max_threads outside [1, 1024] gives ErrorInvalidValue.
int func_set_launch_bounds(const void* func, int max_threads);

// Order in which a block's runnable threads resume: ascending thread index by
// default; a permutation drawn from the seed (and the block index) when
// VELMAR_EMULATED_SCHEDULE=random:SEED is set, read at each launch, or after
// set_schedule_seed(), which overrides the environment until
// clear_schedule_seed(). A result that changes with the seed reveals a race.
void set_schedule_seed(std::uint64_t seed);
void clear_schedule_seed();

// Scoped current-device guard; restores the previous device on destruction.
class DeviceGuard {
 public:
  explicit DeviceGuard(int device);
  ~DeviceGuard();
  DeviceGuard(const DeviceGuard&) = delete;
  DeviceGuard& operator=(const DeviceGuard&) = delete;

 private:
  int previous_;
};

}  // namespace velmar::emu
