/*
 * Replacement SQLite scalar functions, registered under the built-in names on one connection. Each
 * registration carries a heap FnData through the function's user data, holding the shared
 * SQLBudget and a flags value that picks the trim side or glob mode. Every call first asks the
 * budget and fails with "interrupted" once the deadline has passed; trim also rechecks inside its
 * loops. instr and replace search with memmem, and trim looks characters up in a hash map keyed by
 * the set's characters. like and glob refuse a pattern whose bytes times the text's bytes exceed
 * kMaxMatchWork before handing the work to sqlite3_strlike or sqlite3_strglob.
 */
#include "modules/mcpserver/bounded_functions.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace taskwren::mcpserver {

namespace {

// Owned by the registration; the destroy callback passed in add deletes it when the function is
// replaced or the connection closes.
struct FnData {
  SQLBudget* budget;
  int flags;  // trim: 1 left, 2 right; like: 1 for glob
};

FnData* data(sqlite3_context* ctx) { return static_cast<FnData*>(sqlite3_user_data(ctx)); }

// False, with the error set, once the statement's time is up.
bool inBudget(sqlite3_context* ctx) {
  // over() latches timed_out, so after the deadline every later call on any registered function
  // fails as well.
  if (!data(ctx)->budget->over()) return true;
  sqlite3_result_error(ctx, "interrupted", -1);
  return false;
}

// True for bytes of the form 10xxxxxx, 0x80 through 0xBF.
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Bytes of the character at s (the engine's rule: a lead byte from 0xC0
// takes every continuation byte after it).
size_t charLen(const unsigned char* s, size_t n) {
  // For C3 A9 62 the result is 2. A byte below 0xC0, including a stray continuation byte, is a
  // character by itself. For C0 80 80 80 61 the result is 4, since no cap is placed on the run.
  size_t i = 1;
  if (s[0] >= 0xC0)
    while (i < n && continuation(s[i])) ++i;
  return i;
}

const unsigned char* found(const unsigned char* hay, size_t n, const unsigned char* needle, size_t m) {
  // memmem returns null when the needle is absent; the callers never pass an empty needle.
  return static_cast<const unsigned char*>(memmem(hay, n, needle, m));
}

void instrFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (!inBudget(ctx)) return;
  const int th = sqlite3_value_type(argv[0]);
  const int tn = sqlite3_value_type(argv[1]);
  // Returning without setting a result makes the SQL value NULL, which the built-in also yields
  // for a NULL argument.
  if (th == SQLITE_NULL || tn == SQLITE_NULL) return;
  // An empty needle is found at position 1, including inside an empty haystack.
  if (sqlite3_value_bytes(argv[1]) <= 0) {
    sqlite3_result_int(ctx, 1);
    return;
  }
  // A blob against a text compares both as texts, without retyping the
  // arguments themselves.
  sqlite3_value* hv = argv[0];
  sqlite3_value* nv = argv[1];
  sqlite3_value* copies[2] = {nullptr, nullptr};
  // Text mode applies unless both values are blobs, so numbers are searched as their text form.
  const bool text = !(th == SQLITE_BLOB && tn == SQLITE_BLOB);
  // Copies are made only when exactly one side is a blob; done frees them on every exit after this
  // point, and freeing null is a no-op.
  if (text && (th == SQLITE_BLOB) != (tn == SQLITE_BLOB)) {
    copies[0] = hv = sqlite3_value_dup(argv[0]);
    copies[1] = nv = sqlite3_value_dup(argv[1]);
  }
  auto done = [&] {
    sqlite3_value_free(copies[0]);
    sqlite3_value_free(copies[1]);
  };
  const auto* h = static_cast<const unsigned char*>(text ? static_cast<const void*>(sqlite3_value_text(hv))
                                                         : sqlite3_value_blob(hv));
  const size_t hn = hv ? static_cast<size_t>(sqlite3_value_bytes(hv)) : 0;
  const auto* nd = static_cast<const unsigned char*>(text ? static_cast<const void*>(sqlite3_value_text(nv))
                                                          : sqlite3_value_blob(nv));
  const size_t nn = nv ? static_cast<size_t>(sqlite3_value_bytes(nv)) : 0;
  // Both arguments are non-NULL and the needle has bytes, so a null pointer here means a
  // conversion or a copy ran out of memory.
  if (nd == nullptr || (hn > 0 && h == nullptr)) {
    sqlite3_result_error_nomem(ctx);
    return done();
  }
  int pos = 0;
  // A needle longer than the haystack cannot occur, and pos stays 0.
  if (nn <= hn) {
    if (text && continuation(nd[0])) {
      // Texts are compared at character starts only, and the first byte
      // is the only start such a needle can match.
      pos = memcmp(h, nd, nn) == 0 ? 1 : 0;
    } else if (const unsigned char* at = found(h, hn, nd, nn)) {
      // Blobs report a byte position. For texts, the character starts before the match are
      // counted: in 'añb€c', searching 'c' gives off 7, and bytes 1 to 7 hold four starts (ñ, b,
      // €, c), so pos is 5.
      const size_t off = static_cast<size_t>(at - h);
      if (!text) {
        pos = static_cast<int>(off + 1);
      } else {
        pos = 1;
        for (size_t i = 1; i <= off; ++i) pos += continuation(h[i]) ? 0 : 1;
      }
    }
  }
  sqlite3_result_int(ctx, pos);
  done();
}

void replaceFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (!inBudget(ctx)) return;
  const auto* s = sqlite3_value_text(argv[0]);
  if (s == nullptr) return;
  const size_t sn = static_cast<size_t>(sqlite3_value_bytes(argv[0]));
  const auto* p = sqlite3_value_text(argv[1]);
  if (p == nullptr) return;
  // An empty pattern returns the first argument unchanged, type included, so replace(5, '', 'x')
  // stays an integer.
  if (p[0] == 0) {
    sqlite3_result_value(ctx, argv[0]);
    return;
  }
  const size_t pn = static_cast<size_t>(sqlite3_value_bytes(argv[1]));
  const auto* r = sqlite3_value_text(argv[2]);
  if (r == nullptr) return;
  const size_t rn = static_cast<size_t>(sqlite3_value_bytes(argv[2]));
  // Passing -1 reads the connection's current length limit without changing it.
  const size_t limit = static_cast<size_t>(sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1));
  std::vector<size_t> hits;
  // Matches are taken left to right without overlap: 'aaaa' with 'aa' hits at 0 and 2, giving
  // 'bb'.
  for (size_t at = 0; at + pn <= sn;) {
    const unsigned char* f = found(s + at, sn - at, p, pn);
    if (f == nullptr) break;
    hits.push_back(static_cast<size_t>(f - s));
    at = hits.back() + pn;
  }
  // For 'hello', 'l', 'L': 5 - 2*1 + 2*1 = 5 bytes.
  const size_t out_n = sn - hits.size() * pn + hits.size() * rn;
  // Only an output that grows needs the check, since a shrinking or equal one is no longer than
  // the input, which already fit the limit.
  if (rn > pn && out_n > limit) {
    sqlite3_result_error_toobig(ctx);
    return;
  }
  // One extra byte holds the NUL; the buffer passes to SQLite with sqlite3_free as its destructor,
  // so it is not freed here.
  auto* out = static_cast<unsigned char*>(sqlite3_malloc64(out_n + 1));
  if (out == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  size_t from = 0, j = 0;
  for (size_t h : hits) {
    memcpy(out + j, s + from, h - from);
    j += h - from;
    memcpy(out + j, r, rn);
    j += rn;
    from = h + pn;
  }
  memcpy(out + j, s + from, sn - from);
  j += sn - from;
  out[j] = 0;
  sqlite3_result_text64(ctx, reinterpret_cast<char*>(out), j, sqlite3_free, SQLITE_UTF8);
}

// The set's characters (up to its first NUL), each with the position of
// its first occurrence: the engine takes the first one in set order that
// matches.
struct TrimSet {
  // Views point into the set argument's text, so a TrimSet must not outlive the call that built
  // it.
  std::unordered_map<std::string_view, size_t> first;
  std::vector<size_t> lengths;  // distinct, ascending

  explicit TrimSet(const unsigned char* z) {
    // Bytes after the first NUL are ignored, so a set of 'a', NUL, 'X' trims only 'a'.
    const size_t n = strlen(reinterpret_cast<const char*>(z));
    for (size_t i = 0, k = 0; i < n; ++k) {
      const size_t len = charLen(z + i, n - i);
      // emplace keeps an existing key, so a repeated character keeps its first index.
      first.emplace(std::string_view(reinterpret_cast<const char*>(z + i), len), k);
      if (std::find(lengths.begin(), lengths.end(), len) == lengths.end()) lengths.push_back(len);
      i += len;
    }
    std::sort(lengths.begin(), lengths.end());
  }
  // Bytes of the set character that s starts (or, from_end, ends) with; 0
  // when none.
  size_t match(const unsigned char* s, size_t n, bool from_end) const {
    // With set C3 then C3 A9 and input C3 A9, both the one-byte C3 (index 0) and C3 A9 (index 1)
    // match; the lower index wins, so one byte is removed.
    size_t best = SIZE_MAX, len = 0;
    for (size_t l : lengths) {
      // Lengths ascend, so once one exceeds the remaining bytes, so do all the rest.
      if (l > n) break;
      const auto* at = from_end ? s + n - l : s;
      auto it = first.find(std::string_view(reinterpret_cast<const char*>(at), l));
      if (it != first.end() && it->second < best) {
        best = it->second;
        len = l;
      }
    }
    return len;
  }
};

void trimFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (!inBudget(ctx)) return;
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
  const auto* in = sqlite3_value_text(argv[0]);
  if (in == nullptr) return;
  size_t n = static_cast<size_t>(sqlite3_value_bytes(argv[0]));
  const auto* set_text = sqlite3_value_text(argv[1]);
  if (set_text == nullptr) return;
  const TrimSet set(set_text);
  const int flags = data(ctx)->flags;
  size_t steps = 0;
  // A set of many lengths (only invalid UTF-8 has more than four) costs
  // that many look-ups a step, so its steps are each checked.
  const size_t every = set.lengths.size() > 4 ? 1 : 1024;
  // Between checks this returns true without asking the budget; when a check fails, inBudget has
  // already set the error.
  auto budget_left = [&] { return ++steps % every != 0 || inBudget(ctx); };
  // An empty set, such as '', leaves the input whole.
  if (!set.first.empty()) {
    if (flags & 1) {
      while (n > 0) {
        const size_t len = set.match(in, n, false);
        if (len == 0) break;
        in += len;
        n -= len;
        if (!budget_left()) return;
      }
    }
    if (flags & 2) {
      while (n > 0) {
        const size_t len = set.match(in, n, true);
        if (len == 0) break;
        // Trimming from the right only shortens n, since in already points at the kept start.
        n -= len;
        if (!budget_left()) return;
      }
    }
  }
  // The result points into argument memory, so SQLITE_TRANSIENT makes SQLite copy it; the result
  // is always text, even for a number input.
  sqlite3_result_text64(ctx, reinterpret_cast<const char*>(in), n, SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Characters of z up to its NUL, counted as the engine counts them.
size_t charCount(const unsigned char* z) {
  const size_t n = strlen(reinterpret_cast<const char*>(z));
  size_t k = 0;
  // 'ab' counts 2 and '€' counts 1, using the same byte rule as charLen.
  for (size_t i = 0; i < n; ++k) i += charLen(z + i, n - i);
  return k;
}

// The engine's reading of one character as a code point (for the escape).
uint32_t readChar(const unsigned char* z) {
  uint32_t c = z[0];
  // Bytes below 0xC0, stray continuation bytes among them, stand for themselves.
  if (c < 0xC0) return c;
  static const unsigned char kLead[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                                        0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                                        0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x00,
                                        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b,
                                        0x0c, 0x0d, 0x0e, 0x0f, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                        0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00};
  c = kLead[c - 0xC0];
  size_t i = 1;
  while (continuation(z[i])) c = (c << 6) + (0x3F & z[i++]);
  // Values below 0x80 from a multi-byte form, surrogates, and values ending in FFFE or FFFF are
  // all read as 0xFFFD.
  if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  return c;
}

// An escape character that `pattern` does not contain, as a code point.
uint32_t freeEscape(std::string_view pattern) {
  // '%' and '_' are skipped because the rewritten pattern still needs them as wildcards.
  for (uint32_t c = 1; c < 0x80; ++c)
    if (c != '%' && c != '_' && pattern.find(static_cast<char>(c)) == std::string_view::npos) return c;
  // Then the two-byte forms of 0x80 through 0x7FF are tried; 0 is returned only when every
  // candidate occurs in the pattern.
  for (uint32_t c = 0x80; c < 0x800; ++c) {
    const char enc[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    if (pattern.find(std::string_view(enc, 2)) == std::string_view::npos) return c;
  }
  return 0;
}

void likeFn(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (!inBudget(ctx)) return;
  // argv[0] is the pattern and argv[1] the text, the order of the function form like(pattern,
  // text).
  const bool glob = data(ctx)->flags & 1;
  sqlite3* db = sqlite3_context_db_handle(ctx);
  const int pat_bytes = sqlite3_value_bytes(argv[0]);
  // The byte count is checked against the connection's pattern limit, as the built-in does: with a
  // limit of 10, ten '%' pass and eleven fail.
  if (pat_bytes > sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
    sqlite3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
    return;
  }
  uint32_t escape = 0;
  char wild = 0;  // the wildcard that is the escape instead
  if (argc == 3) {
    const auto* e = sqlite3_value_text(argv[2]);
    // A NULL escape gives a NULL result.
    if (e == nullptr) return;
    // An empty or multi-character escape such as 'ab' is an error.
    if (charCount(e) != 1) {
      sqlite3_result_error(ctx, "ESCAPE expression must be a single character", -1);
      return;
    }
    escape = readChar(e);
    if (escape == '%' || escape == '_') wild = static_cast<char>(escape);
  }
  const auto* pat = sqlite3_value_text(argv[0]);
  const auto* str = sqlite3_value_text(argv[1]);
  if (pat == nullptr || str == nullptr) return;
  // The engine reads both up to their first NUL.
  const std::string_view p(reinterpret_cast<const char*>(pat));
  const size_t sn = strlen(reinterpret_cast<const char*>(str));
  // With a minimum of 1, an empty text still counts the pattern. A 40,002-byte pattern against
  // 4,000,000 bytes is far above 2^26 = 67,108,864, while '%aab%' against the same text
  // (20,000,000) passes.
  if (static_cast<uint64_t>(p.size()) * std::max<size_t>(sn, 1) > kMaxMatchWork) {
    sqlite3_result_error(ctx,
                         ("LIKE or GLOB too costly: pattern bytes times text bytes exceed " +
                          std::to_string(kMaxMatchWork))
                             .c_str(),
                         -1);
    return;
  }
  if (glob) {
    // sqlite3_strglob and sqlite3_strlike return 0 on a match, so the result is 1 or 0.
    sqlite3_result_int(ctx, sqlite3_strglob(p.data(), reinterpret_cast<const char*>(str)) == 0);
    return;
  }
  if (wild == 0) {
    sqlite3_result_int(ctx, sqlite3_strlike(p.data(), reinterpret_cast<const char*>(str), escape) == 0);
    return;
  }
  // A wildcard chosen as the escape is no wildcard: spell its escapes with
  // a character the pattern lacks, so the matcher sees the same pattern.
  const uint32_t esc = freeEscape(p);
  // The chosen escape is encoded as UTF-8 in one or two bytes, matching the two ranges freeEscape
  // tries.
  std::string enc;
  if (esc < 0x80) {
    enc.push_back(static_cast<char>(esc));
  } else {
    enc.push_back(static_cast<char>(0xC0 | (esc >> 6)));
    enc.push_back(static_cast<char>(0x80 | (esc & 0x3F)));
  }
  std::string q;
  q.reserve(p.size() + 8);
  const auto* u = reinterpret_cast<const unsigned char*>(p.data());
  for (size_t i = 0; i < p.size();) {
    // Each escape wildcard consumes itself and the next character. For 'a%%b' ESCAPE '%', with
    // code point 1 free, q becomes 'a', 0x01, '%', 'b' and matches only a literal '%'.
    if (p[i] == wild) {
      q += enc;
      ++i;
      if (i < p.size()) {
        const size_t len = charLen(u + i, p.size() - i);
        q.append(p.substr(i, len));
        i += len;
      }
      continue;
    }
    q.push_back(p[i++]);
  }
  sqlite3_result_int(ctx, sqlite3_strlike(q.c_str(), reinterpret_cast<const char*>(str), esc) == 0);
}

Status add(sqlite3* db, const char* name, int nargs, void (*fn)(sqlite3_context*, int, sqlite3_value**),
           SQLBudget* budget, int flags) {
  // The FnData is heap-allocated per registration; the lambda passed as the destructor deletes it.
  auto* d = new FnData{budget, flags};
  const int rc = sqlite3_create_function_v2(db, name, nargs, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, d,
                                            fn, nullptr, nullptr, [](void* p) { delete static_cast<FnData*>(p); });
  // The error names the function and carries SQLite's text for the code.
  if (rc != SQLITE_OK) return Fail(std::string("register ") + name + ": " + sqlite3_errstr(rc));
  return {};
}

}  // namespace

Status registerBoundedFunctions(sqlite3* db, SQLBudget* budget) {
  struct Entry {
    const char* name;
    int nargs;
    void (*fn)(sqlite3_context*, int, sqlite3_value**);
    int flags;
  };
  // like has a three-argument entry because ESCAPE calls that form. Trim flags 1, 2 and 3 select
  // the left, right or both sides, and glob reuses likeFn with flag 1.
  static constexpr Entry kEntries[] = {
      {"instr", 2, &instrFn, 0},  {"replace", 3, &replaceFn, 0}, {"ltrim", 2, &trimFn, 1},
      {"rtrim", 2, &trimFn, 2},   {"trim", 2, &trimFn, 3},       {"like", 2, &likeFn, 0},
      {"like", 3, &likeFn, 0},    {"glob", 2, &likeFn, 1},
  };
  for (const Entry& e : kEntries)
    if (Status st = add(db, e.name, e.nargs, e.fn, budget, e.flags); !st) return st;
  return {};
}

}  // namespace taskwren::mcpserver
