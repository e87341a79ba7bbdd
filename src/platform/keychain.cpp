#include "platform/keychain.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <vector>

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

const std::string SERVICE(KEYCHAIN_SERVICE);

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using ServiceRef = std::unique_ptr<SecretService, ObjectUnref>;
using ItemRef = std::unique_ptr<SecretItem, ObjectUnref>;

// Every item of the service with the account attribute `name`, in any collection, unlocked.
tolvane::Result<std::vector<ItemRef>> items_named(SecretService* service, const std::string& name) {
    GHashTable* attributes =
        secret_attributes_build(schema(), "service", SERVICE.c_str(), "account", name.c_str(), nullptr);
    if (!attributes) return tolvane::fail("the item's attributes could not be built");
    GError* error = nullptr;
    GList* found = secret_service_search_sync(
        service, schema(), attributes, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
        nullptr, &error);
    g_hash_table_unref(attributes);
    std::vector<ItemRef> items;
    for (GList* at = found; at; at = at->next) items.emplace_back(static_cast<SecretItem*>(at->data));
    g_list_free(found);
    if (error) return tolvane::fail(take_error(error));
    return items;
}

tolvane::Status store_new(const std::string& name, const std::string& text) {
    GError* error = nullptr;
    const std::string label = SERVICE + " " + name;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(),
                                                   nullptr, &error, "service", SERVICE.c_str(), "account",
                                                   name.c_str(), nullptr);
    if (error) return tolvane::fail(take_error(error));
    if (!ok) return tolvane::fail("the Secret Service did not store the item");
    return {};
}

// The first item gets the secret; any others of the same name (made by other tools) are deleted,
// so that a lookup can only answer the new text.
tolvane::Status replace_in_place(const std::vector<ItemRef>& items, const std::string& text) {
    GError* error = nullptr;
    SecretValue* value = secret_value_new(text.c_str(), static_cast<gssize>(text.size()), "text/plain");
    const gboolean ok = secret_item_set_secret_sync(items.front().get(), value, nullptr, &error);
    secret_value_unref(value);
    if (error) return tolvane::fail(take_error(error));
    if (!ok) return tolvane::fail("the Secret Service did not store the item");
    for (std::size_t i = 1; i < items.size(); ++i) {
        secret_item_delete_sync(items[i].get(), nullptr, &error);
        if (error) return tolvane::fail(take_error(error));
    }
    return {};
}

class SecretServiceStore final : public SecretStore {
public:
    tolvane::Status set(const std::string& name, const std::string& text) override {
        // An item that exists is given the new secret in place. Storing a new item with the
        // "replace" flag is not enough: the daemon matches every attribute, the schema name we
        // add included, so an item made by another tool (secret-tool) under the same two
        // attributes would stay beside the new one and a lookup could answer either.
        GError* error = nullptr;
        ServiceRef service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
        if (error) return tolvane::fail(take_error(error));
        if (!service) return tolvane::fail("the Secret Service is not available");
        auto existing = items_named(service.get(), name);
        if (!existing) return tolvane::fail(existing.error());
        if (existing->empty()) return store_new(name, text);
        return replace_in_place(*existing, text);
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

std::shared_ptr<SecretStore> keychain_store() {
    static const std::shared_ptr<SecretStore> store = std::make_shared<SecretServiceStore>();
    return store;
}

}  // namespace platform

namespace platform {
namespace {

// Mistral Vibe's own items: matched by attributes only, whatever schema made them.
const SecretSchema* mistral_schema() {
    static const SecretSchema value = {
        "ai.mistral.vibe.ApiKey",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &value;
}

bool has_mistral_item(const char* service) {
    GError* error = nullptr;
    GList* found = secret_password_search_sync(mistral_schema(), SECRET_SEARCH_NONE, nullptr, &error, "service",
                                               service, "username", "MISTRAL_API_KEY", nullptr);
    const bool any = !error && found;
    if (found) g_list_free_full(found, g_object_unref);
    if (error) g_error_free(error);
    return any;
}

}  // namespace

bool mistral_key_in_keychain() {
    return has_mistral_item("ai.mistral.vibe") || has_mistral_item("vibe");
}

}  // namespace platform
