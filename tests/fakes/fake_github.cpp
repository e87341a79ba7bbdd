/*
 * Answers GETs on a loopback server from data a test has put in beforehand: a JSON tree listing,
 * raw files, and tarballs reached through a redirect. One catch-all handler records the request
 * target, then tries the tree, the tarball redirect, the tarball bytes and the raw files in that
 * order, and ends in a 404. The mutex guards just the recorded targets; the handler reads the rest
 * unlocked, so setup must be finished before the server starts.
 */
#include "fakes/fake_github.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

namespace testing_support {

// Members declared after the server are destroyed before it, so it has to stop while the handler
// can still use them.
FakeGitHub::~FakeGitHub() { server_.stop(); }

void FakeGitHub::repository(std::string repo, std::string branch) {
    repo_ = std::move(repo);
    branch_ = std::move(branch);
}

void FakeGitHub::file(const std::string& path, std::string bytes) {
    // Adding a path twice lists it twice in the tree, while the map keeps the later bytes.
    tree_.emplace_back(path, "blob");
    files_[path] = std::move(bytes);
}

void FakeGitHub::listed(const std::string& path, const std::string& type) { tree_.emplace_back(path, type); }

void FakeGitHub::tarball(const std::string& repo, const std::string& branch, std::string bytes) {
    // The key is the request path itself, so the handler can look it up directly.
    tarballs_["/repos/" + repo + "/tarball/" + branch] = std::move(bytes);
}

void FakeGitHub::start() {
    server_.routes().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            targets_.push_back(req.target);
        }
        // httplib hands the path over percent-decoded: files are found by their real names.
        if (req.path == "/repos/" + repo_ + "/git/trees/" + branch_ && req.get_param_value("recursive") == "1") {
            nlohmann::json tree = nlohmann::json::array();
            for (const auto& [path, type] : tree_) tree.push_back({{"path", path}, {"type", type}, {"mode", "100644"}});
            res.set_content(nlohmann::json{{"sha", "0123abcd"}, {"tree", tree}, {"truncated", false}}.dump(),
                            "application/json");
            return;
        }
        if (const auto tarball = tarballs_.find(req.path); tarball != tarballs_.end()) {
            res.set_redirect("/codeload" + req.path, 302);
            return;
        }
        if (req.path.rfind("/codeload/", 0) == 0) {
            // "/codeload" has 9 characters, so cutting them leaves "/repos/...", the key the
            // tarball was stored under.
            if (const auto tarball = tarballs_.find(req.path.substr(9)); tarball != tarballs_.end()) {
                res.set_content(tarball->second, "application/x-gzip");
                return;
            }
        }
        const std::string raw_prefix = "/" + repo_ + "/" + branch_ + "/";
        if (req.path.rfind(raw_prefix, 0) == 0) {
            if (const auto file = files_.find(req.path.substr(raw_prefix.size())); file != files_.end()) {
                res.set_content(file->second, "text/plain; charset=utf-8");
                return;
            }
        }
        res.status = 404;
        res.set_content("404: Not Found", "text/plain");
    });
    server_.start();
}

std::vector<std::string> FakeGitHub::targets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return targets_;
}

}  // namespace testing_support
