// Attachments staged but never sent do not outlive a launch of the built program: after a SIGTERM
// and a new start, a pending attachment whose marker was last modified 10 s before the launch is
// gone (its folder and its `.pending` file), while a sent one keeps its folder and `.json`, and a
// pending one whose marker is newer than the launch stays. Closing a tab discards its drafts at once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/app_process.h"
#include "support/chat_window.h"
#include "support/files.h"
#include "support/poll.h"
#include "support/temp_home.h"

namespace {
namespace attachments_sweep_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::AppProcess;
using testing_support::ChatWindow;
using testing_support::CliResult;
using testing_support::read_file;
using testing_support::TempHome;

constexpr const char* ACCOUNT = "sweep-u1";

// Stages a long pasted text as the composer does; answers the new attachment's id.
std::string stage_text(const AppProcess& app, const ChatWindow& window, const std::string& name,
                       const std::string& text) {
    const CliResult added = app.run_cli({"call", "--window", window.label, "add_attachment_text",
                                         json{{"conversationId", window.conversation}, {"name", name}, {"text", text}}
                                             .dump()});
    EXPECT_EQ(added.code, 0) << added.out << added.err;
    try {
        return json::parse(added.out).at("id").get<std::string>();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "add_attachment_text answered no id: " << added.out << " (" << e.what() << ")";
        return "";
    }
}

void set_modified(const fs::path& path, fs::file_time_type when) {
    std::error_code ec;
    fs::last_write_time(path, when, ec);
    ASSERT_FALSE(ec) << path << ": " << ec.message();
}

TEST(AttachmentsSweepE2e, ARestartDiscardsAPendingAttachmentOlderThanTheLaunchAndKeepsASentOne) {
    TempHome home;
    testing_support::record_current_account(home, ACCOUNT);
    const fs::path folder = home.root() / "projects" / "Sweep";
    fs::create_directories(folder);

    fs::path attachments;
    std::string old_id, sent_id, new_id;
    {
        AppProcess app(home);
        const ChatWindow window = testing_support::open_chat_window(app, folder);
        ASSERT_FALSE(window.conversation.empty());
        attachments = testing_support::attachments_folder(home, ACCOUNT, folder, window.conversation);
        old_id = stage_text(app, window, "old.txt", "never sent\n");
        sent_id = stage_text(app, window, "sent.txt", "sent with a message\n");
        new_id = stage_text(app, window, "new.txt", "staged just now\n");
        ASSERT_FALSE(old_id.empty() || sent_id.empty() || new_id.empty());
        const process::ExitStatus ended = app.terminate();
        EXPECT_TRUE(ended.success()) << ended.text();
    }
    for (const std::string& id : {old_id, sent_id, new_id}) {
        ASSERT_TRUE(fs::is_directory(attachments / id)) << id;
        ASSERT_TRUE(fs::is_regular_file(attachments / (id + ".pending"))) << id;
    }

    // What a send leaves on disk: the marker turned into the `.json` file. Every entry of the sent
    // and the old attachment is dated 10 s before the coming launch, so only the state tells
    // them apart; the third marker is dated after it.
    const std::string sent_meta = read_file(attachments / (sent_id + ".pending"));
    fs::rename(attachments / (sent_id + ".pending"), attachments / (sent_id + ".json"));
    const auto before_launch = fs::file_time_type::clock::now() - 10s;
    for (const fs::path& entry : {attachments / old_id, attachments / (old_id + ".pending"), attachments / sent_id,
                                  attachments / sent_id / "sent.txt", attachments / (sent_id + ".json")})
        set_modified(entry, before_launch);
    set_modified(attachments / (new_id + ".pending"), fs::file_time_type::clock::now() + 1h);

    AppProcess again(home);
    EXPECT_TRUE(testing_support::poll_until([&] {
        return !fs::exists(attachments / old_id) && !fs::exists(attachments / (old_id + ".pending"));
    })) << "the old pending attachment is still there";
    EXPECT_FALSE(fs::exists(attachments / (old_id + ".json")));

    EXPECT_EQ(read_file(attachments / sent_id / "sent.txt"), "sent with a message\n");
    EXPECT_EQ(read_file(attachments / (sent_id + ".json")), sent_meta);
    EXPECT_EQ(sent_meta, R"({"kind":"text","name":"sent.txt"})");
    EXPECT_EQ(read_file(attachments / new_id / "new.txt"), "staged just now\n");
    EXPECT_TRUE(fs::is_regular_file(attachments / (new_id + ".pending")));
}

// Closing a tab discards what was staged in it and never sent; a sent attachment and the drafts of
// the window's other tab stay.
TEST(AttachmentsSweepE2e, ClosingATabDiscardsItsPendingAttachmentsAndKeepsTheSentOnes) {
    TempHome home;
    testing_support::record_current_account(home, ACCOUNT);
    const fs::path folder = home.root() / "projects" / "Tabs";
    fs::create_directories(folder);
    AppProcess app(home);
    const ChatWindow window = testing_support::open_chat_window(app, folder);
    ASSERT_FALSE(window.conversation.empty());
    const CliResult second = app.run_cli({"call", "--window", window.label, "open_conversation", "{}"});
    ASSERT_EQ(second.code, 0) << second.out << second.err;
    const ChatWindow other{window.label, json::parse(second.out).at("id").get<std::string>()};
    const fs::path attachments = testing_support::attachments_folder(home, ACCOUNT, folder, window.conversation);
    const fs::path other_attachments = testing_support::attachments_folder(home, ACCOUNT, folder, other.conversation);

    const std::string draft = stage_text(app, window, "draft.txt", "never sent\n");
    const std::string sent = stage_text(app, window, "sent.txt", "sent with a message\n");
    const std::string elsewhere = stage_text(app, other, "other.txt", "the other tab's draft\n");
    ASSERT_FALSE(draft.empty() || sent.empty() || elsewhere.empty());
    // What a send leaves on disk: the marker turned into the `.json` file.
    fs::rename(attachments / (sent + ".pending"), attachments / (sent + ".json"));

    const CliResult closed = app.run_cli({"call", "--window", window.label, "close_conversation",
                                          json{{"conversationId", window.conversation}}.dump()});
    EXPECT_EQ(closed.code, 0) << closed.out << closed.err;

    EXPECT_FALSE(fs::exists(attachments / draft));
    EXPECT_FALSE(fs::exists(attachments / (draft + ".pending")));
    EXPECT_EQ(read_file(attachments / sent / "sent.txt"), "sent with a message\n");
    EXPECT_EQ(read_file(attachments / (sent + ".json")), R"({"kind":"text","name":"sent.txt"})");
    EXPECT_EQ(read_file(other_attachments / elsewhere / "other.txt"), "the other tab's draft\n");
    EXPECT_TRUE(fs::is_regular_file(other_attachments / (elsewhere + ".pending")));
}

}  // namespace attachments_sweep_e2e_test
}  // namespace
