// A dropped file uploaded as the web UI does it, through the built program: `begin_attachment`,
// three raw-body `append_attachment_bytes` chunks (4 MiB, 4 MiB, 1 MiB) whose relative path
// travels percent-encoded in a header, and `finish_attachment`; the bytes, the pending marker and
// the reference that `list_attachments` prints are then checked on disk and through the CLI.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "support/app_process.h"
#include "support/chat_window.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace attachments_upload_e2e_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::AppProcess;
using testing_support::ChatWindow;
using testing_support::CliResult;
using testing_support::read_file;
using testing_support::TempHome;

constexpr const char* ACCOUNT = "attach-u1";
constexpr std::size_t MIB = 1024 * 1024;
// "résumé.pdf" in UTF-8, and as the UI percent-encodes it for a header.
const std::string NAME = "r\xC3\xA9sum\xC3\xA9.pdf";
const std::string NAME_IN_HEADER = "r%C3%A9sum%C3%A9.pdf";

// A chunk whose bytes tell its place: a misplaced, repeated or dropped chunk changes the file.
std::string chunk(std::size_t size, char seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + static_cast<char>(i % 251));
    return bytes;
}

// The reference as the core lays it out: `id`, `name`, `kind`, `path`, then `size` when known.
std::string reference_text(const std::string& id, const fs::path& content, const std::string& size_field) {
    return R"({"id":")" + id + R"(","name":")" + NAME + R"(","kind":"file","path":")" + content.string() + "\"" +
           size_field + "}";
}

TEST(AttachmentsUploadE2e, ThreeChunksThroughTheBridgeMakeOnePendingFileThatListAttachmentsPrints) {
    TempHome home;
    testing_support::record_current_account(home, ACCOUNT);
    const fs::path folder = home.root() / "projects" / "Brief";
    fs::create_directories(folder);
    AppProcess app(home);
    const ChatWindow window = testing_support::open_chat_window(app, folder);
    ASSERT_FALSE(window.conversation.empty());
    const fs::path attachments =
        testing_support::attachments_folder(home, ACCOUNT, folder, window.conversation);
    auto client = app.client(window.label);

    // Begin: a fresh time-ordered id, the name kept as sent, the content path, and no size yet.
    auto begun = client.call("begin_attachment",
                             json{{"conversationId", window.conversation}, {"name", NAME}, {"kind", "file"}});
    ASSERT_TRUE(begun) << begun.error();
    ASSERT_TRUE(begun->ok) << begun->frame;
    const std::string id = begun->value.value("id", "");
    // UUID version 7 in 32 lower-case hex digits: version nibble 7, variant bits 10.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}7[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << id;
    const fs::path content = attachments / id / NAME;
    EXPECT_EQ(begun->value_text(), reference_text(id, content, ""));

    // Three chunks; the second names its headers with capitals, as a client may.
    const std::string parts[] = {chunk(4 * MIB, 'a'), chunk(4 * MIB, 'k'), chunk(1 * MIB, 'u')};
    const std::uint64_t sizes[] = {4194304, 8388608, 9437184};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::map<std::string, std::string> headers =
            i == 1 ? std::map<std::string, std::string>{{"Conversation-Id", window.conversation},
                                                         {"Attachment-Id", id},
                                                         {"Relative-Path", NAME_IN_HEADER}}
                   : std::map<std::string, std::string>{{"conversation-id", window.conversation},
                                                        {"attachment-id", id},
                                                        {"relative-path", NAME_IN_HEADER}};
        auto appended = client.call_raw("append_attachment_bytes", headers, parts[i]);
        ASSERT_TRUE(appended) << appended.error();
        ASSERT_TRUE(appended->ok) << appended->frame;
        EXPECT_EQ(appended->value_text(), std::to_string(sizes[i]));
    }

    auto finished = client.call("finish_attachment", json{{"conversationId", window.conversation}, {"id", id}});
    ASSERT_TRUE(finished) << finished.error();
    ASSERT_TRUE(finished->ok) << finished->frame;
    EXPECT_EQ(finished->value_text(), reference_text(id, content, R"(,"size":9437184)"));

    // On disk: the one content file holding the chunks in order, and the pending marker beside
    // the attachment's folder with its metadata, compact, `kind` first.
    EXPECT_EQ(read_file(content), parts[0] + parts[1] + parts[2]);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(attachments / id)) ++entries;
    EXPECT_EQ(entries, 1u);
    EXPECT_EQ(read_file(attachments / (id + ".pending")), R"({"kind":"file","name":")" + NAME + "\"}");
    EXPECT_FALSE(fs::exists(attachments / (id + ".json")));

    const CliResult listed = app.run_cli(
        {"call", "--window", window.label, "list_attachments", json{{"conversationId", window.conversation}}.dump()});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(listed.out, "[" + reference_text(id, content, R"(,"size":9437184)") + "]\n");
}

}  // namespace attachments_upload_e2e_test
}  // namespace
