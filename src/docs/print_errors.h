#pragma once
// The words a document or a print failed with, as the page receives them: the Russian text
// stays, and the failures a user can act on carry a code (no browser, a missing template, a
// print that failed or overstayed, an order without lines, the seller's details missing).
#include <string>
#include <string_view>

#include "core/error.h"
#include "docs/printing.h"

namespace tarvik::docs {

// `document`: the document's type name (a template's name); `limits`: those the print ran with.
AppError document_error(std::string text, std::string_view document, const PrintLimits& limits = {});
// The same for an error already made: its kind stays, the code is added when it has none.
AppError document_error(AppError e, std::string_view document, const PrintLimits& limits = {});

}  // namespace tarvik::docs
