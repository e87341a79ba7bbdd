// The app's updater on Linux: the one interface the update subsystem calls. It checks a channel's
// manifest on the download service, downloads the offered build's archive, checks the archive's
// minisign signature and installs it over the installed program folder.
//
// Transfers are bounded (`config::update_transfer_limits`): a connection must open within the
// connect limit, a transfer that delivers no byte for the stall limit fails, and an archive past
// the size cap fails, whether its Content-Length says so up front or its body grows past it. The
// check's manifest must arrive whole within the check's limit (30 s); the archive has no total time
// limit: a slow but moving download may take as long as it needs.
//
// Thread-safety: every function may be called from any thread; `check` and `download` block on
// the network (pool threads). An `Update` is a plain value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "ground/result.h"

namespace platform::updater {

// The updater's own error. `no_release_found` is a manifest address that answered a status
// outside 2xx (204 aside); every other failure is `other`. `message` is the text the UI reads.
struct Error {
    enum class Kind { no_release_found, other };
    Kind kind = Kind::other;
    std::string message;
    const std::string& text() const { return message; }
    friend bool operator==(const Error&, const Error&) = default;
};

// The platform entry of the release description this updater takes.
inline constexpr std::string_view PLATFORM_TARGET = "linux-x86_64";

// An offered release: what the check read, carried on to the download, the signature check and
// the install.
struct Update {
    std::string version;          // the release's version, as the manifest gives it
    std::string current_version;  // the running version the check compared it with
    std::string download_url;     // platforms["linux-x86_64"].url
    std::string signature;        // platforms["linux-x86_64"].signature: base64 of a minisign file
    std::string pubkey;           // the key the signature is checked against (base64 minisign)
    std::string manifest;         // the manifest's body exactly as received
    friend bool operator==(const Update&, const Update&) = default;
};

// Whether the release `offered` should be taken while `running` runs.
using Comparator = std::function<bool(const config::Semver& running, const config::Semver& offered)>;

struct CheckRequest {
    std::string endpoint;         // the one manifest address asked
    std::string current_version;  // a semantic version
    std::string pubkey;           // carried into the `Update`
    Comparator comparator;        // never empty
};

// The marker a package puts in the resource folder (config::resource_dir()): one line naming the
// kind of package ("deb"). Its folder is then the package manager's to update.
inline constexpr std::string_view PACKAGE_MARKER = "package-type";

// The kind of package the app was installed from, as the marker names it: a word of at most 16
// lower-case letters and digits, else empty; nothing when there is no marker.
std::optional<std::string> installed_package_kind();

// A packaged install (`installed_package_kind`) asks nothing and fails (`other`): "this copy of the
// app was installed from a package (deb): its updates come from the package manager, not from the
// app" (without " (deb)" for a marker that names no kind). Else one GET of the endpoint, within `check_total` from connecting to the body's end ("could not
// fetch the update manifest: GET <origin>: timed out" after it). 204: nothing. Another status
// outside 2xx: `no_release_found` ("the update endpoint answered status <n>"). A 2xx body must be
// a JSON object with a `version` that is a semantic version ("the release version '<text>' is not
// a semantic version", whatever the intent: the version later names a file); the comparator's
// false: nothing; on true the release must have a `platforms["linux-x86_64"]` entry with text
// `url` and `signature`, else "the update manifest has no build for linux-x86_64". Transport and
// reading failures: `other`.
tolvane::Result<std::optional<Update>, Error> check(const CheckRequest& request);

// Told of each chunk of the archive as it arrives: its length, and the response's Content-Length
// when it is present and a decimal number.
using OnChunk = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;

// One GET of `update.download_url` with "Accept: application/octet-stream", the body gathered in
// memory. `on_chunk` hears every chunk; `on_finished` is called once the body has ended (never
// after a failure). Failures: a status outside 2xx ("Download request failed with status: <n>"),
// a transport failure or stall, an archive past the size cap (declared or received).
tolvane::Result<std::string, Error> download(const Update& update, const OnChunk& on_chunk,
                                             const std::function<void()>& on_finished);

// The version a release's signature vouches for. The signature's trusted comment (signed with the
// archive) carries the signed file's name, as minisign writes it ("timestamp:<t>\tfile:<name>", maybe
// more tab-separated fields); the name, without a folder, is "<program>-<version>.tar.gz" or
// "<program>-<os>-<arch>-<version>.tar.gz" (or "_" before the version, or the version alone): the
// version is the text from the first place that begins the name or follows a "-" or "_", holds a
// digit and from which the rest up to ".tar.gz" is a semantic version. None when the comment has no
// "file:" field or its name is not of that form.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// The platform a release's signed file name names: its words (cut at "-", ".", "+" and "_", "x86_64"
// kept whole, compared in lower case) that name an operating system or a processor ("linux",
// "darwin", "windows", "x86_64", "amd64", "aarch64", "arm64", ...), joined by "-"; empty when it
// names none (as "tolvane-0.70.0.tar.gz" does). The install takes a name that names none or exactly
// PLATFORM_TARGET ("tolvane-linux-x86_64-0.70.0.tar.gz").
std::string signed_platform(std::string_view trusted_comment);

// Checks `archive` against `update.signature` with `update.pubkey` (legacy signatures admitted),
// then that the signature vouches for `update.version` (`signed_version`) and for no other platform
// than this one (`signed_platform`): the manifest that names the version and the platform is not
// signed, so an older signed build offered under a newer version, or another platform's build
// offered as this one's, must not pass. Failures: the minisign check's text; "the update's
// signature names no version: its trusted comment names no file \"<name>-<version>.tar.gz\""; "the
// signed build is version <signed>, not the offered <version>"; "the signed build is for
// <platform>, not for linux-x86_64".
tolvane::Result<void, Error> verify(const Update& update, std::string_view archive);

// Verifies `archive`, then unpacks it beside the installed program folder and swaps it into that
// folder's place. Any failure leaves the installed folder as it was. The unpacked bin/tolvane must
// be an executable file ("the update archive has no executable bin/tolvane") and an ELF program of
// the class, byte order and machine type of this process's own program ("the update archive's
// bin/tolvane is not a program for this machine: it is not an ELF program", "...: it is built for
// aarch64 (64-bit), this machine runs x86_64 (64-bit)"), whose loader, when it names one, this
// machine has ("...: it needs the loader <path>, which this machine does not have"). Then, before
// anything is swapped, it is run as `bin/tolvane --version` in the unpacked folder (`process::run`:
// a process group of its own killed at `install_version_limit`, 20 s, output capped, stdin from
// /dev/null, no descriptor of this process, this process's environment without its LD_ variables)
// and must exit 0 with "Tolvane Desktop <version>" as its
// first line of output, for the offered `update.version`; else "the update archive's bin/tolvane
// does not run on this machine: " and one of "it exited with code <N>: <its first line of error
// output>" (a library this machine lacks, a newer C library), "it was ended by signal <N>
// (<name>)" (a shared library), "it did not answer --version within 20 s", "it answered
// \"<line>\", not \"Tolvane Desktop <version>\"" or "it could not be run: <why>". Where the folder's
// file system cannot swap two folders, its files are replaced one by one ("could not put the new build in place in the
// program folder <dir>: <entry>: <why>. Nothing was changed" when the first rename fails; "...:
// <why>. The program folder holds part of the new build; the next start of the app completes it"
// after); such an unfinished replacement is finished before anything else, and one that cannot be
// stops the install ("could not finish the install that was interrupted in <dir>: <why>. Nothing was
// changed"). The replaced folder is
// deleted, so a folder that holds more than the app (programs in its `bin` the build does not
// have, or the app's data, cache or home folder: a copy run from ~/.local/bin or /usr/bin) is
// refused: "the program folder <dir> holds more than the app (<what>): an update replaces the
// whole folder, so it installs only into a folder that holds the app alone. Nothing was changed —
// move the app into a folder of its own".
tolvane::Result<void, Error> install(const Update& update, std::string_view archive);

}  // namespace platform::updater
