// Sealing of stored API keys and the key file.
#include "modules/config/secret.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace taskwren::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class SecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("taskwren_secret_" + std::to_string(::getpid()) + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    key_ = (dir_ / "taskwren.key").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  std::string key_;
};

TEST_F(SecretTest, RoundTripWithFreshNonceAndPrivateKeyFile) {
  const std::string plain = "sk-proj-Ab3_密钥-xyz";
  auto a = SealWithKeyFile(key_, plain);
  auto b = SealWithKeyFile(key_, plain);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value());
  EXPECT_THAT(*a, StartsWith("enc:v1:"));
  EXPECT_THAT(*a, Not(HasSubstr("sk-proj")));
  EXPECT_NE(*a, *b);  // a new nonce each time
  EXPECT_TRUE(IsSealed(*a));
  EXPECT_EQ(OpenWithKeyFile(key_, *a).value(), plain);
  EXPECT_EQ(OpenWithKeyFile(key_, *b).value(), plain);

  struct stat st {};
  ASSERT_EQ(::stat(key_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // Only the key file is left behind, no temporary.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(SecretTest, EmptyStaysEmptyAndPlainPassesThrough) {
  EXPECT_EQ(SealWithKeyFile(key_, "").value(), "");
  EXPECT_FALSE(fs::exists(key_));  // nothing to protect, no key file
  EXPECT_EQ(OpenWithKeyFile(key_, "sk-plain-from-an-old-build").value(), "sk-plain-from-an-old-build");
  EXPECT_EQ(OpenWithKeyFile(key_, "").value(), "");
  EXPECT_FALSE(fs::exists(key_));
}

TEST_F(SecretTest, ExistingKeyFileIsReusedAcrossCalls) {
  auto sealed = SealWithKeyFile(key_, "k1");
  ASSERT_TRUE(sealed.has_value());
  const std::string key_bytes = Bytes(key_);
  ASSERT_TRUE(SealWithKeyFile(key_, "k2").has_value());
  EXPECT_EQ(Bytes(key_), key_bytes);
  EXPECT_EQ(OpenWithKeyFile(key_, *sealed).value(), "k1");
}

TEST_F(SecretTest, FailuresNameNoValue) {
  auto sealed = SealWithKeyFile(key_, "sk-secret-value-1");
  ASSERT_TRUE(sealed.has_value());

  // Another key file cannot open it.
  const std::string other = (dir_ / "other.key").string();
  ASSERT_TRUE(SealWithKeyFile(other, "x").has_value());
  auto wrong = OpenWithKeyFile(other, *sealed);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error().message(), Not(HasSubstr("sk-secret")));
  EXPECT_THAT(wrong.error().message(), Not(HasSubstr(sealed->substr(7, 10))));

  // A flipped byte in the sealed text fails authentication.
  std::string tampered = *sealed;
  char& c = tampered[tampered.size() / 2];
  c = c == 'A' ? 'B' : 'A';
  EXPECT_FALSE(OpenWithKeyFile(key_, tampered).has_value());

  for (const std::string bad : {"enc:v1:", "enc:v1:!!!!", "enc:v1:QUJD", "enc:v1:QUJDRA="}) {
    EXPECT_FALSE(OpenWithKeyFile(key_, bad).has_value()) << bad;
  }

  // Without its key file a sealed value is unreadable, and opening never
  // makes a new key file.
  const std::string missing = (dir_ / "missing.key").string();
  EXPECT_FALSE(OpenWithKeyFile(missing, *sealed).has_value());
  EXPECT_FALSE(fs::exists(missing));

  // A key file of the wrong size is refused rather than used.
  { std::ofstream(dir_ / "short.key") << "short"; }
  EXPECT_FALSE(SealWithKeyFile((dir_ / "short.key").string(), "x").has_value());
}

TEST_F(SecretTest, ConcurrentFirstUseMakesOneKey) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::string> sealed(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto s = SealWithKeyFile(key_, "value-" + std::to_string(i));
      if (s) sealed[i] = *s;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    auto opened = OpenWithKeyFile(key_, sealed[i]);
    ASSERT_TRUE(opened.has_value()) << i;
    EXPECT_EQ(*opened, "value-" + std::to_string(i));
  }
}

}  // namespace
}  // namespace taskwren::config
