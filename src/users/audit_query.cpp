#include "users/audit_query.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "users/rows.h"

namespace tarvik::users {

namespace {

bool present(const std::optional<std::string>& v) { return v && !v->empty(); }

int digits(std::string_view s, std::size_t from, std::size_t n) {
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// The day after a YYYY-MM-DD date, or none when the text is not such a date or the next day
// would need a fifth year digit.
std::optional<std::string> next_day(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    int y = digits(s, 0, 4), m = digits(s, 5, 2), d = digits(s, 8, 2);
    if (y < 0 || m < 0 || d < 0) return std::nullopt;
    using namespace std::chrono;
    year_month_day date{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
    if (!date.ok()) return std::nullopt;
    year_month_day next{sys_days{date} + days{1}};
    if (static_cast<int>(next.year()) > 9999) return std::nullopt;
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(next.year()), static_cast<unsigned>(next.month()),
                       static_cast<unsigned>(next.day()));
}

void bind_params(db::Statement& st, const AuditConditions& c, int& index) {
    for (const auto& p : c.params) std::visit([&](const auto& v) { st.bind(++index, v); }, p);
}

// Stored changes come back as JSON with object keys in ascending order; text that is not
// JSON reads as an empty object.
json::Json parse_changes(const std::string& text) {
    try {
        return json::Json(json::SortedJson::parse(text));
    } catch (const std::exception&) {
        return json::Json::object();
    }
}

Result<AuditEntry> read_entry(const db::Statement& st) {
    AuditEntry e;
    e.id = TRY(rows::integer(st, 0));
    e.entity_type = rows::text_or_empty(st, 1);
    e.entity_id = rows::text_or_empty(st, 2);
    e.action = rows::text_or_empty(st, 3);
    e.changes = parse_changes(rows::text_or_empty(st, 4));
    e.user_id = rows::integer_or_none(st, 5);
    if (rows::type_of(st, 6) == SQLITE_TEXT) e.username = st.col_text(6);
    e.user_ip = rows::text_or_empty(st, 7);
    e.timestamp = rows::text_or_empty(st, 8);
    e.shop_id = rows::integer_or_none(st, 9);
    return e;
}

}  // namespace

AuditConditions build_audit_filter(const AuditFilter& f) {
    AuditConditions c;
    auto add = [&](std::string_view sql, auto value) {
        c.sql += sql;
        c.params.emplace_back(std::move(value));
    };
    if (present(f.entity_type)) add(" AND al.entity_type = ?", *f.entity_type);
    if (present(f.entity_id)) add(" AND al.entity_id = ?", *f.entity_id);
    if (present(f.action)) add(" AND al.action = ?", *f.action);
    if (f.user_id) add(" AND al.user_id = ?", *f.user_id);
    if (present(f.date_from)) add(" AND al.timestamp >= ?", *f.date_from);
    if (present(f.date_to)) {
        // A bare date includes its whole (UTC) day; a longer text is an inclusive bound as sent.
        if (f.date_to->size() == 10) {
            auto next = next_day(*f.date_to);
            add(" AND al.timestamp < ?", next ? *next : *f.date_to + "T23:59:59.999+00:00");
        } else {
            add(" AND al.timestamp <= ?", *f.date_to);
        }
    }
    return c;
}

Result<std::vector<AuditEntry>> fetch_audit_page(db::Db& db, const AuditFilter& filter) {
    AuditConditions c = build_audit_filter(filter);
    std::string sql =
        "SELECT al.id, al.entity_type, al.entity_id, al.action, al.changes,\n"
        "al.user_id, u.username, al.user_ip, al.timestamp, al.shop_id\n"
        "FROM audit_log al\n"
        "LEFT JOIN users u ON u.id = al.user_id\n"
        "WHERE 1=1";
    sql += c.sql;
    sql += " ORDER BY al.id DESC LIMIT ?";
    bool with_offset = filter.offset && *filter.offset > 0;
    if (with_offset) sql += " OFFSET ?";
    auto st = TRY(db.prepare(sql));
    int index = 0;
    bind_params(st, c, index);
    st.bind(++index, filter.limit ? std::clamp(*filter.limit, std::int64_t{1}, kAuditMaxLimit) : kAuditDefaultLimit);
    if (with_offset) st.bind(++index, *filter.offset);
    std::vector<AuditEntry> out;
    while (TRY(st.step())) out.push_back(TRY(read_entry(st)));
    return out;
}

Result<std::int64_t> count_audit(db::Db& db, const AuditFilter& filter) {
    AuditConditions c = build_audit_filter(filter);
    auto st = TRY(db.prepare("SELECT COUNT(*) FROM audit_log al WHERE 1=1" + c.sql));
    int index = 0;
    bind_params(st, c, index);
    if (!TRY(st.step())) return std::int64_t{0};
    return st.col_int(0);
}

}  // namespace tarvik::users
