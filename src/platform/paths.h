#pragma once
#include <filesystem>

#include "core/error.h"

namespace tarvik::platform {

inline constexpr const char* kAppIdentifier = "com.tarvik.crm";

// The per-user application-data folder: $XDG_DATA_HOME/com.tarvik.crm, by default
// ~/.local/share/com.tarvik.crm. Not created here.
Result<std::filesystem::path> app_data_dir();

// The folder of the running program file (the installation's resource folder).
Result<std::filesystem::path> executable_dir();

}  // namespace tarvik::platform
