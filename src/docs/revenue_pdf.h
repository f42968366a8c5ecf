#pragma once
// The revenue-by-trade-point report, drawn as a PDF 1.4 file by the program itself.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.h"
#include "docs/font.h"

namespace tarvik::docs {

struct RevenueRow {
    std::string shop;
    double revenue = 0;
};

// The rows: every trade point not deleted, its completed, non-deleted orders from date_from on
// and up to the whole day of date_to; highest first.
std::expected<std::vector<RevenueRow>, std::string> query_revenue(db::Db& db, const std::optional<std::string>& date_from,
                                                                  const std::optional<std::string>& date_to);
// The file from rows already read.
std::string write_revenue_pdf(const PdfFont& font, const std::vector<RevenueRow>& rows,
                              const std::optional<std::string>& date_from, const std::optional<std::string>& date_to);
// Font, query and file; the failure text.
std::expected<std::string, std::string> build_revenue_pdf(db::Db& db, const std::optional<std::string>& date_from,
                                                          const std::optional<std::string>& date_to);

}  // namespace tarvik::docs
