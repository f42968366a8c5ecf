#pragma once
// The trade point's QR image from `<data>/qr/qr_map.json` as a data: URI.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::docs {

std::optional<std::string> load_qr_images(std::string_view prefix, const std::optional<std::filesystem::path>& data_dir);

}  // namespace tarvik::docs
