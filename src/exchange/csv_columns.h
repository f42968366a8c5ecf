#pragma once
// The CSV columns of the three importable lists, declared once per list and read by both the
// export and the import. Each column is a member of the list's record, or a named extra the
// import resolves itself (a trade point or category by its name). It has the header texts the
// import knows it by, the first of which is the one the export writes, so an exported file
// imports again. The import finds the columns in this order (ParsedCsv::columns); the export
// writes the exported ones in this order. A column is reached by its field name, checked when
// the program is compiled: a name that is not declared here, or a declared member the record
// lacks, does not build.
#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "catalog/records.h"
#include "clients/records.h"
#include "core/record.h"
#include "exchange/csv_format.h"
#include "pipeline/lead_records.h"

namespace tarvik::exchange {

inline constexpr std::size_t kMaxCsvAliases = 8;

struct CsvColumn {
    enum Use : unsigned {
        Imported = 0,         // read by the import only
        Exported = 1u << 0,   // also written by the export, under its first header text
        Named = 1u << 1,      // not a member of the record: a name the import looks up
    };
    std::string_view field;
    unsigned use = Imported;
    std::array<std::string_view, kMaxCsvAliases> aliases{};  // unused places stay empty

    constexpr bool exported() const { return (use & Exported) != 0; }
    constexpr bool named() const { return (use & Named) != 0; }
    constexpr std::string_view header() const { return aliases[0]; }
    constexpr std::span<const std::string_view> header_texts() const {
        std::size_t n = 0;
        while (n < aliases.size() && !aliases[n].empty()) ++n;
        return {aliases.data(), n};
    }
};

template <rec::Declared R, std::size_t N>
struct CsvColumns {
    std::array<CsvColumn, N> columns;

    // The column's place in the import's header lookup.
    consteval std::size_t key(std::string_view field) const {
        for (std::size_t i = 0; i < N; ++i)
            if (columns[i].field == field) return i;
        throw "no CSV column of that field";
    }
    // The column's place in an exported row.
    consteval std::size_t cell(std::string_view field) const {
        std::size_t at = 0;
        for (const auto& c : columns) {
            if (c.field == field) {
                if (!c.exported()) throw "the export does not write that column";
                return at;
            }
            at += c.exported() ? 1 : 0;
        }
        throw "no CSV column of that field";
    }
    constexpr std::size_t exported_count() const {
        std::size_t n = 0;
        for (const auto& c : columns) n += c.exported() ? 1 : 0;
        return n;
    }
    // The export's header, in order.
    std::vector<std::string_view> headers() const {
        std::vector<std::string_view> out;
        for (const auto& c : columns)
            if (c.exported()) out.push_back(c.header());
        return out;
    }
};

// The declaration of R's CSV columns, checked as it is compiled: every field but a named extra
// is a column of R, a named extra is none, and each column has a header text.
template <rec::Declared R, std::size_t N>
consteval CsvColumns<R, N> csv_columns(const CsvColumn (&columns)[N]) {
    CsvColumns<R, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        const CsvColumn& c = columns[i];
        bool declared = false;
        rec::for_each_field<R>([&](const auto& f, auto) { declared = declared || (f.is_column() && f.name == c.field); });
        if (declared == c.named()) throw "a CSV column must be a column of the record, or a named extra it lacks";
        if (c.header().empty()) throw "a CSV column needs a header text";
        out.columns[i] = c;
    }
    return out;
}

// A person's and a trade point's columns read the same in the clients' and the leads' files.
namespace csv_shared {
using enum CsvColumn::Use;
inline constexpr CsvColumn kFullName{
    "full_name", Exported, {"ФИО", "Имя", "Имя клиента", "Полное имя", "full_name", "fullname", "name"}};
inline constexpr CsvColumn kPhone{
    "phone", Exported, {"Телефон", "Телефон клиента", "Номер телефона", "phone", "tel", "phone_number"}};
inline constexpr CsvColumn kSource{"source", Exported, {"Источник", "Откуда", "source"}};
inline constexpr CsvColumn kShopId{"shop_id", Imported, {"ID точки", "ID торговой точки", "Точка (ID)", "shop_id"}};
inline constexpr CsvColumn kShopName{
    "shop_name", Exported | Named, {"Точка", "Торговая точка", "Точка продаж", "shop", "shop_name", "точка"}};
}  // namespace csv_shared

inline constexpr auto kClientCsv = [] {
    using enum CsvColumn::Use;
    using namespace csv_shared;
    return csv_columns<clients::Client>({
        kFullName,
        kPhone,
        {"email", Exported, {"Email", "E-mail", "Почта", "Эл. почта", "email"}},
        {"delivery_address", Exported, {"Адрес доставки", "Адрес", "delivery_address", "address"}},
        kSource,
        {"note", Exported, {"Примечание", "Заметки", "Заметка", "Комментарий", "note", "notes", "comment"}},
        {"company_id", Imported, {"ID компании", "Компания (ID)", "company_id", "company"}},
        kShopId,
        kShopName,
    });
}();

inline constexpr auto kLeadCsv = [] {
    using enum CsvColumn::Use;
    using namespace csv_shared;
    return csv_columns<pipeline::Lead>({
        kFullName,
        kPhone,
        {"email", Exported, {"Email", "E-mail", "Почта", "email"}},  // "Эл. почта" reads clients only
        kSource,
        {"status", Exported, {"Статус", "status"}},
        {"comment", Exported, {"Комментарий", "Комментарий к лиду", "comment"}},
        {"budget", Exported, {"Бюджет", "Сумма", "budget"}},
        kShopId,
        kShopName,
    });
}();

inline constexpr auto kProductCsv = [] {
    using enum CsvColumn::Use;
    return csv_columns<catalog::Product>({
        {"article", Exported, {"Артикул", "Арт.", "Арт", "Код", "Код товара", "article", "sku"}},
        {"name",
         Exported,
         {"Название", "Название товара", "Наименование", "Наименование товара", "Товар", "name", "title"}},
        {"base_price", Exported, {"Цена", "Цена продажи", "Цена, руб.", "price", "base_price"}},
        {"cost_price", Exported, {"Закупочная цена", "Себестоимость", "Закупка", "cost", "cost_price"}},
        {"unit", Exported, {"Ед. изм.", "Единица", "Единицы", "Ед.", "unit"}},
        {"description", Exported, {"Описание", "description", "desc"}},
        {"is_active", Exported, {"Активен", "Активный", "Доступен", "В продаже", "is_active", "active"}},
        {"category_id", Imported, {"ID категории", "Категория (ID)", "category_id"}},
        {"category_name", Exported | Named, {"Категория", "Название категории", "category", "category_name"}},
    });
}();

// The columns of an importable list in their declared order. Orders, whose import is refused
// before any reading, read as products.
constexpr std::span<const CsvColumn> csv_columns_of(CsvEntity entity) {
    switch (entity) {
        case CsvEntity::Clients: return kClientCsv.columns;
        case CsvEntity::Leads: return kLeadCsv.columns;
        default: return kProductCsv.columns;
    }
}

}  // namespace tarvik::exchange
