/*
 * Finds clients and companies by phone digits, by part of a name or, for companies, by INN. Typed
 * text is reduced first, then compared in SQL with stored columns passed through digits_only and
 * fold_lower, so the C++ rules and their SQL twins must stay in step. Both client searches end in
 * search_clients, which picks the phone condition by the viewer's reach, drops rows that SQL alone
 * could not rule out, and applies the viewer's view to each client it returns. The company search
 * has no viewer and masks nothing.
 */
#include "clients/search.h"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <fmt/format.h>

#include "access/store.h"
#include "clients/service.h"
#include "core/text.h"
#include "db/record.h"

namespace tarvik::clients {

// "+7 (912) 55-01" gives "79125501". No prefix is rewritten: the same number typed with a leading
// 8 gives "89125501" and compares as different.
std::string phone_digits(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c >= '0' && c <= '9') out.push_back(c);
    return out;
}

std::string fold_lower(std::string_view text) {
    // One per thread, closed when the thread ends (request and task threads come and go).
    thread_local icu::LocalUCaseMapPointer map([] {
        UErrorCode st = U_ZERO_ERROR;
        return ucasemap_open("root", 0, &st);
    }());
    const UCaseMap* csm = map.getAlias();
    // Lower case can take more bytes than the source: "İ" is two bytes in UTF-8 and its lower case
    // is three. The spare bytes absorb small growth in one pass.
    std::string out(text.size() + 16, '\0');
    UErrorCode st = U_ZERO_ERROR;
    auto len = static_cast<int32_t>(text.size());
    int32_t n =
        csm ? ucasemap_utf8ToLower(csm, out.data(), static_cast<int32_t>(out.size()), text.data(), len, &st) : -1;
    // On overflow ICU returns the length it needs, so the second call gets a buffer of exactly
    // that size. The status is cleared first, because ICU calls do nothing when handed a failed
    // one. An exact fit leaves no room for a terminator, which is a warning and not a failure.
    if (st == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(n), '\0');
        st = U_ZERO_ERROR;
        n = ucasemap_utf8ToLower(csm, out.data(), n, text.data(), len, &st);
    }
    if (!csm || U_FAILURE(st)) {
        // As the SQL twin does with ill-formed text: only the ASCII letters change.
        out.assign(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    out.resize(static_cast<std::size_t>(n));
    return out;
}

namespace {

// "%" + text + "%": contained anywhere. The text is not escaped, so "%" and "_" typed in a
// name act as wildcards.
std::string contains_pattern(std::string_view text) { return fmt::format("%{}%", text); }

// The minimum is counted after trimming: " Ян " has two characters and gives no pattern, while
// "Иван" becomes "%иван%".
std::optional<std::string> name_pattern(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    std::string trimmed = trim_white(*name);
    if (char_count(trimmed) < 3) return std::nullopt;
    return contains_pattern(fold_lower(trimmed));
}

// The SQL names only the parameters its conditions use. SQLite gives index 0 for a name that is
// absent, and that value is skipped.
void bind_named(db::Statement& st, const char* name, const std::string& value) {
    if (int idx = sqlite3_bind_parameter_index(st.raw(), name); idx > 0) st.bind(idx, value);
}

// Callers put the result in parentheses, because AND binds tighter than OR and a deleted row could
// otherwise match through the second condition.
std::string join_or(const std::vector<std::string>& conditions) {
    std::string out;
    for (const auto& c : conditions) {
        if (!out.empty()) out += " OR ";
        out += c;
    }
    return out;
}

// The phone condition for this viewer. Where the viewer may not see a card's phone, only the
// whole number finds it; the SQL says so exactly, or (card by card access) names a superset
// that the caller narrows with the viewer's own resolution.
std::string phone_condition(access::Reach reach) {
    switch (reach) {
        case access::Reach::Everything:
            return "digits_only(phone) LIKE :pattern";
        case access::Reach::Nothing:
            return "digits_only(phone) = :digits";
        // Say another user's card holds 79125501. Typing "912" passes LIKE but neither inner test,
        // so the card stays hidden; typing "79125501" passes the equality. The viewer's own card
        // is found both ways.
        case access::Reach::OwnCards:
            return "(digits_only(phone) LIKE :pattern AND (created_by_id = :viewer OR digits_only(phone) = :digits))";
        case access::Reach::PerCard:
            return "(digits_only(phone) LIKE :pattern AND (created_by_id = :viewer OR digits_only(phone) = :digits\n"
                   "  OR id IN (SELECT client_id FROM client_contact_grants WHERE user_id = :viewer)\n"
                   "  OR created_by_id IN (SELECT s.owner_id FROM client_collab_sessions s\n"
                   "    JOIN client_collab_participants p ON p.session_id = s.id\n"
                   "    WHERE p.user_id = :viewer AND s.status = 'active')))";
    }
    return "0";
}

// `digits` empty: no phone condition; `name` none: no name condition.
Result<std::vector<Client>> search_clients(db::Db& db, std::optional<std::int64_t> viewer, const std::string& digits,
                                           const std::optional<std::string>& name) {
    std::vector<Client> out;
    if (digits.empty() && !name) return out;
    auto seer = TRY(access::ContactViewer::open(db, viewer, kSearchLimit));
    std::vector<std::string> conditions;
    bool narrow_after = false;
    if (!digits.empty()) {
        conditions.push_back(phone_condition(seer.reach()));
        narrow_after = seer.reach() == access::Reach::PerCard;
    }
    if (name) conditions.push_back("fold_lower(full_name) LIKE :name");
    // Whether the name matched comes first, then the client's columns.
    std::string sql = fmt::format("SELECT {}, {} FROM clients WHERE deleted = 0 AND ({}) ORDER BY full_name{}",
                                  name ? "fold_lower(full_name) LIKE :name" : "0", db::columns<Client>(),
                                  join_or(conditions), narrow_after ? "" : fmt::format(" LIMIT {}", kSearchLimit));
    auto st = TRY(db.prepare(sql));
    bind_named(st, ":pattern", contains_pattern(digits));
    bind_named(st, ":digits", digits);
    if (viewer) {
        if (int idx = sqlite3_bind_parameter_index(st.raw(), ":viewer"); idx > 0) st.bind(idx, *viewer);
    }
    if (name) bind_named(st, ":name", *name);
    // Card by card access puts no LIMIT in the SQL, since rows dropped below would use it up and
    // hide later matches. The size test stops the reading instead.
    while (out.size() < kSearchLimit && TRY(st.step())) {
        bool by_name = st.col_int(0) != 0;
        Client c = TRY(db::read_row<Client>(st, 1));
        const access::Card card = card_of(c);
        // A name match or the whole number admits the row whatever the card's access; other rows
        // need resolve to open the card. The comparison needs the stored phone, so it runs before
        // apply_view, which may put a mask in its place.
        if (narrow_after && !by_name && phone_digits(c.phone) != digits && !TRY(seer.resolve(card)).opens()) continue;
        apply_view(c, TRY(seer.view(card, c.phone)));
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace

Result<std::vector<Client>> query_clients_by_phone(db::Db& db, std::optional<std::int64_t> viewer,
                                                   std::string_view phone) {
    return search_clients(db, viewer, phone_digits(phone), std::nullopt);
}

Result<std::vector<Client>> query_client_duplicates(db::Db& db, std::optional<std::int64_t> viewer,
                                                    const std::optional<std::string>& phone,
                                                    const std::optional<std::string>& name) {
    return search_clients(db, viewer, phone ? phone_digits(*phone) : std::string(), name_pattern(name));
}

Result<std::vector<Company>> query_company_duplicates(db::Db& db, const std::optional<std::string>& name,
                                                      const std::optional<std::string>& phone,
                                                      const std::optional<std::string>& inn) {
    // Conditions and values are pushed in pairs: the placeholders are positional, so both lists
    // must keep the same order.
    std::vector<std::string> conditions;
    std::vector<std::string> params;
    if (auto pattern = name_pattern(name)) {
        conditions.push_back("fold_lower(name) LIKE ?");
        params.push_back(*pattern);
    }
    // Text without digits adds no condition: its pattern would be "%%", which matches any phone.
    if (std::string digits = phone ? phone_digits(*phone) : std::string(); !digits.empty()) {
        // Companies may have no phone: an absent one compares as no digits instead of failing.
        conditions.push_back("digits_only(COALESCE(phone, '')) LIKE ?");
        params.push_back(contains_pattern(digits));
    }
    if (std::string trimmed = inn ? trim_white(*inn) : std::string(); !trimmed.empty()) {
        conditions.push_back("inn = ?");
        params.push_back(trimmed);
    }
    std::vector<Company> out;
    if (conditions.empty()) return out;
    auto st = TRY(db.prepare(fmt::format("SELECT {} FROM companies WHERE deleted = 0 AND ({}) ORDER BY name LIMIT {}",
                                         db::columns<Company>(), join_or(conditions), kSearchLimit)));
    for (std::size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), params[i]);
    return db::read_rows<Company>(st);
}

}  // namespace tarvik::clients
