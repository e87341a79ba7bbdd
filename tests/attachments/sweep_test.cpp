// Removing attachments never sent: the launch sweep by the `.pending` file's own time, to the
// nanosecond, and the discard when a conversation's tab closes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "attachments/attachments.h"
#include "attachments/send.h"
#include "attachments/store.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace sweep_test {

namespace fs = std::filesystem;
using transcript::AttachmentKind;

// Sets the entry's own modification time (a link itself, not its target).
void touch_at(const fs::path& entry, timespec when) {
    // The first element is the access time and the second the modification time. A failed ASSERT
    // returns only from this helper, so the calling test records the failure and runs on.
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, entry.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << entry;
}

// Leaves three entries in the folder: `<id>.pending`, the folder `<id>` and the text in
// `<id>/<name>`. It uses EXPECT because ASSERT can't return from a function with a result; a
// failed add yields an empty id.
std::string staged(const fs::path& folder, const std::string& name) {
    auto ref = attachments::add_text(folder, name, "text");
    EXPECT_TRUE(ref.ok()) << ref.error();
    return ref.ok() ? ref->id : "";
}

// Stands in for a real send: only the suffix changes from `.pending` to `.json`, and the
// attachment's own folder stays as it was. The rename throws if the pending file is missing.
void send(const fs::path& folder, const std::string& id) {
    fs::rename(folder / (id + ".pending"), folder / (id + ".json"));
}

// The cutoff in both forms: 2026-01-01T00:00:00.500000000Z.
constexpr timespec CUTOFF{1767225600, 500000000};
// Seconds plus nanoseconds gives a nanosecond duration, which converts implicitly only where the
// system clock's tick is at least that fine; a coarser clock would not compile rather than round
// the cutoff.
const auto CUTOFF_TIME =
    std::chrono::system_clock::time_point(std::chrono::seconds(CUTOFF.tv_sec) + std::chrono::nanoseconds(CUTOFF.tv_nsec));

TEST(SweepPending, DiscardsOnlyPendingAttachmentsModifiedStrictlyBeforeTheCutoff) {
    testing_support::TempDir temp;
    const fs::path root = temp.path() / "workspaces";
    const fs::path a = root / "key1" / "conversations" / "c1" / "attachments";
    const fs::path b = root / "key2" / "conversations" / "c2" / "attachments";
    fs::create_directories(root / "key3");  // a workspace without conversations
    std::ofstream(root / "stray-file") << "not a workspace";

    const std::string early = staged(a, "early.txt");
    const std::string exact = staged(a, "exact.txt");
    const std::string later = staged(b, "later.txt");
    const std::string sent = staged(b, "sent.txt");
    const std::string linked = staged(b, "linked.txt");
    send(b, sent);
    // The link's own time is old, its target's new: the link's time counts.
    fs::rename(b / (linked + ".pending"), b / "target.meta");
    // The rename above has to come first, since a link can't be created under a name still in use.
    fs::create_symlink(b / "target.meta", b / (linked + ".pending"));
    touch_at(b / "target.meta", {CUTOFF.tv_sec + 60, 0});
    // Not pending attachments, all old.
    fs::create_directories(a / "holiday");
    // Neither name has a hex id before the suffix: this one is empty, and `notes-x` holds letters
    // outside a-f as well as a dash.
    std::ofstream(a / ".pending") << "{}";
    std::ofstream(a / "notes-x.pending") << "{}";

    const timespec one_ns_before{CUTOFF.tv_sec, CUTOFF.tv_nsec - 1};
    touch_at(a / (early + ".pending"), one_ns_before);
    touch_at(a / (exact + ".pending"), CUTOFF);
    touch_at(b / (later + ".pending"), {CUTOFF.tv_sec + 1, 0});
    touch_at(b / (sent + ".json"), {1, 0});
    // The second is earlier but the nanoseconds are larger (999999999 against 500000000), so a
    // comparison that looked at nanoseconds alone would wrongly keep this one.
    touch_at(b / (linked + ".pending"), {CUTOFF.tv_sec - 1, 999999999});
    for (const char* old : {"holiday", ".pending", "notes-x.pending"}) touch_at(a / old, {1, 0});

    attachments::sweep_pending(root, CUTOFF_TIME);

    std::vector<std::string> kept_a = {".pending", exact, exact + ".pending", exact + "/exact.txt", "holiday",
                                       "notes-x.pending"};
    // All that remains of the linked attachment is `target.meta`: the link and the attachment's
    // folder go, the file the link named does not.
    std::vector<std::string> kept_b = {later, later + ".pending", later + "/later.txt", sent, sent + ".json",
                                       sent + "/sent.txt", "target.meta"};
    // The ids are known only at run time, so the expected order has to be worked out here.
    std::sort(kept_a.begin(), kept_a.end());
    std::sort(kept_b.begin(), kept_b.end());
    EXPECT_EQ(testing_support::relative_entries(a), kept_a);
    EXPECT_EQ(testing_support::relative_entries(b), kept_b);
}

TEST(SweepPending, AnUnreadableRootSweepsNothing) {
    testing_support::TempDir temp;
    attachments::sweep_pending(temp.path() / "missing", CUTOFF_TIME);
    EXPECT_TRUE(testing_support::relative_entries(temp.path()).empty());
}

TEST(SweepPending, TheCutoffComparesSecondsAsSignedValuesThenNanoseconds) {
    struct Case {
        timespec modified;
        timespec cutoff;
        bool before;
    };
    // With negative seconds the nanoseconds still count forward: {-1, 500} is just after -1 s and
    // so before zero. Read as unsigned, -1 would become a huge value and both of the last two
    // answers would flip.
    const std::vector<Case> cases = {
        {{10, 999999999}, {11, 0}, true},  {{11, 0}, {11, 0}, false},         {{11, 1}, {11, 0}, false},
        {{11, 0}, {11, 1}, true},          {{-1, 500}, {0, 0}, true},          {{0, 0}, {-1, 999999999}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.modified.tv_sec) + "." + std::to_string(c.modified.tv_nsec));
        EXPECT_EQ(attachments::before_cutoff(c.modified, c.cutoff), c.before);
    }
}

TEST(DiscardPending, ClosingATabDeletesItsPendingAttachmentsHoweverNewAndKeepsTheSentOnes) {
    testing_support::TempDir temp;
    const fs::path folder = temp.path() / "attachments";
    const std::string pending = staged(folder, "draft.txt");
    const std::string sent = staged(folder, "sent.txt");
    send(folder, sent);
    // Staged after the send and moments before the discard, which takes no cutoff and so can't
    // spare it for its age.
    const std::string fresh = staged(folder, "just-now.txt");

    attachments::discard_pending(folder);

    // Already in sorted order: the bare id is a prefix of the others, and `.` sorts before `/`.
    EXPECT_EQ(testing_support::relative_entries(folder), (std::vector<std::string>{sent, sent + ".json", sent + "/sent.txt"}));
    attachments::discard_pending(temp.path() / "missing");  // nothing to do, no failure
}

TEST(PendingEntries, ListsEveryHexPendingFileWithItsOwnTime) {
    testing_support::TempDir temp;
    const fs::path folder = temp.path();
    std::ofstream(folder / "ABCdef.pending") << "";  // no attachment folder: still an entry
    std::ofstream(folder / ".pending") << "";
    std::ofstream(folder / "xyz.pending") << "";
    std::ofstream(folder / "abc.json") << "";
    touch_at(folder / "ABCdef.pending", {42, 7});

    auto entries = attachments::pending_entries(folder);
    // ASSERT, because the lines below index the first entry, which must exist.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, "ABCdef");
    ASSERT_TRUE(entries[0].modified.has_value());
    EXPECT_EQ(entries[0].modified->tv_sec, 42);
    EXPECT_EQ(entries[0].modified->tv_nsec, 7);
}

}  // namespace sweep_test
}  // namespace
