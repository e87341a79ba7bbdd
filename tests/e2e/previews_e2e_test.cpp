// Previews, sealed documents, cached images, comments and templates through the built program, as
// the UI reaches them: a window opened on a folder asks for a preview URL, a sealed document, a
// comment, the spaces README and a replacing template install over `tolvane call`, and `tolvane
// fetch` of the three schemes answers the file, the document and an image from an HTTPS host on
// 127.0.0.1. After a restart the comment is still listed for the same folder.
#include <httplib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "fakes/fake_github.h"
#include "support/app_process.h"
#include "support/files.h"
#include "support/loopback_certificate.h"
#include "support/temp_home.h"
#include "support/uri_component.h"

namespace {
namespace previews_e2e_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::AppProcess;
using testing_support::TempHome;
using testing_support::uri_component;

std::string without_line_end(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// What `tolvane fetch` printed: the status line, the headers, and the body after the blank line.
struct Fetched {
    std::string status;
    std::string head;
    std::string body;
};

// Cuts at the first blank line, so later blank lines stay in the body. For "200\nContent-Type:
// text/html\n\nhi" the pair of newlines starts at index 27: the status is "200", the head is the
// first 28 characters with its closing newline, and the body starts at 29. Without a blank line
// the whole output becomes status and head, and the body is empty.
Fetched split_fetch(const std::string& out) {
    const std::size_t blank = out.find("\n\n");
    if (blank == std::string::npos) return {without_line_end(out), out, ""};
    return {out.substr(0, out.find('\n')), out.substr(0, blank + 1), out.substr(blank + 2)};
}

// The eight signature bytes are followed by plain text: the test compares bytes, so no picture
// that decodes is needed.
const std::string PREVIEW_PNG = std::string("\x89PNG\r\n\x1a\n", 8) + "an image from the host";

// An HTTPS image host on 127.0.0.1 with a certificate made by openssl for this test.
class PreviewImageHost {
public:
    // The certificate files are made in the initialiser because the server loads them when it is
    // constructed. The port is bound before the thread starts, so url() has the real port as soon
    // as the constructor returns.
    explicit PreviewImageHost(const fs::path& folder) : made_(testing_support::make_loopback_certificate(folder)) {
        server_ = std::make_unique<httplib::SSLServer>(made_.certificate.c_str(), made_.key.c_str());
        server_->Get("/a.png", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(PREVIEW_PNG, "image/png");
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
    }
    // stop() makes listen_after_bind return, which join() waits for. The join is required:
    // destroying a thread that is still joinable ends the program.
    ~PreviewImageHost() {
        server_->stop();
        thread_.join();
    }
    const fs::path& certificate() const { return made_.certificate; }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

private:
    testing_support::LoopbackCertificate made_;
    std::unique_ptr<httplib::SSLServer> server_;
    int port_ = 0;
    std::thread thread_;
};

// Answers the new window's label, which the command prints on a line. A failure is recorded
// without stopping, so the test checks that the first label is not empty before using it.
std::string open_window(const AppProcess& app, const fs::path& folder) {
    const auto made = app.run_cli({"call", "create_window", json{{"folder", folder.string()}}.dump()});
    EXPECT_EQ(made.code, 0) << made.out << made.err;
    return without_line_end(made.out);
}

TEST(PreviewsE2E, AWindowsFilesDocumentsImagesCommentsAndTemplatesReachTheUi) {
    TempHome home;
    testing_support::record_current_account(home, "acct-previews");
    // canonical() needs a path that exists, so it is applied to the root, and the folder `w`,
    // created by the writes below, is appended.
    const fs::path folder = fs::canonical(home.root()) / "w";
    testing_support::write_file(folder / "My Site" / "index.html", "<h1>a page</h1>\n");
    testing_support::write_file(folder / "site" / "old.txt", "the folder a template replaces\n");
    PreviewImageHost images(home.root() / "cert");
    testing_support::FakeGitHub github;
    github.repository("o/templates", "main");
    github.file("tpl/_install/index.md", "# from the template\n");
    github.file("tpl/_scaffold/setup.md", "set it up");
    github.start();
    // The image host and the fake GitHub have to be up before this, since the app receives the
    // certificate path and the GitHub address through its environment.
    AppProcess app(home, {{"TOLVANE_IMAGE_CACHE_CA_FILE", images.certificate().string()},
                          {"TOLVANE_IMAGE_CACHE_ALLOW_LOOPBACK", "1"},
                          {"TOLVANE_GITHUB_API_BASE", github.base()},
                          {"TOLVANE_GITHUB_RAW_BASE", github.base()}});
    const std::string label = open_window(app, folder);
    ASSERT_FALSE(label.empty());
    const auto call = [&](const std::string& name, const json& args) {
        return app.run_cli({"call", "--window", label, name, args.dump()});
    };
    const auto fetch = [&](const std::string& url) { return app.run_cli({"fetch", "--window", label, url}); };

    // A file of the window's folder.
    const auto preview = call("get_preview_url", {{"path", (folder / "My Site" / "index.html").string()}});
    ASSERT_EQ(preview.code, 0) << preview.out << preview.err;
    const json answer = json::parse(preview.out);
    const std::string url = answer["url"];
    EXPECT_TRUE(url.starts_with("tolvanepreview://localhost/")) << url;
    // The window folder's own name `w` is in the path, the space is written %20 and the dot %2E.
    // What stands between the host and `/w` is not checked.
    EXPECT_TRUE(url.ends_with("/w/My%20Site/index%2Ehtml")) << url;
    // The version ends in the file's size: `<h1>a page</h1>` and its newline are 16 bytes.
    EXPECT_TRUE(std::string(answer["version"]).ends_with("-16")) << answer.dump();
    const auto page = fetch(url + "?v=" + std::string(answer["version"]));
    EXPECT_EQ(page.code, 0) << page.err;
    const Fetched served = split_fetch(page.out);
    EXPECT_EQ(served.status, "200");
    EXPECT_NE(served.head.find("\nContent-Type: text/html; charset=utf-8\n"), std::string::npos) << served.head;
    EXPECT_EQ(served.body, "<h1>a page</h1>\n");

    // A document held in memory.
    const auto sealed = call("register_sealed_html", {{"html", "<p>sealed</p>"}});
    ASSERT_EQ(sealed.code, 0) << sealed.out << sealed.err;
    const json registration = json::parse(sealed.out);
    const auto document = fetch(registration["url"]);
    EXPECT_EQ(document.code, 0) << document.err;
    const Fetched doc = split_fetch(document.out);
    EXPECT_EQ(doc.status, "200");
    // No newline is expected after the document, so fetch has to print a body as it is, without
    // ending the line.
    EXPECT_EQ(doc.body, "<p>sealed</p>");

    // An image of a remote host, through the cache.
    const auto image = fetch("tolvanecache://localhost/" + uri_component("templates/" + images.url("/a.png")));
    EXPECT_EQ(image.code, 0) << image.err;
    const Fetched img = split_fetch(image.out);
    EXPECT_EQ(img.status, "200");
    EXPECT_EQ(img.body, PREVIEW_PNG);

    // A comment pinned to the page, kept across a restart.
    const json comment = {{"id", "c-1"},
                          {"selector", "h1"},
                          {"preview", "a page"},
                          {"body", "Shorter title?"},
                          {"author", {{"name", "Ada"}, {"initials", "A"}, {"color", "#64748b"}}},
                          {"createdAt", "2026-01-02T03:04:05.678Z"}};
    // The page's path is the key the comment is saved under, and the same string finds it after
    // the restart.
    const std::string artifact = (folder / "My Site" / "index.html").string();
    const auto saved = call("save_html_comment", {{"artifactKey", artifact}, {"comment", comment}});
    EXPECT_EQ(saved.code, 0) << saved.err;
    EXPECT_EQ(saved.out, "null\n");

    // The spaces README, made once.
    const auto readme = call("ensure_spaces_readme", {{"destination", folder.string()}});
    EXPECT_EQ(readme.code, 0) << readme.err;
    EXPECT_EQ(readme.out, "true\n");
    EXPECT_EQ(testing_support::read_file(folder / "spaces" / "README.md").size(), 323u);
    EXPECT_EQ(call("ensure_spaces_readme", {{"destination", folder.string()}}).out, "false\n");

    // A template replacing a folder: the old one goes to the app's freedesktop Trash.
    const auto installed = call("install_template", {{"repo", "o/templates"},
                                                     {"slug", "tpl"},
                                                     {"branch", "main"},
                                                     {"destination", (folder / "site").string()},
                                                     {"within", folder.string()},
                                                     {"replaces", true}});
    ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
    // The empty list is spelled json::array() because a bare {} would become null in this library.
    EXPECT_EQ(json::parse(installed.out), json({{"installed", {"index.md"}},
                                                {"skipped", json::array()},
                                                {"scaffold", {{{"path", "setup.md"}, {"contents", "set it up"}}}},
                                                {"replaced", true}}));
    EXPECT_EQ(testing_support::read_file(folder / "site" / "index.md"), "# from the template\n");
    EXPECT_FALSE(fs::exists(folder / "site" / "old.txt"));
    EXPECT_FALSE(fs::exists(folder / "site" / "setup.md"));
    const fs::path trash = home.data_home() / "Trash";
    // The old folder is kept with its contents under `files`, and its record lies under `info`
    // with the same base name.
    EXPECT_EQ(testing_support::read_file(trash / "files" / "site" / "old.txt"), "the folder a template replaces\n");
    EXPECT_TRUE(fs::exists(trash / "info" / "site.trashinfo"));

    // The first app is ended before the second starts on the same HOME, so the comment has to come
    // from what was stored on disk. The second run fetches no image or template and so gets no
    // variables.
    app.terminate();
    AppProcess again(home);
    const std::string label_again = open_window(again, folder);
    const auto listed =
        again.run_cli({"call", "--window", label_again, "list_html_comments", json{{"artifactKey", artifact}}.dump()});
    ASSERT_EQ(listed.code, 0) << listed.out << listed.err;
    // The listing gives back the comment as it was saved plus an `origin` of "local", which the
    // test did not send. The one-element array also rules out a duplicate.
    json expected = comment;
    expected["origin"] = "local";
    EXPECT_EQ(json::parse(listed.out), json::array({expected}));
}

}  // namespace previews_e2e_test
}  // namespace
