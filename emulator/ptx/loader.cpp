// Where the executor finds the PTX of the sm90 build, the per-process cache
// of loaded kernels, and the launch hook of the emulated runtime: under
// VELMAR_EMULATED_ISA=ptx a launch whose parameter record is known runs the
// kernel's PTX instead of its host-compiled body.
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <sstream>
#include <vector>

#include "ptx_internal.h"

#ifndef VELMAR_PTX_DEFAULT_DIR
#define VELMAR_PTX_DEFAULT_DIR ""
#endif

namespace velmar::emu::ptx {

namespace {

bool is_dir(const std::string& p) {
  DIR* d = ::opendir(p.c_str());
  if (d == nullptr) return false;
  ::closedir(d);
  return true;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The mangled name with every anonymous namespace written as the host
// compiler writes it (12_GLOBAL__N_1): nvcc names each unit's anonymous
// namespace after its file and a hash instead.
std::string anonymous_as_host(const std::string& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t j = i;
    while (j < name.size() && name[j] >= '0' && name[j] <= '9') ++j;
    if (j > i && name.compare(j, 11, "_GLOBAL__N_") == 0) {
      const std::size_t len = static_cast<std::size_t>(std::atol(name.substr(i, j - i).c_str()));
      out += "12_GLOBAL__N_1";
      i = j + len;
      continue;
    }
    out.append(name, i, j > i ? j - i : 1);
    i = j > i ? j : i + 1;
  }
  return out;
}

// The name of the function at `addr` from the static symbol table of the
// ELF file `path` loaded at `base`: a kernel of internal linkage (in an
// anonymous namespace) has no dynamic symbol for dladdr to find.
std::string static_symbol(const char* path, const void* base, const void* addr) {
  const std::string bytes = read_file(path);
  if (bytes.size() < sizeof(Elf64_Ehdr) || bytes.compare(0, 4, ELFMAG) != 0) return {};
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(bytes.data());
  if (eh->e_shoff == 0 || eh->e_shoff + std::size_t{eh->e_shnum} * sizeof(Elf64_Shdr) > bytes.size()) return {};
  const auto* sh = reinterpret_cast<const Elf64_Shdr*>(bytes.data() + eh->e_shoff);
  const std::uint64_t want = reinterpret_cast<std::uint64_t>(addr) - reinterpret_cast<std::uint64_t>(base);
  for (unsigned i = 0; i < eh->e_shnum; ++i) {
    if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum) continue;
    const Elf64_Shdr& strtab = sh[sh[i].sh_link];
    if (sh[i].sh_offset + sh[i].sh_size > bytes.size() || strtab.sh_offset + strtab.sh_size > bytes.size()) return {};
    const auto* sym = reinterpret_cast<const Elf64_Sym*>(bytes.data() + sh[i].sh_offset);
    for (std::size_t n = 0; n < sh[i].sh_size / sizeof(Elf64_Sym); ++n) {
      if (ELF64_ST_TYPE(sym[n].st_info) == STT_FUNC && sym[n].st_value == want && sym[n].st_name < strtab.sh_size) {
        return std::string(bytes.data() + strtab.sh_offset + sym[n].st_name);
      }
    }
  }
  return {};
}

struct Cache {
  std::mutex m;
  std::map<std::string, std::shared_ptr<const Kernel>> kernels;
  std::map<std::string, std::string> refusals;
  std::map<std::string, std::shared_ptr<ModuleVars>> modules;  // per PTX file
  std::string dir;                                             // the directory listed below
  std::vector<std::string> files;                              // its .ptx files, in name order
  std::map<std::string, std::set<std::string>> entries;        // per file, its .entry names
  std::map<std::string, std::string> host_names;               // anonymous_as_host(entry) -> entry, if it differs
};
Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

}  // namespace

std::string ptx_dir() {
  if (const char* e = std::getenv("VELMAR_PTX_DIR"); e != nullptr && *e != '\0') return e;
  // The module holding the emulator sits in _backends/emulated[-sanitize]/;
  // the sm90 build writes its PTX to _backends/sm90/ptx/.
  Dl_info info;
  if (::dladdr(reinterpret_cast<void*>(&ptx_dir), &info) != 0 && info.dli_fname != nullptr) {
    std::string so = info.dli_fname;
    const std::size_t slash = so.rfind('/');
    if (slash != std::string::npos) {
      const std::string candidate = so.substr(0, slash) + "/../sm90/ptx";
      if (is_dir(candidate)) return candidate;
    }
  }
  return VELMAR_PTX_DEFAULT_DIR;
}

namespace {

// Kernels found, by file and entry.
std::shared_ptr<const Kernel> load_from(Cache& c, const std::string& f, const std::string& entry, std::string& why) {
  const std::string key = f + "\n" + entry;
  if (auto it = c.kernels.find(key); it != c.kernels.end()) return it->second;
  if (auto it = c.refusals.find(key); it != c.refusals.end()) {
    why = it->second;
    return nullptr;
  }
  auto& vars = c.modules[f];
  if (!vars) vars = std::make_shared<ModuleVars>();
  auto k = load_kernel_in(read_file(f), f, entry, why, vars);
  if (k == nullptr) c.refusals[key] = why;
  else c.kernels[key] = k;
  return k;
}

std::string g_last_file;  // the file of the last kernel launched from PTX (under the cache lock)

std::shared_ptr<const Kernel> find_kernel_locked(Cache& c, const std::string& entry, std::string& why) {
  const std::string dir = ptx_dir();
  if (dir != c.dir) {  // list the directory and index its entries once
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      why = "no PTX directory '" + dir + "' (build the sm90 flavour: `make build`, or set VELMAR_PTX_DIR)";
      return nullptr;
    }
    c.dir = dir;
    c.files.clear();
    c.entries.clear();
    c.host_names.clear();
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".ptx") == 0) c.files.push_back(dir + "/" + n);
    }
    ::closedir(d);
    std::sort(c.files.begin(), c.files.end());
    for (const std::string& f : c.files) {
      const std::string text = read_file(f);
      for (std::size_t p = text.find(".entry "); p != std::string::npos; p = text.find(".entry ", p + 7)) {
        const std::size_t a = p + 7, b = text.find('(', a);
        if (b == std::string::npos) continue;
        const std::string name = text.substr(a, b - a);
        c.entries[f].insert(name);
        if (const std::string host = anonymous_as_host(name); host != name) c.host_names.emplace(host, name);
      }
    }
  }
  // A kernel template instantiated in several translation units has its
  // entry in each unit's PTX, and on the GPU each unit's launch runs its own
  // module's copy (nvcc's host stubs are local to the unit), whose module
  // variables only that unit's kernels share. The launchers here launch the
  // attention kernel and then the combine kernel of one unit, so an entry in
  // several files runs from the file of the previous PTX launch when that
  // file has it, else from the first file in name order.
  // A kernel in an anonymous namespace: its PTX entry by nvcc's name of it.
  const auto anon = c.host_names.find(entry);
  const std::string& name = anon != c.host_names.end() ? anon->second : entry;
  if (!g_last_file.empty() && c.entries[g_last_file].count(name)) return load_from(c, g_last_file, name, why);
  for (const std::string& f : c.files) {
    if (c.entries[f].count(name)) return load_from(c, f, name, why);
  }
  why = "no PTX of kernel '" + entry + "' in " + dir;
  return nullptr;
}

}  // namespace

std::shared_ptr<const Kernel> find_kernel(const std::string& entry, std::string& why) {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.m);
  auto k = find_kernel_locked(c, entry, why);
  if (k != nullptr) g_last_file = k->file;
  return k;
}

bool isa_is_ptx() {
  const char* v = std::getenv("VELMAR_EMULATED_ISA");
  if (v == nullptr || *v == '\0' || std::strcmp(v, "host") == 0) return false;
  if (std::strcmp(v, "ptx") == 0) return true;
  static std::once_flag warned;
  std::call_once(warned, [v] {
    std::fprintf(stderr,
                 "velmar emulator: ignoring VELMAR_EMULATED_ISA='%s' (expected 'host' or 'ptx'); "
                 "running the host-compiled kernels\n", v);
  });
  return false;
}

// The body of a PTX launch of `func`, with its parameter record copied into
// the launch's .param space; false with `why` when the kernel has no PTX, is
// refused by the loader or its record differs in size from the host's.
bool ptx_launch_body(const void* func, const void* params, std::size_t bytes, std::function<void()>& body,
                     std::string& why) {
  Dl_info info;
  std::string entry;
  if (func != nullptr && ::dladdr(func, &info) != 0) {
    if (info.dli_sname != nullptr && info.dli_saddr == func) entry = info.dli_sname;
    else if (info.dli_fname != nullptr) {
      static std::mutex m;
      static std::map<const void*, std::string>* names = new std::map<const void*, std::string>;
      std::lock_guard<std::mutex> lock(m);
      auto [it, fresh] = names->try_emplace(func);
      if (fresh) it->second = static_symbol(info.dli_fname, info.dli_fbase, func);
      entry = it->second;
    }
  }
  if (entry.empty()) {
    why = "PTX executor: the kernel has no symbol to find its PTX by";
    return false;
  }
  std::shared_ptr<const Kernel> k = find_kernel(entry, why);
  if (k == nullptr) {
    why = "PTX executor: " + why;
    return false;
  }
  if (params == nullptr) {
    why = "PTX executor: the launch of " + entry + " carries no parameter record";
    return false;
  }
  if (bytes != k->param_bytes) {
    why = "PTX executor: kernel " + entry + " takes a parameter record of " + std::to_string(k->param_bytes) +
          " bytes in its PTX, the host passes " + std::to_string(bytes) + " bytes";
    return false;
  }
  auto record = std::make_shared<std::vector<unsigned char>>(static_cast<const unsigned char*>(params),
                                                             static_cast<const unsigned char*>(params) + bytes);
  body = [k, record] { run_thread(*k, record->data()); };
  return true;
}

}  // namespace velmar::emu::ptx
