// Conversation files with real files: saves that write only changed texts, pruning after a saved
// project state (and none after a failed one), ids that name no file, loads of good and damaged
// files, failed writes, and the titles of harness sessions through the dispatcher.
#include "conversation_files/conversation_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>

#include "accounts/accounts.h"
#include "commands/commands.h"
#include "lib/managed.h"
#include "resume_titles/resume_titles.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/odd_folder.h"
#include "support/temp_home.h"

namespace {
namespace conversation_files_conversation_files_test {

namespace conversation_files_test {

namespace fs = std::filesystem;
using conversation_files::SaveState;
using conversation_files::Titles;
using nlohmann::json;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::write_file;

using Ids = std::set<std::string>;
// Runs saves, loads and title lookups on real files in a temporary home. A save writes the records
// whose text changed, runs the state step it is given once, and prunes only if that step answers
// with a set of ids. The module remembers between saves which texts it wrote and what the last
// prune kept, so the order of saves within a test is part of what is tested. The last tests ask
// for titles through the command dispatcher, with a managed application state that supplies the
// window's folder.
const std::string FOLDER = "/tmp/w";  // workspace key 6cc129dd

// Builds a record with the id that create gives it; the tests find its file by that id. The
// sessions map a provider to a harness session id, such as claude to h1, and the title lookups
// search by the latter.
tolvane::Conversation chat(const std::string& title, std::map<std::string, std::string> sessions = {}) {
    tolvane::Conversation c = tolvane::Conversation::create();
    c.title = title;
    c.provider_sessions = std::move(sessions);
    return c;
}

// A state step that succeeds and refers to these ids. The ids are copied into the function, as the
// argument is gone when the save runs it. An empty set is still a success and lets the prune go
// ahead.
SaveState saved(Ids ids) {
    return [ids] { return std::optional<Ids>(ids); };
}
// A state step that failed. It also serves where a test wants files written without a prune.
SaveState not_saved() {
    return [] { return std::optional<Ids>(); };
}

// Shows whether a file was written again even if its bytes are the same: a replacement by a
// renamed file changes the inode, and a write in place changes the time.
struct FileStamp {
    ino_t inode = 0;
    timespec mtime{};
    bool operator==(const FileStamp& o) const {
        return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};
FileStamp stamp_of(const fs::path& file) {
    struct stat st {};
    // A function that returns a value cannot use ASSERT, so a missing file is reported here and
    // gives a stamp of zeros.
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return {st.st_ino, st.st_mtim};
}

// Signs in an account in a temporary home and knows where the conversations of FOLDER must lie.
// The key in the path is written out by hand, so a change in how keys are made fails these tests.
class ConversationFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The data folder belongs to an account, so one has to be signed in before data_dir is
        // asked on the next line.
        ASSERT_TRUE(accounts::set_current(std::string("u1")));
        dir = accounts::data_dir().value() / "workspaces" / "6cc129dd" / "conversations";
    }
    // The current account outlives the fixture, so it is cleared for the next test.
    void TearDown() override { accounts::set_current(std::nullopt); }
    fs::path file_of(const std::string& id) const { return dir / id / "conversation.json"; }

    testing_support::TempHome home;
    fs::path dir;
};

TEST_F(ConversationFiles, TwoSavesOfUnchangedConversationsWriteEachFileOnce) {
    tolvane::Conversation a = chat("Trip", {{"claude", "h1"}});
    a.read_seq = 7;
    const tolvane::Conversation b = chat("New chat");
    conversation_files::save_all(FOLDER, std::vector{a, b}, not_saved());
    EXPECT_EQ(read_file(file_of(a.id)), tolvane::conversation_pretty(a));
    // Written out by hand to fix the format: setup and read_seq appear even with nothing in them,
    // while empty sessions leave no key.
    EXPECT_EQ(read_file(file_of(b.id)),
              "{\n  \"id\": \"" + b.id + "\",\n  \"title\": \"New chat\",\n  \"setup\": {},\n  \"read_seq\": 0\n}");
    const FileStamp first_a = stamp_of(file_of(a.id));
    const FileStamp first_b = stamp_of(file_of(b.id));

    conversation_files::save_all(FOLDER, std::vector{a, b}, not_saved());
    // An equal stamp means the file was not touched, which equal text alone would not show.
    EXPECT_EQ(stamp_of(file_of(a.id)), first_a);
    EXPECT_EQ(stamp_of(file_of(b.id)), first_b);

    // One changed field makes a's text differ, so a is written and b is left alone.
    a.read_seq = 8;
    conversation_files::save_all(FOLDER, std::vector{a, b}, not_saved());
    EXPECT_EQ(read_file(file_of(a.id)), tolvane::conversation_pretty(a));
    EXPECT_EQ(stamp_of(file_of(b.id)), first_b);
}

TEST_F(ConversationFiles, AFileDeletedByHandComesBackOnlyWhenItsConversationChanges) {
    tolvane::Conversation a = chat("Trip");
    conversation_files::save_all(FOLDER, std::vector{a}, not_saved());
    fs::remove(file_of(a.id));

    // The record is compared with the text last written, not with the disk, so the missing file
    // goes unnoticed.
    conversation_files::save_all(FOLDER, std::vector{a}, not_saved());
    EXPECT_FALSE(fs::exists(file_of(a.id)));

    a.title = "Trip to Oslo";
    conversation_files::save_all(FOLDER, std::vector{a}, not_saved());
    EXPECT_EQ(read_file(file_of(a.id)), tolvane::conversation_pretty(a));
}

TEST_F(ConversationFiles, ASavedStateReferringToNothingPrunesEveryFileButNoFolderOrTranscript) {
    const tolvane::Conversation a = chat("A"), b = chat("B");
    conversation_files::save_all(FOLDER, std::vector{a, b}, not_saved());
    // Two files that are no conversation.json, one inside a conversation's folder and one beside
    // the folders; a prune has to leave both.
    write_file(dir / a.id / "transcript" / "log.jsonl", "{}\n");
    write_file(dir / "notes.txt", "not a conversation");

    int steps = 0;
    // Without a list of records, what is kept depends on the state's ids alone, and here there are
    // none.
    conversation_files::save_all(FOLDER, std::nullopt, [&] {
        ++steps;
        return std::optional<Ids>(Ids{});
    });
    EXPECT_EQ(steps, 1);
    EXPECT_FALSE(fs::exists(file_of(a.id)));
    EXPECT_FALSE(fs::exists(file_of(b.id)));
    EXPECT_TRUE(fs::is_directory(dir / a.id));
    EXPECT_TRUE(fs::is_directory(dir / b.id));
    EXPECT_EQ(read_file(dir / a.id / "transcript" / "log.jsonl"), "{}\n");
    EXPECT_EQ(read_file(dir / "notes.txt"), "not a conversation");

    // The pruned file's written text is forgotten: the same record is written again.
    conversation_files::save_all(FOLDER, std::vector{a}, not_saved());
    EXPECT_EQ(read_file(file_of(a.id)), tolvane::conversation_pretty(a));
}

TEST_F(ConversationFiles, OnlyConversationsNeitherGivenNorReferredToArePrunedAndOnlyAfterASavedState) {
    // One record for each case: passed to the save, named by the state only, and neither.
    const tolvane::Conversation given = chat("Given"), referred = chat("Referred"), closed = chat("Closed");
    conversation_files::save_all(FOLDER, std::vector{given, referred, closed}, not_saved());

    conversation_files::save_all(FOLDER, std::vector{given}, not_saved());
    EXPECT_TRUE(fs::exists(file_of(closed.id)));  // the state was not saved: nothing goes

    // The ids kept are those of the given records together with those the state names. Either is
    // enough.
    conversation_files::save_all(FOLDER, std::vector{given}, saved({referred.id}));
    EXPECT_TRUE(fs::exists(file_of(given.id)));
    EXPECT_TRUE(fs::exists(file_of(referred.id)));
    EXPECT_FALSE(fs::exists(file_of(closed.id)));
}

TEST_F(ConversationFiles, AConversationFolderMadeAfterAPruneLosesItsFileAtTheNextPrune) {
    const tolvane::Conversation kept = chat("Kept");
    conversation_files::save_all(FOLDER, std::vector{kept}, saved({}));
    // Made by another run of the app: its file names nothing the state keeps.
    const std::string stray = "5c3e8a2b-0d4f-4a61-9b7e-2f1a6c8d9e03";
    // Written directly and not through a save, so the module has no remembered text for it.
    write_file(file_of(stray), "{\"id\":\"" + stray + "\",\"title\":\"Old\"}");

    conversation_files::save_all(FOLDER, std::vector{kept}, saved({}));
    EXPECT_FALSE(fs::exists(file_of(stray)));
    EXPECT_TRUE(fs::exists(file_of(kept.id)));

    // A name the state stops keeping is pruned though no folder came or went.
    conversation_files::save_all(FOLDER, std::vector<tolvane::Conversation>{}, saved({}));
    EXPECT_FALSE(fs::exists(file_of(kept.id)));
}

// A prune that found the folder as the last one left it remembers what it kept; a chat whose folder
// a later save made is among the kept, so the save that stops keeping it removes its file.
TEST_F(ConversationFiles, AChatAddedAfterARememberedPruneLosesItsFileWhenItEnds) {
    const tolvane::Conversation kept = chat("Kept"), added = chat("Added");
    conversation_files::save_all(FOLDER, std::vector{kept}, saved({}));
    // Past the file system's time step, the folder's stamp is settled: this prune is remembered.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    conversation_files::save_all(FOLDER, std::vector{kept}, saved({}));

    conversation_files::save_all(FOLDER, std::vector{kept, added}, saved({}));
    // The file has to exist here, or its absence at the end would prove nothing.
    ASSERT_TRUE(fs::exists(file_of(added.id)));
    conversation_files::save_all(FOLDER, std::vector{kept, added}, saved({}));

    // Dropping a chat changes nothing in the conversations folder, so its stamp stays the same. A
    // prune that went by the stamp alone would see no work and leave the file.
    conversation_files::save_all(FOLDER, std::vector{kept}, saved({}));
    EXPECT_FALSE(fs::exists(file_of(added.id)));
    EXPECT_TRUE(fs::exists(file_of(kept.id)));
}

// The state step failing after the save made the chat's folder leaves no prune to refresh the
// remembered names: the folder's name is among them still, so the save that ends the chat looks.
TEST_F(ConversationFiles, AChatWhoseFolderASaveWithAFailedStateMadeLosesItsFileWhenItEnds) {
    const tolvane::Conversation kept = chat("Kept"), added = chat("Added");
    conversation_files::save_all(FOLDER, std::vector{kept}, saved({}));
    // Past the file system's time step, the folder's stamp is settled: this prune is remembered.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    conversation_files::save_all(FOLDER, std::vector{kept}, saved({}));

    // Creates the folder for the added chat but runs no prune, so the names remembered by the last
    // prune have to be extended by the save itself.
    conversation_files::save_all(FOLDER, std::vector{kept, added}, not_saved());
    ASSERT_TRUE(fs::exists(file_of(added.id)));

    conversation_files::save_all(FOLDER, std::vector{kept}, saved({}));
    EXPECT_FALSE(fs::exists(file_of(added.id)));
    EXPECT_TRUE(fs::exists(file_of(kept.id)));
}

// A save without records prunes every file its state does not name; the records it did not see
// are written again by the next save that gives them, though that save's lists are the very lists
// of the save before.
TEST_F(ConversationFiles, AFilePrunedByASaveWithoutRecordsIsWrittenAgainWhenItsListsComeBack) {
    const tolvane::Conversation a = chat("A");
    // Held in a variable so that both save_lists calls get the same lists and not equal copies.
    const conversation_files::RecordLists lists{tolvane::ConversationRecords(std::vector{a})};
    conversation_files::save_lists(FOLDER, lists, saved({}));
    conversation_files::save_all(FOLDER, std::nullopt, saved({}));
    ASSERT_FALSE(fs::exists(file_of(a.id)));

    // A shortcut that skips lists it has just written must not apply here, because the save in
    // between removed the file.
    conversation_files::save_lists(FOLDER, lists, saved({}));
    EXPECT_EQ(read_file(file_of(a.id)), tolvane::conversation_pretty(a));
}

TEST_F(ConversationFiles, AConversationFolderMadeInThePrunesClockTickLosesItsFileAtTheNextPrune) {
    // On exFAT a folder's change time is its modification time: a folder made in the conversations
    // folder, its time set back, leaves that folder's stamp as the prune saw it, as a folder made
    // in the same clock tick does on any file system.
    std::string why;
    // Declared before the mounted folder and therefore destroyed after it.
    const testing_support::TempDir parent;
    auto odd = testing_support::CaseFoldingFolder::mount(parent.path(), why);
    // Not every machine can mount such a folder; the test is then skipped with the reason.
    if (!odd) GTEST_SKIP() << why;
    // Passed as the last argument of save_all, this takes the place of the account's own
    // workspaces folder, so the files land on the mounted file system.
    const fs::path store = odd->root() / "workspaces";
    const fs::path here = store / "6cc129dd" / "conversations";
    const tolvane::Conversation kept = chat("Kept");
    conversation_files::save_all(FOLDER, std::vector{kept}, saved({}), &store);
    // The folder's stamp as the first prune left it.
    struct stat before {};
    ASSERT_EQ(::stat(here.c_str(), &before), 0);

    const std::string stray = "5c3e8a2b-0d4f-4a61-9b7e-2f1a6c8d9e03";
    write_file(here / stray / "conversation.json", "{\"id\":\"" + stray + "\",\"title\":\"Old\"}");
    // The stray folder has just moved the modification time; these are the values to put back.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, here.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(here.c_str(), &after), 0);
    // Proves that the setup worked. Had any part of the stamp changed, the next save would have
    // had that as a reason to look, and the test would pass without showing anything.
    ASSERT_EQ(std::tie(after.st_ino, after.st_mtim.tv_sec, after.st_mtim.tv_nsec, after.st_ctim.tv_sec,
                       after.st_ctim.tv_nsec),
              std::tie(before.st_ino, before.st_mtim.tv_sec, before.st_mtim.tv_nsec, before.st_ctim.tv_sec,
                       before.st_ctim.tv_nsec));

    // Nothing in the stamp tells of the new folder, so the save has to look through the folders
    // all the same.
    conversation_files::save_all(FOLDER, std::vector{kept}, saved({}), &store);
    EXPECT_FALSE(fs::exists(here / stray / "conversation.json"));
    EXPECT_TRUE(fs::exists(here / kept.id / "conversation.json"));
}

TEST_F(ConversationFiles, IdsThatAreNotFolderNamesHaveNoFileButStillProtectTheirFolder) {
    // A slash, a dot, the parent folder, the empty id, bytes outside ASCII and a space. Each is
    // refused both when saving and when loading.
    for (const std::string id : {"a/b", "a.b", "..", "", "caf\xc3\xa9", "a b"}) {
        tolvane::Conversation odd = chat("Odd");
        odd.id = id;
        conversation_files::save_all(FOLDER, std::vector{odd}, not_saved());
        EXPECT_EQ(conversation_files::load(FOLDER, id), std::nullopt) << id;
    }
    EXPECT_FALSE(fs::exists(dir / "a" / "b"));
    // The folder itself was made, as the iterator would throw otherwise, but none of the ids left
    // an entry in it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 0);

    // A folder named like such an id keeps its file while the id is among the conversations.
    write_file(dir / "a.b" / "conversation.json", "{}");
    tolvane::Conversation dotted = chat("Dotted");
    dotted.id = "a.b";
    // The state names nothing, but the id is among the given records, and that protects the folder
    // even though the record itself cannot be written there.
    conversation_files::save_all(FOLDER, std::vector{dotted}, saved({}));
    EXPECT_EQ(read_file(dir / "a.b" / "conversation.json"), "{}");
    // With no records given, the same file has nothing left to protect it.
    conversation_files::save_all(FOLDER, std::nullopt, saved({}));
    EXPECT_FALSE(fs::exists(dir / "a.b" / "conversation.json"));
}

TEST(ConversationFileNames, OnlyAsciiLettersDigitsHyphensAndUnderscoresNameAFile) {
    const fs::path dir = "/c";
    EXPECT_EQ(conversation_files::file_in(dir, "Ab-9_z").value(), fs::path("/c/Ab-9_z/conversation.json"));
    EXPECT_EQ(conversation_files::file_in(dir, "a/b").error(), R"(conversation id "a/b" is not a folder name)");
    EXPECT_EQ(conversation_files::file_in(dir, "").error(), R"(conversation id "" is not a folder name)");
    // Quotes and control characters are escaped in the message, so an odd id cannot break it
    // across lines.
    EXPECT_EQ(conversation_files::file_in(dir, "a\"\n").error(), R"(conversation id "a\"\n" is not a folder name)");
}

TEST_F(ConversationFiles, LoadAnswersTheStoredRecordAndLogsAFileThatDoesNotParse) {
    tolvane::Conversation a = chat("Trip", {{"claude", "h1"}});
    a.read_seq = 3;
    conversation_files::save_all(FOLDER, std::vector{a}, not_saved());
    const auto loaded = conversation_files::load(FOLDER, a.id);
    ASSERT_TRUE(loaded);
    // Compares the full text of both records, which covers their fields in one step.
    EXPECT_EQ(tolvane::conversation_pretty(*loaded), tolvane::conversation_pretty(a));

    LogCapture logs;
    EXPECT_EQ(conversation_files::load(FOLDER, "missing"), std::nullopt);
    // A conversation without a file is an ordinary case and logs nothing.
    EXPECT_TRUE(logs.messages().empty());

    write_file(file_of("broken"), "{\"id\":");
    EXPECT_EQ(conversation_files::load(FOLDER, "broken"), std::nullopt);
    // The second load must read and log again, hence the count of two below.
    EXPECT_EQ(conversation_files::load(FOLDER, "broken"), std::nullopt);
    std::size_t parse_logs = 0;
    for (const auto& line : logs.lines()) {
        // Checks the beginning and the end of the message and leaves out the parser's own words
        // between the brackets.
        if (line.message.rfind("Failed to parse data/workspaces/6cc129dd/conversations/broken/conversation.json (",
                               0) == 0 &&
            line.message.find("); the conversation is dropped") != std::string::npos) {
            ++parse_logs;
            EXPECT_EQ(line.level, logging::Level::error);
            EXPECT_EQ(line.target, "tolvane_desktop_lib::conversation_files");
        }
    }
    EXPECT_EQ(parse_logs, 2u);
    // "Dropped" concerns the answer alone: the damaged file stays on disk as it was.
    EXPECT_EQ(read_file(file_of("broken")), "{\"id\":");
}

TEST_F(ConversationFiles, AFailedWriteIsLoggedKeepsTheOldFileAndIsTriedAgainAtTheNextSave) {
    tolvane::Conversation a = chat("Trip");
    conversation_files::save_all(FOLDER, std::vector{a}, not_saved());
    const std::string before = read_file(file_of(a.id));
    // A folder where the file's temporary sibling would go makes the write fail.
    ::chmod((dir / a.id).c_str(), 0500);
    a.title = "Changed";
    LogCapture logs;
    // Root may write whatever the permission bits say, so this half runs for other users only.
    if (::geteuid() != 0) {
        conversation_files::save_all(FOLDER, std::vector{a}, not_saved());
        EXPECT_TRUE(logs.contains("Failed to persist the conversation: open tmp: Permission denied"));
        // The new text goes to a temporary file first, so a failed write leaves the old one whole.
        EXPECT_EQ(read_file(file_of(a.id)), before);
    }
    ::chmod((dir / a.id).c_str(), 0700);

    // The same effect for root too: the conversation's folder is a file.
    tolvane::Conversation b = chat("Blocked");
    // Opening a path below a regular file fails for every user.
    write_file(dir / b.id, "in the way");
    conversation_files::save_all(FOLDER, std::vector{b}, not_saved());
    EXPECT_TRUE(logs.contains("Failed to persist the conversation: open tmp: Not a directory"));
    fs::remove(dir / b.id);
    // The record has not changed since the failed save. It is written now only because a failed
    // write does not count as written.
    conversation_files::save_all(FOLDER, std::vector{b}, not_saved());
    EXPECT_EQ(read_file(file_of(b.id)), tolvane::conversation_pretty(b));
}

TEST_F(ConversationFiles, WithoutAConversationsFolderTheStateIsStillSavedAndNothingIsWritten) {
    // Without an account there is no folder to save to, but the project state has its own step,
    // which must still run once.
    accounts::set_current(std::nullopt);
    LogCapture logs;
    int steps = 0;
    conversation_files::save_all(FOLDER, std::vector{chat("A")}, [&] {
        ++steps;
        return std::optional<Ids>(Ids{});
    });
    EXPECT_EQ(steps, 1);
    EXPECT_TRUE(logs.contains("Failed to persist the conversations of /tmp/w: no account has signed in"));

    // A file where the conversations folder belongs.
    ASSERT_TRUE(accounts::set_current(std::string("u1")));
    // dir still fits, as the same account is signed in again. A regular file in its place keeps
    // the folder from being made.
    write_file(dir, "in the way");
    auto found = conversation_files::conversations_dir(FOLDER);
    ASSERT_FALSE(found.ok());
    // Compares the beginning only, since the rest is the system's reason. The path is shown from
    // the data folder on.
    EXPECT_EQ(found.error().rfind("create data/workspaces/6cc129dd/conversations: ", 0), 0u) << found.error();
}

// --- titles of harness sessions -------------------------------------------------------------------

TEST_F(ConversationFiles, TitlesComeFromFilesFirstAndFromRememberedTitlesOnlyForTheMissing) {
    const auto trip = chat("Trip", {{"claude", "h1"}, {"codex", "h2"}});
    const auto fresh = chat("New chat", {{"claude", "h3"}});
    // An empty title counts as none, so h4 is looked up among the remembered titles. "New chat" is
    // a title like any other.
    const auto blank = chat("", {{"claude", "h4"}});
    conversation_files::save_all(FOLDER, std::vector{trip, fresh, blank}, not_saved());
    write_file(dir / "damaged" / "conversation.json", "[");
    // A lone 0xE9 byte is not valid UTF-8. Neither this file nor the damaged one may stop the
    // search through the others.
    write_file(dir / "latin1" / "conversation.json", "{\"id\":\"x\",\"title\":\"caf\xe9\"}");

    std::vector<Ids> asked;
    const auto remembered = [&](const Ids& missing) {
        asked.push_back(missing);
        // Answers more than it is asked for: h1 has a title from a file, which must win, and
        // "other" was not requested and must not come back.
        return Titles{{"h1", "Remembered"}, {"h4", "Old blank"}, {"h9", "Old"}, {"other", "Not asked"}};
    };
    // h0 is found nowhere and is left out of the answer instead of getting an empty title.
    EXPECT_EQ(conversation_files::session_titles_in(dir, {"h1", "h2", "h3", "h4", "h9", "h0"}, remembered),
              (Titles{{"h1", "Trip"}, {"h2", "Trip"}, {"h3", "New chat"}, {"h4", "Old blank"}, {"h9", "Old"}}));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], (Ids{"h4", "h9", "h0"}));

    // Nothing missing, nothing asked: neither for ids all found nor for no ids at all.
    EXPECT_EQ(conversation_files::session_titles_in(dir, {"h2"}, remembered), (Titles{{"h2", "Trip"}}));
    EXPECT_EQ(conversation_files::session_titles_in(dir, {}, remembered), Titles{});
    EXPECT_EQ(asked.size(), 1u);
    // No folder: remembered titles only.
    EXPECT_EQ(conversation_files::session_titles_in(std::nullopt, {"h1"}, remembered), (Titles{{"h1", "Remembered"}}));
}

TEST_F(ConversationFiles, TheLastListedFileNamingAHarnessSessionWins) {
    const auto one = chat("One", {{"claude", "h1"}});
    const auto two = chat("Two", {{"codex", "h1"}});
    conversation_files::save_all(FOLDER, std::vector{one, two}, not_saved());
    std::string last;
    // The order in which a folder lists its entries is not fixed, so the test reads it here and
    // expects the title of whichever came last.
    for (const auto& entry : fs::directory_iterator(dir)) last = entry.path().filename().string();
    const std::string expected = last == one.id ? "One" : "Two";
    // h1 is found in a file, so nothing is missing and no function for remembered titles is
    // needed.
    EXPECT_EQ(conversation_files::session_titles_in(dir, {"h1"}, nullptr), (Titles{{"h1", expected}}));
}

// Adds the dispatcher and an application state to the fixture, so that session_titles runs as a
// command and takes the folder from a window.
class SessionTitlesCommand : public ConversationFiles {
protected:
    void SetUp() override {
        // The base part comes first, as it signs in the account whose data folder the command
        // reads.
        ConversationFiles::SetUp();
        conversation_files::register_commands(commands);
        app = std::make_shared<tolvane::AppState>();
        tolvane::managed::manage(app);
    }
    void TearDown() override {
        // The managed state is shared by the whole process and would otherwise still be there for
        // the next test.
        tolvane::managed::clear();
        ConversationFiles::TearDown();
    }
    json titles(json ids) {
        auto answer = testing_support::call_command(commands, "session_titles", {{"sessionIds", std::move(ids)}});
        // Reports a refused call but goes on, so the caller's comparison then shows the error text
        // as well.
        EXPECT_TRUE(answer.ok) << answer.value;
        return answer.value;
    }

    tolvane::Commands commands;
    std::shared_ptr<tolvane::AppState> app;
};

TEST_F(SessionTitlesCommand, AnswersTheWindowsWorkspaceTitlesThenRememberedOnes) {
    // The dispatcher helper's calls are answered for the window named main, so the folder is set
    // there.
    app->windows.with([](auto& windows) { windows["main"].workspace_folder = FOLDER; });
    conversation_files::save_all(FOLDER, std::vector{chat("Trip", {{"claude", "h1"}})}, not_saved());
    // h1 has a title in both places and h2 only here, which shows which source wins and which
    // fills the gap.
    ASSERT_TRUE(resume_titles::add_at(accounts::data_dir().value() / "resume-titles.json",
                                      {{"h1", "Remembered"}, {"h2", "Old chat"}})
                    .ok());

    // h1 is asked for twice but appears once, since the answer is an object keyed by session id.
    EXPECT_EQ(titles({"h1", "h2", "h1", "unknown"}), json({{"h1", "Trip"}, {"h2", "Old chat"}}));
    EXPECT_EQ(titles({"unknown"}), json::object());
    EXPECT_EQ(titles(json::array()), json::object());
}

TEST_F(SessionTitlesCommand, AWindowWithoutAWorkspaceStillGetsRememberedTitles) {
    // Naming the entry is enough to create it, with no workspace folder set.
    app->windows.with([](auto& windows) { windows["main"]; });
    ASSERT_TRUE(resume_titles::add_at(accounts::data_dir().value() / "resume-titles.json", {{"x", "Old chat"}}).ok());
    EXPECT_EQ(titles({"x", "y"}), json({{"x", "Old chat"}}));
}

TEST_F(SessionTitlesCommand, RefusesIdsThatAreNotAListOfText) {
    // One element that is not text refuses the whole call.
    auto answer = testing_support::call_command(commands, "session_titles", {{"sessionIds", json::array({1})}});
    EXPECT_FALSE(answer.ok);
    auto missing = testing_support::call_command(commands, "session_titles", json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "command session_titles missing required key sessionIds");
}

}  // namespace conversation_files_test

}  // namespace conversation_files_conversation_files_test
}  // namespace
