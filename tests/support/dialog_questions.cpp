/*
 * Takes the client's messages one by one, dropping those without a "dialog" key, until a question
 * arrives or `next_message` gives an error.
 */
#include "support/dialog_questions.h"

#include <gtest/gtest.h>

namespace testing_support {

bridge::Client::Json next_dialog_question(bridge::Client& client, std::chrono::milliseconds within) {
    for (;;) {
        auto message = client.next_message(within);
        if (!message) {
            ADD_FAILURE() << "no dialog question: " << message.error();
            return nullptr;
        }
        if (message->contains("dialog")) return *message;
    }
}

}  // namespace testing_support
