// What the crash reports and the launch attributes say about the machine: the operating
// system's version and the processor architecture.
//
// Thread-safety: pure reads of the system; safe on any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace observability {

// VERSION_ID of an os-release file ("12" on Debian 12), unquoted; absent when the file or the
// key is missing or empty.
std::optional<std::string> os_release_version(
    const std::filesystem::path& file = "/etc/os-release");

// The machine name `uname` reports ("x86_64"), or the architecture the build targets when it
// cannot be read.
std::string machine_arch();

}  // namespace observability
