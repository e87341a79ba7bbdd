#include "tolvane_model/catalog.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "ground/utf8.h"
#include "http/http.h"
#include "installs/registry.h"
#include "platform/dirfd.h"
#include "platform/system_info.h"
#include "tolvane_model/models.h"
#include "tolvane_model/selection.h"
#include "tolvane_model/text.h"

namespace tolvane_model {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view CATALOG_PHASE = "downloading";

std::string catalog_unknown_model(std::string_view id) { return "unknown model: " + std::string(id); }

// The entry a command names: exactly its id, or the selected model when it names none.
tolvane::Result<const ModelEntry*> catalog_entry_for(const std::optional<std::string>& model_id) {
    if (!model_id) return &selected_model();
    const ModelEntry* entry = find_model(*model_id);
    if (!entry) return tolvane::fail(catalog_unknown_model(*model_id));
    return entry;
}

std::optional<std::uint64_t> catalog_content_length(const http::Head& head) {
    auto it = head.headers.find("content-length");
    if (it == head.headers.end()) return std::nullopt;
    std::uint64_t value = 0;
    const char* begin = it->second.data();
    const char* end = begin + it->second.size();
    auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
    return value;
}

struct CatalogFileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using CatalogFile = std::unique_ptr<std::FILE, CatalogFileCloser>;

// "<label> download is incomplete: expected <size> bytes, got <received>."
std::string incomplete_text(const ModelFile& model, std::uint64_t received) {
    return model.label + " download is incomplete: expected " + std::to_string(model.size_bytes) + " bytes, got " +
           std::to_string(received) + ".";
}

// The body of one download on its way to the ".part" file: the count, the progress reports on
// 16 MiB boundaries, and the first failure of our own side (which cancels the transfer).
class CatalogBodyWriter {
public:
    CatalogBodyWriter(const ModelFile& model, fs::path part, installs::InstallRegistry& registry)
        : model_(model), part_(std::move(part)), registry_(registry) {}

    bool on_head(const http::Head& head) {
        if (head.status >= 400 && head.status <= 599) {
            failure_ = "download HTTP error: " + std::to_string(head.status) + " " +
                       std::string(http::reason_phrase(head.status));
            return false;
        }
        total_ = catalog_content_length(head).value_or(model_.size_bytes);
        registry_.set(model_.id, 0, total_, CATALOG_PHASE);
        // Whatever sits at the ".part" name (an earlier attempt, or a link or FIFO put there) is
        // removed, and the file is made anew exclusively, so the body never goes through a link.
        std::error_code ec;
        fs::remove(part_, ec);
        file_.reset(std::fopen(part_.c_str(), "wbx"));
        if (!file_) {
            failure_ = "create temp file: " + platform::os_error_text(errno);
            return false;
        }
        return true;
    }

    bool on_chunk(std::string_view chunk) {
        // A body longer than the catalog size can never become the model: the transfer stops at
        // the first chunk that passes it, so an endless body neither runs on nor holds the model's
        // slot in the registry for as long as the server keeps sending.
        if (chunk.size() > model_.size_bytes - received_) {
            failure_ = incomplete_text(model_, received_ + chunk.size());
            return false;
        }
        // Written in pieces that end on each 16 MiB boundary, so every report names a whole
        // multiple of the step and the file never runs ahead of what was reported.
        while (!chunk.empty()) {
            const std::uint64_t to_boundary = PROGRESS_STEP - received_ % PROGRESS_STEP;
            const std::size_t n = std::size_t(std::min<std::uint64_t>(to_boundary, chunk.size()));
            if (std::fwrite(chunk.data(), 1, n, file_.get()) != n) {
                failure_ = "write error: " + platform::os_error_text(errno ? errno : EIO);
                return false;
            }
            received_ += n;
            chunk.remove_prefix(n);
            if (received_ % PROGRESS_STEP == 0) registry_.set(model_.id, received_, total_, CATALOG_PHASE);
        }
        return true;
    }

    // Flushes and closes the file: "flush error: <system text>".
    tolvane::Status finish() {
        std::FILE* f = file_.release();
        if (!f) return tolvane::fail("flush error: " + platform::os_error_text(EBADF));
        const bool flushed = std::fflush(f) == 0;
        const int flush_errno = errno;
        const bool closed = std::fclose(f) == 0;
        if (!flushed || !closed) return tolvane::fail("flush error: " + platform::os_error_text(flushed ? errno : flush_errno));
        return {};
    }

    void close() { file_.reset(); }
    const std::optional<std::string>& failure() const { return failure_; }
    std::uint64_t received() const { return received_; }

private:
    const ModelFile& model_;
    fs::path part_;
    installs::InstallRegistry& registry_;
    CatalogFile file_;
    std::uint64_t total_ = 0;
    std::uint64_t received_ = 0;  // never more than the catalog size
    std::optional<std::string> failure_;
};

// The text of a transfer that failed: ours when our side stopped it, else by where it broke.
std::string catalog_transfer_error(const CatalogBodyWriter& writer, const http::StreamError& error) {
    if (writer.failure()) return *writer.failure();
    switch (error.stage) {
        case http::StreamError::Stage::setup:
        case http::StreamError::Stage::before_response:
        case http::StreamError::Stage::redirect:
            return "request failed: " + runtime::error_chain(error);
        case http::StreamError::Stage::body:
        case http::StreamError::Stage::cancelled:
            break;
    }
    return "download stream error: " + runtime::error_chain(error);
}

std::optional<std::uint64_t> catalog_free_bytes(
    const std::function<std::optional<std::uint64_t>(const fs::path&)>& seam, const fs::path& folder) {
    return seam ? seam(folder) : platform::free_disk_bytes(folder);
}

}  // namespace

std::string disk_space_text(std::string_view label, std::uint64_t need, std::uint64_t free) {
    char need_text[32];
    char free_text[32];
    std::snprintf(need_text, sizeof need_text, "%.1f", double(need) / 1e9);
    std::snprintf(free_text, sizeof free_text, "%.1f", double(free) / 1e9);
    return "Not enough disk space: " + std::string(label) + " needs about " + need_text + " GB free, but only " +
           free_text + " GB is available.";
}

tolvane::Result<std::string> download_model_file(const ModelFile& model, const fs::path& folder,
                                                 installs::InstallRegistry& registry, const DownloadSeams& seams) {
    const fs::path target = folder / model.file;
    // 1. A complete file is answered as it is: no request, no event.
    {
        std::error_code ec;
        const auto length = fs::file_size(target, ec);
        if (!ec && length == model.size_bytes) return utf8::lossy(target.string());
    }
    // 2. Room for the file and a twentieth more, when the free space is known.
    if (auto free = catalog_free_bytes(seams.free_disk_bytes, folder)) {
        const std::uint64_t need = model.size_bytes + model.size_bytes / 20;
        if (*free < need) return tolvane::fail(disk_space_text(model.label, need, *free));
    }
    // 3. One download per model; the guard's end tells every window how it went.
    auto guard = registry.begin(model.id, installs::KIND_MODEL, CATALOG_PHASE);
    if (!guard) return tolvane::fail(std::string(ALREADY_DOWNLOADING));

    // 4. The transfer, straight to the ".part" file. A failure removes what was written of it: a
    // real model's ".part" holds gigabytes that no later attempt resumes (each starts anew).
    auto client = runtime::http_client(seams.limits);
    if (!client) return tolvane::fail(client.error());
    const fs::path part = folder / (model.file + ".part");
    const auto failed = [&part](std::string text) {
        std::error_code ignored;
        fs::remove(part, ignored);
        return tolvane::fail(std::move(text));
    };
    CatalogBodyWriter writer(model, part, registry);
    http::StreamHandlers handlers{
        .on_head = [&](const http::Head& head) { return writer.on_head(head); },
        .on_chunk = [&](std::string_view chunk) { return writer.on_chunk(chunk); },
    };
    auto head = http::request_streamed(client->get(model.url), handlers);
    if (!head) {
        writer.close();
        // Before the head nothing was created: whatever stands at the ".part" name then is an
        // earlier run's, and goes too.
        return failed(catalog_transfer_error(writer, head.error()));
    }
    if (writer.failure()) return failed(*writer.failure());
    if (auto flushed = writer.finish(); !flushed) return failed(flushed.error());

    // 5. Only a body of exactly the catalog size becomes the model file (a longer one stopped at
    // the chunk that passed it).
    if (writer.received() != model.size_bytes) return failed(incomplete_text(model, writer.received()));
    std::error_code ec;
    fs::rename(part, target, ec);
    if (ec) return failed("finalize error: " + platform::os_error_text(ec.value()));

    registry.set(model.id, model.size_bytes, model.size_bytes, CATALOG_PHASE);
    guard->ok = true;
    guard->worked = true;
    return utf8::lossy(target.string());
}

tolvane::Result<std::string> download_model(const std::optional<std::string>& model_id,
                                            installs::InstallRegistry& registry, const DownloadSeams& seams) {
    auto entry = catalog_entry_for(model_id);
    if (!entry) return tolvane::fail(entry.error());
    auto folder = models_dir();
    if (!folder) return tolvane::fail(folder.error());
    const ModelEntry& e = **entry;
    ModelFile model{std::string(e.id), std::string(e.label), model_url(e), std::string(e.file), e.size_bytes};
    return download_model_file(model, *folder, registry, seams);
}

tolvane::Status remove_model(const std::optional<std::string>& model_id, installs::InstallRegistry* registry) {
    auto entry = catalog_entry_for(model_id);
    if (!entry) return tolvane::fail(entry.error());
    auto folder = models_dir();
    if (!folder) return tolvane::fail(folder.error());
    const fs::path target = *folder / (*entry)->file;
    // The ".part" of an earlier download goes too; a download of this model that runs now owns its
    // ".part" (its rename puts the new file in place), so while it runs the ".part" stays. The
    // hold also keeps a download from starting while the ".part" is removed.
    {
        std::optional<installs::ExclusiveHold> held;
        if (registry) held = registry->hold((*entry)->id);
        if (!registry || held) {
            std::error_code ignored;
            fs::remove(*folder / (std::string((*entry)->file) + ".part"), ignored);
        }
    }
    std::error_code ec;
    if (!fs::exists(fs::status(target, ec)) || ec) return {};
    // `remove` takes a link itself, never what it points to.
    if (!fs::remove(target, ec) && ec) return tolvane::fail("remove failed: " + platform::os_error_text(ec.value()));
    return {};
}

tolvane::Result<nlohmann::ordered_json> model_catalog(const CatalogSeams& seams) {
    const std::optional<std::uint64_t> ram = seams.total_ram ? seams.total_ram() : total_ram_bytes();
    auto folder = models_dir();
    if (!folder) return tolvane::fail(folder.error());

    nlohmann::ordered_json models = nlohmann::ordered_json::array();
    for (const ModelEntry& e : catalog()) {
        nlohmann::ordered_json m;
        m["id"] = e.id;
        m["label"] = e.label;
        m["maker"] = e.maker;
        m["sizeBytes"] = e.size_bytes;
        m["recommendedRamBytes"] = e.recommended_ram_bytes;
        m["downloaded"] = is_downloaded(e);
        m["fits"] = !ram || *ram >= e.recommended_ram_bytes;
        models.push_back(std::move(m));
    }
    const auto free = catalog_free_bytes(seams.free_disk_bytes, *folder);
    nlohmann::ordered_json out;
    out["models"] = std::move(models);
    out["selectedId"] = selected_model().id;
    out["recommendedId"] = default_model(ram).id;
    out["totalRamBytes"] = ram ? nlohmann::ordered_json(*ram) : nlohmann::ordered_json(nullptr);
    out["freeDiskBytes"] = free ? nlohmann::ordered_json(*free) : nlohmann::ordered_json(nullptr);
    return out;
}

std::string model_id_for(Source source) {
    const Selection selection = read_selection();
    std::string id(trimmed(source_model(selection, source)));
    if (!id.empty()) return id;
    if (source == Source::on_device) return std::string(default_model(total_ram_bytes()).id);
    return {};
}

}  // namespace tolvane_model
