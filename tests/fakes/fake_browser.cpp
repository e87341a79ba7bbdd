// The in-process fake browser.
#include "fakes/fake_browser.h"

#include <httplib.h>

#include "auth/login.h"
#include "http/http.h"

namespace testing_support {

// Installs a lambda holding this object's address as the opener, which is why the class can't be
// copied and the destructor takes the lambda out again.
FakeBrowser::FakeBrowser(Mode mode) : mode_(mode) {
    auth::open_browser.set([this](const std::string& url) -> tolvane::Status {
        std::optional<std::string> failure;
        {
            // This scope ends before the next lock because std::mutex is not recursive. The URL is
            // recorded before the failure is looked at, so failed openings are listed too.
            std::lock_guard lock(mutex_);
            opened_.push_back(url);
            failure = failure_;
        }
        if (failure) return tolvane::fail(*failure);
        // A browser goes on by itself once its opener has handed the page over.
        if (mode_ == Mode::visit) {
            std::lock_guard lock(mutex_);
            visits_.emplace_back([this, url] {
                // The visit runs without the mutex, so other openings and readers go on during its
                // network calls; the lock covers just the append.
                std::string page = visit(url);
                std::lock_guard lock(mutex_);
                pages_.push_back(std::move(page));
                paged_.notify_all();
            });
        }
        return {};
    });
}

// The opener is removed first so that later openings can't add threads here. The threads are then
// moved out and joined without the mutex, since a finishing visit needs it to store its page and
// would deadlock otherwise.
FakeBrowser::~FakeBrowser() {
    auth::open_browser.reset();
    std::vector<std::thread> visits;
    {
        std::lock_guard lock(mutex_);
        visits.swap(visits_);
    }
    for (auto& visit : visits) visit.join();
}

bool FakeBrowser::wait_for_pages(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The texts visit returns for a failed visit count as pages too, so a true result doesn't
    // prove that the listener answered.
    return paged_.wait_for(lock, limit, [&] { return pages_.size() >= count; });
}

void FakeBrowser::fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
}

std::vector<std::string> FakeBrowser::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

std::vector<std::string> FakeBrowser::pages() const {
    std::lock_guard lock(mutex_);
    return pages_;
}

int FakeBrowser::redirect_port(const std::string& authorization_url) {
    const auto query_at = authorization_url.find('?');
    if (query_at == std::string::npos) return 0;
    httplib::Params params;
    // Parsing also percent-decodes, so an encoded redirect_uri can be compared with the plain
    // prefix below.
    httplib::detail::parse_query_text(authorization_url.substr(query_at + 1), params);
    auto it = params.find("redirect_uri");
    if (it == params.end()) return 0;
    const std::string prefix = "http://127.0.0.1:";
    if (it->second.rfind(prefix, 0) != 0) return 0;
    return std::stoi(it->second.substr(prefix.size()));
}

std::string FakeBrowser::state_of(const std::string& authorization_url) {
    const auto query_at = authorization_url.find('?');
    if (query_at == std::string::npos) return "";
    httplib::Params params;
    httplib::detail::parse_query_text(authorization_url.substr(query_at + 1), params);
    auto it = params.find("state");
    return it == params.end() ? "" : it->second;
}

// The provider's page redirects at once; the page the listener answers is what the user sees.
std::string FakeBrowser::visit(const std::string& url) {
    http::Request to_provider;
    to_provider.url = url;
    // The redirect has to come back unfollowed, because its Location header is what the second
    // request is built from.
    to_provider.follow_redirects = false;
    auto redirect = http::request(to_provider);
    if (!redirect) return "provider unreachable: " + redirect.error();
    auto location = redirect->headers.find("location");
    if (location == redirect->headers.end()) return "no redirect: " + std::to_string(redirect->status);

    // The listener's answer is read raw, as it was written, status line and all.
    const auto port = redirect_port(url);
    httplib::Client listener("127.0.0.1", port);
    listener.set_read_timeout(60, 0);
    const std::string target = location->second.substr(location->second.find('/', std::string("http://").size()));
    auto answer = listener.Get(target);
    if (!answer) return "no answer from the listener";
    std::string page = "HTTP/1.1 " + std::to_string(answer->status) + "\n" + answer->body;
    return page;
}

}  // namespace testing_support
