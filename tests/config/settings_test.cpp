// The resource folder is fixed in one place: the test override, else the installed folder, else
// the build tree's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "config/settings.h"

namespace {
namespace fs = std::filesystem;

// Checks the settings that come from environment variables: the resource folder, the service
// addresses and the client id. The variables are changed between calls within one process, so the
// functions must read them anew rather than keep a first answer. Each test clears what it set for
// the tests after it.
TEST(Settings, TheResourceFolderFollowsItsOverrideThenTheExecutable) {
    ::unsetenv("TOLVANE_RESOURCE_DIR");
    const fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
    const fs::path installed = (exe_dir / ".." / "share" / "tolvane").lexically_normal();
    // Whether the installed folder exists depends on where the test binary lies, so the expected
    // path is chosen here too.
    EXPECT_EQ(config::resource_dir(), fs::is_directory(installed) ? installed : exe_dir / "resources");
    ::setenv("TOLVANE_RESOURCE_DIR", "/opt/test-resources", 1);
    EXPECT_EQ(config::resource_dir(), "/opt/test-resources");
    ::unsetenv("TOLVANE_RESOURCE_DIR");
}

// Tokens go to these addresses, so an override may only point at https or at this machine.
TEST(Settings, ServiceAddressesAcceptHttpsOrLoopbackHttpOnly) {
    struct Row {
        const char* base;
        bool allowed;
    } rows[] = {
        {"https://api.example.com", true},      {"http://127.0.0.1:8080", true},
        {"http://localhost:1", true},           {"http://[::1]:9/x", true},
        {"http://example.com", false},          {"http://127.0.0.1.evil.com", false},
        {"http://127.0.0.1@evil.com", false},   {"ftp://127.0.0.1", false},
        {"https://", false},                    {"", false},
    };
    for (const auto& row : rows) EXPECT_EQ(config::is_allowed_base(row.base), row.allowed) << row.base;
}

TEST(Settings, AnUnsafeOverrideKeepsTheBuiltInAddress) {
    // Read before an override is set, to compare with later.
    const std::string builtin = config::api_base();
    ::setenv("TOLVANE_API_BASE", "http://127.0.0.1:4000/", 1);
    EXPECT_EQ(config::api_base(), "http://127.0.0.1:4000");
    ::setenv("TOLVANE_API_BASE", "http://api.example.com", 1);
    // Falls back to the built-in address, not to the override accepted before.
    EXPECT_EQ(config::api_base(), builtin);
    ::unsetenv("TOLVANE_API_BASE");
    EXPECT_EQ(builtin.rfind("https://", 0), 0u);
    ::setenv("TOLVANE_IDP_BASE", "http://127.0.0.1:5000", 1);
    ::setenv("TOLVANE_IDP_CLIENT_ID", "client_test", 1);
    EXPECT_EQ(config::idp_base(), "http://127.0.0.1:5000");
    EXPECT_EQ(config::idp_client_id(), "client_test");
    ::unsetenv("TOLVANE_IDP_BASE");
    ::unsetenv("TOLVANE_IDP_CLIENT_ID");
}

}  // namespace
