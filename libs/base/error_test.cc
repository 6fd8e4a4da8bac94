#include "libs/base/error.h"

#include <gtest/gtest.h>

namespace taskwren {
namespace {

// The codes are kept as numbers through every wrap and shown only as a body.
TEST(Error, DatabaseCodesSurviveWrapsAndRenderAsBody) {
  const Error db("UNIQUE constraint failed: t.id", "sqlite", SQLiteCodes{19, 1555, 0});
  const Error wrapped = Error::Wrap("save", Error::WrapText("list save failed", db));
  EXPECT_EQ(wrapped.message(), "save: list save failed");
  EXPECT_TRUE(wrapped.Is("sqlite"));
  ASSERT_TRUE(wrapped.sqlite_codes().has_value());
  EXPECT_EQ(wrapped.sqlite_codes()->code, 19);
  EXPECT_EQ(wrapped.sqlite_codes()->extended_code, 1555);
  EXPECT_EQ(wrapped.json(), "{\"Code\":19,\"ExtendedCode\":1555,\"SystemErrno\":0}");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "list save failed");
}

TEST(Error, OtherErrorsKeepTheirBody) {
  EXPECT_EQ(Error("boom").json(), "{}");
  EXPECT_FALSE(Error("boom").sqlite_codes().has_value());
  const Error bound("bad body", "bind", "{\"error\":\"x\"}");
  EXPECT_EQ(Error::Wrap("sync", bound).json(), "{\"error\":\"x\"}");
}

}  // namespace
}  // namespace taskwren
