/*
 * Builds a sorted table of function symbols from an ELF64 file's SHT_SYMTAB sections and uses it
 * to answer pprof symbol requests, alongside the command-line and index answers. Load reads the
 * whole file, copies each header out with memcpy, skips sections that would reach past the data,
 * keeps only STT_FUNC symbols with a nonzero value, demangles their names and sorts them by
 * address. For an ET_DYN executable it also records the runtime load address from dl_iterate_phdr,
 * which Lookup subtracts before a binary search. SymbolAnswer splits a request on '+' and resolves
 * each word through Lookup.
 */
#include "libs/pprof/symbols.h"

#include <cxxabi.h>
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace taskwren::pprof {
namespace {

std::string Demangle(const char* name) {
  int status = 0;
  // The demangler returns a malloc'd buffer that must be freed; a name that is not mangled, such
  // as "main", fails to demangle and is returned as it is.
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status == 0 && d != nullptr) {
    std::string out = d;
    std::free(d);
    return out;
  }
  return name;
}

uint64_t RuntimeBias() {
  // For a position-independent executable the symbol values are offsets
  // from its load address; for a fixed-address one the bias is zero.
  uint64_t bias = 0;
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* data) {
        *static_cast<uint64_t*>(data) = info->dlpi_addr;
        // Returning nonzero stops dl_iterate_phdr after this one call.
        return 1;  // the first entry is the executable itself
      },
      &bias);
  return bias;
}

}  // namespace

SymbolTable SymbolTable::Load(const std::string& path) {
  SymbolTable t;
  std::ifstream in(path, std::ios::binary);
  // An unreadable file gives an empty table, and every Lookup on it returns nullopt.
  if (!in) return t;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < sizeof(Elf64_Ehdr) || std::memcmp(data.data(), ELFMAG, SELFMAG) != 0) return t;
  Elf64_Ehdr eh;
  std::memcpy(&eh, data.data(), sizeof(eh));
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shoff == 0) return t;
  // An index whose header would lie past the data yields a zeroed header, whose type 0 is not
  // SHT_SYMTAB, so the loop skips it.
  auto section = [&](size_t i) {
    Elf64_Shdr sh{};
    size_t off = eh.e_shoff + i * eh.e_shentsize;
    if (off + sizeof(sh) <= data.size()) std::memcpy(&sh, data.data() + off, sizeof(sh));
    return sh;
  };
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh = section(i);
    if (sh.sh_type != SHT_SYMTAB) continue;
    // sh_link of a symbol table section is the index of its string table.
    Elf64_Shdr strs = section(sh.sh_link);
    if (sh.sh_offset + sh.sh_size > data.size() || strs.sh_offset + strs.sh_size > data.size()) continue;
    size_t count = sh.sh_size / sizeof(Elf64_Sym);
    for (size_t k = 0; k < count; ++k) {
      Elf64_Sym s;
      std::memcpy(&s, data.data() + sh.sh_offset + k * sizeof(Elf64_Sym), sizeof(s));
      // A name offset past the string table would point outside it, so such symbols are dropped.
      if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_value == 0 || s.st_name >= strs.sh_size) continue;
      const char* name = data.data() + strs.sh_offset + s.st_name;
      t.syms_.push_back(Sym{s.st_value, s.st_size, Demangle(name)});
    }
  }
  // Sorted so that Lookup can binary-search with upper_bound.
  std::sort(t.syms_.begin(), t.syms_.end(), [](const Sym& a, const Sym& b) { return a.addr < b.addr; });
  if (eh.e_type == ET_DYN) t.load_bias_ = RuntimeBias();
  return t;
}

std::optional<std::string> SymbolTable::Lookup(uint64_t addr) const {
  if (addr < load_bias_) return std::nullopt;
  uint64_t rel = addr - load_bias_;
  // upper_bound finds the first symbol starting after rel, and the one before it is the candidate,
  // e.g. symbols at 0x1000 (size 0x40) and 0x1040 with rel 0x1010 pick 0x1000.
  auto it = std::upper_bound(syms_.begin(), syms_.end(), rel, [](uint64_t a, const Sym& s) { return a < s.addr; });
  if (it == syms_.begin()) return std::nullopt;
  --it;
  // A size of 0 counts as 1, so such a symbol matches only its exact address; with 0x1000 of size
  // 0x40, rel 0x1040 is already outside.
  if (rel >= it->addr + std::max<uint64_t>(it->size, 1)) return std::nullopt;
  return it->name;
}

std::string SymbolAnswer(const SymbolTable& table, std::string_view request) {
  // This header line is always written, whatever the number of addresses asked for or resolved.
  std::string out = "num_symbols: 1\n";
  size_t pos = 0;
  // Using <= lets a request ending in '+' produce one last empty word, which is skipped before the
  // loop breaks.
  while (pos <= request.size()) {
    size_t plus = request.find('+', pos);
    std::string_view word = request.substr(pos, plus == std::string_view::npos ? std::string_view::npos : plus - pos);
    if (!word.empty()) {
      std::string w(word);
      char* end = nullptr;
      // Base 0 accepts "0x" hex, a leading-0 octal value or a decimal one; a word with trailing
      // junk or a value of 0 is ignored.
      uint64_t addr = std::strtoull(w.c_str(), &end, 0);
      if (end != nullptr && *end == '\0' && addr != 0) {
        if (auto name = table.Lookup(addr)) {
          char buf[32];
          // The address is echoed in %#llx form, not as it was written in the request.
          std::snprintf(buf, sizeof(buf), "%#llx ", static_cast<unsigned long long>(addr));
          out += buf;
          out += *name;
          out += '\n';
        }
      }
    }
    if (plus == std::string_view::npos) break;
    pos = plus + 1;
  }
  return out;
}

std::string CmdlineAnswer(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    // NUL only between arguments, none after the last; no arguments give an empty string.
    if (i > 0) out.push_back('\0');
    out += args[i];
  }
  return out;
}

std::string IndexPage() {
  return "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n"
         "<a href=\"cmdline\">cmdline</a>: the command line of this process<br>\n"
         "<a href=\"profile\">profile</a>: CPU profile; add ?seconds=N for its duration (default 30)<br>\n"
         "<a href=\"symbol\">symbol</a>: function names of program counters<br>\n"
         "<a href=\"trace\">trace</a>: execution trace (not available in this build)<br>\n"
         "</body>\n</html>\n";
}

}  // namespace taskwren::pprof
