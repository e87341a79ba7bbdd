// Referenced folders: their saved and query JSON forms and the strict readers of the record and
// of its two enumerations.
#include "project_records/referenced_folder.h"

#include <array>
#include <nlohmann/json.hpp>

#include "project_records/json_members.h"

namespace project_records {
namespace {

// These tables drive both the matching and the accepted values named in the error, in this order.
// A value missing from its table could still be written by the saved form but would be refused
// when read back.
constexpr std::array<ReferenceMode, 2> REFERENCE_MODES = {ReferenceMode::read_only, ReferenceMode::read_write};
constexpr std::array<ReferenceKind, 6> REFERENCE_KINDS = {ReferenceKind::folder,       ReferenceKind::git_repo,
                                                    ReferenceKind::i_cloud,      ReferenceKind::google_drive,
                                                    ReferenceKind::dropbox,      ReferenceKind::one_drive};

// Overloads under one name let the templates below serve both enumerations, matching against the
// same texts the writers use.
std::string_view reference_variant_text(ReferenceMode mode) { return reference_mode_text(mode); }
std::string_view reference_variant_text(ReferenceKind kind) { return reference_kind_text(kind); }

// "`a` or `b`" for two accepted values, "one of `a`, `b`, ..." for more.
template <class E, std::size_t N>
std::string reference_accepted_list(const std::array<E, N>& all) {
    // The wording follows from the table size: a third mode would turn "`a` or `b`" into the "one
    // of" form without a change here.
    std::string out = N == 2 ? "" : "one of ";
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) out += N == 2 ? " or " : ", ";
        out += "`" + std::string(reference_variant_text(all[i])) + "`";
    }
    return out;
}

// Compares whole texts byte by byte, so case and surrounding spaces count. The list of accepted
// values is built only when nothing matched.
template <class E, std::size_t N>
tolvane::Result<E> reference_variant_named(const std::string& name, const std::array<E, N>& all) {
    for (const E value : all) {
        if (reference_variant_text(value) == name) return value;
    }
    return tolvane::fail("unknown variant `" + name + "`, expected " + reference_accepted_list(all));
}

// A text, or a one-member object `{"<text>": null}`.
template <class E, std::size_t N, class V>
tolvane::Result<E> read_reference_variant(const V& value, const std::array<E, N>& all, std::string_view enum_name) {
    if (value.is_string()) return reference_variant_named(value.template get_ref<const std::string&>(), all);
    // The size test must come before `begin()` is read, since an empty object has no first member.
    // `{"read_write":1}` fails the null test and gets the type error below, while `{"other":null}`
    // gets past it and is reported as an unknown variant.
    if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
        return reference_variant_named(value.begin().key(), all);
    // Converting to `json::Value` lets one `describe` serve both JSON types this template is used
    // with.
    return tolvane::fail("invalid type: " + json::describe(json::Value(value)) + ", expected enum " +
                         std::string(enum_name));
}

// `into` is assigned only on success; a failed read leaves the mode it already had.
tolvane::Status read_reference_mode(const nlohmann::ordered_json& value, ReferenceMode& into) {
    auto mode = read_reference_variant(value, REFERENCE_MODES, "ReferenceMode");
    if (!mode) return tolvane::fail(mode.error());
    into = *mode;
    return {};
}

tolvane::Status read_reference_kind(const nlohmann::ordered_json& value, ReferenceKind& into) {
    auto kind = read_reference_variant(value, REFERENCE_KINDS, "ReferenceKind");
    if (!kind) return tolvane::fail(kind.error());
    into = *kind;
    return {};
}

// The positions here carry meaning: they are the order of the array form, the case numbers in
// `referenced_folder_member`, and the 0 and 1 that mark `id` and `path` as seen. Moving or adding
// a key means changing all of these together.
constexpr std::array<std::string_view, 5> REFERENCED_FOLDER_KEYS = {"id", "path", "label", "mode", "kind"};

// One member of a referenced folder by its position in member order.
tolvane::Status referenced_folder_member(std::size_t index, const nlohmann::ordered_json& value,
                                        ReferencedFolder& folder) {
    switch (index) {
        case 0: return json_members::read_text(value, folder.id);
        case 1: return json_members::read_text(value, folder.path);
        case 2: return json_members::read_optional_text(value, folder.label);
        case 3: return read_reference_mode(value, folder.mode);
        // Stands for index 4, `kind`. Both callers keep the index below the key count, one by its
        // length check and the other by its loop bound, so no larger index arrives.
        default: return read_reference_kind(value, folder.kind);
    }
}

tolvane::Result<ReferencedFolder> referenced_folder_from_array(const nlohmann::ordered_json& value) {
    // Two is the least because `id` and `path` come first and are required. `["a","/p"]` keeps the
    // default label, mode and kind; to reach the mode without a label, the array needs a null in
    // third place: `["a","/p",null,"read_write"]`.
    if (value.size() < 2 || value.size() > REFERENCED_FOLDER_KEYS.size()) {
        return tolvane::fail("invalid length " + std::to_string(value.size()) +
                             ", expected struct ReferencedFolder with 5 elements");
    }
    ReferencedFolder folder;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (auto read = referenced_folder_member(i, value[i], folder); !read) return tolvane::fail(read.error());
    }
    return folder;
}

}  // namespace

nlohmann::ordered_json referenced_folder_saved_json(const ReferencedFolder& folder) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = folder.id;
    out["path"] = folder.path;
    // No null is written for a missing label; the reader takes an absent key and a null alike as
    // none.
    if (folder.label) out["label"] = *folder.label;
    out["mode"] = std::string(reference_mode_text(folder.mode));
    out["kind"] = std::string(reference_kind_text(folder.kind));
    return out;
}

// Built from the saved form, so a member added there shows up in the query form as well.
nlohmann::json referenced_folder_json(const ReferencedFolder& folder) {
    // The same members; this form holds them in byte order.
    return nlohmann::json(referenced_folder_saved_json(folder));
}

nlohmann::json referenced_folders_json(const std::vector<ReferencedFolder>& folders) {
    // Made an array explicitly so that an empty list gives `[]` and not null.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& folder : folders) out.push_back(referenced_folder_json(folder));
    return out;
}

// This overload and the next use the same template, so a value gets the same result and error text
// whichever JSON type holds it.
tolvane::Result<ReferenceMode> reference_mode_from_json(const nlohmann::json& value) {
    return read_reference_variant(value, REFERENCE_MODES, "ReferenceMode");
}

tolvane::Result<ReferenceMode> reference_mode_from_json(const nlohmann::ordered_json& value) {
    return read_reference_variant(value, REFERENCE_MODES, "ReferenceMode");
}

tolvane::Result<ReferenceKind> reference_kind_from_json(const nlohmann::json& value) {
    return read_reference_variant(value, REFERENCE_KINDS, "ReferenceKind");
}

tolvane::Result<ReferenceKind> reference_kind_from_json(const nlohmann::ordered_json& value) {
    return read_reference_variant(value, REFERENCE_KINDS, "ReferenceKind");
}

tolvane::Result<ReferencedFolder> referenced_folder_from_json(const nlohmann::ordered_json& value,
                                                              const std::vector<json::RepeatedKey>& repeated,
                                                              const std::string& pointer) {
    // Taken before the repeated-key check, which applies to object members; in the array form a
    // member is known by its position alone.
    if (value.is_array()) return referenced_folder_from_array(value);
    if (!value.is_object()) return json_members::invalid_type(value, "struct ReferencedFolder");
    if (auto key = json_members::repeated_among(repeated, pointer, {"id", "path", "label", "mode", "kind"}))
        return json_members::duplicate_field(*key);
    ReferencedFolder folder;
    // Flags are needed because an empty text is accepted for `id` and `path`, so the field's value
    // cannot show whether its key was there.
    bool has_id = false, has_path = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
        for (std::size_t i = 0; i < REFERENCED_FOLDER_KEYS.size(); ++i) {
            // A key that equals none of the five runs through the whole table and is skipped
            // without an error.
            if (it.key() != REFERENCED_FOLDER_KEYS[i]) continue;
            has_id = has_id || i == 0;
            has_path = has_path || i == 1;
            // Stops at the first bad member in file order, before the required keys are checked:
            // `{"mode":1}` reports the type error, not the missing `id`.
            if (auto read = referenced_folder_member(i, it.value(), folder); !read) return tolvane::fail(read.error());
        }
    }
    if (!has_id) return json_members::missing_field("id");
    if (!has_path) return json_members::missing_field("path");
    return folder;
}

tolvane::Result<ReferencedFolder> referenced_folder_from_json(const nlohmann::json& value) {
    // The conversion picks the ordered overload, with no repeated keys to report. Members arrive
    // in the source's byte order, so when both `kind` and `mode` are bad, the `kind` error is
    // returned.
    return referenced_folder_from_json(nlohmann::ordered_json(value));
}

}  // namespace project_records
