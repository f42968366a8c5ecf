#include "users/audit_query.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "db/record.h"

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
    static const std::string select = fmt::format(
        "SELECT {} FROM audit_log al\n"
        "LEFT JOIN users u ON u.id = al.user_id\n"
        "WHERE 1=1",
        db::columns<AuditEntry>("al"));
    std::string sql = select;
    sql += c.sql;
    // The limit is written into the text (a number, clamped): the planner weighs a scan that can
    // stop after so many rows only when it knows how many.
    const std::int64_t limit =
        filter.limit ? std::clamp(*filter.limit, std::int64_t{1}, kAuditMaxLimit) : kAuditDefaultLimit;
    sql += fmt::format(" ORDER BY al.id DESC LIMIT {}", limit);
    bool with_offset = filter.offset && *filter.offset > 0;
    if (with_offset) sql += " OFFSET ?";
    auto st = TRY(db.prepare(sql));
    int index = 0;
    bind_params(st, c, index);
    if (with_offset) st.bind(++index, *filter.offset);
    return db::read_rows<AuditEntry>(st);
}

Result<std::int64_t> count_audit(db::Db& db, const AuditFilter& filter) {
    AuditConditions c = build_audit_filter(filter);
    auto st = TRY(db.prepare("SELECT COUNT(*) FROM audit_log al WHERE 1=1" + c.sql));
    int index = 0;
    bind_params(st, c, index);
    if (!TRY(st.step())) return std::int64_t{0};
    return st.col_int(0);
}

Result<AuditPage> fetch_audit_page_with_count(db::Db& db, const AuditFilter& filter) {
    // One read transaction: on a reader connection a write between the two statements would
    // otherwise make the count disagree with the page.
    auto snapshot = TRY(db::ReadSnapshot::begin(db));
    AuditPage page;
    page.results = TRY(fetch_audit_page(db, filter));
    page.count = TRY(count_audit(db, filter));
    return page;
}

}  // namespace tarvik::users
