#pragma once
// The CSV exports of the four lists and the templates of the three importable ones. The
// columns of clients, products and leads are the exported ones of their declarations
// (csv_columns.h), each under the first of the header texts the import reads, so an exported
// file imports again.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/connection.h"
#include "exchange/csv_format.h"

namespace tarvik::exchange {

// The export headers, in order.
extern const std::vector<std::string_view> kClientCsvColumns;
extern const std::vector<std::string_view> kProductCsvColumns;
extern const std::vector<std::string_view> kLeadCsvColumns;
extern const std::vector<std::string_view> kOrderCsvColumns;

// The Russian label of an order status code; any other code as it is.
std::string_view order_status_label(std::string_view status);

// The whole export text of the entity, as `viewer` may see it (masked phones): clients,
// leads and orders of one trade point or of all, every product. Text cells are guarded
// against being read as formulas. Rights are the caller's to check.
Result<std::string> build_export_csv(db::Db& db, CsvEntity entity, std::optional<std::int64_t> shop_id,
                                     std::optional<std::int64_t> viewer);

// The header and one sample record; orders have none.
Result<std::string> csv_template(CsvEntity entity);

// "tarvik_{entity}_{stamp}.csv".
std::string export_csv_file_name(std::string_view entity);

}  // namespace tarvik::exchange
