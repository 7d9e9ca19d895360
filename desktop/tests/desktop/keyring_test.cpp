// The Secret Service keyring against a real gnome-keyring daemon on the session's private bus:
// items written, replaced, read back byte for byte and removed under the session's service and
// account names.
#include "platform/keyring/linux/secret_service_keyring.hpp"

#include <gtest/gtest.h>

#include "tests/desktop/keyring_daemon.hpp"

namespace {

using platform::keyring::secret_service::SecretServiceKeyring;

constexpr const char* kService = "io.mivona.desktop.test";

class SecretServiceKeyringTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { daemon_ = new keyring_test::KeyringDaemon(); }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(daemon_->ready()) << "gnome-keyring-daemon didn't come up on the session bus"; }
  static keyring_test::KeyringDaemon* daemon_;
  SecretServiceKeyring keyring;
};
keyring_test::KeyringDaemon* SecretServiceKeyringTest::daemon_ = nullptr;

TEST_F(SecretServiceKeyringTest, WrittenSecretsReadBackAndAreReplacedNotAdded) {
  ASSERT_TRUE(keyring.remove(kService, "session"));
  auto none = keyring.read(kService, "session");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  ASSERT_TRUE(keyring.write(kService, "session", "first-token"));
  ASSERT_TRUE(keyring.write(kService, "session", "second-token"));
  ASSERT_TRUE(keyring.write(kService, "other", "unrelated"));
  EXPECT_EQ(*keyring.read(kService, "session"), std::optional<std::string>("second-token"));

  // After one removal nothing is left under that name: the second write replaced the first.
  ASSERT_TRUE(keyring.remove(kService, "session"));
  EXPECT_EQ(*keyring.read(kService, "session"), std::nullopt);
  EXPECT_EQ(*keyring.read(kService, "other"), std::optional<std::string>("unrelated"));
  ASSERT_TRUE(keyring.remove(kService, "other"));
}

TEST_F(SecretServiceKeyringTest, SecretsComeBackByteForByte) {
  const std::string cases[] = {"", std::string("\xff\xfe\x00\x01", 4), "t\u00f6ken-\u6f22\u5b57", std::string(4096, 'x')};
  for (const auto& secret : cases) {
    SCOPED_TRACE(secret.size());
    ASSERT_TRUE(keyring.write(kService, "bytes", secret));
    auto back = keyring.read(kService, "bytes");
    ASSERT_TRUE(back);
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ(**back, secret);
  }
  ASSERT_TRUE(keyring.remove(kService, "bytes"));
}

TEST_F(SecretServiceKeyringTest, RemovingAMissingItemSucceeds) {
  ASSERT_TRUE(keyring.remove(kService, "never-written"));
  ASSERT_TRUE(keyring.remove(kService, "never-written"));
}

}  // namespace
