#include "model/sequence.h"

#include <nlohmann/json.hpp>

#include <array>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace model_trials {
namespace {

constexpr std::pair<EditKind, const char*> EDIT_NAMES[] = {
    {EditKind::set_line, "set-line"},         {EditKind::append, "append"},
    {EditKind::write, "write"},               {EditKind::binary, "binary"},
    {EditKind::remove, "remove"},             {EditKind::rename, "rename"},
    {EditKind::case_rename, "case-rename"},   {EditKind::exec_on, "exec-on"},
    {EditKind::exec_off, "exec-off"},         {EditKind::link_inside, "link-inside"},
    {EditKind::link_outside, "link-outside"}, {EditKind::link_dangling, "link-dangling"},
    {EditKind::to_folder, "to-folder"},       {EditKind::to_file, "to-file"},
    {EditKind::grow, "grow"},                 {EditKind::nested_repo, "nested-repo"},
    {EditKind::refused_name, "refused-name"}, {EditKind::junk_name, "junk-name"},
    {EditKind::ignored_file, "ignored-file"}, {EditKind::big_file, "big-file"},
};

constexpr std::pair<OpKind, const char*> OP_NAMES[] = {
    {OpKind::turn, "turn"},
    {OpKind::snapshot, "snapshot"},
    {OpKind::save, "save"},
    {OpKind::save_close, "save-close"},
    {OpKind::pull, "pull"},
    {OpKind::resolve, "resolve"},
    {OpKind::discard_file, "discard-file"},
    {OpKind::restore, "restore"},
    {OpKind::create, "create"},
    {OpKind::discard_session, "discard-session"},
};

const char* edit_name(EditKind kind) {
    for (const auto& [k, name] : EDIT_NAMES)
        if (k == kind) return name;
    return "?";
}

const char* op_name(OpKind kind) {
    for (const auto& [k, name] : OP_NAMES)
        if (k == kind) return name;
    return "?";
}

bool op_has_session(OpKind kind) { return kind != OpKind::snapshot && kind != OpKind::create; }
bool op_has_pick(OpKind kind) {
    return kind == OpKind::resolve || kind == OpKind::discard_file || kind == OpKind::restore || kind == OpKind::snapshot;
}

// ---- the pools the draws take names from --------------------------------------------------------

// Files of the fixture (world.cpp makes them) and new ones; both sides edit the same few, so their
// edits meet in merges.
constexpr std::array FILES = {"notes.txt", "todo.md",  "src/main.c", "src/util.h",  "docs/guide.md",
                              "run.sh",    "logo.png", "README.md",  "new.txt",     "src/extra.c",
                              "docs/deep/more.md"};
constexpr std::array RENAMED = {"moved.txt", "src/moved.c", "docs/renamed.md", "Notes.txt"};
constexpr std::array LINKS = {"link-a", "src/link-b"};
constexpr std::array GROWING = {"growing.txt", "src/growing.txt"};
constexpr std::array REFUSED = {"GIT~1", ".git.", "docs/.Git", "src/.git "};
constexpr std::array JUNK = {".DS_Store", "docs/Thumbs.db"};
constexpr std::array IGNORED = {"debug.log", "build/out.o", "src/trace.log"};

template <class Pool>
std::string pick_from(std::mt19937_64& random, const Pool& pool) {
    return pool[random() % pool.size()];
}

// A draw among weighted choices.
template <class T, std::size_t N>
T weighted(std::mt19937_64& random, const std::array<std::pair<T, int>, N>& choices) {
    int total = 0;
    for (const auto& [value, weight] : choices) total += weight;
    int at = static_cast<int>(random() % static_cast<std::uint64_t>(total));
    for (const auto& [value, weight] : choices) {
        if (at < weight) return value;
        at -= weight;
    }
    return choices.front().first;
}

Edit draw_edit(std::mt19937_64& random, Actor actor, FolderKind kind) {
    Edit edit;
    edit.actor = actor;
    edit.session = static_cast<int>(random() % 2);
    // exFAT keeps neither links nor modes, and the user's folder lies there: the user makes
    // neither on that kind (the agent's sessions lie on the temporary folder's file system).
    const bool odd_folder = actor == Actor::user && kind != FolderKind::plain;
    const int links = odd_folder && on_exfat(kind) ? 0 : 2;
    const int modes = odd_folder && on_exfat(kind) ? 0 : 3;
    const std::array<std::pair<EditKind, int>, 20> kinds = {{
        {EditKind::set_line, 30},      {EditKind::append, 14},      {EditKind::write, 8},
        {EditKind::binary, 5},         {EditKind::remove, 6},       {EditKind::rename, 4},
        {EditKind::case_rename, 4},    {EditKind::exec_on, modes},  {EditKind::exec_off, modes},
        {EditKind::link_inside, links}, {EditKind::link_outside, links / 2},
        {EditKind::link_dangling, links / 2},
        {EditKind::to_folder, 2},      {EditKind::to_file, 2},      {EditKind::grow, 3},
        {EditKind::nested_repo, 1},    {EditKind::refused_name, 1}, {EditKind::junk_name, 1},
        {EditKind::ignored_file, 2},   {EditKind::big_file, 1},
    }};
    edit.kind = weighted(random, kinds);
    edit.path = pick_from(random, FILES);
    edit.line = static_cast<int>(random() % 14);
    edit.tag = static_cast<std::uint32_t>(random() & 0xffffffu);
    switch (edit.kind) {
        case EditKind::rename:
            edit.other = pick_from(random, RENAMED);
            break;
        case EditKind::link_inside:
        case EditKind::link_outside:
        case EditKind::link_dangling:
            edit.path = pick_from(random, LINKS);
            break;
        case EditKind::grow:
            edit.path = pick_from(random, GROWING);
            break;
        case EditKind::nested_repo:
            edit.path = "vendor/lib";
            break;
        case EditKind::refused_name:
            edit.path = pick_from(random, REFUSED);
            break;
        case EditKind::junk_name:
            edit.path = pick_from(random, JUNK);
            break;
        case EditKind::ignored_file:
            edit.path = pick_from(random, IGNORED);
            break;
        case EditKind::big_file:
            edit.path = "big.dat";
            break;
        default:
            break;
    }
    return edit;
}

// The hooks an operation reaches, by where it writes: the place a written entry is put (the Save's,
// the Pull's, the resolution's write), the name a copy gets beside its entry, the Save right after
// its snapshot, a deleted path's removal, the resolution's steps, each path of a cold walk, and the
// session discard after its git steps. The program can only be watched from outside: a file open
// for writing where the operation writes.
std::string draw_hook(std::mt19937_64& random, Mode mode) {
    if (mode == Mode::program) return "write";
    constexpr std::array<std::pair<const char*, int>, 7> hooks = {{
        {"place_written_entry", 10},
        {"named_beside", 3},
        {"after_save_snapshot", 2},
        {"remove_deleted_path", 2},
        {"on_resolution_step", 1},
        {"on_walk_path", 3},
        {"after_discard_git_steps", 1},
    }};
    return weighted(random, hooks);
}

Op draw_app_op(std::mt19937_64& random, Mode mode, FolderKind kind) {
    Op op;
    constexpr std::array<std::pair<OpKind, int>, 10> kinds = {{
        {OpKind::turn, 24},
        {OpKind::snapshot, 8},
        {OpKind::save, 22},
        {OpKind::save_close, 3},
        {OpKind::pull, 16},
        {OpKind::resolve, 8},
        {OpKind::discard_file, 5},
        {OpKind::restore, 5},
        {OpKind::create, 5},
        {OpKind::discard_session, 2},
    }};
    op.kind = weighted(random, kinds);
    op.session = static_cast<int>(random() % 2);
    op.pick = static_cast<int>(random() % 16);
    const int cut = static_cast<int>(random() % 100);
    if (cut < 12) {
        op.kill.at = Kill::At::delay;
        // Most operations take tens to hundreds of milliseconds here: a drawn delay lands before,
        // in and after them.
        op.kill.delay_ms = static_cast<int>(random() % 4 == 0 ? random() % 1500 : random() % 250);
    } else if (cut < 26) {
        op.kill.at = Kill::At::hook;
        op.kill.hook = draw_hook(random, mode);
        op.kill.nth = 1 + static_cast<int>(random() % 6);
    }
    if (random() % 100 < 14) {
        DuringEdit during;
        during.hook = draw_hook(random, mode);
        during.nth = 1 + static_cast<int>(random() % 4);
        // The user edits the folder during a Save or a snapshot; an agent its session during a
        // Pull, a resolution or a turn.
        const bool in_folder = op.kind == OpKind::save || op.kind == OpKind::save_close ||
                               op.kind == OpKind::snapshot || op.kind == OpKind::create;
        during.edit = draw_edit(random, in_folder ? Actor::user : Actor::agent, kind);
        during.edit.session = op.session;
        during.edit.at_written_path = random() % 2 == 0;
        // Only content edits: the app writes files, and the editor saves one at the same moment.
        constexpr std::array<std::pair<EditKind, int>, 5> content = {{
            {EditKind::set_line, 4}, {EditKind::append, 3}, {EditKind::write, 2}, {EditKind::remove, 1},
            {EditKind::binary, 1},
        }};
        during.edit.kind = weighted(random, content);
        if (during.edit.path.empty() || during.edit.path.find('/') == 0) during.edit.path = "notes.txt";
        op.during = during;
    }
    if (random() % 100 < 7) {
        GitLimit limit;
        limit.limit_ms = 150 + static_cast<int>(random() % 450);
        limit.slow_call = 1 + static_cast<int>(random() % 12);
        limit.slow_wait_ms = static_cast<int>(random() % static_cast<std::uint64_t>(2 * limit.limit_ms));
        op.git_limit = limit;
    }
    return op;
}

// ---- text ---------------------------------------------------------------------------------------

std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

std::string hex(std::uint32_t tag) {
    std::ostringstream out;
    out << std::hex << tag;
    return out.str();
}

std::string edit_text(const Edit& edit) {
    std::string text = edit.actor == Actor::user ? "user" : "agent " + std::to_string(edit.session);
    text += std::string(" ") + edit_name(edit.kind) + " " + quoted(edit.path);
    if (edit.kind == EditKind::rename) text += " to " + quoted(edit.other);
    if (edit.kind == EditKind::set_line) text += " line " + std::to_string(edit.line);
    text += " #" + hex(edit.tag);
    if (edit.at_written_path) text += " @";
    return text;
}

// Words and JSON strings of one line.
class Words {
public:
    explicit Words(const std::string& text) : text_(text) {}

    bool done() {
        skip_space();
        return at_ >= text_.size();
    }
    std::string next(const char* what) {
        skip_space();
        if (at_ >= text_.size()) throw std::invalid_argument(std::string("missing ") + what + " in: " + text_);
        if (text_[at_] == '"') {
            std::size_t end = at_ + 1;
            while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
            if (end >= text_.size()) throw std::invalid_argument("unclosed quote in: " + text_);
            const std::string quoted_text = text_.substr(at_, end + 1 - at_);
            at_ = end + 1;
            return nlohmann::json::parse(quoted_text).get<std::string>();
        }
        const std::size_t end = text_.find(' ', at_);
        const std::string word = text_.substr(at_, end == std::string::npos ? std::string::npos : end - at_);
        at_ = end == std::string::npos ? text_.size() : end;
        return word;
    }
    int number(const char* what) {
        const std::string word = next(what);
        std::size_t used = 0;
        const int value = std::stoi(word, &used);
        if (used != word.size() && word.substr(used) != "ms")
            throw std::invalid_argument(std::string("not a number for ") + what + ": " + word);
        return value;
    }
    void expect(const char* word) {
        if (next(word) != word) throw std::invalid_argument(std::string("expected \"") + word + "\" in: " + text_);
    }
    std::string peek() {
        const std::size_t at = at_;
        std::string word = done() ? std::string() : next("word");
        at_ = at;
        return word;
    }

private:
    void skip_space() {
        while (at_ < text_.size() && text_[at_] == ' ') ++at_;
    }
    const std::string& text_;
    std::size_t at_ = 0;
};

Edit parse_edit(Words& words) {
    Edit edit;
    const std::string actor = words.next("actor");
    if (actor == "agent") {
        edit.actor = Actor::agent;
        edit.session = words.number("session");
    } else if (actor != "user") {
        throw std::invalid_argument("not an actor: " + actor);
    }
    const std::string kind = words.next("edit");
    bool known = false;
    for (const auto& [k, name] : EDIT_NAMES)
        if (kind == name) {
            edit.kind = k;
            known = true;
        }
    if (!known) throw std::invalid_argument("not an edit: " + kind);
    edit.path = words.next("path");
    while (!words.done() && words.peek() != "|") {
        const std::string word = words.next("word");
        if (word == "to") {
            edit.other = words.next("new name");
        } else if (word == "line") {
            edit.line = words.number("line");
        } else if (word == "@") {
            edit.at_written_path = true;
        } else if (word.starts_with("#")) {
            edit.tag = static_cast<std::uint32_t>(std::stoul(word.substr(1), nullptr, 16));
        } else {
            throw std::invalid_argument("unknown word in an edit: " + word);
        }
    }
    return edit;
}

}  // namespace

bool is_app_operation(OpKind kind) { return kind != OpKind::edit; }

const char* kind_name(FolderKind kind) {
    switch (kind) {
        case FolderKind::plain:
            return "default";
        case FolderKind::caseless:
            return "caseless";
        case FolderKind::slow:
            return "slow";
        case FolderKind::stacked:
            return "stacked";
    }
    return "?";
}

std::optional<FolderKind> kind_from_name(const std::string& name) {
    for (FolderKind kind : {FolderKind::plain, FolderKind::caseless, FolderKind::slow, FolderKind::stacked})
        if (name == kind_name(kind)) return kind;
    return std::nullopt;
}

bool on_exfat(FolderKind kind) { return kind == FolderKind::caseless || kind == FolderKind::stacked; }

std::vector<Op> draw_sequence(std::mt19937_64& random, int count, Mode mode, FolderKind kind) {
    std::vector<Op> ops;
    for (int i = 0; i < count; ++i) {
        // About half of the steps are edits: both sides keep changing files between the app's
        // operations, as people and agents do.
        const int roll = static_cast<int>(random() % 100);
        if (roll < 28) {
            Op op;
            op.edit = draw_edit(random, Actor::agent, kind);
            ops.push_back(op);
        } else if (roll < 50) {
            Op op;
            op.edit = draw_edit(random, Actor::user, kind);
            ops.push_back(op);
        } else {
            ops.push_back(draw_app_op(random, mode, kind));
        }
    }
    return ops;
}

std::string to_text(const Op& op) {
    if (op.kind == OpKind::edit) return edit_text(op.edit);
    std::string text = op_name(op.kind);
    if (op_has_session(op.kind)) text += " " + std::to_string(op.session);
    if (op_has_pick(op.kind)) text += " pick " + std::to_string(op.pick);
    if (op.kill.at == Kill::At::delay) text += " | kill after " + std::to_string(op.kill.delay_ms) + "ms";
    if (op.kill.at == Kill::At::hook) text += " | kill at " + op.kill.hook + " " + std::to_string(op.kill.nth);
    if (op.during)
        text += " | during " + op.during->hook + " " + std::to_string(op.during->nth) + " " + edit_text(op.during->edit);
    if (op.git_limit)
        text += " | git " + std::to_string(op.git_limit->limit_ms) + "ms slow from " +
                std::to_string(op.git_limit->slow_call) + " for " + std::to_string(op.git_limit->slow_wait_ms) + "ms";
    return text;
}

Op parse_op(const std::string& line) {
    Words words(line);
    Op op;
    const std::string first = words.peek();
    if (first == "user" || first == "agent") {
        op.edit = parse_edit(words);
        if (!words.done()) throw std::invalid_argument("an edit takes no modifier: " + line);
        return op;
    }
    const std::string name = words.next("operation");
    bool known = false;
    for (const auto& [k, text] : OP_NAMES)
        if (name == text) {
            op.kind = k;
            known = true;
        }
    if (!known) throw std::invalid_argument("not an operation: " + name);
    if (op_has_session(op.kind)) op.session = words.number("session");
    // A snapshot's pick came later than the texts of some found faults: none there is pick 0.
    if (op_has_pick(op.kind) && (op.kind != OpKind::snapshot || words.peek() == "pick")) {
        words.expect("pick");
        op.pick = words.number("pick");
    }
    while (!words.done()) {
        words.expect("|");
        const std::string what = words.next("modifier");
        if (what == "kill") {
            const std::string how = words.next("kill");
            if (how == "after") {
                op.kill.at = Kill::At::delay;
                op.kill.delay_ms = words.number("delay");
            } else if (how == "at") {
                op.kill.at = Kill::At::hook;
                op.kill.hook = words.next("hook");
                op.kill.nth = words.number("count");
            } else {
                throw std::invalid_argument("not a kill: " + how);
            }
        } else if (what == "during") {
            DuringEdit during;
            during.hook = words.next("hook");
            during.nth = words.number("count");
            during.edit = parse_edit(words);
            op.during = during;
        } else if (what == "git") {
            GitLimit limit;
            limit.limit_ms = words.number("limit");
            words.expect("slow");
            words.expect("from");
            limit.slow_call = words.number("call");
            words.expect("for");
            limit.slow_wait_ms = words.number("wait");
            op.git_limit = limit;
        } else {
            throw std::invalid_argument("not a modifier: " + what);
        }
    }
    return op;
}

std::string to_text(const std::vector<Op>& ops) {
    std::string text;
    for (const Op& op : ops) text += to_text(op) + "\n";
    return text;
}

std::vector<Op> parse_sequence(const std::string& text) {
    std::vector<Op> ops;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos || line[start] == '#') continue;
        ops.push_back(parse_op(line.substr(start)));
    }
    return ops;
}

}  // namespace model_trials
