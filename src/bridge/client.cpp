// The client side of the command bridge: one connection, read and written on the caller's thread.
#include "bridge/client.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "bridge/wire.h"
#include "json/json.h"

namespace bridge {

namespace {

// How long an attach may take before the client gives up on a server that never answers.
constexpr std::chrono::seconds ATTACH_WAIT{60};
// After a failed write of a body, how long to look for the answer that explains it (the server
// answers a refused body, then closes).
constexpr std::chrono::seconds EXPLANATION_WAIT{5};
constexpr std::size_t CLIENT_READ_CHUNK = 64 * 1024;
// A line read past this many bytes is set aside in pieces of this size and joined once, when it
// ends, each piece given back to the system as it is copied: a buffer grown whole copies itself at
// each doubling and holds the old copy beside the new one, twice a large answer's size.
constexpr std::size_t CLIENT_LONG_PIECE = 4 * 1024 * 1024;

using Json = nlohmann::json;
using Deadline = std::optional<wire::Clock::time_point>;

std::optional<std::chrono::milliseconds> left_until(const Deadline& deadline) {
    if (!deadline) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - wire::Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

// Frames from the server are read without a depth limit: the core answers a file tree as deep as
// the folder it lists (two levels per folder), and the reader keeps its own stack, so no depth can
// overflow this one. Requests to the server stay under the server's limit.
tolvane::Result<Json, json::ReadError> read_server_frame(std::string_view line) {
    return json::parse(line, json::ReadOptions{.max_depth = std::numeric_limits<std::size_t>::max()});
}

// The text of the value of an answer frame as the server writes it, `{"id":N,"ok":V}` or
// `{"id":N,"err":V}` (or without the id): V as it came, keys in the core's order; none for a frame
// of another shape.
std::optional<std::string_view> value_in_frame(std::string_view frame, std::string_view key) {
    if (!frame.starts_with('{') || !frame.ends_with('}')) return std::nullopt;
    frame.remove_prefix(1);
    frame.remove_suffix(1);
    if (frame.starts_with("\"id\":")) {
        frame.remove_prefix(5);
        std::size_t digits = 0;
        while (digits < frame.size() && frame[digits] >= '0' && frame[digits] <= '9') ++digits;
        if (digits == 0 || digits == frame.size() || frame[digits] != ',') return std::nullopt;
        frame.remove_prefix(digits + 1);
    }
    if (frame.size() < key.size() + 3 || frame[0] != '"' || frame.substr(1, key.size()) != key ||
        frame.substr(1 + key.size(), 2) != "\":")
        return std::nullopt;
    frame.remove_prefix(key.size() + 3);
    return frame;
}

std::string error_text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : json::compact(value);
}

bool has_id(const Json& frame, std::uint64_t id) {
    auto it = frame.find("id");
    return it != frame.end() && it->is_number_unsigned() && it->get<std::uint64_t>() == id;
}

// An answer to some request: it carries an id and a result, or it is an error without id (the
// server's answer to a frame it could not read, or its refusal).
bool is_answer(const Json& frame) {
    if (!frame.is_object()) return false;
    if (frame.contains("id")) return frame.contains("ok") || frame.contains("err") || frame.contains("status");
    return frame.contains("err") && !frame.contains("event") && !frame.contains("channel") &&
           !frame.contains("dialog");
}

// A fetch answer is followed by this many raw bytes.
std::size_t trailing_bytes(const Json& frame) {
    if (!frame.contains("status")) return 0;
    auto it = frame.find("bodyBytes");
    if (it == frame.end() || !it->is_number_unsigned()) return 0;
    return it->get<std::size_t>();
}

// After a read that got nothing: a server that closed with unread input resets the connection,
// which is still just its end.
tolvane::Err<std::string> closed_or_failed(long got) {
    if (got == 0 || errno == ECONNRESET) return tolvane::fail("the bridge closed the connection");
    return tolvane::fail(std::string("the bridge connection failed: ") + std::strerror(errno));
}

tolvane::Result<std::string> encode_line(const Json& frame) {
    try {
        return json::compact(frame) + "\n";
    } catch (const std::exception& e) {
        return tolvane::fail(std::string("cannot encode the frame: ") + e.what());
    }
}

Client::Json headers_value(const std::map<std::string, std::string>& headers) {
    Client::Json out = Client::Json::object();
    for (const auto& [name, value] : headers) out[name] = value;
    return out;
}

}  // namespace

tolvane::Result<Client> Client::connect(const std::filesystem::path& socket_path) {
    auto fd = wire::connect_to(socket_path);
    if (!fd) return tolvane::fail(fd.error().message);
    return Client(*fd);
}

Client::Client(int fd) : fd_(fd) {}

Client::Client(Client&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      key_(std::move(other.key_)),
      last_id_(other.last_id_),
      buffer_(std::move(other.buffer_)),
      scanned_(std::exchange(other.scanned_, 0)),
      pieces_(std::move(other.pieces_)),
      queued_(std::move(other.queued_)) {}

Client& Client::operator=(Client&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        key_ = std::move(other.key_);
        last_id_ = other.last_id_;
        buffer_ = std::move(other.buffer_);
        scanned_ = std::exchange(other.scanned_, 0);
        pieces_ = std::move(other.pieces_);
        queued_ = std::move(other.queued_);
    }
    return *this;
}

Client::~Client() {
    if (fd_ >= 0) ::close(fd_);
}

tolvane::Result<std::string> Client::attach(const std::string& window, const std::string& origin) {
    Json frame = Json::object();
    frame["attach"] = window;
    frame["origin"] = origin;
    auto line = encode_line(frame);
    if (!line) return tolvane::fail(line.error());
    if (auto sent = send_raw(*line); !sent) return tolvane::fail(sent.error());
    auto deadline = wire::deadline_after(std::chrono::duration_cast<std::chrono::milliseconds>(ATTACH_WAIT));
    for (;;) {
        auto got = read_frame(left_until(deadline));
        if (!got) return tolvane::fail(got.error());
        Json& reply = *got;
        if (reply.is_object() && reply.contains("attached")) {
            auto key = reply.find("key");
            if (key == reply.end() || !key->is_string())
                return tolvane::fail("the bridge answered the attach without a launch key");
            key_ = key->get<std::string>();
            return key_;
        }
        if (is_answer(reply) && !reply.contains("id")) return tolvane::fail(error_text(reply["err"]));
        if (std::size_t n = trailing_bytes(reply)) {
            if (auto skipped = read_bytes(n, left_until(deadline)); !skipped) return tolvane::fail(skipped.error());
        }
        if (!is_answer(reply)) queued_.push_back(std::move(reply));
    }
}

namespace {
// The fields every call frame starts with.
nlohmann::json call_frame(std::uint64_t id, const std::string& key, std::string_view cmd) {
    nlohmann::json frame = nlohmann::json::object();
    frame["id"] = id;
    frame["key"] = key;
    frame["cmd"] = std::string(cmd);
    return frame;
}
}  // namespace

tolvane::Result<Client::Answer> Client::call(std::string_view cmd, const Json& args,
                                             std::optional<std::chrono::milliseconds> timeout, Keep keep) {
    std::uint64_t id = next_id();
    Json frame = call_frame(id, key_, cmd);
    frame["args"] = args;
    auto line = encode_line(frame);
    if (!line) return tolvane::fail(line.error());
    if (auto sent = send_raw(*line); !sent) return tolvane::fail(sent.error());
    return await_answer(id, timeout, keep);
}

tolvane::Result<Client::Answer> Client::call_raw(std::string_view cmd,
                                                 const std::map<std::string, std::string>& headers,
                                                 std::string_view body,
                                                 std::optional<std::chrono::milliseconds> timeout) {
    std::uint64_t id = next_id();
    Json frame = call_frame(id, key_, cmd);
    frame["bodyBytes"] = body.size();
    frame["headers"] = headers_value(headers);
    auto line = encode_line(frame);
    if (!line) return tolvane::fail(line.error());
    if (auto sent = wire::send_all(fd_, {*line, body}); !sent) {
        // A refused body: the server answered and closed before taking it all. Its answer says why.
        auto explained = await_answer(id, std::chrono::duration_cast<std::chrono::milliseconds>(EXPLANATION_WAIT));
        if (explained) return explained;
        return tolvane::fail(sent.error());
    }
    return await_answer(id, timeout);
}

tolvane::Result<Client::FetchAnswer> Client::fetch(const std::string& url, const std::string& method,
                                                   const std::map<std::string, std::string>& headers,
                                                   std::string_view body) {
    std::uint64_t id = next_id();
    Json frame = Json::object();
    frame["id"] = id;
    frame["key"] = key_;
    frame["fetch"] = Json{{"url", url}, {"method", method}, {"headers", headers_value(headers)}};
    if (!body.empty()) frame["bodyBytes"] = body.size();
    auto line = encode_line(frame);
    if (!line) return tolvane::fail(line.error());
    if (auto sent = wire::send_all(fd_, {*line, body}); !sent) return tolvane::fail(sent.error());
    for (;;) {
        auto got = read_frame(std::nullopt);
        if (!got) return tolvane::fail(got.error());
        Json& reply = *got;
        std::size_t n = trailing_bytes(reply);
        std::string bytes;
        if (n > 0) {
            auto read = read_bytes(n, std::nullopt);
            if (!read) return tolvane::fail(read.error());
            bytes = std::move(*read);
        }
        if (!is_answer(reply)) {
            queued_.push_back(std::move(reply));
            continue;
        }
        bool ours = has_id(reply, id);
        if (!ours && reply.contains("id")) continue;  // a late answer to an abandoned request
        if (reply.contains("err")) return tolvane::fail(error_text(reply["err"]));
        FetchAnswer answer;
        auto status = json::as_i64(reply.value("status", Json()));
        if (!status) return tolvane::fail("invalid fetch status: " + status.error());
        answer.status = static_cast<int>(*status);
        auto pairs = reply.find("headers");
        if (pairs == reply.end() || !pairs->is_array()) return tolvane::fail("invalid fetch headers: expected a list of pairs");
        for (const Json& pair : *pairs) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                return tolvane::fail("invalid fetch header: expected a [name, value] pair of texts");
            answer.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
        }
        answer.body = std::move(bytes);
        return answer;
    }
}

tolvane::Result<Client::Json> Client::next_message(std::optional<std::chrono::milliseconds> timeout) {
    if (!queued_.empty()) {
        Json next = std::move(queued_.front());
        queued_.pop_front();
        return next;
    }
    auto deadline = wire::deadline_after(timeout);
    for (;;) {
        auto got = read_frame(left_until(deadline));
        if (!got) return got;
        if (std::size_t n = trailing_bytes(*got)) {
            if (auto skipped = read_bytes(n, left_until(deadline)); !skipped) return tolvane::fail(skipped.error());
        }
        // Answers with an id belong to requests this client no longer waits for.
        if (is_answer(*got) && got->contains("id")) continue;
        return got;
    }
}

tolvane::Status Client::send_raw(std::string_view bytes) {
    if (fd_ < 0) return tolvane::fail("the bridge connection is closed");
    return wire::send_all(fd_, bytes);
}

tolvane::Result<Client::Json> Client::read_frame(std::optional<std::chrono::milliseconds> timeout) {
    auto line = read_line(timeout);
    if (!line) return tolvane::fail(line.error());
    auto parsed = read_server_frame(*line);
    if (!parsed) return tolvane::fail("invalid frame from the bridge: " + parsed.error().text());
    return std::move(*parsed);
}

std::optional<std::string_view> Client::Answer::value_view() const {
    return value_in_frame(frame, ok ? "ok" : "err");
}

std::string Client::Answer::value_text() const {
    if (auto text = value_in_frame(frame, ok ? "ok" : "err")) return std::string(*text);
    auto parsed = json::parse_ordered(frame, json::ReadOptions{.max_depth = std::numeric_limits<std::size_t>::max()});
    if (!parsed || !parsed->is_object()) return json::compact(value);
    auto it = parsed->find(ok ? "ok" : "err");
    return it == parsed->end() ? json::compact(value) : json::compact(*it);
}

tolvane::Result<Client::Answer> Client::ui_frame(std::string_view name, const Json& value,
                                                 std::optional<std::chrono::milliseconds> timeout) {
    std::uint64_t id = next_id();
    Json frame = Json::object();
    frame["id"] = id;
    frame["key"] = key_;
    frame[std::string(name)] = value;
    auto line = encode_line(frame);
    if (!line) return tolvane::fail(line.error());
    if (auto sent = send_raw(*line); !sent) return tolvane::fail(sent.error());
    return await_answer(id, timeout);
}

tolvane::Result<Client::Answer> Client::pick_menu_item(const std::string& id,
                                                       std::optional<std::chrono::milliseconds> timeout) {
    return ui_frame("menu", id, timeout);
}

tolvane::Result<Client::Answer> Client::close_window(std::optional<std::chrono::milliseconds> timeout) {
    return ui_frame("close", true, timeout);
}

tolvane::Result<Client::Answer> Client::focus_window(std::optional<std::chrono::milliseconds> timeout) {
    return ui_frame("focus", true, timeout);
}

tolvane::Result<Client::Answer> Client::minimize_window(std::optional<std::chrono::milliseconds> timeout) {
    return ui_frame("minimize", true, timeout);
}

tolvane::Result<Client::Answer> Client::reload_window(std::optional<std::chrono::milliseconds> timeout) {
    return ui_frame("reload", true, timeout);
}

tolvane::Result<Client::Answer> Client::navigate(const std::string& url,
                                                 std::optional<std::chrono::milliseconds> timeout) {
    return ui_frame("navigate", url, timeout);
}

tolvane::Result<Client::Answer> Client::set_appearance(const std::string& theme,
                                                       std::optional<std::chrono::milliseconds> timeout) {
    return ui_frame("appearance", theme, timeout);
}

tolvane::Result<Client::Answer> Client::dump_windows(std::optional<std::chrono::milliseconds> timeout) {
    return ui_frame("dump", "windows", timeout);
}

tolvane::Result<Client::Answer> Client::dump_menu(std::optional<std::chrono::milliseconds> timeout) {
    return ui_frame("dump", "menu", timeout);
}

tolvane::Result<Client::Answer> Client::await_answer(std::uint64_t id,
                                                     std::optional<std::chrono::milliseconds> timeout, Keep keep) {
    auto deadline = wire::deadline_after(timeout);
    const std::string our_id = "{\"id\":" + std::to_string(id) + ",";
    for (;;) {
        auto line = read_line(left_until(deadline));
        if (!line) return tolvane::fail(line.error());
        if (keep == Keep::text && line->starts_with(our_id)) {
            // The server's own shape, `{"id":N,"ok":V}` or `{"id":N,"err":V}`: taken as it is.
            Answer answer;
            answer.frame = std::move(*line);
            answer.ok = value_in_frame(answer.frame, "ok").has_value();
            if (auto text = answer.value_view()) {
                if (text->starts_with('"')) {
                    auto value = json::parse(*text);
                    if (!value) return tolvane::fail("invalid frame from the bridge: " + value.error().text());
                    answer.value = std::move(*value);
                    std::string().swap(answer.frame);
                }
                return answer;
            }
            line = std::move(answer.frame);
        }
        auto got = read_server_frame(*line);
        if (!got) return tolvane::fail("invalid frame from the bridge: " + got.error().text());
        Json& reply = *got;
        if (std::size_t n = trailing_bytes(reply)) {
            if (auto skipped = read_bytes(n, left_until(deadline)); !skipped) return tolvane::fail(skipped.error());
        }
        if (!is_answer(reply)) {
            queued_.push_back(std::move(reply));
            continue;
        }
        if (reply.contains("id") && !has_id(reply, id)) continue;  // a late answer to an abandoned call
        Answer answer;
        answer.ok = reply.contains("ok");
        // Moved, not copied: a copy of a deep value recurses once per level.
        answer.value = answer.ok ? std::move(reply["ok"]) : reply.contains("err") ? std::move(reply["err"]) : Json();
        answer.frame = std::move(*line);
        return answer;
    }
}

std::string Client::take_line(std::size_t nl) {
    std::string line;
    if (!pieces_.empty()) {
        std::size_t total = nl;
        for (const platform::PageString& piece : pieces_) total += piece.size();
        line.reserve(total);
        for (platform::PageString& piece : pieces_) {
            line.append(piece.data(), piece.size());
            platform::PageString().swap(piece);
        }
        pieces_.clear();
        line.append(buffer_, 0, nl);
        buffer_.erase(0, nl + 1);
        buffer_.shrink_to_fit();
    } else if (nl >= buffer_.size() / 2) {
        // Most of what was read: the buffer becomes the line, and only what follows it is copied.
        std::string rest = buffer_.substr(nl + 1);
        buffer_.resize(nl);
        line = std::move(buffer_);
        buffer_ = std::move(rest);
    } else {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
    }
    scanned_ = 0;
    return line;
}

tolvane::Result<std::string> Client::read_line(std::optional<std::chrono::milliseconds> timeout) {
    if (fd_ < 0) return tolvane::fail("the bridge connection is closed");
    auto deadline = wire::deadline_after(timeout);
    for (;;) {
        std::size_t nl = buffer_.find('\n', scanned_);
        if (nl != std::string::npos) return take_line(nl);
        if (buffer_.size() >= CLIENT_LONG_PIECE) {
            pieces_.emplace_back(buffer_.data(), buffer_.size());
            buffer_.clear();  // its room serves the next piece
        }
        scanned_ = buffer_.size();
        switch (wire::wait_readable(fd_, deadline)) {
            case wire::Wait::ready: break;
            case wire::Wait::timed_out: return tolvane::fail("timed out waiting for the bridge");
            case wire::Wait::failed: return tolvane::fail("cannot wait for the bridge");
        }
        // Read into the stack and appended: growing the string by a whole chunk first would
        // zero it, which costs more than a short answer's whole trip.
        char chunk[CLIENT_READ_CHUNK];
        long got = wire::receive_some(fd_, chunk, sizeof chunk);
        if (got <= 0) return closed_or_failed(got);
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}

tolvane::Result<std::string> Client::read_bytes(std::size_t n, std::optional<std::chrono::milliseconds> timeout) {
    auto deadline = wire::deadline_after(timeout);
    std::string out;
    std::size_t have = std::min(n, buffer_.size());
    out.reserve(n);
    out.assign(buffer_, 0, have);
    buffer_.erase(0, have);
    scanned_ = 0;
    out.resize(n);
    while (have < n) {
        switch (wire::wait_readable(fd_, deadline)) {
            case wire::Wait::ready: break;
            case wire::Wait::timed_out: return tolvane::fail("timed out waiting for the bridge");
            case wire::Wait::failed: return tolvane::fail("cannot wait for the bridge");
        }
        long got = wire::receive_some(fd_, out.data() + have, n - have);
        if (got <= 0) return closed_or_failed(got);
        have += static_cast<std::size_t>(got);
    }
    return out;
}

}  // namespace bridge
