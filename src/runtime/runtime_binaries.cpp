// Publishing the runtime programs shipped gzip-compressed in the resource folder.
#include "runtime/runtime_binaries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "config/settings.h"
#include "ground/result.h"
#include "ground/utf8.h"
#include "logging/logging.h"
#include "machine/machine.h"

namespace runtime {
namespace {

namespace fs = std::filesystem;

constexpr const char* RUNTIME_BINARIES_TARGET = "tolvane_desktop_lib::sidecar";

// Serialises publications of every name, so two callers never inflate the same program twice.
std::mutex DECOMPRESS_LOCK;

// These three builders keep the outcome's rule: `path` is filled for ready alone and `text` for
// the other two.
RuntimeBinary not_present(std::string text) { return {RuntimeBinary::Kind::not_present, {}, std::move(text)}; }
RuntimeBinary failed(std::string text) { return {RuntimeBinary::Kind::failed, {}, std::move(text)}; }
RuntimeBinary ready(fs::path path) { return {RuntimeBinary::Kind::ready, std::move(path), {}}; }

std::string binaries_os_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Reads the file whole into memory. An error part way drops what was read, so callers never work
// on a shortened file; an empty file gives an empty text and no error.
tolvane::Result<std::string> read_all(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tolvane::fail(binaries_os_text(errno));
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal can interrupt the read before any byte has arrived; that is no failure, so the
        // read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may overwrite errno and the message would then name the
            // wrong error.
            const int error = errno;
            ::close(fd);
            return tolvane::fail(binaries_os_text(error));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

// Inflates one gzip stream (window bits 15 + 16: gzip header and trailer) whole into memory.
tolvane::Result<std::string> inflate_gzip(const std::string& compressed) {
    // Zeroing the struct matters: zlib reads its allocator fields and input fields during set-up,
    // and null allocators select its defaults.
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK) return tolvane::fail("cannot start the gzip reader");
    std::string out;
    // Starts with a guess of four times the input, so 1000 bytes get a 4000-byte buffer. Empty
    // input gets 4096 instead, since a buffer of zero bytes would stay at zero however often it is
    // doubled.
    out.resize(compressed.size() * 4 > 0 ? compressed.size() * 4 : 4096);
    // zlib's input pointer is not const by default, hence the cast; inflate only reads through it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    std::size_t produced = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        // Growing before the call gives inflate room to write each time, so a lack of progress
        // below points to the input. The output pointer is worked out afresh after this, as resize
        // may move the buffer.
        if (produced == out.size()) out.resize(out.size() * 2);
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        stream.avail_out = static_cast<uInt>(out.size() - produced);
        status = inflate(&stream, Z_NO_FLUSH);
        // Counted from the start of the buffer: with 8000 bytes and 1500 still free, 6500 have
        // been produced, and the next round writes from there.
        produced = out.size() - stream.avail_out;
        if (status == Z_STREAM_END) break;
        // There was room for output and no input is left, yet the end was not reached: the file is
        // cut short. Without this exit the loop would run forever, because the buffer error is
        // tolerated below.
        if (status == Z_BUF_ERROR && stream.avail_in == 0) {
            inflateEnd(&stream);
            return tolvane::fail("unexpected end of the gzip stream");
        }
        if (status != Z_OK && status != Z_BUF_ERROR) {
            std::string why = stream.msg ? stream.msg : "corrupt gzip stream";
            inflateEnd(&stream);
            return tolvane::fail(why);
        }
    }
    inflateEnd(&stream);
    // Cuts off the unused tail of the buffer, which would otherwise be written into the program as
    // zero bytes.
    out.resize(produced);
    return out;
}

// Replaces the file's content in place and may leave a partial file after an error. Cleaning up is
// the caller's task: publish removes its temporary program, while a partial stamp simply fails to
// match later.
tolvane::Status write_file(const fs::path& path, const std::string& bytes, mode_t mode) {
    // O_CLOEXEC: a child forked meanwhile must not hold a write descriptor of a program that is
    // about to be executed, or its exec fails with ETXTBSY.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return tolvane::fail(binaries_os_text(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than offered, so the loop continues from `done` until all are
        // written.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return tolvane::fail(binaries_os_text(error));
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts as part of the
    // write.
    if (::close(fd) != 0) return tolvane::fail(binaries_os_text(errno));
    return {};
}

// Text that is not valid UTF-8 is returned untouched, so a damaged stamp is compared byte for byte
// and comes out as different.
std::string trimmed(const std::string& text) {
    if (!utf8::valid(text)) return text;
    return std::string(utf8::trim_white_space(text));
}

// Steps under the lock: inflate, write the temporary file, make it executable, rename it over the
// copy, then stamp it.
RuntimeBinary publish(const fs::path& resource, const fs::path& copy, const fs::path& stamp,
                      const std::string& expected, std::string_view name) {
    logging::info(RUNTIME_BINARIES_TARGET, "Decompressing bundled " + std::string(name) + " \u2192 " + utf8::lossy(copy.string()));
    auto compressed = read_all(resource);
    if (!compressed) return failed("open: " + compressed.error());
    auto program = inflate_gzip(*compressed);
    if (!program) return failed("decompress: " + program.error());
    // The temporary file sits beside the copy, so the rename stays on one file system and swaps
    // the program in one step. The process id keeps two running applications apart, as in
    // "node.tmp.4711"; threads of one process are kept apart by the lock.
    fs::path temporary = copy.parent_path() / (std::string(name) + ".tmp." + std::to_string(::getpid()));
    if (auto written = write_file(temporary, *program, 0755); !written) {
        ::unlink(temporary.c_str());
        return failed("write bin: " + written.error());
    }
    // The mode given to open is reduced by the umask and ignored for a file that already exists.
    // With umask 077 the file would come out as 0700; chmod sets the full 0755.
    if (::chmod(temporary.c_str(), 0755) != 0) {
        // Saved before the clean-up, since unlink can change errno.
        const int error = errno;
        ::unlink(temporary.c_str());
        return failed("chmod: " + binaries_os_text(error));
    }
    if (::rename(temporary.c_str(), copy.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return failed("publish bin: " + binaries_os_text(error));
    }
    // The stamp comes last. If the process stops before this, the new copy stands beside an old or
    // missing stamp, and the next call publishes again instead of trusting an unfinished run.
    if (auto stamped = write_file(stamp, expected, 0644); !stamped) return failed("write stamp: " + stamped.error());
    return ready(copy);
}

}  // namespace

// 1000 bytes modified at 1700000000 s and 5 ns give "1000-SystemTime { tv_sec: 1700000000,
// tv_nsec: 5 }"; the nanoseconds are not padded. Stamps on disk are compared with this text, so a
// change to the format makes every existing copy stale and publishes it once more.
std::string runtime_stamp_text(std::uintmax_t size, const std::timespec& mtime) {
    std::string text = std::to_string(size);
    text.append("-SystemTime { tv_sec: ")
        .append(std::to_string(static_cast<long long>(mtime.tv_sec)))
        .append(", tv_nsec: ")
        .append(std::to_string(static_cast<long long>(mtime.tv_nsec)))
        .append(" }");
    return text;
}

bool runtime_binary_current(const fs::path& copy, const fs::path& stamp, const std::string& expected) {
    std::error_code ec;
    // This overload reports errors through `ec` instead of throwing, so a path that cannot be
    // examined counts as not current.
    if (!fs::is_regular_file(copy, ec)) return false;
    auto text = read_all(stamp);
    if (!text) return false;
    return trimmed(*text) == trimmed(expected);
}

// Keeps "absent" and "broken" apart, because callers treat them differently:
// install_runtime_binary lets a development build fall back for an absent resource but not for a
// failed one. The size and time are taken before inflating, so a resource replaced meanwhile no
// longer matches the stamp and is published again later.
RuntimeBinary ensure_runtime_binary(std::string_view name) {
    const fs::path resource = config::resource_dir() / (std::string(name) + ".gz");
    std::error_code ec;
    if (!fs::is_regular_file(resource, ec))
        return not_present("bundled resource " + utf8::lossy(resource.string()) + " not found");
    struct stat info {};
    if (::stat(resource.c_str(), &info) != 0) return failed("stat gz: " + binaries_os_text(errno));
    if (info.st_size == 0)
        return not_present("bundled resource " + utf8::lossy(resource.string()) + " is a dev placeholder");
    auto tools = machine::tools_dir();
    if (!tools) return failed(tools.error());
    const fs::path copy = *tools / std::string(name);
    const fs::path stamp = *tools / (std::string(name) + ".stamp");
    const std::string expected = runtime_stamp_text(static_cast<std::uintmax_t>(info.st_size), info.st_mtim);
    // The usual case, answered without the lock. As publish writes the stamp after the rename, a
    // first publication still in progress reads as not current here and the caller goes on to
    // wait.
    if (runtime_binary_current(copy, stamp, expected)) return ready(copy);

    std::lock_guard<std::mutex> hold(DECOMPRESS_LOCK);
    // Another caller may have published it while this one waited.
    if (runtime_binary_current(copy, stamp, expected)) return ready(copy);
    return publish(resource, copy, stamp, expected, name);
}

// Both unsuccessful outcomes give the caller the same empty answer; the reason survives only in
// the log, where the level tells an absent resource from a failed one.
std::optional<std::string> bundled_binary_or_log(std::string_view name) {
    RuntimeBinary outcome = ensure_runtime_binary(name);
    const std::string program(name);
    switch (outcome.kind) {
        case RuntimeBinary::Kind::ready:
            return utf8::lossy(outcome.path.string());
        case RuntimeBinary::Kind::not_present:
            logging::warn(RUNTIME_BINARIES_TARGET, "Bundled " + program + " not present (" + outcome.text +
                                      "); node falls back to PATH, a harness stays unresolved");
            return std::nullopt;
        case RuntimeBinary::Kind::failed:
            logging::error(RUNTIME_BINARIES_TARGET, "Bundled " + program + " is present but failed to materialize: " + outcome.text +
                                       ". A harness has no fallback and stays unresolved; node falls back to PATH, "
                                       "which swaps in a different code-signing identity and can trigger repeated "
                                       "macOS keychain prompts.");
            return std::nullopt;
    }
    // Each enumerator has returned above; this covers a value outside the enum.
    return std::nullopt;
}

}  // namespace runtime
