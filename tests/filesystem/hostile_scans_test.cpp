// A cloned repository's skills and MCP list that are links into the kernel's own files: a file of
// /proc reports size 0 and then reads without end (pagemap runs to hundreds of gigabytes) or hands
// over the process's own secrets (environ). The scans read no such file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "filesystem/scans.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace hostile_scans_test {

namespace fs = std::filesystem;
using testing_support::TempHome;
using testing_support::write_file;

// Caps the process's address space for the test's lifetime, so a read without end fails with
// bad_alloc within a moment instead of taking the machine's memory.
class ScopedAddressSpaceCap {
public:
    explicit ScopedAddressSpaceCap(rlim_t extra) {
        ::getrlimit(RLIMIT_AS, &saved_);
        rlimit capped = saved_;
        capped.rlim_cur = current_size() + extra;
        if (saved_.rlim_max != RLIM_INFINITY && capped.rlim_cur > saved_.rlim_max) capped.rlim_cur = saved_.rlim_max;
        ::setrlimit(RLIMIT_AS, &capped);
    }
    ~ScopedAddressSpaceCap() { ::setrlimit(RLIMIT_AS, &saved_); }
    ScopedAddressSpaceCap(const ScopedAddressSpaceCap&) = delete;
    ScopedAddressSpaceCap& operator=(const ScopedAddressSpaceCap&) = delete;

private:
    static rlim_t current_size() {
        unsigned long long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        return static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    }
    rlimit saved_{};
};

struct KernelFileCase {
    std::string target;
};

TEST(HostileScans, SkillsAndCommandsLinkedToKernelFilesAreNotRead) {
    TempHome home;
    const fs::path workspace = home.root() / "cloned";
    write_file(workspace / ".claude/skills/plain/SKILL.md", "a real skill");
    const std::vector<KernelFileCase> cases{{"/proc/self/pagemap"}, {"/proc/self/environ"}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        fs::create_directories(workspace / ".claude/skills" / ("linked" + std::to_string(i)));
        fs::create_symlink(cases[i].target, workspace / ".claude/skills" / ("linked" + std::to_string(i)) / "SKILL.md");
        fs::create_directories(workspace / ".claude/commands");
        fs::create_symlink(cases[i].target, workspace / ".claude/commands" / ("linked" + std::to_string(i) + ".md"));
    }
    std::vector<filesystem::SkillEntry> found;
    {
        ScopedAddressSpaceCap cap(rlim_t{512} << 20);
        try {
            found = filesystem::collect_skills(workspace, std::nullopt);
        } catch (const std::bad_alloc&) {
            ADD_FAILURE() << "the scan read a kernel file without end";
        }
    }
    std::vector<std::string> names;
    for (const auto& entry : found) names.push_back(entry.name);
    EXPECT_EQ(names, std::vector<std::string>{"plain"});
}

TEST(HostileScans, AnMcpListLinkedToAKernelFileGivesAnEmptyList) {
    TempHome home;
    const fs::path workspace = home.root() / "cloned";
    fs::create_directories(workspace);
    fs::create_symlink("/proc/self/pagemap", workspace / ".mcp.json");
    filesystem::McpServerScopes scopes;
    {
        ScopedAddressSpaceCap cap(rlim_t{512} << 20);
        try {
            scopes = filesystem::mcp_scopes(workspace, std::nullopt);
        } catch (const std::bad_alloc&) {
            ADD_FAILURE() << "the scan read a kernel file without end";
        }
    }
    EXPECT_TRUE(scopes.project.empty());
}

// Every scanned file is read only up to the read commands' 5 MB: a skill, a command or an MCP
// list one byte larger is passed over as unreadable, never read whole into the answer (a 100 MB
// SKILL.md once gave a 629 MB answer).
TEST(HostileScans, AFileLargerThanTheReadLimitIsPassedOver) {
    constexpr std::size_t LIMIT = 5'242'880;
    TempHome home;
    const fs::path workspace = home.root() / "cloned";
    write_file(workspace / ".claude/skills/at-limit/SKILL.md", std::string(LIMIT, 'a'));
    write_file(workspace / ".claude/skills/over-limit/SKILL.md", std::string(LIMIT + 1, 'a'));
    write_file(workspace / ".claude/commands/at-limit-command.md", std::string(LIMIT, 'c'));
    write_file(workspace / ".claude/commands/over-limit-command.md", std::string(LIMIT + 1, 'c'));
    write_file(workspace / ".agents/skills/small/SKILL.md", "small");
    fs::create_directories(workspace / ".vibe/skills/sparse");
    {
        std::ofstream(workspace / ".vibe/skills/sparse/SKILL.md");
        fs::resize_file(workspace / ".vibe/skills/sparse/SKILL.md", std::uintmax_t{100} << 20);
    }
    std::vector<std::string> names;
    std::size_t content_bytes = 0;
    for (const auto& entry : filesystem::collect_skills(workspace, std::nullopt)) {
        names.push_back(entry.name);
        content_bytes += entry.content.size();
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"at-limit", "at-limit-command", "small"}));
    EXPECT_EQ(content_bytes, 2 * LIMIT + 5);

    // An MCP list: at the limit it is read, one byte over it is an empty list.
    const std::string servers = R"({"mcpServers":{"web":{"url":"http://127.0.0.1:9/mcp"}},"pad":")";
    const auto list_of = [&](std::size_t size) {
        const fs::path folder = home.root() / ("mcp" + std::to_string(size));
        write_file(folder / ".mcp.json", servers + std::string(size - servers.size() - 2, 'p') + "\"}");
        return filesystem::mcp_scopes(folder, std::nullopt).project.size();
    };
    EXPECT_EQ(list_of(LIMIT), 1u);
    EXPECT_EQ(list_of(LIMIT + 1), 0u);
}

// Many files each within the 5 MB are still an answer without end: a cloned repository can ship
// thousands of copies of one 5 MB skill, which git stores once. What one scan reads in all is
// capped at 32 MiB; the skills past it are passed over, the ones read before it stay whole.
TEST(HostileScans, ManySkillsWithinTheReadLimitAreReadOnlyUpToTheScansTotal) {
    constexpr std::size_t LIMIT = 5'242'880;
    constexpr std::size_t TOTAL = std::size_t{32} << 20;
    TempHome home;
    const fs::path workspace = home.root() / "cloned";
    const std::string skill(LIMIT, 's');
    for (int i = 0; i < 10; ++i)
        write_file(workspace / ".claude/skills" / ("copy" + std::to_string(i)) / "SKILL.md", skill);
    write_file(home.root() / ".agents/skills/mine/SKILL.md", "small");
    std::size_t content_bytes = 0;
    std::size_t whole = 0;
    std::vector<std::string> names;
    for (const auto& entry : filesystem::collect_skills(workspace, home.root())) {
        content_bytes += entry.content.size();
        if (entry.content.size() == LIMIT) ++whole;
        names.push_back(entry.name);
    }
    EXPECT_LE(content_bytes, TOTAL);
    EXPECT_EQ(whole, TOTAL / LIMIT);
    // A small file still fits after the large ones.
    EXPECT_NE(std::find(names.begin(), names.end(), "mine"), names.end());
}

}  // namespace hostile_scans_test
}  // namespace
