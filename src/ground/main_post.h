// Posting work to the main thread, for the code that stands below the main loop (the task
// runtime's `post_main`). The loop gives the body as the program is loaded (platform/loop.cpp);
// while no body is set, posted work waits here and goes to the next body set, in the order it was
// posted.
//
// Thread-safety: both calls may come from any thread.
#pragma once

#include <functional>

namespace ground {

// Queues work to run on the main thread.
using MainPost = void (*)(std::function<void()> fn);

// Sets the body of `post_to_main`, first handing it the work that waited; none (nullptr) makes
// work wait again.
void set_main_post(MainPost post);

// Queues `fn` to run on the main thread through the body set, or keeps it for the next one.
void post_to_main(std::function<void()> fn);

}  // namespace ground
