/*
 * Checks how normalizeUpdateMissionsArgs reads items: alias precedence, priority words and
 * numbers, clear flags, the layering of item, batch and request zones, and the single-key readers.
 * One wraps a single item in an items list with no request zone and expects exactly one item back.
 */
#include "modules/mcpserver/update_args.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "libs/json/json.h"

namespace taskwren::mcpserver {
namespace {

boost::json::value Parse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  // Null on a parse failure, so the case fails on its own checks after the text is printed.
  return v.value_or(boost::json::value());
}

updateMissionsItemArgs One(std::string_view item) {
  const boost::json::value raw = Parse(std::string(R"({"items":[)") + std::string(item) + "]}");
  auto n = normalizeUpdateMissionsArgs(&raw);
  EXPECT_EQ(n.Items.size(), 1u) << item;
  return n.Items.empty() ? updateMissionsItemArgs{} : n.Items[0];
}

TEST(UpdateArgs, AliasesFirstNonBlankWins) {
  struct Case {
    std::string name, item;
    std::string title{}, content{}, end_time{}, parent{};
  };
  // 备注 comes first in the text but notes is earlier in the alias list, and the null 内容 is skipped,
  // so the content is a; likewise due beats 截止时间 and parent_mission_id beats 父任务.
  const std::vector<Case> cases = {
      {"name stands for a missing title", R"({"name":" n "})", "n"},
      {"name stands for a blank title", R"({"title":"  ","name":"n"})", "n"},
      {"title wins over name", R"({"name":"n","title":"t"})", "t"},
      {"Chinese title", R"({"任务名":"买菜"})", "买菜"},
      {"title from a number", R"({"标题":42})", "42"},
      {"content aliases in order", R"({"备注":"b","notes":"a","内容":null})", "", "a"},
      {"description", R"({"description":"d","详情":"x"})", "", "d"},
      {"deadline aliases", R"({"due":"2026-03-01","截止时间":"2026-04-01"})", "", "", "2026-03-01"},
      {"start_time is no deadline", R"({"start_time":"2026-03-01"})", "", "", ""},
      {"parent aliases", R"({"父任务":"p2","parent_mission_id":"p1"})", "", "", "", "p1"},
  };
  for (const Case& c : cases) {
    updateMissionsItemArgs got = One(c.item);
    EXPECT_EQ(got.Title, c.title) << c.name;
    EXPECT_EQ(got.Content, c.content) << c.name;
    EXPECT_EQ(got.EndTime, c.end_time) << c.name;
    EXPECT_EQ(got.ParentID, c.parent) << c.name;
  }
}

TEST(UpdateArgs, PriorityWordsAndNumbers) {
  struct Case {
    std::string item;
    int64_t want;
  };
  // priority is earlier in the key list than 重要程度, giving 3 rather than 1; a null priority is
  // skipped so 紧急程度 decides; 2.9 reads as 2.
  const std::vector<Case> cases = {
      {R"({"priority":"高"})", 1},
      {R"({"priority":" Medium "})", 2},
      {R"({"priority":"abc","urgency":"low"})", 3},
      {R"({"priority_id":7})", 7},
      {R"({"priority_id":"2"})", 2},
      {R"({"priority_id":2.9})", 2},
      {R"({"优先级":"无优先级"})", 4},
      {R"({"importance":"No Priority"})", 4},
      {R"({"重要程度":"最高","priority":"低"})", 3},
      {R"({"priority":"abc"})", 0},
      {R"({"priority":null,"紧急程度":"urgent"})", 1},
      {R"({})", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(One(c.item).PriorityID, c.want) << c.item;
}

TEST(UpdateArgs, ClearFlags) {
  struct Case {
    std::string item;
    bool content, deadline, repeat, priority, parent;
  };
  // Truthy covers "yes", "TRUE", 1, "1" and true; 0, "no", false and "0" read as false.
  const std::vector<Case> cases = {
      {R"({"move_to_root":"yes"})", false, false, false, false, true},
      {R"({"clear_deadline":0,"remove_deadline":"no"})", false, false, false, false, false},
      {R"({"unset_deadline":"TRUE"})", false, true, false, false, false},
      {R"({"remove_description":1,"unset_repeat":true,"remove_priority":"1"})", true, false, true, true, false},
      {R"({"to_root":false,"clear_parent":"0"})", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    updateMissionsItemArgs got = One(c.item);
    EXPECT_EQ(got.ClearContent, c.content) << c.item;
    EXPECT_EQ(got.ClearDeadline, c.deadline) << c.item;
    EXPECT_EQ(got.ClearRepeat, c.repeat) << c.item;
    EXPECT_EQ(got.ClearPriority, c.priority) << c.item;
    EXPECT_EQ(got.ClearParent, c.parent) << c.item;
  }
}

TEST(UpdateArgs, BatchZonesAndItems) {
  // The string element "x" is dropped, leaving two items. The first keeps its own zone; the second
  // takes the batch zone although a request zone is passed. Text fields are trimmed and the
  // non-object content block 3 is dropped.
  const boost::json::value raw = Parse(
      R"({"timezone":"Europe/Berlin","_request_timezone":"UTC","items":["x",{"mission_id":" m1 ","timezone":"Asia/Tokyo"},)"
      R"({"keyword":" 周报 ","status":" done ","image_mode":"replace_all","repeat_rule":" {} ",)"
      R"("content_blocks":[{"type":"text","text":"a"},3]}]})");
  auto n = normalizeUpdateMissionsArgs(&raw, "Asia/Shanghai");
  EXPECT_EQ(n.Timezone, "Europe/Berlin");
  ASSERT_EQ(n.Items.size(), 2u);
  EXPECT_EQ(n.Items[0].MissionID, "m1");
  EXPECT_EQ(n.Items[0].RequestTimezone, "Asia/Tokyo");
  EXPECT_EQ(n.Items[1].Keyword, "周报");
  EXPECT_EQ(n.Items[1].Status, "done");
  EXPECT_EQ(n.Items[1].ImageMode, "replace_all");
  EXPECT_EQ(n.Items[1].RepeatRule, "{}");
  EXPECT_EQ(n.Items[1].ContentBlocks.size(), 1u);
  EXPECT_EQ(n.Items[1].RequestTimezone, "Europe/Berlin");

  // Without a batch zone the _request_timezone key is used when no request zone is passed, and a
  // passed one wins over it.
  const boost::json::value no_batch = Parse(R"({"_request_timezone":" UTC ","items":[{"title":"a"}]})");
  EXPECT_EQ(normalizeUpdateMissionsArgs(&no_batch).Items.at(0).RequestTimezone, "UTC");
  EXPECT_EQ(normalizeUpdateMissionsArgs(&no_batch, "Asia/Tokyo").Items.at(0).RequestTimezone, "Asia/Tokyo");
  EXPECT_TRUE(normalizeUpdateMissionsArgs(nullptr).Items.empty());
  // An object under items yields no items, yet the batch zone is still read.
  const boost::json::value not_list = Parse(R"({"timezone":"UTC","items":{"title":"a"}})");
  auto none = normalizeUpdateMissionsArgs(&not_list);
  EXPECT_EQ(none.Timezone, "UTC");
  EXPECT_TRUE(none.Items.empty());
}

TEST(UpdateArgs, Readers) {
  // The blank a is passed over and the number 7 reads as the text 7; anyTruthy finds nothing in
  // "no", a blank text or a missing key.
  const boost::json::value o = Parse(R"({"a":"  ","b":7,"c":"x","t":"Yes","f":"no"})");
  EXPECT_EQ(firstNonEmptyString(&o, {"missing", "a", "b", "c"}), "7");
  EXPECT_EQ(firstNonEmptyString(nullptr, {"a"}), "");
  EXPECT_TRUE(anyTruthy(&o, {"f", "t"}));
  EXPECT_FALSE(anyTruthy(&o, {"f", "a", "missing"}));
  const boost::json::value word = Parse(R"("高优先级")");
  EXPECT_EQ(parsePriorityValue(&word), 1);
  // -12 comes back unchanged because numbers are not range-checked here.
  const boost::json::value big = Parse("-12");
  EXPECT_EQ(parsePriorityValue(&big), -12);
  const boost::json::value flag = Parse("true");
  EXPECT_EQ(parsePriorityValue(&flag), std::nullopt);
  EXPECT_EQ(parsePriorityValue(nullptr), std::nullopt);
}

}  // namespace
}  // namespace taskwren::mcpserver
