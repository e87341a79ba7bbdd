// The Secret Service store against a real gnome-keyring: items are found by the two attributes
// alone (so secret-tool's items are the same items), a store replaces an item in place, and
// deleting what is not there succeeds. Each test uses an account id of its own.
#include <gtest/gtest.h>

#include "accounts/accounts.h"
#include "credentials/credentials.h"
#include "keychain_fixture.h"
#include "platform/keychain.h"

namespace {

using keychain_testing::item_count;
using keychain_testing::lookup;
using keychain_testing::secret_tool;

class SecretService : public ::testing::Test {
protected:
    void SetUp() override { SKIP_OUTSIDE_KEYCHAIN_SESSION(); }
    std::shared_ptr<credentials::SecretStore> store = platform::keychain_store();
};

TEST_F(SecretService, SetGetReplaceAndDelete) {
    const std::string name = "kc_basic:cred:anthropic-api-key";
    ASSERT_TRUE(store->is_keychain());
    auto absent = store->get(name);
    ASSERT_TRUE(absent.ok()) << absent.error();
    EXPECT_FALSE(absent->has_value());

    ASSERT_TRUE(store->set(name, R"({"ANTHROPIC_API_KEY":" a "})"));
    EXPECT_EQ(*store->get(name), R"({"ANTHROPIC_API_KEY":" a "})");
    ASSERT_TRUE(store->set(name, "second"));
    EXPECT_EQ(*store->get(name), "second");
    EXPECT_EQ(lookup(name), "second");
    EXPECT_EQ(item_count(name), 1);

    ASSERT_TRUE(store->remove(name));
    EXPECT_FALSE(store->get(name)->has_value());
    EXPECT_EQ(lookup(name), std::nullopt);
    EXPECT_TRUE(store->remove(name));  // nothing left to delete
}

TEST_F(SecretService, AnItemMadeBySecretToolIsTheSameItem) {
    const std::string name = "kc_tool:cred:anthropic-api-key";
    auto made = secret_tool({"store", "--label=x", "service", "com.tolvane.desktop", "account", name},
                            R"({"ANTHROPIC_API_KEY":"from-tool"})");
    ASSERT_TRUE(made.status.success()) << made.err;
    EXPECT_EQ(*store->get(name), R"({"ANTHROPIC_API_KEY":"from-tool"})");

    // Through the credentials of the account that owns the item.
    credentials::forget_all();
    ASSERT_TRUE(accounts::set_current("kc_tool"));
    EXPECT_EQ(credentials::read_credential("anthropic-api-key"),
              (credentials::Credential{{"ANTHROPIC_API_KEY", "from-tool"}}));

    // Storing replaces that item instead of adding a second one beside it.
    ASSERT_TRUE(store->set(name, "replaced"));
    EXPECT_EQ(item_count(name), 1);
    EXPECT_EQ(lookup(name), "replaced");

    ASSERT_TRUE(store->remove(name));
    EXPECT_EQ(item_count(name), 0);
    accounts::set_current(std::nullopt);
}

TEST_F(SecretService, OtherServicesAndAccountsAreOtherItems) {
    const std::string name = "kc_other:workos-session";
    auto foreign = secret_tool({"store", "--label=x", "service", "com.example.other", "account", name}, "foreign");
    ASSERT_TRUE(foreign.status.success()) << foreign.err;
    EXPECT_FALSE(store->get(name)->has_value());

    ASSERT_TRUE(store->set(name, "ours"));
    ASSERT_TRUE(store->set("kc_other:cred:openai-api-key", "another item"));
    EXPECT_EQ(*store->get(name), "ours");
    ASSERT_TRUE(store->remove(name));
    auto still = secret_tool({"lookup", "service", "com.example.other", "account", name});
    EXPECT_EQ(still.out.substr(0, 7), "foreign");
    EXPECT_EQ(*store->get("kc_other:cred:openai-api-key"), "another item");
}

}  // namespace
