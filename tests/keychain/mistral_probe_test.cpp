// The Mistral key probe against a real gnome-keyring: items Mistral Vibe would keep under
// `service` "ai.mistral.vibe" or "vibe" with `username` "MISTRAL_API_KEY" are found whatever
// schema made them; other usernames are not.
#include <gtest/gtest.h>

#include "keychain_fixture.h"
#include "platform/keychain.h"

namespace {

using keychain_testing::secret_tool;

void clear_mistral_items() {
    for (const char* service : {"ai.mistral.vibe", "vibe"}) {
        secret_tool({"clear", "service", service, "username", "MISTRAL_API_KEY"});
        secret_tool({"clear", "service", service, "username", "someone"});
    }
}

TEST(MistralKeyProbe, FindsEitherServiceWithTheKeyUsername) {
    SKIP_OUTSIDE_KEYCHAIN_SESSION();
    clear_mistral_items();
    EXPECT_FALSE(platform::mistral_key_in_keychain());

    ASSERT_TRUE(secret_tool({"store", "--label=other", "service", "vibe", "username", "someone"}, "x").status.success());
    EXPECT_FALSE(platform::mistral_key_in_keychain());

    ASSERT_TRUE(secret_tool({"store", "--label=vibe", "service", "vibe", "username", "MISTRAL_API_KEY"}, "sk")
                    .status.success());
    EXPECT_TRUE(platform::mistral_key_in_keychain());

    secret_tool({"clear", "service", "vibe", "username", "MISTRAL_API_KEY"});
    ASSERT_TRUE(
        secret_tool({"store", "--label=mistral", "service", "ai.mistral.vibe", "username", "MISTRAL_API_KEY"}, "sk")
            .status.success());
    EXPECT_TRUE(platform::mistral_key_in_keychain());
    clear_mistral_items();
}

}  // namespace
