// transcript_replay: drives one conversation's transcript writer from a script, for tests.
//
//   transcript_replay [--hold MS] <workspaces-root> <workspace-key> <conversation-id> <script.jsonl>
//
// Opens a writer at the first script line's `now` (the clock for an empty script), applies each
// line, then prints the `read_slice` reply (limit 50) and a line feed to standard output. Log
// lines and errors go to standard error; an error ends the run with exit status 1. `--hold MS`
// keeps the store, and so the log's lock, that long after the script (the slice is printed first,
// so a parent knows the lock is held once it has read it).
//
// A script line is {"now":MS,"event":{...a wire event...}} or {"now":MS,"op":NAME,...}; any line
// may set "source" and "newest" (the sidecar generations) before it is applied. Ops: "resolve"
// (requestId, decision, answers), "flush_due", "interrupt" (generation), "fail_send" (message),
// "notice" (reason, facts), "checkpoint" (seq, id), "needs_replay" (prints true or false).
// An event that is not valid is kept in the diagnostic file, as the hooks do.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "config/config.h"
#include "json/json.h"
#include "logging/logging.h"
#include "transcript/decode.h"
#include "transcript/wire.h"
#include "transcript/writer.h"

namespace {

// Every log line on standard error as "<LEVEL> <message>", so a parent can count them.
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string level;
        switch (msg.level) {
        case spdlog::level::err:
        case spdlog::level::critical: level = "ERROR"; break;
        case spdlog::level::warn: level = "WARN"; break;
        case spdlog::level::info: level = "INFO"; break;
        default: level = "DEBUG"; break;
        }
        std::string line = level + " " + std::string(msg.payload.data(), msg.payload.size()) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    void flush_() override { std::fflush(stderr); }
};

struct Failure {
    std::string text;
};

std::uint64_t clock_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

std::vector<json::Value> read_script(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure{path + ": cannot be read"};
    std::vector<json::Value> lines;
    std::string text;
    std::size_t number = 0;
    while (std::getline(in, text)) {
        ++number;
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto value = json::parse(text, {.duplicates = json::Duplicates::keep_last});
        if (!value) throw Failure{path + ": line " + std::to_string(number) + ": " + value.error().text()};
        if (!value->is_object()) throw Failure{path + ": line " + std::to_string(number) + ": not an object"};
        lines.push_back(std::move(*value));
    }
    return lines;
}

std::uint64_t u64_of(const json::Value& line, const char* key) {
    if (!line.contains(key)) throw Failure{std::string("missing `") + key + "`"};
    auto v = json::as_u64(line.at(key));
    if (!v) throw Failure{std::string("`") + key + "`: " + v.error()};
    return *v;
}

std::string text_of_key(const json::Value& line, const char* key) {
    if (!line.contains(key)) throw Failure{std::string("missing `") + key + "`"};
    auto v = json::as_string(line.at(key));
    if (!v) throw Failure{std::string("`") + key + "`: " + v.error()};
    return *v;
}

template <class T>
T checked(tolvane::Result<T, transcript::TranscriptError> r) {
    if (!r) throw Failure{r.error().text()};
    return std::move(*r);
}

void checked(tolvane::Result<void, transcript::TranscriptError> r) {
    if (!r) throw Failure{r.error().text()};
}

void apply_event(transcript::Writer& writer, const json::Value& event, std::uint64_t now) {
    auto parsed = transcript::wire::WireEvent::parse(event);
    if (std::holds_alternative<transcript::wire::NotATurnEvent>(parsed)) throw Failure{"not a turn event"};
    if (auto* invalid = std::get_if<transcript::wire::InvalidEvent>(&parsed)) {
        checked(writer.record_malformed(event.at("event").get<std::string>(), invalid->message,
                                        json::compact(event)));
        return;
    }
    (void)checked(writer.apply(std::get<transcript::wire::WireEvent>(std::move(parsed)), now));
}

void apply_op(transcript::Writer& writer, const json::Value& line, std::uint64_t now) {
    std::string op = text_of_key(line, "op");
    if (op == "resolve") {
        std::optional<nlohmann::json> answers;
        if (line.contains("answers") && !line.at("answers").is_null()) answers = line.at("answers");
        (void)checked(writer.resolve(text_of_key(line, "requestId"), text_of_key(line, "decision"),
                                     std::move(answers), now));
    } else if (op == "flush_due") {
        // The flush timer: only due blocks, not final, only while a turn is open.
        if (const auto& open = writer.open_turn()) checked(writer.flush_held(open->seq, false, std::nullopt, true, now));
    } else if (op == "interrupt") {
        (void)checked(writer.interrupt(now, u64_of(line, "generation")));
    } else if (op == "fail_send") {
        transcript::wire::WireError error{.kind = "provider", .status = std::nullopt, .retry_after = std::nullopt,
                                          .message = text_of_key(line, "message")};
        (void)checked(writer.fail_send(error, now));
    } else if (op == "notice") {
        std::vector<std::string> facts;
        if (line.contains("facts")) {
            auto list = json::as_string_list(line.at("facts"));
            if (!list) throw Failure{"`facts`: " + list.error()};
            facts = std::move(*list);
        }
        (void)checked(writer.append_notice_with(text_of_key(line, "reason"), std::move(facts), now));
    } else if (op == "checkpoint") {
        checked(writer.record_checkpoint(u64_of(line, "seq"), text_of_key(line, "id")));
    } else if (op == "needs_replay") {
        bool answer = checked(writer.needs_replay());
        std::cout << (answer ? "true" : "false") << "\n" << std::flush;
    } else {
        throw Failure{"unknown op `" + op + "`"};
    }
}

int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<std::uint64_t> hold_ms;
    if (args.size() >= 2 && args[0] == "--hold") {
        auto ms = json::parse(args[1]);
        if (!ms || !json::as_u64(*ms)) throw Failure{"--hold needs a number of milliseconds"};
        hold_ms = *json::as_u64(*ms);
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() != 4) {
        throw Failure{
            "usage: transcript_replay [--hold MS] <workspaces-root> <workspace-key> <conversation-id> <script.jsonl>"};
    }
    auto script = read_script(args[3]);
    std::uint64_t first_now = script.empty() ? clock_ms() : u64_of(script.front(), "now");
    auto writer = checked(transcript::Writer::open(args[0], args[1], args[2], std::string(config::VERSION), first_now));

    std::size_t number = 0;
    for (const auto& line : script) {
        ++number;
        try {
            std::uint64_t now = u64_of(line, "now");
            if (line.contains("source")) writer.source = u64_of(line, "source");
            if (line.contains("newest")) writer.newest = u64_of(line, "newest");
            if (line.contains("event")) apply_event(writer, line.at("event"), now);
            else if (line.contains("op")) apply_op(writer, line, now);
            else throw Failure{"neither `event` nor `op`"};
            // The hooks take these after every call; nothing here reads them.
            writer.closed.clear();
            writer.new_diagnostics.clear();
        } catch (const Failure& f) {
            throw Failure{"script line " + std::to_string(number) + ": " + f.text};
        }
    }

    auto slice = checked(writer.read_slice(std::nullopt, 50));
    std::cout << json::compact(transcript::to_json(slice)) << "\n" << std::flush;
    if (hold_ms) std::this_thread::sleep_for(std::chrono::milliseconds(*hold_ms));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    logging::Settings settings;
    settings.to_stdout = false;  // standard output carries the slice
    logging::init(settings);
    logging::add_sink(std::make_shared<StderrSink>());
    int status = 1;
    try {
        status = run(argc, argv);
    } catch (const Failure& f) {
        std::cerr << f.text << "\n";
    } catch (const std::exception& e) {
        std::cerr << "transcript_replay: " << e.what() << "\n";
    }
    logging::shutdown();
    return status;
}
