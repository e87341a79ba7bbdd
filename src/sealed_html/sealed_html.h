// Sealed HTML documents: whole HTML texts the UI hands over, kept in memory only and served under
// "tolvanesealed://localhost/<token>", an origin of their own, so a sandboxed frame can show them
// without the application's origin and without any file on disk.
//
// `SealedDocuments` is a first-in-first-out store: after every registration it holds at most 64
// documents and at most 1 GiB in all, the oldest leaving first; the new document itself is always
// kept. Serving never makes a document younger. A registration stores its document or fails: it
// never answers a URL for something it did not keep.
//
// Thread-safety: every function may be called from any thread. One mutex guards the store, held
// only to append and evict, to scan for a token or to remove one; documents are shared immutable
// buffers, so a response being built keeps its bytes after the entry left the store. The scheme
// handler returns at once and answers from a blocking pool thread.
//
// Texts: the "too-large" refusal's message is "File is too large to preview (<n> MB, limit 256
// MB) — open it in a browser instead" (<n> the size in MiB, rounded up); a missing token is
// answered 404 with "This preview is no longer available."; a response that cannot be assembled
// 500 with "The preview could not be built.". Log lines: "sealed_html: refused a <n> byte
// document" (warn), "sealed_html: registered <n> bytes at <url>" (info), "sealed_html: no
// document for <url>" (warn).
//
// - Sealed documents (`src/sealed_html`): `SealedDocuments` is a managed state registered empty
//   right after the schemes, a FIFO of (token, shared immutable buffer) under one mutex: after each
//   registration at most 64 documents and 1 GiB, the new one always kept; serving never makes a
//   document younger. `register_sealed_html` stores or fails (the "too-large" refusal is a JSON
//   object, not a text); it never answers a URL for something it did not keep. The handler looks
//   the token up on a blocking pool thread; a response keeps its own share of the buffer.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ground/result.h"
#include "platform/calls.h"

namespace sealed_html {

inline constexpr std::string_view SCHEME = "tolvanesealed";
inline constexpr std::size_t MAX_DOCUMENT_BYTES = 268'435'456;
inline constexpr std::size_t MAX_DOCUMENTS = 64;
inline constexpr std::size_t MAX_TOTAL_BYTES = 1'073'741'824;

// The HTML bytes of one registration, shared by the store and every response in progress.
using Document = std::shared_ptr<const std::string>;

// What the store may hold after a registration. Tests inject small ones.
struct Limits {
    std::size_t documents = MAX_DOCUMENTS;
    std::size_t total_bytes = MAX_TOTAL_BYTES;
};

// The process-wide store, a managed state registered empty at start-up.
class SealedDocuments {
public:
    explicit SealedDocuments(Limits limits = {}) : limits_(limits) {}

    // Appends the entry at the back, then drops entries from the front while more than
    // `limits.documents` are held, or more than `limits.total_bytes` with more than one held.
    void add(std::string token, Document document);
    // The document of the oldest entry under `token` (compared byte for byte), or none.
    Document get(std::string_view token) const;
    // Removes every entry under `token`; an unknown token is no error.
    void remove(std::string_view token);
    // How many documents are held, and their bytes in all.
    std::pair<std::size_t, std::size_t> held() const;

private:
    Limits limits_;
    mutable std::mutex mutex_;  // guards entries_
    std::deque<std::pair<std::string, Document>> entries_;
};

// The answer of `register_sealed_html`: {"url", "token"}.
struct Registration {
    std::string url;
    std::string token;
};

// The error of `register_sealed_html`, reaching the UI as the object {"kind", "message"}.
struct PreviewError {
    std::string kind;  // "too-large"
    std::string message;
};

// "tolvanesealed://localhost/" and the token, not percent-encoded.
std::string sealed_url(std::string_view token);
// The "too-large" message for a document of `bytes` bytes.
std::string too_large_message(std::size_t bytes);

// Registers `html` under a new version 4 UUID token, or refuses it ("too-large") when it holds
// more than MAX_DOCUMENT_BYTES, leaving the store unchanged.
tolvane::Result<Registration, PreviewError> register_html(SealedDocuments& store, std::string html);

// The token of a request URL: its path without the query, leading "/" removed, not decoded.
std::string token_of(std::string_view url);
// 200 with the document ("text/html; charset=utf-8", "no-store"), or the 404 page for none.
platform::SchemeResponse response_for(const Document& document);
// The HTML error page: the status, only a Content-Type, and the message between fixed pieces.
platform::SchemeResponse error_response(int status, std::string_view message);

// The `tolvanesealed` scheme handler: looks the token up in the managed `SealedDocuments` (none
// registered: every token is missing) on a blocking pool thread and answers `response_for`.
void handle_request(platform::SchemeRequest request, platform::SchemeResponder responder);

}  // namespace sealed_html
