/*
 * Keeps field definitions in custom_fields and the records' values as text in custom_field_values,
 * one row per field and record. A definition write is checked, stamped with the time, stored and
 * read back. A value save loads the active definitions, checks the whole set and then writes it; a
 * read starts from the definitions, fills gaps with defaults and turns text into JSON by field
 * type. The two functions ending in _for wrap that pair for clients' phones: one masks on the way
 * out, the other drops returned masks on the way in, so both must work from the same stored
 * number.
 */
#include "customfields/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "access/store.h"
#include "clients/search.h"
#include "core/text.h"
#include "core/time.h"
#include "db/json_column.h"
#include "db/record.h"
#include "db/rows.h"

namespace tarvik::customfields {

// The match is exact and case-sensitive: "order" is a kind, "Order" is not.
bool is_entity_type(std::string_view s) { return std::ranges::find(kEntityTypes, s) != kEntityTypes.end(); }
bool is_field_type(std::string_view s) { return std::ranges::find(kFieldTypes, s) != kFieldTypes.end(); }

// Plain ASCII ranges, so the locale has no say: "floor_2" passes, "2floor", "Floor" and "_floor"
// do not. The empty test comes first because name[0] is read right after it.
bool is_valid_field_name(std::string_view name) {
    if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
    return std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Any error but a uniqueness failure comes back unchanged, so callers can pass every failed write
// through here.
AppError map_custom_field_conflict(AppError e) {
    if (e.kind == ErrorKind::Db && e.sqlite_code == SQLITE_CONSTRAINT_UNIQUE)
        return validation_error("поле уже существует").with(err::custom_field_exists);
    return e;
}

namespace {

// A definition as the input gives it, stamped with the time of the write.
CustomField from_input(const CustomFieldInput& in, const std::string& now) {
    CustomField f;
    f.entity_type = in.entity_type;
    f.field_name = in.field_name;
    f.field_label = in.field_label;
    f.field_type = in.field_type;
    f.is_required = in.is_required;
    f.default_value = in.default_value;
    f.validation_regex = in.validation_regex;
    f.validation_error_message = in.validation_error_message;
    f.options = in.options;
    f.placeholder = in.placeholder;
    f.sort_order = in.sort_order;
    f.is_active = in.is_active;
    f.created_at = now;
    f.updated_at = now;
    return f;
}

// Stops at the first problem. The pattern, the options and the default are not looked at here; a
// pattern that does not compile shows up in check_value, when a value is saved.
Status check_input(const CustomFieldInput& in) {
    // An empty value is missing; any other that is not one of the known ones is named back.
    if (in.entity_type.empty())
        return std::unexpected(validation_error("тип сущности обязательно")
                .with(err::field_required, {{"field", "entity_type"}}));
    if (!is_entity_type(in.entity_type))
        return std::unexpected(validation_error(fmt::format("неизвестный тип сущности «{}»", in.entity_type))
                                   .with(err::custom_field_bad_entity, {{"value", in.entity_type}}));
    if (in.field_name.empty())
        return std::unexpected(validation_error("имя поля обязательно")
                .with(err::field_required, {{"field", "field_name"}}));
    if (!is_valid_field_name(in.field_name))
        return std::unexpected(
            validation_error(fmt::format("имя поля «{}»: только строчные латинские буквы, цифры и «_», первой — буква",
                                         in.field_name))
                .with(err::custom_field_bad_name, {{"name", in.field_name}}));
    if (in.field_type.empty())
        return std::unexpected(validation_error("тип поля обязательно")
                .with(err::field_required, {{"field", "field_type"}}));
    if (!is_field_type(in.field_type))
        return std::unexpected(validation_error(fmt::format("неизвестный тип поля «{}»", in.field_type))
                                   .with(err::custom_field_bad_type, {{"value", in.field_type}}));
    return {};
}

// Fetches the row after a write, so the caller gets the definition as the table holds it, id
// included.
Result<CustomField> read_back(db::Db& db, std::int64_t id) {
    auto f = TRY(get_custom_field(db, id));
    if (!f) return std::unexpected(not_found("поле не найдено", "custom_fields"));
    return std::move(*f);
}

}  // namespace

Result<std::vector<CustomField>> query_custom_fields(db::Db& db, std::optional<std::string_view> entity_type,
                                                     bool include_inactive) {
    std::string sql = fmt::format("SELECT {} FROM custom_fields WHERE 1=1", db::columns<CustomField>());
    // The same flag decides the clause and the binding below: ?1 may be bound only when the SQL
    // contains it.
    const bool by_type = entity_type && !entity_type->empty();
    if (by_type) sql += " AND entity_type = ?1";
    if (!include_inactive) sql += " AND is_active = 1";
    // The id breaks ties, so fields with equal sort_order keep a stable order.
    sql += " ORDER BY sort_order, id";
    auto st = TRY(db.prepare(sql));
    if (by_type) st.bind(1, *entity_type);
    std::vector<CustomField> out;
    return db::read_rows<CustomField>(st);
}

Result<std::optional<CustomField>> get_custom_field(db::Db& db, std::int64_t id) {
    return db::row_by_id<CustomField>(db, id);
}

Result<CustomField> insert_custom_field(db::Db& db, const CustomFieldInput& in) {
    TRY(check_input(in));
    auto inserted = db::insert_row(db, from_input(in, now_rfc3339()));
    if (!inserted) return std::unexpected(map_custom_field_conflict(std::move(inserted.error())));
    return read_back(db, *inserted);
}

Result<CustomField> update_custom_field_row(db::Db& db, std::int64_t id, const CustomFieldInput& in) {
    TRY(check_input(in));
    CustomField f = from_input(in, now_rfc3339());
    f.id = id;
    auto changed = db::update_from_input<CustomFieldInput>(db, f);
    if (!changed) return std::unexpected(map_custom_field_conflict(std::move(changed.error())));
    // No row changed means no definition has this id; without this test the caller would get the
    // less specific error of read_back.
    if (*changed == 0) return std::unexpected(not_found(fmt::format("поле не найдено: {}", id), "custom_fields", id));
    return read_back(db, id);
}

Status remove_custom_field(db::Db& db, std::int64_t id) {
    // A database failure leaves through TRY; a count of zero is the separate case of an unknown
    // id.
    if (TRY(db.execute("DELETE FROM custom_fields WHERE id = ?1", id)) == 0)
        return std::unexpected(not_found(fmt::format("поле не найдено: {}", id), "custom_fields", id));
    return {};
}

// ---- values ---------------------------------------------------------------------------------

namespace {

// Patterns come from whoever defines a field: RE2 runs in time linear in the value, and an
// over-long pattern is refused before it is compiled.
constexpr std::size_t kMaxPatternBytes = 1000;
// The cache is emptied whole when full: with 256 patterns held, the next new one clears them and
// is then the sole entry.
constexpr std::size_t kMaxCachedPatterns = 256;

// Returns the compiled pattern, or null when it is too long or RE2 rejects it. The null is cached
// as well, so a bad pattern is not compiled again for each value. Callers share ownership, which
// keeps a pattern alive in their hands even if another thread clears the cache meanwhile.
std::shared_ptr<const re2::RE2> compiled(const std::string& pattern) {
    static std::mutex mu;
    static std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> cache;
    // Held through lookup, compilation and insertion, so two threads cannot change the map at once
    // or compile the same pattern twice side by side.
    std::lock_guard lk(mu);
    if (auto it = cache.find(pattern); it != cache.end()) return it->second;
    std::shared_ptr<const re2::RE2> re;
    if (pattern.size() <= kMaxPatternBytes) {
        re2::RE2::Options o;
        // RE2 logs patterns it cannot parse unless told otherwise; here the failure is reported
        // through ok() instead.
        o.set_log_errors(false);
        auto made = std::make_shared<re2::RE2>(pattern, o);
        if (made->ok()) re = std::move(made);
    }
    if (cache.size() >= kMaxCachedPatterns) cache.clear();
    cache.emplace(pattern, re);
    return re;
}

bool is_calendar_date(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    // Reads exactly n characters as a number. The test on p refuses a partial read: in
    // "2024-1x-05" the month stops at "x" and the date fails.
    auto num = [&](std::size_t at, std::size_t n, int& out) {
        auto [p, ec] = std::from_chars(s.data() + at, s.data() + at + n, out);
        return ec == std::errc{} && p == s.data() + at + n;
    };
    int y = 0, m = 0, d = 0;
    if (!num(0, 4, y) || !num(5, 2, m) || !num(8, 2, d)) return false;
    // ok() knows the length of each month and leap years: 2024-02-29 passes, 2023-02-29 and
    // 2024-04-31 do not.
    return std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                       std::chrono::day{static_cast<unsigned>(d)}}
        .ok();
}

// Optional sign, digits with an optional point, optional exponent; or inf/infinity/nan.
std::optional<double> read_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::string_view body = s;
    // Takes off one sign at most; in "+-5" the second sign is left over, no digit is counted and
    // the text is refused.
    if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
    std::string lower;
    for (char c : body) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    // Parsed from the whole text, sign included, so "-INF" gives minus infinity. Callers must test
    // isfinite themselves.
    if (lower == "inf" || lower == "infinity" || lower == "nan") return std::strtod(std::string(s).c_str(), nullptr);
    // Counts digits on both sides of the point together: ".5" and "5." are numbers, "." alone is
    // not.
    std::size_t i = 0, digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
        // An exponent mark needs digits after it: "1e5" and "1e-5" pass, "1e" and "1e+" do not.
        if (exp_digits == 0) return std::nullopt;
    }
    // Anything left over refuses the text, such as "12 kg" or "0x1F", whose scan stops at "x";
    // strtod alone would accept a leading part or the hexadecimal form.
    if (i != body.size()) return std::nullopt;
    // The copy gives strtod the terminating null a string_view lacks. A value too large, such as
    // "1e999", comes back as infinity and is caught by the callers' isfinite test.
    return std::strtod(std::string(s).c_str(), nullptr);
}

bool is_email(std::string_view s) {
    static const re2::RE2 kEmail(R"(^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$)");
    return re2::RE2::FullMatch(s, kEmail);
}

bool is_option(const CustomField& f, std::string_view v) { return std::ranges::find(f.options, v) != f.options.end(); }

// Turns stored text into the JSON value of its type. Text that does not fit, such as "abc" in a
// number field, is returned as a string rather than failing the read, since a default or a value
// saved under an earlier type may not match the current one.
json::SortedJson converted(const CustomField& f, const std::string& text) {
    if (f.field_type == "boolean") {
        // These six spellings are the ones check_value accepts for a boolean; a spelling added
        // there has to be added here, or it would be returned as text.
        if (text == "1" || text == "true" || text == "True") return true;
        if (text == "0" || text == "false" || text == "False") return false;
        return text;
    }
    if (f.field_type == "number") {
        auto n = read_number(text);
        if (!n) return text;
        // JSON has no infinity or not-a-number, so such a value becomes null.
        if (!std::isfinite(*n)) return nullptr;
        return *n;
    }
    if (f.field_type == "multiselect") {
        auto j = json::parse_loose<json::SortedJson>(text);
        if (j.is_discarded()) return text;
        return j;
    }
    return text;
}

}  // namespace

// Runs the check of the field's type first and its pattern second; a value has to pass both, and
// the first problem found is returned.
std::optional<AppError> check_value(const CustomField& f, std::string_view v) {
    const std::string& t = f.field_type;
    // The refusal's text names the field; its code carries the field's label, which users see.
    const std::string& shown = f.field_label.empty() ? f.field_name : f.field_label;
    auto refuse = [&](std::string_view problem, const err::Code& code) {
        return validation_error(fmt::format("{}: {}", f.field_name, problem)).with(code, {{"field", shown}});
    };
    if (t == "date" && !is_calendar_date(v)) return refuse("формат даты: ГГГГ-ММ-ДД", err::field_bad_date);
    if (t == "email" && !is_email(v)) return refuse("некорректный e-mail", err::field_bad_email);
    if (t == "phone") {
        const std::string digits = clients::phone_digits(v);
        // Counted on the digits alone: eleven of them, beginning with 7 or 8.
        if (digits.size() != 11 || (digits[0] != '7' && digits[0] != '8'))
            return refuse("некорректный телефон", err::field_bad_phone);
    }
    if (t == "number") {
        // Infinity and not-a-number read as numbers but are no amount anybody enters.
        auto n = read_number(v);
        if (!n || !std::isfinite(*n)) return refuse("должно быть числом", err::field_not_number);
    }
    // With an empty list of options every value is refused.
    if (t == "select" && !is_option(f, v))
        return validation_error(fmt::format("{}: значение не входит в список вариантов", f.field_name))
            .with(err::field_not_in_options, {{"field", shown}, {"value", v}});
    if (t == "boolean" && v != "0" && v != "1" && v != "true" && v != "True" && v != "false" && v != "False")
        return refuse("должно быть True/False", err::field_not_boolean);
    if (t == "multiselect") {
        // The value is the text of a JSON array, for example ["red","blue"]; a bare word or an
        // empty array is refused.
        auto j = json::parse_loose(v);
        if (!j.is_array() || j.empty() || !std::ranges::all_of(j, [](const json::Json& e) { return e.is_string(); }))
            return refuse("выберите хотя бы один вариант", err::field_choose_one);
        // The test above has shown that every element is a string; get_ref would throw on any
        // other type.
        for (const auto& e : j)
            if (!is_option(f, e.get_ref<const std::string&>()))
                return validation_error(fmt::format("{}: значение «{}» не входит в список вариантов", f.field_name,
                                                    e.get_ref<const std::string&>()))
                    .with(err::field_not_in_options, {{"field", shown}, {"value", e.get_ref<const std::string&>()}});
    }
    // The pattern sees the raw text, so for a multiselect it is matched against the JSON with its
    // brackets and quotes.
    if (!f.validation_regex.empty()) {
        auto re = compiled(f.validation_regex);
        // A pattern that is too long or does not compile refuses every value of the field until
        // the definition is corrected.
        if (!re) return refuse("некорректный validation_regex", err::field_bad_pattern);
        // The match may lie anywhere in the value: \d{4} accepts "ab12345". A pattern meant for
        // the whole value has to carry its own ^ and $.
        if (!re2::RE2::PartialMatch(v, *re)) {
            // The owner's own words for the refusal are shown as written, in no other language.
            if (!f.validation_error_message.empty())
                return validation_error(fmt::format("{}: {}", f.field_name, f.validation_error_message));
            return refuse("не соответствует формату", err::field_bad_format);
        }
    }
    return std::nullopt;
}

// Walks the definitions, not the stored rows, so a record with nothing stored still gets a member
// for each field. Inactive fields are included.
Result<json::SortedJson> fetch_custom_field_values(db::Db& db, std::string_view entity_type, std::int64_t entity_id) {
    auto defs = TRY(query_custom_fields(db, entity_type, true));
    std::unordered_map<std::int64_t, std::string> stored;
    {
        auto st = TRY(db.query(
            "SELECT custom_field_id, value FROM custom_field_values WHERE entity_type = ?1 AND entity_id = ?2",
            entity_type, entity_id));
        while (TRY(st.step())) stored[TRY(db::rows::integer(st, 0))] = TRY(db::rows::text(st, 1));
    }
    json::SortedJson out = json::SortedJson::object();
    for (const auto& f : defs) {
        // Looked up by id, so values stay with their field when it is renamed.
        auto it = stored.find(f.id);
        // A stored row wins even when its text is empty: a field the user cleared reads as empty
        // and does not fall back to the default.
        const std::string& text = it != stored.end() ? it->second : f.default_value;
        // The list of name and value pairs is read by the JSON library as an object with three
        // members.
        out[f.field_name] = json::SortedJson{{"label", f.field_label}, {"type", f.field_type}, {"value", converted(f, text)}};
    }
    return out;
}

namespace {

// The active definitions of one entity type as a save checks them: only the members the
// checks read, the options kept only for the list types.
Result<std::vector<CustomField>> definitions_to_check(db::Db& db, std::string_view entity_type) {
    // The column order has to match the indexes read below. Other members, default_value among
    // them, keep their initial values, so these definitions serve for checking and not for
    // display.
    auto st = TRY(db.prepare_cached(
        "SELECT id, field_name, field_type, is_required, validation_regex, validation_error_message, "
        "CASE WHEN field_type IN ('select', 'multiselect') THEN options END, field_label FROM custom_fields "
        "WHERE is_active = 1 AND entity_type = ?1"));
    st.bind(1, entity_type);
    std::vector<CustomField> out;
    while (TRY(st.step())) {
        CustomField& f = out.emplace_back();
        f.entity_type = entity_type;
        TRY(db::detail::read_column(st, 0, f.id, false));
        TRY(db::detail::read_column(st, 1, f.field_name, false));
        TRY(db::detail::read_column(st, 2, f.field_type, false));
        TRY(db::detail::read_column(st, 3, f.is_required, false));
        TRY(db::detail::read_column(st, 4, f.validation_regex, false));
        TRY(db::detail::read_column(st, 5, f.validation_error_message, false));
        // NULL for every type but the two list ones, by the CASE in the query.
        TRY(db::detail::read_column(st, 6, f.options, true));
        TRY(db::detail::read_column(st, 7, f.field_label, false));
    }
    return out;
}

}  // namespace

// Works in two passes, first checking every value and then writing. Fields the map does not name
// are neither checked nor changed, required ones included.
Status save_custom_field_values(db::Db& db, std::string_view entity_type, std::int64_t entity_id,
                                const std::map<std::string, std::string>& values) {
    // Also reached when every value sent was a returned mask and has been dropped; that save
    // succeeds without opening a transaction.
    if (values.empty()) return {};
    // The definitions are read inside the write's transaction: one lock for the whole save.
    auto tx = TRY(db::Transaction::begin(db));
    auto defs = TRY(definitions_to_check(db, entity_type));
    // Points into the caller's map, which outlives the loop below, so no value is copied.
    std::vector<std::pair<std::int64_t, const std::string*>> writes;
    for (const auto& [name, value] : values) {
        // Inactive definitions were not loaded, so their names are refused here like names that do
        // not exist.
        auto def = std::ranges::find_if(defs, [&](const CustomField& f) { return f.field_name == name; });
        if (def == defs.end())
            return std::unexpected(
                validation_error(fmt::format("поле не найдено: {}", name)).with(err::field_unknown, {{"field", name}}));
        const std::string trimmed = trim_white(value);
        // A blank value clears an optional field: check_value is skipped, since it expects text,
        // and a row is still written to take the place of the default.
        if (trimmed.empty()) {
            if (def->is_required)
                return std::unexpected(validation_error(fmt::format("{}: обязательно для заполнения", name))
                                           .with(err::field_required,
                                                 {{"field", def->field_label.empty() ? name : def->field_label}}));
        } else if (auto problem = check_value(*def, trimmed)) {
            return std::unexpected(std::move(*problem));
        }
        writes.emplace_back(def->id, &value);
    }
    // The upsert relies on a unique key over these three columns: a second save of a field
    // replaces its row.
    auto st = TRY(db.prepare_cached(
        "INSERT INTO custom_field_values (custom_field_id, entity_type, entity_id, value) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(custom_field_id, entity_type, entity_id) DO UPDATE SET value = excluded.value"));
    for (const auto& [id, value] : writes) {
        st.bind_all(id, entity_type, entity_id, *value);
        TRY(st.run());
        // SQLite takes new bindings only on a statement that has been reset, and this one serves
        // every write of the loop.
        TRY(st.reset());
    }
    TRY(tx.commit());
    return {};
}

namespace {

constexpr std::string_view kPhoneType = "phone";

// The card whose phone rules a client's phone fields; a card that is gone has no owner.
Result<access::Card> card_for(db::Db& db, std::int64_t client_id) {
    auto card = TRY(access::fetch_card(db, client_id));
    return card ? *card : access::Card{client_id, std::nullopt};
}

// The phone field's value as stored, or its default.
Result<std::string> stored_phone_value(db::Db& db, std::int64_t field_id, std::string_view default_value,
                                       std::int64_t client_id) {
    auto st = TRY(db.query(
        "SELECT value FROM custom_field_values WHERE custom_field_id = ?1 AND entity_type = 'client' AND entity_id = ?2",
        field_id, client_id));
    // Must choose as fetch_custom_field_values does, row first and default second; otherwise the
    // mask worked out during a save would differ from the one the viewer was shown.
    if (TRY(st.step())) return db::rows::text(st, 0);
    return std::string(default_value);
}

}  // namespace

Result<json::SortedJson> fetch_custom_field_values_for(db::Db& db, std::optional<std::int64_t> viewer,
                                                       std::string_view entity_type, std::int64_t entity_id) {
    json::SortedJson out = TRY(fetch_custom_field_values(db, entity_type, entity_id));
    if (entity_type != "client") return out;
    std::optional<access::ContactViewer> seer;
    access::Card card;
    for (auto& [name, field] : out.items()) {
        // Leaves out all but phone fields holding text; get_ref below needs a string.
        if (field["type"] != kPhoneType || !field["value"].is_string()) continue;
        // Card and viewer are opened at the first phone field and reused, so a client without any
        // costs no lookup.
        if (!seer) {
            card = TRY(card_for(db, entity_id));
            seer.emplace(TRY(access::ContactViewer::open(db, viewer, 1)));
        }
        auto view = TRY(seer->view(card, field["value"].get_ref<const std::string&>()));
        // No masked_phone means the number stays in the answer as it is.
        if (view.masked_phone) field["value"] = std::move(*view.masked_phone);
    }
    return out;
}

// Takes the map by value because returned masks are erased from it before the rest is saved.
Status save_custom_field_values_for(db::Db& db, std::optional<std::int64_t> viewer, std::string_view entity_type,
                                    std::int64_t entity_id, std::map<std::string, std::string> values) {
    // Only a value with an asterisk can be a mask sent back.
    const bool maybe_mask =
        std::ranges::any_of(values, [](const auto& kv) { return kv.second.find('*') != std::string::npos; });
    if (entity_type == "client" && maybe_mask) {
        std::optional<access::ContactViewer> seer;
        access::Card card;
        // Inactive fields are included because the read shows them too: their returned mask is
        // dropped here, where the save itself would refuse the name as unknown.
        for (const auto& f : TRY(query_custom_fields(db, entity_type, true))) {
            auto sent = values.find(f.field_name);
            if (f.field_type != kPhoneType || sent == values.end() || sent->second.find('*') == std::string::npos)
                continue;
            if (!seer) {
                card = TRY(card_for(db, entity_id));
                seer.emplace(TRY(access::ContactViewer::open(db, viewer, 1)));
            }
            // Only the very mask this viewer was shown means "unchanged"; any other text with an
            // asterisk is checked as typed.
            std::string stored = TRY(stored_phone_value(db, f.id, f.default_value, entity_id));
            auto view = TRY(seer->view(card, stored));
            // An erased entry is not written, so the stored number stays. The loop runs over the
            // definitions, so erasing from values does not disturb it.
            if (view.masked_phone && *view.masked_phone == sent->second) values.erase(sent);
        }
    }
    return save_custom_field_values(db, entity_type, entity_id, values);
}

}  // namespace tarvik::customfields
