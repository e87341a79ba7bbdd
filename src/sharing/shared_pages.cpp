/*
 * Builds the storage path of a downloaded shared page and removes the whole folder of such pages.
 * Both functions spell out the same "shared-pages" folder name, so a change to one must be made to
 * the other or the removal misses the files. The removal also runs through the sign-out hook at
 * the end.
 */
#include "sharing/shared_pages.h"

#include <string>
#include <system_error>

#include "accounts/accounts.h"
#include "auth/session.h"

namespace sharing {

std::filesystem::path shared_page_path(const std::filesystem::path& data_dir, std::string_view page_id,
                                       std::string_view slug) {
    std::string name;
    for (char c : slug) {
        // Counts kept characters only: "a/b c" becomes "abc", and dropped ones use up none of the
        // 100.
        if (name.size() == 100) break;
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_';
        if (keep) name += c;
    }
    if (name.empty()) name = "page";
    return data_dir / "shared-pages" / std::string(page_id) / (name + ".html");
}

tolvane::Status remove_downloaded_shared_pages() {
    auto data = accounts::data_dir();
    if (!data) return tolvane::fail(data.error());
    std::error_code ec;
    std::filesystem::remove_all(*data / "shared-pages", ec);
    if (ec) return tolvane::fail(ec.message());
    return {};
}

}  // namespace sharing

// The sign-out removes the account's downloaded shared pages.
tolvane::Hook<tolvane::Status()> auth::signed_out{[] { return sharing::remove_downloaded_shared_pages(); }};
