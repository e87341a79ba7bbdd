/*
 * Maps write outcomes and failed steps to the fixed names the "memory_written" event carries, and
 * attaches to an error the record of what was done before it.
 */
#include "memory/results.h"

#include <utility>

namespace memory::write {

std::string_view outcome_name(Outcome outcome) {
    switch (outcome) {
        case Outcome::NothingNew: return "nothing_new";
        case Outcome::NoUserText: return "no_user_text";
        case Outcome::OnDevice: return "on_device";
        case Outcome::NoFacts: return "no_facts";
        case Outcome::Sent: return "sent";
    }
    return "nothing_new";
}

std::string_view step_name(Step step) {
    switch (step) {
        case Step::Read: return "read";
        case Step::Cursor: return "cursor";
        case Step::Extract: return "extract";
        case Step::Send: return "send";
    }
    return "read";
}

WriteError WriteError::with_after(Written written) && {
    after = std::move(written);
    // `*this` is an lvalue even here; without the move the message and record would be copied.
    return std::move(*this);
}

}  // namespace memory::write
