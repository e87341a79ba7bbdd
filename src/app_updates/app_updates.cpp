// Update channels and the update error's display texts.
#include "app_updates/app_updates.h"

namespace app_updates {

Error Error::unknown_channel(std::string given) { return Error(Kind::unknown_channel, std::move(given)); }

Error Error::message(std::string text) { return Error(Kind::message, std::move(text)); }

std::string Error::text() const {
    switch (kind_) {
        case Kind::unknown_channel:
            return "unknown update channel '" + detail_ + "'";
        case Kind::message:
            break;
    }
    return detail_;
}

tolvane::Result<UpdateChannel, Error> UpdateChannel::parse(std::string_view text) {
    if (text == "stable") return UpdateChannel(Kind::stable);
    if (text == "beta") return UpdateChannel(Kind::beta);
    if (text == "canary") return UpdateChannel(Kind::canary);
    return tolvane::Err{Error::unknown_channel(std::string(text))};
}

std::string_view UpdateChannel::name() const {
    switch (kind_) {
        case Kind::stable:
            return "stable";
        case Kind::beta:
            return "beta";
        case Kind::canary:
            return "canary";
    }
    return "stable";
}

}  // namespace app_updates
