// The reading of the runtime manifest: a strict read over the one JSON reader (repeated keys
// reported, so each record can refuse its own while maps keep the last value), and the refusals
// of paths and variables in it that would leave the install folder or run other programs.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <utility>

#include "json/json.h"
#include "logging/logging.h"
#include "runtime/manifest.h"

namespace runtime {
namespace {

using ManifestJson = json::Ordered;

// The reading of one document: the repeated keys the reader saw, and the first failure.
class ManifestReader {
public:
    explicit ManifestReader(const std::vector<json::RepeatedKey>& repeated) {
        // Each repeat is stored as the pointer of the object holding it plus the key. Repeats
        // inside maps land here too, but only `member` looks them up, and map entries do not go
        // through it.
        for (const auto& r : repeated) repeated_.emplace(r.object_pointer, r.key);
    }

    tolvane::Result<Manifest> read(const ManifestJson& root) {
        Manifest m;
        if (!record(root, "")) return fail_now();
        // Null from `required_map` always comes with an error set, which the test after the block
        // turns into the failure result.
        if (const ManifestJson* tools = required_map(root, "", "tools")) {
            for (const auto& [id, value] : tools->items()) {
                const std::string at = child(child("", "tools"), id);
                ToolEntry entry;
                if (!tool_entry(value, at, entry)) return fail_now();
                m.tools[id] = std::move(entry);
            }
        }
        if (!error_.empty()) return fail_now();
        return m;
    }

private:
    // `pointer` is taken by value, so the caller's own stays unchanged. The result must be spelled
    // as the JSON reader spells it, or the lookup in `repeated_` would miss repeats.
    static std::string child(std::string pointer, std::string_view token) {
        json::append_pointer_token(pointer, token);
        return pointer;
    }
    // The root's pointer is the empty text, which messages show as "/", as in "missing field
    // `tools` at /".
    static std::string where(const std::string& pointer) { return pointer.empty() ? "/" : pointer; }

    tolvane::Err<std::string> fail_now() const { return tolvane::fail("parse manifest: " + error_); }

    bool failed(std::string text) {
        // The first failure is kept, since later ones may only follow from it. Returning false
        // lets callers write `return failed(...)`.
        if (error_.empty()) error_ = std::move(text);
        return false;
    }

    bool record(const ManifestJson& v, const std::string& at) {
        if (v.is_object()) return true;
        return failed("invalid type: " + json::describe(v) + ", expected a record at " + where(at));
    }

    // The member `key` of the record at `at`, refusing it when the record repeats it; none when
    // absent or (`null_absent`) null.
    const ManifestJson* member(const ManifestJson& obj, const std::string& at, std::string_view key, bool null_absent) {
        // Null has two meanings here, absent or refused as a repeat, so callers must look at
        // `error_` before they treat the member as absent.
        const auto it = obj.find(std::string(key));
        if (it == obj.end()) return nullptr;
        // This comes before the null test, so a repeated key is refused even when its remaining
        // value is null.
        if (repeated_.count({at, std::string(key)})) {
            failed("duplicate field `" + std::string(key) + "` at " + where(at));
            return nullptr;
        }
        if (null_absent && it->is_null()) return nullptr;
        return &*it;
    }

    const ManifestJson* required_map(const ManifestJson& obj, const std::string& at, std::string_view key) {
        const ManifestJson* v = member(obj, at, key, false);
        // Without this test a repeated key would go on to be treated as a missing field.
        if (!error_.empty()) return nullptr;
        if (!v) {
            failed("missing field `" + std::string(key) + "` at " + where(at));
            return nullptr;
        }
        // A null value is not taken as absent here: it reaches `map` and fails as an invalid type.
        return map(*v, child(at, key)) ? v : nullptr;
    }

    // Null means absent or failed, so `tool_version` checks `error_` after each use. A map given
    // as null is a failure, unlike an optional text or record.
    const ManifestJson* optional_map(const ManifestJson& obj, const std::string& at, std::string_view key) {
        const ManifestJson* v = member(obj, at, key, false);
        if (!v) return nullptr;
        return map(*v, child(at, key)) ? v : nullptr;
    }

    bool map(const ManifestJson& v, const std::string& at) {
        if (v.is_object()) return true;
        return failed("invalid type: " + json::describe(v) + ", expected a map at " + where(at));
    }

    bool text(const ManifestJson& v, const std::string& at, std::string& out) {
        if (!v.is_string()) return failed("invalid type: " + json::describe(v) + ", expected a string at " + where(at));
        out = v.get<std::string>();
        return true;
    }

    // `out` is written only for a real string, so absent and null both leave it empty, while "" is
    // kept as a present, empty text.
    bool optional_text(const ManifestJson& obj, const std::string& at, std::string_view key, std::optional<std::string>& out) {
        const ManifestJson* v = member(obj, at, key, true);
        if (!error_.empty()) return false;
        if (!v) return true;
        std::string s;
        if (!text(*v, child(at, key), s)) return false;
        out = std::move(s);
        return true;
    }

    bool required_text(const ManifestJson& obj, const std::string& at, std::string_view key, std::string& out) {
        const ManifestJson* v = member(obj, at, key, false);
        if (!error_.empty()) return false;
        // Only a key that is not there counts as missing; a null one goes to `text` and is
        // reported as an invalid type.
        if (!v) return failed("missing field `" + std::string(key) + "` at " + where(at));
        return text(*v, child(at, key), out);
    }

    // `out` may be partly filled when this returns false, so `read` stores the entry only after
    // success.
    bool tool_entry(const ManifestJson& v, const std::string& at, ToolEntry& out) {
        if (!record(v, at)) return false;
        if (!optional_text(v, at, "delivery", out.delivery)) return false;
        if (const ManifestJson* src = member(v, at, "source", true)) {
            const std::string src_at = child(at, "source");
            if (!record(*src, src_at)) return false;
            Source s;
            if (!optional_text(*src, src_at, "kind", s.kind) || !optional_text(*src, src_at, "package", s.package) ||
                !optional_text(*src, src_at, "bin", s.bin))
                return false;
            out.source = std::move(s);
        }
        // Catches a repeated `source`, for which `member` gave null just as for an absent one.
        if (!error_.empty()) return false;
        const ManifestJson* versions = required_map(v, at, "versions");
        if (!versions) return false;
        const std::string versions_at = child(at, "versions");
        // A name written twice comes up once, with its last value, as the ordered reader keeps one
        // member for each key.
        for (const auto& [name, value] : versions->items()) {
            ToolVersion tv;
            if (!tool_version(value, child(versions_at, name), tv)) return false;
            out.versions[name] = std::move(tv);
        }
        return true;
    }

    bool tool_version(const ManifestJson& v, const std::string& at, ToolVersion& out) {
        if (!record(v, at)) return false;
        if (!optional_text(v, at, "minAppVersion", out.min_app_version) || !optional_text(v, at, "layout", out.layout) ||
            !optional_text(v, at, "integrity", out.integrity))
            return false;
        if (const ManifestJson* ep = member(v, at, "entrypoint", true)) {
            const std::string ep_at = child(at, "entrypoint");
            if (!record(*ep, ep_at)) return false;
            Entrypoint e;
            if (!optional_text(*ep, ep_at, "unix", e.unix_path) || !optional_text(*ep, ep_at, "windows", e.windows_path))
                return false;
            out.entrypoint = std::move(e);
        }
        // Needed because a repeated `entrypoint` skips the block above just as an absent one does.
        if (!error_.empty()) return false;
        if (const ManifestJson* env = optional_map(v, at, "env")) {
            const std::string env_at = child(at, "env");
            for (const auto& [name, value] : env->items()) {
                std::string s;
                if (!text(value, child(env_at, name), s)) return false;
                // Kept as a list rather than a map, so that the variables stay in document order.
                out.env.emplace_back(name, std::move(s));
            }
        }
        if (!error_.empty()) return false;
        if (const ManifestJson* arts = optional_map(v, at, "artifacts")) {
            const std::string arts_at = child(at, "artifacts");
            for (const auto& [platform, value] : arts->items()) {
                const std::string a_at = child(arts_at, platform);
                if (!record(value, a_at)) return false;
                Artifact a;
                if (!required_text(value, a_at, "url", a.url) || !required_text(value, a_at, "sha256", a.sha256) ||
                    !optional_text(value, a_at, "sig", a.sig))
                    return false;
                // Read with `find` and a type test instead of `member`, so an unusable size does
                // not fail the document: -1, 1.5, "12" and null all leave `size` empty.
                if (const auto size = value.find("size"); size != value.end() && size->is_number_unsigned())
                    a.size = size->get<std::uint64_t>();
                out.artifacts[platform] = std::move(a);
            }
        }
        // A repeated `artifacts`, or one that is not a map, skips the loop and is caught here.
        return error_.empty();
    }

    // Pairs of object pointer and key, filled once by the constructor.
    std::set<std::pair<std::string, std::string>> repeated_;
    // Empty means no failure so far. The methods use it as their failure flag, so a message must
    // never be empty.
    std::string error_;
};

bool leaves_install_folder(std::string_view relative) {
    // The test works on the text alone and does not touch the disk. "a/../b" is refused although
    // it would end up inside, while "a..b" passes because no component equals "..".
    const std::filesystem::path p(relative);
    if (p.is_absolute()) return true;
    for (const auto& part : p) {
        if (part == "..") return true;
    }
    return false;
}

// The manifest is not signed, so its `env` must not name a variable through which git, a shell,
// Node.js or Python run a program or code of the variable's choosing (GIT_EXTERNAL_DIFF,
// GIT_SSH_COMMAND, BASH_ENV, NODE_OPTIONS' --import, ...).
bool env_runs_commands(std::string_view name) {
    // Compared as whole names, since as a prefix "ENV" would also refuse names such as
    // "ENVIRONMENT".
    static constexpr std::string_view EXACT[] = {"BASH_ENV", "ENV", "NODE_OPTIONS", "PYTHONSTARTUP",
                                                 "PYTHONPATH", "PERL5OPT", "PERL5LIB", "RUBYOPT"};
    if (name.starts_with("GIT_")) return true;
    for (const std::string_view exact : EXACT)
        if (name == exact) return true;
    return false;
}

}  // namespace

tolvane::Result<Manifest> parse_manifest(std::string_view body) {
    auto parsed = json::parse_ordered_reporting(body);
    if (!parsed) return tolvane::fail("parse manifest: " + parsed.error().text());
    ManifestReader reader(parsed->repeated);
    // `repeated` and `value` come from the same parse, so their pointers describe the same
    // document.
    return reader.read(parsed->value);
}

tolvane::Status check_archive_paths(std::string_view tool, const ToolVersion& version) {
    const std::string t(tool);
    // Both levels are optional: an entrypoint record with only a `windows` path fails here as
    // well.
    if (!version.entrypoint || !version.entrypoint->unix_path)
        return tolvane::fail(t + ": manifest has no entrypoint for this OS");
    if (leaves_install_folder(*version.entrypoint->unix_path))
        return tolvane::fail(t + ": manifest entrypoint leaves the install folder");
    // Variables are checked in document order and the first refused one is reported.
    for (const auto& [name, value] : version.env) {
        // A relative value passes: for LD_LIBRARY_PATH, "lib" is accepted, while "/usr/lib" and
        // "../lib" are refused.
        if (name.starts_with("LD_") && leaves_install_folder(value))
            return tolvane::fail(t + ": manifest env " + name + " leaves the install folder");
        if (env_runs_commands(name))
            return tolvane::fail(t + ": manifest env " + logging::outside_value(name) +
                                 " could make the tool run other programs; refusing to install");
    }
    return {};
}

}  // namespace runtime
