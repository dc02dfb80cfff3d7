// Global-memory checking of emulated kernels: toy kernels that load, store or
// cp.async outside the tensors their launch registered, or misaligned for the
// access width, fail the grid with a report naming the kernel, the thread,
// the address and the nearest range; their correct twins run clean. Then the
// rules for launches that register nothing and for turning the check off.
#include <gtest/gtest.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "velmar/platform/device.h"
#include "velmar_emu/runtime.h"

namespace {
namespace emu = velmar::emu;
namespace dev = velmar::dev;

// The "device memory" of the tests, with three registered tensors and holes
// between them: src [0, 256), tail [512, 536) (24 bytes: an extent that is
// not a whole number of vectors), dst [1024, 1088).
alignas(256) unsigned char g_mem[2048];
constexpr std::size_t kSrc = 0, kSrcBytes = 256;
constexpr std::size_t kTail = 512, kTailBytes = 24;
constexpr std::size_t kDst = 1024, kDstBytes = 64;

const emu::GlobalRange kRanges[] = {
    {"src", g_mem + kSrc, kSrcBytes},
    {"tail", g_mem + kTail, kTailBytes},
    {"dst", g_mem + kDst, kDstBytes},
};

// The faulting thread of the faulty variants: block 1, warp 1, lane 5.
constexpr unsigned kBlocks = 2, kThreads = 64, kBadBlock = 1, kBadThread = 37;
const char kKernelTag = 0;

struct Outcome {
  int error;
  std::string diag;
  std::string err;  // stderr of the launch
};

// ranges null: the launch registers nothing.
Outcome run(const std::function<void()>& body, const emu::GlobalRange* ranges = kRanges,
            std::size_t num_ranges = 3) {
  emu::reset_device();
  emu::func_set_max_dynamic_smem(&kKernelTag, 1024);
  ::testing::internal::CaptureStderr();
  int e = ranges != nullptr ? emu::launch(&kKernelTag, "global_probe", {kBlocks, 1, 1}, {kThreads, 1, 1}, 1024,
                                          nullptr, ranges, num_ranges, body)
                            : emu::launch(&kKernelTag, "global_probe", {kBlocks, 1, 1}, {kThreads, 1, 1}, 1024,
                                          nullptr, body);
  Outcome o;
  o.err = ::testing::internal::GetCapturedStderr();
  if (e == emu::Success) e = emu::get_last_error();
  o.error = e;
  o.diag = emu::last_diagnostic();
  emu::reset_device();
  return o;
}

bool bad_thread() { return dev::block_idx_x() == int(kBadBlock) && dev::thread_idx() == int(kBadThread); }

std::string hex(std::size_t offset) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%" PRIxPTR, reinterpret_cast<std::uintptr_t>(g_mem + offset));
  return b;
}

// "{src}", "{tail}", "{dst}" in `text` become the ranges' base addresses.
std::string with_bases(std::string text) {
  const std::pair<const char*, std::size_t> names[] = {{"{src}", kSrc}, {"{tail}", kTail}, {"{dst}", kDst}};
  for (const auto& [key, offset] : names) {
    for (std::size_t p; (p = text.find(key)) != std::string::npos;) text.replace(p, std::strlen(key), hex(offset));
  }
  return text;
}

void copy_in(const unsigned char* src, int bytes = 16) {
  dev::cp_async_16_zfill(dev::dynamic_smem_addr() + 16 * (dev::thread_idx() % 64), src, bytes);
  dev::cp_async_commit();
  dev::cp_async_wait<0>();
}

const unsigned char* at(std::size_t offset) { return g_mem + offset; }
template <class T>
T* at_as(std::size_t offset) {
  return reinterpret_cast<T*>(g_mem + offset);
}

struct Case {
  const char* what;
  std::function<void()> faulty;  // by the bad thread; every other thread runs `correct`
  std::function<void()> correct;
  std::size_t offset;            // of the faulty access in g_mem
  const char* access;            // "load of 16 bytes"
  const char* why;               // the report's tail
  int error = emu::ErrorIllegalAddress;  // the sticky error, as on the GPU
};

const Case kCases[] = {
    {"16-byte load one vector past a tensor",
     [] { (void)dev::ld_global(at_as<const int4>(kSrc + kSrcBytes)); },
     [] { (void)dev::ld_global(at_as<const int4>(kSrc + kSrcBytes - 16)); }, kSrc + kSrcBytes, "load of 16 bytes",
     "outside every registered tensor; nearest 'src' [{src}, +256 bytes): offset +256, 0 bytes past its end"},
    {"16-byte load whose last 8 bytes pass the exact extent",
     [] { (void)dev::ld_global(at_as<const float4>(kTail + 16)); },
     [] { (void)dev::ld_global(at_as<const float2>(kTail + 16)); }, kTail + 16, "load of 16 bytes",
     "outside every registered tensor; nearest 'tail' [{tail}, +24 bytes): offset +16, its last 8 bytes past its end"},
    {"load one element before a tensor",
     [] { (void)dev::ld_global(at_as<const int>(kDst - 4)); },
     [] { (void)dev::ld_global(at_as<const int>(kDst)); }, kDst - 4, "load of 4 bytes",
     "outside every registered tensor; nearest 'dst' [{dst}, +64 bytes): offset -4, 0 bytes before its start"},
    {"store into an unregistered address",
     [] { dev::st_global(at_as<int>(900), 1); },
     [] { dev::st_global(at_as<int>(kDst + 60), 1); }, 900, "store of 4 bytes",
     "outside every registered tensor; nearest 'dst' [{dst}, +64 bytes): offset -124, 120 bytes before its start"},
    {"cp.async source one vector past a tensor",
     [] { copy_in(at(kSrc + kSrcBytes)); },
     [] { copy_in(at(kSrc + kSrcBytes - 16)); }, kSrc + kSrcBytes, "cp.async source read of 16 bytes",
     "outside every registered tensor; nearest 'src' [{src}, +256 bytes): offset +256, 0 bytes past its end"},
    {"cp.async source over the exact extent (the zero-filling twin reads only what exists)",
     [] { copy_in(at(kTail + 16)); },
     [] { copy_in(at(kTail + 16), 8); }, kTail + 16, "cp.async source read of 16 bytes",
     "outside every registered tensor; nearest 'tail' [{tail}, +24 bytes): offset +16, its last 8 bytes past its end"},
    {"misaligned 16-byte load",
     [] { (void)dev::ld_global(at_as<const float4>(kSrc + 4)); },
     [] { (void)dev::ld_global(at_as<const float4>(kSrc + 16)); }, kSrc + 4, "load of 16 bytes",
     "the address is not 16-byte aligned", emu::ErrorMisalignedAddress},
    {"misaligned 8-byte store",
     [] { dev::st_global(at_as<uint2>(kDst + 4), uint2{1, 2}); },
     [] { dev::st_global(at_as<uint2>(kDst + 8), uint2{1, 2}); }, kDst + 4, "store of 8 bytes",
     "the address is not 8-byte aligned", emu::ErrorMisalignedAddress},
    {"misaligned cp.async source",
     [] { copy_in(at(kSrc + 8)); },
     [] { copy_in(at(kSrc + 16)); }, kSrc + 8, "cp.async source read of 16 bytes",
     "the address is not 16-byte aligned", emu::ErrorMisalignedAddress},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class GlobalMemory : public ::testing::TestWithParam<Case> {};

TEST_P(GlobalMemory, FaultIsReportedAndTheTwinRunsClean) {
  const Case& c = GetParam();
  const Outcome clean = run([&] { c.correct(); });
  EXPECT_EQ(clean.error, emu::Success) << clean.diag;
  EXPECT_EQ(clean.err, "");

  const Outcome bad = run([&] { bad_thread() ? c.faulty() : c.correct(); });
  EXPECT_EQ(bad.error, c.error);
  const std::string expected = "kernel 'global_probe' block (1, 0, 0) thread 37 (warp 1, lane 5): global " +
                               std::string(c.access) + " at " + hex(c.offset) + ": " + with_bases(c.why);
  EXPECT_EQ(bad.diag, expected);
  EXPECT_NE(bad.err.find(expected), std::string::npos) << bad.err;

  // The same report under a permuted schedule.
  emu::set_schedule_seed(12345);
  const Outcome seeded = run([&] { bad_thread() ? c.faulty() : c.correct(); });
  emu::clear_schedule_seed();
  EXPECT_EQ(seeded.diag, expected);
}

INSTANTIATE_TEST_SUITE_P(Faults, GlobalMemory, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n;
  for (const char* p = info.param.what; *p != '\0' && *p != '('; ++p) n += std::isalnum(*p) ? *p : '_';
  while (!n.empty() && n.back() == '_') n.pop_back();
  return n;
});

// An out-of-range load is a fault only where ranges are registered and the
// check is on; a misaligned one faults regardless, as on the GPU.
TEST(GlobalMemoryRules, RegistrationAndSwitch) {
  const auto out_of_range = [] { (void)dev::ld_global(at_as<const int4>(kSrc + kSrcBytes)); };
  const auto misaligned = [] { (void)dev::ld_global(at_as<const int4>(kSrc + 4)); };
  struct Rule {
    const char* what;
    bool registered;      // the launch passes its (empty or full) list
    std::size_t num_ranges;
    const char* checks;   // VELMAR_EMULATED_CHECKS, null: unset
    std::function<void()> access;
    const char* expected;  // diagnostic fragment, null: runs clean
    int error;             // the sticky error when it faults
  };
  const Rule rules[] = {
      {"an empty registered list allows nothing", true, 0, nullptr, [] { (void)dev::ld_global(at_as<const int>(kSrc)); },
       "global load of 4 bytes at " "%s: no tensor is registered for this launch", emu::ErrorIllegalAddress},
      {"a launch that registers nothing is not bounds-checked", false, 0, nullptr, out_of_range, nullptr, 0},
      {"... but its misaligned accesses fault", false, 0, nullptr, misaligned, "not 16-byte aligned",
       emu::ErrorMisalignedAddress},
      {"-global turns the bounds check off", true, 3, "-global", out_of_range, nullptr, 0},
      {"... but not the alignment check", true, 3, "-global", misaligned, "not 16-byte aligned",
       emu::ErrorMisalignedAddress},
      {"other switches leave it on", true, 3, "none,global", out_of_range, "nearest 'src'", emu::ErrorIllegalAddress},
  };
  for (const Rule& r : rules) {
    SCOPED_TRACE(r.what);
    if (r.checks != nullptr) setenv("VELMAR_EMULATED_CHECKS", r.checks, 1);
    const Outcome o = run([&] { if (bad_thread()) r.access(); }, r.registered ? kRanges : nullptr, r.num_ranges);
    unsetenv("VELMAR_EMULATED_CHECKS");
    if (r.expected == nullptr) {
      EXPECT_EQ(o.error, emu::Success) << o.diag;
    } else {
      EXPECT_EQ(o.error, r.error);
      char fragment[256];
      std::snprintf(fragment, sizeof fragment, r.expected, hex(kSrc).c_str());
      EXPECT_NE(o.diag.find(fragment), std::string::npos) << o.diag;
    }
  }
}

// The host sees the GPU's error for each kind of device fault, with the CUDA
// runtime's text, sticky until the device is reset: 700 for an access outside
// the tensors, 716 for a misaligned one, 719 for a trap (a device assertion)
// and for the faults the emulator adds, which the GPU does not report.
TEST(GlobalMemoryRules, FaultsGiveTheGpusErrorCodes) {
  struct Code {
    const char* what;
    std::function<void()> kernel;  // run by every thread
    int error;
    const char* text;
  };
  const Code codes[] = {
      {"out of bounds", [] { if (bad_thread()) (void)dev::ld_global(at_as<const int>(900)); }, 700,
       "an illegal memory access was encountered"},
      {"misaligned", [] { if (bad_thread()) (void)dev::ld_global(at_as<const int>(kSrc + 2)); }, 716,
       "misaligned address"},
      {"trap", [] { if (bad_thread()) dev::device_trap(); }, 719, "unspecified launch failure"},
      {"shared-memory race",
       [] {
         const uint32_t v = 1;
         if (dev::thread_idx() < 2) emu::smem_store(dev::dynamic_smem_addr(), &v, 4);
       },
       719, "unspecified launch failure"},
  };
  for (const Code& c : codes) {
    SCOPED_TRACE(c.what);
    emu::reset_device();
    ::testing::internal::CaptureStderr();
    const int launched = emu::launch(&kKernelTag, "global_probe", {kBlocks, 1, 1}, {kThreads, 1, 1}, 1024, nullptr,
                                     kRanges, 3, c.kernel);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(launched, emu::Success);
    const int e = emu::get_last_error();
    EXPECT_EQ(e, c.error);
    EXPECT_STREQ(emu::error_string(e), c.text);
    // Sticky: the next query and the next launch see it too.
    EXPECT_EQ(emu::get_last_error(), c.error);
    EXPECT_EQ(emu::launch(&kKernelTag, "global_probe", {1, 1, 1}, {32, 1, 1}, 0, nullptr, [] {}), c.error);
    emu::reset_device();
  }
}

}  // namespace
