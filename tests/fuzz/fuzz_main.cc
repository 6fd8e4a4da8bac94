// Mutation fuzzing of the request-body parsers: the sync body, the JSON
// binder and the multipart parser. Usage: taskwren_fuzz [seconds] [seed].
// Each target gets an equal share of the time. A broken property prints the
// input (escaped) and aborts; the sanitizers abort on memory faults.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "libs/http/multipart.h"
#include "libs/json/json.h"
#include "modules/models/models.h"
#include "modules/syc/sync_info.h"

namespace taskwren {
namespace {

// Escapes every byte outside printable ASCII, and the backslash itself, as \xNN so the printed
// input reads unambiguously and can be rebuilt. It then aborts, so the run stops at the first
// broken property.
[[noreturn]] void Broken(std::string_view target, std::string_view what, std::string_view input) {
  std::string esc;
  for (unsigned char c : input) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      esc.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      esc += buf;
    }
  }
  // %.*s is used because a string_view need not be null-terminated.
  std::fprintf(stderr, "fuzz %.*s: %.*s\ninput (%zu bytes): %s\n", static_cast<int>(target.size()), target.data(),
               static_cast<int>(what.size()), what.data(), input.size(), esc.c_str());
  std::abort();
}

// Checks one input; true when the parser accepted it (it then joins the
// corpus, so later mutations start from inputs that get deep).
using Target = std::function<bool(std::string_view)>;

// Round-trip property: an input that binds must write out, and that output must bind again and
// write out identically. The input itself is never compared, only the writer's output against its
// second pass.
bool SyncBody(std::string_view in) {
  syc::SyncInfo info;
  if (!json::Unmarshal(in, info)) return false;
  // What was bound writes out as JSON that binds again.
  auto out = json::TryMarshal(info);
  if (!out) return true;  // out-of-range times are refused by the writer
  syc::SyncInfo again;
  if (auto st = json::Unmarshal(*out, again); !st) Broken("sync", "written body does not bind: " + *out, in);
  auto twice = json::TryMarshal(again);
  if (!twice || *twice != *out) Broken("sync", "second writing differs: " + *out, in);
  return true;
}

// The same input is tried against three shapes and counts as accepted if any of them binds it.
// Nothing beyond not crashing is checked here.
bool JsonBinder(std::string_view in) {
  bool any = false;
  {
    models::Mission m;
    any |= json::Unmarshal(in, m).has_value();
  }
  {
    std::vector<std::optional<models::OrderItem>> items;
    any |= json::Unmarshal(in, items).has_value();
  }
  {
    std::vector<std::string> ids;
    any |= json::Unmarshal(in, ids).has_value();
  }
  return any;
}

bool Multipart(std::string_view in) {
  // The boundary is the input's first line when it looks like a delimiter.
  std::string boundary = "BB";
  // Example: an input starting "--abc\r\n" gives boundary "abc". A first line with no boundary
  // characters, or with more than 70, keeps "BB".
  if (in.size() > 2 && in.substr(0, 2) == "--") {
    size_t eol = in.find_first_of("\r\n");
    if (eol != std::string_view::npos && eol > 2 && eol <= 72) boundary = std::string(in.substr(2, eol - 2));
  }
  // Small limits let short mutated inputs reach the parser's limit paths.
  http::MultipartLimits limits;
  limits.max_parts = 64;
  limits.max_header_bytes = 1024;
  limits.max_part_bytes = 4096;
  auto form = http::ParseMultipart(in, boundary, limits);
  if (!form) return false;
  // The parser must enforce its own limits and return parts that point into the input itself.
  if (form->parts.size() > limits.max_parts) Broken("multipart", "more parts than the limit", in);
  for (const auto& p : form->parts) {
    if (p.data.size() > limits.max_part_bytes) Broken("multipart", "part over its limit", in);
    // Empty parts are skipped, since the pointer of an empty view carries no position.
    if (!p.data.empty() && (p.data.data() < in.data() || p.data.data() + p.data.size() > in.data() + in.size())) {
      Broken("multipart", "part data outside the body", in);
    }
  }
  return true;
}

// Mutation dictionary: JSON syntax, numbers at and past the 64-bit and double ranges, escapes and
// raw non-ASCII bytes, the sync body's field names, edge timestamps, and multipart delimiters and
// headers.
const std::vector<std::string> kTokens = {
    "{", "}", "[", "]", ",", ":", "\"", "\\", "null", "true", "false", "0", "-0", "1.5", "1e309", "-1e-400",
    "9223372036854775807", "9223372036854775808", "-9223372036854775809", "18446744073709551616", "\\u0000",
    "\\ud800", "\\udc00\\ud800", "\xff", "\xc3\x28", "\xe2\x80\xa8", "\"update\":", "\"orderInfo\":", "\"order\":",
    "\"syncAt\":", "\"modifyAt\":", "\"cover\":", "\"missionId\":", "\"completedAt\":", "\"missionDeadlineAt\":",
    "\"parent\":", "\"num\":", "\"0001-01-01T00:00:00Z\"", "\"9999-12-31T23:59:59.999999999+14:00\"",
    "\"2024-02-30T25:61:61Z\"", "\"10000-01-01T00:00:00Z\"", "\r\n", "\n", "--BB", "--BB--", "\r\n--BB\r\n",
    "Content-Disposition: form-data; name=\"files\"; filename=\"a.png\"\r\n",
    "Content-Disposition: form-data; name*=UTF-8''%E4%BD%A0\r\n", "Content-Type: text/plain\r\n", "\r\n\r\n",
    ";", "=", "filename=\"", "\t", " "};

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}
  // Uniform over [0, n-1], with 0 for n = 0, so callers can pass empty sizes without a special
  // case.
  size_t Below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string Mutate(std::string s, const std::vector<std::string>& corpus) {
    // One to six edits are stacked on each input.
    const size_t rounds = 1 + Below(6);
    for (size_t r = 0; r < rounds; ++r) {
      switch (Below(8)) {
        case 0:  // flip a bit
          if (!s.empty()) s[Below(s.size())] ^= static_cast<char>(1u << Below(8));
          break;
        case 1:  // a random byte
          if (!s.empty()) s[Below(s.size())] = static_cast<char>(Below(256));
          break;
        case 2:  // insert a token
          s.insert(Below(s.size() + 1), kTokens[Below(kTokens.size())]);
          break;
        case 3: {  // delete a range
          if (s.empty()) break;
          size_t at = Below(s.size());
          // Deletes 1 to 32 bytes and never runs past the end: at position 10 of a 12-byte string
          // the count is 1 + Below(2), so 1 or 2.
          s.erase(at, 1 + Below(std::min<size_t>(s.size() - at, 32)));
          break;
        }
        case 4: {  // duplicate a range
          if (s.empty()) break;
          size_t at = Below(s.size());
          // Copies up to 64 bytes and reinserts them anywhere, possibly inside the copied range.
          std::string piece = s.substr(at, 1 + Below(std::min<size_t>(s.size() - at, 64)));
          s.insert(Below(s.size() + 1), piece);
          break;
        }
        case 5: {  // splice with another input
          const std::string& o = corpus[Below(corpus.size())];
          // Keeps a prefix of s and joins it to a suffix of a random corpus entry; every seed list
          // in main is non-empty, so an entry always exists.
          s = s.substr(0, Below(s.size() + 1)) + o.substr(Below(o.size() + 1));
          break;
        }
        case 6: {  // replace a token-sized range with a token
          if (s.empty()) break;
          size_t at = Below(s.size());
          // Replaces 0 to 11 bytes, so a zero length turns this into an insert at at.
          s.replace(at, Below(std::min<size_t>(s.size() - at, 12)), kTokens[Below(kTokens.size())]);
          break;
        }
        case 7:  // truncate
          s.resize(Below(s.size() + 1));
          break;
      }
    }
    // Caps inputs at 64 KiB so splicing and duplication cannot grow them without bound.
    if (s.size() > 1 << 16) s.resize(1 << 16);
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

struct Stats {
  long runs = 0, accepted = 0;
};

Stats Run(const Target& target, std::vector<std::string> corpus, std::chrono::milliseconds budget, uint64_t seed) {
  Mutator m(seed);
  Stats st;
  // The seeds run once; their results are ignored and they are not counted in the stats.
  for (const auto& s : corpus) target(s);  // the seeds themselves
  const auto end = std::chrono::steady_clock::now() + budget;
  while (std::chrono::steady_clock::now() < end) {
    // Time is checked only every 64 inputs, so the budget can be overrun by up to one batch.
    for (int i = 0; i < 64; ++i) {
      std::string in = m.Mutate(corpus[m.Below(corpus.size())], corpus);
      ++st.runs;
      if (target(in)) {
        ++st.accepted;
        // A bounded corpus: new accepted inputs replace random old ones.
        if (corpus.size() < 512) corpus.push_back(std::move(in));
        else corpus[m.Below(corpus.size())] = std::move(in);
      }
    }
  }
  return st;
}

std::string MultipartSeed(const std::string& b, const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string s;
  // Each part is the delimiter, its headers, a blank line, its data and a CRLF, with the closing
  // delimiter last. head must end in CRLF itself for the blank line to form.
  for (const auto& [head, data] : parts) s += "--" + b + "\r\n" + head + "\r\n" + data + "\r\n";
  return s + "--" + b + "--\r\n";
}

}  // namespace
}  // namespace taskwren

int main(int argc, char** argv) {
  using namespace taskwren;
  // The defaults are 24 seconds and a fixed seed, so runs without arguments repeat. atof gives 0
  // for unparsable text, which leaves each target running only its seeds.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 24;
  const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20261216;
  // The seeds cover full bodies, a null inside an update list, a repeat rule held as escaped JSON,
  // differently cased keys and an empty object.
  const std::vector<std::string> sync_seeds = {
      R"({"diff":{"update":[],"orderInfo":{"order":[{"id":"a","parent":"","deleted":false,"num":1000000,"itemType":"DONE","userId":"u"}],"modifyAt":"0001-01-01T00:00:00Z"}},"syncAt":"2024-05-01T10:00:00.5+08:00","cover":true})",
      R"({"diff":{"update":[null,{"missionId":"m1","missionTitle":"t","missionDeadlineAt":1714550400,"completedAt":"2024-05-01T10:00:00Z","modifyAt":"2024-05-01T10:00:00.123456789-07:00","missionPinned":true,"missionPriorityId":2}],"orderInfo":null},"syncAt":"0001-01-01T00:00:00Z","cover":false,"businessRetitlePredictionMissionIds":["m1"]})",
      R"({"Diff":{"Update":[{"MissionId":"x","MissionRepeatRule":"{\"freq\":\"daily\"}"}]},"SYNCAT":"2024-05-01T10:00:00Z"})",
      "{}",
  };
  const std::vector<std::string> json_seeds = {
      R"({"missionId":"m","userId":"u","missionTitle":"\u4f60\u597d","missionDeadlineAt":-1,"missionRepeatIndex":3,"completedAt":null,"modifyAt":"2024-05-01T10:00:00Z"})",
      R"([{"id":"a","parent":"b","deleted":true,"num":-5,"itemType":"NOT_DONE"},null,{"id":"b"}])",
      R"(["a","b",""])",
      R"({"missionId":1.5})",
  };
  const std::vector<std::string> multipart_seeds = {
      MultipartSeed("BB", {{"Content-Disposition: form-data; name=\"files\"; filename=\"a.png\"\r\nContent-Type: image/png\r\n",
                            "\x89PNG\r\n\x1a\n--B"},
                           {"Content-Disposition: form-data; name=\"note\"\r\n", "hello"}}),
      MultipartSeed("----WebKitFormBoundary7MA4YWxkTrZu0gW",
                    {{"Content-Disposition: form-data; name=\"files\"; filename*=UTF-8''%E4%BD%A0.txt\r\n", "x\r\n\r\ny"}}),
      "preamble\n--BB\nContent-Disposition: form-data; name=\"a\"\n\nbare LF\n--BB--\nepilogue",
  };
  struct Named {
    const char* name;
    Target target;
    const std::vector<std::string>* seeds;
  } targets[] = {
      {"sync body", SyncBody, &sync_seeds},
      {"JSON binder", JsonBinder, &json_seeds},
      {"multipart", Multipart, &multipart_seeds},
  };
  // Each target gets a third of the time in milliseconds: 24 seconds gives 8000 ms each.
  const auto share = std::chrono::milliseconds(static_cast<long>(seconds * 1000 / 3));
  for (size_t i = 0; i < 3; ++i) {
    // Each target gets its own seed derived from the base, so one target's run repeats on its own
    // given the same arguments.
    Stats st = Run(targets[i].target, *targets[i].seeds, share, seed + i);
    std::printf("%s: %ld inputs, %ld accepted\n", targets[i].name, st.runs, st.accepted);
    std::fflush(stdout);
  }
  return 0;
}
