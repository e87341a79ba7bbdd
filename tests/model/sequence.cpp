/*
 * Draws random sequences of operations for the trials and turns them to text and back, one
 * operation a line, so that a failing sequence can be printed, reduced and replayed. The draws
 * take every choice from the caller's generator, so a seed gives the same sequence only while the
 * order and number of draws stay as they are. Edits and app operations are drawn from weighted
 * tables, with kills, edits during a run or a second operation hung on them. Writing and reading
 * share the name tables and the small predicates on kinds, so a change to the text form must be
 * made on both sides.
 */
#include "model/sequence.h"

#include <nlohmann/json.hpp>

#include <array>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace model_trials {
namespace {

// Both directions of the text form use this table: `edit_name` looks up the word and `parse_edit`
// the kind. A kind without a row would be written as "?", which no parse accepts. `many_files` has
// a row but no weight in the draws below, so here it comes only from a written sequence.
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
    {EditKind::folder_rename, "folder-rename"}, {EditKind::dated_edit, "dated-edit"},
    {EditKind::stale_lock, "stale-lock"},     {EditKind::many_files, "many-files"},
    {EditKind::git_commit, "git-commit"},     {EditKind::git_checkout, "git-checkout"},
    {EditKind::git_stash, "git-stash"},       {EditKind::git_reset, "git-reset"},
    {EditKind::git_split, "git-split"},       {EditKind::git_gc, "git-gc"},
};

// `OpKind::edit` has no row, because the text of an edit starts with its actor instead of an
// operation's name; `op_name` gives "?" for it.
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
    {OpKind::two_windows, "two-windows"},
    {OpKind::large_fixture, "large-fixture"},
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

// Tells whether a session number follows the name in the text. `to_text` and `parse_op` both ask
// it, which keeps them in step. A kind not excluded here counts as having a session, so a new
// operation on the folder alone has to be added to the list.
bool op_has_session(OpKind kind) {
    return kind != OpKind::snapshot && kind != OpKind::create && kind != OpKind::two_windows &&
           kind != OpKind::large_fixture;
}
// Used by the draw as well as the text: for these two kinds the word "folder" may stand where the
// session number would. Adding a kind costs one more random number in `draw_app_op` and so changes
// what existing seeds draw.
bool op_may_take_folder(OpKind kind) { return kind == OpKind::restore || kind == OpKind::discard_file; }
// The kinds whose text carries "pick N". The draw fills the pick for every app operation, but for
// a kind outside this list (other than the larger fixture, which writes its own count) the number
// is lost in the text.
bool op_has_pick(OpKind kind) {
    return kind == OpKind::resolve || kind == OpKind::discard_file || kind == OpKind::restore || kind == OpKind::snapshot;
}

// ---- the pools the draws take names from --------------------------------------------------------

// Files of the fixture (world.cpp makes them) and new ones; both sides edit the same few, so their
// edits meet in merges.
constexpr std::array FILES = {"notes.txt", "todo.md",  "src/main.c", "src/util.h",  "docs/guide.md",
                              "run.sh",    "logo.png", "README.md",  "new.txt",     "src/extra.c",
                              "docs/deep/more.md"};
// "Notes.txt" differs from the "notes.txt" of `FILES` in case alone, so a plain rename can also
// meet the case rules of the folder.
constexpr std::array RENAMED = {"moved.txt", "src/moved.c", "docs/renamed.md", "Notes.txt"};
constexpr std::array LINKS = {"link-a", "src/link-b"};
// None of these is in `FILES`, so a file that keeps growing is not one that the ordinary content
// edits are drawn for.
constexpr std::array GROWING = {"growing.txt", "src/growing.txt"};
// Names git takes for its own ".git" on file systems that fold case, drop trailing dots and spaces
// or keep short names. The space at the end of the last one belongs to the name, one reason why
// the text form quotes paths.
constexpr std::array REFUSED = {"GIT~1", ".git.", "docs/.Git", "src/.git "};
constexpr std::array JUNK = {".DS_Store", "docs/Thumbs.db"};
constexpr std::array IGNORED = {"debug.log", "build/out.o", "src/trace.log"};
// Each of these holds at least one file of `FILES`, so renaming or replacing the folder moves
// files that other edits also aim at.
constexpr std::array FOLDERS = {"src", "docs", "docs/deep"};
// The locks a killed git leaves: the agent's in its session's registration, the user's (the
// folder's) in the private repository.
constexpr std::array LOCKS = {"index.lock", "HEAD.lock", "refs/heads/main.lock", "packed-refs.lock"};

// Takes exactly one number from the generator. The pool must not be empty, as its size is the
// divisor.
template <class Pool>
std::string pick_from(std::mt19937_64& random, const Pool& pool) {
    return pool[random() % pool.size()];
}

// A draw among weighted choices.
template <class T, std::size_t N>
T weighted(std::mt19937_64& random, const std::array<std::pair<T, int>, N>& choices) {
    // A choice of weight 0 is never returned, which is how callers switch a kind off without
    // changing the table's size. The total must be above zero, since it is a divisor. With weights
    // 3, 3, 2, 1, 1 the total is 10; a draw of 7 becomes 4 after the first choice and 1 after the
    // second, and 1 < 2 picks the third.
    int total = 0;
    for (const auto& [value, weight] : choices) total += weight;
    int at = static_cast<int>(random() % static_cast<std::uint64_t>(total));
    for (const auto& [value, weight] : choices) {
        if (at < weight) return value;
        at -= weight;
    }
    // The draw is below the total, so the loop has returned by now as long as no weight is
    // negative; this line gives the function a value on every path.
    return choices.front().first;
}

// The name with the first letter of its last part in the other case ("docs": "Docs").
std::string case_flipped_last(const std::string& path) {
    std::string flipped = path;
    const std::size_t slash = flipped.rfind('/');
    // Only the last part is searched, and characters that are no ASCII letters are passed over:
    // "docs/deep" becomes "docs/Deep". A last part without a letter comes back unchanged, so the
    // result may equal the input.
    for (std::size_t at = slash == std::string::npos ? 0 : slash + 1; at < flipped.size(); ++at) {
        const char c = flipped[at];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            // The two cases of an ASCII letter differ in this one bit, so the same step goes both
            // ways: 'd' (0x64) becomes 'D' (0x44) and back. The letter test above is what keeps
            // other characters from being altered.
            flipped[at] = static_cast<char>(c ^ 0x20);
            break;
        }
    }
    return flipped;
}

// Draws the common fields first and then replaces the path for the kinds that need a special one,
// so some drawn values are thrown away. The session is drawn for the user too, though the text of
// a user's edit does not carry it.
Edit draw_edit(std::mt19937_64& random, Actor actor, FolderKind kind) {
    Edit edit;
    edit.actor = actor;
    edit.session = static_cast<int>(random() % 2);
    // exFAT keeps neither links nor modes, and the user's folder lies there: the user makes
    // neither on that kind (the agent's sessions lie on the temporary folder's file system).
    const bool odd_folder = actor == Actor::user && kind != FolderKind::plain;
    // The outside and dangling links take half of this weight each, so 2 gives them 1 and 0
    // switches all three link kinds off.
    const int links = odd_folder && on_exfat(kind) ? 0 : 2;
    const int modes = odd_folder && on_exfat(kind) ? 0 : 3;
    // The agent's own git runs in its worktree; the user's folder is no repository of the user's.
    const int git = actor == Actor::agent ? 1 : 0;
    // The weights are shares of their sum, not percents. For the user on the default kind they add
    // up to 99, so a set line comes 30 times in 99; the agent's git commands add 7 and make it 30
    // in 106. The array's size is written out and has to grow with a new kind.
    const std::array<std::pair<EditKind, int>, 29> kinds = {{
        {EditKind::set_line, 30},      {EditKind::append, 14},      {EditKind::write, 8},
        {EditKind::binary, 5},         {EditKind::remove, 6},       {EditKind::rename, 4},
        {EditKind::case_rename, 4},    {EditKind::exec_on, modes},  {EditKind::exec_off, modes},
        {EditKind::link_inside, links}, {EditKind::link_outside, links / 2},
        {EditKind::link_dangling, links / 2},
        {EditKind::to_folder, 2},      {EditKind::to_file, 2},      {EditKind::grow, 3},
        {EditKind::nested_repo, 1},    {EditKind::refused_name, 1}, {EditKind::junk_name, 1},
        {EditKind::ignored_file, 2},   {EditKind::big_file, 1},     {EditKind::folder_rename, 2},
        {EditKind::dated_edit, 2},     {EditKind::stale_lock, 1},   {EditKind::git_commit, 2 * git},
        {EditKind::git_checkout, git}, {EditKind::git_stash, git},  {EditKind::git_reset, git},
        {EditKind::git_split, git},    {EditKind::git_gc, git},
    }};
    edit.kind = weighted(random, kinds);
    edit.path = pick_from(random, FILES);
    edit.line = static_cast<int>(random() % 14);
    // Keeps 24 bits, so the tag is at most six hex digits in the text.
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
        case EditKind::to_file:
            // A folder of the fixture half the time: a file turns into a folder only where an
            // earlier edit made it one.
            if (random() % 2 == 0) edit.path = pick_from(random, FOLDERS);
            break;
        case EditKind::folder_rename:
            // One time in three "docs" becomes "Docs", otherwise "docs-moved". For a nested folder
            // only the last part changes: "docs/deep" gives "docs/Deep" or "docs/deep-moved".
            edit.path = pick_from(random, FOLDERS);
            // Now and then a case-only rename of the folder.
            edit.other = random() % 3 == 0 ? case_flipped_last(edit.path) : edit.path + "-moved";
            break;
        case EditKind::stale_lock:
            edit.path = actor == Actor::agent ? std::string("index.lock") : pick_from(random, LOCKS);
            break;
        case EditKind::git_commit:
        case EditKind::git_checkout:
        case EditKind::git_stash:
        case EditKind::git_reset:
        case EditKind::git_split:
        case EditKind::git_gc:
            // These act on the worktree and not on one file, but `parse_edit` expects a path after
            // every edit's name, so they carry a fixed one.
            edit.path = ".";
            break;
        default:
            break;
    }
    return edit;
}

// What an actor does while an operation runs: mostly content edits (the editor saving a file at
// that moment), and renames (a case-only one too), a folder renamed, a file turned into a folder, a
// link made, a mode changed.
Edit draw_edit_during(std::mt19937_64& random, int session, FolderKind kind) {
    // Borrows the actor, line and tag from a full draw and then sets kind, path and session again.
    // The new name of that first draw can stay behind in `other`; the text writes it only for the
    // two renames, and both set it afresh below.
    Edit edit = draw_edit(random, random() % 2 == 0 ? Actor::user : Actor::agent, kind);
    // The agent works in the operation's session more often than in the other.
    edit.session = random() % 5 < 3 ? session : 1 - session;
    const bool no_links_or_modes = edit.actor == Actor::user && on_exfat(kind);
    const int odd = no_links_or_modes ? 0 : 1;
    const std::array<std::pair<EditKind, int>, 12> kinds = {{
        {EditKind::set_line, 8}, {EditKind::append, 6},      {EditKind::write, 4},
        {EditKind::remove, 2},   {EditKind::binary, 2},      {EditKind::rename, 2},
        {EditKind::case_rename, 2}, {EditKind::folder_rename, 1}, {EditKind::to_folder, 1},
        {EditKind::link_inside, odd}, {EditKind::exec_on, odd}, {EditKind::exec_off, odd},
    }};
    edit.kind = weighted(random, kinds);
    // Drawn again because the first draw's path may belong to a kind not offered here, such as a
    // lock or the "." of a git command.
    edit.path = pick_from(random, FILES);
    if (edit.kind == EditKind::rename) edit.other = pick_from(random, RENAMED);
    if (edit.kind == EditKind::link_inside) edit.path = pick_from(random, LINKS);
    if (edit.kind == EditKind::folder_rename) {
        // Takes the top folder of the drawn file: "src/main.c" gives "src" and "docs/deep/more.md"
        // gives "docs". A file at the top has no folder to rename, so "docs" stands in for it.
        const std::size_t slash = edit.path.find('/');
        edit.path = slash == std::string::npos ? std::string("docs") : edit.path.substr(0, slash);
        edit.other = random() % 3 == 0 ? case_flipped_last(edit.path) : edit.path + "-moved";
    }
    // Half of these edits carry the mark, which the text keeps as a trailing "@".
    edit.at_written_path = random() % 2 == 0;
    return edit;
}

// A moment of the operation: at one of the hooks it calls on this kind of folder (by their weights)
// or, when it calls none, by time; its share of the calls or of the time told when it runs.
Moment draw_moment(std::mt19937_64& random, const std::vector<HookDraw>& hooks, int by_time_percent) {
    Moment moment;
    // A share from 0 to 99, set for moments of either sort. The count or the delay stays unset
    // here, as how many calls or how much time there will be is not known when the sequence is
    // drawn.
    moment.share = static_cast<int>(random() % 100);
    int total = 0;
    for (const HookDraw& hook : hooks) total += hook.weight;
    // With no usable hook the test stops at its first half, and no random number is spent on the
    // percentage. A percentage of 0 means by time only when there is no hook to choose.
    const bool timed = total == 0 || static_cast<int>(random() % 100) < by_time_percent;
    if (timed) return moment;
    int at = static_cast<int>(random() % static_cast<std::uint64_t>(total));
    for (const HookDraw& hook : hooks) {
        // The same walk as in `weighted`, over a list whose length is known only at run time. With
        // weights 4, 4 and 1, a draw of 5 leaves 1 after the first hook and picks the second.
        if (at < hook.weight) {
            moment.hook = hook.hook;
            break;
        }
        at -= hook.weight;
    }
    return moment;
}

// The second operation started while a Save runs: a Save or a Pull of the other session, or a
// restore of the folder, in the other window; or a Pull of the other session in the same window.
Second draw_second(std::mt19937_64& random, int session, const std::vector<HookDraw>& save_hooks) {
    Second second;
    // At a hook: the app reads the driver's word to start it only while it stands at one. Every
    // hook the Save calls stays drawable; those every Save reaches (its snapshot, its comparison)
    // weigh more than those only a Save that writes reaches, so that most starts land.
    std::vector<HookDraw> hooks;
    for (const HookDraw& hook : save_hooks) {
        // Must come before the weights are set anew: each hook that passes gets at least 1, so one
        // that was switched off by weight 0 would become drawable.
        if (hook.weight == 0) continue;
        const bool always = hook.hook == "after_save_snapshot" || hook.hook == "on_compare_path";
        const bool writing = hook.hook == "place_written_entry" || hook.hook == "past_last_check";
        // With both of the first group, both of the second and three others in the list, the total
        // is 4 + 4 + 2 + 2 + 3 = 15, and the first group gets 8 starts in 15.
        hooks.push_back({hook.hook, always ? 4 : writing ? 2 : 1});
    }
    second.when = draw_moment(random, hooks, 0);
    // The Save keeps its own session, so the second operation gets the other of the two. For the
    // restore of the folder the number stays set, but the text writes "folder" in its place.
    second.session = 1 - session;
    switch (random() % 4) {
        case 0:
            second.kind = OpKind::save;
            second.other_window = true;
            break;
        case 1:
            second.kind = OpKind::pull;
            second.other_window = true;
            break;
        case 2:
            second.kind = OpKind::restore;
            second.folder = true;
            second.other_window = true;
            break;
        default:
            second.kind = OpKind::pull;
            break;
    }
    return second;
}

// Builds one step in a fixed order: what to do and where, then what may disturb it. The hooks are
// asked for only after `folder` is settled, because the table answers differently for the user's
// folder and for a session.
Op draw_app_op(std::mt19937_64& random, FolderKind kind, const HookTable& table, bool two_windows) {
    Op op;
    // These weights add up to 100, so each reads as a percent: 24 turns and 22 Saves in a hundred
    // app operations.
    constexpr std::array<std::pair<OpKind, int>, 10> kinds = {{
        {OpKind::turn, 24},
        {OpKind::snapshot, 8},
        {OpKind::save, 22},
        {OpKind::save_close, 3},
        {OpKind::pull, 16},
        {OpKind::resolve, 8},
        {OpKind::discard_file, 6},
        {OpKind::restore, 6},
        {OpKind::create, 5},
        {OpKind::discard_session, 2},
    }};
    op.kind = weighted(random, kinds);
    op.session = static_cast<int>(random() % 2);
    op.pick = static_cast<int>(random() % 16);
    // A restore or a discard of the user's folder itself, now and then.
    if (op_may_take_folder(op.kind)) op.folder = random() % 3 == 0;
    const std::vector<HookDraw> hooks = table(op.kind, op.folder);
    // About one operation in four is killed. Of those, 45 in 100 are cut by time, or all of them
    // when the operation calls no hook on this kind of folder.
    if (random() % 100 < 26) {
        op.kill.at = Kill::At::moment;
        op.kill.when = draw_moment(random, hooks, 45);
        // An actor's edit while the app is down, before it starts again.
        if (random() % 100 < 35) {
            Edit down = draw_edit_during(random, op.session, kind);
            // Narrows the edit to plain content changes, a removal or a rename, whatever kind
            // `draw_edit_during` chose; path, line and tag stay from that draw.
            down.kind = weighted(random, std::array<std::pair<EditKind, int>, 5>{{
                                             {EditKind::set_line, 3}, {EditKind::append, 3}, {EditKind::write, 2},
                                             {EditKind::remove, 1}, {EditKind::rename, 1}}});
            if (down.kind == EditKind::rename) down.other = pick_from(random, RENAMED);
            // A path without a slash may be the bare "src" or "docs" left by a folder rename,
            // which is no file to write a line in, so it is drawn again. A file at the top is
            // drawn again as well, which merely picks another file.
            if (down.path.find('/') == std::string::npos && down.kind != EditKind::rename) down.path = pick_from(random, FILES);
            op.kill.down.push_back(down);
        }
    }
    if (random() % 100 < 20) {
        DuringEdit during;
        during.when = draw_moment(random, hooks, 20);
        during.edit = draw_edit_during(random, op.session, kind);
        op.during = during;
    }
    if (random() % 100 < 7) {
        GitLimit limit;
        // The limit lies between 150 and 599 ms and the slowness starts at one of the first twelve
        // calls. The wait runs from 0 to just under twice the limit, so about half the draws
        // outlast it: with a limit of 200 ms, waits go from 0 to 399.
        limit.limit_ms = 150 + static_cast<int>(random() % 450);
        limit.slow_call = 1 + static_cast<int>(random() % 12);
        limit.slow_wait_ms = static_cast<int>(random() % static_cast<std::uint64_t>(2 * limit.limit_ms));
        op.git_limit = limit;
    }
    // Now and then a second operation while a Save runs (more often once two windows show the
    // folder); both run to their answers, so the step draws no kill and no edit during it.
    if (op.kind == OpKind::save && static_cast<int>(random() % 100) < (two_windows ? 45 : 12)) {
        op.also = draw_second(random, op.session, hooks);
        // Clears what was drawn above rather than skipping those draws; the random numbers they
        // used stay spent, so moving this step earlier would change what a seed gives.
        op.kill = Kill{};
        op.during.reset();
        op.git_limit.reset();
    }
    return op;
}

// ---- text ---------------------------------------------------------------------------------------

std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// Written without a prefix or leading zeros, so 0x00ff10 becomes "ff10"; `parse_edit` reads it
// back in base 16.
std::string hex(std::uint32_t tag) {
    std::ostringstream out;
    out << std::hex << tag;
    return out.str();
}

std::string edit_text(const Edit& edit) {
    std::string text = edit.actor == Actor::user ? "user" : "agent " + std::to_string(edit.session);
    // The path is written as a JSON string, so spaces, quotes and line breaks in a name neither
    // split the word nor the line.
    text += std::string(" ") + edit_name(edit.kind) + " " + quoted(edit.path);
    if (edit.kind == EditKind::rename || edit.kind == EditKind::folder_rename) text += " to " + quoted(edit.other);
    // Only these kinds keep their line number; for the others it is left out and comes back from a
    // parse as the default.
    if (edit.kind == EditKind::set_line || edit.kind == EditKind::dated_edit || edit.kind == EditKind::stale_lock)
        text += " line " + std::to_string(edit.line);
    if (edit.kind == EditKind::many_files) text += " count " + std::to_string(edit.line);
    text += " #" + hex(edit.tag);
    if (edit.at_written_path) text += " @";
    return text;
}

// Words and JSON strings of one line.
class Words {
public:
    // Keeps a reference, not a copy, so the line has to outlive the reader. `parse_op` holds it
    // for the whole parse.
    explicit Words(const std::string& text) : text_(text) {}

    bool done() {
        skip_space();
        return at_ >= text_.size();
    }
    // Returns the next word, or the decoded content of a quoted string, and moves past it. `what`
    // serves only to name the missing piece in the error.
    std::string next(const char* what) {
        skip_space();
        if (at_ >= text_.size()) throw std::invalid_argument(std::string("missing ") + what + " in: " + text_);
        if (text_[at_] == '"') {
            // A backslash skips the character after it, so an escaped quote does not end the
            // string. That jump may pass the end of the text, which the check for an unclosed
            // quote covers too.
            std::size_t end = at_ + 1;
            while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
            if (end >= text_.size()) throw std::invalid_argument("unclosed quote in: " + text_);
            const std::string quoted_text = text_.substr(at_, end + 1 - at_);
            at_ = end + 1;
            // The quotes are kept in the piece handed over because JSON needs them. A bad escape
            // makes the library throw its own parse error, not the `invalid_argument` thrown
            // elsewhere here.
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
        // A trailing "ms" is allowed because `to_text` writes times that way: "450ms" reads as
        // 450, while "450s" is refused. Text without leading digits, or a number too large for an
        // int, already throws in `std::stoi`.
        if (used != word.size() && word.substr(used) != "ms")
            throw std::invalid_argument(std::string("not a number for ") + what + ": " + word);
        return value;
    }
    void expect(const char* word) {
        if (next(word) != word) throw std::invalid_argument(std::string("expected \"") + word + "\" in: " + text_);
    }
    // Reads a word and puts the position back. At the end of the line it gives an empty string
    // instead of throwing, so callers may compare the result without asking `done` first. An
    // unclosed quote still throws.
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

// Reads one edit and stops before a "|" without consuming it, so the same code serves an edit that
// is a whole line and one inside a modifier, where `parse_op` goes on with the next "|".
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
    // The words after the path may come in any order, and a repeated one overrides the earlier.
    // They are not checked against the kind: a line number is taken on any edit.
    while (!words.done() && words.peek() != "|") {
        const std::string word = words.next("word");
        if (word == "to") {
            edit.other = words.next("new name");
        } else if (word == "line" || word == "count") {
            edit.line = words.number(word == "line" ? "line" : "count");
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
const char* op_kind_name(OpKind kind) { return op_name(kind); }
const char* edit_kind_name(EditKind kind) { return edit_name(kind); }

// The plain kind is called "default" in texts and on the command line. The line after the switch
// answers for a value outside the four.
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

// Finds the kind by comparing with what `kind_name` gives, so the names live in one place. A new
// kind must be added to this list too, or its name would not be recognized.
std::optional<FolderKind> kind_from_name(const std::string& name) {
    for (FolderKind kind : {FolderKind::plain, FolderKind::caseless, FolderKind::slow, FolderKind::stacked})
        if (name == kind_name(kind)) return kind;
    return std::nullopt;
}

// The slow kind is not among them, so there the user's edits keep their links and mode changes.
bool on_exfat(FolderKind kind) { return kind == FolderKind::caseless || kind == FolderKind::stacked; }

// `count` covers every step, the larger fixture and the second window included. A count of 0 gives
// an empty sequence.
std::vector<Op> draw_sequence(std::mt19937_64& random, int count, FolderKind kind, const HookTable& hooks) {
    std::vector<Op> ops;
    // A share of the sequences run on a larger folder: a few thousand files the folder holds before
    // the first session forks (every window of a draw then grows with them).
    if (random() % 100 < 10 && count > 1) {
        Op op;
        op.kind = OpKind::large_fixture;
        // Between 2000 and 3999 files. This operation uses `pick` for its file count, and
        // `to_text` writes it as "count".
        op.pick = 2000 + static_cast<int>(random() % 2000);
        ops.push_back(op);
    }
    // A share of them bring two windows back on the folder early on, from the saved window list.
    const int two_windows_at = random() % 100 < 30 ? 1 + static_cast<int>(random() % 6) : -1;
    bool two_windows = false;
    while (static_cast<int>(ops.size()) < count) {
        // Each pass adds one step, so the size meets this value at most once. The position is 1 to
        // 6, so the step never comes first and never displaces the larger fixture; with -1, or a
        // sequence too short to reach it, there is no second window.
        if (static_cast<int>(ops.size()) == two_windows_at) {
            Op op;
            op.kind = OpKind::two_windows;
            ops.push_back(op);
            two_windows = true;
            continue;
        }
        // About half of the steps are edits: both sides keep changing files between the app's
        // operations, as people and agents do.
        const int roll = static_cast<int>(random() % 100);
        // Out of 100, 28 are edits of the agent, 22 of the user and 50 are app operations. The two
        // edit branches leave `kind` alone and rely on a new `Op` being an edit.
        if (roll < 28) {
            Op op;
            op.edit = draw_edit(random, Actor::agent, kind);
            ops.push_back(op);
        } else if (roll < 50) {
            Op op;
            op.edit = draw_edit(random, Actor::user, kind);
            ops.push_back(op);
        } else {
            ops.push_back(draw_app_op(random, kind, hooks, two_windows));
        }
    }
    return ops;
}

namespace {

// "40%" before it is resolved, "3" or "12ms" after.
std::string moment_text(const Moment& m) {
    // A share of 0 or more wins over the count and the delay. Once a moment is resolved its share
    // has to be negative, or the text would show the percentage again instead of where the moment
    // fell.
    if (m.share >= 0) return std::to_string(m.share) + "%";
    return m.by_time() ? std::to_string(m.delay_ms) + "ms" : std::to_string(m.nth);
}

// "after <time>" or "<hook> <count>".
std::string moment_at_text(const Moment& m) {
    return m.by_time() ? "after " + moment_text(m) : m.hook + " " + moment_text(m);
}

// The hook must already be set in `m`, since it decides where a plain number goes: the delay for a
// moment by time, the count otherwise. The suffix does not decide that; "after 12" and "after
// 12ms" both set the delay.
void parse_moment_value(Words& words, Moment& m, const char* what) {
    const std::string word = words.next(what);
    std::size_t used = 0;
    const int value = std::stoi(word, &used);
    const std::string rest = word.substr(used);
    if (rest == "%") {
        // The same range as the draw in `draw_moment`; 100% is refused.
        if (value < 0 || value > 99) throw std::invalid_argument(std::string("a share from 0% to 99% for ") + what);
        m.share = value;
    } else if (rest.empty() || rest == "ms") {
        (m.by_time() ? m.delay_ms : m.nth) = value;
    } else {
        throw std::invalid_argument(std::string("not a number for ") + what + ": " + word);
    }
}

// "after <time>" or "<hook> <count>".
Moment parse_moment(Words& words) {
    Moment m;
    const std::string first = words.next("hook");
    // An unset hook is what makes a moment one by time, so "after" is a reserved word here and
    // cannot name a hook.
    if (first != "after") m.hook = first;
    parse_moment_value(words, m, m.by_time() ? "delay" : "count");
    return m;
}

}  // namespace

// Writes the operation, its target and pick, then each modifier behind a "|", for example: save 0
// | kill at after_save_snapshot 40% | down user append "notes.txt" #1f. `parse_op` must accept
// whatever is written here, as a printed failure is meant to be replayed.
std::string to_text(const Op& op) {
    if (op.kind == OpKind::edit) return edit_text(op.edit);
    if (op.kind == OpKind::large_fixture) return std::string(op_name(op.kind)) + " count " + std::to_string(op.pick);
    std::string text = op_name(op.kind);
    if (op.folder && op_may_take_folder(op.kind)) text += " folder";
    else if (op_has_session(op.kind)) text += " " + std::to_string(op.session);
    if (op_has_pick(op.kind)) text += " pick " + std::to_string(op.pick);
    if (op.kill.at == Kill::At::moment) {
        // A moment by time brings its own "after", giving "kill after 40%"; one at a hook reads
        // "kill at" and the hook's name.
        text += op.kill.when.by_time() ? " | kill " : " | kill at ";
        text += moment_at_text(op.kill.when);
        for (const Edit& down : op.kill.down) text += " | down " + edit_text(down);
    }
    if (op.during) text += " | during " + moment_at_text(op.during->when) + " " + edit_text(op.during->edit);
    // The second operation's target is either "folder" or its session, and the window is named
    // only when it is the other one, as in: also on_compare_path 40% restore folder in window 2.
    if (op.also) {
        text += " | also " + moment_at_text(op.also->when) + " " + op_name(op.also->kind);
        text += op.also->folder ? std::string(" folder") : " " + std::to_string(op.also->session);
        if (op.also->other_window) text += " in window 2";
    }
    if (op.git_limit)
        text += " | git " + std::to_string(op.git_limit->limit_ms) + "ms slow from " +
                std::to_string(op.git_limit->slow_call) + " for " + std::to_string(op.git_limit->slow_wait_ms) + "ms";
    return text;
}

// Reads one line back into an operation and throws on whatever it does not know, so a mistyped
// sequence stops the run instead of running as something else.
Op parse_op(const std::string& line) {
    Words words(line);
    Op op;
    const std::string first = words.peek();
    if (first == "user" || first == "agent") {
        op.edit = parse_edit(words);
        // `parse_edit` stops at a "|", so a modifier behind an edit shows up here as text left
        // over.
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
    if (op.kind == OpKind::large_fixture) {
        words.expect("count");
        op.pick = words.number("count");
        if (!words.done()) throw std::invalid_argument("a larger fixture takes no modifier: " + line);
        return op;
    }
    // "folder" is looked for first, since reading it as a session number would throw. For the
    // other kinds the word is not accepted.
    if (op_may_take_folder(op.kind) && words.peek() == "folder") {
        words.next("folder");
        op.folder = true;
    } else if (op_has_session(op.kind)) {
        op.session = words.number("session");
    }
    // A snapshot's pick came later than the texts of some found faults: none there is pick 0.
    if (op_has_pick(op.kind) && (op.kind != OpKind::snapshot || words.peek() == "pick")) {
        words.expect("pick");
        op.pick = words.number("pick");
    }
    // Modifiers may come in any order, except that "down" needs a kill before it. A repeated one
    // replaces the earlier, but each "down" adds another edit to the list.
    while (!words.done()) {
        words.expect("|");
        const std::string what = words.next("modifier");
        if (what == "kill") {
            op.kill.at = Kill::At::moment;
            // Optional because the writer uses "at" only before a hook; without this step "at"
            // would be taken for the hook's name.
            if (words.peek() == "at") words.next("at");
            op.kill.when = parse_moment(words);
        } else if (what == "down") {
            if (op.kill.at != Kill::At::moment) throw std::invalid_argument("an edit while the app is down follows a kill: " + line);
            op.kill.down.push_back(parse_edit(words));
        } else if (what == "during") {
            DuringEdit during;
            during.when = parse_moment(words);
            during.edit = parse_edit(words);
            op.during = during;
        } else if (what == "also") {
            Second second;
            second.when = parse_moment(words);
            const std::string kind = words.next("second operation");
            // Only the three kinds that `draw_second` can choose are accepted. A new one has to be
            // added here as well, or a printed sequence with it could not be replayed.
            if (kind == "save") second.kind = OpKind::save;
            else if (kind == "pull") second.kind = OpKind::pull;
            else if (kind == "restore") second.kind = OpKind::restore;
            else throw std::invalid_argument("not a second operation: " + kind);
            if (words.peek() == "folder") {
                words.next("folder");
                second.folder = true;
            } else {
                second.session = words.number("session");
            }
            // Without this part the second operation belongs to the same window as the Save.
            if (words.peek() == "in") {
                words.expect("in");
                words.expect("window");
                if (words.number("window") != 2) throw std::invalid_argument("the other window is window 2: " + line);
                second.other_window = true;
            }
            op.also = second;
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

// Ends each operation with a line break, which is the form `parse_sequence` takes back.
std::string to_text(const std::vector<Op>& ops) {
    std::string text;
    for (const Op& op : ops) text += to_text(op) + "\n";
    return text;
}

// Reads a whole sequence, for instance a file written by hand. One line that does not parse
// throws, and nothing of the sequence is returned.
std::vector<Op> parse_sequence(const std::string& text) {
    std::vector<Op> ops;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        const std::size_t start = line.find_first_not_of(' ');
        // Blank lines and lines starting with "#" are passed over. An edit's tag also starts with
        // "#", but it stands behind other words and so is not mistaken for a remark.
        if (start == std::string::npos || line[start] == '#') continue;
        ops.push_back(parse_op(line.substr(start)));
    }
    return ops;
}

}  // namespace model_trials
