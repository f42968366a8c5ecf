#pragma once
// Opening files, folders and URLs with the desktop's own handlers, through GIO; never a shell.
#include <filesystem>
#include <string>

#include "core/error.h"

namespace tarvik::platform {

Status open_path(const std::filesystem::path& path);
Status open_url(const std::string& url);
// Shows the file selected in the file manager, or at least its folder.
Status reveal_in_folder(const std::filesystem::path& path);

}  // namespace tarvik::platform
