#include "exchange/csv_import.h"

#include <charconv>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "catalog/store.h"
#include "core/time.h"
#include "db/record.h"
#include "db/stamping.h"
#include "clients/store.h"
#include "core/text.h"
#include "pipeline/lead_store.h"

namespace tarvik::exchange {

const std::vector<CsvAlias> kClientCsvAliases = {
    {"full_name", {"ФИО", "Имя", "Имя клиента", "Полное имя", "full_name", "fullname", "name"}},
    {"phone", {"Телефон", "Телефон клиента", "Номер телефона", "phone", "tel", "phone_number"}},
    {"email", {"Email", "E-mail", "Почта", "Эл. почта", "email"}},
    {"delivery_address", {"Адрес доставки", "Адрес", "delivery_address", "address"}},
    {"source", {"Источник", "Откуда", "source"}},
    {"note", {"Примечание", "Заметки", "Заметка", "Комментарий", "note", "notes", "comment"}},
    {"company_id", {"ID компании", "Компания (ID)", "company_id", "company"}},
    {"shop_id", {"ID точки", "ID торговой точки", "Точка (ID)", "shop_id"}},
    {"shop_name", {"Точка", "Торговая точка", "Точка продаж", "shop", "shop_name", "точка"}},
};

const std::vector<CsvAlias> kLeadCsvAliases = {
    {"full_name", {"ФИО", "Имя", "Имя клиента", "Полное имя", "full_name", "fullname", "name"}},
    {"phone", {"Телефон", "Телефон клиента", "Номер телефона", "phone", "tel", "phone_number"}},
    {"email", {"Email", "E-mail", "Почта", "email"}},
    {"source", {"Источник", "Откуда", "source"}},
    {"status", {"Статус", "status"}},
    {"comment", {"Комментарий", "Комментарий к лиду", "comment"}},
    {"budget", {"Бюджет", "Сумма", "budget"}},
    {"shop_id", {"ID точки", "ID торговой точки", "Точка (ID)", "shop_id"}},
    {"shop_name", {"Точка", "Торговая точка", "Точка продаж", "shop", "shop_name", "точка"}},
};

const std::vector<CsvAlias> kProductCsvAliases = {
    {"article", {"Артикул", "Арт.", "Арт", "Код", "Код товара", "article", "sku"}},
    {"name", {"Название", "Название товара", "Наименование", "Наименование товара", "Товар", "name", "title"}},
    {"base_price", {"Цена", "Цена продажи", "Цена, руб.", "price", "base_price"}},
    {"cost_price", {"Закупочная цена", "Себестоимость", "Закупка", "cost", "cost_price"}},
    {"unit", {"Ед. изм.", "Единица", "Единицы", "Ед.", "unit"}},
    {"description", {"Описание", "description", "desc"}},
    {"is_active", {"Активен", "Активный", "Доступен", "В продаже", "is_active", "active"}},
    {"category_id", {"ID категории", "Категория (ID)", "category_id"}},
    {"category_name", {"Категория", "Название категории", "category", "category_name"}},
};

namespace {

const std::vector<CsvAlias>& aliases_of(CsvEntity entity) {
    switch (entity) {
        case CsvEntity::Clients: return kClientCsvAliases;
        case CsvEntity::Leads: return kLeadCsvAliases;
        default: return kProductCsvAliases;
    }
}

// Column positions of the alias tables, in their order.
enum ClientCol { CFullName, CPhone, CEmail, CAddress, CSource, CNote, CCompanyId, CShopId, CShopName };
enum LeadCol { LFullName, LPhone, LEmail, LSource, LStatus, LComment, LBudget, LShopId, LShopName };
enum ProductCol { PArticle, PName, PBasePrice, PCostPrice, PUnit, PDescription, PIsActive, PCategoryId, PCategoryName };

bool record_blank(const CsvRecord& r) {
    for (const auto& c : r.cells)
        if (!is_blank(c)) return false;
    return true;
}

}  // namespace

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
    // from_chars reads a "-" itself, so the most negative value fits; a "+" it does not take.
    std::string_view s = text.starts_with('+') ? text.substr(1) : text;
    std::string_view digits = s.starts_with('-') && !text.starts_with('+') ? s.substr(1) : s;
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

Result<ParsedCsv> parse_csv_import(CsvEntity entity, std::string_view text) {
    if (is_blank(text)) return std::unexpected(validation_error("файл пуст"));
    ParsedCsv out;
    out.delimiter = detect_csv_delimiter(text);
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    auto records = parse_csv_records(text, out.delimiter);
    if (records.empty()) return std::unexpected(validation_error("файл пуст"));
    if (record_blank(records.front())) return std::unexpected(validation_error("в файле нет заголовка"));

    std::vector<std::string> header;
    header.reserve(records.front().cells.size());
    for (const auto& cell : records.front().cells) header.push_back(normalize_csv_header(cell));
    for (const auto& key : aliases_of(entity)) {
        std::vector<std::string> forms;
        for (auto alias : key.aliases) forms.push_back(normalize_csv_header(alias));
        std::optional<std::size_t> column;
        for (std::size_t i = 0; i < header.size() && !column; ++i)
            for (const auto& f : forms)
                if (header[i] == f) {
                    column = i;
                    break;
                }
        out.columns.push_back(column);
    }
    out.rows.reserve(records.size() - 1);
    for (std::size_t i = 1; i < records.size(); ++i)
        if (!record_blank(records[i])) out.rows.push_back(std::move(records[i]));
    return out;
}

namespace {

struct Lookups {
    std::vector<catalog::Shop> shops;  // by name
    std::unordered_map<std::int64_t, bool> shop_ids;
    std::vector<catalog::Category> categories;
    std::unordered_map<std::int64_t, bool> category_ids;
    std::unordered_map<std::string, std::int64_t> shop_by_name;      // first in name order
    std::unordered_map<std::string, std::int64_t> category_by_name;  // first in list order
};

class RowReader {
public:
    RowReader(const ParsedCsv& p, const CsvRecord& r) : p_(p), r_(r) {}
    // The trimmed cell of the key's column without a formula guard; none when absent or empty.
    std::optional<std::string> cell(std::size_t key) const {
        const auto& col = p_.columns[key];
        if (!col || *col >= r_.cells.size()) return std::nullopt;
        std::string v = trim_white(unguard_csv_cell(r_.cells[*col]));
        if (v.empty()) return std::nullopt;
        return v;
    }

private:
    const ParsedCsv& p_;
    const CsvRecord& r_;
};

using Failure = std::string;

std::variant<std::int64_t, Failure> resolve_row_shop(const RowReader& row, std::size_t id_key, std::size_t name_key,
                                                      const Lookups& l, std::optional<std::int64_t> fallback) {
    if (auto id = row.cell(id_key)) {
        auto n = parse_whole_number(*id);
        if (!n) return fmt::format("ID точки: не число «{}»", *id);
        if (!l.shop_ids.contains(*n)) return fmt::format("торговая точка {} не найдена", *n);
        return *n;
    }
    if (auto name = row.cell(name_key)) {
        auto it = l.shop_by_name.find(normalize_csv_header(*name));
        if (it == l.shop_by_name.end()) return fmt::format("торговая точка «{}» не найдена", *name);
        return it->second;
    }
    if (fallback) return *fallback;
    return Failure("не указана торговая точка (заполните колонку «Точка»)");
}

using Prepared = std::variant<clients::ClientInput, catalog::ProductInput, pipeline::LeadInput, Failure>;

Prepared client_row(const RowReader& row, const Lookups& l, std::optional<std::int64_t> fallback) {
    clients::ClientInput in;
    auto name = row.cell(CFullName);
    if (!name) return Failure("не заполнено «ФИО»");
    auto phone = row.cell(CPhone);
    if (!phone) return Failure("не заполнен «Телефон»");
    auto shop = resolve_row_shop(row, CShopId, CShopName, l, fallback);
    if (auto* f = std::get_if<Failure>(&shop)) return std::move(*f);
    in.full_name = std::move(*name);
    in.phone = std::move(*phone);
    in.shop_id = std::get<std::int64_t>(shop);
    in.email = row.cell(CEmail);
    if (auto company = row.cell(CCompanyId)) {
        auto n = parse_whole_number(*company);
        if (!n) return fmt::format("ID компании: не число «{}»", *company);
        in.company_id = *n;
    }
    in.delivery_address = row.cell(CAddress).value_or("");
    if (auto source = row.cell(CSource)) in.source = std::move(*source);
    in.note = row.cell(CNote).value_or("");
    return in;
}

Prepared lead_row(const RowReader& row, const Lookups& l, std::optional<std::int64_t> fallback) {
    pipeline::LeadInput in;
    auto name = row.cell(LFullName);
    if (!name) return Failure("не заполнено «ФИО»");
    auto phone = row.cell(LPhone);
    if (!phone) return Failure("не заполнен «Телефон»");
    auto shop = resolve_row_shop(row, LShopId, LShopName, l, fallback);
    if (auto* f = std::get_if<Failure>(&shop)) return std::move(*f);
    in.full_name = std::move(*name);
    in.phone = std::move(*phone);
    in.shop_id = std::get<std::int64_t>(shop);
    in.email = row.cell(LEmail);
    if (auto budget = row.cell(LBudget)) {
        auto v = parse_amount(*budget);
        if (!v) return std::move(v.error());
        in.budget = *v;
    }
    if (auto source = row.cell(LSource)) in.source = std::move(*source);
    if (auto status = row.cell(LStatus)) in.status = std::move(*status);
    in.comment = row.cell(LComment).value_or("");
    return in;
}

Prepared product_row(const RowReader& row, const Lookups& l) {
    catalog::ProductInput in;
    auto article = row.cell(PArticle);
    if (!article) return Failure("не заполнен «Артикул»");
    auto name = row.cell(PName);
    if (!name) return Failure("не заполнено «Название»");
    in.article = std::move(*article);
    in.name = std::move(*name);
    if (auto price = row.cell(PBasePrice)) {
        auto v = parse_amount(*price);
        if (!v) return std::move(v.error());
        in.base_price = *v;
    }
    if (auto cost = row.cell(PCostPrice)) {
        auto v = parse_amount(*cost);
        if (!v) return std::move(v.error());
        in.cost_price = *v;
    }
    if (auto unit = row.cell(PUnit)) in.unit = std::move(*unit);
    if (auto active = row.cell(PIsActive)) {
        auto v = parse_csv_bool(*active);
        if (!v) return fmt::format("не распознано да/нет: «{}»", *active);
        in.is_active = *v;
    }
    if (auto id = row.cell(PCategoryId)) {
        auto n = parse_whole_number(*id);
        if (!n) return fmt::format("ID категории: не число «{}»", *id);
        if (!l.category_ids.contains(*n)) return fmt::format("категория {} не найдена", *n);
        in.category_id = *n;
    } else if (auto cname = row.cell(PCategoryName)) {
        auto it = l.category_by_name.find(normalize_csv_header(*cname));
        if (it != l.category_by_name.end()) in.category_id = it->second;
    }
    in.description = row.cell(PDescription).value_or("");
    return in;
}

Result<Lookups> read_lookups(db::Db& db) {
    Lookups l;
    l.shops = TRY(catalog::query_shops(db));
    for (const auto& s : l.shops) {
        l.shop_ids.emplace(s.id, true);
        l.shop_by_name.try_emplace(normalize_csv_header(s.name), s.id);
    }
    l.categories = TRY(catalog::fetch_categories(db));
    for (const auto& c : l.categories) {
        l.category_ids.emplace(c.id, true);
        l.category_by_name.try_emplace(normalize_csv_header(c.name), c.id);
    }
    return l;
}

// Writes each accepted row in a savepoint of its own, with statements prepared once for the
// whole import: the same columns, stamps and uniqueness text as the stores' own inserts.
class RowWriter {
public:
    static Result<RowWriter> open(db::Db& db, std::string_view device_id, CsvEntity entity) {
        RowWriter w(db, device_id);
        w.begin_ = TRY(db.prepare("SAVEPOINT csv_row"));
        w.release_ = TRY(db.prepare("RELEASE csv_row"));
        w.undo_ = TRY(db.prepare("ROLLBACK TO csv_row"));
        switch (entity) {
            case CsvEntity::Clients: w.insert_ = TRY(db.prepare(db::insert_sql<clients::Client>())); break;
            case CsvEntity::Leads: w.insert_ = TRY(db.prepare(db::insert_sql<pipeline::Lead>())); break;
            default: w.insert_ = TRY(db.prepare(db::insert_sql<catalog::Product>())); break;
        }
        return w;
    }

    Status write(const Prepared& row) {
        TRY(step(begin_));
        Status done = std::visit([&](const auto& in) { return insert(in); }, row);
        if (done) {
            if (auto released = step(release_); !released) done = std::move(released);
        }
        if (!done) {
            (void)insert_.reset();
            // The row's own changes go; the import's transaction stays.
            (void)step(undo_);
            (void)step(release_);
        }
        return done;
    }

private:
    RowWriter(db::Db& db, std::string_view device_id) : db_(db), device_id_(device_id) {}

    static Status step(db::Statement& st) {
        Status r = st.run();
        (void)st.reset();
        return r;
    }
    template <class R>
    Status put(R& r) {
        db::stamp_new(r, device_id_, now_rfc3339());
        TRY(db::insert_with(db_, insert_, r));
        return {};
    }
    Status insert(const clients::ClientInput& in) {
        clients::Client c;
        c.full_name = in.full_name;
        c.phone = in.phone;
        c.email = in.email;
        c.delivery_address = in.delivery_address;
        c.source = in.source;
        c.note = in.note;
        c.company_id = in.company_id;
        c.shop_id = *in.shop_id;
        return put(c);
    }
    Status insert(const pipeline::LeadInput& in) {
        pipeline::Lead l;
        l.full_name = in.full_name;
        l.phone = in.phone;
        l.email = in.email;
        l.source = in.source;
        l.status = in.status;
        l.comment = in.comment;
        l.budget = in.budget;
        l.shop_id = *in.shop_id;
        return put(l);
    }
    Status insert(const catalog::ProductInput& in) {
        catalog::Product p;
        p.article = in.article;
        p.name = in.name;
        p.base_price = in.base_price;
        p.cost_price = in.cost_price;
        p.unit = in.unit;
        p.description = in.description;
        p.is_active = in.is_active;
        p.category_id = in.category_id;
        if (auto r = put(p); !r) return std::unexpected(map_unique_error(std::move(r.error()), "товар с таким артикулом"));
        return {};
    }
    Status insert(const Failure&) { return {}; }

    db::Db& db_;
    std::string device_id_;
    db::Statement begin_, release_, undo_, insert_;
};

// Widens the page cache for the length of one import and gives the old size back after.
class CacheWidening {
public:
    CacheWidening(db::Db& db, std::size_t rows) : db_(db) {
        if (rows < kFromRows) return;
        auto old = db_.scalar_int("PRAGMA cache_size");
        if (!old) return;
        old_ = *old;
        // Negative sizes are KiB: about 1 KiB per imported row, at most 256 MiB.
        const std::int64_t kib = std::min<std::int64_t>(static_cast<std::int64_t>(rows), 256 * 1024);
        if (!db_.exec_batch(fmt::format("PRAGMA cache_size = -{}", kib))) old_.reset();
    }
    ~CacheWidening() {
        if (old_) (void)db_.exec_batch(fmt::format("PRAGMA cache_size = {}", *old_));
    }
    CacheWidening(const CacheWidening&) = delete;
    CacheWidening& operator=(const CacheWidening&) = delete;

private:
    static constexpr std::size_t kFromRows = 2000;
    db::Db& db_;
    std::optional<std::int64_t> old_;
};

}  // namespace

Result<CsvImportReport> import_csv_rows(db::Db& db, std::string_view device_id, CsvEntity entity,
                                        std::string_view entity_name, const ParsedCsv& parsed,
                                        std::optional<std::int64_t> shop_id) {
    // A large file's rows touch many index pages before the commit; with the default cache
    // they would be written out and read back again many times over.
    CacheWidening widened(db, parsed.rows.size());
    auto tx = TRY(db::Transaction::begin(db));
    const Lookups l = TRY(read_lookups(db));
    if (shop_id && !l.shop_ids.contains(*shop_id))
        return std::unexpected(validation_error(fmt::format("торговая точка {} не найдена", *shop_id)));

    std::vector<Prepared> prepared;
    prepared.reserve(parsed.rows.size());
    for (const auto& record : parsed.rows) {
        RowReader row(parsed, record);
        switch (entity) {
            case CsvEntity::Clients: prepared.push_back(client_row(row, l, shop_id)); break;
            case CsvEntity::Leads: prepared.push_back(lead_row(row, l, shop_id)); break;
            default: prepared.push_back(product_row(row, l)); break;
        }
    }

    RowWriter writer = TRY(RowWriter::open(db, device_id, entity));
    CsvImportReport report;
    report.entity = std::string(entity_name);
    report.total = static_cast<std::int64_t>(parsed.rows.size());
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        const std::int64_t number = parsed.rows[i].number;
        if (auto* f = std::get_if<Failure>(&prepared[i])) {
            report.errors.push_back(ImportRowError{number, std::move(*f)});
            continue;
        }
        Status wrote = writer.write(prepared[i]);
        if (wrote)
            ++report.imported;
        else
            report.errors.push_back(ImportRowError{number, wrote.error().display()});
    }
    TRY(tx.commit());
    return report;
}

}  // namespace tarvik::exchange
