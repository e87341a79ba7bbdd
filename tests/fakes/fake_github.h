// A loopback GitHub for template tests: the REST API's recursive tree of one repository and branch,
// the raw-file host's files of that tree, and the repository's tarball, answered through a redirect
// as GitHub does. Both bases are this server's `base()`. Every request's target (path and query as
// sent, still percent-encoded) is recorded, so a test can tell what was downloaded and what was not.
//
// Thread-safety: set everything up before `start`; `targets` may be read at any time.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace testing_support {

class FakeGitHub {
public:
    FakeGitHub() = default;
    ~FakeGitHub();
    FakeGitHub(const FakeGitHub&) = delete;
    FakeGitHub& operator=(const FakeGitHub&) = delete;

    // The repository ("owner/name") and branch whose tree and files are served.
    void repository(std::string repo, std::string branch);
    // A file of the tree at `path` (its path in the repository) with `bytes`; listed as a blob.
    void file(const std::string& path, std::string bytes);
    // A tree element that is not a file ("tree", "commit"), listed but never served.
    void listed(const std::string& path, const std::string& type);
    // The tarball of `repo` at `branch`: GET /repos/<repo>/tarball/<branch> redirects to it.
    void tarball(const std::string& repo, const std::string& branch, std::string bytes);

    void start();
    std::string base() const { return server_.base(); }
    std::vector<std::string> targets() const;

private:
    LoopbackServer server_;
    std::string repo_;
    std::string branch_;
    std::vector<std::pair<std::string, std::string>> tree_;  // (path, type) in listing order
    std::map<std::string, std::string> files_;
    std::map<std::string, std::string> tarballs_;  // "/repos/<repo>/tarball/<branch>" to bytes
    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
};

}  // namespace testing_support
