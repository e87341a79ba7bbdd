// The runtime manifest reader and the refusals checked right after it, over any document. Beyond
// surviving any bytes: a refusal says "parse manifest: ", and every tool version read is either
// refused with its tool's name or has an entrypoint that stays inside the install folder.
#include "fuzz_check.h"
#include "runtime/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto manifest = runtime::parse_manifest(fuzz::text_of(data, size));
    if (!manifest) {
        FUZZ_CHECK(manifest.error().starts_with("parse manifest: "));
        return 0;
    }
    for (const auto& [tool, entry] : manifest->tools) {
        for (const auto& [name, version] : entry.versions) {
            auto checked = runtime::check_archive_paths(tool, version);
            if (!checked) {
                FUZZ_CHECK(checked.error().starts_with(tool + ": manifest "));
                continue;
            }
            const std::string& entrypoint = *version.entrypoint->unix_path;
            FUZZ_CHECK(!entrypoint.starts_with("/"));
            FUZZ_CHECK(entrypoint != ".." && !entrypoint.starts_with("../") &&
                       entrypoint.find("/../") == std::string::npos && !entrypoint.ends_with("/.."));
        }
    }
    return 0;
}
