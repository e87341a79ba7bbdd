// The agents' configuration as the UI shows it: the skills (a folder holding a `SKILL.md`) and
// commands (Markdown files) of a workspace and of the user's home folder, and the MCP servers named
// in the workspace's `.mcp.json` and in the home folder's `.claude.json`. Files are handed back
// unparsed; nothing is cached, watched or written.
//
// Every file is opened without waiting (O_NONBLOCK) and read only when `fstat` shows a regular
// file: a FIFO named `SKILL.md` or `.mcp.json` is skipped at once instead of holding the answer,
// and a link to a device never feeds an endless read. A file larger than the read commands' 5 MB
// (`READ_LIMIT`) is passed over unread, as an unreadable one is, so one file can never blow the
// answer up. No function here reports a failure: a place that cannot be read contributes nothing.
//
// Thread-safety: plain functions over the file system, no state; any thread. `collect_skills`
// blocks on the disk, so the command runs it as a blocking task.
//
// - Scans (`scans.h`): skills and commands of the workspace's `.claude`, `.vibe/skills`,
//   `.agents/skills`, then the same in the home folder (`HOME`, else `USERPROFILE`), a name kept
//   from its first place; MCP servers of `.mcp.json` and `~/.claude.json` (a repeated member keeps
//   its last value). Headers: Markdown front matter and an HTML file's leading comment within the
//   first 4,096 bytes. Every file is opened `O_NONBLOCK` and checked with `fstat`: anything but a
//   regular file (a FIFO, a device) is skipped, so no answer can hang on one; a skill, command or
//   MCP file larger than the read commands' 5,242,880 bytes is skipped unread, as an unreadable one
//   is, and so is one that would take the scan past 32 MiB of text in all (a repository can ship
//   thousands of copies of one such file, which git stores once).
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace filesystem {

// One skill or command. JSON keys in this order: name, path, content, kind, scope, origin.
struct SkillEntry {
    std::string name;     // the skill's folder name, or the command file's name without its last extension
    std::string path;     // the `SKILL.md` or the command file that was read
    std::string content;  // that file's whole text
    std::string kind;     // "skill" or "command"
    std::string scope;    // "project" (workspace) or "user" (home folder)
    std::string origin;   // "claude", "vibe" or "agents"
};
nlohmann::ordered_json to_json(const SkillEntry& entry);

// One member of an `mcpServers` object: `url` is its `url` member when the value is an object
// whose `url` is a string. JSON keys: name, url (null when absent).
struct McpServerEntry {
    std::string name;
    std::optional<std::string> url;
};

// JSON keys: project (the workspace's `.mcp.json`), user (the home folder's `.claude.json`).
struct McpServerScopes {
    std::vector<McpServerEntry> project;
    std::vector<McpServerEntry> user;
};
nlohmann::ordered_json to_json(const McpServerScopes& scopes);

// The user's home folder: `HOME`, else (unset or not UTF-8) `USERPROFILE`; none when neither is
// set as UTF-8, or when the value found is empty (an empty `HOME` does not fall back).
std::optional<std::filesystem::path> user_home_folder();

// The skills and commands of the workspace (`.claude`, `.vibe/skills`, `.agents/skills`, scope
// "project"), then of the home folder (the same places, scope "user") when there is one; of
// entries with the same name (exact text) only the first is kept. Within one `.claude` its skills
// come before its commands. A folder's entries keep the order the system lists them in. Each file
// is read only up to the read commands' 5 MB, and one scan reads at most 32 MiB of text in all: a
// file that would take it past that is passed over as unreadable.
std::vector<SkillEntry> collect_skills(const std::filesystem::path& workspace,
                                       const std::optional<std::filesystem::path>& home);

// Appends the skills of `.claude/skills` and the commands of `.claude/commands` (files whose
// extension is exactly "md", one level) when `claude_dir` is a folder.
void scan_claude_dir(const std::filesystem::path& claude_dir, const std::string& scope,
                     std::vector<SkillEntry>& out);
// Appends one skill per entry of `skills_dir` holding a regular, UTF-8 `SKILL.md` (links followed).
void scan_skills_dir(const std::filesystem::path& skills_dir, const std::string& scope,
                     const std::string& origin, std::vector<SkillEntry>& out);

// One entry per member of an `mcpServers` object, in byte order of the names.
std::vector<McpServerEntry> parse_mcp_entries(const nlohmann::json& servers);

// The servers of `<workspace>/.mcp.json` and `<home>/.claude.json` (a repeated member keeps its
// last value); a file that is missing, not a regular file, not JSON or without an `mcpServers`
// object gives an empty list. Never fails.
McpServerScopes mcp_scopes(const std::filesystem::path& workspace,
                           const std::optional<std::filesystem::path>& home);

}  // namespace filesystem
