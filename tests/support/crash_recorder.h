// A crash-report client for in-process tests: while a CrashRecorder lives, reports go to a client
// whose transport keeps every envelope instead of sending it, so a test can read each event the
// core would have sent (message or exception, level, tags, extras, fingerprint, user,
// breadcrumbs) and each transaction.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "observability/crash_client.h"

namespace testing_support {

struct RecordedBreadcrumb {
    std::string category;
    std::string message;
    std::string level;
};

// An event as it would go on the wire, read back into fields.
struct RecordedCrashEvent {
    std::string event_id;
    std::string level;
    std::optional<std::string> message;
    std::optional<std::string> exception_type;
    std::optional<std::string> exception_value;
    std::map<std::string, std::string> tags;
    nlohmann::json extras = nlohmann::json::object();
    std::vector<std::string> fingerprint;
    // Absent when the event carries no user; a field absent from the user stays absent.
    std::optional<observability::User> user;
    std::vector<RecordedBreadcrumb> breadcrumbs;
    nlohmann::json payload;  // the whole payload
};

RecordedCrashEvent read_event(const nlohmann::json& payload);

class CrashRecorder {
public:
    // Binds a recording client (this build's options and scope tags) in place of the bound one.
    CrashRecorder();
    // Restores the client bound before.
    ~CrashRecorder();
    CrashRecorder(const CrashRecorder&) = delete;
    CrashRecorder& operator=(const CrashRecorder&) = delete;

    // Everything captured so far (queued reports are flushed first), in order.
    std::vector<RecordedCrashEvent> events();
    std::vector<nlohmann::json> transactions();
    const std::shared_ptr<observability::Client>& client() const { return client_; }

    struct Store {
        std::mutex mutex;
        std::vector<observability::Envelope> envelopes;
    };

private:
    std::vector<nlohmann::json> payloads(const std::string& type);
    std::shared_ptr<Store> store_;
    std::shared_ptr<observability::Client> client_;
    std::shared_ptr<observability::Client> previous_;
};

}  // namespace testing_support
