// PTX loader: splits nvcc's PTX into statements, reads the module-level
// declarations every kernel may use (global variables with their
// initialisers, extern functions) and decodes one .entry into Ins records.
// Anything it does not know fails the load with "FILE:LINE: unsupported
// ... : TEXT".
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include "ptx_internal.h"

namespace velmar::emu::ptx {

// Width in bits of a whole register value, so the packed pairs F16x2 and BF16x2 count as 32. Pred
// gives 1 and None gives 0. Integer division by 8 turns both into 0 bytes, which module_decl uses
// to refuse them as variable types.
int ty_bits(Ty t) {
  switch (t) {
    case Ty::Pred: return 1;
    case Ty::B8: case Ty::U8: case Ty::S8: return 8;
    case Ty::B16: case Ty::U16: case Ty::S16: case Ty::F16: case Ty::BF16: return 16;
    case Ty::B32: case Ty::U32: case Ty::S32: case Ty::F32: case Ty::F16x2: case Ty::BF16x2: return 32;
    case Ty::B64: case Ty::U64: case Ty::S64: case Ty::F64: return 64;
    default: return 0;
  }
}
// The untyped B kinds count as unsigned here, as do Pred and None.
bool ty_signed(Ty t) { return t == Ty::S8 || t == Ty::S16 || t == Ty::S32 || t == Ty::S64; }
bool ty_float(Ty t) {
  return t == Ty::F16 || t == Ty::F16x2 || t == Ty::BF16 || t == Ty::BF16x2 || t == Ty::F32 || t == Ty::F64;
}

namespace {

// Thrown from anywhere in the parse to abandon the load. load_kernel_in catches it, copies its
// text into the caller's why and returns null, so the helpers below need no error returns.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One statement of the PTX text without its closing ';'. line is the 1-based source line on which
// the statement starts, even when it spans several, and ends up in refusal messages and in
// Ins::line.
struct Stmt {
  std::string text;
  std::uint32_t line;
};

// The words of a squashed statement (separated by single spaces).
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> w;
  std::size_t a = 0;
  while (a < s.size()) {
    std::size_t b = s.find(' ', a);
    if (b == std::string::npos) b = s.size();
    if (b > a) w.push_back(s.substr(a, b - a));
    a = b + 1;
  }
  return w;
}

// The cast to unsigned char matters: std::isspace is undefined for negative values, which a plain
// char can hold for bytes above 127.
std::string trim(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

std::string squash(const std::string& s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = true;
    } else {
      if (space && !out.empty()) out += ' ';
      space = false;
      out += c;
    }
  }
  return out;
}

// True also when s equals p. A string shorter than p compares unequal, so no length check is
// needed first.
bool starts(const std::string& s, const char* p) { return s.compare(0, std::strlen(p), p) == 0; }

// Statements of the text: instructions and declarations up to ';', braces,
// labels, and the directives that end at the line's end. Comments go;
// .section blocks (debug information) are passed over whole.
std::vector<Stmt> split(const std::string& src) {
  // The first pass copies the text into s without comments but with their newlines, so that the
  // line count of the second pass still agrees with the source.
  std::string s;
  s.reserve(src.size());
  for (std::size_t i = 0; i < src.size(); ++i) {  // comments out, newlines kept
    if (src[i] == '/' && i + 1 < src.size() && src[i + 1] == '/') {
      while (i < src.size() && src[i] != '\n') ++i;
      // The loop above stops on the newline and the for loop then steps over it, so it has to be
      // added here or the count would fall one behind for every // comment.
      if (i < src.size()) s += '\n';
    } else if (src[i] == '/' && i + 1 < src.size() && src[i + 1] == '*') {
      i += 2;
      while (i + 1 < src.size() && !(src[i] == '*' && src[i + 1] == '/')) {
        if (src[i] == '\n') s += '\n';
        ++i;
      }
      // i stands on the '*' of the closing mark. This moves it to the '/', and the for loop's own
      // step passes that.
      ++i;
    } else if (src[i] == '"') {  // strings (.file names) kept whole
      // Quoted text is copied without looking for comment marks, so a path containing // is not
      // cut short.
      s += src[i++];
      while (i < src.size() && src[i] != '"') s += src[i++];
      if (i < src.size()) s += src[i];
    } else {
      s += src[i];
    }
  }
  std::vector<Stmt> out;
  std::uint32_t line = 1;
  std::size_t i = 0;
  auto to_eol = [&](std::size_t from) {
    std::size_t e = s.find('\n', from);
    return e == std::string::npos ? s.size() : e;
  };
  while (i < s.size()) {
    const char c = s[i];
    // Newlines between statements are counted here. The branches below that consume text across
    // line ends add the newlines they skip themselves, so that line stays exact.
    if (c == '\n') { ++line; ++i; continue; }
    if (std::isspace(static_cast<unsigned char>(c))) { ++i; continue; }
    // A brace is a statement of its own only where a statement could begin. The braces of an
    // operand list such as "mov.b64 {%r1, %r2}, %rd3" come after the opcode and stay inside that
    // statement.
    if (c == '{' || c == '}') { out.push_back({std::string(1, c), line}); ++i; continue; }
    const std::uint32_t start_line = line;
    if (c == '.') {
      std::size_t w = i;
      while (w < s.size() && !std::isspace(static_cast<unsigned char>(s[w]))) ++w;
      const std::string word = s.substr(i, w - i);
      // These directives have no ';', so searching for one would swallow the statement after them.
      // i is left on the newline, which the top of the loop then counts.
      if (word == ".loc" || word == ".file" || word == ".maxntid" || word == ".reqntid" || word == ".version" ||
          word == ".target" || word == ".address_size" ||
          word == ".minnctapersm" || word == ".maxnreg" || word == ".maxclusterrank" ||
          word == ".reqnctapercluster" || word == ".explicitcluster" || word == ".noreturn") {
        const std::size_t e = to_eol(i);
        out.push_back({squash(s.substr(i, e - i)), start_line});
        i = e;
        continue;
      }
      // The block is skipped by matching braces. Newlines inside it are counted while matching,
      // those between the name and the '{' in a separate loop. Without a '{' the splitting stops
      // here and the statements found so far are returned.
      if (word == ".section") {  // debug sections: the name line, then a { } block
        std::size_t e = s.find('{', i);
        if (e == std::string::npos) break;
        int depth = 0;
        for (; e < s.size(); ++e) {
          if (s[e] == '\n') ++line;
          if (s[e] == '{') ++depth;
          if (s[e] == '}' && --depth == 0) break;
        }
        for (std::size_t k = i; k < std::min(s.find('{', i), s.size()); ++k) if (s[k] == '\n') ++line;
        i = e + 1;
        continue;
      }
      if (word == ".visible" || word == ".entry" || word == ".func" || word == ".weak" || word == ".extern") {
        // A function header runs to its ';' (a prototype) or its body's '{'.
        std::size_t e = i;
        // A ';' or '{' ends the header only outside parentheses, so the parameter list is kept
        // whole. Directives between the list and the body, such as .maxntid, become part of the
        // header statement.
        int paren = 0;
        for (; e < s.size(); ++e) {
          if (s[e] == '(') ++paren;
          if (s[e] == ')') --paren;
          if (paren == 0 && (s[e] == ';' || s[e] == '{')) break;
        }
        for (std::size_t k = i; k < e; ++k) if (s[k] == '\n') ++line;
        out.push_back({squash(s.substr(i, e - i)), start_line});
        // The ';' of a prototype is consumed, but a '{' is left in place to become the next
        // statement: load_kernel_in recognises a kernel with a body by finding "{" directly after
        // its header.
        i = (e < s.size() && s[e] == ';') ? e + 1 : e;
        continue;
      }
    }
    // A label?
    {
      // A label is a run of letters, digits, '_', '$' or '%' directly followed by ':'. An opcode
      // such as fence.proxy.async.shared::cta is not mistaken for one, because the scan stops at
      // its first '.'. The ':' stays in the text, and body() knows labels by it.
      std::size_t w = i;
      while (w < s.size() && (std::isalnum(static_cast<unsigned char>(s[w])) || s[w] == '_' || s[w] == '$' ||
                              s[w] == '%'))
        ++w;
      if (w > i && w < s.size() && s[w] == ':') {
        out.push_back({s.substr(i, w - i + 1), start_line});
        i = w + 1;
        continue;
      }
    }
    // Everything else runs to the next ';' or to the end of the text. A long instruction written
    // over several lines becomes one statement that carries the line of its opcode.
    std::size_t e = s.find(';', i);
    if (e == std::string::npos) e = s.size();
    for (std::size_t k = i; k < e; ++k) if (s[k] == '\n') ++line;
    out.push_back({squash(s.substr(i, e - i)), start_line});
    i = e + 1;
  }
  return out;
}

// Commas at depth 0 of () [] {}.
std::vector<std::string> split_operands(const std::string& s) {
  std::vector<std::string> out;
  // One depth counter serves the three kinds of bracket. "%f1, [%rd2+4], {%a, %b}" gives three
  // operands, the last with its comma inside.
  int depth = 0;
  std::string cur;
  for (char c : s) {
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  // An empty last piece is dropped, so an instruction without operands gives an empty vector and
  // not one empty string. Empty pieces between two commas are kept.
  if (!trim(cur).empty()) out.push_back(trim(cur));
  return out;
}

// Reads a whole token as a decimal, 0x hexadecimal or leading-zero octal integer with an optional
// '-' and U suffix. Any leftover character makes it fail, and v is written only on success.
// Callers therefore use it to tell numbers from symbol names.
bool parse_int(const std::string& t, std::uint64_t& v) {
  if (t.empty()) return false;
  std::string s = t;
  bool neg = false;
  if (s[0] == '-') { neg = true; s = s.substr(1); }
  if (!s.empty() && (s.back() == 'U' || s.back() == 'u')) s.pop_back();
  if (s.empty()) return false;
  char* end = nullptr;
  std::uint64_t x;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    x = std::strtoull(s.c_str() + 2, &end, 16);
  } else if (s.size() > 1 && s[0] == '0' && std::isdigit(static_cast<unsigned char>(s[1]))) {
    x = std::strtoull(s.c_str(), &end, 8);
  } else {
    if (!std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    x = std::strtoull(s.c_str(), &end, 10);
  }
  if (end == nullptr || *end != '\0') return false;
  // Negation is two's complement in 64 bits: "-8" gives 0xFFFFFFFFFFFFFFF8, which acts as minus
  // eight when it is added with wrap-around.
  v = neg ? ~x + 1 : x;
  return true;
}

// 0fXXXXXXXX (f32 bits), 0dXXXXXXXXXXXXXXXX (f64 bits).
bool parse_float_bits(const std::string& t, std::uint64_t& v, bool& is_f32) {
  // The result is the bit pattern and not a converted number: "0f3F800000" gives 0x3F800000, the
  // bits of 1.0f. The length check at the end demands exactly 8 digits after 0f and 16 after 0d,
  // so a shortened constant is rejected.
  if (t.size() < 3 || t[0] != '0' || (t[1] != 'f' && t[1] != 'F' && t[1] != 'd' && t[1] != 'D')) return false;
  char* end = nullptr;
  v = std::strtoull(t.c_str() + 2, &end, 16);
  is_f32 = t[1] == 'f' || t[1] == 'F';
  return end != nullptr && *end == '\0' && t.size() == (is_f32 ? 10u : 18u);
}

// Takes the qualifier without its dot. None means "not a type", which quals() relies on to
// separate types from the other qualifiers of an opcode.
Ty type_of(const std::string& q) {
  static const std::unordered_map<std::string, Ty> m = {
      {"pred", Ty::Pred}, {"b8", Ty::B8}, {"b16", Ty::B16}, {"b32", Ty::B32}, {"b64", Ty::B64},
      {"u8", Ty::U8}, {"u16", Ty::U16}, {"u32", Ty::U32}, {"u64", Ty::U64}, {"s8", Ty::S8},
      {"s16", Ty::S16}, {"s32", Ty::S32}, {"s64", Ty::S64}, {"f16", Ty::F16}, {"f16x2", Ty::F16x2},
      {"bf16", Ty::BF16}, {"bf16x2", Ty::BF16x2}, {"f32", Ty::F32}, {"f64", Ty::F64}};
  auto it = m.find(q);
  return it == m.end() ? Ty::None : it->second;
}

// A declaration such as "%r<5>" stands for %r0 to %r4 and takes five consecutive slots. With base
// 10, %r3 is slot 13.
struct RegRange {
  std::string prefix;
  std::uint32_t base, count;
};

// The names declared inside one pair of braces. Lookups go from the innermost scope outwards, so
// an inner block may reuse a name. Closing a scope forgets its names, but the register slots and
// scratch offsets given out are not used again.
struct Scope {
  std::unordered_map<std::string, std::uint32_t> regs;  // single names
  std::vector<RegRange> ranges;                         // %r<N>
  std::unordered_map<std::string, std::uint32_t> call_params;  // name -> offset in the call scratch
};


// Module-level names seen during one load. vars may be shared with other kernels of the same PTX
// file, while extern_funcs and dyn_smem are collected afresh from the text each time.
struct ModuleScope {
  std::shared_ptr<ModuleVars> vars;
  std::unordered_map<std::string, bool> extern_funcs;
  std::string dyn_smem;  // name of the extern .shared array, if declared at module level
};

// Decodes one kernel into the Kernel it refers to. header() must run before body(), since the
// body's operands look up the parameter offsets recorded there. Both references have to outlive
// the parser.
class EntryParser {
 public:
  EntryParser(Kernel& k, ModuleScope& m) : k_(k), m_(m) {}

  // Being noreturn, it lets value() and address() end in a refusal without a return value.
  [[noreturn]] void refuse(const Stmt& st, const std::string& what) {
    throw Refusal(k_.file + ":" + std::to_string(st.line) + ": " + what + ": " + st.text);
  }

  void header(const Stmt& st) {
    // .visible .entry NAME( .param .align A .b8 NAME_param_0[N], ... ) [.maxntid ...]
    const std::size_t lp = st.text.find('('), rp = st.text.rfind(')');
    if (lp == std::string::npos || rp == std::string::npos) refuse(st, "unsupported entry header");
    for (const std::string& p : split_operands(st.text.substr(lp + 1, rp - lp - 1))) {
      // .param [.align A] .TYPE NAME[N]?
      std::vector<std::string> w;
      std::size_t a = 0;
      while (a < p.size()) {
        std::size_t b = p.find(' ', a);
        if (b == std::string::npos) b = p.size();
        w.push_back(p.substr(a, b - a));
        a = b + 1;
      }
      if (w.empty() || w[0] != ".param") refuse(st, "unsupported kernel parameter '" + p + "'");
      std::uint32_t align = 0;
      std::size_t i = 1;
      if (i < w.size() && w[i] == ".align") { align = static_cast<std::uint32_t>(std::atoi(w[i + 1].c_str())); i += 2; }
      if (i + 1 >= w.size() + 0 && i >= w.size()) refuse(st, "unsupported kernel parameter '" + p + "'");
      if (w[i].empty() || w[i][0] != '.') refuse(st, "unsupported kernel parameter '" + p + "'");
      const Ty t = type_of(w[i].substr(1));
      if (t == Ty::None || t == Ty::Pred || i + 1 >= w.size()) refuse(st, "unsupported kernel parameter '" + p + "'");
      std::string name = w[i + 1];
      std::uint32_t count = 1;
      const std::size_t lb = name.find('[');
      if (lb != std::string::npos) {
        // "NAME[16]" with type .b8 is a 16-byte aggregate passed by value. Without brackets the
        // count stays 1.
        count = static_cast<std::uint32_t>(std::atoi(name.c_str() + lb + 1));
        name = name.substr(0, lb);
      }
      const std::uint32_t bytes = static_cast<std::uint32_t>(ty_bits(t) / 8) * count;
      // Without an .align the parameter is aligned to its own size.
      if (align == 0) align = static_cast<std::uint32_t>(ty_bits(t) / 8);
      // param_bytes is both the next free offset and the final size. After a .u32 it is 4; a .u64
      // then rounds it up to (4 + 7) / 8 * 8 = 8 and leaves it at 16. ptx_launch_body compares the
      // final value with the size of the host's record, so this layout has to follow the host's.
      k_.param_bytes = (k_.param_bytes + align - 1) / align * align;
      params_[name] = k_.param_bytes;
      k_.param_bytes += bytes;
    }
  }

  void body(const std::vector<Stmt>& st, std::size_t& i) {
    // st[i] is the '{' of the body.
    scopes_.emplace_back();
    // The scope pushed above stands for this opening brace, so the loop starts after it. On return
    // i is at the matching closing brace, the one that empties scopes_.
    ++i;
    for (; i < st.size(); ++i) {
      const Stmt& s = st[i];
      if (s.text == "{") { scopes_.emplace_back(); continue; }
      if (s.text == "}") {
        scopes_.pop_back();
        if (scopes_.empty()) break;
        continue;
      }
      if (s.text.back() == ':') {
        // A label's value is the index of the next instruction to be decoded. Labels share one map
        // for the whole body, whatever block they stand in, so a branch can leave or enter nested
        // braces.
        labels_[s.text.substr(0, s.text.size() - 1)] = static_cast<std::uint32_t>(k_.code.size());
        continue;
      }
      if (s.text[0] == '.') { directive(s); continue; }
      instruction(s);
    }
    if (!scopes_.empty()) throw Refusal(k_.file + ": the body of " + k_.entry + " does not end");
    // Branch targets are filled in only now because a branch may go forward to a label not yet
    // read. The stored indices are still right, since code is only ever appended to.
    for (auto& [index, label, stmt] : fixups_) {
      auto it = labels_.find(label);
      if (it == labels_.end()) refuse(stmt, "branch to an unknown label '" + label + "'");
      k_.code[index].target = it->second;
    }
  }

 private:

  // Gives a register, or a whole range of them, the next free slots. reg_mask grows by one entry
  // for each slot, so that it can be indexed by slot number; both branches must keep it in step
  // with num_regs.
  void declare_reg(const Stmt& st, const std::string& name, Ty t) {
    const int bits = t == Ty::Pred ? 1 : ty_bits(t);
    // The mask has one bit set for each bit of the register's width, for example 0xFFFF for a
    // .u16. 64 is handled apart because shifting a 64-bit value by 64 is undefined.
    const std::uint64_t mask = bits >= 64 ? ~0ull : (1ull << bits) - 1;
    const std::size_t lt = name.find('<');
    if (lt != std::string::npos) {
      const std::uint32_t n = static_cast<std::uint32_t>(std::atoi(name.c_str() + lt + 1));
      if (n == 0) refuse(st, "unsupported register declaration");
      scopes_.back().ranges.push_back({name.substr(0, lt), k_.num_regs, n});
      for (std::uint32_t j = 0; j < n; ++j) k_.reg_mask.push_back(mask);
      k_.num_regs += n;
    } else {
      scopes_.back().regs[name] = k_.num_regs++;
      k_.reg_mask.push_back(mask);
    }
  }

  void directive(const Stmt& s) {
    const std::vector<std::string> w = words(s.text);
    const std::string& d = w[0];
    // The site is remembered and stamped on each following instruction until the next .loc
    // replaces it. The file number is the key under which load_kernel_in stores the path in
    // Kernel::sources.
    if (d == ".loc") {  // .loc FILE LINE COL[, function_name ..., inlined_at ...]: the innermost site
      if (w.size() >= 3) {
        src_file_ = static_cast<std::uint16_t>(std::atoi(w[1].c_str()));
        src_line_ = static_cast<std::uint32_t>(std::atoi(w[2].c_str()));
      }
      return;
    }
    if (d == ".pragma") return;
    if (d == ".reg") {
      if (w.size() < 3) refuse(s, "unsupported register declaration");
      std::size_t i = 1;
      if (w[i] == ".v2" || w[i] == ".v4") refuse(s, "unsupported vector register declaration");
      const Ty t = type_of(w[i].substr(1));
      if (t == Ty::None) refuse(s, "unsupported register type");
      std::string rest;
      // The words are joined without spaces and split again at commas, so "%a, %b" and "%a,%b"
      // declare the same two registers.
      for (std::size_t j = i + 1; j < w.size(); ++j) rest += w[j];
      for (const std::string& n : split_operands(rest)) declare_reg(s, n, t);
      return;
    }
    if (d == ".local" || d == ".shared" || d == ".param") {
      std::uint32_t align = 1;
      std::size_t i = 1;
      if (i < w.size() && w[i] == ".align") { align = static_cast<std::uint32_t>(std::atoi(w[i + 1].c_str())); i += 2; }
      if (i + 1 >= w.size()) refuse(s, "unsupported declaration");
      const Ty t = type_of(w[i].substr(1));
      if (t == Ty::None || t == Ty::Pred) refuse(s, "unsupported declaration type");
      std::string name = w[i + 1];
      std::uint32_t count = 1;
      const std::size_t lb = name.find('[');
      if (lb != std::string::npos) {
        // An array without a size is taken for .shared alone, where it names the dynamic shared
        // memory of the launch. Its count of 0 selects the dyn_smem_ branch below.
        if (name[lb + 1] == ']') {
          if (d != ".shared") refuse(s, "unsupported unsized declaration");
          count = 0;
        } else {
          count = static_cast<std::uint32_t>(std::atoi(name.c_str() + lb + 1));
        }
        name = name.substr(0, lb);
      }
      if (w.size() > i + 2) refuse(s, "unsupported initialised declaration");
      const std::uint32_t elem = static_cast<std::uint32_t>(std::max(ty_bits(t) / 8, 1));
      const std::uint32_t bytes = elem * count;
      // A stated alignment can raise the natural alignment of the element type but not lower it.
      align = std::max(align, elem);
      if (d == ".local") {
        // Local variables get ascending offsets, and local_bytes ends as the total that the body's
        // declarations need. The names go into one map for the whole kernel, not into the current
        // scope.
        k_.local_bytes = (k_.local_bytes + align - 1) / align * align;
        locals_[name] = k_.local_bytes;
        k_.local_bytes += bytes;
      } else if (d == ".param") {
        k_.call_param_bytes = (k_.call_param_bytes + align - 1) / align * align;
        // The slots used to pass arguments to a call are scoped, because the same names may be
        // declared again in the block around the next call. Each slot takes at least 8 bytes, so a
        // .b32 result also moves the next offset by 8.
        scopes_.back().call_params[name] = k_.call_param_bytes;
        k_.call_param_bytes += std::max<std::uint32_t>(bytes, 8);
      } else if (count == 0) {
        dyn_smem_ = name;
      } else {
        // Static shared arrays start at multiples of 16 or of a larger stated alignment: with 20
        // bytes used, the next array begins at offset 32. The address the kernel sees is that
        // offset added to kStaticSharedBase.
        static_next_ = (static_next_ + std::max<std::uint32_t>(align, 16) - 1) / std::max<std::uint32_t>(align, 16) *
                       std::max<std::uint32_t>(align, 16);
        const std::uint32_t base = kStaticSharedBase + static_next_;
        static_next_ += bytes;
        auto* slot = new emu::StaticSharedSlot(bytes, std::max<std::uint32_t>(align, 16),
                                               strdup(name.c_str()), 1);  // lives as long as the process
        // The address range and its backing slot are recorded together, tying base to base + bytes
        // to the storage behind it. statics_ keeps the address for operands that name the array.
        k_.statics.push_back({name, base, bytes, slot});
        statics_[name] = base;
      }
      return;
    }
    refuse(s, "unsupported directive");
  }

  // ---- operands ----------------------------------------------------------

  bool lookup_reg(const std::string& name, std::uint32_t& slot) const {
    // Within a scope a single name wins over a range. For a range the trailing digits are the
    // index: "%rd12" is looked up as prefix "%rd" and index 12, and matches only if 12 is below
    // the declared count. A name without digits can match only as a single register.
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      auto r = it->regs.find(name);
      if (r != it->regs.end()) { slot = r->second; return true; }
      std::size_t d = name.size();
      while (d > 0 && std::isdigit(static_cast<unsigned char>(name[d - 1]))) --d;
      if (d < name.size()) {
        const std::string prefix = name.substr(0, d);
        const std::uint32_t idx = static_cast<std::uint32_t>(std::atoi(name.c_str() + d));
        for (const RegRange& rr : it->ranges) {
          if (rr.prefix == prefix && idx < rr.count) { slot = rr.base + idx; return true; }
        }
      }
    }
    return false;
  }

  bool lookup_call_param(const std::string& name, std::uint32_t& off) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      auto r = it->call_params.find(name);
      if (r != it->call_params.end()) { off = r->second; return true; }
    }
    return false;
  }

  Opnd special(const std::string& n) const {
    static const std::unordered_map<std::string, std::uint32_t> m = {
        {"%tid.x", TidX}, {"%tid.y", TidY}, {"%tid.z", TidZ}, {"%ntid.x", NtidX}, {"%ntid.y", NtidY},
        {"%ntid.z", NtidZ}, {"%ctaid.x", CtaidX}, {"%ctaid.y", CtaidY}, {"%ctaid.z", CtaidZ},
        {"%nctaid.x", NctaidX}, {"%nctaid.y", NctaidY}, {"%nctaid.z", NctaidZ}, {"%laneid", LaneId},
        {"%warpid", WarpId}, {"%nwarpid", NWarpId}, {"%dynamic_smem_size", DynSmemSize}};
    auto it = m.find(n);
    Opnd o;
    // An unknown name leaves the kind at None, which value() turns into a refusal.
    if (it != m.end()) { o.k = Opnd::Special; o.r = it->second; }
    return o;
  }

  // A symbol's value as an operand (its address in its space), with the
  // space it lives in.
  bool symbol(const std::string& n, Opnd& o, Space& sp) const {
    // What v holds depends on the space: an offset into the parameter record, the call scratch or
    // the local memory, a shared address, or the real host address of a module variable. Names of
    // the kernel are tried before those of the module, so they hide a module variable of the same
    // name.
    o = Opnd{};
    std::uint32_t off;
    if (auto it = params_.find(n); it != params_.end()) { o.k = Opnd::Imm; o.v = it->second; sp = Space::Param; return true; }
    if (lookup_call_param(n, off)) { o.k = Opnd::Imm; o.v = off; sp = Space::CallParam; return true; }
    if (auto it = locals_.find(n); it != locals_.end()) { o.k = Opnd::Imm; o.v = it->second; sp = Space::Local; return true; }
    if (auto it = statics_.find(n); it != statics_.end()) { o.k = Opnd::Imm; o.v = it->second; sp = Space::Shared; return true; }
    // The start of dynamic shared memory is not known at load time, so the operand carries a kind
    // of its own instead of an address. The array can be declared in the kernel or at module
    // level.
    if (n == dyn_smem_ || (!m_.dyn_smem.empty() && n == m_.dyn_smem)) { o.k = Opnd::DynSmem; sp = Space::Shared; return true; }
    if (auto it = m_.vars->vars.find(n); it != m_.vars->vars.end()) { o.k = Opnd::Imm; o.v = it->second.first; sp = Space::Global; return true; }
    return false;
  }

  // A source or destination: register, immediate, special register, symbol.
  Opnd value(const Stmt& st, const std::string& t, bool dest) {
    Opnd o;
    // "_" as an operand means that the value is discarded; it needs no register.
    if (t == "_") { o.k = Opnd::Sink; return o; }
    std::string n = t;
    // '!' inverts a predicate source. It is not stripped from a destination, which is then
    // refused.
    if (!dest && !n.empty() && n[0] == '!') { o.neg = true; n = n.substr(1); }
    std::uint32_t slot;
    // Names without '%' are tried as registers before symbols, so a register declared in an inline
    // block hides a symbol of the same name. When the lookup fails, the name goes on to the tests
    // for numbers and symbols.
    if (!n.empty() && n[0] != '%' && (std::isalpha(static_cast<unsigned char>(n[0])) || n[0] == '_') && lookup_reg(n, slot)) {
      o.k = Opnd::Reg;  // a register of an inline asm block (declared without %)
      o.r = slot;
      // A destination carries the width mask of its register in v, which sources do not need. For
      // a 16-bit register v is 0xFFFF.
      if (dest) o.v = k_.reg_mask[slot];
      return o;
    }
    if (!n.empty() && n[0] == '%') {
      if (lookup_reg(n, slot)) {
        o.k = Opnd::Reg;
        o.r = slot;
        if (dest) o.v = k_.reg_mask[slot];
        return o;
      }
      // Special registers are considered only as sources, so writing to one ends in the refusal
      // below.
      if (!dest) {
        Opnd sp = special(n);
        if (sp.k != Opnd::None) return sp;
      }
      refuse(st, "unknown register '" + n + "'");
    }
    if (dest) refuse(st, "unsupported destination '" + t + "'");
    std::uint64_t v;
    bool f32;
    if (parse_float_bits(n, v, f32)) { o.k = Opnd::Imm; o.v = v; return o; }
    if (parse_int(n, v)) { o.k = Opnd::Imm; o.v = v; return o; }
    Space sp;
    if (symbol(n, o, sp)) return o;
    refuse(st, "unsupported operand '" + t + "'");
  }

  // [reg], [reg+imm], [sym], [sym+imm], [imm]: the address operand and its
  // space as far as the symbol tells.
  Opnd address(const Stmt& st, const std::string& t, Space& sym_space) {
    // Generic here means "no symbol involved". The ld and st code compares this result with the
    // space named in the opcode.
    sym_space = Space::Generic;
    if (t.size() < 3 || t.front() != '[' || t.back() != ']') refuse(st, "unsupported address '" + t + "'");
    std::string in = t.substr(1, t.size() - 2);
    in.erase(std::remove(in.begin(), in.end(), ' '), in.end());
    std::int64_t off = 0;
    std::string base = in;
    const std::size_t plus = in.find('+');
    if (plus != std::string::npos) {
      base = in.substr(0, plus);
      std::uint64_t v;
      if (!parse_int(in.substr(plus + 1), v)) refuse(st, "unsupported address offset '" + t + "'");
      // A negative offset is written after the plus sign, as in "[%rd1+-8]". It is kept as a two's
      // complement value, and the later unsigned addition wraps round to the right address.
      off = static_cast<std::int64_t>(v);
    }
    Opnd o;
    std::uint32_t slot;
    std::uint64_t v;
    if (!base.empty() && (base[0] == '%' || lookup_reg(base, slot))) {
      // A base beginning with '%' has to be a declared register; special registers cannot serve as
      // an address.
      if (!lookup_reg(base, slot)) refuse(st, "unknown register '" + base + "'");
      // The register slot goes into r and the constant offset into v, so the sum is left to
      // execution. Numeric and symbol bases have the offset added here instead.
      o.k = Opnd::RegOff;
      o.r = slot;
      o.v = static_cast<std::uint64_t>(off);
      return o;
    }
    if (parse_int(base, v)) { o.k = Opnd::Imm; o.v = v + static_cast<std::uint64_t>(off); return o; }
    if (symbol(base, o, sym_space)) { o.v += static_cast<std::uint64_t>(off); return o; }
    refuse(st, "unsupported address '" + t + "'");
  }

  // {a, b, ...} or a single operand.
  std::vector<std::string> elements(const std::string& t) {
    if (t.size() >= 2 && t.front() == '{' && t.back() == '}') return split_operands(t.substr(1, t.size() - 2));
    // A scalar becomes a list of one, so the callers treat scalar and vector operands alike.
    return {t};
  }

  // ---- instructions --------------------------------------------------------

  void instruction(const Stmt& st);

  Kernel& k_;
  ModuleScope& m_;
  std::vector<Scope> scopes_;
  // Unlike the names in scopes_, these are flat maps for the whole kernel and are not cleared when
  // a block ends.
  std::unordered_map<std::string, std::uint32_t> params_, locals_, statics_;
  std::string dyn_smem_;
  std::uint32_t static_next_ = 0;
  std::unordered_map<std::string, std::uint32_t> labels_;
  std::uint32_t src_line_ = 0;  // the source site of the last .loc
  std::uint16_t src_file_ = 0;
  // For each branch: its index in code, the label it names and a copy of its statement for the
  // message if the label is missing.
  std::vector<std::tuple<std::size_t, std::string, Stmt>> fixups_;
};

Rnd rnd_of(const std::string& q) {
  if (q == "rn") return RN;
  if (q == "rz") return RZ;
  if (q == "rm") return RM;
  if (q == "rp") return RP;
  if (q == "rni") return RNI;
  if (q == "rzi") return RZI;
  if (q == "rmi") return RMI;
  if (q == "rpi") return RPI;
  return RndNone;
}

// Leaves c alone for an unknown name. lo, ls, hi and hs are the unsigned orderings, and the forms
// ending in u are also true when an operand is NaN.
bool cmp_of(const std::string& q, std::uint8_t& c) {
  static const std::unordered_map<std::string, Cmp> m = {
      {"eq", EQ}, {"ne", NE}, {"lt", LT}, {"le", LE}, {"gt", GT}, {"ge", GE}, {"lo", LO}, {"ls", LS},
      {"hi", HI}, {"hs", HS}, {"equ", EQU}, {"neu", NEU}, {"ltu", LTU}, {"leu", LEU}, {"gtu", GTU},
      {"geu", GEU}, {"num", NUM}, {"nan", NAN_}};
  auto it = m.find(q);
  if (it == m.end()) return false;
  c = it->second;
  return true;
}

// Cache and eviction qualifiers of loads and stores: no effect on values.
// A state-space qualifier (.global, .shared[::cta], .local, .param, .const).
bool space_of(const std::string& q, Space& sp) {
  // sp is changed only for a known name, so a caller can try this on a qualifier without losing
  // the space it already has.
  if (q == "global") sp = Space::Global;
  else if (q == "shared" || q == "shared::cta") sp = Space::Shared;
  else if (q == "local") sp = Space::Local;
  else if (q == "param") sp = Space::Param;
  else if (q == "const") sp = Space::Const;
  else return false;
  return true;
}

// quals() accepts these for ld and st and then drops them: no flag in the decoded instruction
// records that they were there.
bool cache_qualifier(const std::string& q) {
  return q == "ca" || q == "cg" || q == "cs" || q == "lu" || q == "cv" || q == "wb" || q == "wt" || q == "nc" ||
         q == "weak" || q == "relaxed" || starts(q, "L1::") || starts(q, "L2::") || q == "volatile";
}

// Decodes the optional guard, splits the opcode at its dots and lets the branch for its first word
// check the rest. The record is appended at the very end, so code.size() during decoding is the
// index this instruction will get.
void EntryParser::instruction(const Stmt& st) {
  std::string text = st.text;
  Ins in;
  in.line = st.line;
  in.src_line = src_line_;
  in.src_file = src_file_;
  // "@!%p1 bra $L1" sets guard to the slot of %p1 and guard_neg to true, and leaves "bra $L1" for
  // the code below.
  if (text[0] == '@') {
    std::size_t sp = text.find(' ');
    std::string g = text.substr(1, sp - 1);
    if (!g.empty() && g[0] == '!') { in.guard_neg = true; g = g.substr(1); }
    std::uint32_t slot;
    if (!lookup_reg(g, slot)) refuse(st, "unknown guard predicate '" + g + "'");
    in.guard = static_cast<std::int32_t>(slot);
    text = trim(text.substr(sp + 1));
  }
  const std::size_t sp = text.find(' ');
  const std::string opcode = sp == std::string::npos ? text : text.substr(0, sp);
  const std::string rest = sp == std::string::npos ? std::string() : text.substr(sp + 1);
  std::vector<std::string> q;
  {
    std::size_t a = 0;
    // The <= lets a trailing dot produce an empty last piece, which is then refused as a
    // qualifier. "add.s32" gives "add" and "s32"; a "::" is not split, so "shared::cta" stays one
    // piece.
    while (a <= opcode.size()) {
      std::size_t b = opcode.find('.', a);
      if (b == std::string::npos) b = opcode.size();
      q.push_back(opcode.substr(a, b - a));
      a = b + 1;
    }
  }
  const std::string base = q[0];
  std::vector<std::string> ops = split_operands(rest);
  // Always throws, through refuse(). The code after its calls depends on that and goes on as if
  // the tested condition were met.
  auto unsupported = [&](const std::string& why = "unsupported instruction form") { refuse(st, why); };

  // Collects types; a qualifier outside `allowed` (besides types) refuses.
  std::vector<Ty> types;
  auto quals = [&](std::initializer_list<const char*> allowed, bool cache = false) {
    for (std::size_t i = 1; i < q.size(); ++i) {
      const Ty t = type_of(q[i]);
      // Types are collected in the order they are written, which cvt needs to tell its destination
      // type from its source type.
      if (t != Ty::None) { types.push_back(t); continue; }
      bool ok = false;
      for (const char* a : allowed) ok = ok || q[i] == a;
      if (!ok && cache && cache_qualifier(q[i])) ok = true;
      // The refusal comes before the mapping to flags, so an allowed qualifier with no entry
      // below, such as div's "full", is accepted without leaving a trace in the record.
      if (!ok) unsupported("unsupported qualifier '." + q[i] + "'");
      if (q[i] == "ftz") in.flags |= FTZ;
      else if (q[i] == "sat") in.flags |= SAT;
      else if (q[i] == "hi") in.flags |= HI_;
      else if (q[i] == "lo") in.flags |= LO_;
      else if (q[i] == "wide") in.flags |= WIDE;
      else if (q[i] == "NaN") in.flags |= NANQ;
      else if (q[i] == "approx") in.flags |= APPROX;
      else if (q[i] == "relu") in.flags |= RELU;
      else if (q[i] == "satfinite") in.flags |= SATFINITE;
      else if (q[i] == "and") in.flags |= BOOL_AND;
      else if (q[i] == "or") in.flags |= BOOL_OR;
      else if (q[i] == "xor") in.flags |= BOOL_XOR;
      else if (q[i] == "v2") in.vec = 2;
      else if (q[i] == "v4") in.vec = 4;
      else if (space_of(q[i], in.space)) {}
      else if (Rnd r = rnd_of(q[i]); r != RndNone) in.rnd = r;
    }
  };
  auto need = [&](std::size_t n) { if (ops.size() != n) unsupported("unsupported operand count"); };
  auto one_type = [&]() {
    if (types.size() != 1) unsupported();
    in.t = types[0];
  };
  auto dst = [&](std::size_t i, const std::string& t) { in.d[i] = value(st, t, true); };
  auto src = [&](std::size_t i, const std::string& t) { in.s[i] = value(st, t, false); };
  // d, a[, b, ...]: one destination and nsrc sources.
  auto operands = [&](std::size_t nsrc) {
    need(nsrc + 1);
    dst(0, ops[0]);
    in.ndst = 1;
    for (std::size_t i = 0; i < nsrc; ++i) src(i, ops[i + 1]);
    in.nsrc = static_cast<std::uint8_t>(nsrc);
  };
  // N: one immediate source of at most `max` (the group counts of the waits).
  auto count_operand = [&](std::uint64_t max) {
    // The value is compared as unsigned, so a negative count is a huge number and fails any limit
    // smaller than the full 64-bit range.
    need(1);
    src(0, ops[0]);
    if (in.s[0].k != Opnd::Imm || in.s[0].v > max) unsupported();
    in.nsrc = 1;
  };
  // d or d|p: a destination and an optional predicate beside it.
  auto pair_dst = [&](const std::string& t) {
    // "%p1|%p2" fills d[0] and d[1]. setp and shfl use this form, shfl with a data register in
    // front of the predicate.
    const std::size_t bar = t.find('|');
    if (bar != std::string::npos) {
      dst(0, t.substr(0, bar));
      dst(1, t.substr(bar + 1));
      in.ndst = 2;
    } else {
      dst(0, t);
      in.ndst = 1;
    }
  };
  // Covers instructions with one type, one destination and a fixed number of sources. quals() has
  // to come before one_type(), which reads the types it collected.
  auto simple = [&](Op op, std::size_t nsrc, std::initializer_list<const char*> allowed) {
    in.op = op;
    quals(allowed);
    one_type();
    operands(nsrc);
  };

  if (base == "mov") {
    in.op = Op::Mov;
    quals({});
    one_type();
    need(2);
    // mov.b64 {a, b}, x (unpack) / mov.b64 x, {a, b} (pack) / plain.
    const auto de = elements(ops[0]), se = elements(ops[1]);
    // At most one side may be a list, of up to four elements. "mov.b64 {%r1, %r2}, %rd3" has ndst
    // 2 and nsrc 1 and splits a value; the reverse joins one. The limit is checked before the
    // loops write into d and s.
    if (de.size() > 4 || se.size() > 4 || (de.size() > 1 && se.size() > 1)) unsupported();
    for (std::size_t i = 0; i < de.size(); ++i) dst(i, de[i]);
    for (std::size_t i = 0; i < se.size(); ++i) src(i, se[i]);
    in.ndst = static_cast<std::uint8_t>(de.size());
    in.nsrc = static_cast<std::uint8_t>(se.size());
  } else if (base == "add" || base == "sub") {
    simple(base == "add" ? Op::Add : Op::Sub, 2, {"sat", "ftz", "rn", "rz", "rm", "rp"});
  } else if (base == "mul") {
    simple(Op::Mul, 2, {"lo", "hi", "wide", "ftz", "sat", "rn", "rz", "rm", "rp"});
  } else if (base == "mad") {
    simple(Op::Mad, 3, {"lo", "hi", "wide", "ftz", "sat", "rn", "rz", "rm", "rp"});
    // A floating-point mad has to name its rounding, as fma does. Integer forms have none and
    // pass.
    if (ty_float(in.t) && in.rnd == RndNone) unsupported();
  } else if (base == "fma") {
    simple(Op::Fma, 3, {"ftz", "sat", "rn", "rz", "rm", "rp"});
    if (in.rnd == RndNone) unsupported();
  } else if (base == "div") {
    simple(Op::Div, 2, {"ftz", "approx", "full", "rn", "rz", "rm", "rp"});
  } else if (base == "rem") {
    simple(Op::Rem, 2, {});
  } else if (base == "abs" || base == "neg") {
    simple(base == "abs" ? Op::Abs : Op::Neg, 1, {"ftz"});
  } else if (base == "min" || base == "max") {
    simple(base == "min" ? Op::Min : Op::Max, 2, {"ftz", "NaN"});
  } else if (base == "and" || base == "or" || base == "xor") {
    simple(base == "and" ? Op::And : base == "or" ? Op::Or : Op::Xor, 2, {});
  } else if (base == "not" || base == "cnot") {
    simple(base == "not" ? Op::Not : Op::Cnot, 1, {});
  } else if (base == "shl" || base == "shr") {
    simple(base == "shl" ? Op::Shl : Op::Shr, 2, {});
  } else if (base == "selp") {
    simple(Op::Selp, 3, {});
  } else if (base == "prmt") {
    simple(Op::Prmt, 3, {});
    if (in.t != Ty::B32) unsupported();
  } else if (base == "bfe") {
    simple(Op::Bfe, 3, {});
  } else if (base == "bfi") {
    simple(Op::Bfi, 4, {});
  } else if (base == "popc" || base == "clz" || base == "brev") {
    simple(base == "popc" ? Op::Popc : base == "clz" ? Op::Clz : Op::Brev, 1, {});
  } else if (base == "lop3") {
    simple(Op::Lop3, 4, {});
    // The fourth source is the truth table of the three-input function and must be a constant.
    if (in.t != Ty::B32 || in.s[3].k != Opnd::Imm) unsupported();
  } else if (base == "shf") {
    // The qualifiers are read here and not by quals(), which has no meaning for l, r, clamp and
    // wrap. r and wrap set nothing: a right shift and a wrapped amount are the state with the
    // flags clear.
    in.op = Op::Shf;
    for (std::size_t i = 1; i < q.size(); ++i) {
      if (q[i] == "l") in.flags |= SHIFT_LEFT;
      else if (q[i] == "r") {}
      else if (q[i] == "clamp") in.flags |= CLAMP;
      else if (q[i] == "wrap") {}
      else if (q[i] == "b32") in.t = Ty::B32;
      else unsupported("unsupported qualifier '." + q[i] + "'");
    }
    if (in.t != Ty::B32) unsupported();
    need(4);
    dst(0, ops[0]);
    in.ndst = 1;
    for (int i = 0; i < 3; ++i) src(i, ops[i + 1]);
    in.nsrc = 3;
  } else if (base == "rcp" || base == "sqrt" || base == "rsqrt" || base == "ex2" || base == "lg2") {
    simple(base == "rcp" ? Op::Rcp : base == "sqrt" ? Op::Sqrt : base == "rsqrt" ? Op::Rsqrt
           : base == "ex2" ? Op::Ex2 : Op::Lg2, 1, {"ftz", "approx", "rn", "rz", "rm", "rp"});
    if (in.t != Ty::F32 && in.t != Ty::F64) unsupported();
    // ex2 and lg2 are taken only as approximate f32 operations, and rsqrt only as approximate. rcp
    // and sqrt need either approx or an explicit rounding, so that the precision asked for is
    // never in doubt.
    if ((in.op == Op::Ex2 || in.op == Op::Lg2) && (!(in.flags & APPROX) || in.t != Ty::F32)) unsupported();
    if (in.op == Op::Rsqrt && !(in.flags & APPROX)) unsupported();
    if ((in.op == Op::Rcp || in.op == Op::Sqrt) && !(in.flags & APPROX) && in.rnd == RndNone) unsupported();
  } else if (base == "copysign") {
    simple(Op::Copysign, 2, {});
  } else if (base == "testp") {
    in.op = Op::Testp;
    if (q.size() != 3) unsupported();
    static const std::unordered_map<std::string, std::uint8_t> m = {
        {"finite", 0}, {"infinite", 1}, {"number", 2}, {"notanumber", 3}, {"normal", 4}, {"subnormal", 5}};
    auto it = m.find(q[1]);
    if (it == m.end()) unsupported();
    // cmp is reused to hold the number of the test from the table above, so these numbers have to
    // agree with the code that executes Testp.
    in.cmp = it->second;
    in.t = type_of(q[2]);
    if (in.t != Ty::F32 && in.t != Ty::F64) unsupported();
    operands(1);
  } else if (base == "setp") {
    in.op = Op::Setp;
    if (q.size() < 3 || !cmp_of(q[1], in.cmp)) unsupported();
    // The comparison is taken out before quals() runs. Otherwise "lo" and "hi" would have to be
    // allowed there, where they mean the halves of a product.
    q.erase(q.begin() + 1);
    quals({"ftz", "and", "or", "xor"});
    one_type();
    if (ops.size() != 3 && ops.size() != 4) unsupported("unsupported operand count");
    pair_dst(ops[0]);
    src(0, ops[1]);
    src(1, ops[2]);
    in.nsrc = 2;
    if (ops.size() == 4) {
      // A fourth operand is a predicate to combine with the result, and it must come together with
      // and, or or xor. Either one without the other is refused.
      if (!(in.flags & (BOOL_AND | BOOL_OR | BOOL_XOR))) unsupported();
      src(2, ops[3]);
      in.nsrc = 3;
    } else if (in.flags & (BOOL_AND | BOOL_OR | BOOL_XOR)) {
      unsupported();
    }
  } else if (base == "cvt" && opcode != "cvt.rn.f16x2.e4m3x2") {
    in.op = Op::Cvt;
    quals({"rn", "rz", "rm", "rp", "rni", "rzi", "rmi", "rpi", "ftz", "sat", "relu", "satfinite"});
    if (types.size() != 2) unsupported();
    // The destination type is written first: cvt.rn.f32.s64 gives t = F32 and t2 = S64.
    in.t = types[0];
    in.t2 = types[1];
    // cvt.rn.f16x2.f32 converts two f32 sources into the halves of one register, hence two
    // sources. This is the one use of the packed types accepted here, and only with rounding to
    // nearest.
    const bool pair = (in.t == Ty::F16x2 || in.t == Ty::BF16x2) && in.t2 == Ty::F32;
    operands(pair ? 2 : 1);
    if (in.t == Ty::F16x2 || in.t == Ty::BF16x2 || in.t2 == Ty::F16x2 || in.t2 == Ty::BF16x2) {
      if (!pair || in.rnd != RN) unsupported();
    }
  } else if (base == "cvta") {
    in.op = Op::Cvta;
    bool to = false;
    for (std::size_t i = 1; i < q.size(); ++i) {
      if (q[i] == "to") to = true;
      else if (q[i] != "const" && space_of(q[i], in.space)) {}
      else if (q[i] == "u64" || q[i] == "u32") in.t = type_of(q[i]);
      else unsupported("unsupported qualifier '." + q[i] + "'");
    }
    if (in.space == Space::Generic || in.t == Ty::None) unsupported();
    // sub is 1 for cvta.to.SPACE, from a generic address to the space, and 0 for cvta.SPACE, the
    // other way.
    in.sub = to ? 1 : 0;
    operands(1);
  } else if (base == "ld" || base == "st") {
    in.op = base == "ld" ? Op::Ld : Op::St;
    quals({"v2", "v4", "global", "shared", "shared::cta", "local", "param", "const"}, true);
    one_type();
    need(2);
    Space sym_space;
    const std::string& a = in.op == Op::Ld ? ops[1] : ops[0];
    const std::string& v = in.op == Op::Ld ? ops[0] : ops[1];
    const Opnd addr = address(st, a, sym_space);
    const auto el = elements(v);
    if (el.size() != in.vec) unsupported("vector width and operand count differ");
    // PTX writes .param both for the kernel's record and for the arguments of a call. The symbol
    // in the address tells which is meant, and the space is narrowed here so that execution does
    // not have to decide.
    if (in.space == Space::Param && sym_space == Space::CallParam) in.space = Space::CallParam;
    if (sym_space != Space::Generic && sym_space != in.space && !(in.space == Space::Generic)) {
      if (!(in.space == Space::Param && sym_space == Space::Param)) unsupported("address symbol of another space");
    }
    if (in.space == Space::Param && sym_space == Space::Param) {
      const std::uint64_t bytes = static_cast<std::uint64_t>(ty_bits(in.t) / 8) * in.vec;
      // An access at a fixed offset is checked against the record once, at load. In a record of 12
      // bytes a .u64 at offset 8 would end at 16 and is refused.
      if (addr.k == Opnd::Imm && addr.v + bytes > k_.param_bytes) unsupported("parameter read beyond the record");
    }
    // A symbol stands for a place in its own space, so an access without a state space has to go
    // through an address produced by cvta.
    if (in.space == Space::Generic && sym_space != Space::Generic) unsupported("generic access through a symbol");
    if (in.op == Op::Ld) {
      in.s[0] = addr;
      in.nsrc = 1;
      for (std::size_t i = 0; i < el.size(); ++i) dst(i, el[i]);
      in.ndst = static_cast<std::uint8_t>(el.size());
    } else {
      in.s[0] = addr;
      // A store has no destination: the address is s[0] and the values start at s[1], so a .v4
      // store has five sources.
      for (std::size_t i = 0; i < el.size(); ++i) src(i + 1, el[i]);
      in.nsrc = static_cast<std::uint8_t>(el.size() + 1);
    }
  } else if (base == "bra") {
    in.op = Op::Bra;
    for (std::size_t i = 1; i < q.size(); ++i) if (q[i] != "uni") unsupported("unsupported qualifier '." + q[i] + "'");
    need(1);
    // The instruction is appended at the end of this function, so code.size() is already its own
    // index. body() fills in the target.
    fixups_.emplace_back(k_.code.size(), ops[0], st);
  } else if (base == "ret" || base == "exit") {
    // ret and exit share one operation: only kernel entries are decoded, and returning from an
    // entry ends the thread.
    in.op = Op::Ret;
    if (q.size() > 1 && !(q.size() == 2 && q[1] == "uni")) unsupported();
  } else if (base == "trap") {
    in.op = Op::Trap;
    if (q.size() > 1) unsupported();
  } else if (base == "bar" || base == "barrier") {
    // bar.sync / barrier.sync[.aligned] a[, b]; bar.arrive a, b; bar.warp.sync m
    if (q.size() >= 3 && q[1] == "warp" && q[2] == "sync" && q.size() == 3) {
      in.op = Op::BarWarpSync;
      need(1);
      src(0, ops[0]);
      in.nsrc = 1;
    } else {
      bool sync = false, arrive = false;
      for (std::size_t i = 1; i < q.size(); ++i) {
        if (q[i] == "sync") sync = true;
        else if (q[i] == "arrive") arrive = true;
        else if (q[i] == "aligned") {}
        else unsupported("unsupported qualifier '." + q[i] + "'");
      }
      // Exactly one of sync and arrive has to be given. An arrive also needs the thread count as a
      // second operand, because the arriving thread does not wait; for sync the count is optional.
      if (sync == arrive) unsupported();
      in.op = sync ? Op::BarSync : Op::BarArrive;
      if (ops.empty() || ops.size() > 2 || (arrive && ops.size() != 2)) unsupported("unsupported operand count");
      src(0, ops[0]);
      in.nsrc = 1;
      if (ops.size() == 2) { src(1, ops[1]); in.nsrc = 2; }
    }
  } else if (base == "shfl") {
    in.op = Op::Shfl;
    if (q.size() != 4 || q[1] != "sync" || q[3] != "b32") unsupported();
    if (q[2] == "bfly") in.sub = static_cast<std::uint8_t>(ShflMode::Bfly);
    else if (q[2] == "idx") in.sub = static_cast<std::uint8_t>(ShflMode::Idx);
    else if (q[2] == "up") in.sub = static_cast<std::uint8_t>(ShflMode::Up);
    else if (q[2] == "down") in.sub = static_cast<std::uint8_t>(ShflMode::Down);
    else unsupported();
    in.t = Ty::B32;
    need(5);
    pair_dst(ops[0]);
    // The sources are the value, the lane or offset, the clamp operand and the member mask, in
    // that order.
    for (int i = 0; i < 4; ++i) src(i, ops[i + 1]);
    in.nsrc = 4;
  } else if (base == "atom") {
    in.op = Op::Atom;
    for (std::size_t i = 1; i < q.size(); ++i) {
      if (q[i] == "global") in.space = Space::Global;
      else if (q[i] == "add") in.sub = static_cast<std::uint8_t>(AtomOp::Add);
      else if (q[i] == "exch") in.sub = static_cast<std::uint8_t>(AtomOp::Exch);
      else if (q[i] == "cas") in.sub = static_cast<std::uint8_t>(AtomOp::Cas);
      else if (q[i] == "u32" || q[i] == "b32" || q[i] == "s32") in.t = Ty::B32;
      else if (q[i] == "relaxed" || q[i] == "gpu") {}
      else unsupported("unsupported qualifier '." + q[i] + "'");
    }
    // Signed, unsigned and untyped 32-bit forms all become B32, since add, exchange and
    // compare-and-swap give the same bits for each of them.
    if (in.space != Space::Global || in.t != Ty::B32) unsupported();
    // cas has a compare value and a new value after the address, the others one value: 4 or 3
    // operands with the destination.
    const std::size_t n = in.sub == static_cast<std::uint8_t>(AtomOp::Cas) ? 4 : 3;
    need(n);
    dst(0, ops[0]);
    in.ndst = 1;
    Space sym_space;
    in.s[0] = address(st, ops[1], sym_space);
    for (std::size_t i = 2; i < n; ++i) src(i - 1, ops[i]);
    in.nsrc = static_cast<std::uint8_t>(n - 1);
  } else if (base == "call") {
    // call[.uni] (ret), vprintf, (fmt, args);
    for (std::size_t i = 1; i < q.size(); ++i) if (q[i] != "uni") unsupported("unsupported qualifier '." + q[i] + "'");
    std::vector<std::string> o = ops;
    std::string ret;
    // split_operands keeps each parenthesised group whole, so "(retval0), vprintf, (param0,
    // param1)" arrives as three operands. The result group is taken off here, and a call without a
    // result has just the last two.
    if (!o.empty() && o[0].front() == '(' && o.size() == 3) { ret = o[0].substr(1, o[0].size() - 2); o.erase(o.begin()); }
    if (o.size() != 2 || trim(o[0]) != "vprintf" || o[1].front() != '(') unsupported("unsupported call");
    if (!m_.extern_funcs.count("vprintf")) unsupported("call of an undeclared function");
    const auto args = split_operands(o[1].substr(1, o[1].size() - 2));
    if (args.size() != 2) unsupported("unsupported call");
    in.op = Op::CallPrintf;
    std::uint32_t off;
    for (int i = 0; i < 2; ++i) {
      if (!lookup_call_param(trim(args[i]), off)) unsupported("call argument is not a declared .param");
      // The arguments are offsets in the call scratch, where earlier st.param instructions have
      // put the values. The result is given the same way, so d[0] is an immediate offset and not a
      // register.
      in.s[i].k = Opnd::Imm;
      in.s[i].v = off;
    }
    in.nsrc = 2;
    if (!ret.empty()) {
      if (!lookup_call_param(trim(ret), off)) unsupported("call result is not a declared .param");
      in.d[0].k = Opnd::Imm;
      in.d[0].v = off;
      in.ndst = 1;
    }
  } else if (opcode == "cvt.rn.f16x2.e4m3x2") {
    // Matched by the whole opcode, because e4m3x2 is not among the names type_of() knows and the
    // general cvt branch would refuse it.
    in.op = Op::CvtE4m3;
    operands(1);
  } else if (base == "cp" && q.size() >= 2 && q[1] == "async") {
    if (opcode == "cp.async.commit_group") {
      in.op = Op::CpAsyncCommit;
    } else if (opcode == "cp.async.wait_all") {
      in.op = Op::CpAsyncWaitAll;
    } else if (opcode == "cp.async.wait_group") {
      in.op = Op::CpAsyncWait;
      count_operand(~0ull);
    } else if (opcode == "cp.async.cg.shared.global" || opcode == "cp.async.cg.shared.global.L2::128B") {
      in.op = Op::CpAsync;
      if (ops.size() != 3 && ops.size() != 4) unsupported("unsupported operand count");
      Space sp;
      in.s[0] = address(st, ops[0], sp);
      in.s[1] = address(st, ops[1], sp);
      src(2, ops[2]);
      if (in.s[2].k != Opnd::Imm || in.s[2].v != 16) unsupported("cp.async copies 16 bytes here");
      // The optional fourth operand defaults to the full 16 bytes, so nsrc is 4 in either form.
      if (ops.size() == 4) src(3, ops[3]);
      else { in.s[3].k = Opnd::Imm; in.s[3].v = 16; }
      in.nsrc = 4;
    } else {
      unsupported();
    }
  } else if (opcode == "fence.proxy.async.shared::cta" || opcode == "fence.proxy.async") {
    in.op = Op::FenceProxyAsync;
  } else if (opcode == "stmatrix.sync.aligned.x4.m8n8.shared.b16") {
    in.op = Op::Stmatrix;
    need(2);
    Space sp;
    // The address is s[0] and the four registers of the matrix row follow in s[1] to s[4].
    in.s[0] = address(st, ops[0], sp);
    const auto el = elements(ops[1]);
    if (el.size() != 4) unsupported();
    for (int i = 0; i < 4; ++i) src(1 + i, el[i]);
    in.nsrc = 5;
  } else if (base == "wgmma") {
    if (opcode == "wgmma.fence.sync.aligned") {
      in.op = Op::WgmmaFence;
    } else if (opcode == "wgmma.commit_group.sync.aligned") {
      in.op = Op::WgmmaCommit;
    } else if (opcode == "wgmma.wait_group.sync.aligned") {
      in.op = Op::WgmmaWait;
      count_operand(7);
    } else if (q.size() == 8 && q[1] == "mma_async" && q[2] == "sync" && q[3] == "aligned" && q[5] == "f32" &&
               q[6] == q[7] && (q[6] == "bf16" || q[6] == "f16") && (q[4] == "m64n64k16" || q[4] == "m64n256k16")) {
      // SS: {d}, desc_a, desc_b, scale_d, 1, 1, 0, 0 (A and B K-major)
      // RS: {d}, {a}, desc_b, scale_d, 1, 1, 1 (B MN-major)
      const bool ss = q[4] == "m64n64k16";
      in.op = ss ? Op::WgmmaSS : Op::WgmmaRS;
      in.t = q[6] == "bf16" ? Ty::BF16 : Ty::F16;
      need(ss ? 8 : 7);
      const auto d = elements(ops[0]);
      // The 128 threads of a warpgroup share the accumulator evenly: 64 * 64 / 128 = 32 registers
      // each for the first shape and 64 * 256 / 128 = 128 for the second.
      if (d.size() != (ss ? 32u : 128u)) unsupported("accumulator count differs from the shape");
      // The operand lists are too long for the fixed arrays d and s, so their slots go into
      // Kernel::lists and target holds the index of the first. In the RS form the four registers
      // of A follow at target + 128.
      in.target = static_cast<std::uint32_t>(k_.lists.size());
      for (const std::string& r : d) {
        const Opnd o = value(st, r, true);
        if (o.k != Opnd::Reg) unsupported();
        k_.lists.push_back(o.r);
      }
      std::size_t next = 1;
      if (ss) {
        src(0, ops[1]);
      } else {
        const auto a = elements(ops[1]);
        if (a.size() != 4) unsupported();
        for (const std::string& r : a) {
          const Opnd o = value(st, r, false);
          if (o.k != Opnd::Reg) unsupported();
          k_.lists.push_back(o.r);
        }
      }
      // Operand 1, the source A, is dealt with in both forms. s[1] becomes the descriptor of B and
      // s[2] the scale of the accumulator; in the RS form s[0] stays unset although nsrc is 3.
      ++next;
      src(1, ops[next++]);
      src(2, ops[next++]);
      in.nsrc = 3;
      const std::vector<std::uint64_t> want = ss ? std::vector<std::uint64_t>{1, 1, 0, 0} : std::vector<std::uint64_t>{1, 1, 1};
      for (std::size_t j = 0; j < want.size(); ++j) {
        std::uint64_t v;
        // The remaining operands are the two scales and the layout flags. They are not stored in
        // the instruction, so anything but the one combination that is executed has to be refused
        // here.
        if (!parse_int(ops[next + j], v) || v != want[j])
          unsupported(ss ? "wgmma SS other than scale 1, K-major A and B is not modelled"
                         : "wgmma RS other than scale 1, MN-major B is not modelled");
      }
    } else {
      unsupported();
    }
  } else {
    unsupported("unsupported instruction");
  }
  k_.code.push_back(in);
}

// Module-level declarations: the global variables (host storage with their
// initialisers) and the extern functions.
void module_decl(const Stmt& s, const Kernel& k, ModuleScope& m) {
  const std::string& t = s.text;
  auto refuse = [&](const std::string& why) -> void {
    throw Refusal(k.file + ":" + std::to_string(s.line) + ": " + why + ": " + t);
  };
  if (starts(t, ".version") || starts(t, ".target") || starts(t, ".address_size") || starts(t, ".file")) return;
  if (starts(t, ".extern .func")) {
    const std::size_t rp = t.find(')');
    // The name follows the return parameter if there is one: in ".extern .func (.param .b32 r)
    // vprintf (" it starts after the first ')'. Without a return parameter it starts at 14, the
    // length of ".extern .func ".
    std::size_t a = rp == std::string::npos ? 14 : rp + 1;
    if (t.compare(0, 14, ".extern .func ") == 0 && t[14] != '(') a = 14;
    std::string name = trim(t.substr(a, t.find('(', a) - a));
    m.extern_funcs[name] = true;
    return;
  }
  bool is_global = starts(t, ".global ") || starts(t, ".const ") || starts(t, ".visible .global ") ||
                   starts(t, ".visible .const ");
  if (starts(t, ".extern .shared")) {
    const std::size_t lb = t.rfind('[');
    const std::size_t sp = t.rfind(' ', lb);
    // The name is what stands between the last space and the '[': ".extern .shared .align 4 .b8
    // buf[]" gives "buf".
    m.dyn_smem = t.substr(sp + 1, lb - sp - 1);
    return;
  }
  if (!is_global) refuse("unsupported module directive");
  // [.visible] .global|.const [.align A] .TYPE NAME[N]? [= init]
  std::string decl = t, init;
  const std::size_t eq = t.find('=');
  if (eq != std::string::npos) { decl = trim(t.substr(0, eq)); init = trim(t.substr(eq + 1)); }
  const std::vector<std::string> w = words(decl);
  std::size_t i = w[0] == ".visible" ? 2 : 1;
  std::size_t align = 1;
  if (i < w.size() && w[i] == ".align") { align = static_cast<std::size_t>(std::atoi(w[i + 1].c_str())); i += 2; }
  if (i + 1 >= w.size()) refuse("unsupported global declaration");
  const Ty ty = type_of(w[i].substr(1));
  const int elem = ty_bits(ty) / 8;
  // An unknown type and .pred have an element size of 0 and stop here. Floating-point variables
  // are refused as well, since the initialisers below are read as integers.
  if (elem == 0 || ty_float(ty)) refuse("unsupported global type");
  std::string name = w[i + 1];
  std::size_t count = 1;
  const std::size_t lb = name.find('[');
  if (lb != std::string::npos) { count = static_cast<std::size_t>(std::atoll(name.c_str() + lb + 1)); name = name.substr(0, lb); }
  const std::size_t bytes = std::max<std::size_t>(count * elem, 1);
  // This check comes before the allocation so that a variable keeps its address and its present
  // contents when another kernel of the file is loaded. Kernels that share a ModuleVars share its
  // variables in this way.
  if (m.vars->vars.count(name)) return;  // created by an earlier kernel of the module
  align = std::max<std::size_t>(align, 16);
  // std::aligned_alloc wants a size that is a multiple of the alignment, hence the rounding: 20
  // bytes at alignment 16 reserve 32. The size recorded for the variable stays 20.
  auto* p = static_cast<unsigned char*>(std::aligned_alloc(align, (bytes + align - 1) / align * align));
  // Elements without an initialiser are zero, so a list shorter than the array leaves its tail at
  // zero.
  std::memset(p, 0, bytes);
  if (!init.empty()) {
    std::vector<std::string> vals = init.front() == '{' ? split_operands(init.substr(1, init.size() - 2))
                                                        : std::vector<std::string>{init};
    if (vals.size() > count) refuse("unsupported global initialiser");
    for (std::size_t j = 0; j < vals.size(); ++j) {
      std::uint64_t v;
      if (!parse_int(vals[j], v)) refuse("unsupported global initialiser");
      std::memcpy(p + j * elem, &v, static_cast<std::size_t>(elem));  // little-endian host
    }
  }
  // Kernels use the host address directly as the global address. The storage entry takes over
  // ownership with std::free, the counterpart of aligned_alloc, so the address is good for as long
  // as the ModuleVars exists.
  m.vars->vars[name] = {reinterpret_cast<std::uint64_t>(p), bytes};
  m.vars->storage.emplace_back(p, &std::free);
}

}  // namespace

std::shared_ptr<const Kernel> load_kernel(const std::string& text, const std::string& file, const std::string& entry,
                                          std::string& why) {
  // Gives the kernel a ModuleVars of its own, so its global variables are separate from those of
  // any other load of the same text.
  return load_kernel_in(text, file, entry, why, std::make_shared<ModuleVars>());
}

// Splits the text, walks the statements at module level up to the requested entry, decodes that
// entry and returns the finished kernel. On a refusal or a missing entry it returns null with the
// reason in why. Variables are added to module, which the kernel also holds so that their storage
// outlives it.
std::shared_ptr<const Kernel> load_kernel_in(const std::string& text, const std::string& file,
                                             const std::string& entry, std::string& why,
                                             std::shared_ptr<ModuleVars> module) {
  auto k = std::make_shared<Kernel>();
  k->file = file;
  k->entry = entry;
  k->module = module;
  ModuleScope m;
  m.vars = module;
  try {
    const std::vector<Stmt> st = split(text);
    for (const Stmt& s : st) {  // .file N "path" (nvcc writes them after the kernels)
      if (!starts(s.text, ".file ")) continue;
      const std::size_t q0 = s.text.find('"'), q1 = s.text.rfind('"');
      if (q0 != std::string::npos && q1 > q0) {
        // The number starts at 6, after ".file ", and is the one that .loc directives refer to.
        k->sources[static_cast<std::uint32_t>(std::atoi(s.text.c_str() + 6))] = s.text.substr(q0 + 1, q1 - q0 - 1);
      }
    }
    bool found = false;
    for (std::size_t i = 0; i < st.size(); ++i) {
      const std::string& t = st[i].text;
      if (t == "{") {  // a body not asked for: passed over
        int depth = 0;
        for (; i < st.size(); ++i) {
          if (st[i].text == "{") ++depth;
          if (st[i].text == "}" && --depth == 0) break;
        }
        // i is now at the matching '}', and the outer loop steps past it.
        continue;
      }
      const bool is_entry = t.find(".entry ") != std::string::npos &&
                            (starts(t, ".entry ") || starts(t, ".visible .entry ") || starts(t, ".weak .entry "));
      if (is_entry) {
        const std::size_t a = t.find(".entry ") + 7;
        const std::string name = trim(t.substr(a, t.find('(', a) - a));
        // Another kernel's header is passed over here and its body by the brace branch above. An
        // entry followed by no body is treated the same way, so a prototype does not count as
        // found.
        if (name != entry || i + 1 >= st.size() || st[i + 1].text != "{") continue;
        EntryParser p(*k, m);
        p.header(st[i]);
        ++i;
        p.body(st, i);
        found = true;
        // The walk ends with the requested kernel, so declarations placed after it are not read.
        break;
      }
      if (starts(t, ".visible .func") || starts(t, ".func") || starts(t, ".weak .func")) {
        // Asking for a device function gets a message of its own instead of the general "no
        // kernel" one. Skipping the others loses nothing, because instruction() accepts no call
        // except to vprintf.
        if (t.find(" " + entry + "(") != std::string::npos) throw Refusal(file + ": " + entry + " is a .func, not a kernel");
        continue;  // device functions not called by the kernel are never reached
      }
      module_decl(st[i], *k, m);
    }
    if (!found) {
      why = file + ": no kernel '" + entry + "'";
      return nullptr;
    }
    mark_contractions(*k);
  } catch (const Refusal& r) {
    why = r.what();
    return nullptr;
  }
  // Takes the ranges of the whole module as known at this point, including variables declared for
  // kernels loaded earlier with the same ModuleVars.
  for (const auto& [name, range] : module->vars) k->global_vars.push_back(range);
  return k;
}

std::size_t param_bytes(const Kernel& k) { return k.param_bytes; }
std::size_t instruction_count(const Kernel& k) { return k.code.size(); }

}  // namespace velmar::emu::ptx
