/*
 * Tests Manager against a real database created fresh in a temporary directory for each test. On
 * the first sight of a time key, the manager writes a user_infos row and answers false; later
 * sights answer true. A new Manager knows a key again only after loadUid has read its row. Rows
 * and Exec use db::DB directly, so a test can inspect or change the table without going through
 * the manager. The cases cover soft-deleted rows, a dropped table, keys not of the issued form,
 * the bound on remembered keys, a file replaced under the handle, and a database callback that
 * fails.
 */
#include "modules/user/user.h"

#include <absl/strings/escaping.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "modules/db/db.h"
#include "modules/middleware/time_key.h"

namespace taskwren::user {
namespace {

// A key as the middleware issues it for the device.
std::string Issued(const models::DeviceKey& dev) { return middleware::generateTimekey(dev.Key()); }

class ManagerTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array. InitDB then
  // opens the process-wide handle in that directory, which is the handle a default-built Manager
  // reaches through db::DB.
  void SetUp() override {
    char tmpl[] = "/tmp/taskwren_user_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(db::InitDB(dir_).has_value());
  }
  // Closes the process-wide handle before deleting its files, so the next test's InitDB starts on
  // a new file. The close result is discarded.
  void TearDown() override {
    (void)db::CloseDB();
    std::filesystem::remove_all(dir_);
  }

  // Counts rows with this time key straight from the table, independent of any Manager. A value of
  // -1 means the count itself failed, which the EXPECT also reports.
  int64_t Rows(std::string_view time_key) {
    auto lease = db::DB();
    EXPECT_TRUE(lease.has_value());
    auto n = (*lease)->Model<models::UserInfo>().Where("time_key = ?", time_key).Count();
    EXPECT_TRUE(n.has_value());
    return n.value_or(-1);
  }
  // Runs raw SQL on the live handle to change the table behind a manager: soft deletes, a dropped
  // table, and rows inserted by hand.
  void Exec(std::string_view sql) {
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    auto r = (*lease)->Exec(sql);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  std::string dir_;
};

// A first sight writes one row with Inited set and DeviceKey being the device's joined key, so
// {"u1","d1"} gives "u1d1". The second sight answers true.
TEST_F(ManagerTest, FirstSightThenKnownAlsoAfterRestart) {
  const models::DeviceKey dev{"u1", "d1"};
  const std::string tk1 = Issued(dev), tk2 = Issued(dev), tk3 = Issued(dev);
  {
    Manager m;
    ASSERT_TRUE(m.loadUid().has_value());
    EXPECT_FALSE(m.IsIntialized(dev, tk1));
    EXPECT_TRUE(m.IsIntialized(dev, tk1));
    EXPECT_FALSE(m.IsIntialized(dev, tk2));
  }
  EXPECT_EQ(Rows(tk1), 1);
  {
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    auto row = (*lease)->Model<models::UserInfo>().Where("time_key = ?", tk1).First();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->DeviceKey, "u1d1");
    EXPECT_TRUE(row->Inited);
  }

  Manager restarted;
  // With nothing loaded, even this unseen key answers false. It is also written, so the loadUid
  // that follows reads it too.
  EXPECT_FALSE(restarted.IsIntialized(dev, tk3)) << "nothing is known before loading";
  ASSERT_TRUE(restarted.loadUid().has_value());
  EXPECT_TRUE(restarted.IsIntialized(dev, tk1));
  EXPECT_TRUE(restarted.IsIntialized(dev, tk2));
  // Keys are known by their text alone, whichever device shows them.
  EXPECT_TRUE(restarted.IsIntialized(models::DeviceKey{"u9", "d9"}, tk1));
  // The true answers above wrote nothing more: tk1 still has exactly one row.
  EXPECT_EQ(Rows(tk1), 1);
}

// loadUid skips rows whose deleted_at is set, so the key counts as unseen once more and answers
// false, then true.
TEST_F(ManagerTest, SoftDeletedRowsAreNotLoaded) {
  const models::DeviceKey dev{"u1", "d1"};
  const std::string gone = Issued(dev);
  {
    Manager m;
    EXPECT_FALSE(m.IsIntialized(dev, gone));
  }
  // The UPDATE has no WHERE clause, so it marks every row as deleted.
  Exec("UPDATE user_infos SET deleted_at = '2025-01-01 00:00:00+00:00'");
  Manager m;
  ASSERT_TRUE(m.loadUid().has_value());
  EXPECT_FALSE(m.IsIntialized(dev, gone));
  EXPECT_TRUE(m.IsIntialized(dev, gone));
}

// With the table dropped, the first-sight write fails, so the key stays unknown and loadUid
// returns the error. Once InitDB brings the table back, the same key is written once and then
// known.
TEST_F(ManagerTest, FailedWriteIsNotRememberedAndLoadFails) {
  const models::DeviceKey dev{"u1", "d1"};
  const std::string tk = Issued(dev);
  Manager m;
  Exec("DROP TABLE user_infos");
  EXPECT_FALSE(m.IsIntialized(dev, tk));
  EXPECT_FALSE(m.loadUid().has_value());

  // Once the table is back the same key is written and then known.
  ASSERT_TRUE(db::InitDB(dir_).has_value());
  // Still false: the failed write left nothing in memory, so this is the key's first successful
  // sight.
  EXPECT_FALSE(m.IsIntialized(dev, tk));
  EXPECT_EQ(Rows(tk), 1);
  EXPECT_TRUE(m.IsIntialized(dev, tk));
}

// Keys the service could not have issued to the caller are never written
// or remembered: each sight counts as not initialised.
TEST_F(ManagerTest, KeysNotOfTheIssuedFormAreNotRemembered) {
  const models::DeviceKey dev{"u1", "d1"};
  auto b64 = [](std::string plain) { return absl::Base64Escape(plain); };
  struct Case {
    const char* name;
    std::string key;
  };
  // Each case departs from the issued form in one way: the encoding, the number or shape of its
  // parts, the device it was issued for, its padding, or its size.
  const Case cases[] = {
      {"empty", ""},
      {"not base64", "tk1"},
      {"two parts", b64("0123456789abcdef,1900000000")},
      {"four parts", b64("0123456789abcdef,1900000000,u1d1,x")},
      {"short random part", b64("0123,1900000000,u1d1")},
      {"expiry not a number", b64("0123456789abcdef,abc,u1d1")},
      {"another device's key", Issued({"u1", "d2"})},
      {"another user's key", Issued({"u2", "d1"})},
      {"unpadded", [&] {
         // This lambda runs once, while the array is built. Stripping the '=' padding leaves text
         // that is otherwise an issued key, and it must still be refused.
         std::string k = Issued(dev);
         while (!k.empty() && k.back() == '=') k.pop_back();
         return k;
       }()},
      {"oversized", b64("0123456789abcdef,1900000000,u1d1" + std::string(600, 'x'))},
      {"500 KB", std::string(500 * 1024, 'A')},
  };
  Manager m;
  for (const Case& c : cases) {
    // Each key is asked twice: the second false shows nothing was remembered, and Rows shows
    // nothing was written.
    EXPECT_FALSE(m.IsIntialized(dev, c.key)) << c.name;
    EXPECT_FALSE(m.IsIntialized(dev, c.key)) << c.name << ": still unknown";
    EXPECT_EQ(Rows(c.key), 0) << c.name;
  }
  EXPECT_EQ(m.KnownCount(), 0u);

  // Rows of such keys left by an earlier build are not loaded either.
  Exec("INSERT INTO user_infos (device_key, time_key, inited) VALUES ('u1d1', 'tk1', 1), "
       "('u1d1', '" + std::string(4096, 'A') + "', 1)");
  // One well-formed row is added beside the two ill-formed ones, so a KnownCount of 1 after
  // loading means loadUid kept only this row.
  const std::string good = Issued(dev);
  Exec("INSERT INTO user_infos (device_key, time_key, inited) VALUES ('u1d1', '" + good + "', 1)");
  Manager loaded;
  ASSERT_TRUE(loaded.loadUid().has_value());
  EXPECT_EQ(loaded.KnownCount(), 1u);
  EXPECT_TRUE(loaded.IsIntialized(dev, good));
  // A row for "tk1" exists but was never loaded. The answer is false because of the key's form, so
  // nothing is written.
  EXPECT_FALSE(loaded.IsIntialized(dev, "tk1"));
}

// With a bound of 3, five first sights leave keys[2], keys[3] and keys[4] known; keys[0] and
// keys[1] are forgotten in turn. keys[0] is not asked for, because that miss would write it again
// and push out keys[2].
TEST_F(ManagerTest, KnownKeysStayBoundedOldestForgottenFirst) {
  const models::DeviceKey dev{"u1", "d1"};
  std::vector<std::string> keys;
  for (int i = 0; i < 5; ++i) keys.push_back(Issued(dev));
  Manager m(3);
  for (const auto& k : keys) EXPECT_FALSE(m.IsIntialized(dev, k));
  EXPECT_EQ(m.KnownCount(), 3u);
  EXPECT_TRUE(m.IsIntialized(dev, keys[4]));
  EXPECT_TRUE(m.IsIntialized(dev, keys[2]));

  // A restart keeps the newest rows within the bound.
  Manager restarted(2);
  ASSERT_TRUE(restarted.loadUid().has_value());
  EXPECT_EQ(restarted.KnownCount(), 2u);
  EXPECT_TRUE(restarted.IsIntialized(dev, keys[4]));
  EXPECT_TRUE(restarted.IsIntialized(dev, keys[3]));
}

// A restore replaces the file under the handle: the keys known are those of
// the file now live, as after a restart.
TEST_F(ManagerTest, HandleReplacementReloadsFromTheLiveFile) {
  const models::DeviceKey dev{"u1", "d1"};
  const std::string gone = Issued(dev), kept = Issued(dev);
  Manager m;
  ASSERT_TRUE(m.loadUid().has_value());
  EXPECT_FALSE(m.IsIntialized(dev, gone));
  EXPECT_TRUE(m.IsIntialized(dev, gone));
  {
    // Closing, removing the file with its -wal and -shm companions, and reopening all happen
    // inside db::Exclusive(), so the manager sees a single replaced handle.
    db::ExclusiveSection gate = db::Exclusive();
    ASSERT_TRUE(db::CloseDB().has_value());
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(std::filesystem::path(dir_) / (std::string(db::kDBFileName) + suffix));
    }
    ASSERT_TRUE(db::InitDB(dir_).has_value());
  }
  {
    // The row for kept exists only in the new file and is written directly, never through m.
    auto lease = db::DB();
    ASSERT_TRUE(lease.has_value());
    models::UserInfo row;
    row.DeviceKey = dev.Key();
    row.TimeKey = kept;
    row.Inited = true;
    ASSERT_TRUE((*lease)->Create(row).has_value());
  }
  // On this call m finds a handle generation it has not loaded and rebuilds its memory from the
  // live file. That is how kept becomes known although m never saw it.
  EXPECT_TRUE(m.IsIntialized(dev, kept)) << "known from the restored file";
  // gone was known before the replacement, but its row went with the old file. It is treated as a
  // first sight and written again, so Rows(gone) becomes 1.
  EXPECT_FALSE(m.IsIntialized(dev, gone)) << "its row went with the old file: a cover exchange";
  EXPECT_EQ(Rows(gone), 1);
  EXPECT_TRUE(m.IsIntialized(dev, gone));
}

// The known keys are read from the database the manager was given.
TEST(UserManagerDatabase, LoadsFromTheGivenDatabase) {
  int calls = 0;
  // The Manager reads through this callback instead of db::DB. The callback fails every time, so
  // loadUid must return its message unchanged after exactly one call and leave nothing known.
  Manager m([&]() -> Result<db::Lease> {
    ++calls;
    return Fail("database down");
  });
  auto st = m.loadUid();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "database down");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(m.KnownCount(), 0u);
}

}  // namespace
}  // namespace taskwren::user
