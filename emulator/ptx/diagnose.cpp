// Diagnostic switches of the executor (VELMAR_PTX_DIAGNOSE): each makes one
// opcode evaluate as the host-compiled twin's code evaluates the same source,
// so that a difference between the two runs can be traced to that opcode.
// Loading marks the instructions a switch applies to; running them
// unswitched keeps the PTX ISA's semantics.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ptx_internal.h"

namespace velmar::emu::ptx {

namespace {

// Lines of a CUDA source file, read once per load (empty when unreadable).
const std::vector<std::string>& source_lines(std::map<std::string, std::vector<std::string>>& cache,
                                             const std::string& path) {
  auto [it, fresh] = cache.try_emplace(path);
  if (fresh) {
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);) it->second.push_back(line);
  }
  return it->second;
}

bool is_reg(const Opnd& o, std::uint32_t r) { return o.k == Opnd::Reg && o.r == r; }

// The index of the last instruction before `i` (within `window`) that writes
// register r, or -1.
long last_def(const Kernel& k, std::size_t i, std::uint32_t r, std::size_t window) {
  for (std::size_t j = i; j-- > 0 && i - j <= window;) {
    const Ins& in = k.code[j];
    for (int d = 0; d < in.ndst; ++d) if (is_reg(in.d[d], r)) return static_cast<long>(j);
  }
  return -1;
}

bool imm_or_mov_of(const Kernel& k, std::size_t i, const Opnd& o, std::uint64_t bits) {
  if (o.k == Opnd::Imm) return o.v == bits;
  if (o.k != Opnd::Reg) return false;
  const long j = last_def(k, i, o.r, 8);
  return j >= 0 && k.code[j].op == Op::Mov && k.code[j].nsrc == 1 && k.code[j].s[0].k == Opnd::Imm &&
         k.code[j].s[0].v == bits;
}

// CUDA's expf ends in ex2.approx.ftz.f32 e, t with t = fma(x, lo(log2 e), fma(x, hi(log2 e), -j)) and the
// result e * 2^n, 2^n a register made by shl.b32 of the rounded j by 23. Sets x and the 2^n register.
bool expf_tail(const Kernel& k, std::size_t i, Opnd& x, Opnd& scale) {
  const Ins& ex = k.code[i];
  if (ex.op != Op::Ex2 || ex.s[0].k != Opnd::Reg) return false;
  const long f2 = last_def(k, i, ex.s[0].r, 4);
  if (f2 < 0 || k.code[f2].op != Op::Fma || !imm_or_mov_of(k, f2, k.code[f2].s[1], 0x32A57060)) return false;
  x = k.code[f2].s[0];
  if (x.k != Opnd::Reg || k.code[f2].s[2].k != Opnd::Reg) return false;
  const long f1 = last_def(k, f2, k.code[f2].s[2].r, 4);
  if (f1 < 0 || k.code[f1].op != Op::Fma || !is_reg(k.code[f1].s[0], x.r) ||
      !imm_or_mov_of(k, f1, k.code[f1].s[1], 0x3FB8AA3B)) return false;
  for (std::size_t j = static_cast<std::size_t>(f2) + 1; j < i; ++j) {  // mov.b32 F, (shl.b32 S, J, 23)
    const Ins& m = k.code[j];
    if (m.op != Op::Mov || m.t != Ty::B32 || m.nsrc != 1 || m.s[0].k != Opnd::Reg) continue;
    const long s = last_def(k, j, m.s[0].r, 4);
    if (s >= 0 && k.code[s].op == Op::Shl && k.code[s].s[1].k == Opnd::Imm && k.code[s].s[1].v == 23) {
      scale = m.d[0];
      scale.v = 0;
      return true;
    }
  }
  return false;
}

// CUDA's logf ends in selp.f32 r, -inf, y, (x' == 0) where x' is x scaled by
// 2^23 when below the smallest normal (setp.lt.f32 p, x, 2^-126). Sets x.
bool logf_tail(const Kernel& k, std::size_t i, Opnd& x) {
  const Ins& sel = k.code[i];
  if (sel.op != Op::Selp || sel.t != Ty::F32 || sel.s[0].k != Opnd::Imm || sel.s[0].v != 0xFF800000 ||
      sel.s[2].k != Opnd::Reg) return false;
  const long eq = last_def(k, i, sel.s[2].r, 2);
  if (eq < 0 || k.code[eq].op != Op::Setp || k.code[eq].s[0].k != Opnd::Reg) return false;
  const long scaled = last_def(k, eq, k.code[eq].s[0].r, 64);
  if (scaled < 0 || k.code[scaled].op != Op::Selp || k.code[scaled].s[1].k != Opnd::Reg) return false;
  const std::uint32_t xr = k.code[scaled].s[1].r;
  for (long j = scaled; j-- > 0 && scaled - j <= 4;) {
    const Ins& lt = k.code[j];
    if (lt.op == Op::Setp && lt.t == Ty::F32 && is_reg(lt.s[0], xr) && lt.s[1].k == Opnd::Imm && lt.s[1].v == 0x00800000) {
      x = lt.s[0];
      return true;
    }
  }
  return false;
}

// A function name that asks for an fma or a libm evaluation by itself: fma,
// fmaf, __fma_*, __fmaf_*, or any name containing exp, log, sqrt or pow.
bool explicit_name(std::string_view w) {
  if (w == "fma" || w == "fmaf") return true;
  if ((w.substr(0, 6) == "__fma_" && w.size() > 6) || (w.substr(0, 7) == "__fmaf_" && w.size() > 7)) return true;
  for (std::string_view part : {"exp", "log", "sqrt", "pow"}) {
    if (w.find(part) != std::string_view::npos) return true;
  }
  return false;
}

// Whether a source line calls such a function: a whole word of [A-Za-z0-9_]
// followed by optional blanks and '(' (a hand-written scan: std::regex costs
// this file several times its compile time, most under the sanitizers).
bool calls_explicitly(const std::string& line) {
  const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::size_t i = 0; i < line.size();) {
    if (!word(line[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < line.size() && word(line[j])) ++j;
    std::size_t k = j;
    while (k < line.size() && std::isspace(static_cast<unsigned char>(line[k]))) ++k;
    if (k < line.size() && line[k] == '(' && explicit_name(std::string_view(line).substr(i, j - i))) return true;
    i = j;
  }
  return false;
}

}  // namespace

void mark_contractions(Kernel& k) {
  std::map<std::string, std::vector<std::string>> cache;
  for (std::size_t i = 0; i < k.code.size(); ++i) {
    Ins& in = k.code[i];
    Opnd x, scale;
    if (expf_tail(k, i, x, scale)) {
      in.sub = 1;
      in.s[1] = x;
      in.s[2] = scale;
      continue;
    }
    if (logf_tail(k, i, x)) {
      in.sub = 2;
      in.s[3] = x;
      continue;
    }
    if (in.op != Op::Fma || in.t != Ty::F32 || (in.rnd != RN && in.rnd != RndNone) || in.src_line == 0) continue;
    const auto src = k.sources.find(in.src_file);
    if (src == k.sources.end()) continue;
    const auto& lines = source_lines(cache, src->second);
    if (in.src_line > lines.size()) continue;
    if (!calls_explicitly(lines[in.src_line - 1])) in.flags |= CONTRACTED;
  }
}

unsigned diagnose_switches() {
  const char* v = std::getenv("VELMAR_PTX_DIAGNOSE");
  if (v == nullptr || *v == '\0') return 0;
  unsigned r = 0;
  std::string s(v);
  for (std::size_t a = 0; a <= s.size();) {
    std::size_t b = s.find(',', a);
    if (b == std::string::npos) b = s.size();
    const std::string item = s.substr(a, b - a);
    if (item == "unfused") r |= DIAG_UNFUSED;
    else if (item == "host-expf") r |= DIAG_HOST_EXPF;
    else if (item == "host-logf") r |= DIAG_HOST_LOGF;
    else if (item == "none") r = 0;
    else if (!item.empty()) std::fprintf(stderr, "velmar emulator: ignoring VELMAR_PTX_DIAGNOSE item '%s'\n", item.c_str());
    a = b + 1;
  }
  return r;
}

}  // namespace velmar::emu::ptx
