// The sync exchange of the running service: real HTTP, the time-key cookie
// kept and sent back like a client does, and rows written into its database
// file by another writer (the sqlite3 tool; WAL lets it write while the
// server runs).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/harness.h"

namespace taskwren::e2e {
namespace {

// A small JSON reader for the answers ------------------------------------

struct J {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool b = false;
  std::string text;  // a string's value, a number's literal
  std::vector<J> items;
  std::vector<std::pair<std::string, J>> members;

  const J& operator[](const std::string& key) const {
    static const J null;
    for (const auto& [k, v] : members)
      if (k == key) return v;
    return null;
  }
  bool Has(const std::string& key) const {
    for (const auto& [k, v] : members)
      if (k == key) return true;
    return false;
  }
  int64_t Int() const { return std::stoll(text); }
};

class Reader {
 public:
  explicit Reader(const std::string& s) : s_(s) {}
  J Parse() {
    J v = Value();
    Space();
    if (i_ != s_.size()) throw std::runtime_error("trailing text");
    return v;
  }

 private:
  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  void Expect(char c) {
    Space();
    if (i_ >= s_.size() || s_[i_] != c) throw std::runtime_error(std::string("expected ") + c);
    ++i_;
  }
  bool Peek(char c) {
    Space();
    return i_ < s_.size() && s_[i_] == c;
  }
  J Value() {
    Space();
    if (i_ >= s_.size()) throw std::runtime_error("unexpected end");
    J v;
    char c = s_[i_];
    if (c == '{') {
      v.kind = J::kObject;
      ++i_;
      if (Peek('}')) return ++i_, v;
      do {
        Space();
        std::string k = String();
        Expect(':');
        v.members.emplace_back(std::move(k), Value());
      } while (Peek(',') && ++i_);
      Expect('}');
    } else if (c == '[') {
      v.kind = J::kArray;
      ++i_;
      if (Peek(']')) return ++i_, v;
      do v.items.push_back(Value());
      while (Peek(',') && ++i_);
      Expect(']');
    } else if (c == '"') {
      v.kind = J::kString;
      v.text = String();
    } else if (s_.compare(i_, 4, "true") == 0 || s_.compare(i_, 5, "false") == 0) {
      v.kind = J::kBool;
      v.b = s_[i_] == 't';
      i_ += v.b ? 4 : 5;
    } else if (s_.compare(i_, 4, "null") == 0) {
      i_ += 4;
    } else {
      v.kind = J::kNumber;
      size_t start = i_;
      while (i_ < s_.size() && std::string_view("+-.eE0123456789").find(s_[i_]) != std::string_view::npos) ++i_;
      v.text = s_.substr(start, i_ - start);
      if (v.text.empty()) throw std::runtime_error("bad value");
    }
    return v;
  }
  std::string String() {
    if (s_[i_] != '"') throw std::runtime_error("expected string");
    ++i_;
    std::string out;
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      char e = s_[i_++];
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'u': {
          unsigned cp = std::stoul(s_.substr(i_, 4), nullptr, 16);
          i_ += 4;
          if (cp < 0x80) {
            out.push_back(char(cp));
          } else if (cp < 0x800) {
            out.push_back(char(0xC0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3F)));
          } else {
            out.push_back(char(0xE0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
          }
          break;
        }
        default: out.push_back(e);
      }
    }
    Expect('"');
    return out;
  }
  const std::string& s_;
  size_t i_ = 0;
};

J ParseJSON(const std::string& text) { return Reader(text).Parse(); }

// Times and SQL ------------------------------------------------------------

// The server runs at +08:00 (Asia/Shanghai, no daylight saving).
std::string TimeAt8(const timespec& ts, char sep) {
  std::time_t t = ts.tv_sec + 8 * 3600;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  out[10] = sep;
  if (ts.tv_nsec != 0) {
    std::snprintf(buf, sizeof buf, ".%09ld", ts.tv_nsec);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out + "+08:00";
}
timespec NowTs() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}
std::string NowRFC3339() { return TimeAt8(NowTs(), 'T'); }
// The server's database time text for now.
std::string NowDBTime() { return TimeAt8(NowTs(), ' '); }
// RFC 3339 at +08:00 to the database text (and back: the same shape).
std::string ToDB(std::string rfc) {
  if (rfc.size() > 10) rfc[10] = ' ';
  return rfc;
}

// A mission row of another writer, stamped with the server clock now.
std::string ForeignMissionSQL(const std::string& id, const std::string& user, const std::string& title) {
  const std::string now = NowDBTime();
  return "INSERT INTO missions (mission_id, user_id, mission_title, modify_at, created_at, updated_at) VALUES ('" +
         id + "', '" + user + "', '" + title + "', '" + now + "', '" + now + "', '" + now + "');";
}
// The same while the server may be writing: the stamp is taken once the
// write lock is held (so it cannot precede a commit by a busy wait), and
// rounded up to the next millisecond (SQLite's clock has no finer digits).
std::string LockedForeignMissionSQL(const std::string& id, const std::string& user, const std::string& title) {
  return "PRAGMA synchronous = OFF; BEGIN IMMEDIATE; "
         "INSERT INTO missions (mission_id, user_id, mission_title, modify_at, created_at, updated_at) SELECT '" +
         id + "', '" + user + "', '" + title +
         "', t, t, t FROM (SELECT strftime('%Y-%m-%d %H:%M:%f', 'now', '+8 hours', '+0.001 seconds') || '+08:00' AS t); "
         "COMMIT;";
}

// A client ---------------------------------------------------------------

struct Mission {
  std::string id, title;
  std::string modify_at = NowRFC3339();
};
struct Item {
  std::string id, parent;
  int64_t num = 0;
  std::string type = "NOT_DONE";
};

std::string MissionJSON(const Mission& m) {
  return R"({"missionId":")" + m.id + R"(","missionTitle":")" + m.title + R"(","modifyAt":")" + m.modify_at + R"("})";
}
std::string ItemJSON(const Item& it) {
  return R"({"id":")" + it.id + R"(","parent":")" + it.parent + R"(","deleted":false,"num":)" +
         std::to_string(it.num) + R"(,"itemType":")" + it.type + R"("})";
}

struct Answer {
  int status = 0;
  std::string body;
  bool cover = false;
  std::string sync_at;
  std::map<std::string, J> missions;  // "update" by id
  std::map<std::string, J> items;     // "orderInfo"."order" by id
  std::string order_modify_at;
  std::set<std::string> MissionIds() const {
    std::set<std::string> out;
    for (const auto& [id, m] : missions) out.insert(id);
    return out;
  }
  std::set<std::string> ItemIds() const {
    std::set<std::string> out;
    for (const auto& [id, m] : items) out.insert(id);
    return out;
  }
};

// One device of a user: its time-key cookie, its last "syncAt" and its copy
// of the user's data.
struct Device {
  std::string user, device;
  std::string cookie = {};   // as the server set it
  std::string sync_at = {};  // "" before the first answer
  std::map<std::string, J> missions = {};
  std::map<std::string, J> items = {};

  Answer Sync(int port, const std::vector<Mission>& changed, const std::vector<Item>* tree = nullptr,
              const std::string& tree_modify_at = "", bool ask_cover = false, const std::string& raw_body = "") {
    std::string body = raw_body;
    if (body.empty()) {
      body = R"({"diff":{"update":[)";
      for (size_t i = 0; i < changed.size(); ++i) body += (i ? "," : "") + MissionJSON(changed[i]);
      body += "]";
      if (tree != nullptr) {
        body += R"(,"orderInfo":{"order":[)";
        for (size_t i = 0; i < tree->size(); ++i) body += (i ? "," : "") + ItemJSON((*tree)[i]);
        body += R"(],"modifyAt":")" + (tree_modify_at.empty() ? NowRFC3339() : tree_modify_at) + R"("})";
      }
      body += "}";
      if (!sync_at.empty()) body += R"(,"syncAt":")" + sync_at + R"(")";
      if (ask_cover) body += R"(,"cover":true)";
      body += "}";
    }
    Request req{"POST", "/sync", {{"X-Zt-User-Id", user}, {"X-Zt-Device-Id", device}}, body};
    req.headers.push_back({"Content-Type", "application/json"});
    if (!cookie.empty()) req.headers.push_back({"Cookie", "timeKey=" + cookie});
    Response r = Send(port, req, std::chrono::seconds(120));
    for (const std::string& set : r.HeaderValues("Set-Cookie")) {
      if (set.rfind("timeKey=", 0) == 0) cookie = set.substr(8, set.find(';') - 8);
    }
    Answer a;
    a.status = r.status;
    a.body = r.body;
    if (r.status != 200) return a;
    J j = ParseJSON(r.body);
    a.cover = j["cover"].b;
    a.sync_at = j["syncAt"].text;
    for (const J& m : j["diff"]["update"].items) a.missions[m["missionId"].text] = m;
    for (const J& it : j["diff"]["orderInfo"]["order"].items) a.items[it["id"].text] = it;
    a.order_modify_at = j["diff"]["orderInfo"]["modifyAt"].text;
    // The client keeps what it got, a cover answer replacing everything.
    if (a.cover) {
      missions.clear();
      items.clear();
    }
    for (const auto& [id, m] : a.missions) missions[id] = m;
    for (const auto& [id, it] : a.items) items[id] = it;
    sync_at = a.sync_at;
    return a;
  }
  // Exchanges until the service knows the key (two cover answers for a new
  // device: one issues the key, the next is the first under it).
  int SyncUntilKnown(int port) {
    int covers = 0;
    for (int i = 0; i < 4; ++i) {
      Answer a = Sync(port, {});
      EXPECT_EQ(a.status, 200) << a.body;
      if (!a.cover) break;
      ++covers;
    }
    return covers;
  }
};

std::map<std::string, std::string> Titles(const std::map<std::string, J>& missions) {
  std::map<std::string, std::string> out;
  for (const auto& [id, m] : missions) out[id] = m["missionTitle"].text;
  return out;
}

class SyncE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.env = {{"TZ", "Asia/Shanghai"}};
    server_ = std::make_unique<Server>(o);
    ASSERT_TRUE(server_->WaitReady()) << server_->Stderr();
    db_ = server_->dbpath() + "taskwren.db";
  }
  int port() const { return server_->port(); }

  std::unique_ptr<Server> server_;
  std::string db_;
};

TEST_F(SyncE2E, TrailingSlashRedirectsAndBadBodyIs400) {
  Response r = Send(port(), Request{"POST", "/sync/", {{"X-Zt-User-Id", "u1"}, {"X-Zt-Device-Id", "d1"}}, "{}"});
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.Header("Location"), "/sync");
  Device d{"u1", "d1"};
  Answer bad = d.Sync(port(), {}, nullptr, "", false, "{not json");
  EXPECT_EQ(bad.status, 400);
}

// (1) A new device gets the user's whole live data with "cover": true, and
// only the changes once the service knows its key.
TEST_F(SyncE2E, NewDeviceGetsCoverThenChanges) {
  Device d1{"u1", "d1"};
  std::vector<Item> tree = {{"m1", "", 3}, {"m2", "", 2}, {"m3", "", 1}};
  Answer first = d1.Sync(port(), {{"m1", "one"}, {"m2", "two"}, {"m3", "three"}}, &tree);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_TRUE(first.cover);
  EXPECT_EQ(first.MissionIds(), (std::set<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(d1.SyncUntilKnown(port()), 1);  // the first exchange under the issued key

  // Not live, or not the user's: never sent.
  Sqlite(db_, "UPDATE missions SET deleted_at = '" + NowDBTime() + "' WHERE mission_id = 'm3';" +
                  "UPDATE order_items SET deleted_at = '" + NowDBTime() + "' WHERE id = 'm3';");
  Device other{"u2", "d1"};
  ASSERT_EQ(other.Sync(port(), {{"x1", "theirs"}}).status, 200);

  Device d2{"u1", "d2"};
  d2.sync_at = d1.sync_at;  // a stale "syncAt" is ignored in a cover exchange
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Answer a = d2.Sync(port(), {});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(a.cover);
    EXPECT_EQ(a.MissionIds(), (std::set<std::string>{"m1", "m2"}));
    EXPECT_EQ(a.ItemIds(), (std::set<std::string>{"m1", "m2"}));
    EXPECT_EQ(Titles(a.missions)["m1"], "one");
  }

  // Known key: only what changed since.
  Answer quiet = d2.Sync(port(), {});
  ASSERT_EQ(quiet.status, 200);
  EXPECT_FALSE(quiet.cover);
  EXPECT_TRUE(quiet.missions.empty());
  EXPECT_TRUE(quiet.items.empty());
  EXPECT_EQ(quiet.order_modify_at, "0001-01-01T00:00:00Z");

  ASSERT_EQ(d1.Sync(port(), {{"m1", "one, edited"}}).status, 200);
  Answer changed = d2.Sync(port(), {});
  EXPECT_FALSE(changed.cover);
  EXPECT_EQ(changed.MissionIds(), (std::set<std::string>{"m1"}));
  EXPECT_EQ(Titles(changed.missions)["m1"], "one, edited");

  // Asked for: everything again.
  Answer asked = d2.Sync(port(), {}, nullptr, "", /*ask_cover=*/true);
  EXPECT_TRUE(asked.cover);
  EXPECT_EQ(asked.MissionIds(), (std::set<std::string>{"m1", "m2"}));
  EXPECT_EQ(asked.ItemIds(), (std::set<std::string>{"m1", "m2"}));
}

// The zero time a client sends is the zero time it gets back, whatever the
// server's zone (Asia/Shanghai here, whose year-1 offset is +08:05:43).
TEST_F(SyncE2E, ZeroModifyAtStaysTheZeroTime) {
  Device d{"u1", "d1"};
  Answer first = d.Sync(port(), {{"z1", "zero", "0001-01-01T00:00:00Z"}});
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(first.missions.count("z1"), 1u) << first.body;
  EXPECT_EQ(first.missions["z1"]["modifyAt"].text, "0001-01-01T00:00:00Z");
  EXPECT_EQ(Sqlite(db_, "SELECT modify_at FROM missions WHERE mission_id = 'z1';"), "0001-01-01 00:00:00+00:00\n");

  // A row an older build wrote in the server's zone reads back the same way.
  Sqlite(db_, "UPDATE missions SET modify_at = '0001-01-01 08:05:00+08:05' WHERE mission_id = 'z1';");
  Device other{"u1", "d2"};
  Answer cover = other.Sync(port(), {});
  ASSERT_EQ(cover.status, 200) << cover.body;
  EXPECT_EQ(cover.missions["z1"]["modifyAt"].text, "0001-01-01T00:00:00Z");
}

// A time no stored row could hold (a five-digit year in some zone) refuses
// the whole body before anything is written; the last storable day passes.
TEST_F(SyncE2E, UnstorableTimesRefuseTheBodyBeforeAnythingIsWritten) {
  Device d{"u1", "d1"};
  Answer late = d.Sync(port(), {{"ok", "fine"}, {"t1", "late", "9999-12-31T23:00:00Z"}});
  EXPECT_EQ(late.status, 400) << late.body;
  EXPECT_EQ(late.body, "{}");
  EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM missions;"), "0\n");

  Answer edge = d.Sync(port(), {{"t1", "edge", "9999-12-30T23:59:59Z"}});
  ASSERT_EQ(edge.status, 200) << edge.body;
  ASSERT_EQ(edge.missions.count("t1"), 1u) << edge.body;
  // Stored and read back in the server's zone (Asia/Shanghai).
  EXPECT_EQ(edge.missions["t1"]["modifyAt"].text, "9999-12-31T07:59:59+08:00");
}

// (2) Two devices edit offline in turn and end with the same data as the
// service.
TEST_F(SyncE2E, TwoDevicesConverge) {
  Device a{"u1", "da"}, b{"u1", "db"};
  std::vector<Item> tree = {{"m1", "", 2}, {"m2", "", 1}};
  ASSERT_EQ(a.Sync(port(), {{"m1", "one"}, {"m2", "two"}}, &tree).status, 200);
  a.SyncUntilKnown(port());
  b.SyncUntilKnown(port());
  ASSERT_EQ(Titles(b.missions), (std::map<std::string, std::string>{{"m1", "one"}, {"m2", "two"}}));

  // Offline: a retitles m1 and adds m3 under m1; b retitles m2, then m1.
  Mission a_m1{"m1", "one by a"};
  Mission a_m3{"m3", "three"};
  std::vector<Item> a_tree = {{"m1", "", 2}, {"m2", "", 1}, {"m3", "m1", 1}};
  const std::string a_tree_at = NowRFC3339();
  Mission b_m2{"m2", "two by b"};
  Mission b_m1{"m1", "one by b"};

  // a syncs first: its rows are newer on the server than b's offline m1
  // edit, which therefore loses; b's m2 edit has no rival and wins.
  ASSERT_EQ(a.Sync(port(), {a_m1, a_m3}, &a_tree, a_tree_at).status, 200);
  Answer bs = b.Sync(port(), {b_m2, b_m1});
  ASSERT_EQ(bs.status, 200);
  EXPECT_EQ(Titles(bs.missions)["m1"], "one by a");  // the server's version goes back
  ASSERT_EQ(a.Sync(port(), {}).status, 200);
  ASSERT_EQ(b.Sync(port(), {}).status, 200);

  const std::map<std::string, std::string> want = {{"m1", "one by a"}, {"m2", "two by b"}, {"m3", "three"}};
  EXPECT_EQ(Titles(a.missions), want);
  EXPECT_EQ(Titles(b.missions), want);
  EXPECT_EQ(Sqlite(db_, "SELECT mission_id || '=' || mission_title FROM missions WHERE user_id = 'u1' ORDER BY 1;"),
            "m1=one by a\nm2=two by b\nm3=three\n");
  ASSERT_EQ(b.items.size(), 3u);
  EXPECT_EQ(b.items["m3"]["parent"].text, "m1");
  for (const auto& [id, it] : b.items) {
    EXPECT_EQ(it["num"].text, a.items[id]["num"].text) << id;
    EXPECT_EQ(it["parent"].text, a.items[id]["parent"].text) << id;
  }
}

// (3) Another user's ids leave that user's rows as they were.
TEST_F(SyncE2E, ForeignIdsLeaveTheOwnersRowsAlone) {
  Device owner{"ua", "d1"};
  std::vector<Item> tree = {{"shared", "", 1}};
  ASSERT_EQ(owner.Sync(port(), {{"shared", "mine"}}, &tree).status, 200);
  owner.SyncUntilKnown(port());
  const std::string row_sql =
      "SELECT user_id, mission_title, updated_at, ifnull(completed_at, '-') FROM missions WHERE mission_id = 'shared';"
      "SELECT user_id, item_type, num, updated_at FROM order_items WHERE id = 'shared';";
  const std::string before = Sqlite(db_, row_sql);

  Device intruder{"ub", "d1"};
  std::vector<Item> their_tree = {{"shared", "", 9, "DONE"}};
  Answer a = intruder.Sync(port(), {{"shared", "taken", "2100-01-01T00:00:00+08:00"}}, &their_tree,
                           "2100-01-01T00:00:00+08:00");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(a.missions.count("shared"));
  EXPECT_FALSE(a.items.count("shared"));
  EXPECT_EQ(Sqlite(db_, row_sql), before);
  EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM missions WHERE user_id = 'ub';"), "0\n");

  Answer mine = owner.Sync(port(), {});
  EXPECT_TRUE(mine.missions.empty());
  EXPECT_TRUE(mine.items.empty());
}

// (4) A parent marked done takes its children along, siblings are
// renumbered and completion times are stamped; reopening clears them.
TEST_F(SyncE2E, DoneParentTakesChildrenAndStampsCompletion) {
  Device d{"u1", "d1"};
  std::vector<Item> tree = {{"s1", "", 5}, {"p", "", 3}, {"s2", "", 1}, {"c1", "p", 2}, {"c2", "p", 1}};
  Answer first = d.Sync(port(), {{"s1", "s1"}, {"p", "p"}, {"s2", "s2"}, {"c1", "c1"}, {"c2", "c2"}}, &tree);
  ASSERT_EQ(first.status, 200) << first.body;
  std::map<std::string, std::string> nums;
  for (const auto& [id, it] : first.items) nums[id] = it["num"].text;
  EXPECT_EQ(nums, (std::map<std::string, std::string>{
                      {"s1", "3000000"}, {"p", "2000000"}, {"s2", "1000000"}, {"c1", "2000000"}, {"c2", "1000000"}}));
  d.SyncUntilKnown(port());

  // p done and moved to the top.
  std::vector<Item> done = {{"s1", "", 3000000}, {"p", "", 9000000, "DONE"}, {"s2", "", 1000000},
                            {"c1", "p", 2000000}, {"c2", "p", 1000000}};
  Answer a = d.Sync(port(), {}, &done);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.items["c1"]["itemType"].text, "DONE");
  EXPECT_EQ(a.items["c2"]["itemType"].text, "DONE");
  EXPECT_EQ(a.items["p"]["num"].text, "3000000");
  EXPECT_EQ(a.items["s1"]["num"].text, "2000000");
  EXPECT_EQ(a.MissionIds(), (std::set<std::string>{"p", "c1", "c2"}));
  for (const char* id : {"p", "c1", "c2"}) {
    ASSERT_TRUE(a.missions[id].Has("completedAt")) << id;
    EXPECT_EQ(Sqlite(db_, std::string("SELECT completed_at FROM missions WHERE mission_id = '") + id + "';"),
              ToDB(a.missions[id]["completedAt"].text) + "\n");
  }
  EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM missions WHERE completed_at IS NOT NULL;"), "3\n");

  // Reopened: the completion times go, and the answer says so.
  std::vector<Item> reopened = {{"p", "", 3000000}, {"s1", "", 2000000}, {"s2", "", 1000000},
                                {"c1", "p", 2000000}, {"c2", "p", 1000000}};
  Answer b = d.Sync(port(), {}, &reopened);
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(b.MissionIds(), (std::set<std::string>{"p", "c1", "c2"}));
  for (const auto& [id, m] : b.missions) EXPECT_FALSE(m.Has("completedAt")) << id;
  EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM missions WHERE completed_at IS NOT NULL;"), "0\n");
}

// The span of one exchange on the server's clock: from its first stamped
// write to its "syncAt".
struct Span {
  std::string from, to;  // database time texts, comparable as text
};
Span SpanOf(const std::string& db, const std::string& user, const std::string& prefix, const Answer& a) {
  const std::string n = std::to_string(prefix.size());
  std::string first = Sqlite(db, "SELECT min(t) FROM (SELECT min(updated_at) AS t FROM missions WHERE user_id = '" +
                                     user + "' AND substr(mission_id, 1, " + n + ") = '" + prefix +
                                     "' UNION ALL SELECT min(updated_at) FROM order_items WHERE user_id = '" + user +
                                     "' AND substr(id, 1, " + n + ") = '" + prefix + "');");
  if (!first.empty()) first.pop_back();
  return {first, ToDB(a.sync_at)};
}
bool Overlap(const Span& a, const Span& b) { return a.from < b.to && b.from < a.to; }

std::vector<Mission> Batch(const std::string& prefix, int n) {
  std::vector<Mission> out;
  for (int i = 0; i < n; ++i) out.push_back({prefix + std::to_string(i), "t" + std::to_string(i)});
  return out;
}
std::vector<Item> Tree(const std::string& prefix, int n) {
  std::vector<Item> out;
  for (int i = 0; i < n; ++i) out.push_back({prefix + std::to_string(i), "", n - i});
  return out;
}

// (5) One user's exchanges are served one after the other: each answer
// holds exactly the batches of the exchanges before it and its own, and
// their spans on the server clock never overlap.
TEST_F(SyncE2E, OneUsersExchangesRunOneAfterTheOther) {
  constexpr int kDevices = 6, kRows = 150;
  std::vector<Device> devices;
  for (int i = 0; i < kDevices; ++i) devices.push_back({"u1", "d" + std::to_string(i)});
  std::vector<Answer> answers(kDevices);
  std::vector<std::thread> threads;
  for (int i = 0; i < kDevices; ++i) {
    threads.emplace_back([&, i] {
      const std::string prefix = "b" + std::to_string(i) + "_";
      auto tree = Tree(prefix, kRows);
      answers[i] = devices[i].Sync(port(), Batch(prefix, kRows), &tree);
    });
  }
  for (auto& t : threads) t.join();

  std::vector<int> order(kDevices);
  for (int i = 0; i < kDevices; ++i) {
    ASSERT_EQ(answers[i].status, 200) << answers[i].body;
    order[i] = i;
  }
  std::sort(order.begin(), order.end(),
            [&](int x, int y) { return answers[x].missions.size() < answers[y].missions.size(); });
  std::set<std::string> before_missions, before_items;
  for (int k = 0; k < kDevices; ++k) {
    const int i = order[k];
    SCOPED_TRACE("exchange " + std::to_string(k) + " of device " + std::to_string(i));
    std::set<std::string> want_missions = before_missions, want_items = before_items;
    for (const Mission& m : Batch("b" + std::to_string(i) + "_", kRows)) {
      want_missions.insert(m.id);
      want_items.insert(m.id);
    }
    EXPECT_EQ(answers[i].MissionIds(), want_missions);
    EXPECT_EQ(answers[i].ItemIds(), want_items);
    before_missions = std::move(want_missions);
    before_items = std::move(want_items);
  }
  for (int i = 0; i < kDevices; ++i)
    for (int j = i + 1; j < kDevices; ++j)
      EXPECT_FALSE(Overlap(SpanOf(db_, "u1", "b" + std::to_string(i) + "_", answers[i]),
                           SpanOf(db_, "u1", "b" + std::to_string(j) + "_", answers[j])))
          << i << " and " << j;
}

// (5) Two users' exchanges run at the same time: their spans on the server
// clock overlap (tried a few rounds, since two requests sent at once need
// not arrive at once).
TEST_F(SyncE2E, TwoUsersExchangesRunInParallel) {
  constexpr int kRows = 2000;
  bool overlapped = false;
  for (int round = 0; round < 6 && !overlapped; ++round) {
    const std::string r = "r" + std::to_string(round) + "_";
    Device a{"ua", "d1"}, b{"ub", "d1"};
    Answer aa, ba;
    auto tree_a = Tree(r + "a", kRows), tree_b = Tree(r + "b", kRows);
    auto batch_a = Batch(r + "a", kRows), batch_b = Batch(r + "b", kRows);
    std::thread ta([&] { aa = a.Sync(port(), batch_a, &tree_a); });
    std::thread tb([&] { ba = b.Sync(port(), batch_b, &tree_b); });
    ta.join();
    tb.join();
    ASSERT_EQ(aa.status, 200) << aa.body;
    ASSERT_EQ(ba.status, 200) << ba.body;
    EXPECT_EQ(aa.missions.size(), static_cast<size_t>(kRows * (round + 1)));  // cover: all of ua's
    overlapped = Overlap(SpanOf(db_, "ua", r + "a", aa), SpanOf(db_, "ub", r + "b", ba));
  }
  EXPECT_TRUE(overlapped) << "two users' exchanges never overlapped";
}

// (6) A row that another writer stamps during or after an exchange reaches
// the client with that answer or the next one; none is lost.
TEST_F(SyncE2E, RowsOfAnotherWriterReachTheNextExchange) {
  Device d{"u1", "d1"};
  ASSERT_EQ(d.Sync(port(), {{"own", "own"}}).status, 200);
  d.SyncUntilKnown(port());

  Sqlite(db_, ForeignMissionSQL("after", "u1", "written between exchanges"));
  Answer next = d.Sync(port(), {});
  ASSERT_EQ(next.status, 200);
  EXPECT_EQ(next.MissionIds(), (std::set<std::string>{"after"}));

  // Written while a large exchange is in flight.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string id = "during" + std::to_string(round);
    const std::string prefix = "big" + std::to_string(round) + "_";
    auto batch = Batch(prefix, 3000);
    auto tree = Tree(prefix, 3000);
    Answer big;
    std::thread t([&] { big = d.Sync(port(), batch, &tree); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 10 * round));
    Sqlite(db_, LockedForeignMissionSQL(id, "u1", "written during an exchange"));
    t.join();
    ASSERT_EQ(big.status, 200) << big.body;
    Answer after = d.Sync(port(), {});
    ASSERT_EQ(after.status, 200);
    EXPECT_TRUE(big.missions.count(id) + after.missions.count(id) >= 1) << "lost " << id;
    EXPECT_EQ(after.missions.count(prefix + "0"), 0u);  // the client's own rows come once
    EXPECT_TRUE(d.missions.count(id));
  }
}

// (7) One user's very large exchange neither takes long nor fails other
// users: while a flat tree of 100,000 items is merged, another user's small
// exchanges keep answering 200 (writers wait their turn in the process, not
// in SQLite's busy handler, which gave up after five seconds).
// A first sync larger than the server's general body limit is served; one
// past the sync's own limit is refused before it is read.
TEST_F(SyncE2E, ABodyBeyondTheGeneralLimitIsServedUpToTheSyncsOwn) {
  constexpr size_t kGeneral = size_t{32} << 20, kSync = size_t{128} << 20;
  Device d{"heavy", "d1"};
  // Padding in a key the exchange does not know takes the body past the
  // general limit; the mission in it must still be merged.
  const std::string head = R"({"diff":{"update":[)" + MissionJSON({"heavy_1", "beyond the default"}) + R"(]},"pad":")";
  const std::string tail = R"("})";
  const std::string body = head + std::string(kGeneral + 1 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(body.size(), kGeneral + 1);
  Answer a = d.Sync(port(), {}, nullptr, "", false, body);
  ASSERT_EQ(a.status, 200) << a.body.substr(0, 300);
  EXPECT_EQ(Titles(a.missions), (std::map<std::string, std::string>{{"heavy_1", "beyond the default"}}));

  Request over{"POST", "/sync", {{"X-Zt-User-Id", "heavy"}, {"X-Zt-Device-Id", "d1"}}, ""};
  over.headers.push_back({"Content-Type", "application/json"});
  over.headers.push_back({"Content-Length", std::to_string(kSync + 1)});
  over.headers.push_back({"Expect", "100-continue"});
  EXPECT_EQ(Send(port(), over).status, 413);
}

TEST_F(SyncE2E, ALargeExchangeLeavesOtherUsersAnswering) {
  constexpr int kItems = 100000;
  Device big{"big", "d1"}, small{"small", "d1"};
  ASSERT_EQ(small.SyncUntilKnown(port()), 2);
  const std::vector<Item> tree = Tree("flat", kItems);
  std::atomic<bool> done{false};
  Answer big_answer;
  auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration took{};
  std::thread uploader([&] {
    big_answer = big.Sync(port(), {}, &tree);
    took = std::chrono::steady_clock::now() - started;
    done = true;
  });
  int exchanges = 0, during = 0;
  std::vector<std::string> failures;
  std::vector<Item> small_tree;
  for (int i = 0; !done || exchanges < 3; ++i) {
    const std::string id = "s" + std::to_string(i);
    small_tree.push_back({id, "", i + 1});
    const bool before_end = !done;
    Answer a = small.Sync(port(), {{id, "small " + std::to_string(i)}}, &small_tree);
    ++exchanges;
    if (before_end && !done) ++during;
    if (a.status != 200) failures.push_back(std::to_string(a.status) + " " + a.body.substr(0, 200));
    else EXPECT_EQ(a.missions.count(id), 1u) << "exchange " << i;
  }
  uploader.join();
  ASSERT_EQ(big_answer.status, 200) << big_answer.body.substr(0, 300);
  EXPECT_EQ(big_answer.items.size(), static_cast<size_t>(kItems));
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << exchanges << " failed, first: " << failures.front();
  EXPECT_GT(during, 0) << "no small exchange ran beside the large one";
  std::printf("large exchange of %d items: %.0f ms; %d small exchanges beside it\n", kItems,
              std::chrono::duration<double, std::milli>(took).count(), during);
}

// Another process holding the file's write lock past the busy time-out
// (the sqlite3 shell inside a transaction): a small sync waits the
// time-out out and fails with the engine's busy error; once the shell lets
// go the next one goes through.
TEST_F(SyncE2E, AnotherProcessHoldingTheFileFailsASmallSyncAfterTheBusyTimeout) {
  Device d{"u1", "d1"};
  ASSERT_EQ(d.Sync(port(), {{"first", "first"}}).status, 200);
  const pid_t shell = ::fork();
  if (shell == 0) {
    ::execlp("sqlite3", "sqlite3", "-cmd", ".timeout 5000", db_.c_str(), "BEGIN IMMEDIATE;", ".shell sleep 7",
             "ROLLBACK;", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(shell, 0);
  // Until the shell holds the lock (a probe that does not wait fails).
  bool held = false;
  for (int i = 0; i < 200 && !held; ++i) {
    try {
      Sqlite(db_, "PRAGMA busy_timeout = 0; BEGIN IMMEDIATE; ROLLBACK;");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } catch (const std::runtime_error&) {
      held = true;
    }
  }
  // Without a time key, so that the merge is the exchange's only write.
  const std::string body = R"({"diff":{"update":[)" + MissionJSON({"blocked", "blocked"}) + "]}}";
  const auto t0 = std::chrono::steady_clock::now();
  Response blocked = Send(port(), Request{"POST", "/sync", {{"X-Zt-User-Id", "u1"}, {"X-Zt-Device-Id", "d2"}}, body});
  const auto took = std::chrono::steady_clock::now() - t0;
  int status = 0;
  ::waitpid(shell, &status, 0);
  ASSERT_TRUE(held) << "the shell never held the lock";
  EXPECT_EQ(blocked.status, 500);
  // The errors go out as the engine's codes: 5 is its "database is locked".
  EXPECT_NE(blocked.body.find(R"("Code":5,)"), std::string::npos) << blocked.body;
  EXPECT_GE(took, std::chrono::milliseconds(4500)) << "gave up before the busy time-out";
  Answer after = d.Sync(port(), {{"after", "after"}});
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.missions.count("after"), 1u);
}

// A restore puts back a file that has never seen the device's time key: the
// device gets a cover exchange, as it would after a restart, and so takes
// the restored data whole.
TEST_F(SyncE2E, RestoreForgetsTimeKeysTheRestoredFileLacks) {
  const std::vector<std::pair<std::string, std::string>> admin = {{"X-Zt-User-Id", "admin"},
                                                                   {"X-Zt-Device-Id", "a1"}};
  Response made = Send(port(), {"POST", "/manage/backup-db", admin, ""});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string backup = ParseJSON(made.body)["backup_file"].text;
  ASSERT_FALSE(backup.empty()) << made.body;

  Device d{"u1", "d1"};
  EXPECT_EQ(d.SyncUntilKnown(port()), 2);
  ASSERT_FALSE(d.Sync(port(), {{"m1", "after the backup"}}).cover);

  Response restored =
      Send(port(), {"POST", "/manage/restore-db", admin, R"({"backup_path":")" + backup + R"("})"});
  ASSERT_EQ(restored.status, 200) << restored.body;
  Answer after = d.Sync(port(), {});
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_TRUE(after.cover) << after.body;
  EXPECT_TRUE(after.missions.empty()) << after.body;
}

}  // namespace
}  // namespace taskwren::e2e
