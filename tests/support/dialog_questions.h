// Dialog questions as a bridge client hears them, for end-to-end tests that answer dialogs.
#pragma once

#include <chrono>

#include "bridge/client.h"

namespace testing_support {

// The next dialog question `client` hears (`{"dialog":D,"kind":...,"options":...}`), skipping
// events in between; null, with a test failure, when none comes within `within`.
bridge::Client::Json next_dialog_question(bridge::Client& client,
                                                    std::chrono::milliseconds within = std::chrono::seconds(20));

}  // namespace testing_support
