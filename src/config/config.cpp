// Builds the configuration record and package from the constants of the build.
#include "config/config.h"

#include <utility>

namespace config {
namespace {

// Reading an empty optional is not a constant expression, so a malformed version stops the build
// here. The pre-release and build parts are views into VERSION, which has static storage, so
// copies of this value stay valid.
constexpr Semver PACKAGE_VERSION = *parse_semver(VERSION);

}  // namespace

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

}  // namespace config
