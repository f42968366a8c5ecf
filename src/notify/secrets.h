#pragma once
// Credentials that users enter for outside services (the SMTP password, the Telegram bot
// token) are kept in the settings files only in sealed form: AES-256-GCM under a random key
// of this installation, "secrets.key" (0600) in the configuration folder (0700). The key never
// leaves that file; the settings files can then be copied, shown or backed up without handing
// the credential over with them. It does not protect against someone who can read the whole
// folder as this user.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarvik::notify {

inline constexpr std::string_view kSealedPrefix = "sealed:v1:";

// The key file of the installation in `config_dir`.
std::filesystem::path secret_key_path(const std::filesystem::path& config_dir);

// Whether a stored value is in sealed form (anything else is a clear-text value of an old file).
bool is_sealed(std::string_view stored);

// Seals `plain` for storage under `purpose` (the settings key it is stored under, so a value
// moved to another key does not open). Makes the folder private and the key on first use. An
// empty value stays empty. Errors never carry the value.
Result<std::string> seal_secret(const std::filesystem::path& config_dir, std::string_view purpose,
                                std::string_view plain);

// The clear value of a stored one: a sealed value is opened with the installation's key, any
// other value is taken as it is. A value that does not open (another installation's key, a
// damaged file) is a Config error that does not quote it.
Result<std::string> unseal_secret(const std::filesystem::path& config_dir, std::string_view purpose,
                                  std::string_view stored);

// Writes a settings file that holds sealed values: the folder made private, the file replaced
// atomically with 0600.
Status write_private_settings(const std::filesystem::path& path, std::string_view text);

}  // namespace tarvik::notify
