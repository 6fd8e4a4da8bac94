#include "libs/base/error.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace taskwren {
namespace {

struct Codes {
  int code = 0;
  int extended = 0;
};

// The maker's detail is kept through every wrap, for the maker to read.
TEST(Error, DetailSurvivesWraps) {
  const Error db("UNIQUE constraint failed: t.id", "sqlite", Codes{19, 1555});
  const Error wrapped = Error::Wrap("save", Error::WrapText("list save failed", db));
  EXPECT_EQ(wrapped.message(), "save: list save failed");
  EXPECT_TRUE(wrapped.Is("sqlite"));
  const auto* codes = std::any_cast<Codes>(&wrapped.detail());
  ASSERT_NE(codes, nullptr);
  EXPECT_EQ(codes->code, 19);
  EXPECT_EQ(codes->extended, 1555);
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "list save failed");
}

TEST(Error, OtherErrorsCarryNoDetail) {
  EXPECT_FALSE(Error("boom").detail().has_value());
  EXPECT_FALSE(Error::Wrap("sync", Error("bad body", "bind")).detail().has_value());
  // A text in the detail's place is refused where it is written.
  static_assert(!std::is_constructible_v<Error, std::string, std::string, const char*>);
  static_assert(!std::is_constructible_v<Error, std::string, std::string, std::string>);
}

}  // namespace
}  // namespace taskwren
