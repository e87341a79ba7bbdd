// The Trash written by descriptor on real folders: the home Trash under the test's own
// XDG_DATA_HOME, and a volume's own Trash on a mounted passthrough folder (another file system
// than the home's), which can also refuse RENAME_NOREPLACE.
#include "platform/trash.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/dirfd.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/passthrough_folder.h"
#include "support/temp_home.h"

namespace {
namespace trash_test {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
    return names;
}

bool valid_utf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// A name up to the system's 255 bytes goes to the Trash; where it leaves no room for ".trashinfo"
// its entry in files/ and info/ gets a shorter name (its start, cut between letters, then ".2" for
// a second item, then a short extension kept), the info's Path keeping the whole one.
TEST(Trash, ANameTooLongForItsInfoGetsAShorterOneInBoth) {
    testing_support::TempHome home;
    testing_support::TempDir dir;
    const fs::path trash = home.data_home() / "Trash";
    struct Case {
        const char* why;
        std::string name;
        std::string kept;     // the end of the name that each entry keeps
        std::string in_path;  // the name as the info's Path writes it, when escaped
    };
    const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC";
    const std::vector<Case> cases = {
        {"just fits, the second does not", std::string(241, 'k') + ".txt", ".txt", ""},
        {"one byte too many", std::string(242, 'n') + ".txt", ".txt", ""},
        {"the longest name", std::string(251, 'm') + ".txt", ".txt", ""},
        {"no extension", std::string(255, 'p'), "", ""},
        {"an extension too long to keep", std::string(230, 'q') + "." + std::string(24, 'x'), "", ""},
        {"two-byte letters", "a" + repeated(e_acute, 125) + ".md", ".md", "a" + repeated("%C3%A9", 125) + ".md"},
        {"three-byte letters", repeated(euro, 83) + ".txt", ".txt", repeated("%E2%82%AC", 83) + ".txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string in_path = c.in_path.empty() ? c.name : c.in_path;
        std::set<std::string> before = names_in(trash / "files");
        for (const std::string mark : {"", ".2"}) {
            const std::string content = "item" + mark;
            SCOPED_TRACE(content);
            write_file(dir.path() / c.name, content);
            auto parent = platform::open_folder(dir.path());
            ASSERT_TRUE(parent);
            const auto trashed = platform::move_to_trash_at(*parent, c.name, (dir.path() / c.name).string());
            ASSERT_TRUE(trashed.ok()) << trashed.error();
            EXPECT_FALSE(fs::exists(dir.path() / c.name));
            const std::set<std::string> after = names_in(trash / "files");
            ASSERT_EQ(after.size(), before.size() + 1);
            std::string entry;
            for (const auto& name : after) {
                if (!before.count(name)) entry = name;
            }
            EXPECT_EQ(read_file(trash / "files" / entry), content);
            EXPECT_LE(entry.size() + std::string(".trashinfo").size(), 255u) << entry;
            EXPECT_TRUE(valid_utf8(entry)) << entry;
            const std::string tail = mark + c.kept;
            ASSERT_TRUE(entry.ends_with(tail)) << entry;
            const std::string start = entry.substr(0, entry.size() - tail.size());
            EXPECT_GT(start.size(), 200u) << entry;
            EXPECT_TRUE(c.name.starts_with(start)) << entry;
            const std::string info = read_file(trash / "info" / (entry + ".trashinfo"));
            EXPECT_NE(info.find("\nPath=" + dir.path().string() + "/" + in_path + "\n"), std::string::npos) << info;
            before = after;
        }
    }
    EXPECT_EQ(names_in(trash / "info").size(), 2 * cases.size());
}

struct Volume {
    std::unique_ptr<testing_support::PassthroughFolder> mount;
    fs::path root;
};

// A folder on another file system than the home's, so its items go to the volume's own Trash.
Volume volume_on(const fs::path& parent, const testing_support::PassthroughFolder::Options& options) {
    std::string why;
    auto mount = testing_support::PassthroughFolder::mount(parent, options, why);
    EXPECT_TRUE(mount) << why;
    if (!mount) return {};
    const fs::path root = mount->root();
    return Volume{std::move(mount), root};
}

// Where the file system refuses RENAME_NOREPLACE, the plain rename that stands in for it never
// goes over an entry already in files/ (left by a crash between the move and the info, or put
// there by another program): the kernel refuses a name it sees before it asks the file system, and
// the item takes the next free name.
TEST(Trash, WithoutNoReplaceAnEntryAlreadyInTheTrashIsNotReplaced) {
    testing_support::TempHome home;
    testing_support::TempDir dir;
    testing_support::PassthroughFolder::Options options;
    options.no_noreplace = true;
    const Volume volume = volume_on(dir.path(), options);
    ASSERT_TRUE(volume.mount);
    const fs::path trash = volume.root / (".Trash-" + std::to_string(::getuid()));
    write_file(trash / "files" / "b.txt", "orphan");
    write_file(volume.root / "work" / "b.txt", "mine");
    auto parent = platform::open_folder(volume.root / "work");
    ASSERT_TRUE(parent);
    const auto trashed = platform::move_to_trash_at(*parent, "b.txt", (volume.root / "work" / "b.txt").string());
    ASSERT_TRUE(trashed.ok()) << trashed.error();
    EXPECT_FALSE(fs::exists(volume.root / "work" / "b.txt"));
    EXPECT_EQ(read_file(trash / "files" / "b.txt"), "orphan");
    EXPECT_EQ(read_file(trash / "files" / "b.2.txt"), "mine");
    EXPECT_EQ(names_in(trash / "info"), std::set<std::string>{"b.2.txt.trashinfo"});
}

// A shared sticky ".Trash" of the volume: its owner swaps our "<uid>" folder for a link to a folder
// of theirs between the check and the move. The item still goes to the folder that was checked.
TEST(Trash, ASharedTrashFolderSwappedForALinkAfterItsCheckIsNotFollowed) {
    testing_support::TempHome home;
    testing_support::TempDir dir;
    const Volume volume = volume_on(dir.path(), {});
    ASSERT_TRUE(volume.mount);
    const fs::path shared = volume.root / ".Trash";
    const std::string uid = std::to_string(::getuid());
    fs::create_directories(shared / uid);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    fs::create_directories(volume.root / "theirs");
    write_file(volume.root / "work" / "b.txt", "mine");
    testing_support::HookOverride swap(platform::detail::trash_chosen, [&](const std::string& folder) {
        EXPECT_EQ(folder, (shared / uid).string());
        fs::rename(shared / uid, shared / (uid + "-checked"));
        fs::create_directory_symlink(volume.root / "theirs", shared / uid);
    });
    auto parent = platform::open_folder(volume.root / "work");
    ASSERT_TRUE(parent);
    const auto trashed = platform::move_to_trash_at(*parent, "b.txt", (volume.root / "work" / "b.txt").string());
    ASSERT_TRUE(trashed.ok()) << trashed.error();
    EXPECT_TRUE(names_in(volume.root / "theirs").empty());
    EXPECT_EQ(read_file(shared / (uid + "-checked") / "files" / "b.txt"), "mine");
    const std::string info = read_file(shared / (uid + "-checked") / "info" / "b.txt.trashinfo");
    EXPECT_NE(info.find("\nPath=work/b.txt\n"), std::string::npos) << info;
}

// The volume's top folder is the one the walk up from the item's folder reached, not whatever its
// path names by the time it is opened: with another folder mounted over the volume's top since
// (here a bind mount of a folder holding a "work" of its own), that folder gets no Trash folder of
// ours and the item stays on its own volume. (".." beneath a folder mounted over leads into the
// mount, so the walk stops at "work", the highest folder it can tell is on the item's volume.)
TEST(Trash, AFolderMountedOverTheVolumesTopGetsNothing) {
    testing_support::TempHome home;
    testing_support::TempDir dir;
    const Volume volume = volume_on(dir.path(), {});
    ASSERT_TRUE(volume.mount);
    const std::string trash_name = ".Trash-" + std::to_string(::getuid());
    write_file(volume.root / "work" / "b.txt", "mine");
    auto parent = platform::open_folder(volume.root / "work");
    ASSERT_TRUE(parent);
    const fs::path over = dir.path() / "over";
    fs::create_directories(over / "work");
    ASSERT_EQ(std::system(("mount --bind '" + over.string() + "' '" + volume.root.string() + "'").c_str()), 0);
    const auto trashed = platform::move_to_trash_at(*parent, "b.txt", (volume.root / "work" / "b.txt").string());
    EXPECT_EQ(std::system(("umount '" + volume.root.string() + "'").c_str()), 0);
    ASSERT_TRUE(trashed.ok()) << trashed.error();
    EXPECT_TRUE(names_in(over / "work").empty());
    EXPECT_FALSE(fs::exists(volume.root / "work" / "b.txt"));
    EXPECT_EQ(read_file(volume.root / "work" / trash_name / "files" / "b.txt"), "mine");
}

// A mount made for a test, unmounted when it ends (also when it fails half way).
class TestMount {
public:
    TestMount(const std::string& options, const fs::path& source, const fs::path& at) : at_(at) {
        mounted_ = std::system(("mount " + options + " '" + source.string() + "' '" + at.string() + "'").c_str()) == 0;
    }
    ~TestMount() {
        if (mounted_) std::system(("umount '" + at_.string() + "'").c_str());
    }
    TestMount(const TestMount&) = delete;
    TestMount& operator=(const TestMount&) = delete;
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};

// Every entry below `folder`, as paths relative to it (a mount below is entered).
std::set<std::string> tree_of(const fs::path& folder) {
    std::set<std::string> all;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        all.insert(entry.path().lexically_relative(folder).string());
    return all;
}

// A folder where a tmpfs is mounted, one where a folder of the same file system is bound, and a
// file bound onto a file: none can move, so each is refused before any Trash folder is made, in
// the home or on a volume.
TEST(Trash, AMountPointIsRefusedBeforeAnythingIsMade) {
    testing_support::TempHome home;
    testing_support::TempDir dir;
    const fs::path work = dir.path() / "work";
    write_file(dir.path() / "elsewhere" / "bound.txt", "bound");
    write_file(dir.path() / "source.txt", "source");
    write_file(work / "file-mount", "under");
    fs::create_directories(work / "tmp-mount");
    fs::create_directories(work / "bind-mount");
    const TestMount tmp("-t tmpfs -o size=1m", "tolvane-test", work / "tmp-mount");
    const TestMount bound("--bind", dir.path() / "elsewhere", work / "bind-mount");
    const TestMount file("--bind", dir.path() / "source.txt", work / "file-mount");
    ASSERT_TRUE(tmp.mounted() && bound.mounted() && file.mounted());
    write_file(work / "tmp-mount" / "inside.txt", "inside");
    const std::set<std::string> before = tree_of(work);
    auto parent = platform::open_folder(work);
    ASSERT_TRUE(parent);
    for (const std::string name : {"tmp-mount", "bind-mount", "file-mount"}) {
        SCOPED_TRACE(name);
        const auto trashed = platform::move_to_trash_at(*parent, name, (work / name).string());
        ASSERT_FALSE(trashed.ok());
        EXPECT_EQ(trashed.error(),
                  "Unable to trash file " + name + ": another file system is mounted there; unmount it first");
    }
    EXPECT_EQ(tree_of(work), before);
    EXPECT_FALSE(fs::exists(home.data_home() / "Trash"));
}

// A folder that holds a mount point below it would take the mounted file system along into the
// Trash (the kernel moves a folder with mounts inside it), where emptying the Trash deletes what
// that file system holds: refused before anything is made, naming where the mount is. A folder
// beside the mount, and the folder above once nothing is mounted inside it, still go.
TEST(Trash, AFolderWithAMountPointInsideItIsRefusedBeforeAnythingIsMade) {
    testing_support::TempHome home;
    testing_support::TempDir dir;
    const fs::path work = dir.path() / "work";
    write_file(dir.path() / "source.txt", "source");
    // A space in the path: the system's list writes it escaped.
    write_file(work / "deep" / "sub dir" / "plain.txt", "plain");
    fs::create_directories(work / "deep" / "sub dir" / "tmp-mount");
    write_file(work / "files" / "file-mount", "under");
    write_file(work / "beside" / "b.txt", "beside");
    const TestMount tmp("-t tmpfs -o size=1m", "tolvane-test", work / "deep" / "sub dir" / "tmp-mount");
    const TestMount file("--bind", dir.path() / "source.txt", work / "files" / "file-mount");
    ASSERT_TRUE(tmp.mounted() && file.mounted());
    write_file(work / "deep" / "sub dir" / "tmp-mount" / "inside.txt", "inside");
    const std::set<std::string> before = tree_of(work);
    auto parent = platform::open_folder(work);
    ASSERT_TRUE(parent);
    for (const auto& [name, mount] : std::vector<std::pair<std::string, std::string>>{
             {"deep", "sub dir/tmp-mount"}, {"files", "file-mount"}}) {
        SCOPED_TRACE(name);
        const auto trashed = platform::move_to_trash_at(*parent, name, (work / name).string());
        ASSERT_FALSE(trashed.ok());
        EXPECT_EQ(trashed.error(), "Unable to trash file " + name +
                                       ": another file system is mounted inside it, at " + mount +
                                       "; unmount it first");
    }
    EXPECT_EQ(tree_of(work), before);
    EXPECT_FALSE(fs::exists(home.data_home() / "Trash"));
    const auto beside = platform::move_to_trash_at(*parent, "beside", (work / "beside").string());
    EXPECT_TRUE(beside.ok()) << beside.error();
}

// A folder of the home's file system bound into the user's folder is another mount: an item in it
// cannot move into the home Trash, so it goes to the Trash at the top of its own mount, and the
// home Trash is not made.
TEST(Trash, AnItemInAFolderBoundFromTheHomesFileSystemGoesToItsOwnMountsTrash) {
    testing_support::TempHome home;
    testing_support::TempDir dir;
    write_file(dir.path() / "elsewhere" / "sub" / "b.txt", "mine");
    fs::create_directories(dir.path() / "work" / "bound");
    const TestMount bound("--bind", dir.path() / "elsewhere", dir.path() / "work" / "bound");
    ASSERT_TRUE(bound.mounted());
    const fs::path folder = dir.path() / "work" / "bound" / "sub";
    auto parent = platform::open_folder(folder);
    ASSERT_TRUE(parent);
    const auto trashed = platform::move_to_trash_at(*parent, "b.txt", (folder / "b.txt").string());
    ASSERT_TRUE(trashed.ok()) << trashed.error();
    const fs::path trash = dir.path() / "work" / "bound" / (".Trash-" + std::to_string(::getuid()));
    EXPECT_EQ(read_file(trash / "files" / "b.txt"), "mine");
    const std::string info = read_file(trash / "info" / "b.txt.trashinfo");
    EXPECT_NE(info.find("\nPath=sub/b.txt\n"), std::string::npos) << info;
    EXPECT_FALSE(fs::exists(home.data_home() / "Trash"));
}

// A folder mounted over between the check and the move: the move fails, and the Trash folders
// made for it are taken away again.
TEST(Trash, AMoveThatFailsAfterTheTrashWasMadeLeavesNoFolderBehind) {
    testing_support::TempHome home;
    testing_support::TempDir dir;
    fs::create_directories(dir.path() / "work" / "late-mount");
    std::unique_ptr<TestMount> late;
    testing_support::HookOverride mount_meanwhile(platform::detail::trash_chosen, [&](const std::string&) {
        late = std::make_unique<TestMount>("-t tmpfs -o size=1m", "tolvane-test", dir.path() / "work" / "late-mount");
    });
    auto parent = platform::open_folder(dir.path() / "work");
    ASSERT_TRUE(parent);
    const auto trashed =
        platform::move_to_trash_at(*parent, "late-mount", (dir.path() / "work" / "late-mount").string());
    ASSERT_TRUE(late && late->mounted());
    ASSERT_FALSE(trashed.ok());
    EXPECT_EQ(trashed.error(), "Unable to trash file late-mount: Device or resource busy");
    EXPECT_FALSE(fs::exists(home.data_home() / "Trash"));
    EXPECT_EQ(tree_of(dir.path() / "work"), std::set<std::string>{"late-mount"});
}

}  // namespace trash_test
}  // namespace
