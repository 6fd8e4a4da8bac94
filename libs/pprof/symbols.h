#pragma once
// Function-name look-up for code addresses of this executable, from its own
// ELF symbol table (the binary is static, so there is no dynamic one).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taskwren::pprof {

class SymbolTable {
 public:
  // Reads the symbol table of the ELF file (normally /proc/self/exe).
  static SymbolTable Load(const std::string& path);
  // Demangled name of the function containing addr.
  std::optional<std::string> Lookup(uint64_t addr) const;
  size_t size() const { return syms_.size(); }

 private:
  struct Sym {
    uint64_t addr;
    uint64_t size;
    std::string name;
  };
  std::vector<Sym> syms_;
  uint64_t load_bias_ = 0;
};

// The answer of the symbol handler: "num_symbols: 1\n" and, for each
// address in the request ("0x1+0x2", from a POST body or a GET query),
// "0xADDR name\n" for those that resolve.
std::string SymbolAnswer(const SymbolTable& table, std::string_view request);

// Arguments joined by NUL bytes.
std::string CmdlineAnswer(const std::vector<std::string>& args);

// HTML index of the profiles this server offers.
std::string IndexPage();

}  // namespace taskwren::pprof
