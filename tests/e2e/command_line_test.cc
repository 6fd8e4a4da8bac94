// What the binary answers on its command line before it serves anything.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace taskwren::e2e {
namespace {

TEST(CommandLine, VersionIsTheBannersVersionAndStatus) {
  // Both spellings print the same single line naming the program, its version and build kind, then
  // exit 0. The text NDEBUG must not appear in it.
  for (const char* spelling : {"--version", "-version"}) {
    SCOPED_TRACE(spelling);
    ExitResult r = RunToExit({spelling});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "taskwren 0.8.15 (RELEASE build)\n");
    EXPECT_EQ(r.out.find("NDEBUG"), std::string::npos);
  }
}

TEST(CommandLine, HelpListsTheOptionsWithTheirDefaults) {
  // Each spelling of help, including one given after another option, exits 0 with nothing on
  // stderr. Every option line is two spaces, the name, padding, its description and its default in
  // parentheses.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"-help"}, {"-port", "9090", "-h"}}) {
    // args.back() is the help flag, which names the case in every spelling.
    SCOPED_TRACE(args.back());
    ExitResult r = RunToExit(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(RE2::PartialMatch(r.out, R"(\n  -port +taskwren running port \(default: 8080\)\n)")) << r.out;
    EXPECT_TRUE(RE2::PartialMatch(r.out, R"(\n  -dbpath +database store dir \(default: /nbkapp/var/\)\n)")) << r.out;
    EXPECT_TRUE(RE2::PartialMatch(r.out, R"(\n  -fspath +upload files path \(default: /nbkapp/var/static\)\n)")) << r.out;
    EXPECT_NE(r.out.find("Environment variables"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("README.md"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace taskwren::e2e
