#include "platform/keychain.h"

#include <libsecret/secret.h>

#include <string>

namespace platform {
namespace {

const SecretSchema* schema() {
    // Matched by attributes only, so an item made by another tool under the same two attributes
    // is the same item.
    static const SecretSchema value = {
        "com.tolvane.desktop.Secret",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &value;
}

// The error's text, and the error freed. Never holds a secret: libsecret's messages name the
// operation and the bus, not the password.
std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "unknown Secret Service error";
    if (error) g_error_free(error);
    return text;
}

const std::string SERVICE(credentials::SERVICE);

class SecretServiceStore final : public credentials::SecretStore {
public:
    tolvane::Status set(const std::string& name, const std::string& text) override {
        GError* error = nullptr;
        const std::string label = SERVICE + " " + name;
        const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                       text.c_str(), nullptr, &error, "service", SERVICE.c_str(),
                                                       "account", name.c_str(), nullptr);
        if (error) return tolvane::fail(take_error(error));
        if (!ok) return tolvane::fail("the Secret Service did not store the item");
        return {};
    }

    tolvane::Result<std::optional<std::string>> get(const std::string& name) override {
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", SERVICE.c_str(), "account",
                                                    name.c_str(), nullptr);
        if (error) {
            if (secret) secret_password_free(secret);
            return tolvane::fail(take_error(error));
        }
        if (!secret) return std::optional<std::string>{};
        std::optional<std::string> value{std::string(secret)};
        secret_password_free(secret);
        return value;
    }

    tolvane::Status remove(const std::string& name) override {
        GError* error = nullptr;
        // FALSE without an error: there was no such item, which is what a delete wants.
        secret_password_clear_sync(schema(), nullptr, &error, "service", SERVICE.c_str(), "account", name.c_str(),
                                   nullptr);
        if (error) return tolvane::fail(take_error(error));
        return {};
    }

    bool is_keychain() const override { return true; }
};

}  // namespace

std::shared_ptr<credentials::SecretStore> keychain_store() {
    static const std::shared_ptr<credentials::SecretStore> store = std::make_shared<SecretServiceStore>();
    return store;
}

}  // namespace platform
