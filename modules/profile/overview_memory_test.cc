/*
 * Checks OverviewMemory on its own with hand-made stamps: a hit only under the exact stamp the
 * facts were kept under, newer facts dropping older ones while older ones are refused, and the
 * bounds on user count, id length and a zero capacity.
 */
#include "modules/profile/overview_memory.h"

#include <gtest/gtest.h>

#include <string>

namespace taskwren::profile {
namespace {

OverviewFacts Facts(int64_t total) {
  OverviewFacts f;
  f.total = total;
  return f;
}

std::optional<int64_t> Total(const OverviewMemory& m, std::string_view user, DataStamp at) {
  auto f = m.Find(user, at);
  if (!f) return std::nullopt;
  return f->total;
}

TEST(OverviewMemory, FactsHoldOnlyUnderTheStampTheyWereReadIn) {
  // s2 differs from s1 only in version, as after a commit; replaced has a higher generation but a
  // lower version, and memberwise comparison still orders {2,5} above {1,11}.
  const DataStamp s1{1, 10}, s2{1, 11}, replaced{2, 5};
  struct Case {
    const char* name;
    DataStamp kept_under, asked_under;
    bool found;
  };
  const Case cases[] = {
      {"same stamp", s1, s1, true},
      {"a commit since", s1, s2, false},
      {"the file replaced since", s2, replaced, false},
      {"asked with an older stamp", s2, s1, false},
  };
  for (const Case& c : cases) {
    OverviewMemory m(8);
    m.Keep("u1", c.kept_under, Facts(3));
    EXPECT_EQ(Total(m, "u1", c.asked_under).has_value(), c.found) << c.name;
    EXPECT_FALSE(Total(m, "u2", c.asked_under).has_value()) << c.name;
  }
}

TEST(OverviewMemory, NewerFactsDropOlderOnesAndOlderOnesAreRefused) {
  OverviewMemory m(8);
  const DataStamp older{1, 10}, newer{1, 12};
  m.Keep("u1", older, Facts(1));
  m.Keep("u2", older, Facts(2));
  m.Keep("u1", newer, Facts(5));
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(Total(m, "u1", newer), 5);
  // A slow read that began before the change comes back after it.
  m.Keep("u2", older, Facts(2));
  EXPECT_FALSE(Total(m, "u2", newer).has_value());
  EXPECT_FALSE(Total(m, "u2", older).has_value());
  // The same user read again under the same stamp replaces the facts.
  m.Keep("u1", newer, Facts(6));
  EXPECT_EQ(Total(m, "u1", newer), 6);
}

TEST(OverviewMemory, BoundedInUsersAndIdLength) {
  const DataStamp s{1, 1};
  OverviewMemory m(3);
  for (int i = 0; i < 10; ++i) m.Keep("user" + std::to_string(i), s, Facts(i));
  // Past three users, each new user evicts an arbitrary one, so of the ten only user9, inserted
  // last, is certain to remain.
  EXPECT_EQ(m.size(), 3u);
  // The last one kept is always there.
  EXPECT_EQ(Total(m, "user9", s), 9);

  const std::string longest(OverviewMemory::kMaxUserIdBytes, 'x');
  const std::string too_long(OverviewMemory::kMaxUserIdBytes + 1, 'x');
  OverviewMemory ids(3);
  ids.Keep(longest, s, Facts(1));
  ids.Keep(too_long, s, Facts(2));
  EXPECT_EQ(Total(ids, longest, s), 1);
  EXPECT_FALSE(Total(ids, too_long, s).has_value());

  OverviewMemory none(0);
  none.Keep("u1", s, Facts(1));
  EXPECT_FALSE(Total(none, "u1", s).has_value());
}

}  // namespace
}  // namespace taskwren::profile
