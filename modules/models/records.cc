// Record operations: the order tree's status copy and the legacy order
// list conversions.
#include <absl/time/time.h>
#include <fmt/format.h>

#include "libs/log/log.h"
#include "modules/models/models.h"

namespace taskwren::models {

std::string PlainTimeString(const timeutil::Time& t) {
  // Uses the time's own fixed offset, so the digits show local wall time at that offset. %E*S
  // prints only as many fraction digits as are needed, so .5 stays ".5".
  std::string out = absl::FormatTime("%E4Y-%m-%d %H:%M:%E*S %z", t.instant, absl::FixedTimeZone(t.offset_seconds));
  std::string abbr;
  // Picks the zone name: UTC for offset zero. Otherwise, the local zone's abbreviation is used
  // only if the local offset at that instant equals the time's offset, and as a last resort the
  // numeric offset is repeated (-0500 -0500).
  if (t.offset_seconds == 0) {
    abbr = "UTC";
  } else {
    absl::TimeZone::CivilInfo ci = timeutil::LocalZone().At(t.instant);
    if (ci.offset == t.offset_seconds) abbr = ci.zone_abbr;
  }
  if (abbr.empty()) abbr = absl::FormatTime("%z", t.instant, absl::FixedTimeZone(t.offset_seconds));
  out.push_back(' ');
  out.append(abbr);
  return out;
}

std::string OrderItem::DebugString() const {
  // An absent DeletedAt prints the zero time with Valid:false, so the text always has the same
  // shape.
  std::string deleted_at = DeletedAt ? fmt::format("{{Time:{} Valid:true}}", PlainTimeString(*DeletedAt))
                                     : fmt::format("{{Time:{} Valid:false}}", PlainTimeString(timeutil::Time{}));
  return fmt::format(
      "{{Id:{} Parent:{} Deleted:{} Num:{} ItemType:{} UserId:{} CreatedAt:{} UpdatedAt:{} DeletedAt:{}}}", Id, Parent,
      Deleted, Num, ItemType, UserId, PlainTimeString(CreatedAt), PlainTimeString(UpdatedAt), deleted_at);
}

Status OrderItem::CopyParentStatus(const OrderItem& parent) {
  // Checks that the given item is really this item's parent. On a mismatch nothing is changed, and
  // the error carries both items' debug text.
  if (parent.Id != Parent) {
    return Fail(fmt::format("{} is not {} parent", parent.DebugString(), DebugString()));
  }
  // Only sets flags, never clears them: a DONE or deleted child stays that way under an open
  // parent.
  if (parent.ItemType == kItemTypeDone) ItemType = kItemTypeDone;
  if (parent.Deleted) Deleted = true;
  return {};
}

Result<OrderInfoEntity> OrderInfo::ToEntity() const {
  OrderInfoEntity e;
  // An empty list is stored as "null" instead of being marshalled, which would give "[]".
  if (OrderList.empty()) {
    e.OrderList = "null";
  } else {
    auto text = json::TryMarshal(OrderList);
    if (!text) return Fail(Error::WrapText("marlshal orderinfo " + text.error().message(), text.error()));
    e.OrderList = std::move(*text);
  }
  e.ModifyAt = ModifyAt;
  return e;
}

Result<OrderInfo> OrderInfoEntity::ToObj() const {
  OrderInfo info;
  info.ModifyAt = ModifyAt;
  // An empty stored text is read as an empty list without parsing. "null" and "[]" parse to an
  // empty list.
  if (OrderList.empty()) return info;
  if (auto st = json::Unmarshal(OrderList, info.OrderList); !st) {
    // Logs the raw stored text before returning the wrapped error, so the bad text can be seen.
    log::Println("ERROR", OrderList);
    return Fail(Error::WrapText("unmarshal orderInfo " + st.error().message(), st.error()));
  }
  return info;
}

}  // namespace taskwren::models
