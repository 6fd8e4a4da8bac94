/*
 * Serves time-zone data to the Abseil time library from the host's zone directory first, then from
 * LZMA2-compressed TZif files compiled into the binary. A name is found by binary search in the
 * sorted table, decompressed on first use into a process-wide cache keyed by blob offset, and
 * handed to the library through a BuiltinSource. The cctz factory hook at the end routes every
 * zone load through HostThenBuiltin.
 */
#include "libs/timeutil/zones.h"

#include <absl/time/internal/cctz/include/cctz/zone_info_source.h>
#include <lzma.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "libs/timeutil/zonedata.h"

namespace taskwren::timeutil {

namespace {

namespace cctz = absl::time_internal::cctz;

// Exact, case-sensitive match; lower_bound needs kEntries sorted in the same byte-wise string_view
// order. For example, "Asia/Shanghai/" lands just past "Asia/Shanghai", compares unequal and
// yields null.
const zonedata::Entry* FindEntry(std::string_view name) {
  const zonedata::Entry* begin = zonedata::kEntries;
  const zonedata::Entry* end = begin + zonedata::kEntryCount;
  const zonedata::Entry* it = std::lower_bound(
      begin, end, name, [](const zonedata::Entry& e, std::string_view n) { return std::string_view(e.name) < n; });
  return it != end && std::string_view(it->name) == name ? it : nullptr;
}

std::shared_ptr<const std::string> Decompress(const zonedata::Entry& e) {
  // Widened to size_t so that offset plus size cannot wrap in 32 bits and slip past the bounds
  // check.
  if (static_cast<size_t>(e.offset) + e.size > zonedata::kBlobSize) return nullptr;
  lzma_options_lzma opt;
  // lzma_lzma_preset returns true on failure; only the dictionary size is then replaced, because a
  // raw decode has no header and must match the generator's encoder.
  if (lzma_lzma_preset(&opt, 0)) return nullptr;
  opt.dict_size = zonedata::kDictSize;
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  auto out = std::make_shared<std::string>(e.raw_size, '\0');
  size_t in_pos = 0, out_pos = 0;
  const lzma_ret r = lzma_raw_buffer_decode(filters, nullptr, zonedata::kBlob + e.offset, &in_pos, e.size,
                                            reinterpret_cast<uint8_t*>(out->data()), &out_pos, out->size());
  // Success needs the whole compressed input consumed and exactly raw_size bytes produced; the
  // output buffer is raw_size long, so the decoder cannot write past it.
  if (r != LZMA_OK || in_pos != e.size || out_pos != e.raw_size) return nullptr;
  return out;
}

// Decompressed zones by blob offset (links share one). Bounded by the
// number of distinct zones in the blob, a few hundred kilobytes at most.
struct Cache {
  std::mutex mu;
  std::unordered_map<uint32_t, std::shared_ptr<const std::string>> zones;
};

Cache& Decompressed() {
  // Allocated and never deleted, so it is never destroyed and stays usable during static
  // destruction.
  static Cache* cache = new Cache;
  return *cache;
}

// A reader over one built-in zone, as the time library reads a file.
class BuiltinSource : public cctz::ZoneInfoSource {
 public:
  explicit BuiltinSource(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  std::size_t Read(void* ptr, std::size_t size) override {
    // Returns at most what remains, and 0 once the reader is at the end.
    const size_t n = std::min(size, data_->size() - pos_);
    std::memcpy(ptr, data_->data() + pos_, n);
    pos_ += n;
    return n;
  }
  int Skip(std::size_t offset) override {
    // A skip past the end leaves the reader at the end and reports failure with -1.
    if (offset > data_->size() - pos_) {
      pos_ = data_->size();
      return -1;
    }
    pos_ += offset;
    return 0;
  }
  std::string Version() const override { return std::string(BuiltinZoneVersion()); }

 private:
  std::shared_ptr<const std::string> data_;
  size_t pos_ = 0;
};

// The host's file first, since the system keeps it current.
std::unique_ptr<cctz::ZoneInfoSource> HostThenBuiltin(
    const std::string& name,
    const std::function<std::unique_ptr<cctz::ZoneInfoSource>(const std::string&)>& host) {
  if (auto zip = host(name)) return zip;
  if (auto data = BuiltinZoneData(name)) return std::make_unique<BuiltinSource>(std::move(data));
  return nullptr;
}

bool HostZoneFileExists(std::string_view name) {
  std::string path = HostZoneDir();
  path += '/';
  path += name;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string HostZoneDir() {
  const char* dir = std::getenv("TZDIR");
  // An empty TZDIR counts as unset.
  return dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo";
}

bool ZoneKnown(std::string_view name) {
  return !name.empty() && (FindEntry(name) != nullptr || HostZoneFileExists(name));
}

std::shared_ptr<const std::string> BuiltinZoneData(std::string_view name) {
  const zonedata::Entry* e = FindEntry(name);
  if (e == nullptr) return nullptr;
  Cache& cache = Decompressed();
  // The lock is held across decompression, so concurrent first callers for one zone decompress it
  // once. A failed decompression leaves the slot null, so the next call tries again.
  std::lock_guard lock(cache.mu);
  auto& slot = cache.zones[e->offset];
  if (slot == nullptr) slot = Decompress(*e);
  return slot;
}

std::string_view BuiltinZoneVersion() { return zonedata::kVersion; }

std::string ZoneSourceLine() {
  const std::string dir = HostZoneDir();
  std::string version = zonedata::kVersion[0] != '\0' ? std::string(" ") + zonedata::kVersion : std::string();
  // Either UTC file stands for the host having zone files at all.
  if (HostZoneFileExists("Etc/UTC") || HostZoneFileExists("UTC")) {
    return "time zones: " + dir + ", and the built-in tzdata" + version + " for zones missing there";
  }
  return "time zones: the built-in tzdata" + version + " (no zone files in " + dir + ")";
}

}  // namespace taskwren::timeutil

// The time library looks zones up through this hook instead of reading
// files itself; the library's own definition is weak.
namespace absl {
ABSL_NAMESPACE_BEGIN
namespace time_internal {
namespace cctz_extension {
// The library calls this for every zone it loads, passing its own file reader as the second
// argument, which HostThenBuiltin tries first.
ZoneInfoSourceFactory zone_info_source_factory = taskwren::timeutil::HostThenBuiltin;
}  // namespace cctz_extension
}  // namespace time_internal
ABSL_NAMESPACE_END
}  // namespace absl
