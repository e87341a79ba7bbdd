// The sealed-document store, its registration and the `tolvanesealed` scheme handler.
#include "sealed_html/sealed_html.h"

#include <new>

#include "lib/managed.h"
#include "lib/uuid.h"
#include "logging/logging.h"
#include "tasks/tasks.h"

namespace sealed_html {
namespace sealed_impl {

constexpr std::string_view TARGET = "tolvane_desktop_lib::sealed_html";
constexpr std::size_t MIB = 1'048'576;
constexpr std::string_view GONE = "This preview is no longer available.";
constexpr std::string_view NOT_BUILT = "The preview could not be built.";

}  // namespace sealed_impl

// `document` must not be null, since its size is read here and again on eviction. Tokens are not
// checked for duplicates: a second entry under one token stays hidden behind the older one in
// `get`.
void SealedDocuments::add(std::string token, Document document) {
    std::lock_guard lock(mutex_);
    entries_.emplace_back(std::move(token), std::move(document));
    // Summed afresh under the lock, so there is no running total for `remove` to keep in step.
    std::size_t total = 0;
    for (const auto& entry : entries_) total += entry.second->size();
    // With the default limits four documents of 256 MiB fill the 1 GiB exactly and stay; a fifth
    // pushes out the oldest. The size test spares a lone document over the byte limit, but not
    // from a document limit of 0, which would empty the store.
    while (entries_.size() > limits_.documents || (total > limits_.total_bytes && entries_.size() > 1)) {
        total -= entries_.front().second->size();
        entries_.pop_front();
    }
}

Document SealedDocuments::get(std::string_view token) const {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
        // Answers a share of the buffer taken under the lock, so a later eviction or removal
        // cannot free the bytes the caller is using.
        if (entry.first == token) return entry.second;
    }
    return nullptr;
}

void SealedDocuments::remove(std::string_view token) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& entry) { return entry.first == token; });
}

std::pair<std::size_t, std::size_t> SealedDocuments::held() const {
    std::lock_guard lock(mutex_);
    std::size_t total = 0;
    for (const auto& entry : entries_) total += entry.second->size();
    return {entries_.size(), total};
}

std::string sealed_url(std::string_view token) {
    return std::string(SCHEME) + "://localhost/" + std::string(token);
}

std::string too_large_message(std::size_t bytes) {
    // Rounded up so that a refused size does not read like the limit: 268435457 bytes give 256
    // with a remainder, shown as 257. Dividing first also avoids the overflow that adding MIB - 1
    // to a huge size could cause.
    const std::size_t mib = bytes / sealed_impl::MIB + (bytes % sealed_impl::MIB != 0 ? 1 : 0);
    return "File is too large to preview (" + std::to_string(mib) + " MB, limit " +
           std::to_string(MAX_DOCUMENT_BYTES / sealed_impl::MIB) + " MB) — open it in a browser instead";
}

tolvane::Result<Registration, PreviewError> register_html(SealedDocuments& store, std::string html) {
    // Taken before `html` is moved away, because the log line after the store call still needs it.
    const std::size_t n = html.size();
    // A document of exactly MAX_DOCUMENT_BYTES is accepted.
    if (n > MAX_DOCUMENT_BYTES) {
        logging::warn(sealed_impl::TARGET, "sealed_html: refused a " + std::to_string(n) + " byte document");
        return tolvane::Err{PreviewError{"too-large", too_large_message(n)}};
    }
    std::string token = tolvane::uuid_v4();
    // The argument is already this registration's own copy: it becomes the shared buffer as it is.
    store.add(token, std::make_shared<const std::string>(std::move(html)));
    std::string url = sealed_url(token);
    logging::info(sealed_impl::TARGET, "sealed_html: registered " + std::to_string(n) + " bytes at " + url);
    return Registration{std::move(url), std::move(token)};
}

std::string token_of(std::string_view url) {
    std::string_view rest = url;
    if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
        rest.remove_prefix(scheme_end + 3);
        const auto path = rest.find('/');
        rest = path == std::string_view::npos ? std::string_view() : rest.substr(path);
    }
    rest = rest.substr(0, rest.find_first_of("?#"));
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return std::string(rest);
}

platform::SchemeResponse error_response(int status, std::string_view message) {
    // `message` enters the page unescaped, so it has to be valid HTML text already; `response_for`
    // passes fixed sentences.
    const std::string body = std::string(
                                 "<!doctype html><meta charset=\"utf-8\"><body style=\"font:14px "
                                 "system-ui;padding:1rem\"><p>") +
                             std::string(message) + "</p><p style=\"color:#64748b\">tolvanesealed " +
                             std::to_string(status) + "</p>";
    platform::SchemeResponse response;
    response.status = status;
    response.headers["Content-Type"] = "text/html; charset=utf-8";
    response.body.assign(body.begin(), body.end());
    return response;
}

platform::SchemeResponse response_for(const Document& document) {
    if (!document) return error_response(404, sealed_impl::GONE);
    // The body is a full copy of the document, up to 256 MiB, so running out of memory is an
    // expected outcome here and becomes a small 500 page instead of an exception on the pool
    // thread.
    try {
        platform::SchemeResponse response;
        response.headers["Content-Type"] = "text/html; charset=utf-8";
        response.headers["Cache-Control"] = "no-store";
        response.body.assign(document->begin(), document->end());
        return response;
    } catch (const std::bad_alloc&) {
        return error_response(500, sealed_impl::NOT_BUILT);
    }
}

void handle_request(platform::SchemeRequest request, platform::SchemeResponder responder) {
    tasks::spawn_blocking(
        [url = std::move(request.url), responder = std::move(responder)] {
            // Held, not borrowed: the states may be forgotten (the end of `run`) while this runs.
            const std::shared_ptr<const SealedDocuments> store = tolvane::managed::try_hold<SealedDocuments>();
            // This share keeps the bytes alive until the response is built, even if the entry is
            // released meanwhile. Without a store the document is null, which takes the same 404
            // path as an unknown token.
            Document document = store ? store->get(token_of(url)) : nullptr;
            if (!document) {
                logging::warn(sealed_impl::TARGET, "sealed_html: no document for " + logging::outside_value(url));
            }
            responder.respond(response_for(document));
        },
        "sealed document");
}

}  // namespace sealed_html
