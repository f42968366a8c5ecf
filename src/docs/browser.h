#pragma once
// The Chromium-family browser that prints documents to PDF.
#include <optional>
#include <string>

namespace tarvik::docs {

// The first installed browser found on PATH, or none.
std::optional<std::string> find_browser();
// Makes the file the printing browser of this process (TARVIK_CHROME_PATH); the error text
// when the path names no regular file.
std::optional<std::string> apply_browser_path(const std::string& path);

}  // namespace tarvik::docs
