/*
 * Reads invites from the database and decides whether one can still be used. Both lookups share
 * one column list and one row reader; stamps stay text until invite_expired() turns the expiry
 * into UTC nanoseconds with read_rfc3339() and compares it with the system clock. The state tests
 * look at the record alone, while invite_role_refusal() also asks about the creator's rights.
 * mark_invite_accepted() tests neither expiry, revocation nor role, so those checks must come
 * before it.
 */
#include "sync/invites.h"

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "core/time.h"
#include "db/rows.h"
#include "users/permissions.h"

namespace tarvik::sync {

namespace {

namespace rows = db::rows;

// invite_from_row() reads these by position, 0 to 12, so a column added or moved here must be
// moved there too. The queries must name the tables `i` and `r`.
constexpr std::string_view kColumns =
    "i.id, i.token, i.role_id, r.name, i.shop_id, i.invited_email, i.note, i.created_by_id, i.created_at, "
    "i.expires_at, i.accepted_by_id, i.accepted_at, i.revoked_at";

// Never fails: an unreadable column gives the field's empty value.
Invite invite_from_row(const db::Statement& st) {
    Invite i;
    i.id = rows::integer_or_none(st, 0).value_or(0);
    i.token = rows::text_or_empty(st, 1);
    i.role_id = rows::integer_or_none(st, 2);
    i.role_name = rows::text_or_none(st, 3);
    i.shop_id = rows::integer_or_none(st, 4);
    i.invited_email = rows::text_or_empty(st, 5);
    i.note = rows::text_or_empty(st, 6);
    i.created_by_id = rows::integer_or_none(st, 7);
    i.created_at = rows::text_or_empty(st, 8);
    i.expires_at = rows::text_or_none(st, 9);
    i.accepted_by_id = rows::integer_or_none(st, 10);
    i.accepted_at = rows::text_or_none(st, 11);
    i.revoked_at = rows::text_or_none(st, 12);
    return i;
}

// Digits of a fixed width at `pos`, advancing it; none when any is missing.
std::optional<int> digits(std::string_view s, std::size_t& pos, std::size_t width) {
    // Tested before any read; on failure `pos` stays where it was.
    if (pos + width > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t k = 0; k < width; ++k) {
        char c = s[pos + k];
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    pos += width;
    return v;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the end.
    y -= m <= 2;
    // Division truncates toward zero, so a negative year is shifted first: -1 gives era -1 and
    // year 399 within it.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years or 146097 days, and 719468 is the day count from 0000-03-01 to
    // 1970-01-01. For 1970-01-01 itself: era 4, doe 135080, and 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned days_in_month(int y, int m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<std::int64_t> read_rfc3339(std::string_view s) {
    std::size_t p = 0;
    auto year = digits(s, p, 4);
    if (!year || !expect(s, p, '-')) return std::nullopt;
    auto month = digits(s, p, 2);
    if (!month || !expect(s, p, '-')) return std::nullopt;
    auto day = digits(s, p, 2);
    if (!day || p >= s.size()) return std::nullopt;
    if (s[p] != 'T' && s[p] != 't' && s[p] != ' ') return std::nullopt;
    ++p;
    auto hour = digits(s, p, 2);
    if (!hour || !expect(s, p, ':')) return std::nullopt;
    auto minute = digits(s, p, 2);
    if (!minute || !expect(s, p, ':')) return std::nullopt;
    auto second = digits(s, p, 2);
    if (!second) return std::nullopt;
    // The month must be tested before days_in_month() uses it as an index. Second 60, a leap
    // second, is accepted and counts as the first second of the next minute.
    if (*month < 1 || *month > 12 || *day < 1 || static_cast<unsigned>(*day) > days_in_month(*year, *month) ||
        *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    std::int64_t nanos = 0;
    if (p < s.size() && s[p] == '.') {
        ++p;
        std::size_t start = p;
        // The first digit is worth 100,000,000 ns: ".25" gives 200,000,000 + 50,000,000. After
        // nine digits the scale is 0, so further digits are read but add nothing.
        std::int64_t scale = 100'000'000;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
            nanos += (s[p] - '0') * scale;
            scale /= 10;
            ++p;
        }
        if (p == start) return std::nullopt;
    }
    if (p >= s.size()) return std::nullopt;  // the offset is required
    std::int64_t offset_minutes = 0;
    if (s[p] == 'Z' || s[p] == 'z') {
        ++p;
    } else if (s[p] == '+' || s[p] == '-') {
        int sign = s[p] == '-' ? -1 : 1;
        ++p;
        auto oh = digits(s, p, 2);
        if (!oh || !expect(s, p, ':')) return std::nullopt;
        auto om = digits(s, p, 2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        offset_minutes = sign * (*oh * 60 + *om);
    } else {
        return std::nullopt;
    }
    if (p != s.size()) return std::nullopt;
    // Local time minus its offset is UTC: 1970-01-01T03:00:00+03:00 gives 10800 - 180 * 60 = 0.
    std::int64_t secs = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
                        *hour * 3600 + *minute * 60 + *second - offset_minutes * 60;
    return secs * 1'000'000'000 + nanos;
}

Result<std::optional<Invite>> find_invite_by_token(db::Db& db, std::string_view token) {
    // The LEFT JOIN keeps an invite whose role row is gone; its role_name is then none.
    auto st = TRY(db.query(
        fmt::format("SELECT {} FROM invites i LEFT JOIN roles r ON r.id = i.role_id WHERE i.token = ?1", kColumns),
        token));
    // No match is a success with an empty value, kept apart from a database error.
    if (!TRY(st.step())) return std::optional<Invite>{};
    return std::optional<Invite>{invite_from_row(st)};
}

Result<std::vector<Invite>> fetch_invites(db::Db& db) {
    auto st = TRY(db.prepare(
        fmt::format("SELECT {} FROM invites i LEFT JOIN roles r ON r.id = i.role_id ORDER BY i.id DESC", kColumns)));
    std::vector<Invite> out;
    while (TRY(st.step())) out.push_back(invite_from_row(st));
    return out;
}

bool invite_expired(const std::optional<std::string>& expires_at) {
    // No expiry, whether null or empty, means the invite does not lapse.
    if (!expires_at || expires_at->empty()) return false;
    auto at = read_rfc3339(*expires_at);
    // A stamp that does not read cannot vouch for the invite.
    if (!at) return true;
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // At the very instant of its expiry the invite already counts as expired.
    return *at <= now;
}

std::string invite_status(const Invite& i) {
    // Same order as in check_invite_usable(): an invite both accepted and past its expiry is
    // "accepted".
    if (i.revoked_at) return "revoked";
    if (i.accepted_at) return "accepted";
    if (invite_expired(i.expires_at)) return "expired";
    return "active";
}

std::optional<std::string> check_invite_usable(const Invite& i) {
    if (i.revoked_at) return std::string("приглашение отозвано владельцем");
    if (i.accepted_at) return std::string("приглашение уже использовано");
    if (invite_expired(i.expires_at)) return std::string("срок действия приглашения истёк");
    return std::nullopt;
}

Status mark_invite_accepted(db::Db& db, std::int64_t invite_id) {
    // The IS NULL test and the write are one statement, so a second call changes no row. It still
    // returns success, so success does not tell the caller that it was first.
    int changed =
        TRY(db.execute("UPDATE invites SET accepted_at = ?1 WHERE id = ?2 AND accepted_at IS NULL", now_rfc3339(), invite_id));
    if (changed > 0) return {};
    // Marked already: the first acceptance time stands.
    if (TRY(db.scalar_int("SELECT COUNT(*) FROM invites WHERE id = ?1", invite_id)) == 0)
        return std::unexpected(not_found(fmt::format("приглашение не найдено: {}", invite_id), "invites", invite_id));
    return {};
}

Result<std::optional<std::string>> invite_role_refusal(db::Db& db, const Invite& i) {
    // A deleted role leaves the invite without one (the reference is set to null).
    if (!i.role_id || !i.role_name) return std::optional<std::string>("роль приглашения не задана или удалена");
    auto may = users::require_may_pass_on_role(db, i.created_by_id, *i.role_id);
    if (!may) {
        // Forbidden is an answer and becomes the reason; another error means the question was not
        // settled, and is passed on.
        if (may.error().kind != ErrorKind::Forbidden) return std::unexpected(std::move(may.error()));
        return std::optional<std::string>("роль приглашения выше прав того, кто его создал");
    }
    return std::optional<std::string>{};
}

}  // namespace tarvik::sync
