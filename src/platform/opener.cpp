// The opener: one `xdg-open` child per request, never through a shell.
#include "platform/opener.h"

#include "process/process.h"

namespace platform {

tolvane::Status open_path_or_url(const std::string& target, bool wait, std::chrono::milliseconds handover) {
    if (target.empty()) return tolvane::fail("nothing to open: the target is empty");
    // xdg-open has no "--" and reads any argument starting with "-" as an option.
    if (target.front() == '-')
        return tolvane::fail("the target starts with \"-\", which xdg-open would read as an option; nothing was opened");
    process::Options options;
    options.argv = {"xdg-open", target};
    options.stdout_mode = process::Stdio::null;
    options.stderr_mode = process::Stdio::null;
    // A browser started by xdg-open may outlive us; dropping the handle must not kill it.
    options.kill_on_drop = false;
    auto child = process::start(options);
    if (!child) return tolvane::fail(child.error());
    if (!wait) return {};
    auto status = child->wait(handover);
    if (!status) return tolvane::fail("xdg-open: " + status.error());
    // Still running: it shows the target itself (a browser in the foreground). Dropping the handle
    // leaves it running; the reaper collects it when it ends.
    if (!status->has_value()) return {};
    if (!(*status)->success()) return tolvane::fail("xdg-open failed: " + (*status)->text());
    return {};
}

}  // namespace platform
