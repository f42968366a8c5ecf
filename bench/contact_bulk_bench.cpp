// A bulk grant of 60k (card, colleague) pairs, 600 of a manager's cards to a role of 100
// colleagues, over 10k realistic cards: the whole run (the pass, the scope row, the grants,
// their audit rows and the run's) against plain prepared INSERTs of the same 60k grant rows in
// one transaction.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "access/scopes.h"
#include "client_seed.h"
#include "core/time.h"
#include "db/migrations.h"
#include "figures.h"
#include "program.h"

using namespace tarvik;
using tarvik::bench::Target;

namespace {

// Seeded client count, of which only the cards in the manager's own scope can be granted. That
// scope must hold at least kCards cards, or main stops before timing.
constexpr int kClients = 10'000;
constexpr int kCards = 600;
constexpr int kMembers = 100;
constexpr int kRounds = 5;
constexpr const char* kReason = "приём заказов на время отпуска";

// Every row a run (or the bare inserts) wrote, so each timed case starts from the same table.
void clear_runs(db::Db& db) {
    // Grants are matched by a non-null bulk_id, so rows without one stay in place. The bare
    // inserts fill bulk_id too, which lets this one statement clear up after both cases.
    bench::must(db.exec_batch("DELETE FROM client_contact_grants WHERE bulk_id IS NOT NULL;"
                              "DELETE FROM client_contact_grant_scopes;"
                              "DELETE FROM audit_log WHERE entity_type = 'contact_access'"),
                "clear");
}

void bare_inserts(db::Db& db, std::int64_t by, const std::vector<std::int64_t>& cards,
                  const std::vector<std::int64_t>& members, const std::string& expires) {
    // One explicit transaction covers the whole double loop. Without it SQLite would commit each
    // of the 60,000 inserts on its own, and the baseline would mostly measure commits.
    auto tx = bench::must(db::Transaction::begin(db), "begin");
    auto st = bench::must(
        db.prepare("INSERT INTO client_contact_grants\n"
                   "(client_id, user_id, granted_by_id, granted_at, expires_at, source, reason, bulk_id)\n"
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"),
        "prepare");
    // Read once, so all rows share one grant time and one bulk id and the clock is not part of the
    // per-row cost.
    const std::string now = now_rfc3339();
    const std::string bulk = "bare-" + now;
    for (std::int64_t c : cards)
        for (std::int64_t m : members) {
            st.bind_all(c, m, by, now, expires, "role", kReason, bulk);
            bench::must(st.run(), "insert");
            // SQLite accepts new bindings only on a reset statement, so this has to come before
            // the next pair is bound.
            bench::must(st.reset(), "reset");
        }
    bench::must(tx.commit(), "commit");
}

}  // namespace

int main() {
    const auto dir = bench::fresh_dir();
    auto db = bench::must(db::open_database((dir / "tarvik.db").string()), "open");
    const auto seeded = bench::must(bench::seed_installation(db, kClients, 20240601), "seed");
    const std::int64_t manager = seeded.manager;

    // The order matters: the role and the users crew1 to crew100 must exist before the join that
    // links them by name. ANALYZE comes last so the planner's statistics include the new rows.
    bench::must(db.exec_batch(fmt::format(
                    "INSERT INTO roles (name) VALUES ('Бригада');"
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
                    "INSERT INTO users (username, full_name) SELECT 'crew' || i, 'Сотрудник ' || i FROM n;"
                    "INSERT INTO user_roles (user_id, role_id) SELECT u.id, r.id FROM users u, roles r "
                    "WHERE u.username LIKE 'crew%' AND r.name = 'Бригада';"
                    "ANALYZE",
                    kMembers)),
                "members");
    const std::int64_t role = bench::must(db.scalar_int("SELECT id FROM roles WHERE name = 'Бригада'"), "role");

    std::vector<std::int64_t> all_cards;
    for (const auto& c : bench::must(access::scope_owner_clients(db, manager, {}), "cards")) all_cards.push_back(c.id);
    // Keeps the stride below at 1 or more. With fewer than kCards cards the integer division would
    // give 0, and the first card would be taken over and over.
    if (all_cards.size() < static_cast<std::size_t>(kCards)) bench::die("the manager owns too few cards");
    // Every other card, so the run is narrowed by the list as the view's card choice does.
    std::vector<std::int64_t> chosen;
    // The stride is the owned count divided by kCards, rounded down: 1,500 cards give 2, so
    // indexes 0, 2, up to 1198 are taken. The last index, 599 strides in, always stays inside the
    // list.
    for (std::size_t i = 0; chosen.size() < static_cast<std::size_t>(kCards); i += all_cards.size() / kCards)
        chosen.push_back(all_cards[i]);
    const access::ScopeTarget target{"role", role, std::nullopt, chosen};

    std::vector<std::int64_t> cards;
    // The chosen ids go through the scope lookup again, and the bare case inserts what comes back.
    for (const auto& c : bench::must(access::scope_owner_clients(db, manager, chosen), "chosen")) cards.push_back(c.id);
    std::vector<std::int64_t> members;
    for (const auto& m : bench::must(access::resolve_scope_members(db, manager, "role", role, std::nullopt), "members"))
        members.push_back(m.user_id);
    const std::int64_t pairs = static_cast<std::int64_t>(cards.size() * members.size());
    // Both cases must write 600 x 100 = 60,000 rows, or their times could not be compared.
    if (pairs != std::int64_t{kCards} * kMembers) bench::die(fmt::format("{} pairs", pairs));

    auto bulk_case = [&] {
        clear_runs(db);
        access::BulkGrantResult r;
        // Only the grant call is inside the timer; the clearing before it and the count check
        // after it are not.
        double s = bench::seconds_of(
            [&] { r = bench::must(access::grant_contact_scope_apply(db, manager, target, 24, kReason), "grant"); });
        if (r.granted != pairs) bench::die(fmt::format("grant: {} of {} written", r.granted, pairs));
        return s;
    };
    auto bare_case = [&] {
        clear_runs(db);
        // The expiry is formatted before the timer starts. The cast fixes the precision at
        // nanoseconds, since the tick of system_clock differs between standard libraries.
        const std::string expires = format_rfc3339(
            std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
            std::chrono::hours(24));
        return bench::seconds_of([&] { bare_inserts(db, manager, cards, members, expires); });
    };

    // Results are read by position: t[0] is the bulk grant and t[1] the bare inserts, so
    // reordering the list would turn the ratio upside down.
    auto t = bench::best_in_turns(kRounds, {bulk_case, bare_case});
    bench::ratio_line(fmt::format("bulk grant of {}k pairs ({} cards x {} colleagues) in one transaction", pairs / 1000,
                                  kCards, kMembers),
                      t[0], "bare inserts", t[1], Target::at_most(2));
    return bench::any_failed() ? 1 : 0;
}
