// The requests step's tests share this: the sidecar harness's workspace, one Save's metadata and a
// short conversation about it, entries written waiting as Save recording writes them, and the
// `summarize_activity` lines the fake sidecar received.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "activity_capture/conversation.h"
#include "activity_capture/entry.h"
#include "activity_capture/record_save.h"
#include "activity_capture/requests/section.h"
#include "activity_capture/save_context.h"
#include "support/files.h"
#include "support/sidecar_harness.h"

namespace testing_support {

class RequestsFixture : public ::testing::Test {
protected:
    RequestsFixture(const std::string& save_id, const std::string& session_id) {
        using namespace std::chrono_literals;
        meta_.save_id = save_id;
        meta_.workspace = "ws";
        meta_.session = "Fix the docs";
        meta_.session_id = session_id;
        meta_.author = {"u-1", "Zoë"};
        meta_.agents = {"claude (default)"};
        meta_.saved_at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 5h;
        meta_.commit = "abc123";
        meta_.app_version = "0.69.0";
        conversation_.messages = {{"please write an intro for the docs", activity_capture::conversation::Role::person},
                                  {"Done.", activity_capture::conversation::Role::agent}};
        conversation_.facts = {"claude", std::nullopt, 5};
    }

    // A waiting entry of `folder` (its id ending in `id_tail`) whose one file `<folder>/a.md` was
    // added with `diff`.
    activity_capture::WrittenEntry waiting(const std::string& folder, const std::string& id_tail,
                                           const std::string& diff = "@@ -0,0 +1 @@\n+An intro.") {
        activity_capture::entry::Entry e;
        e.folder = folder;
        e.id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f" + id_tail;
        e.files = {{folder + "/a.md", activity_capture::entry::Change::added(), 1, 0, diff}};
        write_file(h_.workspace() / e.relative_path(meta_), activity_capture::requests::render(e, meta_, {}));
        return activity_capture::written_entry(meta_, e);
    }

    // The `summarize_activity` lines the fake sidecar received, in order.
    std::vector<std::string> summarize_lines() {
        std::vector<std::string> lines;
        for (auto& line : h_.fake().record_lines())
            if (line.find(R"("cmd":"summarize_activity")") != std::string::npos) lines.push_back(line);
        return lines;
    }

    SidecarHarness h_;
    activity_capture::entry::SaveMeta meta_;
    activity_capture::conversation::Conversation conversation_;
};

}  // namespace testing_support
