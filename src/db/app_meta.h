#pragma once
// Installation-wide values kept in the key/value table app_meta.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/connection.h"

namespace tarvik {

namespace meta_keys {
inline constexpr std::string_view kSetupComplete = "setup_complete";
inline constexpr std::string_view kOwnerUsername = "owner_username";
inline constexpr std::string_view kImportDone = "import_done";
inline constexpr std::string_view kImportSource = "import_source";
inline constexpr std::string_view kPdfBrowserPath = "pdf_browser_path";
// "1" while `pdf_browser_path` holds a browser the program found by itself rather than the
// user's choice, which then does not stand before TARVIK_CHROME_PATH.
inline constexpr std::string_view kPdfBrowserFound = "pdf_browser_found";
inline constexpr std::string_view kOrgCompanyId = "org_company_id";
inline constexpr std::string_view kConsentAcceptedAt = "consent_accepted_at";
inline constexpr std::string_view kConsentVersion = "consent_version";
// The hash given to the initial account when it was made, so later starts can tell whether
// that account still holds its initial password without the password being kept anywhere.
inline constexpr std::string_view kInitialPasswordHash = "initial_password_hash";
inline constexpr std::string_view kOrderFieldsSeeded = "order_custom_fields_seeded";
// The collator version the clients' name keys were made under (db/name_keys).
inline constexpr std::string_view kNameKeyVersion = "name_key_version";
}  // namespace meta_keys

Result<std::optional<std::string>> get_app_meta(db::Db& db, std::string_view key);
Status set_app_meta(db::Db& db, std::string_view key, std::string_view value);

}  // namespace tarvik
