// A dialog host for in-process tests: plays the bridge clients of the windows. It records every
// question and answers each from a script on a thread of its own, as a client's answer arrives on
// the bridge's reader thread; a window with no client makes the question a cancel at once, as the
// bridge does. A held question waits for the test's own `platform::answer_dialog`. The reply to a
// question is taken from the script before the question counts as asked (`asked`, `wait_for`).
// Thread-safety: questions may come from any thread while the test reads them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
// The full JSON header: a question and its scripted reply hold their JSON values by value.
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/calls.h"

namespace dialog_testing {

struct AskedQuestion {
    std::string window;
    std::uint64_t id = 0;
    std::string kind;
    nlohmann::json options;
};

// What the client does with a question.
struct Reply {
    enum class Kind { answer, cancel, hold } kind = Kind::hold;
    nlohmann::json value;
    static Reply answer(nlohmann::json value) { return {Kind::answer, std::move(value)}; }
    static Reply cancel() { return {Kind::cancel, nullptr}; }
    static Reply hold() { return {Kind::hold, nullptr}; }
};

class ScriptedDialogHost : public platform::DialogHost {
public:
    using Script = std::function<Reply(const AskedQuestion&)>;

    // Windows in `clients` have a client; the others have none.
    ScriptedDialogHost(std::set<std::string> clients, Script script)
        : clients_(std::move(clients)), script_(std::move(script)) {}
    ~ScriptedDialogHost() override {
        for (auto& t : answering_) t.join();
    }

    bool ask(const std::string& window, std::uint64_t id, const std::string& kind,
             const nlohmann::json& options) override {
        AskedQuestion question{window, id, kind, options};
        const bool has_client = clients_.count(window) > 0;
        // The client settles its reply before the question is seen as asked: a test that changes
        // the script once it sees a question must not change the reply to that very question.
        const Reply reply = has_client ? script_(question) : Reply::cancel();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            asked_.push_back(question);
        }
        arrived_.notify_all();
        if (!has_client) return false;
        if (reply.kind == Reply::Kind::hold) return true;
        std::lock_guard<std::mutex> lock(mutex_);
        answering_.emplace_back([id, reply] {
            if (reply.kind == Reply::Kind::cancel)
                platform::answer_dialog(id, std::nullopt);
            else
                platform::answer_dialog(id, reply.value);
        });
        return true;
    }

    std::vector<AskedQuestion> asked() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }
    // Waits until `count` questions were asked; false when they did not come in time.
    bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, limit, [&] { return asked_.size() >= count; });
    }

private:
    std::set<std::string> clients_;
    Script script_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<AskedQuestion> asked_;
    std::vector<std::thread> answering_;
};

// Installs `host` for the scope.
class DialogHostScope {
public:
    explicit DialogHostScope(std::shared_ptr<platform::DialogHost> host) { platform::set_dialog_host(std::move(host)); }
    ~DialogHostScope() { platform::set_dialog_host(nullptr); }
    DialogHostScope(const DialogHostScope&) = delete;
    DialogHostScope& operator=(const DialogHostScope&) = delete;
};

}  // namespace dialog_testing
