// Archives crafted to exhaust the installer: entries thousands of folders deep, a deep entry
// ahead of an unsafe one, more folders than the entry limit made by a few deep entries, and the
// longest slug the system accepts. Run with the open-file limit lowered, as on a small machine.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ground/utf8.h"
#include "skills/skills.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "zip_fixture.h"

namespace {
namespace deep_entries_test {

namespace fs = std::filesystem;
namespace zf = skills_fixture;

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// The open-file limit of this process lowered to `limit` for the test's length.
class LowOpenFileLimit {
public:
    explicit LowOpenFileLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = limit;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~LowOpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

std::string too_deep(const std::string& name) {
    return "zip entry name too deep or too long (more than 64 path components or 4096 bytes): " +
           utf8::debug_quoted(name.substr(0, 200)) + (name.size() > 200 ? "..." : "");
}

struct Case {
    const char* what;
    std::string slug;
    std::vector<zf::Entry> entries;
    std::string error;      // empty: installs
    std::string installed;  // a file that must then exist below the skill's folder
};

std::vector<zf::Entry> many_deep_folders() {
    // 200 entries of 60 levels each: 12,000 folders from 200 entries.
    std::vector<zf::Entry> entries;
    for (int i = 0; i < 200; ++i) entries.push_back(zf::file("t" + std::to_string(i) + "/" + repeat("a/", 59) + "f", "x"));
    return entries;
}

TEST(InstallSkillDeepEntries, DeepArchivesAreRefusedBeforeAnythingIsWrittenAndLongSlugsInstall) {
    const std::string deep_1500 = repeat("a/", 1'500) + "f.txt";
    const std::string deep_20500 = repeat("a/", 20'500) + "f.txt";
    const std::string long_name = repeat("b", 4'097);
    const std::string slug_255 = repeat("s", 255);
    const std::vector<Case> cases = {
        {"1,500 levels", "s", {zf::file(deep_1500, "deep")}, too_deep(deep_1500), ""},
        {"20,500 levels", "s", {zf::file(deep_20500, "deep")}, too_deep(deep_20500), ""},
        {"a deep entry, then ../boom", "s", {zf::file(deep_1500, "deep"), zf::file("../boom", "boom")},
         too_deep(deep_1500), ""},
        {"65 components", "s", {zf::file(repeat("a/", 64) + "f", "x")}, too_deep(repeat("a/", 64) + "f"), ""},
        {"a 4,097-byte name", "s", {zf::file(long_name, "x")}, too_deep(long_name), ""},
        {"12,000 folders from 200 entries", "s", many_deep_folders(), "zip has too many entries (> 10000)", ""},
        {"64 components", "s", {zf::file(repeat("a/", 63) + "f", "x")}, "", repeat("a/", 63) + "f"},
        {"a 255-byte slug", slug_255, {zf::file("SKILL.md", "# S\n")}, "", "SKILL.md"},
    };
    const LowOpenFileLimit limit(256);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::TempDir dir;
        auto result = skills::install_skill(dir.path().string(), c.slug, zf::zip_base64(c.entries));
        if (!c.error.empty()) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), c.error);
            EXPECT_FALSE(fs::exists(dir.path() / ".claude"));
            continue;
        }
        ASSERT_TRUE(result.ok()) << result.error();
        const fs::path skills = dir.path() / ".claude" / "skills";
        EXPECT_EQ(*result, (skills / c.slug).string());
        EXPECT_TRUE(fs::is_regular_file(skills / c.slug / c.installed));
        // Nothing but the skill's folder: no staging folder left beside it.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(skills)) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{c.slug});
    }
}

}  // namespace deep_entries_test
}  // namespace
