// A fake browser for the browser sign-in, in-process: while it lives it is the sign-in's opener.
// Opening a URL hands it to a thread of its own, as an opener hands a page to a browser, which
// visits the identity provider's page without following its redirect, then takes the `Location`
// to the loopback listener and records the page it gets back, as a person's browser would. It can
// also just record the URLs, or fail every opening. Its visits end before it goes.
//
// Thread-safety: openings may come from any thread while the test reads what was recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class FakeBrowser {
public:
    enum class Mode { visit, record_only };
    explicit FakeBrowser(Mode mode = Mode::visit);
    ~FakeBrowser();
    FakeBrowser(const FakeBrowser&) = delete;
    FakeBrowser& operator=(const FakeBrowser&) = delete;

    // Later openings fail with this text (none: they work again).
    void fail_with(std::optional<std::string> text);

    // Every URL it was asked to open, in order (failed ones included).
    std::vector<std::string> opened() const;
    // The pages the listener answered (status line, headers and page), in order.
    std::vector<std::string> pages() const;
    // Waits until `count` pages were answered; false when `limit` passed first.
    bool wait_for_pages(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

    // Visits `url` as an opening in visit mode does, and answers the page the listener gave back
    // (for a test that recorded the URL first and lets something else reach the listener before).
    std::string visit(const std::string& url);

    // The port of the redirect_uri in an authorization URL, or 0.
    static int redirect_port(const std::string& authorization_url);
    // The `state` of an authorization URL, or "".
    static std::string state_of(const std::string& authorization_url);

private:
    Mode mode_;
    mutable std::mutex mutex_;
    mutable std::condition_variable paged_;
    std::vector<std::thread> visits_;
    std::optional<std::string> failure_;
    std::vector<std::string> opened_;
    std::vector<std::string> pages_;
};

}  // namespace testing_support
