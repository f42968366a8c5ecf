#include "exchange/csv_import.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <map>
#include <memory>
#include <span>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "catalog/store.h"
#include "core/time.h"
#include "db/change_tracking.h"
#include "db/name_keys.h"
#include "db/record.h"
#include "exchange/csv_columns.h"
#include "core/collate.h"
#include "core/parallel.h"
#include "core/random.h"
#include "clients/store.h"
#include "core/text.h"
#include "exchange/text_encoding.h"
#include "ops/bounds.h"
#include "pipeline/lead_store.h"

namespace tarvik::exchange {

namespace {

bool record_blank(const CsvRecord& r) {
    for (const auto& c : r.cells)
        if (!is_blank(c)) return false;
    return true;
}

// A text's records cut into `parts` parts, each of them ending just after a line feed outside
// quotes, where the reading of the whole text would stand with nothing carried over: whether a
// place is inside quotes is the evenness of the quotes before it, as each quote opens or closes
// one and a doubled quote does both. Gives the parts' starts in [from, text's end), then the
// end, and counts the line ends (LF, CR LF and a lone CR), which the records cannot outnumber
// by more than one.
std::vector<std::size_t> cut_in_parts(std::string_view text, std::size_t from, std::size_t parts,
                                      std::size_t& line_ends) {
    parts = std::max<std::size_t>(parts, 1);
    const std::size_t n = text.size() - from;
    std::vector<std::size_t> quotes(parts, 0), ends_in(parts, 0);
    const unsigned threads = parallel_width(n, std::size_t{1} << 20);
    run_parallel(threads, [&](unsigned t) {
        auto [first, last] = part_of(parts, threads, t);
        for (std::size_t i = first; i < last; ++i) {
            auto [a, b] = part_of(n, static_cast<unsigned>(parts), static_cast<unsigned>(i));
            const auto slice = text.substr(from + a, b - a);
            quotes[i] = static_cast<std::size_t>(std::ranges::count(slice, '"'));
            std::size_t ends = static_cast<std::size_t>(std::ranges::count(slice, '\n'));
            for (auto at = slice.find('\r'); at != std::string_view::npos; at = slice.find('\r', at + 1))
                if (const std::size_t after = from + a + at + 1; after >= text.size() || text[after] != '\n') ++ends;
            ends_in[i] = ends;
        }
    });
    line_ends = 0;
    for (auto e : ends_in) line_ends += e;
    std::vector<std::size_t> starts{from};
    std::size_t before = 0;
    for (std::size_t i = 1; i < parts; ++i) {
        before += quotes[i - 1];
        std::size_t at = from + part_of(n, static_cast<unsigned>(parts), static_cast<unsigned>(i)).first;
        bool inside = before % 2 != 0;
        for (; at < text.size(); ++at) {
            if (text[at] == '"') inside = !inside;
            if (text[at] == '\n' && !inside) break;
        }
        at = std::min(at + 1, text.size());
        if (at > starts.back() && at < text.size()) starts.push_back(at);
    }
    starts.push_back(text.size());
    return starts;
}

// About this much text to a part: a thread reads one in about a millisecond, so the writing
// starts soon after the header and the parts are many enough to share out.
constexpr std::size_t kPartBytes = 256 << 10;

// The header and the records read with it, from the first parts with a record in them.
struct HeadRead {
    ParsedCsv head;
    std::vector<std::size_t> starts;  // the parts left, then the end
    std::int64_t numbered = 0;
    std::size_t row_bound = 0;
};

Result<HeadRead> read_head(CsvEntity entity, std::string_view text) {
    if (is_blank(text)) return std::unexpected(validation_error("файл пуст").with(err::import_file_empty));
    HeadRead out;
    out.head.delimiter = detect_csv_delimiter(text);
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    const std::size_t from = text.starts_with(kBom) ? kBom.size() : 0;
    std::size_t ends = 0;
    out.starts = cut_in_parts(text, from, (text.size() - from) / kPartBytes, ends);
    out.row_bound = ends + 1;
    // Blank lines form no record, so the header is in the first part that holds one.
    std::vector<CsvRecord> records;
    std::size_t part = 0;
    for (; part + 1 < out.starts.size() && records.empty(); ++part)
        records = parse_csv_records(text.substr(out.starts[part], out.starts[part + 1] - out.starts[part]),
                                    out.head.delimiter);
    if (records.empty()) return std::unexpected(validation_error("файл пуст").with(err::import_file_empty));
    if (record_blank(records.front()))
        return std::unexpected(validation_error("в файле нет заголовка").with(err::import_no_header));
    out.starts.erase(out.starts.begin(), out.starts.begin() + static_cast<std::ptrdiff_t>(part));

    std::vector<std::string> header;
    header.reserve(records.front().cells.size());
    for (const auto& cell : records.front().cells) header.push_back(normalize_csv_header(cell));
    for (const auto& key : csv_columns_of(entity)) {
        std::vector<std::string> forms;
        for (auto alias : key.header_texts()) forms.push_back(normalize_csv_header(alias));
        std::optional<std::size_t> column;
        for (std::size_t i = 0; i < header.size() && !column; ++i)
            for (const auto& f : forms)
                if (header[i] == f) {
                    column = i;
                    break;
                }
        out.head.columns.push_back(column);
    }
    out.numbered = static_cast<std::int64_t>(records.size());
    for (std::size_t i = 1; i < records.size(); ++i)
        if (!record_blank(records[i])) out.head.rows.push_back(std::move(records[i]));
    return out;
}

// The records of text[from, to), numbered within it, blank ones left out; `records` counts
// them all, for the numbering of the parts after.
std::vector<CsvRecord> read_part(std::string_view text, std::size_t from, std::size_t to, char delimiter,
                                 std::int64_t& records) {
    auto read = parse_csv_records(text.substr(from, to - from), delimiter);
    records = static_cast<std::int64_t>(read.size());
    std::erase_if(read, record_blank);
    return read;
}

Result<CsvFile> open_csv_text(CsvEntity entity, std::string text, std::string encoding) {
    HeadRead read = TRY(read_head(entity, text));
    CsvFile file;
    file.head = std::move(read.head);
    file.head.encoding = std::move(encoding);
    file.text = std::move(text);
    file.starts = std::move(read.starts);
    file.numbered = read.numbered;
    file.row_bound = read.row_bound;
    return file;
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
    HeadRead read = TRY(read_head(entity, text));
    ParsedCsv out = std::move(read.head);
    const std::size_t parts = read.starts.size() - 1;
    std::vector<std::vector<CsvRecord>> rows(parts);
    std::vector<std::int64_t> records(parts, 0);
    std::atomic<std::size_t> next{0};
    run_parallel(parallel_width(parts, 4), [&](unsigned) {
        for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < parts;)
            rows[k] = read_part(text, read.starts[k], read.starts[k + 1], out.delimiter, records[k]);
    });
    std::size_t total = out.rows.size();
    for (const auto& r : rows) total += r.size();
    out.rows.reserve(total);
    std::int64_t before = read.numbered;
    for (std::size_t k = 0; k < parts; ++k) {
        for (auto& rec : rows[k]) {
            rec.number += before;
            out.rows.push_back(std::move(rec));
        }
        before += records[k];
    }
    return out;
}

Result<CsvFile> open_csv_import(CsvEntity entity, std::string text) {
    return open_csv_text(entity, std::move(text), "UTF-8");
}

Result<CsvFile> open_csv_import_bytes(CsvEntity entity, std::string&& bytes) {
    DecodedText decoded = TRY(decode_owned_text_bytes(std::move(bytes)));
    return open_csv_text(entity, std::move(decoded.text), std::move(decoded.encoding));
}

namespace {

std::string_view table_of(CsvEntity entity) {
    switch (entity) {
        case CsvEntity::Clients: return clients::Client::kTable;
        case CsvEntity::Leads: return pipeline::Lead::kTable;
        default: return catalog::Product::kTable;
    }
}

struct Lookups {
    std::vector<catalog::Shop> shops;  // by name
    std::unordered_map<std::int64_t, bool> shop_ids;
    std::vector<catalog::Category> categories;
    std::unordered_map<std::int64_t, bool> category_ids;
    std::unordered_map<std::string, std::int64_t> shop_by_name;      // first in name order
    std::unordered_map<std::string, std::int64_t> category_by_name;  // first in list order
    // A file names few trade points over many rows: each name as written is normalised once.
    mutable std::unordered_map<std::string, std::optional<std::int64_t>> shop_by_cell;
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

using Failure = AppError;

// A cell that does not read as a number, with the column it is in.
Failure not_number(std::string_view column, std::string_view label, std::string_view value) {
    return row_refusal(fmt::format("{}: не число «{}»", label, value), err::import_not_number,
                       {{"column", column}, {"value", value}});
}

Failure amount_refusal(std::string_view column, std::string message, std::string_view value) {
    return row_refusal(std::move(message), err::import_not_number, {{"column", column}, {"value", value}});
}

Failure empty_cell(std::string_view column, std::string text) {
    return row_refusal(std::move(text), err::import_cell_empty, {{"column", column}});
}

std::variant<std::int64_t, Failure> resolve_row_shop(const RowReader& row, std::size_t id_key, std::size_t name_key,
                                                      const Lookups& l, std::optional<std::int64_t> fallback) {
    if (auto id = row.cell(id_key)) {
        auto n = parse_whole_number(*id);
        if (!n) return not_number("shop_id", "ID точки", *id);
        if (!l.shop_ids.contains(*n))
            return row_refusal(fmt::format("торговая точка {} не найдена", *n), err::import_shop_not_found,
                               {{"shop", *id}});
        return *n;
    }
    if (auto name = row.cell(name_key)) {
        auto known = l.shop_by_cell.find(*name);
        if (known == l.shop_by_cell.end()) {
            auto it = l.shop_by_name.find(normalize_csv_header(*name));
            known = l.shop_by_cell
                        .emplace(*name, it == l.shop_by_name.end() ? std::nullopt : std::optional(it->second))
                        .first;
        }
        if (!known->second)
            return row_refusal(fmt::format("торговая точка «{}» не найдена", *name), err::import_shop_not_found,
                               {{"shop", *name}});
        return *known->second;
    }
    if (fallback) return *fallback;
    return row_refusal("не указана торговая точка (заполните колонку «Точка»)", err::import_shop_missing);
}

using Prepared = std::variant<clients::ClientInput, catalog::ProductInput, pipeline::LeadInput, Failure>;

Prepared client_row(const RowReader& row, const Lookups& l, std::optional<std::int64_t> fallback) {
    constexpr const auto& C = kClientCsv;  // columns by field
    clients::ClientInput in;
    auto name = row.cell(C.key("full_name"));
    if (!name) return empty_cell("full_name", "не заполнено «ФИО»");
    auto phone = row.cell(C.key("phone"));
    if (!phone) return empty_cell("phone", "не заполнен «Телефон»");
    auto shop = resolve_row_shop(row, C.key("shop_id"), C.key("shop_name"), l, fallback);
    if (auto* f = std::get_if<Failure>(&shop)) return std::move(*f);
    in.full_name = std::move(*name);
    in.phone = std::move(*phone);
    in.shop_id = std::get<std::int64_t>(shop);
    in.email = row.cell(C.key("email"));
    if (auto company = row.cell(C.key("company_id"))) {
        auto n = parse_whole_number(*company);
        if (!n) return not_number("company_id", "ID компании", *company);
        in.company_id = *n;
    }
    in.delivery_address = row.cell(C.key("delivery_address")).value_or("");
    if (auto source = row.cell(C.key("source"))) in.source = std::move(*source);
    in.note = row.cell(C.key("note")).value_or("");
    return in;
}

Prepared lead_row(const RowReader& row, const Lookups& l, std::optional<std::int64_t> fallback) {
    constexpr const auto& C = kLeadCsv;  // columns by field
    pipeline::LeadInput in;
    auto name = row.cell(C.key("full_name"));
    if (!name) return empty_cell("full_name", "не заполнено «ФИО»");
    auto phone = row.cell(C.key("phone"));
    if (!phone) return empty_cell("phone", "не заполнен «Телефон»");
    auto shop = resolve_row_shop(row, C.key("shop_id"), C.key("shop_name"), l, fallback);
    if (auto* f = std::get_if<Failure>(&shop)) return std::move(*f);
    in.full_name = std::move(*name);
    in.phone = std::move(*phone);
    in.shop_id = std::get<std::int64_t>(shop);
    in.email = row.cell(C.key("email"));
    if (auto budget = row.cell(C.key("budget"))) {
        auto v = parse_amount(*budget);
        if (!v) return amount_refusal("budget", std::move(v.error().message), *budget);
        in.budget = *v;
    }
    if (auto source = row.cell(C.key("source"))) in.source = std::move(*source);
    if (auto status = row.cell(C.key("status"))) in.status = std::move(*status);
    in.comment = row.cell(C.key("comment")).value_or("");
    return in;
}

Prepared product_row(const RowReader& row, const Lookups& l) {
    constexpr const auto& C = kProductCsv;  // columns by field
    catalog::ProductInput in;
    auto article = row.cell(C.key("article"));
    if (!article) return empty_cell("article", "не заполнен «Артикул»");
    auto name = row.cell(C.key("name"));
    if (!name) return empty_cell("name", "не заполнено «Название»");
    in.article = std::move(*article);
    in.name = std::move(*name);
    if (auto price = row.cell(C.key("base_price"))) {
        auto v = parse_amount(*price);
        if (!v) return amount_refusal("base_price", std::move(v.error().message), *price);
        in.base_price = *v;
    }
    if (auto cost = row.cell(C.key("cost_price"))) {
        auto v = parse_amount(*cost);
        if (!v) return amount_refusal("cost_price", std::move(v.error().message), *cost);
        in.cost_price = *v;
    }
    if (auto unit = row.cell(C.key("unit"))) in.unit = std::move(*unit);
    if (auto active = row.cell(C.key("is_active"))) {
        auto v = parse_csv_bool(*active);
        if (!v)
            return row_refusal(fmt::format("не распознано да/нет: «{}»", *active), err::import_not_yes_no,
                               {{"column", "is_active"}, {"value", *active}});
        in.is_active = *v;
    }
    if (auto id = row.cell(C.key("category_id"))) {
        auto n = parse_whole_number(*id);
        if (!n) return not_number("category_id", "ID категории", *id);
        if (!l.category_ids.contains(*n))
            return row_refusal(fmt::format("категория {} не найдена", *n), err::import_category_not_found,
                               {{"category", *id}});
        in.category_id = *n;
    } else if (auto cname = row.cell(C.key("category_name"))) {
        auto it = l.category_by_name.find(normalize_csv_header(*cname));
        if (it != l.category_by_name.end()) in.category_id = it->second;
    }
    in.description = row.cell(C.key("description")).value_or("");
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

// The record an accepted row is written as. Its texts trade places with the input's rather
// than being moved in: the inputs were made on other threads, and giving buffers back one by
// one here, on the one thread that writes, costs more than the writing; the input takes the
// record's texts of the row before, and they all go together after the commit.
void fill_record(clients::Client& c, clients::ClientInput& in) {
    std::swap(c.full_name, in.full_name);
    std::swap(c.phone, in.phone);
    std::swap(c.email, in.email);
    std::swap(c.delivery_address, in.delivery_address);
    std::swap(c.source, in.source);
    std::swap(c.note, in.note);
    c.company_id = in.company_id;
    c.shop_id = *in.shop_id;
}
void fill_record(pipeline::Lead& l, pipeline::LeadInput& in) {
    std::swap(l.full_name, in.full_name);
    std::swap(l.phone, in.phone);
    std::swap(l.email, in.email);
    std::swap(l.source, in.source);
    std::swap(l.status, in.status);
    std::swap(l.comment, in.comment);
    l.budget = in.budget;
    l.shop_id = *in.shop_id;
}
void fill_record(catalog::Product& p, catalog::ProductInput& in) {
    std::swap(p.article, in.article);
    std::swap(p.name, in.name);
    p.base_price = in.base_price;
    p.cost_price = in.cost_price;
    std::swap(p.unit, in.unit);
    std::swap(p.description, in.description);
    p.is_active = in.is_active;
    p.category_id = in.category_id;
}
AppError row_error(const clients::Client&, AppError e) { return e; }
AppError row_error(const pipeline::Lead&, AppError e) { return e; }
AppError row_error(const catalog::Product&, AppError e) {
    const bool taken = e.kind == ErrorKind::Db && e.sqlite_code == SQLITE_CONSTRAINT_UNIQUE;
    AppError mapped = map_unique_error(std::move(e), "товар с таким артикулом");
    if (taken) return std::move(mapped).with(err::import_article_exists);
    return mapped;
}

using UuidKey = std::pair<std::uint64_t, std::uint64_t>;

// The lower-case hex form of a UUID, into a buffer the record keeps from row to row.
void write_uuid(const UuidKey& key, std::string& out) {
    constexpr char kHex[] = "0123456789abcdef";
    out.resize_and_overwrite(36, [&](char* w, std::size_t) {
        for (int k = 0; k < 16; ++k) {
            if (k == 4 || k == 6 || k == 8 || k == 10) *w++ = '-';
            const auto byte = static_cast<unsigned>((k < 8 ? key.first >> (56 - 8 * k) : key.second >> (120 - 8 * k)) & 0xFF);
            *w++ = kHex[byte >> 4];
            *w++ = kHex[byte & 0x0F];
        }
        return 36;
    });
}

// Writes the accepted rows as the stores' own inserts do (the same columns, stamps and
// uniqueness text), each with its change number, through statements prepared once for the
// file: one INSERT for a run of kRun rows, or for one row. SQLite undoes a failed statement
// whole, so a row that is one statement needs no savepoint of its own to leave nothing; a run
// that fails is written again row by row, so only the failing rows stay out and are named.
template <class R>
class RowWriter {
public:
    static constexpr std::size_t kRun = 64;

    static Result<RowWriter> open(db::Db& db, std::string_view device_id) {
        RowWriter w(db, device_id);
        const std::string& one = db::insert_numbered_sql<R>();
        std::string head = one.substr(0, one.find(" VALUES "));
        // A client's name key goes in with its row, worked out with the row's checks, as the
        // trigger (off here) would write it after.
        if constexpr (kKeyed) head.insert(head.size() - 1, ", name_key");
        auto row_values = [](int base) {
            std::string v = "(";
            for (int k = 1; k <= kBound; ++k) v += fmt::format("{}?{}", k > 1 ? ", " : "", base + k);
            return v + ')';
        };
        w.one_ = TRY(db.prepare(head + " VALUES " + row_values(0)));
        std::string sql = head + " VALUES ";
        for (std::size_t row = 0; row < kRun; ++row)
            sql += (row ? ", " : "") + row_values(static_cast<int>(row) * kBound);
        w.run_ = TRY(db.prepare(sql));
        // The held rows stay put until their statement is reset.
        w.one_.borrow_texts(true);
        w.run_.borrow_texts(true);
        w.rows_.resize(kRun);
        return w;
    }

    // Takes the next accepted row (its inputs' texts and its identity traded in); writes a run
    // once it is full.
    template <class In>
    Status add(std::int64_t number, In& in, const UuidKey& uid, std::int64_t seq, std::string& name_key) {
        Pending& p = rows_[held_++];
        fill_record(p.record, in);
        stamp(p.record, uid);
        p.number = number;
        p.seq = seq;
        p.name_key.swap(name_key);
        if (held_ == kRun) return flush();
        return {};
    }
    // Writes what is held.
    Status flush() {
        const std::size_t n = std::exchange(held_, 0);
        if (n == kRun) {
            int idx = 0;
            Status ran;
            for (std::size_t i = 0; i < n && ran; ++i) ran = bind(run_, idx, rows_[i]);
            if (ran) ran = run_.run();
            (void)run_.reset();
            if (ran) {
                imported_ += static_cast<std::int64_t>(n);
                for (std::size_t i = 0; i < n; ++i) count_live(rows_[i]);
                return {};
            }
            if (!db_.in_transaction()) return ran;
        }
        for (std::size_t i = 0; i < n; ++i) {
            Pending& p = rows_[i];
            int idx = 0;
            Status ran = bind(one_, idx, p);
            if (ran) ran = one_.run();
            (void)one_.reset();
            if (ran) {
                ++imported_;
                count_live(p);
                continue;
            }
            // A failure SQLite answered by ending the transaction (a full disk, an I/O error)
            // leaves nothing to go on in: the import fails whole.
            if (!db_.in_transaction()) return std::unexpected(std::move(ran.error()));
            errors_.push_back(ImportRowError::of(p.number, row_error(p.record, std::move(ran.error()))));
        }
        return {};
    }

    // Adds the written clients to the live counts, which the trigger (off here) keeps otherwise.
    Status add_live_counts() {
        for (const auto& [shop, n] : live_) TRY(db::add_live_clients(db_, shop, n));
        live_.clear();
        return {};
    }

    std::int64_t imported() const { return imported_; }
    std::vector<ImportRowError>& errors() { return errors_; }

private:
    struct Pending {
        R record;  // kept from run to run, its buffers reused
        std::int64_t number = 0, seq = 0;
        std::string name_key;  // clients only
    };
    static constexpr int kColumns = [] {
        int n = 1;  // the change number
        rec::for_each_field<R>([&](const auto& f, auto) { n += f.inserted() ? 1 : 0; });
        return n;
    }();

    // A client row carries its name key after its change number.
    static constexpr bool kKeyed = std::is_same_v<R, clients::Client>;
    static constexpr int kBound = kColumns + (kKeyed ? 1 : 0);

    RowWriter(db::Db& db, std::string_view device_id) : db_(db), device_id_(device_id), now_(now_rfc3339()) {}

    void count_live(const Pending& p) {
        if constexpr (std::is_same_v<R, clients::Client>) ++live_[p.record.shop_id];
    }

    // A new row's stamps, with one time for the whole file, as one transaction writes it.
    void stamp(R& r, const UuidKey& uid) const {
        write_uuid(uid, r.record_uid);
        r.updated_utc = now_;
        r.revision = 1;
        r.device_id = device_id_;
        r.deleted = false;
        if constexpr (requires { r.created_at; }) r.created_at = now_;
        if constexpr (requires { r.updated_at; }) r.updated_at = now_;
    }
    static Status bind(db::Statement& st, int& idx, const Pending& p) {
        Status bound = db::detail::bind_inserted(st, p.record, idx);
        st.bind(++idx, p.seq);
        if constexpr (kKeyed) st.bind_blob(++idx, p.name_key);
        return bound;
    }

    db::Db& db_;
    std::string device_id_;
    std::string now_;
    db::Statement one_, run_;
    std::vector<Pending> rows_;
    std::size_t held_ = 0;
    std::int64_t imported_ = 0;
    std::vector<ImportRowError> errors_;
    std::map<std::int64_t, std::int64_t> live_;  // written clients by trade point
};

// `n` random UUIDs of version 4 in ascending order, as two big-endian numbers of their 16
// bytes, whose order the lower-case hex form keeps.
std::vector<UuidKey> sorted_uuid_keys(std::size_t n) {
    std::vector<std::uint8_t> bytes(n * 16);
    random_bytes(bytes);
    std::vector<UuidKey> keys(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t* b = bytes.data() + i * 16;
        b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
        b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
        std::uint64_t hi = 0, lo = 0;
        for (int k = 0; k < 8; ++k) hi = hi << 8 | b[k], lo = lo << 8 | b[8 + k];
        keys[i] = {hi, lo};
    }
    std::ranges::sort(keys);
    return keys;
}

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

// The rows of a file read whole, in runs.
struct ParsedRows {
    static constexpr std::size_t kRun = 1024;
    const ParsedCsv& parsed;

    const ParsedCsv& head() const { return parsed; }
    std::size_t parts() const { return (parsed.rows.size() + kRun - 1) / kRun; }
    std::size_t row_bound() const { return parsed.rows.size(); }
    std::int64_t numbered() const { return 0; }
    std::span<const CsvRecord> rows(std::size_t k, std::vector<CsvRecord>&, std::int64_t&, bool& local) const {
        local = false;
        const std::size_t from = k * kRun;
        return std::span(parsed.rows).subspan(from, std::min(kRun, parsed.rows.size() - from));
    }
};

// The rows read with the header, then each part of the text read when its turn comes.
struct FileRows {
    const CsvFile& file;

    const ParsedCsv& head() const { return file.head; }
    std::size_t parts() const { return file.starts.size(); }
    std::size_t row_bound() const { return file.row_bound; }
    std::int64_t numbered() const { return file.numbered; }
    std::span<const CsvRecord> rows(std::size_t k, std::vector<CsvRecord>& scratch, std::int64_t& records,
                                    bool& local) const {
        local = k > 0;
        if (k == 0) return file.head.rows;
        scratch = read_part(file.text, file.starts[k - 1], file.starts[k], file.head.delimiter, records);
        return scratch;
    }
};

// One part's rows, read and checked on a thread of their own.
struct CheckedPart {
    std::vector<std::int64_t> numbers;  // as read: in the file, or within the part when `local`
    std::vector<Prepared> prepared;
    std::vector<std::string> name_keys;  // clients only
    std::int64_t records = 0;            // a read part's records, blank ones included
    bool local = false;
};

template <class Source>
Result<CsvImportReport> import_parts(db::Db& db, std::string_view device_id, CsvEntity entity,
                                     std::string_view entity_name, const Source& src,
                                     std::optional<std::int64_t> shop_id, bool dry_run, JobControl* job) {
    const ParsedCsv& head = src.head();
    const std::size_t bound = src.row_bound();
    // The rows of the parts checked so far: once every part is, the count the reports give
    // instead of the bound.
    std::atomic<std::size_t> parts_checked{0}, rows_checked{0};
    // Every 1024 rows: a report the board keeps (sent at most every 100 ms) and the cancel flag.
    auto report_at = [&](std::uint64_t i) -> Status {
        if (!job || (i & 1023) != 0) return {};
        const bool counted = parts_checked.load(std::memory_order_acquire) == src.parts();
        job->progress(i, counted ? rows_checked.load(std::memory_order_relaxed) : bound, "writing");
        return job->check();
    };
    // A large file's rows touch many index pages before the commit; with the default cache
    // they would be written out and read back again many times over.
    CacheWidening widened(db, bound);
    auto tx = TRY(db::Transaction::begin(db));
    const Lookups l = TRY(read_lookups(db));
    if (shop_id && !l.shop_ids.contains(*shop_id))
        return std::unexpected(validation_error(fmt::format("торговая точка {} не найдена", *shop_id))
                                   .with(err::import_shop_not_found, {{"shop", std::to_string(*shop_id)}}));
    if (job) job->progress(0, 0, "checking");

    // Each part is read and checked by itself on one of a few threads, each with its own lookups
    // (their cache of trade point names is not shared) and collator, while this thread writes
    // the parts before it in file order. A value worked out per row before the writing belongs
    // in `check_row`.
    const bool keyed = entity == CsvEntity::Clients;  // a client's name key is stored with its row
    auto check_row = [&](const Lookups& lookups, const NameOrder* order, const CsvRecord& record, Prepared& p,
                         std::string* key) {
        RowReader row(head, record);
        switch (entity) {
            case CsvEntity::Clients: p = client_row(row, lookups, shop_id); break;
            case CsvEntity::Leads: p = lead_row(row, lookups, shop_id); break;
            default: p = product_row(row, lookups); break;
        }
        // The bounds of the commands that create the same records, by the same code.
        auto refused = std::visit(
            [](const auto& in) -> std::optional<AppError> {
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(in)>, Failure>)
                    return std::nullopt;
                else
                    return ops::out_of_bounds("", in);
            },
            p);
        if (refused) p = std::move(*refused);
        if (auto* in = std::get_if<clients::ClientInput>(&p); in && order)
            *key = order->sort_key_prefix(in->full_name, db::kNameKeyBytes);
    };
    const std::size_t parts = src.parts();
    std::vector<CheckedPart> checked(parts);
    std::unique_ptr<std::atomic<int>[]> ready(new std::atomic<int>[parts]());
    const unsigned width = parallel_width(bound, 4096);
    std::vector<Lookups> lookups(width, l);
    std::vector<NameOrder> orders;
    if (keyed)
        for (unsigned w = 0; w < width; ++w) orders.push_back(TRY(NameOrder::russian()));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::vector<std::jthread> checkers;
    // On any way out the checkers stop after their part, and are waited for.
    struct Stopping {
        std::atomic<bool>& flag;
        ~Stopping() { flag.store(true, std::memory_order_relaxed); }
    } stopping{stop};
    checkers.reserve(width);
    for (unsigned w = 0; w < width; ++w)
        checkers.emplace_back([&, w] {
            std::vector<CsvRecord> scratch;
            for (std::size_t k; !stop.load(std::memory_order_relaxed) &&
                                (k = next.fetch_add(1, std::memory_order_relaxed)) < parts;) {
                CheckedPart& out = checked[k];
                const auto rows = src.rows(k, scratch, out.records, out.local);
                out.numbers.resize(rows.size());
                out.prepared.resize(rows.size());
                if (keyed) out.name_keys.resize(rows.size());
                for (std::size_t i = 0; i < rows.size(); ++i) {
                    out.numbers[i] = rows[i].number;
                    check_row(lookups[w], keyed ? &orders[w] : nullptr, rows[i], out.prepared[i],
                              keyed ? &out.name_keys[i] : nullptr);
                }
                scratch.clear();  // the records go here, not on the writing thread
                rows_checked.fetch_add(rows.size(), std::memory_order_relaxed);
                parts_checked.fetch_add(1, std::memory_order_release);
                ready[k].store(1, std::memory_order_release);
                ready[k].notify_one();
            }
        });

    // Fresh random identities, handed out in their own order: the unique index of record_uid
    // then takes them left to right, each of its pages once, rather than one random page per row.
    // Drawn beside the writer's first steps.
    std::vector<UuidKey> uids;
    std::jthread drawing([&] { uids = sorted_uuid_keys(bound); });

    // The rows take their change numbers in file order, above every number given out before,
    // with no trigger run per row; those of rows that do not go in are given back after.
    auto numbering = TRY(db::BulkNumbering::begin(db, table_of(entity), static_cast<std::int64_t>(bound)));

    CsvImportReport report;
    report.entity = std::string(entity_name);
    report.encoding = head.encoding;
    report.dry_run = dry_run;
    std::uint64_t seen = 0;  // rows through, in file order
    auto write_all = [&]<class R>(std::type_identity<R>) -> Status {
        std::vector<std::string> key_indexes;
        if constexpr (std::is_same_v<R, clients::Client>)
            key_indexes = TRY(db::drop_name_key_indexes(db, static_cast<std::int64_t>(bound)));
        auto writer = TRY(RowWriter<R>::open(db, device_id));
        drawing.join();
        std::size_t next_uid = 0;
        std::string no_key;
        std::int64_t before = src.numbered();  // the records of the parts before, for a read part's numbers
        for (std::size_t k = 0; k < parts; ++k) {
            while (ready[k].load(std::memory_order_acquire) == 0) ready[k].wait(0, std::memory_order_acquire);
            CheckedPart& part = checked[k];
            for (std::size_t i = 0; i < part.prepared.size(); ++i, ++seen) {
                TRY(report_at(seen));
                const std::int64_t number = part.local ? before + part.numbers[i] : part.numbers[i];
                if (auto* f = std::get_if<Failure>(&part.prepared[i])) {
                    report.errors.push_back(ImportRowError::of(number, *f));
                    continue;
                }
                auto seq = numbering.next();
                if (!seq) return fail(ErrorKind::Other, "номера изменений импорта исчерпаны");
                Status added = std::visit(
                    [&](auto& in) -> Status {
                        using In = std::remove_cvref_t<decltype(in)>;
                        if constexpr (requires(R& r, In& x) { fill_record(r, x); })
                            return writer.add(number, in, uids[next_uid++], *seq, keyed ? part.name_keys[i] : no_key);
                        else
                            return {};
                    },
                    part.prepared[i]);
                TRY(added);
            }
            if (part.local) before += part.records;
        }
        TRY(writer.flush());
        TRY(numbering.give_back_rest());
        if (numbering.stamps()) TRY(writer.add_live_counts());
        TRY(db::remake_indexes(db, key_indexes));
        report.imported = writer.imported();
        // The rows refused in the file's checks and in the writing, in the file's order.
        auto& failed = writer.errors();
        report.errors.insert(report.errors.end(), std::make_move_iterator(failed.begin()),
                             std::make_move_iterator(failed.end()));
        std::ranges::stable_sort(report.errors, {}, &ImportRowError::row);
        return {};
    };
    switch (entity) {
        case CsvEntity::Clients: TRY(write_all(std::type_identity<clients::Client>{})); break;
        case CsvEntity::Leads: TRY(write_all(std::type_identity<pipeline::Lead>{})); break;
        default: TRY(write_all(std::type_identity<catalog::Product>{})); break;
    }
    report.total = static_cast<std::int64_t>(seen);
    // The last chance to stop: past it the rows are in.
    if (job) {
        job->progress(seen, seen, "writing");
        TRY(job->check());
    }
    // A dry run's transaction is undone when it goes out of scope, numbers and rows alike.
    if (!dry_run) TRY(tx.commit());
    release_later(std::move(checked), seen);
    return report;
}

}  // namespace

Result<CsvImportReport> import_csv_rows(db::Db& db, std::string_view device_id, CsvEntity entity,
                                        std::string_view entity_name, const ParsedCsv& parsed,
                                        std::optional<std::int64_t> shop_id, bool dry_run, JobControl* job) {
    return import_parts(db, device_id, entity, entity_name, ParsedRows{parsed}, shop_id, dry_run, job);
}

Result<CsvImportReport> import_csv_file(db::Db& db, std::string_view device_id, CsvEntity entity,
                                        std::string_view entity_name, const CsvFile& file,
                                        std::optional<std::int64_t> shop_id, bool dry_run, JobControl* job) {
    return import_parts(db, device_id, entity, entity_name, FileRows{file}, shop_id, dry_run, job);
}

}  // namespace tarvik::exchange
