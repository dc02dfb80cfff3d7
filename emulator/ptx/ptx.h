// The PTX executor: runs the kernels of the sm90 build from the PTX nvcc
// wrote for them (emulator/ptx/emit_ptx.py), thread by thread on the
// emulator's engine. Each thread of a launch is a fiber as for a
// host-compiled kernel; barriers, shuffles and memory accesses go through
// the engine's primitives (velmar_emu/device.h), so every check of the
// emulated device applies to the shipped instruction stream.
//
// Loading parses one .entry into a pre-decoded form (register slots,
// resolved symbols, branch targets): nothing is parsed while a kernel runs.
// A form the executor does not implement fails the load with the PTX line
// and its text; nothing is skipped silently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace velmar::emu::ptx {

struct Kernel;

// A kernel loaded from PTX text. `file` names the text in reports (and is
// the site of every instruction: file:PTX line). Returns null and sets `why`
// when the entry is missing or uses an unsupported form.
std::shared_ptr<const Kernel> load_kernel(const std::string& text, const std::string& file,
                                          const std::string& entry, std::string& why);

// The kernel `entry` (its mangled name) from the PTX files of the directory
// the executor reads (VELMAR_PTX_DIR, else ../sm90/ptx next to the module
// that holds the emulator, else the build's own), loaded once per process.
std::shared_ptr<const Kernel> find_kernel(const std::string& entry, std::string& why);
// The directory find_kernel reads.
std::string ptx_dir();

// Bytes of the kernel's parameter space (its one by-value record).
std::size_t param_bytes(const Kernel& k);
// Number of pre-decoded instructions of the kernel.
std::size_t instruction_count(const Kernel& k);

// Runs the calling emulated thread through the kernel, with `params` (the
// launch's record, param_bytes(k) bytes) as its .param space. Called from
// inside a launch body.
void run_thread(const Kernel& k, const unsigned char* params);

// PTX instructions executed in this process so far (all threads).
std::uint64_t executed_instructions();

// VELMAR_EMULATED_ISA: "host" (default, the host-compiled kernels) or
// "ptx". Anything else is a warning and then "host".
bool isa_is_ptx();

}  // namespace velmar::emu::ptx
