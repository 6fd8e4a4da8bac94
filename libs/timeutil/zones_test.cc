/*
 * Checks the built-in zone data against the host's /usr/share/zoneinfo, which must hold the same
 * tzdata the blob was generated from. Loads through absl::LoadTimeZone run in a death-test child,
 * with TZDIR at a scratch directory, so each test decides what the host side holds. Direct calls
 * cover the bytes, the caching, name matching, ZoneKnown and the start-up line.
 */
#include "libs/timeutil/zones.h"

#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace taskwren::timeutil {
namespace {

namespace fs = std::filesystem;

const fs::path kHostZones = "/usr/share/zoneinfo";

// The whole file as bytes; a missing file yields an empty string.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A zone directory of the test's own, removed at the end.
struct ZoneDir {
  // Named by process id; anything an earlier run with the same id left behind is removed first.
  ZoneDir() : path(fs::temp_directory_path() / ("zones_test_" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~ZoneDir() { fs::remove_all(path); }
  // Another zone's data under a name.
  void Put(const std::string& name, const std::string& data_of) const {
    // Parent directories are created first, so nested names such as Office/Local work.
    fs::create_directories((path / name).parent_path());
    fs::copy_file(kHostZones / data_of, path / name, fs::copy_options::overwrite_existing);
  }
  fs::path path;
};

class ScopedTzdir {
 public:
  explicit ScopedTzdir(const std::string& dir) {
    // Remembers whether TZDIR was set, so the destructor restores it or unsets it.
    if (const char* old = std::getenv("TZDIR")) saved_ = old;
    ::setenv("TZDIR", dir.c_str(), 1);
  }
  ~ScopedTzdir() {
    if (saved_) ::setenv("TZDIR", saved_->c_str(), 1);
    else ::unsetenv("TZDIR");
  }

 private:
  std::optional<std::string> saved_;
};

int64_t UTCAt(int y, int mo, int d) {
  // Noon UTC on the civil date, in Unix seconds; kWinter is 2024-01-15 12:00:00 UTC.
  return absl::ToUnixSeconds(absl::FromCivil(absl::CivilSecond(y, mo, d, 12, 0, 0), absl::UTCTimeZone()));
}

struct OffsetCase {
  const char* zone;
  int64_t at;   // Unix seconds
  int offset;   // seconds east of UTC; meaningless when !known
  bool known = true;
};

struct HostFile {
  std::string name, data_of;  // a zone file named `name` holding `data_of`'s data
};

// The time library keeps every zone it loaded, by name, for the life of the
// process, and other tests here load the same names from the host: so the
// loads run in a fresh process (the death test's re-executed binary), with
// TZDIR at a directory holding just `files`.
void ExpectOffsetsWithTzdir(const std::vector<HostFile>& files, const std::vector<OffsetCase>& cases) {
  // The default fast style forks, and a forked child would inherit the zones the parent has
  // already loaded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The inner block ends before std::exit, which runs no destructors of local objects, so the
  // scratch directory is still removed. Mismatches collect in `wrong`, and the parent accepts only
  // status 0 with "offsets right".
  EXPECT_EXIT(
      {
        std::string wrong;
        {
          ZoneDir dir;
          for (const HostFile& f : files) dir.Put(f.name, f.data_of);
          ::setenv("TZDIR", dir.path.c_str(), 1);
          for (const OffsetCase& c : cases) {
            absl::TimeZone tz;
            const bool loaded = absl::LoadTimeZone(c.zone, &tz);
            // A load that differs from `known` is reported, and its offset is not checked.
            if (loaded != c.known) {
              wrong += std::string(c.zone) + (loaded ? " loaded; " : " not loaded; ");
              continue;
            }
            const int got = tz.At(absl::FromUnixSeconds(c.at)).offset;
            if (c.known && got != c.offset) {
              wrong += std::string(c.zone) + " at " + std::to_string(c.at) + ": offset " + std::to_string(got) +
                       ", want " + std::to_string(c.offset) + "; ";
            }
          }
        }
        std::fputs(wrong.empty() ? "offsets right" : wrong.c_str(), stderr);
        std::exit(wrong.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "offsets right");
}

const int64_t kWinter = UTCAt(2024, 1, 15);
const int64_t kSummer = UTCAt(2024, 7, 15);

TEST(BuiltinZones, ServeAHostWithoutZoneFiles) {
  // With an empty directory, every name must come from the built-in copy. Etc/GMT+5 is five hours
  // west, since tz names of that form invert the sign. The last three names have no exact entry.
  ExpectOffsetsWithTzdir({}, {
                                         {"Asia/Shanghai", kWinter, 8 * 3600},
                                         {"Asia/Shanghai", kSummer, 8 * 3600},
                                         {"Europe/Berlin", kWinter, 1 * 3600},
                                         {"Europe/Berlin", kSummer, 2 * 3600},
                                         {"America/New_York", kWinter, -5 * 3600},
                                         {"America/New_York", kSummer, -4 * 3600},
                                         {"Asia/Kolkata", kSummer, 5 * 3600 + 1800},
                                         {"PRC", kSummer, 8 * 3600},  // a link
                                         {"Etc/GMT+5", kSummer, -5 * 3600},
                                         {"Nowhere/City", kSummer, 0, false},
                                         {"asia/shanghai", kSummer, 0, false},
                                         {"posix/Asia/Shanghai", kSummer, 0, false},
                                     });
}

TEST(BuiltinZones, HostFilesWinAndAddNames) {
  // Paris holding Tokyo's data reads +9 hours in both seasons, which only the host file can give.
  ExpectOffsetsWithTzdir({{"Europe/Paris", "Asia/Tokyo"},       // the host's data, not the copy's
                          {"Office/Local", "Europe/Berlin"}},  // a name only the host has
                         {
                                        {"Europe/Paris", kWinter, 9 * 3600},
                                        {"Europe/Paris", kSummer, 9 * 3600},
                                        {"Office/Local", kWinter, 1 * 3600},
                                        {"Office/Local", kSummer, 2 * 3600},
                                        {"Asia/Shanghai", kWinter, 8 * 3600},  // missing there
                                        {"Office/Remote", kSummer, 0, false},
                                    });
}

TEST(BuiltinZones, BytesAreTheHostsTzdata) {
  // Each name, links and UTC aliases included, must decompress to the host file's exact bytes.
  for (const char* name : {"Asia/Shanghai", "Europe/Berlin", "America/Sao_Paulo", "PRC", "Etc/UTC", "UTC",
                           "Etc/GMT-14", "Pacific/Chatham", "posixrules"}) {
    SCOPED_TRACE(name);
    auto data = BuiltinZoneData(name);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(*data, Slurp(kHostZones / name));
    EXPECT_EQ(BuiltinZoneData(name), data);  // decompressed once
  }
  // Links share one decompressed copy.
  EXPECT_EQ(BuiltinZoneData("PRC"), BuiltinZoneData("Asia/Shanghai"));
  // Names that are not exact table entries give null, path forms included; the built-in lookup
  // never builds a path from them.
  for (const char* name : {"", "Asia", "Asia/", "Asia/Shanghai/", "/Asia/Shanghai", "../zoneinfo/Asia/Shanghai",
                           "Asia/../Asia/Shanghai", "localtime", "zone.tab", "tzdata.zi", "posix/UTC", "right/UTC",
                           "Asia/Shanghai\n"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(BuiltinZoneData(name), nullptr);
  }
  // tzdata.zi begins with "# version ", which is ten characters, followed by the release; so the
  // copy's version must equal the host's.
  EXPECT_EQ(BuiltinZoneVersion(), Slurp(kHostZones / "tzdata.zi").substr(10, BuiltinZoneVersion().size()));
  EXPECT_FALSE(BuiltinZoneVersion().empty());
}

TEST(BuiltinZones, KnownNames) {
  // TZDIR points at a directory holding only Office/Local, so Asia/Shanghai can be known only
  // through the built-in copy.
  ZoneDir host;
  host.Put("Office/Local", "Europe/Berlin");
  ScopedTzdir tzdir(host.path.string());
  struct Case {
    const char* name;
    bool known;
  };
  for (const Case& c : std::vector<Case>{
           {"Asia/Shanghai", true},   // the built-in copy
           {"Office/Local", true},    // the host's directory
           {"Office", false},         // a directory
           {"Office/Remote", false},
           {"Mars/Olympus_Mons", false},
           {"", false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ZoneKnown(c.name), c.known);
  }
}

TEST(BuiltinZones, StartUpLineNamesTheSource) {
  {
    // An empty directory has neither Etc/UTC nor UTC, so the line names only the built-in copy.
    ZoneDir empty;
    ScopedTzdir tzdir(empty.path.string());
    EXPECT_EQ(HostZoneDir(), empty.path.string());
    EXPECT_EQ(ZoneSourceLine(), "time zones: the built-in tzdata " + std::string(BuiltinZoneVersion()) +
                                    " (no zone files in " + empty.path.string() + ")");
  }
  // The host's directory has UTC files, so the line names it first; this ScopedTzdir restores the
  // saved TZDIR when the test ends.
  ScopedTzdir tzdir(kHostZones.string());
  EXPECT_EQ(ZoneSourceLine(), "time zones: /usr/share/zoneinfo, and the built-in tzdata " +
                                  std::string(BuiltinZoneVersion()) + " for zones missing there");
  ::unsetenv("TZDIR");  // abseil's default applies
  // With TZDIR unset, HostZoneDir falls back to /usr/share/zoneinfo.
  EXPECT_EQ(HostZoneDir(), "/usr/share/zoneinfo");
}

}  // namespace
}  // namespace taskwren::timeutil
