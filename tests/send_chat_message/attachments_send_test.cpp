// The chat send with attachments through the real dispatcher and the fake sidecar: a file the user
// picked is staged with `add_attachment_from_path`, the send commits it (its marker becomes the
// `.json` file) and carries its record into the transcript's request and its absolute path into
// the query line (the same again when the message is sent again); an attachment staged in the
// other conversation of the workspace moves to the sending one; an id that names nothing ends the
// send before anything is recorded.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "send_chat_message/send_fixture.h"
#include "support/files.h"
#include "support/tree_snapshot.h"

namespace {
namespace attachments_send_test {

namespace fs = std::filesystem;
using nlohmann::json;
using send_testing::SendTest;
using testing_support::SidecarHarness;

const std::string C = SidecarHarness::C;
// "résumé.pdf" in UTF-8.
const std::string NAME = "r\xC3\xA9sum\xC3\xA9.pdf";
constexpr std::uint64_t SIZE = 9437184;

// The conversation's attachments folder as the store computes it (beside the transcript folder).
fs::path attachments_of(const SidecarHarness& h, const std::string& conversation = C) {
    return h.transcript_dir(conversation).parent_path() / "attachments";
}

// Stages through the real command, as the window of `conversation` calls it; answers the new id.
std::string stage(SidecarHarness& h, const std::string& command, const json& args,
                  const std::string& conversation = C) {
    json with = args;
    with["conversationId"] = conversation;
    const auto answer = h.call(conversation == C ? SidecarHarness::W1 : SidecarHarness::W2, command, with);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
    return answer.ok ? answer.value.value("id", "") : "";
}

std::vector<json> requests(const SidecarHarness& h) {
    std::vector<json> out;
    for (auto& r : h.log_records())
        if (r.value("t", "") == "req") out.push_back(std::move(r));
    return out;
}

TEST_F(SendTest, AStagedFileIsCommittedAndReachesTheRequestRecordAndTheQueryLine) {
    const fs::path picked = h.home().root() / "picked" / NAME;
    testing_support::write_file(picked, std::string(SIZE, 'p'));
    const std::string id = stage(h, "add_attachment_from_path", json{{"sourcePath", picked.string()}});
    ASSERT_FALSE(id.empty());
    const fs::path folder = attachments_of(h);
    ASSERT_TRUE(fs::is_regular_file(folder / (id + ".pending")));

    const auto answer = send("@fake hello", json{{"attachmentIds", json::array({id})}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    ASSERT_TRUE(wait_recorded("query", query_id(1)));

    // The transcript's request holds the record: the name, the kind, the byte count and the
    // content's path relative to the conversation's folder.
    const auto reqs = requests(h);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["att"], json::array({json{{"id", id},
                                                {"nm", NAME},
                                                {"k", "file"},
                                                {"sz", SIZE},
                                                {"path", "attachments/" + id + "/" + NAME}}}))
        << reqs[0].dump();

    // The query line carries the canonical folder and each content's absolute path inside it.
    const auto queries = recorded().with_cmd("query");
    ASSERT_EQ(queries.size(), 1u);
    const fs::path dir = fs::canonical(folder);
    EXPECT_EQ(queries[0]["attachmentsDir"], dir.string());
    EXPECT_EQ(queries[0]["attachments"],
              json::array({json{{"path", (dir / id / NAME).string()}, {"kind", "file"}}}));

    // Committed: the marker became the `.json` file with the same metadata; the content stays.
    EXPECT_FALSE(fs::exists(folder / (id + ".pending")));
    EXPECT_EQ(testing_support::read_file(folder / (id + ".json")), R"({"kind":"file","name":")" + NAME + "\"}");
    EXPECT_EQ(fs::file_size(folder / id / NAME), SIZE);

    // The same message sent again carries the same record and changes nothing on disk.
    ASSERT_TRUE(wait_turn_close(query_id(1)));
    const auto committed = testing_support::tree_snapshot(folder);
    const auto again = send("@fake hello", json{{"attachmentIds", json::array({id})}});
    ASSERT_TRUE(again.ok) << again.value.dump();
    ASSERT_TRUE(wait_recorded("query", query_id(2)));
    const auto both = requests(h);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[1]["att"], both[0]["att"]);
    EXPECT_EQ(recorded().with_cmd("query")[1]["attachments"], queries[0]["attachments"]);
    EXPECT_TRUE(testing_support::tree_differences(committed, testing_support::tree_snapshot(folder)).empty());
}

TEST_F(SendTest, AnAttachmentThatIsGoneEndsTheSendBeforeTheRequestAndLeavesTheOthersPending) {
    const std::string staged = stage(h, "add_attachment_text", json{{"name", "notes.txt"}, {"text", "kept\n"}});
    ASSERT_FALSE(staged.empty());
    // Well formed, but no conversation of the workspace holds it.
    const std::string unknown = "0190f3a1b2c37d4e8f9a0b1c2d3e4f50";

    const auto answer = send("@fake hello", json{{"attachmentIds", json::array({staged, unknown})}});

    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "The attachment is gone");
    EXPECT_TRUE(requests(h).empty());
    EXPECT_TRUE(recorded().with_cmd("query").empty());
    EXPECT_TRUE(h.window_events(SidecarHarness::W1).empty());
    EXPECT_EQ(count_logs("[send-timing]"), 0u);
    // Planning comes before any commit: the staged attachment is still pending, untouched.
    const fs::path folder = attachments_of(h);
    EXPECT_TRUE(fs::is_regular_file(folder / (staged + ".pending")));
    EXPECT_FALSE(fs::exists(folder / (staged + ".json")));
    EXPECT_EQ(testing_support::read_file(folder / staged / "notes.txt"), "kept\n");
}

// The user staged a text in the other window's conversation of the same workspace and sends it
// from this one: the attachment moves here whole and nothing of it stays there.
TEST_F(SendTest, AnAttachmentStagedInAnotherConversationOfTheWorkspaceMovesToTheOneThatSendsIt) {
    const std::string id = stage(h, "add_attachment_text", json{{"name", "moved.txt"}, {"text", "moves\n"}},
                                 SidecarHarness::D);
    ASSERT_FALSE(id.empty());
    const fs::path there = attachments_of(h, SidecarHarness::D);
    ASSERT_TRUE(fs::is_regular_file(there / (id + ".pending")));

    const auto answer = send("@fake hello", json{{"attachmentIds", json::array({id})}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    ASSERT_TRUE(wait_recorded("query", query_id(1)));

    const fs::path here = attachments_of(h);
    EXPECT_EQ(testing_support::read_file(here / id / "moved.txt"), "moves\n");
    EXPECT_EQ(testing_support::read_file(here / (id + ".json")), R"({"kind":"text","name":"moved.txt"})");
    EXPECT_FALSE(fs::exists(here / (id + ".pending")));
    for (const char* suffix : {"", ".pending", ".json"}) EXPECT_FALSE(fs::exists(there / (id + suffix))) << suffix;
    const auto reqs = requests(h);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["att"], json::array({json{{"id", id},
                                                {"nm", "moved.txt"},
                                                {"k", "text"},
                                                {"sz", 6},
                                                {"path", "attachments/" + id + "/moved.txt"}}}));
    const auto queries = recorded().with_cmd("query");
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0]["attachments"],
              json::array({json{{"path", (fs::canonical(here) / id / "moved.txt").string()}, {"kind", "text"}}}));
}

}  // namespace attachments_send_test
}  // namespace
