// The shell's own small commands.
#include "app/shell_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "commands/commands.h"

namespace tolvane::shell {

bool probe_full_disk_access(const std::filesystem::path& probe) {
    // Non-blocking so that a FIFO at the path cannot hold the main thread.
    const int fd = ::open(probe.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool full_disk_access_granted() { return true; }

logging::Level frontend_level(const std::optional<std::string>& level) {
    if (level == "error") return logging::Level::error;
    if (level == "info") return logging::Level::info;
    return logging::Level::warn;
}

void log_frontend_error(std::string_view operation, std::string_view message, const std::optional<std::string>& level) {
    std::string line = "[frontend:";
    line.append(operation).append("] ").append(message);
    logging::write(frontend_level(level), logging::ROOT, line);
}

void register_commands(Commands& commands) {
    commands.add("log_frontend_error", [](Invocation& inv) -> CommandResult {
        // Read in this order, all before anything is logged: a bad argument logs nothing.
        const auto operation = inv.required<std::string>("operation");
        const auto message = inv.required<std::string>("message");
        const auto level = inv.optional<std::string>("level");
        log_frontend_error(operation, message, level);
        return nlohmann::json(nullptr);
    });
    commands.add("full_disk_access_granted",
                 [](Invocation&) -> CommandResult { return nlohmann::json(full_disk_access_granted()); });
}

}  // namespace tolvane::shell
