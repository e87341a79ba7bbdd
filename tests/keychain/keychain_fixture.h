// Shared by the tests of the real Secret Service keychain: they run only inside
// tests/keychain-session.sh (a private session bus with an unlocked gnome-keyring), never against
// the keyring of the user running them; `secret-tool` reads and writes the items as another
// program would.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "credentials/secret_store.h"
#include "process/process.h"

namespace keychain_testing {

// True inside the wrapper, which marks its session for us.
inline bool in_keychain_session() {
    return ::getenv("TOLVANE_KEYCHAIN_SESSION") != nullptr && ::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
}

#define SKIP_OUTSIDE_KEYCHAIN_SESSION()                                                                 \
    do {                                                                                                \
        if (!keychain_testing::in_keychain_session())                                                   \
            GTEST_SKIP() << "needs the private keyring session: tests/keychain-session.sh ctest -L keychain"; \
    } while (0)

// `secret-tool <args...>` with `input` on its standard input.
inline process::Output secret_tool(const std::vector<std::string>& args, const std::string& input = {}) {
    process::Options options;
    options.argv = {"secret-tool"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    auto out = process::run(options, std::chrono::seconds(30), input);
    if (!out) {
        ADD_FAILURE() << "secret-tool: " << out.error();
        return {};
    }
    return std::move(out).value();
}

// The secret of the item `account` as secret-tool finds it, or none (it exits non-zero).
inline std::optional<std::string> lookup(const std::string& account) {
    auto out = secret_tool({"lookup", "service", std::string(credentials::SERVICE), "account", account});
    if (!out.status.success()) return std::nullopt;
    // secret-tool ends the secret with a line feed only when writing to a terminal.
    if (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
    return out.out;
}

// How many items carry these two attributes.
inline int item_count(const std::string& account) {
    auto out = secret_tool({"search", "--all", "service", std::string(credentials::SERVICE), "account", account});
    int n = 0;
    for (std::size_t at = out.out.find("\n[/"); at != std::string::npos; at = out.out.find("\n[/", at + 1)) ++n;
    if (out.out.rfind("[/", 0) == 0) ++n;
    return n;
}

}  // namespace keychain_testing
