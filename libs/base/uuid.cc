#include "libs/base/uuid.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace taskwren {

namespace {

// RAND_bytes takes process-wide locks on every call, which serialises the
// server's threads when each request wants an identifier; each thread
// draws a batch and hands it out. The bytes are used once and wiped.
// A forked child must not hand out what its parent will: its batches are
// drawn afresh (RAND_bytes reseeds after a fork on its own).
std::atomic<uint64_t> g_forks{0};
[[maybe_unused]] const int g_fork_hook = pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });

struct RandomBatch {
  unsigned char bytes[512];
  size_t used = sizeof bytes;
  uint64_t forks = 0;  // g_forks when drawn

  void Take(unsigned char* out, size_t n) {
    const uint64_t now = g_forks.load(std::memory_order_relaxed);
    if (used + n > sizeof bytes || forks != now) {
      if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("uuid: random source failed");
      used = 0;
      forks = now;
    }
    std::memcpy(out, bytes + used, n);
    std::memset(bytes + used, 0, n);
    used += n;
  }
};

thread_local RandomBatch t_random;

}  // namespace

std::string NewUUID() {
  unsigned char b[16];
  t_random.Take(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace taskwren
