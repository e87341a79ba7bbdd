// Permission tests when the suite runs as root (as CI does): root reads any file, so such a test
// runs its operation again in a child of this same test binary as the unprivileged user nobody.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "ground/result.h"
#include "process/process.h"

namespace testing_support {

// This test binary again under `setpriv` as nobody (uid and gid 65534, no groups), running only the
// test cases `filter` names, with `env` added to its environment.
tolvane::Result<process::Output> rerun_as_nobody(const std::string& filter, const std::map<std::string, std::string>& env,
                                                std::chrono::seconds limit = std::chrono::seconds(60));

// The text a child printed between "ANSWER[" and the next "]"; none when it printed none.
std::optional<std::string> printed_answer(const std::string& out);

}  // namespace testing_support
