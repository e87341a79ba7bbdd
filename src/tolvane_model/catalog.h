// The on-device model catalog as the UI sees it: which of the built-in models are on the disk and
// fit the machine's memory, the download of a model file (streamed to "<file>.part" in the model
// folder, reported through the install registry with kind "model", renamed into place once its
// length is exactly the catalog size) and the removal of a model file.
//
// Thread-safety: every function may be called from any thread. The catalog and the removal read
// the file system and answer quickly; a download blocks for the whole transfer, so it runs on a
// pool thread. The install registry allows one download per model id at a time; nothing else is
// locked (a removal during a download of the same model deletes only the finished file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ground/result.h"
#include "runtime/http_client.h"
#include "tolvane_model/tolvane_model.h"

namespace installs {
class InstallRegistry;
}

namespace tolvane_model {

// The refusal of a second download of a model that is downloading.
inline constexpr std::string_view ALREADY_DOWNLOADING = "A model is already downloading. Wait for it to finish.";
// Progress is reported each time this many more bytes have arrived (plus at the start and end).
inline constexpr std::uint64_t PROGRESS_STEP = std::uint64_t(16) << 20;

// What a download needs of a catalog entry.
struct ModelFile {
    std::string id;     // the install registry's id
    std::string label;  // the name in messages
    std::string url;
    std::string file;   // the file name in the model folder
    std::uint64_t size_bytes = 0;
};

// What a download takes from the machine, replaceable by tests.
struct DownloadSeams {
    // Free bytes of the volume holding a folder, or none (the space test is then skipped).
    // Default (empty): the platform's figure.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_disk_bytes{};
    runtime::ClientLimits limits{};
};

// "Not enough disk space: <label> needs about <need/1e9, one decimal> GB free, but only <free/1e9,
// one decimal> GB is available."
std::string disk_space_text(std::string_view label, std::uint64_t need, std::uint64_t free);

// Downloads `model` into `folder` and answers the file's full path (bytes that are not UTF-8
// replaced). A file already there with exactly `size_bytes` bytes is answered at once: no
// request, no event. Otherwise, in order:
//   - free space below size + size/20: `disk_space_text`;
//   - `registry.begin(id, "model", "downloading")` refused: ALREADY_DOWNLOADING; from here on the
//     guard's end sends `install-done` (ok and worked true only on success, versions null);
//   - GET `url` with the installer's client (https, or http to this machine, at every hop):
//     "request failed: <error>" (before the head), "download HTTP error: <status> <reason>";
//   - progress at 0 of the content length (else `size_bytes`), every PROGRESS_STEP bytes, and
//     `size_bytes` of `size_bytes` at the end;
//   - the body goes to "<file>.part" (an earlier one, or a link or FIFO in its place, is removed
//     first; created 0666 before the umask, never through a link): "create temp file: <error>",
//     "download stream error: <error>", "write error: <error>", "flush error: <error>";
//   - a body of another length deletes the ".part" file: "<label> download is incomplete:
//     expected <size> bytes, got <received>."; a body longer than `size_bytes` stops at the chunk
//     that passes it, <received> counting that chunk whole, so an endless body ends at once and
//     frees the model's slot;
//   - rename over the target: "finalize error: <error>".
// Every failure after the request went out removes the ".part" file (a real model's is gigabytes,
// and the next download starts over anyway).
tolvane::Result<std::string> download_model_file(const ModelFile& model, const std::filesystem::path& folder,
                                                 installs::InstallRegistry& registry,
                                                 const DownloadSeams& seams = {});

// The `tolvane_model_download` command: the entry with exactly `model_id` ("unknown model: <id>"
// as received), the selected model when none; the model folder's error text; then
// `download_model_file`.
tolvane::Result<std::string> download_model(const std::optional<std::string>& model_id,
                                            installs::InstallRegistry& registry,
                                            const DownloadSeams& seams = {});

// The `tolvane_model_remove` command: "unknown model: <id>" as above; the model folder's error
// text; an absent file succeeds untouched; "remove failed: <system text>". The ".part" file of an
// earlier download is removed too (errors ignored), unless `registry` lists a download of that
// model now, whose ".part" it is. The selection and a running server are left alone.
tolvane::Status remove_model(const std::optional<std::string>& model_id, installs::InstallRegistry* registry);

// The `tolvane_model_catalog` answer, keys in this order: models (each id, label, maker,
// sizeBytes, recommendedRamBytes, downloaded, fits), selectedId, recommendedId, totalRamBytes
// (null when unknown), freeDiskBytes (null when unknown). Fails only with the model folder's
// error text. `total_ram` and `free_disk` replace the machine's figures in tests.
struct CatalogSeams {
    std::function<std::optional<std::uint64_t>()> total_ram{};
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_disk_bytes{};
};
tolvane::Result<nlohmann::ordered_json> model_catalog(const CatalogSeams& seams = {});

// The model id the stored selection holds for `source`, trimmed; an empty one gives the default
// model by memory for the local source and the empty text for the others. Not checked against the
// catalog.
std::string model_id_for(Source source);

}  // namespace tolvane_model
