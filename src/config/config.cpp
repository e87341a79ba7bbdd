// Builds the configuration context from the constants of the build, in a fixed order.
#include "config/config.h"

#include <utility>

#include "assets/generated.h"

namespace config {
namespace {

constexpr Semver PACKAGE_VERSION = *parse_semver(VERSION);

Record make_record() {
    Record record;
    record.product_name = PRODUCT_NAME;
    record.version = VERSION;
    record.identifier = IDENTIFIER;
    record.content_security_policy = CONTENT_SECURITY_POLICY;
    record.dev_url = DEV_URL;
    record.icons.assign(std::begin(ICONS), std::end(ICONS));
    record.plugins["deep-link"] = {{"desktop", {{"schemes", {DEEP_LINK_SCHEME}}}}};
    nlohmann::ordered_json updater = nlohmann::ordered_json::object();
    updater["endpoints"] = {download_base() + std::string(STABLE_MANIFEST_PATH)};
    updater["pubkey"] = updater_pubkey();
    record.plugins["updater"] = std::move(updater);
    return record;
}

PackageInfo make_package() {
    PackageInfo package;
    package.name = PRODUCT_NAME;
    package.version = PACKAGE_VERSION;
    package.package_name = PACKAGE_NAME;
    return package;
}

Icon default_window_icon() {
    const auto& pixels = assets::generated::icon_rgba();
    return Icon{static_cast<std::uint32_t>(assets::generated::ICON_WIDTH),
                static_cast<std::uint32_t>(assets::generated::ICON_HEIGHT),
                std::span<const std::uint8_t>(pixels.data(), pixels.size())};
}

}  // namespace

Context build_context(assets::Store store) {
    Context context;
    context.record = make_record();
    context.assets = std::make_shared<const assets::Store>(std::move(store));
    context.package = make_package();
    context.default_window_icon = default_window_icon();
    return context;
}

Context build_context() { return build_context(assets::embedded()); }

}  // namespace config
