// Builds the configuration context from the constants of the build, in a fixed order.
#include "app/context.h"

#include <utility>

#include "assets/generated.h"

namespace tolvane::context {
namespace {

Icon default_window_icon() {
    const auto& pixels = assets::generated::icon_rgba();
    return Icon{static_cast<std::uint32_t>(assets::generated::ICON_WIDTH),
                static_cast<std::uint32_t>(assets::generated::ICON_HEIGHT),
                std::span<const std::uint8_t>(pixels.data(), pixels.size())};
}

}  // namespace

Context build_context(assets::Store store) {
    Context context;
    context.record = config::make_record();
    context.assets = std::make_shared<const assets::Store>(std::move(store));
    context.package = config::make_package();
    context.default_window_icon = default_window_icon();
    return context;
}

Context build_context() { return build_context(assets::embedded()); }

}  // namespace tolvane::context
