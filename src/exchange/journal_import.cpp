/*
 * Writes a parsed sales journal into the database as clients, products, orders, status history and
 * order items. prepare_journal turns the workbook into validated groups without a database;
 * write_journal then writes one order per group inside a single transaction. Each group has a
 * savepoint of its own, so a refused group leaves the others in place, while a database fault or a
 * cancel undoes the whole import. In-memory indexes find existing clients, products and earlier
 * imports, and must be kept in step with the savepoints. A dry run does the same work and leaves
 * out the final commit, so its counts come from real inserts.
 */
#include "exchange/journal_import.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "catalog/store.h"
#include "clients/search.h"
#include "clients/store.h"
#include "core/json.h"
#include "core/random.h"
#include "core/text.h"
#include "core/time.h"
#include "exchange/normalize.h"
#include "ops/bounds.h"
#include "orders/numbering.h"
#include "orders/store.h"

namespace tarvik::exchange {

json::Json report_json(const JournalImportReport& r) {
    json::Json out = json::Json::object();
    out["journal"] = r.journal;
    out["sheet"] = r.sheet;
    out["shop_id"] = r.shop_id;
    out["mode"] = r.dry_run ? "dry_run" : "import";
    out["grouping_rule"] = grouping_name(r.grouping_rule);
    out["total_rows"] = r.total_rows;
    out["imported_rows"] = r.imported_rows;
    json::Json errors = json::Json::array();
    for (const auto& e : r.errors) {
        json::Json item = json::Json::object();
        item["row"] = e.row;
        item["message"] = e.message;
        if (e.code) {
            item["code"] = *e.code;
            // Params are stored as JSON text, parsed here so that they nest as an object; text
            // that does not parse gives an empty object.
            item["params"] = json::parse_strict(e.params.text).value_or(json::Json::object());
        }
        errors.push_back(std::move(item));
    }
    out["errors"] = std::move(errors);
    out["clients_created"] = r.clients_created;
    out["clients_matched"] = r.clients_matched;
    out["products_created"] = r.products_created;
    out["products_matched"] = r.products_matched;
    out["orders_created"] = r.orders_created;
    out["order_items"] = r.order_items;
    out["skipped_duplicates"] = r.skipped_duplicates;
    return out;
}

// Needs no database, so the slow reading of the workbook can be done before a transaction is
// opened. A sheet without a header row and a sheet without one parsed row are errors here; after
// that, problems of single rows travel in p.errors.
Result<PreparedJournal> prepare_journal(const XlsxJournalImportConfig& cfg, const WorkbookLimits& limits) {
    PreparedJournal p;
    // Stored as device_id with the records written below, such as "import:journal:kirvala".
    p.device_id = fmt::format("import:journal:{}", cfg.preset_slug);
    p.preset_slug = cfg.preset_slug;
    p.sheet = trim_white(cfg.sheet);
    p.shop_id = cfg.shop_id;
    p.dry_run = cfg.dry_run;
    SheetRows rows = TRY(read_journal_sheet(cfg.bytes, p.sheet, limits));
    auto header = find_header_row(rows);
    if (!header) return std::unexpected(validation_error("в книге нет данных для импорта").with(err::journal_no_data));
    auto detected = detect_journal_columns(rows[*header]);
    ParsedJournal parsed = parse_journal_rows(rows, *header, cfg.mapping, detected);
    // The sheet's cells are no longer needed once parsed, so they are let go before the groups are
    // built.
    rows.clear();
    p.total_rows = parsed.total_rows;
    if (parsed.rows.empty())
        return std::unexpected(validation_error(fmt::format(
            "не удалось разобрать ни одной строки журнала (лист «{}», проверьте маппинг)", p.sheet))
                                   .with(err::journal_nothing_parsed, {{"sheet", p.sheet}}));
    // Must come before gather_groups, which takes the rows away by move.
    p.applied = applied_grouping(cfg.grouping, parsed.rows);
    // Moved in before validate_groups is handed the same list; the other way round, this
    // assignment would overwrite what the list had gained.
    p.errors = std::move(parsed.errors);
    p.groups = validate_groups(gather_groups(std::move(parsed.rows), p.applied), p.errors);
    return p;
}

namespace {

// Lookup keys to record ids, so that matching needs no query per row. Phones are keyed by their
// digits, articles by trimmed text and names by normalize_text; a lookup must bring its key to the
// same form or it will miss.
struct Indexes {
    std::unordered_map<std::string, std::int64_t> clients_by_phone, products_by_article, products_by_name;
    std::unordered_set<std::string> comments;  // the import comments already written
};

Result<Indexes> load_import_indexes(db::Db& db, std::string_view comment_prefix) {
    Indexes ix;
    for (const auto& c : TRY(clients::query_clients(db, std::nullopt))) {
        std::string digits = clients::phone_digits(c.phone);
        // try_emplace leaves an existing key alone, so of several clients with the same digits the
        // first one returned is matched. Articles and names below follow the same rule.
        if (!digits.empty()) ix.clients_by_phone.try_emplace(std::move(digits), c.id);
    }
    for (const auto& p : TRY(catalog::query_products(db))) {
        std::string article = trim_white(p.article);
        if (!article.empty()) ix.products_by_article.try_emplace(std::move(article), p.id);
        std::string name = normalize_text(p.name);
        if (!name.empty()) ix.products_by_name.try_emplace(std::move(name), p.id);
    }
    // One read of this preset's earlier import comments, in place of a scan per group.
    auto st = TRY(db.query(
        "SELECT comment FROM order_status_history WHERE deleted = 0 AND substr(comment, 1, length(?1)) = ?1",
        comment_prefix));
    while (TRY(st.step())) ix.comments.insert(st.col_text(0));
    return ix;
}

// Keys the group added to the indexes, taken out again when its savepoint is rolled back.
struct Undo {
    // Holds just keys that were newly inserted; erasing a key that was there before the group
    // would hide an existing record from later groups.
    std::vector<std::string> phones, articles, names;
    void revert(Indexes& ix) const {
        for (const auto& k : phones) ix.clients_by_phone.erase(k);
        for (const auto& k : articles) ix.products_by_article.erase(k);
        for (const auto& k : names) ix.products_by_name.erase(k);
    }
};

// Gathered per group and added to the report after the savepoint commits, so that a group rolled
// back leaves no trace in the totals.
struct Counts {
    std::uint64_t clients_created = 0, clients_matched = 0, products_created = 0, products_matched = 0,
                  imported_rows = 0;
};

// Ends the import: a database fault. Anything else a group meets is that group's row error.
bool is_fatal(const AppError& e) { return e.kind != ErrorKind::Other && e.kind != ErrorKind::NotFound; }

Result<bool> order_number_exists(db::Db& db, std::string_view number) {
    auto st = TRY(db.prepare_cached("SELECT EXISTS(SELECT 1 FROM orders WHERE order_number = ?1 AND deleted = 0)"));
    st.bind(1, number);
    // SELECT EXISTS yields exactly one row, so the result of step needs no test for an empty set.
    TRY(st.step());
    return st.col_int(0) != 0;
}

// Adds a suffix until the number is free: with "15" and "15-2" taken the result is "15-3". After
// 9999 a UUID ends the search. Orders written by earlier groups of this import are seen too, since
// they share the connection.
Result<std::string> unique_order_number(db::Db& db, const std::string& number) {
    if (!TRY(order_number_exists(db, number))) return number;
    for (int n = 2; n <= 9999; ++n) {
        std::string candidate = fmt::format("{}-{}", number, n);
        if (!TRY(order_number_exists(db, candidate))) return candidate;
    }
    return fmt::format("{}-{}", number, uuid_v4());
}

// An empty status counts as paid, as does text that is not recognised. Spaces are removed so that
// "не оплачено" becomes "неоплачено" and is found by "неоплач". The short words are compared
// whole: "0" is pending, "100" is not.
std::string_view journal_payment_status(std::string_view text) {
    std::string t = normalize_text(text);
    if (t.empty()) return "paid";
    std::string s;
    for (char c : t)
        if (c != ' ') s += c;
    if (s == "0" || s == "no" || s == "false" || s == "нет" || s == "неоплачен" ||
        s.find("неоплач") != std::string::npos)
        return "pending";
    return "paid";
}

// Writes groups one after another within the caller's transaction. It holds references to the
// plan, the report and the indexes, which must outlive it; the indexes carry records created by
// one group over to the next.
class Writer {
public:
    Writer(db::Db& db, PreparedJournal& p, JournalImportReport& report, Indexes& ix)
        : db_(db), p_(p), report_(report), ix_(ix) {}

    // A duplicate or refused group returns success after being counted or reported, and an error
    // return ends the whole import. The group must have at least one row, since its first row
    // number stands for the group in the errors.
    Status write_group(const JournalGroup& g, const std::string& prefix) {
        // This text is also the key by which a later import knows the group. It must keep the form
        // of the prefix that write_journal gives to load_import_indexes, or repeated imports would
        // create the orders again.
        std::string comment = fmt::format("импорт: {}:{}", p_.preset_slug, g.key);
        if (ix_.comments.contains(comment)) {
            ++report_.skipped_duplicates;
            return {};
        }
        Undo undo;
        Counts counts;
        std::vector<ImportRowError> row_errors;
        // Nested in the import's transaction; leaving this method without the commit below undoes
        // the group alone.
        auto sp = TRY(db::Transaction::begin(db_));
        auto written = write_in_savepoint(g, prefix, comment, undo, counts, row_errors);
        if (!written) {
            // The rollback restores the tables but not the maps. Ids left in them would point
            // later groups to clients and products that no longer exist.
            undo.revert(ix_);
            if (is_fatal(written.error())) return std::unexpected(std::move(written.error()));
            // The group leaves nothing behind: its client, products and order go together.
            report_.errors.push_back(ImportRowError::of(static_cast<std::int64_t>(g.rows.front().row), written.error()));
            return {};
        }
        // Row errors are reported when the group is written and also when it gave no items. If the
        // group itself failed, they are dropped above in favour of that one error.
        for (auto& e : row_errors) report_.errors.push_back(std::move(e));
        if (!*written) {
            undo.revert(ix_);
            report_.errors.push_back(ImportRowError::of(
                static_cast<std::int64_t>(g.rows.front().row),
                row_refusal("не удалось сформировать позиции заказа", err::journal_items_failed)));
            return {};
        }
        TRY(sp.commit());
        // Recorded after the commit, so a refused group does not make a later one with the same
        // key look like a duplicate.
        ix_.comments.insert(std::move(comment));
        report_.clients_created += counts.clients_created;
        report_.clients_matched += counts.clients_matched;
        report_.products_created += counts.products_created;
        report_.products_matched += counts.products_matched;
        report_.imported_rows += counts.imported_rows;
        report_.order_items += counts.imported_rows;
        ++report_.orders_created;
        return {};
    }

private:
    struct Item {
        std::int64_t product_id, qty;
        std::optional<double> price;
    };

    // False when no row gave an item (nothing of the group is kept then).
    Result<bool> write_in_savepoint(const JournalGroup& g, const std::string& prefix, const std::string& comment,
                                    Undo& undo, Counts& counts, std::vector<ImportRowError>& row_errors) {
        std::optional<std::string> number;
        // A number from the journal is kept, with a suffix if it is taken; a group without one
        // gets its number further down.
        if (g.doc_no) number = TRY(unique_order_number(db_, *g.doc_no));
        std::int64_t client_id = TRY(match_or_create_client(g, undo, counts));
        std::vector<Item> items;
        double total = 0;
        for (const auto& r : g.rows) {
            auto product = product_of(r, undo, counts);
            if (!product) {
                if (is_fatal(product.error())) return std::unexpected(std::move(product.error()));
                // The row is left out and its group goes on with the remaining rows.
                row_errors.push_back(ImportRowError::of(static_cast<std::int64_t>(r.row), product.error()));
                continue;
            }
            if (!*product) continue;
            std::optional<double> price = r.price;
            // A row with a total but no price gets the unit price: a total of 3000 for 2 pieces
            // gives 1500, which adds 3000 to the order. A row with neither adds nothing and stores
            // a null price.
            if (!price && r.total) price = *r.total / static_cast<double>(r.qty);
            if (price) total += static_cast<double>(r.qty) * *price;
            items.push_back({**product, r.qty, price});
        }
        if (items.empty()) return false;
        std::string status(journal_payment_status(first_status_text(g)));
        std::optional<std::int64_t> counter;
        std::optional<std::string> order_prefix;
        // Drawn after the check for empty items, so a group without items asks for no number.
        // Counter and prefix stay null when the journal gave the number itself.
        if (!number) {
            auto next = TRY(orders::next_order_number(db_, prefix));
            number = next.number;
            counter = next.counter;
            order_prefix = prefix;
        }
        // The time of the import, for updated_utc; created_at and the status times come from the
        // group instead.
        std::string now = now_rfc3339();
        {
            auto st = TRY(db_.prepare_cached(
                "INSERT INTO orders (record_uid, updated_utc, revision, device_id, deleted, created_at, total_amount, "
                "prepayment, warehouse_arrival_date, client_shipment_date, delivery_cost, lift_cost, assembly_cost, "
                "status, status_updated_at, client_id, shop_id, date_error_message, discount_amount, discount_percent, "
                "created_by_id, order_counter, order_number, order_prefix) VALUES (?1, ?2, 1, ?3, 0, ?4, ?5, ?6, ?7, "
                "?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22)"));
            // Values follow the placeholders ?1 to ?22, not the column list: revision and deleted
            // are literals in the SQL and have no value here.
            st.bind_all(uuid_v4(), now, p_.device_id, g.created_at, total, 0.0, nullptr, nullptr, 0.0, 0.0, 0.0,
                        status, g.created_at, client_id, p_.shop_id, "", 0.0, 0.0, nullptr, counter, *number,
                        order_prefix);
            TRY(st.run());
        }
        // Must be read before the next insert, which would replace it with the id of the history
        // row.
        std::int64_t order_id = db_.last_insert_rowid();
        {
            auto st = TRY(db_.prepare_cached(
                "INSERT INTO order_status_history (record_uid, updated_utc, revision, device_id, deleted, status, "
                "changed_at, comment, changed_by_id, order_id) VALUES (?1, ?2, 1, ?3, 0, ?4, ?5, ?6, NULL, ?7)"));
            // The comment saved here is what load_import_indexes reads at the next import to
            // recognise this group.
            st.bind_all(uuid_v4(), now, p_.device_id, status, g.created_at, comment, order_id);
            TRY(st.run());
        }
        // Reads the new order back before its items are added; if that fails, the group is not
        // kept.
        if (!TRY(orders::get_order(db_, order_id))) return std::unexpected(validation_error("не удалось прочитать заказ"));
        for (const auto& item : items) {
            auto st = TRY(db_.prepare_cached(
                "INSERT INTO order_items (record_uid, updated_utc, revision, device_id, deleted, quantity, order_id, "
                "product_id, price) VALUES (?1, ?2, 1, ?3, 0, ?4, ?5, ?6, ?7)"));
            st.bind_all(uuid_v4(), now, p_.device_id, item.qty, order_id, item.product_id, item.price);
            TRY(st.run());
            ++counts.imported_rows;
        }
        return true;
    }

    // The first row that has a status decides for the whole order; later ones are not compared.
    static std::string first_status_text(const JournalGroup& g) {
        for (const auto& r : g.rows)
            if (r.status) return *r.status;
        return "";
    }

    // Matches by phone digits alone: a different name under a known phone still gives the existing
    // client, whose record is not changed. A phone without digits cannot be matched, so such a
    // group creates a client.
    Result<std::int64_t> match_or_create_client(const JournalGroup& g, Undo& undo, Counts& counts) {
        std::string digits = clients::phone_digits(g.client_phone);
        if (!digits.empty())
            if (auto it = ix_.clients_by_phone.find(digits); it != ix_.clients_by_phone.end()) {
                ++counts.clients_matched;
                return it->second;
            }
        clients::ClientInput in;
        in.shop_id = p_.shop_id;
        std::string name = trim_white(g.client_name);
        in.full_name = name.empty() ? fmt::format("Клиент {}", g.client_phone) : name;
        in.phone = trim_white(g.client_phone);
        if (auto refused = ops::out_of_bounds("", in)) return std::unexpected(std::move(*refused));
        auto client = TRY(clients::insert_client(db_, p_.device_id, in));
        if (!digits.empty()) {
            // Later groups with this phone now match the new client. The lookup above found no
            // such key, so it may be erased on undo.
            ix_.clients_by_phone.emplace(digits, client.id);
            undo.phones.push_back(digits);
        }
        ++counts.clients_created;
        return client.id;
    }

    // The product of a row; none (with a row error added by the caller) when it cannot have one.
    Result<std::optional<std::int64_t>> product_of(const JournalRow& r, Undo& undo, Counts& counts) {
        // The article is tried first, then the name. A row with an unknown article but a known
        // name therefore uses the existing product, and its article is not stored.
        std::string article = r.article ? trim_white(*r.article) : std::string();
        std::string name = r.product_name ? trim_white(*r.product_name) : std::string();
        if (article.empty() && name.empty())
            return std::unexpected(row_refusal("нет данных товара (артикул/название)", err::journal_no_product));
        if (!article.empty())
            if (auto it = ix_.products_by_article.find(article); it != ix_.products_by_article.end()) {
                ++counts.products_matched;
                return std::optional<std::int64_t>{it->second};
            }
        if (!name.empty())
            if (auto it = ix_.products_by_name.find(normalize_text(name)); it != ix_.products_by_name.end()) {
                ++counts.products_matched;
                return std::optional<std::int64_t>{it->second};
            }
        catalog::ProductInput in;
        in.article = article;
        if (in.article.empty()) {
            // The first free number: an earlier import's kirvala-imp-1 does not block this one's products.
            do {
                in.article = fmt::format("{}-imp-{}", p_.preset_slug, ++generated_articles_);
            } while (ix_.products_by_article.contains(in.article));
        }
        // An empty name implies an article here, since a row with neither was refused above.
        in.name = !name.empty() ? name : fmt::format("Товар {}", article);
        if (auto refused = ops::out_of_bounds("", in)) return std::unexpected(std::move(*refused));
        auto product = catalog::insert_product(db_, p_.device_id, in);
        if (!product) {
            // A refused product is the row's error whatever its cause, unless the database failed.
            if (is_fatal(product.error())) return std::unexpected(std::move(product.error()));
            AppError refused = validation_error(product.error().display());
            // Code and params are carried over so that the page can still compose the reason in
            // its own language.
            refused.code = product.error().code;
            refused.params = product.error().params;
            return std::unexpected(std::move(refused));
        }
        std::string stored_article = trim_white(product->article);
        // Only a key that was really inserted is noted for undo. A product without a name, stored
        // as "Товар 12", may share that name with an earlier product, whose entry has to survive a
        // rollback of this group.
        if (!stored_article.empty() && ix_.products_by_article.emplace(stored_article, product->id).second)
            undo.articles.push_back(stored_article);
        std::string stored_name = normalize_text(product->name);
        if (!stored_name.empty() && ix_.products_by_name.emplace(stored_name, product->id).second)
            undo.names.push_back(stored_name);
        ++counts.products_created;
        return std::optional<std::int64_t>{product->id};
    }

    db::Db& db_;
    PreparedJournal& p_;
    JournalImportReport& report_;
    Indexes& ix_;
    // Runs on across groups and is not set back by a rollback, so generated numbers may have gaps.
    std::uint64_t generated_articles_ = 0;
};

}  // namespace

// Takes the plan by value, as its errors are moved into the report. The job may be null, in which
// case there is neither progress nor cancelling.
Result<JournalImportReport> write_journal(db::Db& db, PreparedJournal p, JobControl* job) {
    JournalImportReport report;
    report.journal = p.preset_slug;
    report.sheet = p.sheet;
    report.shop_id = p.shop_id;
    report.dry_run = p.dry_run;
    report.grouping_rule = p.applied;
    report.total_rows = p.total_rows;
    report.errors = std::move(p.errors);
    // Dropped without a commit, the transaction rolls back: a dry run, or any failure below.
    auto tx = TRY(db::Transaction::begin(db));
    // Checked before the first write, so an unknown shop fails the import as a whole rather than
    // group by group.
    auto shop = TRY(catalog::get_shop(db, p.shop_id));
    if (!shop) return std::unexpected(validation_error(fmt::format("торговая точка {} не найдена", p.shop_id)));
    std::string prefix = orders::resolve_order_prefix(db, std::nullopt, p.shop_id);
    // The prefix ends in a colon, so a slug that merely begins with this one does not match.
    auto ix = TRY(load_import_indexes(db, fmt::format("импорт: {}:", p.preset_slug)));
    Writer writer(db, p, report, ix);
    const std::uint64_t groups = p.groups.size();
    for (std::uint64_t i = 0; i < groups; ++i) {
        // A group is one order: the cancel flag is read before each, the page told every 64.
        if (job) {
            // With 150 groups the page is told at 0, 64 and 128, and the call after the loop
            // reports 150.
            if (i % 64 == 0) job->progress(i, groups, "writing");
            TRY(job->check());
        }
        TRY(writer.write_group(p.groups[i], prefix));
    }
    if (job) {
        job->progress(groups, groups, "writing");
        // A last look at the cancel flag before the commit; a cancel seen here still undoes all
        // groups.
        TRY(job->check());
    }
    // Errors arrive by stage, parsing and validation before writing, and are put in sheet order. A
    // stable sort keeps the order of arrival among errors of the same row.
    std::stable_sort(report.errors.begin(), report.errors.end(),
                     [](const ImportRowError& a, const ImportRowError& b) { return a.row < b.row; });
    if (!p.dry_run) TRY(tx.commit());
    return report;
}

// Both stages in one call, with the default workbook limits and without a job, so it reports no
// progress and cannot be cancelled.
Result<JournalImportReport> import_journal_rows(db::Db& db, const XlsxJournalImportConfig& cfg) {
    auto prepared = TRY(prepare_journal(cfg));
    return write_journal(db, std::move(prepared));
}

}  // namespace tarvik::exchange
