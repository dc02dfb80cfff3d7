// The harness of the fault tables (test_sanitizer_faults.cpp,
// test_sync_faults.cpp): a row is a deliberately faulty toy kernel and its
// correct twin. This runs one launch of a row's kernel on a clean device,
// gives the kernels their tracked shared-memory accesses, and checks a
// faulty launch's report.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "velmar/platform/device.h"
#include "velmar_emu/runtime.h"
#include "velmar_emu/sm90.h"

namespace velmar_test {

struct Outcome {
  int error;         // the launch's error, or the sticky one it left
  std::string diag;  // the emulator's report of that error
};

// One launch of `body`: two blocks of `threads` threads with `smem` dynamic
// shared bytes (up to 227 KiB), with `ranges` registered when given. The
// device is reset before and after, so a faulty row leaves nothing sticky.
inline Outcome run_launch(const char* name, unsigned threads, std::size_t smem, const std::function<void()>& body,
                          const velmar::emu::GlobalRange* ranges = nullptr, std::size_t num_ranges = 0) {
  namespace emu = velmar::emu;
  static const char kernel_tag = 0;
  emu::reset_device();
  emu::func_set_max_dynamic_smem(&kernel_tag, 227 * 1024);
  int e = ranges != nullptr
              ? emu::launch(&kernel_tag, name, {2, 1, 1}, {threads, 1, 1}, smem, nullptr, ranges, num_ranges, body)
              : emu::launch(&kernel_tag, name, {2, 1, 1}, {threads, 1, 1}, smem, nullptr, body);
  if (e == emu::Success) e = emu::get_last_error();
  Outcome o{e, emu::last_diagnostic()};
  emu::reset_device();
  return o;
}

// Tracked 4-byte shared accesses at an offset of the dynamic storage; the
// call site of the kernel line is passed through.
inline uint32_t S(uint32_t off) { return velmar::emu::smem_dynamic_base() + off; }
inline void st(uint32_t off, uint32_t v, velmar::emu::SrcLoc at = velmar::emu::SrcLoc::here()) {
  velmar::emu::smem_store(S(off), &v, 4, at);
}
inline uint32_t ld(uint32_t off, velmar::emu::SrcLoc at = velmar::emu::SrcLoc::here()) {
  uint32_t v = 0;
  velmar::emu::smem_load(S(off), &v, 4, at);
  return v;
}
inline int tid() { return velmar::dev::thread_idx(); }

inline int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// A faulty launch's report: the row's error, every expected substring, and
// at least `sites` call sites of the table's file (`file`, "path:").
inline void expect_report(const Outcome& bad, int error, const std::vector<std::string>& report, const char* file,
                          int sites) {
  EXPECT_EQ(bad.error, error);
  for (const std::string& e : report) {
    EXPECT_NE(bad.diag.find(e), std::string::npos) << "missing: " << e << "\nin: " << bad.diag;
  }
  EXPECT_GE(count(bad.diag, file), sites) << bad.diag;
}

// A test name from a row's fault text: its index and the text's first 40
// characters with every non-alphanumeric one replaced by '_'.
template <class Row>
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  std::string n;
  for (const char* c = info.param.fault; *c != 0; ++c) n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return std::to_string(info.index) + "_" + n.substr(0, 40);
}

}  // namespace velmar_test
