// The JSON forms a referenced folder (lib/referenced_folder.h) travels in: the saved form inside a
// workspace's project state (also the answer of the referenced-folder commands) and the query form
// sent to the sidecar.
//
// Thread-safety: plain values and pure functions; no lock, no input or output.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"
#include "json/json.h"
#include "lib/referenced_folder.h"

namespace project_records {

// The record and its kinds are in src/lib; their JSON forms are here.
using persistence::ReferenceKind;
using persistence::ReferenceMode;
using persistence::ReferencedFolder;

// --- Writers (cannot fail) ---------------------------------------------------------------------

// The saved form, keys in this order: `id`, `path`, `label` (only when there is one), `mode`,
// `kind`. Also the answer of the referenced-folder commands.
nlohmann::ordered_json referenced_folder_saved_json(const ReferencedFolder& folder);

// The query form for the sidecar: the same keys in byte order (`id`, `kind`, `label`?, `mode`,
// `path`).
nlohmann::json referenced_folder_json(const ReferencedFolder& folder);
// The folders in list order as a JSON array of the query form.
nlohmann::json referenced_folders_json(const std::vector<ReferencedFolder>& folders);

// --- Readers -----------------------------------------------------------------------------------
// `repeated` is the list of keys the strict reader (`json::parse_ordered_reporting`) found given
// twice in the text the value came from, and `pointer` where the value sits in that text (a JSON
// pointer, "" for the top). A value that did not come from text passes neither.

// A mode or a kind: exactly one of the texts above, or a one-member object whose key is one of
// them and whose value is null (`{"read_write":null}`; never written). Errors:
//   "unknown variant `READ_ONLY`, expected `read_only` or `read_write`"
//   "unknown variant `icloud`, expected one of `folder`, `git_repo`, `i_cloud`, `google_drive`,
//    `dropbox`, `one_drive`"
//   "invalid type: <found>, expected enum ReferenceMode" (or ReferenceKind) for any other value.
tolvane::Result<ReferenceMode> reference_mode_from_json(const nlohmann::json& value);
tolvane::Result<ReferenceMode> reference_mode_from_json(const nlohmann::ordered_json& value);
tolvane::Result<ReferenceKind> reference_kind_from_json(const nlohmann::json& value);
tolvane::Result<ReferenceKind> reference_kind_from_json(const nlohmann::ordered_json& value);

// A referenced folder from an object (keys `id`, `path`, `label`, `mode`, `kind` matched exactly,
// others skipped) or from an array of at most those five members in that order (never written).
// `id` and `path` are required (checked in that order: "missing field `id`"); `label` null or
// missing is none; `mode` missing is "read_only", `kind` missing "folder". Errors: "duplicate
// field `<key>`" for one of the five keys given twice in this object, "invalid length N, expected
// struct ReferencedFolder with 5 elements" for an array shorter than two or longer than five,
// "invalid type: <found>, expected struct ReferencedFolder", and the errors of the field reads.
tolvane::Result<ReferencedFolder> referenced_folder_from_json(const nlohmann::ordered_json& value,
                                                              const std::vector<json::RepeatedKey>& repeated = {},
                                                              const std::string& pointer = "");
tolvane::Result<ReferencedFolder> referenced_folder_from_json(const nlohmann::json& value);

}  // namespace project_records
