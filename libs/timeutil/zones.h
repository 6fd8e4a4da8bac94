#pragma once
// Where zone data comes from: the host's zone files (TZDIR, else
// /usr/share/zoneinfo), and for names the host lacks, the copy of tzdata
// built into the binary. absl::LoadTimeZone reads through both.
#include <memory>
#include <string>
#include <string_view>

namespace taskwren::timeutil {

// The host's zone directory: TZDIR when set, else /usr/share/zoneinfo.
std::string HostZoneDir();
// Whether some source has a zone of this name: a regular file under the
// host's directory, or an entry of the built-in copy.
bool ZoneKnown(std::string_view name);
// The TZif bytes the built-in copy holds for a name; null when it has none.
// Each distinct zone is decompressed once and kept.
std::shared_ptr<const std::string> BuiltinZoneData(std::string_view name);
// tzdata's release of the built-in copy ("2025b"; "" when unknown).
std::string_view BuiltinZoneVersion();
// The start-up line naming the source that serves zones.
std::string ZoneSourceLine();

}  // namespace taskwren::timeutil
