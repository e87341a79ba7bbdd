// A write stage into folders where parts are other mounts: the whole folder bound from the disk
// the spare folder lies on, only a sub-folder bound (from that disk or from a memory file system),
// bind mounts nested in each other. A rename cannot cross two mounts even of one device, so a copy
// the spare folder holds could never reach such a folder; each one must be staged beside its entry
// and land whole. The same must hold where the kernel tells no mount through statx (before Linux
// 5.8 it has no STATX_MNT_ID; a container's seccomp profile may refuse statx outright): there the
// stage compared devices only and every move into a bound folder failed with "Invalid cross-device
// link".
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/write_beside.h"
#include "support/files.h"
#include "support/passthrough_folder.h"
#include "support/temp_home.h"
#include "support/mounts.h"

namespace {
namespace bound_write_stage_test {

namespace fs = std::filesystem;
using testing_support::Mounts;
using testing_support::read_file;
using testing_support::write_file;

// Makes statx fail with ENOSYS on the calling thread alone (a filter without TSYNC binds only the
// thread that installs it, and goes with it), as on a kernel or in a sandbox that has none.
bool refuse_statx_on_this_thread() {
#if defined(__x86_64__)
    constexpr unsigned ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned ARCH = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_statx, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

enum class Layout { root_bound, sub_bound_same_disk, sub_bound_memory, nested };

struct LayoutCase {
    const char* name;
    Layout layout;
};

// Every name beneath `root`, at any depth, that a stage makes.
std::vector<std::string> staged_names(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename().string().rfind(".tolvane-", 0) == 0) found.push_back(entry.path().string());
    return found;
}

// Builds the layout beneath `place`, stages a file and a link into the top and into `src/` (and
// `src/deep/`), puts them in place, and checks them through the folder and through the disk the
// bound parts come from.
void write_through(const LayoutCase& c, const fs::path& place) {
    const fs::path root = place / "root";
    const fs::path away = place / "away";  // where bound parts really lie, on the spare's disk
    fs::create_directories(root / "src");
    fs::create_directories(away / "src" / "deep");
    fs::create_directories(away / "elsewhere");
    Mounts mounts;
    fs::path src_real;  // where src/ lies in truth, when that is elsewhere
    switch (c.layout) {
        case Layout::root_bound:
            fs::create_directories(away / "whole" / "src" / "deep");
            if (!mounts.bind(away / "whole", root)) GTEST_SKIP() << "bind mount: " << std::strerror(errno);
            src_real = away / "whole" / "src";
            break;
        case Layout::sub_bound_same_disk:
            if (!mounts.bind(away / "src", root / "src")) GTEST_SKIP() << "bind mount: " << std::strerror(errno);
            src_real = away / "src";
            break;
        case Layout::sub_bound_memory:
            if (!mounts.memory(root / "src")) GTEST_SKIP() << "tmpfs: " << std::strerror(errno);
            fs::create_directories(root / "src" / "deep");
            break;
        case Layout::nested:
            if (!mounts.bind(away / "src", root / "src")) GTEST_SKIP() << "bind mount: " << std::strerror(errno);
            if (!mounts.bind(away / "elsewhere", root / "src" / "deep"))
                GTEST_SKIP() << "bind mount: " << std::strerror(errno);
            src_real = away / "src";
            break;
    }
    write_file(root / "top.txt", "old top\n");
    write_file(root / "src" / "a.c", "old a\n");
    write_file(root / "src" / "deep" / "d.c", "old d\n");
    const fs::path spare = place / "spare";
    {
        platform::WriteStage stage(spare, root);
        std::vector<platform::StagedEntry> staged;
        for (const auto& [folder_path, name, bytes] :
             std::vector<std::tuple<fs::path, std::string, std::string>>{{root, "top.txt", "new top\n"},
                                                                         {root / "src", "a.c", "new a\n"},
                                                                         {root / "src" / "deep", "d.c", "new d\n"}}) {
            auto folder = platform::open_folder(folder_path);
            ASSERT_TRUE(folder.ok()) << folder_path;
            auto file = platform::stage_file(stage, *folder, name, bytes, 0644);
            ASSERT_TRUE(file.ok()) << folder_path << ": " << file.error().text();
            staged.push_back(std::move(file).value());
            auto link = platform::stage_link(stage, *folder, name + ".link", name);
            ASSERT_TRUE(link.ok()) << folder_path << ": " << link.error().text();
            staged.push_back(std::move(link).value());
        }
        std::vector<const platform::StagedEntry*> group;
        for (const auto& entry : staged) group.push_back(&entry);
        ASSERT_TRUE(platform::flush_staged(group).ok());
        for (auto& entry : staged) {
            const tolvane::Status put = entry.put_in_place();
            EXPECT_TRUE(put.ok()) << put.error();
        }
    }
    EXPECT_EQ(read_file(root / "top.txt"), "new top\n");
    EXPECT_EQ(read_file(root / "src" / "a.c"), "new a\n");
    EXPECT_EQ(read_file(root / "src" / "deep" / "d.c"), "new d\n");
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(root / "src" / "a.c.link", ec), fs::path("a.c"));
    EXPECT_EQ(fs::read_symlink(root / "src" / "deep" / "d.c.link", ec), fs::path("d.c"));
    if (!src_real.empty()) {
        EXPECT_EQ(read_file(src_real / "a.c"), "new a\n");
    }
    if (c.layout == Layout::nested) {
        EXPECT_EQ(read_file(away / "elsewhere" / "d.c"), "new d\n");
    }
    EXPECT_TRUE(staged_names(root).empty()) << staged_names(root).front();
    EXPECT_FALSE(fs::exists(spare));
    EXPECT_FALSE(fs::exists(platform::journal_of(spare)));
}

const LayoutCase LAYOUTS[] = {
    {"the whole folder bound from the spare's disk", Layout::root_bound},
    {"only src/ bound from the spare's disk", Layout::sub_bound_same_disk},
    {"only src/ a memory file system", Layout::sub_bound_memory},
    {"src/ bound, and src/deep/ bound within it", Layout::nested},
};

TEST(BoundWriteStage, EachCopyLandsWholeWhereverPartsOfTheFolderAreOtherMounts) {
    for (const bool statx_refused : {false, true}) {
        for (const LayoutCase& c : LAYOUTS) {
            testing_support::TempDir place;
            bool refused = true;
            // On a thread of its own: the filter binds that thread only, and ends with it.
            std::thread([&] {
                // A trace binds its own thread.
                SCOPED_TRACE(std::string(c.name) + (statx_refused ? ", statx refused" : ""));
                if (statx_refused && !(refused = refuse_statx_on_this_thread())) return;
                write_through(c, place.path());
            }).join();
            if (!refused) GTEST_SKIP() << "seccomp filter: " << std::strerror(errno);
        }
    }
}

// One stage writes into folders on different file systems: the top on a memory file system, where
// unnamed files can be made, and a sub-folder mounted through FUSE, where they cannot. Whichever it
// writes into first, a copy into each lands whole: what one folder's file system can do says
// nothing of another's.
TEST(BoundWriteStage, FoldersOfOneStageOnFileSystemsWithAndWithoutUnnamedFilesEachTakeTheirCopy) {
    if (const std::string why = testing_support::passthrough_unavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const bool fuse_first : {false, true}) {
        SCOPED_TRACE(fuse_first ? "the FUSE sub-folder first" : "the memory top first");
        testing_support::TempDir place;
        const fs::path root = place.path() / "root";
        fs::create_directories(root);
        Mounts mounts;
        if (!mounts.memory(root)) GTEST_SKIP() << "tmpfs: " << std::strerror(errno);
        std::string why;
        auto fuse = testing_support::PassthroughFolder::mount(root, {}, why);
        ASSERT_TRUE(fuse) << why;
        write_file(root / "top.txt", "old top\n");
        write_file(fuse->root() / "v.c", "old v\n");
        {
            platform::WriteStage stage(place.path() / "spare", root);
            ASSERT_FALSE(stage.uses_spare());
            std::vector<std::pair<fs::path, std::string>> order{{root, "top.txt"}, {fuse->root(), "v.c"}};
            if (fuse_first) std::swap(order[0], order[1]);
            for (const auto& [folder_path, name] : order) {
                auto folder = platform::open_folder(folder_path);
                ASSERT_TRUE(folder.ok());
                auto file = platform::stage_file(stage, *folder, name, "new " + name + "\n", 0644);
                ASSERT_TRUE(file.ok()) << folder_path << ": " << file.error().text();
                ASSERT_TRUE(platform::flush_staged({&*file}).ok());
                const tolvane::Status put = file->put_in_place();
                EXPECT_TRUE(put.ok()) << folder_path << ": " << put.error();
            }
        }
        EXPECT_EQ(read_file(root / "top.txt"), "new top.txt\n");
        EXPECT_EQ(read_file(fuse->root() / "v.c"), "new v.c\n");
        EXPECT_TRUE(staged_names(root).empty()) << staged_names(root).front();
    }
}

// Many stages at once, each on its own thread with its own spare folder and journal, into one folder
// bound from their disk and its FUSE sub-folder (copies there wait under names beside their
// entries): every file lands whole, no two names meet, and nothing of any stage is left.
TEST(BoundWriteStage, ManyStagesAtOnceIntoOneBoundFolderLeaveEveryFileWholeAndNothingElse) {
    if (const std::string why = testing_support::passthrough_unavailable(); !why.empty()) GTEST_SKIP() << why;
    constexpr int STAGES = 12;
    constexpr int FILES = 48;  // per stage and folder
    constexpr int GROUP = 8;
    testing_support::TempDir place;
    const fs::path root = place.path() / "root";
    fs::create_directories(root);
    fs::create_directories(place.path() / "real");
    Mounts mounts;
    if (!mounts.bind(place.path() / "real", root)) GTEST_SKIP() << "bind mount: " << std::strerror(errno);
    std::string why;
    auto fuse = testing_support::PassthroughFolder::mount(place.path(), {}, why);
    ASSERT_TRUE(fuse) << why;
    fs::create_directories(root / "fuse");
    ASSERT_TRUE(mounts.bind(fuse->root(), root / "fuse")) << std::strerror(errno);
    const auto name_of = [](int stage, int n) { return "s" + std::to_string(stage) + "-" + std::to_string(n); };
    const auto bytes_of = [](int stage, int n) { return std::string(std::size_t(1000 + 37 * n), char('a' + stage)); };
    for (int stage = 0; stage < STAGES; ++stage)
        for (int n = 0; n < FILES; ++n) {
            write_file(root / name_of(stage, n), "old\n");
            write_file(root / "fuse" / name_of(stage, n), "old\n");
        }

    std::vector<std::thread> threads;
    for (int stage = 0; stage < STAGES; ++stage) {
        threads.emplace_back([&, stage] {
            platform::WriteStage writer(place.path() / ("spare-" + std::to_string(stage)), root);
            auto top = platform::open_folder(root);
            auto under = platform::open_folder(root / "fuse");
            ASSERT_TRUE(top.ok() && under.ok());
            for (int from = 0; from < FILES; from += GROUP) {
                std::vector<const platform::Fd*> dirs;
                for (int n = from; n < from + GROUP; ++n) dirs.insert(dirs.end(), {&*top, &*under});
                ASSERT_TRUE(writer.reserve(dirs).ok());
                std::vector<platform::StagedEntry> staged;
                for (int n = from; n < from + GROUP; ++n)
                    for (const platform::Fd* dir : {&*top, &*under}) {
                        auto file = platform::stage_file(writer, *dir, name_of(stage, n), bytes_of(stage, n), 0644);
                        ASSERT_TRUE(file.ok()) << file.error().text();
                        staged.push_back(std::move(file).value());
                    }
                std::vector<const platform::StagedEntry*> group;
                for (const auto& entry : staged) group.push_back(&entry);
                ASSERT_TRUE(platform::flush_staged(group).ok());
                for (auto& entry : staged) {
                    const tolvane::Status put = entry.put_in_place();
                    ASSERT_TRUE(put.ok()) << put.error();
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int stage = 0; stage < STAGES; ++stage)
        for (int n = 0; n < FILES; ++n) {
            EXPECT_EQ(read_file(root / name_of(stage, n)), bytes_of(stage, n)) << name_of(stage, n);
            EXPECT_EQ(read_file(root / "fuse" / name_of(stage, n)), bytes_of(stage, n)) << name_of(stage, n);
        }
    EXPECT_TRUE(staged_names(root).empty()) << staged_names(root).front();
    for (int stage = 0; stage < STAGES; ++stage) {
        EXPECT_FALSE(fs::exists(place.path() / ("spare-" + std::to_string(stage))));
        EXPECT_FALSE(fs::exists(platform::journal_of(place.path() / ("spare-" + std::to_string(stage)))));
    }
}

}  // namespace bound_write_stage_test
}  // namespace
