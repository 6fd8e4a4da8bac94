#pragma once
// The zone files carried in the binary, generated at build time from the
// build host's tzdata by cmake/zoneinfo_blob.cc.
#include <cstddef>
#include <cstdint>

namespace taskwren::timeutil::zonedata {

// LZMA2 dictionary size of every compressed zone: the generator's encoder and
// the decoder must agree on it; it also bounds the decoder's memory.
inline constexpr uint32_t kDictSize = 64 * 1024;

struct Entry {
  const char* name;   // "Asia/Shanghai"; the table is sorted by name
  uint32_t offset;    // of the raw LZMA2 data in kBlob; links share one
  uint32_t size;      // compressed bytes
  uint32_t raw_size;  // bytes of the TZif file
};

extern const char kVersion[];  // "2025b", or "" when unknown
extern const unsigned char kBlob[];
extern const size_t kBlobSize;
extern const Entry kEntries[];
extern const size_t kEntryCount;

}  // namespace taskwren::timeutil::zonedata
