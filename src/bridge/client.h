// The client side of the command bridge: `tolvane call`, `tolvane listen`, `tolvane fetch`, the
// benchmarks and the end-to-end tests all talk to the core through it.
//
// Thread-safety: one Client is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ground/result.h"
#include "platform/page_memory.h"

namespace bridge {

class Client {
public:
    using Json = nlohmann::json;

    static tolvane::Result<Client> connect(const std::filesystem::path& socket_path);
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // Attaches to a window; answers the launch key (kept for later frames).
    tolvane::Result<std::string> attach(const std::string& window,
                                        const std::string& origin = "tolvane://localhost");

    struct Answer {
        bool ok = false;
        Json value;  // the result, or the error value (a text for all commands but one)
        std::string frame;  // the answer's line as received
        // The value as compact JSON with its keys in the order the core wrote them (`value`
        // holds them in byte order).
        std::string value_text() const;
        // The same text as it stands in `frame`, not copied; none for a frame of another shape.
        std::optional<std::string_view> value_view() const;
    };
    // What a call keeps of its answer. `value`: the value parsed into `Answer::value`, and the line
    // in `frame`. `text`, for a caller that only passes the value on (`tolvane call` prints it):
    // the line in `frame` as it came, not parsed, so an answer of any size is held about once;
    // `value` then holds the value only when it is a text (the line let go), else null.
    enum class Keep { value, text };
    // One call; events and channel messages that arrive meanwhile are queued for next_message.
    tolvane::Result<Answer> call(std::string_view cmd, const Json& args,
                                 std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                 Keep keep = Keep::value);
    // A raw-body call: the JSON line with "bodyBytes" and "headers", then exactly the bytes.
    tolvane::Result<Answer> call_raw(std::string_view cmd, const std::map<std::string, std::string>& headers,
                                     std::string_view body,
                                     std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    struct FetchAnswer {
        int status = 0;
        std::vector<std::pair<std::string, std::string>> headers;  // in the order answered
        std::string body;
    };
    // A URL-scheme request as a web view makes it: `{"fetch":{"url","method","headers"}}`, with
    // "bodyBytes" beside "fetch" and the bytes after the line when there is a body.
    tolvane::Result<FetchAnswer> fetch(const std::string& url, const std::string& method = "GET",
                                       const std::map<std::string, std::string>& headers = {},
                                       std::string_view body = {});

    // Window and menu frames, each on the attached window; each answers as `call` does.
    // A menu click (frame 6) and the close button (frame 7).
    tolvane::Result<Answer> pick_menu_item(const std::string& id,
                                           std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    tolvane::Result<Answer> close_window(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // Focuses, minimises or reloads the attached window (answer: null).
    tolvane::Result<Answer> focus_window(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    tolvane::Result<Answer> minimize_window(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    tolvane::Result<Answer> reload_window(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // A navigation as a link click starts it; the answer is "allowed" or "refused".
    tolvane::Result<Answer> navigate(const std::string& url,
                                     std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // The desktop's appearance: "light" or "dark" (answer: null).
    tolvane::Result<Answer> set_appearance(const std::string& theme,
                                           std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // Every window record, in creation order (a list of objects).
    tolvane::Result<Answer> dump_windows(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // The whole menu bar (a list of menus, each with its children).
    tolvane::Result<Answer> dump_menu(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    // The next frame that is not an answer to a call of this client (an event, a channel message,
    // a dialog question), or an error on time-out or when the server closed the connection.
    tolvane::Result<Json> next_message(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    // Low level, for protocol tests: writes bytes as they are, reads one frame.
    tolvane::Status send_raw(std::string_view bytes);
    tolvane::Result<Json> read_frame(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    const std::string& key() const { return key_; }
    std::uint64_t next_id() { return ++last_id_; }

private:
    explicit Client(int fd);
    // Sends `{"id":N,"key":K,<name>:<value>}` and waits for its answer.
    tolvane::Result<Answer> ui_frame(std::string_view name, const Json& value,
                                     std::optional<std::chrono::milliseconds> timeout);
    tolvane::Result<Answer> await_answer(std::uint64_t id, std::optional<std::chrono::milliseconds> timeout,
                                         Keep keep = Keep::value);
    // The line that ends at `nl` in `buffer_`, after the pieces set aside before it.
    std::string take_line(std::size_t nl);
    tolvane::Result<std::string> read_line(std::optional<std::chrono::milliseconds> timeout);
    tolvane::Result<std::string> read_bytes(std::size_t n, std::optional<std::chrono::milliseconds> timeout);
    int fd_ = -1;
    std::string key_;
    std::uint64_t last_id_ = 0;
    std::string buffer_;
    std::size_t scanned_ = 0;  // buffer_ holds no newline before this offset (long lines stay linear)
    // The start of a long line still being read, in order, in memory that goes back to the system
    // as each piece is copied into the line.
    std::vector<platform::PageString> pieces_;
    std::deque<Json> queued_;
};

}  // namespace bridge
