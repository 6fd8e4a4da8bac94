// Build step: packs the TZif files of a zoneinfo directory into a C++ source
// file, each distinct file compressed on its own (raw LZMA2), so the program
// can decompress exactly the zone it is asked for.
// Usage: zoneinfo_blob <zoneinfo dir> <output .cc>
#include <lzma.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libs/timeutil/zonedata.h"

namespace fs = std::filesystem;

namespace {

using taskwren::timeutil::zonedata::kDictSize;
// No zone file comes near this; anything bigger is not one.
constexpr uintmax_t kMaxZoneFile = 256 * 1024;
// The whole blob stays small enough to carry in every binary.
constexpr size_t kMaxBlob = 1024 * 1024;

int Fail(const std::string& what) {
  std::fprintf(stderr, "zoneinfo_blob: %s\n", what.c_str());
  return 1;
}

bool ReadAll(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return static_cast<bool>(in) || in.eof();
}

bool Compress(const std::string& raw, std::string& out) {
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, 9 | LZMA_PRESET_EXTREME)) return false;
  opt.dict_size = kDictSize;
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  out.resize(raw.size() + raw.size() / 2 + 1024);
  size_t pos = 0;
  if (lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(raw.data()), raw.size(),
                             reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK)
    return false;
  out.resize(pos);
  return true;
}

// The first line of tzdata.zi reads "# version 2025b".
std::string Version(const fs::path& dir) {
  std::ifstream in(dir / "tzdata.zi");
  std::string line;
  const std::string prefix = "# version ";
  if (in && std::getline(in, line) && line.starts_with(prefix)) return line.substr(prefix.size());
  return "";
}

bool Inside(const fs::path& root, const fs::path& p) {
  const fs::path rel = p.lexically_normal().lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// Whether every hop of a chain of links stays under root.
bool StaysInside(const fs::path& root, fs::path p) {
  std::error_code ec;
  for (int hops = 0; fs::is_symlink(p, ec); ++hops) {
    if (hops == 40) return false;
    const fs::path target = fs::read_symlink(p, ec);
    if (ec) return false;
    p = target.is_absolute() ? target : p.parent_path() / target;
    if (!Inside(root, p)) return false;
  }
  return Inside(root, p);
}

bool SafeText(const std::string& s) {
  for (char c : s)
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
      return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: zoneinfo_blob <zoneinfo dir> <output .cc>");
  std::error_code ec;
  const fs::path root = fs::canonical(argv[1], ec);
  if (ec) return Fail(std::string("no zoneinfo directory at ") + argv[1]);

  // name -> content; posix/ repeats the tree and right/ counts leap seconds,
  // which the time library does not model.
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(root);
    const std::string top = rel.begin()->string();
    if (it.depth() == 0 && (top == "posix" || top == "right")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    // A link out of the tree ("localtime") names the build host's own zone.
    if (!StaysInside(root, it->path())) continue;
    std::error_code fe;
    const fs::path target = fs::canonical(it->path(), fe);
    if (fe) return Fail("cannot resolve " + it->path().string());
    if (fs::file_size(target, fe) > kMaxZoneFile || fe) continue;
    std::string data;
    if (!ReadAll(target, data)) return Fail("cannot read " + target.string());
    if (!data.starts_with("TZif")) continue;
    const std::string name = rel.generic_string();
    if (!SafeText(name)) return Fail("odd zone name " + name);
    files.emplace(name, std::move(data));
  }
  if (ec) return Fail("cannot list " + root.string() + ": " + ec.message());
  if (files.empty()) return Fail("no zone files under " + root.string());

  // One compressed copy per distinct content; links share it.
  struct Piece {
    uint32_t offset, size, raw_size;
  };
  std::map<std::string, Piece> by_content;
  std::string blob;
  std::vector<std::pair<std::string, Piece>> entries;
  for (const auto& [name, data] : files) {
    auto found = by_content.find(data);
    if (found == by_content.end()) {
      std::string packed;
      if (!Compress(data, packed)) return Fail("cannot compress " + name);
      Piece p{static_cast<uint32_t>(blob.size()), static_cast<uint32_t>(packed.size()),
              static_cast<uint32_t>(data.size())};
      blob += packed;
      found = by_content.emplace(data, p).first;
    }
    entries.emplace_back(name, found->second);
  }
  if (blob.size() > kMaxBlob) return Fail("blob of " + std::to_string(blob.size()) + " bytes is too big");
  const std::string version = Version(root);
  if (!SafeText(version)) return Fail("odd version text");

  std::ostringstream out;
  out << "// Generated from " << root.generic_string() << " by cmake/zoneinfo_blob.cc; do not edit.\n"
      << "#include \"libs/timeutil/zonedata.h\"\n\n"
      << "namespace taskwren::timeutil::zonedata {\n\n"
      << "const char kVersion[] = \"" << version << "\";\n\n"
      << "const unsigned char kBlob[] = {";
  for (size_t i = 0; i < blob.size(); ++i) {
    if (i % 24 == 0) out << "\n";
    out << static_cast<unsigned>(static_cast<unsigned char>(blob[i])) << ",";
  }
  out << "\n};\nconst size_t kBlobSize = sizeof(kBlob);\n\n"
      << "const Entry kEntries[] = {\n";
  for (const auto& [name, p] : entries)
    out << "    {\"" << name << "\", " << p.offset << ", " << p.size << ", " << p.raw_size << "},\n";
  out << "};\nconst size_t kEntryCount = sizeof(kEntries) / sizeof(kEntries[0]);\n\n"
      << "}  // namespace taskwren::timeutil::zonedata\n";

  // Written whole, then renamed: a stopped build leaves no half file.
  const std::string path = argv[2];
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << out.str();
    if (!f) return Fail("cannot write " + tmp);
  }
  fs::rename(tmp, path, ec);
  if (ec) return Fail("cannot rename " + tmp + ": " + ec.message());
  std::printf("zoneinfo_blob: %zu zones, %zu distinct, %zu compressed bytes, version %s\n", entries.size(),
              by_content.size(), blob.size(), version.empty() ? "unknown" : version.c_str());
  return 0;
}
