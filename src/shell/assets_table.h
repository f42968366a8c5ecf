/*
 * Declares the table of embedded files, each a path and a half-open byte range.
 */
#pragma once
#include <cstddef>

namespace tarvik::shell {

struct EmbeddedFile {
    const char* path;
    const char* begin;
    const char* end;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

}  // namespace tarvik::shell
