// Host side of the emulator: error codes and their texts, the sticky-error
// model, the emulated device's properties, function attributes (dynamic
// shared memory, launch bounds) and launch validation. Execution itself is
// in engine.cpp; the checks of global accesses in global_memory.cpp.
#define VELMAR_EMU_INTERNAL 1

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "check_config.h"
#include "engine_internal.h"
#include "global_memory.h"
#include "velmar_emu/device.h"

namespace velmar::emu {

namespace {

struct ErrorState {
  std::mutex m;
  int last = Success;
  bool sticky = false;
  std::string diagnostic;
  // The running launch's first failure, made the sticky error when its grid
  // has finished (with the kernel's output), as a GPU reports a fault after
  // the kernel ends: no call sees half a report.
  int launch_error = Success;
  std::string launch_diagnostic;
};
ErrorState& errors() {
  static ErrorState* s = new ErrorState;  // leaked: usable from static destructors
  return *s;
}

// Records a non-sticky error (unless a sticky one is pending) and returns it.
int record_error(int error, std::string diagnostic) {
  ErrorState& s = errors();
  std::lock_guard<std::mutex> lock(s.m);
  if (s.sticky) return s.last;
  s.last = error;
  s.diagnostic = std::move(diagnostic);
  return error;
}

// The pending sticky error, or Success.
int sticky_error() {
  ErrorState& s = errors();
  std::lock_guard<std::mutex> lock(s.m);
  return s.sticky ? s.last : Success;
}

struct Attributes {
  std::mutex m;
  std::unordered_map<const void*, int> max_dynamic_smem;
  std::unordered_map<const void*, int> max_threads;  // __launch_bounds__
};
Attributes& attributes() {
  static Attributes* a = new Attributes;
  return *a;
}

struct ScheduleOverride {
  std::mutex m;
  std::optional<std::uint64_t> seed;
};
ScheduleOverride& schedule_override() {
  static ScheduleOverride* s = new ScheduleOverride;
  return *s;
}

// VELMAR_EMULATED_SCHEDULE: unset, empty or "default" → ascending order;
// "random:SEED" → permuted from SEED. Anything else: a warning, then default.
void schedule_from_env(bool& random, std::uint64_t& seed) {
  random = false;
  seed = 0;
  const char* v = std::getenv("VELMAR_EMULATED_SCHEDULE");
  if (v == nullptr || *v == '\0' || std::strcmp(v, "default") == 0) return;
  if (std::strncmp(v, "random:", 7) == 0 && v[7] != '\0' && v[7] != '-') {
    char* end = nullptr;
    errno = 0;
    const unsigned long long s = std::strtoull(v + 7, &end, 0);
    if (errno == 0 && *end == '\0') {
      random = true;
      seed = s;
      return;
    }
  }
  static std::once_flag warned;
  std::call_once(warned, [v] {
    std::fprintf(stderr,
                 "velmar emulator: ignoring VELMAR_EMULATED_SCHEDULE='%s' (expected "
                 "'default' or 'random:SEED'); threads resume in ascending order\n",
                 v);
  });
}

thread_local int tl_device = 0;

// What the running launch's kernel printed (launches run one at a time),
// bounded: a report quotes the start of it.
constexpr std::size_t kMaxDeviceOutput = 16384;
struct DeviceOutput {
  std::mutex m;
  std::string text;
};
DeviceOutput& device_output() {
  static DeviceOutput* d = new DeviceOutput;
  return *d;
}

std::string take_device_output() {
  DeviceOutput& d = device_output();
  std::lock_guard<std::mutex> lock(d.m);
  std::string text;
  text.swap(d.text);
  return text;
}

}  // namespace

namespace detail {

void record_device_failure(const std::string& diagnostic, int error) {
  ErrorState& s = errors();
  std::lock_guard<std::mutex> lock(s.m);
  if (s.launch_error != Success) return;  // the first failure is the one reported
  s.launch_error = error;
  s.launch_diagnostic = diagnostic;
}

void note_device_output(const char* text, std::size_t bytes) {
  DeviceOutput& d = device_output();
  std::lock_guard<std::mutex> lock(d.m);
  if (d.text.size() < kMaxDeviceOutput) d.text.append(text, std::min(bytes, kMaxDeviceOutput - d.text.size()));
}

}  // namespace detail

namespace {

// Makes the failure of the launch that just finished the sticky error; its
// report ends with what the kernel printed (a device assertion's line).
void commit_launch_failure(const std::string& output) {
  ErrorState& s = errors();
  std::lock_guard<std::mutex> lock(s.m);
  if (s.launch_error == Success) return;
  s.sticky = true;
  s.last = s.launch_error;
  s.diagnostic = std::move(s.launch_diagnostic);
  if (!output.empty()) s.diagnostic += "; device output:\n" + output;
  while (!s.diagnostic.empty() && s.diagnostic.back() == '\n') s.diagnostic.pop_back();
  s.launch_error = Success;
  s.launch_diagnostic.clear();
}

}  // namespace

const char* error_string(int error) {
  switch (error) {
    case Success: return "no error";
    case ErrorInvalidValue: return "invalid argument";
    case ErrorInvalidConfiguration: return "invalid configuration argument";
    case ErrorInvalidDeviceFunction: return "invalid device function";
    case ErrorInvalidDevice: return "invalid device ordinal";
    case ErrorIllegalAddress: return "an illegal memory access was encountered";
    case ErrorLaunchOutOfResources: return "too many resources requested for launch";
    case ErrorAssert: return "device-side assert triggered";
    case ErrorIllegalInstruction: return "an illegal instruction was encountered";
    case ErrorMisalignedAddress: return "misaligned address";
    case ErrorLaunchFailure: return "unspecified launch failure";
    default: return "unrecognized error code";
  }
}

int get_last_error() {
  ErrorState& s = errors();
  std::lock_guard<std::mutex> lock(s.m);
  const int e = s.last;
  if (!s.sticky) s.last = Success;
  return e;
}

int peek_at_last_error() {
  ErrorState& s = errors();
  std::lock_guard<std::mutex> lock(s.m);
  return s.last;
}

void reset_device() {
  ErrorState& s = errors();
  std::lock_guard<std::mutex> lock(s.m);
  s.last = Success;
  s.sticky = false;
  s.diagnostic.clear();
}

std::string last_diagnostic() {
  ErrorState& s = errors();
  std::lock_guard<std::mutex> lock(s.m);
  return s.diagnostic;
}

namespace detail {

DeviceProperties make_device_properties(const char* sm_count) {
  DeviceProperties p;
  if (sm_count != nullptr) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(sm_count, &end, 10);
    if (*sm_count != '\0' && errno == 0 && *end == '\0' && v > 0 && v <= 1 << 16) {
      p.multi_processor_count = static_cast<int>(v);
    } else {
      std::fprintf(stderr,
                   "velmar emulator: ignoring VELMAR_EMULATED_SM_COUNT='%s' (expected a "
                   "positive integer); using %d multiprocessors\n",
                   sm_count, p.multi_processor_count);
    }
  }
  return p;
}

}  // namespace detail

namespace {
// set_sm_count()'s value; 0 when none is set.
std::atomic<int> sm_count_override{0};
}  // namespace

DeviceProperties device_properties() {
  static const DeviceProperties props =
      detail::make_device_properties(std::getenv("VELMAR_EMULATED_SM_COUNT"));
  DeviceProperties p = props;
  if (const int sm_count = sm_count_override.load(std::memory_order_relaxed); sm_count > 0) {
    p.multi_processor_count = sm_count;
  }
  return p;
}

int set_sm_count(int sm_count) {
  if (sm_count < 1 || sm_count > 1 << 16) return ErrorInvalidValue;
  sm_count_override.store(sm_count, std::memory_order_relaxed);
  return Success;
}

void clear_sm_count() { sm_count_override.store(0, std::memory_order_relaxed); }

}  // namespace velmar::emu

// C entry of set_sm_count() / clear_sm_count() for callers without C++
// linkage (velmar's Python tests, through ctypes): 0 clears the override.
extern "C" int velmar_emu_set_sm_count(int sm_count) {
  if (sm_count == 0) {
    velmar::emu::clear_sm_count();
    return velmar::emu::Success;
  }
  return velmar::emu::set_sm_count(sm_count);
}

namespace velmar::emu {

int current_device() { return tl_device; }

void set_current_device(int device) {
  if (device != 0) {
    record_error(ErrorInvalidDevice, "device " + std::to_string(device) +
                                         " requested; the emulator has one device (0)");
    return;
  }
  tl_device = device;
}

Stream current_stream() { return nullptr; }

void set_schedule_seed(std::uint64_t seed) {
  ScheduleOverride& s = schedule_override();
  std::lock_guard<std::mutex> lock(s.m);
  s.seed = seed;
}

void clear_schedule_seed() {
  ScheduleOverride& s = schedule_override();
  std::lock_guard<std::mutex> lock(s.m);
  s.seed.reset();
}

int func_set_max_dynamic_smem(const void* func, int bytes) {
  if (const int e = sticky_error()) return e;
  if (func == nullptr) return record_error(ErrorInvalidDeviceFunction, "null function");
  if (bytes < 0 || static_cast<std::size_t>(bytes) > device_properties().shared_mem_per_block_optin) {
    return record_error(ErrorInvalidValue,
                        "max dynamic shared memory " + std::to_string(bytes) +
                            " outside [0, " +
                            std::to_string(device_properties().shared_mem_per_block_optin) + "]");
  }
  Attributes& a = attributes();
  std::lock_guard<std::mutex> lock(a.m);
  a.max_dynamic_smem[func] = bytes;
  return Success;
}

int func_set_launch_bounds(const void* func, int max_threads) {
  if (const int e = sticky_error()) return e;
  if (func == nullptr) return record_error(ErrorInvalidDeviceFunction, "null function");
  if (max_threads < 1 || max_threads > device_properties().max_threads_per_block) {
    return record_error(ErrorInvalidValue, "launch bound of " + std::to_string(max_threads) +
                                               " threads outside [1, " +
                                               std::to_string(device_properties().max_threads_per_block) + "]");
  }
  Attributes& a = attributes();
  std::lock_guard<std::mutex> lock(a.m);
  a.max_threads[func] = max_threads;
  return Success;
}

namespace {

std::string dims(dim3_t d) {
  return "(" + std::to_string(d.x) + ", " + std::to_string(d.y) + ", " + std::to_string(d.z) + ")";
}

// The configuration check of a launch, in the runtime's order.
int validate(const void* func, dim3_t grid, dim3_t block, std::size_t smem,
             const detail::CheckSet& checks, std::string& why) {
  const DeviceProperties& p = device_properties();
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 ||
      block.z == 0) {
    why = "empty grid " + dims(grid) + " or block " + dims(block);
    return ErrorInvalidConfiguration;
  }
  const std::uint64_t threads = std::uint64_t{block.x} * block.y * block.z;
  if (threads > static_cast<std::uint64_t>(p.max_threads_per_block) || block.z > 64) {
    why = "block " + dims(block) + " exceeds " + std::to_string(p.max_threads_per_block) +
          " threads";
    return ErrorInvalidConfiguration;
  }
  if (grid.x > 0x7fffffffu || grid.y > 65535 || grid.z > 65535) {
    why = "grid " + dims(grid) + " exceeds the device's grid limits";
    return ErrorInvalidConfiguration;
  }
  int limit = static_cast<int>(p.shared_mem_per_block);
  int max_threads = 0;  // no launch bound declared
  if (func != nullptr) {
    Attributes& a = attributes();
    std::lock_guard<std::mutex> lock(a.m);
    auto it = a.max_dynamic_smem.find(func);
    if (it != a.max_dynamic_smem.end()) limit = it->second;
    auto bt = a.max_threads.find(func);
    if (bt != a.max_threads.end()) max_threads = bt->second;
  }
  if (max_threads > 0 && threads > static_cast<std::uint64_t>(max_threads) &&
      checks.on(detail::Check::Limits)) {
    why = "block " + dims(block) + " of " + std::to_string(threads) +
          " threads exceeds the kernel's launch bound of " + std::to_string(max_threads) +
          " threads (__launch_bounds__)";
    return ErrorLaunchOutOfResources;
  }
  if (smem > static_cast<std::size_t>(limit) || smem > p.shared_mem_per_block_optin) {
    why = "dynamic shared memory of " + std::to_string(smem) +
          " bytes exceeds the function's limit of " + std::to_string(limit) + " bytes";
    return ErrorInvalidValue;
  }
  return Success;
}

std::mutex& launch_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

}  // namespace

namespace {

// ranges null: nothing registered (bounds unchecked).
int launch_grid(const void* func, const char* name, dim3_t grid, dim3_t block,
                std::size_t dynamic_smem_bytes, const GlobalRange* ranges, std::size_t num_ranges,
                const std::function<void()>& body) {
  if (detail::current_thread_or_null() != nullptr) {
    fault("launch from inside a kernel (dynamic parallelism) is not modelled");
  }
  if (const int e = sticky_error()) return e;
  const detail::CheckSet checks = detail::checks_from_env();
  std::string why;
  if (const int e = validate(func, grid, block, dynamic_smem_bytes, checks, why)) {
    return record_error(e, why);
  }
  if (!body) return record_error(ErrorInvalidDeviceFunction, "empty kernel body");

  detail::GridJob job;
  job.func = func;
  job.name = name;
  job.grid = grid;
  job.block = block;
  job.dynamic_smem = dynamic_smem_bytes;
  job.body = &body;
  job.num_thread_blocks = std::uint64_t{grid.x} * grid.y * grid.z;
  job.checks = checks;
  job.watchdog_seconds = detail::watchdog_seconds(checks);
  {
    ScheduleOverride& s = schedule_override();
    std::lock_guard<std::mutex> lock(s.m);
    if (s.seed) {
      job.random_schedule = true;
      job.seed = *s.seed;
    } else {
      schedule_from_env(job.random_schedule, job.seed);
    }
  }
  // Launches execute one at a time, in the order they are made. A launch
  // queued behind a failing one does not run, as on a faulted context.
  std::lock_guard<std::mutex> lock(launch_mutex());
  if (const int e = sticky_error()) return e;
  take_device_output();
  {
    const detail::GlobalRangeScope global_ranges(ranges, num_ranges);
    detail::run_grid(job);
  }
  commit_launch_failure(take_device_output());
  return Success;
}

}  // namespace

int launch(const void* func, const char* name, dim3_t grid, dim3_t block,
           std::size_t dynamic_smem_bytes, Stream /*stream*/,
           const std::function<void()>& body) {
  return launch_grid(func, name, grid, block, dynamic_smem_bytes, nullptr, 0, body);
}

int launch(const void* func, const char* name, dim3_t grid, dim3_t block,
           std::size_t dynamic_smem_bytes, Stream /*stream*/, const GlobalRange* ranges,
           std::size_t num_ranges, const std::function<void()>& body) {
  // A registered empty list allows no global access at all.
  static const GlobalRange kNone{nullptr, nullptr, 0};
  return launch_grid(func, name, grid, block, dynamic_smem_bytes,
                     ranges != nullptr ? ranges : &kNone, ranges != nullptr ? num_ranges : 0, body);
}

namespace ptx {
bool isa_is_ptx();
bool ptx_launch_body(const void* func, const void* params, std::size_t bytes, std::function<void()>& body,
                     std::string& why);
}  // namespace ptx

int launch(const void* func, const char* name, dim3_t grid, dim3_t block,
           std::size_t dynamic_smem_bytes, Stream stream, const GlobalRange* ranges,
           std::size_t num_ranges, const void* params, std::size_t param_bytes,
           const std::function<void()>& body) {
  if (!ptx::isa_is_ptx()) {
    return launch(func, name, grid, block, dynamic_smem_bytes, stream, ranges, num_ranges, body);
  }
  if (const int e = sticky_error()) return e;
  std::function<void()> ptx_body;
  std::string why;
  if (!ptx::ptx_launch_body(func, params, param_bytes, ptx_body, why)) {
    std::fprintf(stderr, "velmar emulator: %s\n", why.c_str());
    return record_error(ErrorInvalidDeviceFunction, why);
  }
  return launch(func, name, grid, block, dynamic_smem_bytes, stream, ranges, num_ranges, ptx_body);
}

DeviceGuard::DeviceGuard(int device) : previous_(current_device()) {
  set_current_device(device);
}

DeviceGuard::~DeviceGuard() { set_current_device(previous_); }

}  // namespace velmar::emu
