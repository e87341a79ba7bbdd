// Session routing over seeded window records: where a conversation works, the ids a send and a
// stop name, the query counter, the provider and harness session of a send, and the provider
// lookup other parts use.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/conversation_provider.h"
#include "lib/window_state.h"
#include "session_routing/session_routing.h"

namespace {
namespace session_routing_test {

using tolvane::Conversation;
using tolvane::Conversations;
using tolvane::Session;
using tolvane::WindowState;

// Compared whole with the returned error, so its exact wording is part of what is tested.
const std::string NO_FOLDER = "No working directory set. Open a workspace first.";

// A missing provider means the setup names none. The map leads from a provider's name to the
// harness session kept for it.
Conversation chat(const std::string& id, std::optional<std::string> provider = std::nullopt,
                  std::map<std::string, std::string> sessions = {}) {
    Conversation c;
    c.id = id;
    c.title = "New chat";
    c.setup.provider = std::move(provider);
    c.provider_sessions = std::move(sessions);
    return c;
}

// Records and open tabs are separate lists on purpose: the cases need a record without a tab, and
// a tab without a record.
Conversations tabs(std::vector<Conversation> records, std::vector<std::string> open,
                   std::optional<std::string> active = std::nullopt) {
    return Conversations{std::move(records), std::move(open), std::move(active)};
}

Session session(const std::string& id, const std::string& worktree, Conversations conversations) {
    return Session{.id = id, .worktree_path = worktree, .conversations = std::move(conversations)};
}

enum class Op { context_dir, send, abort, provider };

// One call and what it must answer. `answer` is the folder (context_dir), the query id (send,
// abort) or the provider (provider); `error` replaces it for a failure.
struct Step {
    Op op;
    std::string id;
    // One of answer and error has to be set, because run_step dereferences answer whenever error
    // is empty.
    std::optional<std::string> answer = std::nullopt;
    std::optional<std::string> error = std::nullopt;
    // send: the provider named by the request.
    std::optional<std::string> provider_arg = std::nullopt;
    // provider: ask without an id (the window's shown active conversation).
    bool without_id = false;
    // send only.
    std::string dir = {};
    std::string provider = {};
    std::optional<std::string> harness_session = std::nullopt;
    // A label that no window has is possible for provider steps alone; for the other operations
    // run_step uses at, which would throw.
    std::string label = "w1";
};

// The counter a record must hold at the end: `session` -1 is the window's own records.
struct Count {
    // From zero up this is an index into the window's sessions, so {1, "C", 0} means that C in the
    // second session still counts 0.
    int session;
    std::string id;
    std::uint64_t query_count;
};

struct Case {
    std::string name;
    // A function instead of a value, so each run builds a fresh window and the counters raised by
    // its steps never reach the shared table.
    std::function<WindowState()> window;
    std::vector<Step> steps;
    std::vector<Count> counts = {};
};

Step ok(Op op, std::string id, std::string answer) {
    return Step{.op = op, .id = std::move(id), .answer = std::move(answer)};
}
Step failed(Op op, std::string id, std::string error) {
    return Step{.op = op, .id = std::move(id), .error = std::move(error)};
}
// The expected harness session comes before the requested provider, so a step that names a
// provider must also state which session it expects, or nullopt for none.
Step sent(std::string id, std::string query_id, std::string dir, std::string provider,
          std::optional<std::string> harness_session = std::nullopt,
          std::optional<std::string> provider_arg = std::nullopt) {
    return Step{.op = Op::send,
                .id = std::move(id),
                .answer = std::move(query_id),
                .provider_arg = std::move(provider_arg),
                .dir = std::move(dir),
                .provider = std::move(provider),
                .harness_session = std::move(harness_session)};
}
// without_id keeps "no id given" apart from an empty id; the empty string stored in its place is
// used just for the trace text.
Step provider_of(std::optional<std::string> id, std::string provider, std::string label = "w1") {
    return Step{.op = Op::provider,
                .id = id.value_or(""),
                .answer = std::move(provider),
                .without_id = !id,
                .label = std::move(label)};
}

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"an own tab while the window has no folder fails; a session tab of it finds its worktree",
         [] {
             // C has an open tab but no folder to work in, so a send fails and its counter stays
             // 0, while a stop needs no folder and answers q_0. E works in its session's worktree
             // and is not affected by the missing folder.
             WindowState w;
             w.conversations = tabs({chat("C")}, {"C"});
             w.sessions = {session("s1", "/wt/s1", tabs({chat("E")}, {"E"}))};
             return w;
         },
         {failed(Op::context_dir, "C", NO_FOLDER), failed(Op::send, "C", NO_FOLDER),
          ok(Op::abort, "C", "w1__C__q_0"), ok(Op::context_dir, "E", "/wt/s1"),
          sent("E", "w1__E__q_1", "/wt/s1", "claude")},
         {{-1, "C", 0}, {0, "E", 1}}},
        {"a closed tab whose record exists cannot be sent to, but a stop still names its latest query",
         [] {
             WindowState w;
             w.workspace_folder = "/home/u/F";
             w.conversations = tabs({chat("C"), chat("D")}, {"D"});
             // A send requires an open tab, but a stop looks at the record alone and answers q_4.
             // The refused send must not raise the counter to 5.
             w.conversations.conversations[0].query_count = 4;  // sent before its tab was closed
             return w;
         },
         {failed(Op::context_dir, "C", "Conversation C no longer exists"),
          failed(Op::send, "C", "Conversation C no longer exists"), ok(Op::abort, "C", "w1__C__q_4"),
          ok(Op::context_dir, "D", "/home/u/F")},
         {{-1, "C", 4}}},
        {"two sends count 1 and 2, a stop names the latest and before any send 0",
         [] {
             // A send raises the counter first and then builds the id from it, so the first is q_1
             // and the second q_2. A stop just reads the counter, which is why asking twice gives
             // q_2 both times.
             WindowState w;
             w.workspace_folder = "/home/u/F";
             w.conversations = tabs({chat("C")}, {"C"});
             return w;
         },
         {ok(Op::abort, "C", "w1__C__q_0"), sent("C", "w1__C__q_1", "/home/u/F", "claude"),
          sent("C", "w1__C__q_2", "/home/u/F", "claude"), ok(Op::abort, "C", "w1__C__q_2"),
          ok(Op::abort, "C", "w1__C__q_2")},
         {{-1, "C", 2}}},
        {"the provider: named, else the setup's, else claude, each with its own harness session",
         [] {
             WindowState w;
             w.workspace_folder = "/home/u/F";
             // C's setup names no provider, so its first send falls back to claude and finds
             // h-claude. Naming codex picks h-codex, and openai has no entry, so no harness
             // session is passed. The counter belongs to the conversation and not to the provider:
             // the three sends are q_1, q_2 and q_3.
             w.conversations = tabs({chat("C", std::nullopt, {{"claude", "h-claude"}, {"codex", "h-codex"}}),
                                     chat("G", "gemini", {{"claude", "h-claude-2"}, {"gemini", "h-gemini"}})},
                                    {"C", "G"});
             return w;
         },
         {sent("C", "w1__C__q_1", "/home/u/F", "claude", "h-claude"),
          sent("C", "w1__C__q_2", "/home/u/F", "codex", "h-codex", "codex"),
          sent("C", "w1__C__q_3", "/home/u/F", "openai", std::nullopt, "openai"),
          sent("G", "w1__G__q_1", "/home/u/F", "gemini", "h-gemini"),
          sent("G", "w1__G__q_2", "/home/u/F", "claude", "h-claude-2", "claude"),
          // An empty name counts as named and is passed on unchanged.
          sent("G", "w1__G__q_3", "/home/u/F", "", std::nullopt, "")},
         {{-1, "C", 3}, {-1, "G", 3}}},
        {"an id open in two sessions resolves to the first in list order; the window's own tabs come first",
         [] {
             WindowState w;
             w.workspace_folder = "/home/u/F";
             w.conversations = tabs({chat("D")}, {"D"});
             // C is open in s1 and s2, and the send goes to s1 with its provider codex. D is open
             // in the window and in s2, and the window's folder wins. The counts at the end show
             // that the records passed over in s2 stay at 0.
             w.sessions = {session("s1", "/wt/s1", tabs({chat("C", "codex")}, {"C"})),
                           session("s2", "/wt/s2", tabs({chat("C", "gemini"), chat("D")}, {"C", "D"}))};
             return w;
         },
         {ok(Op::context_dir, "C", "/wt/s1"), sent("C", "w1__C__q_1", "/wt/s1", "codex"),
          ok(Op::abort, "C", "w1__C__q_1"), ok(Op::context_dir, "D", "/home/u/F"),
          sent("D", "w1__D__q_1", "/home/u/F", "claude")},
         {{0, "C", 1}, {1, "C", 0}, {-1, "D", 1}, {1, "D", 0}}},
        {"unknown ids fail everywhere and ids compare exactly",
         [] {
             WindowState w;
             w.workspace_folder = "/home/u/F";
             // The id "c" must not match this "C", and the failed sends must leave its counter at
             // 0.
             w.conversations = tabs({chat("C")}, {"C"});
             // Open in a session, but no record anywhere: the folder resolves, the record does not.
             w.sessions = {session("s1", "/wt/s1", tabs({}, {"R"}))};
             return w;
         },
         {failed(Op::context_dir, "X", "Conversation X no longer exists"),
          failed(Op::send, "X", "Conversation X no longer exists"),
          failed(Op::abort, "X", "Conversation X no longer exists"),
          failed(Op::send, "c", "Conversation c no longer exists"), ok(Op::context_dir, "R", "/wt/s1"),
          failed(Op::send, "R", "Conversation R no longer exists")},
         {{-1, "C", 0}}},
        {"conversation_provider: the setup's provider, else claude; without an id the shown active chat",
         [] {
             WindowState w;
             w.workspace_folder = "/home/u/F";
             // No session is active here, so asking without an id reaches the window's own active
             // chat K and gives codex. An unknown id or an unknown window gives claude instead of
             // a failure.
             w.conversations = tabs({chat("C"), chat("K", "codex")}, {"C", "K"}, "K");
             w.sessions = {session("s1", "/wt/s1", tabs({chat("S", "gemini")}, {"S"}, "S"))};
             return w;
         },
         {provider_of("C", "claude"), provider_of("K", "codex"), provider_of("S", "gemini"),
          provider_of("X", "claude"), provider_of("K", "claude", "nope"), provider_of(std::nullopt, "codex"),
          provider_of(std::nullopt, "claude", "nope")}},
        {"conversation_provider without an id in a window whose active session is shown",
         [] {
             WindowState w;
             w.conversations = tabs({chat("K", "codex")}, {"K"}, "K");
             w.sessions = {session("s1", "/wt/s1", tabs({chat("S", "gemini")}, {"S"}, "S")),
                           session("s2", "/wt/s2", tabs({chat("T")}, {"T"}, "gone"))};
             // With s1 active, the shown chat is S and the answer is gemini, although the window's
             // own active chat K would give codex. The active id in s2 has no record, which does
             // not matter while s1 is the one shown.
             w.active_session_id = "s1";
             return w;
         },
         {provider_of(std::nullopt, "gemini")}},
    };
    return table;
}

void run_step(tolvane::WindowMap& windows, const Step& step) {
    // Handled before the map is entered, because conversation_provider takes the whole WindowMap
    // and is also asked about a label that is not in it.
    if (step.op == Op::provider) {
        const auto id = step.without_id ? std::nullopt : std::optional<std::string>(step.id);
        EXPECT_EQ(tolvane::conversation_provider(windows, step.label, id), *step.answer);
        return;
    }
    windows.with([&](auto& map) {
        // A reference into the map, not a copy: the counter raised by one send must still be there
        // for the next step.
        WindowState& window = map.at(step.label);
        // Starts as a failure, so a branch that forgot to set the answer could not pass for a
        // success.
        tolvane::Result<std::string> answer = tolvane::fail("");
        switch (step.op) {
        case Op::context_dir:
            answer = session_routing::context_dir_for_conversation(window, step.id);
            break;
        case Op::abort:
            answer = session_routing::resolve_abort_target(window, step.label, step.id);
            break;
        case Op::send: {
            auto target = session_routing::resolve_send_target(window, step.label, step.id, step.provider_arg);
            if (!target) {
                answer = tolvane::fail(target.error());
                break;
            }
            // A send answers several things at once. They are checked here, and just the query id
            // goes on to the comparison shared with the other operations.
            EXPECT_EQ(target->conversation_id, step.id);
            EXPECT_EQ(target->working_dir, step.dir);
            EXPECT_EQ(target->provider, step.provider);
            EXPECT_EQ(target->provider_session_id, step.harness_session);
            answer = target->query_id;
            break;
        }
        // Not reached, since provider steps have returned above; it keeps the switch complete over
        // the enum.
        case Op::provider:
            break;
        }
        if (step.error) {
            // A failed ASSERT returns from this lambda alone, so the remaining steps of the case
            // still run.
            ASSERT_FALSE(answer.ok());
            EXPECT_EQ(answer.error(), *step.error);
        } else {
            ASSERT_TRUE(answer.ok()) << answer.error();
            EXPECT_EQ(*answer, *step.answer);
        }
    });
}

std::uint64_t count_of(WindowState& window, const Count& count) {
    Conversations& where = count.session < 0 ? window.conversations : window.sessions.at(count.session).conversations;
    const Conversation* record = where.find(count.id);
    // A missing record gives the largest 64-bit value, which no row expects, so it shows up as a
    // wrong count instead of a null dereference.
    return record ? record->query_count : ~std::uint64_t{0};
}

TEST(SessionRouting, EachCaseOfTheTable) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // Each case starts with its own map holding the single window "w1", the default label of a
        // step.
        tolvane::WindowMap windows;
        windows.with([&](auto& map) { map.emplace("w1", c.window()); });
        // The steps share one window and run in order, so the query id expected in a step depends
        // on the sends before it.
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i + 1) + " (" + c.steps[i].id + ")");
            run_step(windows, c.steps[i]);
        }
        // Checked once after the last step, so the totals also reveal a counter raised by a stop
        // or by a refused send.
        windows.with([&](auto& map) {
            for (const Count& count : c.counts) {
                EXPECT_EQ(count_of(map.at("w1"), count), count.query_count)
                    << count.id << " in " << (count.session < 0 ? "the window" : "session " + std::to_string(count.session));
            }
        });
    }
}

}  // namespace session_routing_test
}  // namespace
