// Comment records and page bindings in the workspace record.
#include "html_comments/html_comments.h"

#include <algorithm>
#include <utility>

#include "workspaces/record.h"

namespace html_comments {
namespace {

constexpr const char* NOT_WRITTEN = "the workspace file was not written";

// The one path of every change: one locked update of the workspace's record whose change runs
// `operation` on the record's comment maps and keeps its answer. An update that reports success
// without having run the change is a failure: the caller's answer would describe a record that
// was never written.
template <class Operation>
auto change(std::string_view folder, Operation operation)
    -> tolvane::Result<decltype(operation(std::declval<PageComments&>()))> {
    using Answer = decltype(operation(std::declval<PageComments&>()));
    // Empty until the change has run. `prepare_sync` has an answer that is itself an optional, so
    // an empty outer value means "never ran" and an empty inner one means "ran, no cursor".
    std::optional<Answer> answer;
    auto updated = workspaces::update(folder, [&](workspaces::WorkspaceFile& record) {
        PageComments view(record.comments, record.comment_sync);
        answer.emplace(operation(view));
    });
    // The update's own error comes first, so an answer computed before a failed update is dropped
    // and not reported as saved.
    if (!updated) return tolvane::fail(updated.error());
    if (!answer) return tolvane::fail(NOT_WRITTEN);
    return std::move(*answer);
}

// A change with nothing to answer.
struct Done {};

tolvane::Status status_of(const tolvane::Result<Done>& done) {
    if (!done) return tolvane::fail(done.error());
    return {};
}

}  // namespace

// Comments are matched by id within one page. With ids a, b stored, upserting a replaces the first
// in place and keeps the order, while upserting c gives a, b, c. The first comment of a page
// creates its list.
void PageComments::upsert(const std::string& key, StoredComment comment) {
    auto& list = comments_[key];
    const auto same = std::find_if(list.begin(), list.end(), [&](const StoredComment& c) { return c.id == comment.id; });
    if (same != list.end()) {
        *same = std::move(comment);
    } else {
        list.push_back(std::move(comment));
    }
}

// An unknown key or id changes nothing. A list that loses its last comment is erased with its key,
// so callers must look the key up again after a removal.
void PageComments::remove(const std::string& key, const std::string& id) {
    const auto found = comments_.find(key);
    if (found == comments_.end()) return;
    std::erase_if(found->second, [&](const StoredComment& c) { return c.id == id; });
    if (found->second.empty()) comments_.erase(found);
}

// Asking for the page already bound keeps its cursor and the remote ids. A first or different page
// starts over: bound to P1 with cursor 7, asking for P1 gives 7, while P2 gives none and keeps
// giving none until `apply_sync` stores a cursor.
std::optional<std::string> PageComments::bind_page(const std::string& key, const std::string& page_id) {
    const auto bound = sync_.find(key);
    if (bound != sync_.end() && bound->second.page_id == page_id) return bound->second.cursor;
    // Replacing the whole state drops the old page's cursor as well, and the remote ids must go
    // with it, since they were recorded under the earlier binding.
    sync_[key] = SyncState{page_id, std::nullopt};
    strip_remote_ids(key);
    return std::nullopt;
}

// The plan takes effect only while its page is still the bound one, so a plan prepared before a
// rebind cannot mix into the new page's comments. Either way the answer is a copy of the list as
// it now stands.
std::vector<StoredComment> PageComments::apply_sync(const std::string& key, const SyncPlan& plan) {
    const auto bound = sync_.find(key);
    if (bound != sync_.end() && bound->second.page_id == plan.page_id) {
        for (const auto& comment : plan.upserts) upsert(key, comment);
        // Removals follow the upserts, so an id present in both ends up removed.
        for (const auto& id : plan.remove_ids) remove(key, id);
        // A plan without a cursor leaves the stored one in place. The cursor changes in the same
        // record update as the comments it goes with.
        if (plan.cursor) bound->second.cursor = plan.cursor;
    }
    // Looked up only now because the upserts may have created the list and the removals may have
    // erased it.
    const auto list = comments_.find(key);
    return list == comments_.end() ? std::vector<StoredComment>() : list->second;
}

// Remote ids are stripped even when no binding exists. The next `bind_page` starts without a
// cursor, even for the same page.
void PageComments::clear_sync(const std::string& key) {
    sync_.erase(key);
    strip_remote_ids(key);
}

void PageComments::strip_remote_ids(const std::string& key) {
    const auto list = comments_.find(key);
    if (list == comments_.end()) return;
    for (auto& comment : list->second) comment.remote_id.reset();
}

tolvane::Status save_comment(workspaces::WindowMap& windows, const std::string& window, std::string_view file,
                             StoredComment comment) {
    auto page = workspaces::page_in(windows, window, file);
    if (!page) return tolvane::fail(page.error());
    return status_of(change(page->folder, [&](PageComments& view) {
        view.upsert(page->key, std::move(comment));
        return Done{};
    }));
}

tolvane::Result<std::vector<StoredComment>> list_comments(workspaces::WindowMap& windows, const std::string& window,
                                                          std::string_view file) {
    auto page = workspaces::page_in(windows, window, file);
    if (!page) return tolvane::fail(page.error());
    // Reading does not go through `change`, so listing updates nothing. A missing record or a page
    // without an entry gives an empty list, not an error.
    const auto record = workspaces::load(page->folder);
    if (!record) return std::vector<StoredComment>();
    const auto found = record->comments.find(page->key);
    if (found == record->comments.end()) return std::vector<StoredComment>();
    return found->second;
}

tolvane::Status delete_comment(workspaces::WindowMap& windows, const std::string& window, std::string_view file,
                               const std::string& id) {
    auto page = workspaces::page_in(windows, window, file);
    if (!page) return tolvane::fail(page.error());
    return status_of(change(page->folder, [&](PageComments& view) {
        view.remove(page->key, id);
        return Done{};
    }));
}

tolvane::Result<std::optional<std::string>> prepare_sync(workspaces::WindowMap& windows, const std::string& window,
                                                         std::string_view file, const std::string& page_id) {
    // Refused before the lookup, so an empty id can never become a binding.
    if (page_id.empty()) return tolvane::fail("bad_request");
    auto page = workspaces::page_in(windows, window, file);
    if (!page) return tolvane::fail(page.error());
    return change(page->folder, [&](PageComments& view) { return view.bind_page(page->key, page_id); });
}

tolvane::Result<std::vector<StoredComment>> apply_sync(workspaces::WindowMap& windows, const std::string& window,
                                                       std::string_view file, const SyncPlan& plan) {
    auto page = workspaces::page_in(windows, window, file);
    if (!page) return tolvane::fail(page.error());
    return change(page->folder, [&](PageComments& view) { return view.apply_sync(page->key, plan); });
}

tolvane::Status clear_sync(workspaces::WindowMap& windows, const std::string& window, std::string_view file) {
    auto page = workspaces::page_in(windows, window, file);
    if (!page) return tolvane::fail(page.error());
    return status_of(change(page->folder, [&](PageComments& view) {
        view.clear_sync(page->key);
        return Done{};
    }));
}

}  // namespace html_comments
