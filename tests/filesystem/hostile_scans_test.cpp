// A cloned repository's skills and MCP list that are links into the kernel's own files: a file of
// /proc reports size 0 and then reads without end (pagemap runs to hundreds of gigabytes) or hands
// over the process's own secrets (environ). The scans read no such file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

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

}  // namespace hostile_scans_test
}  // namespace
