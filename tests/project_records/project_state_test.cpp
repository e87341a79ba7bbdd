// The project state inside a real workspace record: the keys it writes, in their order and by
// their rules (golden files), what its strict reader accepts and refuses through the store, and
// the conversation lists built back from each saved form with conversation files on disk.
#include "project_records/project_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "conversation_files/conversation_files.h"
#include "json/json.h"
#include "private_folders/private_folders.h"
#include "support/build_paths.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "workspaces/record.h"

namespace {
namespace project_state_test {

namespace fs = std::filesystem;
using Ordered = nlohmann::ordered_json;

// The records in the table carry this same text as their `path`, so the two have to change
// together.
constexpr const char* FOLDER = "/tmp/w";
// The form in which the log names the record of `FOLDER`: relative, without the temporary home. It
// belongs to that one folder.
constexpr const char* SHOWN_RECORD = "data/workspaces/6cc129dd/workspace.json";

// Gives the keys in the order they stand in the object, so a comparison checks their order as well
// as which ones are there.
std::vector<std::string> keys_of(const Ordered& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

std::string fixture(const std::string& name) {
    return testing_support::read_file(testing_support::source_dir() / "tests/fixtures/persistence" / name);
}

// Reads `text` as the store does (repeated keys reported) and writes the state back.
tolvane::Result<Ordered> round_trip(const std::string& text) {
    // Goes around the store, so a test can look at the state's own keys without `version`, `path`
    // or `storage` next to them.
    auto parsed = json::parse_ordered_reporting(text);
    if (!parsed) return tolvane::fail(parsed.error().text());
    auto state = project_records::project_state_from_json(parsed->value, parsed->repeated, "");
    if (!state) return tolvane::fail(state.error());
    Ordered out = Ordered::object();
    project_records::write_project_state(*state, out);
    return out;
}

// A temporary home with the current account "u1": the store's records and conversation files live
// in its data folder.
class ProjectStateRecord : public ::testing::Test {
protected:
    // The temporary home is a member and therefore exists before this runs, so the account is set
    // inside it and not in the real home.
    void SetUp() override { ASSERT_TRUE(accounts::set_current(std::string("u1"))); }
    // The current account outlives a single test, so it is cleared here, while the temporary home
    // still exists.
    void TearDown() override { accounts::set_current(std::nullopt); }

    fs::path record() const { return private_folders::workspace_dir(FOLDER).value() / workspaces::RECORD_FILE; }
    // Where the store moves a record that it could not read. Whether this file exists is how the
    // tests tell a refused record from an accepted one.
    fs::path set_aside() const { return record().string() + ".unreadable"; }
    // The store's read-modify-write with a change that only sets one storage key.
    tolvane::Status set_storage(int value) const {
        // The update reads the record, applies the change and writes the whole record again. A
        // change to one storage key is therefore enough to send the project state through its
        // reader and its writer.
        return workspaces::update(FOLDER, [value](workspaces::WorkspaceFile& file) { file.storage["k"] = value; });
    }

    testing_support::TempHome home;
};

// An empty state still writes `last_setup`, `open`, `active_id`, `sessions`, `active_session_id`,
// `auto_named_sessions` and `referenced_folders`. The golden file fixes them in place after the
// store's leading keys and before `storage`.
TEST_F(ProjectStateRecord, AnEmptyStateWritesTheSevenKeysBetweenTheStoresOwn) {
    ASSERT_TRUE(workspaces::update(FOLDER, [](workspaces::WorkspaceFile& file) {
        file.saved_as = {"/private/tmp/w"};
        file.state = project_records::ProjectState{};
        file.storage["k"] = 1;
    }));
    EXPECT_EQ(testing_support::read_file(record()), fixture("empty_project_state.json"));

    // No member is required: an empty object reads as a state with empty lists, no active ids and
    // a count of 0.
    auto empty = project_records::project_state_from_json(Ordered::object());
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->last_setup.empty());
    EXPECT_TRUE(empty->always_allowed.empty());
    EXPECT_TRUE(empty->lists.ids.empty());
    EXPECT_TRUE(empty->lists.conversations.conversations.empty());
    EXPECT_TRUE(empty->lists.conversations.open.empty());
    EXPECT_FALSE(empty->lists.conversations.active_id);
    EXPECT_TRUE(empty->lists.tabs.empty());
    EXPECT_FALSE(empty->lists.active_tab_id);
    EXPECT_TRUE(empty->lists.past_conversation_ids.empty());
    EXPECT_TRUE(empty->sessions.empty());
    EXPECT_FALSE(empty->active_session_id);
    EXPECT_EQ(empty->auto_named_sessions, 0u);
    EXPECT_TRUE(empty->referenced_folders.empty());
}

// The first update turns the accepted forms into the written one. The second repeats the same
// change on that result, so a difference in the bytes would mean that the written form does not
// read back to what it came from.
TEST_F(ProjectStateRecord, EveryReadFormIsWrittenBackInTheWrittenForm) {
    testing_support::write_file(record(), fixture("every_form.json"));
    ASSERT_TRUE(set_storage(1));
    // Without this check a refused record could go unnoticed at this point, because the store
    // replaces it with a fresh one and the update still succeeds.
    EXPECT_FALSE(fs::exists(set_aside()));
    const std::string written = testing_support::read_file(record());
    EXPECT_EQ(written, fixture("every_form.written.json"));

    // The written form reads back to itself.
    ASSERT_TRUE(set_storage(1));
    EXPECT_EQ(testing_support::read_file(record()), written);
}

// Each record carries the project state's members after `version` and `path`; the store reads it,
// then a change sets one storage key. A record that does not read is set aside whole and a fresh
// one holds only the change; one that reads is written back by the rules.
TEST_F(ProjectStateRecord, ReadingRefusesWhatTheRecordsClaimWronglyAndKeepsTheRest) {
    struct Case {
        const char* name;
        std::string members;
        std::string error;  // empty: the record reads
        // A JSON pointer into the whole written record, such as `/referenced_folders/0/mode` for
        // the mode of the first referenced folder.
        std::string pointer = "";  // what to check in the written record
        Ordered expected = nullptr;
        bool absent = false;  // the pointer's key is not written
    };
    // Builds a row whose pointer stays empty, since for a refused record the loop checks the log,
    // the file set aside and the fresh record instead.
    const auto refuses = [](const char* name, std::string members, std::string error) {
        return Case{name, std::move(members), std::move(error)};
    };
    // The empty error marks the record as readable and sends the row on to the pointer check.
    const auto writes = [](const char* name, std::string members, std::string pointer, Ordered expected) {
        return Case{name, std::move(members), "", std::move(pointer), std::move(expected)};
    };
    // Here `nullptr` just fills the place of the expected value; with `absent` set the loop does
    // not look at it.
    const auto drops = [](const char* name, std::string members, std::string pointer) {
        return Case{name, std::move(members), "", std::move(pointer), nullptr, true};
    };
    // The four members that a session must have, without the braces, so a row can append a
    // repeated, wrong or unknown member to them.
    const std::string session = R"("id":"s1","name":"n","branch":"b","worktree_path":"/wt")";
    // The end of the message for an unknown kind, which lists the accepted spellings. A new kind
    // changes this text.
    const std::string kinds =
        "expected one of `folder`, `git_repo`, `i_cloud`, `google_drive`, `dropbox`, `one_drive`";
    // A repeated key is refused when it names a field of a record, but it is accepted when it is a
    // provider name in `last_setup`, where the last one wins, or a key that nobody reads. A tab
    // given as an array is read by position and needs exactly 11 elements: in the accepted row `t`
    // at 0 is the id, `c` at 2 the conversation, then `false`, `true` and `u` at 8, 9 and 10. Its
    // nulls vanish from the written tab, while `false` is kept.
    const std::vector<Case> cases = {
        refuses("a state key given twice", R"("sessions":[],"sessions":[])", "duplicate field `sessions`"),
        refuses("a list key given twice", R"("ids":["a"],"ids":["b"])", "duplicate field `ids`"),
        refuses("a session key given twice", R"("sessions":[{)" + session + R"(,"name":"m"}])",
                "duplicate field `name`"),
        refuses("a session's list key given twice", R"("sessions":[{)" + session + R"(,"open":[],"open":[]}])",
                "duplicate field `open`"),
        refuses("a tab key given twice", R"("tabs":[{"id":"t","label":"a","label":"b"}])", "duplicate field `label`"),
        refuses("a referenced folder key given twice", R"("referenced_folders":[{"id":"r","path":"/a","path":"/b"}])",
                "duplicate field `path`"),
        refuses("a setup key given twice", R"("last_setup":{"claude":{"model":"a","model":"b"}})",
                "duplicate field `model`"),
        refuses("an inline conversation key given twice", R"("conversations":[{"id":"c","title":"a","title":"b"}])",
                "duplicate field `title`"),
        refuses("a negative session count", R"("auto_named_sessions":-1)",
                "invalid value: integer `-1`, expected u64"),
        refuses("a fractional session count", R"("auto_named_sessions":1.5)",
                "invalid type: floating point `1.5`, expected u64"),
        refuses("a tab array of twelve members",
                R"("tabs":[["t",null,null,null,null,null,null,null,null,false,null,null]])",
                "invalid length 12, expected struct PersistedTab with 11 elements"),
        refuses("a tab without its id", R"("tabs":[{"label":"a"}])", "missing field `id`"),
        refuses("a tab renamed by null", R"("tabs":[{"id":"t","user_renamed":null}])",
                "invalid type: null, expected a boolean"),
        refuses("a mode in upper case", R"("referenced_folders":[{"id":"r","path":"/a","mode":"READ_ONLY"}])",
                "unknown variant `READ_ONLY`, expected `read_only` or `read_write`"),
        refuses("a mode in camel case", R"("referenced_folders":[{"id":"r","path":"/a","mode":"readOnly"}])",
                "unknown variant `readOnly`, expected `read_only` or `read_write`"),
        refuses("a kind without its underscore", R"("referenced_folders":[{"id":"r","path":"/a","kind":"icloud"}])",
                "unknown variant `icloud`, " + kinds),
        refuses("a referenced folder without its id", R"("referenced_folders":[{"path":"/a"}])", "missing field `id`"),
        refuses("a session without its worktree", R"("sessions":[{"id":"s","name":"n","branch":"b"}])",
                "missing field `worktree_path`"),
        refuses("a session without name and branch", R"("sessions":[{"id":"s","worktree_path":"/wt"}])",
                "missing field `name`"),
        refuses("a session as an array", R"("sessions":[["s","n","b","/wt"]])",
                "invalid type: sequence, expected struct PersistedSession"),
        refuses("a pending baseline that is text", R"("sessions":[{)" + session + R"(,"baseline_pending":"yes"}])",
                "invalid type: string \"yes\", expected a boolean"),
        refuses("open as null", R"("open":null)", "invalid type: null, expected a sequence"),
        refuses("grant keys that are not texts", R"("always_allowed":[1])", "invalid type: integer `1`, expected a string"),
        writes("a provider given twice in the setups keeps the last",
               R"("last_setup":{"claude":{"model":"a"},"claude":{"model":"b"}})", "/last_setup",
               Ordered{{"claude", {{"model", "b"}}}}),
        writes("the largest session count", R"("auto_named_sessions":18446744073709551615)", "/auto_named_sessions",
               Ordered(18446744073709551615ull)),
        writes("a tab array of eleven members", R"("tabs":[["t",null,"c",null,null,null,null,null,false,true,"u"]])",
               "/tabs", Ordered::array({Ordered{{"id", "t"}, {"conversation_id", "c"}, {"sandbox_enabled", false},
                                                 {"user_renamed", true}, {"unread", "u"}}})),
        writes("the kind i_cloud", R"("referenced_folders":[{"id":"r","path":"/a","kind":"i_cloud"}])",
               "/referenced_folders/0/kind", Ordered("i_cloud")),
        writes("a mode as a one-member object", R"("referenced_folders":[{"id":"r","path":"/a","mode":{"read_write":null}}])",
               "/referenced_folders/0/mode", Ordered("read_write")),
        writes("a referenced folder without mode and kind", R"("referenced_folders":[{"id":"r","path":"/a"}])",
               "/referenced_folders/0",
               Ordered{{"id", "r"}, {"path", "/a"}, {"mode", "read_only"}, {"kind", "folder"}}),
        writes("a session's unknown key", R"("sessions":[{)" + session + R"(,"zzz":1}])", "/sessions/0",
               Ordered{{"id", "s1"}, {"name", "n"}, {"branch", "b"}, {"worktree_path", "/wt"}, {"open", Ordered::array()},
                       {"active_id", nullptr}, {"fork_point", nullptr}}),
        drops("a null active tab", R"("active_tab_id":null)", "/active_tab_id"),
        drops("an unknown key given twice", R"("zzz":1,"zzz":2)", "/zzz"),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The row's members stand between the store's own keys. The `old` entry in `storage` is a
        // marker: it survives the update if the record was read and is gone if a fresh record took
        // its place.
        const std::string bytes = R"({"version":3,"path":"/tmp/w",)" + c.members + R"(,"storage":{"old":1}})";
        testing_support::write_file(record(), bytes);
        // A file left by an earlier refused row would make an accepted row look refused.
        fs::remove(set_aside());
        testing_support::LogCapture log;
        // The update has to succeed for refused records too: an unreadable record is put aside and
        // does not block the change.
        ASSERT_TRUE(set_storage(2));
        const Ordered written = Ordered::parse(testing_support::read_file(record()));
        if (!c.error.empty()) {
            // The message carries both the record's path and the reader's reason, so this is also
            // where the exact error text is checked.
            EXPECT_TRUE(log.contains("Failed to parse " + std::string(SHOWN_RECORD) + " (" + c.error + ")"))
                << ::testing::PrintToString(log.messages());
            // Byte for byte what was there before, so nothing of a refused record is lost.
            EXPECT_EQ(testing_support::read_file(set_aside()), bytes);
            EXPECT_EQ(written["storage"], (Ordered{{"k", 2}}));
            // The fresh record holds the default state, hence the same seven state keys as an
            // empty one, between `version`, `path` and `storage`.
            EXPECT_EQ(keys_of(written),
                      (std::vector<std::string>{"version", "path", "last_setup", "open", "active_id", "sessions",
                                                "active_session_id", "auto_named_sessions", "referenced_folders",
                                                "storage"}));
            continue;
        }
        EXPECT_FALSE(fs::exists(set_aside()));
        // `k` comes before `old` although it was added later, and the comparison depends on order,
        // so this also shows that storage is written sorted by key.
        EXPECT_EQ(written["storage"], (Ordered{{"k", 2}, {"old", 1}}));
        const Ordered::json_pointer at(c.pointer);
        if (c.absent) {
            // A key that is present with a null value would count as contained, so this proves
            // that the key was left out and not written as null.
            EXPECT_FALSE(written.contains(at)) << written.dump();
        } else {
            // Looking up a pointer that leads nowhere throws, so its presence is settled first and
            // the failure then shows the whole record.
            ASSERT_TRUE(written.contains(at)) << written.dump();
            // Comparing the printed text makes key order count inside the expected objects.
            EXPECT_EQ(written.at(at).dump(), c.expected.dump());
        }
    }
}

// Null and empty are not treated alike for all keys. An empty `always_allowed`, `ids` or `tabs`
// and a null `active_tab_id` disappear, while `active_id` and `active_session_id` are written even
// when null. `storage` belongs to the store and does not pass through the state. The input order
// is mixed on purpose, since the output order must not depend on it.
TEST(ProjectStateKeys, EmptyListsAndNullOptionalsAreNotWrittenWhateverTheOrderRead) {
    auto out = round_trip(R"({"active_session_id": null, "always_allowed": [], "ids": [], "conversations": [],
        "tabs": [], "past_conversation_ids": [], "active_tab_id": null, "active_id": null, "storage": {}})");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(keys_of(*out), (std::vector<std::string>{"last_setup", "open", "active_id", "sessions", "active_session_id",
                                                       "auto_named_sessions", "referenced_folders"}));
}

// --- The conversation lists built back from each form --------------------------------------------

// Conversation files of the folder on disk, read through the real loader, which counts its calls.
class ConversationListsHydrate : public ProjectStateRecord {
protected:
    tolvane::Conversation stored(const std::string& id, const std::string& title) {
        tolvane::Conversation conversation = tolvane::Conversation::create();
        conversation.id = id;
        conversation.title = title;
        conversation.read_seq = 3;
        const fs::path dir = conversation_files::conversations_dir(FOLDER).value();
        // A conversation's folder is named by its id, so this is the place where the real loader
        // finds it by that id.
        testing_support::write_file(dir / id / conversation_files::FILE_NAME, tolvane::conversation_pretty(conversation));
        return conversation;
    }
    project_records::ConversationLoader loader() {
        // The count goes up before the load, so ids without a file are counted as well. The lambda
        // refers to the fixture and must not outlive it.
        return [this](const std::string& id) {
            ++loads;
            return conversation_files::load(FOLDER, id);
        };
    }
    project_records::LastTurnLookup last_turns() {
        // An id that is not in `turns` has no known last turn, and the answer is then no value
        // rather than 0.
        return [this](const std::string& id) -> std::optional<std::uint64_t> {
            auto found = turns.find(id);
            if (found == turns.end()) return std::nullopt;
            return found->second;
        };
    }
    static std::vector<std::string> ids_of(const tolvane::Conversations& list) {
        std::vector<std::string> ids;
        for (const auto& conversation : list.conversations) ids.push_back(conversation.id);
        return ids;
    }

    // Runs on over several `hydrate` calls in one test, so a later check sees the total so far.
    int loads = 0;
    std::map<std::string, std::uint64_t> turns;
};

// Inline conversations come first, then the ids, then the tabs, and the first of these that is not
// empty is used alone without mixing in the others. The test starts with all three filled and
// empties them one after another, so each step lets the next form through.
TEST_F(ConversationListsHydrate, TheFirstFormThatAppliesDecides) {
    stored("c-file", "From its file");
    project_records::PersistedConversations lists;
    lists.conversations.conversations = {stored("c-inline", "Inline")};
    lists.conversations.open = {"c-inline"};
    lists.ids = {"c-file"};
    lists.tabs = {project_records::PersistedTab{.id = "t", .conversation_id = "c-tab"}};

    auto inline_form = lists.hydrate(loader(), last_turns());
    EXPECT_EQ(ids_of(inline_form), std::vector<std::string>{"c-inline"});
    // Inline records are already complete, so no conversation file is opened although `c-file` is
    // listed and exists.
    EXPECT_EQ(loads, 0);

    lists.conversations.conversations.clear();
    // The id form keeps an open entry just when its conversation is in the list, so this has to
    // name the one that `ids` will load.
    lists.conversations.open = {"c-file"};
    auto id_form = lists.hydrate(loader(), last_turns());
    EXPECT_EQ(ids_of(id_form), std::vector<std::string>{"c-file"});
    EXPECT_EQ(id_form.conversations[0].title, "From its file");
    // No active id was saved, so the first open conversation becomes the active one.
    EXPECT_EQ(id_form.active_id, "c-file");

    lists.ids.clear();
    auto tab_form = lists.hydrate(loader(), last_turns());
    EXPECT_EQ(ids_of(tab_form), std::vector<std::string>{"c-tab"});
    EXPECT_EQ(tab_form.open, std::vector<std::string>{"c-tab"});
    // Still the single load of the id form: tabs are turned into conversations from their own
    // members, without opening files.
    EXPECT_EQ(loads, 1);

    lists.tabs.clear();
    auto none = lists.hydrate(loader(), last_turns());
    EXPECT_TRUE(none.conversations.empty());
    // `open` still names `c-file` from the step above, but with no conversation to go with it the
    // entry is dropped.
    EXPECT_TRUE(none.open.empty());
    EXPECT_FALSE(none.active_id);
}

// Of the 250 ids, `c-0` to `c-199` are looked up. One of them, `c-1`, has no file, which leaves
// 199 conversations. The file of `c-220` exists but is past the limit, so the id is treated like a
// missing one.
TEST_F(ConversationListsHydrate, OnlyTheFirst200IdsAreLookedUpAndMissingOnesSettle) {
    project_records::PersistedConversations lists;
    for (int i = 0; i < 250; ++i) {
        const std::string id = "c-" + std::to_string(i);
        lists.ids.push_back(id);
        if (i != 1) stored(id, "Chat " + std::to_string(i));
    }
    lists.conversations.open = {"c-1", "c-2", "c-220"};
    lists.conversations.active_id = "c-1";

    const auto list = lists.hydrate(loader(), last_turns());
    // The limit applies to lookups and not to conversations found: the failed one for `c-1` uses
    // up a place, and `c-200` does not move up to fill it.
    EXPECT_EQ(loads, 200);
    ASSERT_EQ(list.conversations.size(), 199u);
    EXPECT_EQ(list.conversations.front().id, "c-0");
    EXPECT_EQ(list.conversations.back().id, "c-199");
    // The missing id and the one past the limit leave the tabs; the active one moves to the first.
    EXPECT_EQ(list.open, std::vector<std::string>{"c-2"});
    EXPECT_EQ(list.active_id, "c-2");
}

// Each tab gives one open conversation in tab order, and each past id one that is not open, placed
// after them. The read mark comes from the last turn: `c-read` gets 7 and counts as read up to
// there, whereas `c-unread` stays at 0 despite its last turn 9 because its tab has `unread` set.
TEST_F(ConversationListsHydrate, TabsBecomeOpenConversationsAndPastIdsClosedOnes) {
    turns = {{"c-read", 7}, {"c-unread", 9}, {"p1", 4}};
    tolvane::Conversation whole = tolvane::Conversation::create();
    // This tab carries a complete record, which is taken over as it is. Its read mark of 2 must
    // therefore not be replaced by a looked-up value.
    whole.id = "c-whole";
    whole.title = "Whole";
    whole.read_seq = 2;
    project_records::PersistedConversations lists;
    lists.tabs = {
        project_records::PersistedTab{.id = "t1", .conversation_id = "c-read", .session_id = "h1", .label = "Read"},
        project_records::PersistedTab{.id = "t2", .conversation_id = "c-unread", .session_id = "h2", .provider = "openai",
                                  .model = "gpt", .effort = "high", .sandbox_enabled = true, .user_renamed = true,
                                  .unread = ""},
        project_records::PersistedTab{.id = "t3", .conversation = whole},
        project_records::PersistedTab{.id = "t4", .label = "Fresh"},
    };
    lists.active_tab_id = "t2";
    lists.past_conversation_ids = {"p1", "p2"};
    // The other forms' list keys are not used by the tab form.
    lists.conversations.open = {"p1"};
    lists.conversations.active_id = "p1";

    const auto list = lists.hydrate(loader(), last_turns());
    EXPECT_EQ(loads, 0);
    // Four tabs and two past ids.
    ASSERT_EQ(list.conversations.size(), 6u);
    const auto& read = list.conversations[0];
    EXPECT_EQ(read.id, "c-read");
    EXPECT_EQ(read.title, "Read");
    // A harness session saved without a provider is filed under `claude`, yet the setup's provider
    // stays unset, as checked below. The assumption is used for the session and not written down
    // as a choice.
    EXPECT_EQ(read.provider_sessions, (std::map<std::string, std::string>{{"claude", "h1"}}));
    EXPECT_EQ(read.read_seq, 7u);
    EXPECT_FALSE(read.setup.provider);
    const auto& unread = list.conversations[1];
    EXPECT_EQ(unread.provider_sessions, (std::map<std::string, std::string>{{"openai", "h2"}}));
    EXPECT_EQ(unread.read_seq, 0u);
    EXPECT_EQ(unread.setup, (tolvane::ConversationSetup{"openai", "gpt", "high", std::nullopt, true}));
    EXPECT_TRUE(unread.user_renamed);
    // The tab has no label, so the default title is used even though `user_renamed` is set and
    // carried over.
    EXPECT_EQ(unread.title, "New chat");
    EXPECT_EQ(list.conversations[2].title, "Whole");
    EXPECT_EQ(list.conversations[2].read_seq, 2u) << "a whole record keeps its own read mark";
    const auto& fresh = list.conversations[3];
    // This id is made during the call and cannot be known beforehand, so its length is checked
    // here and the list of open ids below takes the value from the result.
    EXPECT_EQ(fresh.id.size(), 36u) << "a tab without a conversation id gets a fresh one";
    EXPECT_EQ(fresh.title, "Fresh");
    EXPECT_EQ(fresh.read_seq, 0u);
    EXPECT_EQ(list.conversations[4].id, "p1");
    EXPECT_EQ(list.conversations[4].title, "New chat");
    // Past conversations take their read mark from the last turn too, so an old one does not come
    // back as unread.
    EXPECT_EQ(list.conversations[4].read_seq, 4u);
    EXPECT_EQ(list.conversations[5].id, "p2");
    // `p1` is absent although it was set in the other forms' `open` list, and so is `p2`: open ids
    // are taken from the tabs alone.
    EXPECT_EQ(list.open, (std::vector<std::string>{"c-read", "c-unread", "c-whole", fresh.id}));
    // The saved value names a tab, so it is translated: `t2` holds `c-unread`, and that
    // conversation becomes active.
    EXPECT_EQ(list.active_id, "c-unread");

    // A saved active tab that does not exist is no error; the first open conversation takes its
    // place.
    lists.active_tab_id = "no-such-tab";
    EXPECT_EQ(lists.hydrate(loader(), last_turns()).active_id, "c-read");
}

TEST(ConversationListsOf, TheIdFormOfALiveListNamesEveryRecordAndWritesOnlyItsKeys) {
    tolvane::Conversations live;
    for (const char* id : {"a", "b", "c"}) {
        tolvane::Conversation conversation = tolvane::Conversation::create();
        conversation.id = id;
        live.add(conversation);
    }
    // Set after the records were added and in another order than theirs, to show that `ids`
    // follows the records while `open` keeps its own order.
    live.open = {"c", "a"};
    live.active_id = "a";
    const auto lists = project_records::PersistedConversations::of(live);
    Ordered out = Ordered::object();
    project_records::write_persisted_conversations(lists, out);
    // The conversations' contents are not written inline, and no tab or past-id key appears, so
    // this record reads back through the id form. `b` is listed without being open.
    EXPECT_EQ(out.dump(), R"({"ids":["a","b","c"],"open":["c","a"],"active_id":"a"})");
}

}  // namespace project_state_test
}  // namespace
