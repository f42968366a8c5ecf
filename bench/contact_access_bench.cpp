// Contact access: the client list of 10k cards masked for a sales manager who holds grants
// (live, expired, revoked) and joined collaboration sessions, against the bare SQL that reads
// the same cards and the lookups the resolution needs; and one user's access overview over
// 100k grant rows, through the dispatcher, against its bare SQL writing the same JSON by hand.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "access/mask.h"
#include "bare_json.h"
#include "client_seed.h"
#include "clients/service.h"
#include "clients/store.h"
#include "core/time.h"
#include "figures.h"
#include "program.h"

using namespace tarvik;
using bench::die;
using bench::put_int;
using bench::put_json_string;
using bench::put_opt;
using bench::read_opt_int;
using bench::read_opt_text;
using bench::read_text;
using bench::Target;

namespace {

constexpr int kMaskedClients = 10'000;
constexpr int kOverviewClients = 50'000;
constexpr int kRuns = 5;

// A negative count gives a moment in the past. The result is later compared as plain text, by
// SQLite and by std::string, against now_rfc3339(), so both have to write times in the same shape
// and offset for text order to be time order.
std::string hours_from_now(int hours) {
    using namespace std::chrono;
    return format_rfc3339(time_point_cast<nanoseconds>(system_clock::now()) + std::chrono::hours(hours));
}

template <class T>
T must(Result<T> r, std::string_view what) {
    return bench::must(std::move(r), what);
}

std::int64_t user_id(db::Db& db, std::string_view login) {
    return must(db.scalar_int("SELECT id FROM users WHERE username = ?1", login), "user");
}

// Seeds in a child process, so that nothing the seeding allocated stays in this one.
template <class F>
void in_child(F&& f) {
    // The child works on its own copy of the address space, so whatever the seeding allocates
    // vanishes with it and the parent times its queries on a heap the seeding never touched.
    pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        int code = 0;
        // The callback's failure cannot cross the process boundary as a Status, so its text is
        // printed here and only an exit code of 1 goes back to the parent.
        if (auto done = f(); !done) {
            std::fprintf(stderr, "contact_access_bench: seeding failed: %s\n", done.error().display().c_str());
            code = 1;
        }
        // _exit ends the child without running the exit handlers or flushing the stdio buffers it
        // inherited by the fork; those belong to the parent and must run there alone.
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code to read, so WIFEXITED is asked first; a signal
    // and a nonzero code both stop the benchmark before it measures a half-seeded database.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("seeding failed");
}

// The manager's grants over every card in a mix of states, sessions of the other sellers he
// joined (one over all their cards, one over chosen cards, one he declined, one run out),
// requests of his own and of others on his cards, and scopes he owns.
Status seed_access(db::Db& db, std::int64_t extra_grant_rows) {
    // Both logins, and seller1 to seller4 below, must already exist, so seed_installation has to
    // run before this function.
    const std::int64_t manager = user_id(db, bench::kManagerLogin);
    const std::int64_t admin = user_id(db, bench::kAdminLogin);
    // The three expiries fall on different sides of the limits used later: 24 hours ahead is live
    // and inside the overview's 48-hour "expiring soon" window, 200 hours ahead is live but
    // outside it, and 24 hours ago has run out.
    const std::string soon = hours_from_now(24), later = hours_from_now(200), past = hours_from_now(-24);
    auto tx = TRY(db::Transaction::begin(db));
    TRY(db.execute("DELETE FROM client_contact_grants"));
    // The remainders of the card id choose the case, so the mix is the same on every run. Card 22
    // is not a multiple of 3 and gets a grant: 22 % 4 = 2 makes it a group grant with bulk id
    // bulk-1 (22 % 7), and 22 % 10 = 2 makes it expire in 200 hours. Card 13 gets a request grant
    // that has run out, card 14 a revoked one, and card 15 none.
    TRY(db.execute(
        "INSERT INTO client_contact_grants (client_id, user_id, granted_by_id, granted_at, source, expires_at, "
        "revoked_at, reason, bulk_id)\n"
        "SELECT id, ?1, ?2, '2025-03-01T10:00:00+00:00',\n"
        "       CASE id % 4 WHEN 0 THEN 'manual' WHEN 1 THEN 'request' WHEN 2 THEN 'group' ELSE 'role' END,\n"
        "       CASE id % 10 WHEN 1 THEN ?3 WHEN 2 THEN ?4 WHEN 3 THEN ?5 ELSE NULL END,\n"
        "       CASE WHEN id % 10 = 4 THEN ?5 END, 'по просьбе руководителя',\n"
        "       CASE WHEN id % 4 = 2 THEN 'bulk-' || (id % 7) END\n"
        "FROM clients WHERE id % 3 <> 0 ORDER BY id",
        manager, admin, soon, later, past));
    // Rows of other users, up to the total asked for.
    TRY(db.execute(
        "INSERT INTO client_contact_grants (client_id, user_id, granted_by_id, granted_at, source, reason)\n"
        "SELECT c.id, u.id, ?1, '2025-03-02T10:00:00+00:00', 'manual', 'для заказа'\n"
        "FROM clients c, users u WHERE u.username LIKE 'seller%'\n"
        "ORDER BY c.id, u.id LIMIT ?2",
        admin, extra_grant_rows));

    // The row id must be taken straight after the insert and on the same connection, since
    // last_insert_rowid reports the latest insert there; the participants and cards added below
    // hang on it.
    auto session = [&](std::int64_t owner, const std::string& expires, const char* status) -> Result<std::int64_t> {
        TRY(db.execute(
            "INSERT INTO client_collab_sessions (owner_id, topic, starts_at, expires_at, status) "
            "VALUES (?1, 'приём заказов', '2025-03-01T10:00:00+00:00', ?2, ?3)",
            owner, expires, std::string(status)));
        return db.last_insert_rowid();
    };
    // False leaves the matching time NULL, so passing false twice records an invitation that is
    // still unanswered.
    auto invite = [&](std::int64_t s, std::int64_t user, bool accepted, bool declined) -> Status {
        TRY(db.execute(
            "INSERT INTO client_collab_participants (session_id, user_id, invited_at, accepted_at, declined_at) "
            "VALUES (?1, ?2, '2025-03-01T10:00:00+00:00', ?3, ?4)",
            s, user, accepted ? std::optional<std::string>("2025-03-01T10:05:00+00:00") : std::nullopt,
            declined ? std::optional<std::string>("2025-03-01T10:05:00+00:00") : std::nullopt));
        return {};
    };
    const std::int64_t seller1 = user_id(db, "seller1"), seller2 = user_id(db, "seller2"),
                       seller3 = user_id(db, "seller3"), seller4 = user_id(db, "seller4");
    // This session gets no rows in client_collab_cards, and the readers below take an empty card
    // list to mean every card of the owner. Adding a single card row here would narrow it to that
    // card.
    std::int64_t all = TRY(session(seller1, later, "active"));
    TRY(invite(all, manager, true, false));
    std::int64_t chosen = TRY(session(seller2, later, "active"));
    TRY(invite(chosen, manager, true, false));
    // Only the even ids among seller2's cards are listed, so his odd ones stay closed to the
    // manager through this session and fall back to a grant, if there is one.
    TRY(db.execute(
        "INSERT INTO client_collab_cards (session_id, client_id) "
        "SELECT ?1, id FROM clients WHERE created_by_id = ?2 AND id % 2 = 0",
        chosen, seller2));
    std::int64_t declined = TRY(session(seller3, later, "active"));
    TRY(invite(declined, manager, false, true));
    // The status stays 'active' although the expiry has passed, so a reader that checked the
    // status alone would wrongly open seller4's cards.
    std::int64_t ran_out = TRY(session(seller4, past, "active"));
    TRY(invite(ran_out, manager, true, false));
    // The manager owns this session and is not among its participants. It therefore opens no card
    // for him in the masking, but the overview lists it with his state as "owner", along with one
    // accepted and one unanswered invitation.
    std::int64_t own = TRY(session(manager, soon, "active"));
    TRY(invite(own, seller1, true, false));
    TRY(invite(own, seller2, false, false));

    // Every id with id % 20 = 3 also has id % 10 = 3, so a grant the manager holds on such a card
    // has already run out. Unless he owns the card or a session opens it, its phone stays hidden
    // and the request status gets shown. Card 3 is pending, card 23 approved and card 43 rejected.
    TRY(db.execute(
        "INSERT INTO client_contact_requests (client_id, requester_id, note, status, created_at) "
        "SELECT id, ?1, 'нужен номер', CASE id % 3 WHEN 0 THEN 'pending' WHEN 1 THEN 'rejected' ELSE 'approved' END, "
        "'2025-03-01T10:00:00+00:00' FROM clients WHERE id % 20 = 3",
        manager));
    // These are requests on cards the manager created, so they fill the overview's incoming list,
    // and he is the one who may decide them.
    TRY(db.execute(
        "INSERT INTO client_contact_requests (client_id, requester_id, note, status, created_at) "
        "SELECT c.id, ?2, '', 'pending', '2025-03-01T11:00:00+00:00' FROM clients c "
        "WHERE c.created_by_id = ?1 AND c.id % 40 = 1",
        manager, seller1));
    // At most twenty scopes are made. With ids 1 to 20 all present, the multiples of 5 carry a
    // revocation time, which leaves 16 for the overview to count. That count asks only whether
    // revoked_at is filled, not whether its moment has come, so a time in the future serves here.
    TRY(db.execute(
        "INSERT INTO client_contact_grant_scopes (owner_id, target_kind, granted_by_id, granted_at, expires_at, "
        "revoked_at, reason, bulk_id) "
        "SELECT ?1, 'group', ?1, '2025-03-01T10:00:00+00:00', CASE WHEN id % 2 = 0 THEN ?2 END, "
        "CASE WHEN id % 5 = 0 THEN ?2 END, 'отпуск', 'bulk-' || id FROM clients WHERE id <= 20",
        manager, later));
    TRY(tx.commit());
    // ANALYZE comes after the commit so that the planner's statistics describe the finished
    // tables; both sides of each figure then plan their queries from the same numbers.
    return db.exec_batch("ANALYZE");
}

void seed(const std::filesystem::path& file, int clients, std::int64_t extra_grant_rows) {
    // The database is opened and closed inside the child, because an SQLite connection must not be
    // carried across a fork. The parent opens its own once the child has ended.
    in_child([&]() -> Status {
        db::Db db = TRY(db::open_database(file.string()));
        // The seed is fixed, so that runs can be compared with each other.
        TRY(bench::seed_installation(db, clients, 20240611));
        return seed_access(db, extra_grant_rows);
    });
}

// ---- masking ---------------------------------------------------------------------------------

using bench::kClientColumns;

// One card of the hand-written side: the stored columns come from the base, and the fields here
// are worked out per viewer so that masking_figure can set them against the program's own.
struct BareClient : bench::BareClientRow {
    // As the viewer sees it.
    std::optional<std::string> owner_name, contact_access, contact_request_status, contact_source,
        contact_expires_at;
    std::optional<bool> phone_hidden, can_decide_contact;
    std::optional<std::int64_t> contact_session_id;
};

void read_client(sqlite3_stmt* st, BareClient& r) { bench::read_client_row(st, r); }

// Returns the first column of the first row, or 0 when the query finds none. Without a codename
// only ?1 is bound, so a statement that mentions ?2 needs one.
std::int64_t one_int(db::Db& db, std::string_view sql, std::int64_t viewer, std::string_view codename = {}) {
    auto st = must(codename.empty() ? db.query(sql, viewer) : db.query(sql, viewer, codename), "query");
    if (!*st.step()) return 0;
    return st.col_int(0);
}

// The cards of the list as the viewer sees them, with the lookups written by hand: the viewer's
// facts once, then his grants, sessions and requests each in one query, then a pass over the
// cards. The viewer is known to hold neither a denial nor client:view_contacts.
std::vector<BareClient> bare_masked_list(db::Db& db, std::int64_t viewer) {
    constexpr std::string_view kEntry =
        "SELECT MAX(rp.denied) FROM user_roles ur JOIN role_permissions rp ON rp.role_id = ur.role_id "
        "JOIN permissions p ON p.id = rp.permission_id WHERE ur.user_id = ?1 AND p.codename = ?2";
    constexpr std::string_view kHolds =
        "SELECT EXISTS (SELECT 1 FROM user_roles ur JOIN role_permissions rp ON rp.role_id = ur.role_id "
        "JOIN permissions p ON p.id = rp.permission_id WHERE ur.user_id = ?1 AND p.codename = ?2 AND rp.denied = 0)";
    const std::string now = now_rfc3339();
    bool active = one_int(db, "SELECT is_active FROM users WHERE id = ?1", viewer) != 0;
    bool superuser = one_int(db, "SELECT is_superuser FROM users WHERE id = ?1", viewer) != 0;
    // The sum turns true when either permission carries a denial, so one denied entry in any of
    // the viewer's roles is enough.
    bool denied = one_int(db, kEntry, viewer, "client:view_contacts") + one_int(db, kEntry, viewer, "client:request_contact");
    bool holds_view = superuser || one_int(db, kHolds, viewer, "client:view_contacts");
    // Being an approver does not open a phone here; it only feeds can_decide_contact.
    bool approves = superuser || one_int(db, kHolds, viewer, "client:approve_contact");
    // The code below resolves access card by card and has no branch for a viewer who sees all
    // phones or none. Stopping here keeps it from timing a result that would be wrong for such a
    // viewer.
    if (!active || denied || holds_view) die("the bare masking covers a viewer who sees card by card");

    struct Grant {
        std::optional<std::string> revoked_at, expires_at;
        std::string source;
    };
    std::unordered_map<std::int64_t, Grant> grants;
    {
        // With a lone MAX in a grouped query, SQLite takes the other plain columns from the row
        // that holds the maximum. Dropping MAX(id), though its value is never read, would leave
        // the revocation, expiry and source to come from an arbitrary row of the card. The newest
        // grant thus decides: a revoked one hides an older live one.
        auto st = must(db.query("SELECT client_id, MAX(id), NULLIF(revoked_at, ''), NULLIF(expires_at, ''), source "
                                "FROM client_contact_grants WHERE user_id = ?1 GROUP BY client_id",
                                viewer),
                       "grants");
        while (*st.step()) {
            Grant& g = grants[st.col_int(0)];
            read_opt_text(st.raw(), 2, g.revoked_at);
            read_opt_text(st.raw(), 3, g.expires_at);
            read_text(st.raw(), 4, g.source);
        }
    }
    struct Session {
        std::int64_t id, owner;
        std::string expires_at;
        // Empty optional means the session covers all cards of its owner; a set limits it to the
        // ids inside.
        std::optional<std::unordered_set<std::int64_t>> cards;
    };
    std::vector<Session> sessions;
    {
        // Newest sessions come first, and the pass over the cards stops at the first that fits, so
        // this order decides which session is reported when several open the same card. An answer
        // counts only when accepted_at is filled and declined_at is not, with an empty string
        // treated like NULL.
        auto st = must(db.query("SELECT s.id, s.owner_id, s.expires_at,\n"
                                "       EXISTS (SELECT 1 FROM client_collab_cards c WHERE c.session_id = s.id)\n"
                                "FROM client_collab_sessions s\n"
                                "WHERE s.status = 'active' AND s.expires_at > ?2\n"
                                "  AND EXISTS (SELECT 1 FROM client_collab_participants p\n"
                                "              WHERE p.session_id = s.id AND p.user_id = ?1\n"
                                "                AND p.accepted_at IS NOT NULL AND p.accepted_at <> ''\n"
                                "                AND (p.declined_at IS NULL OR p.declined_at = ''))\n"
                                "ORDER BY s.id DESC",
                                viewer, now),
                       "sessions");
        while (*st.step()) {
            Session s{st.col_int(0), st.col_int(1), st.col_text(2), std::nullopt};
            if (st.col_int(3)) {
                s.cards.emplace();
                auto cs = must(db.query("SELECT client_id FROM client_collab_cards WHERE session_id = ?1", s.id), "cards");
                while (*cs.step()) s.cards->insert(cs.col_int(0));
            }
            sessions.push_back(std::move(s));
        }
    }
    std::unordered_map<std::int64_t, std::string> requests;
    {
        // The same MAX(id) rule as for the grants: the status is that of the viewer's latest
        // request on the card.
        auto st = must(db.query("SELECT client_id, MAX(id), status FROM client_contact_requests WHERE requester_id = ?1 "
                                "GROUP BY client_id",
                                viewer),
                       "requests");
        while (*st.step()) read_text(st.raw(), 2, requests[st.col_int(0)]);
    }
    std::unordered_map<std::int64_t, std::optional<std::string>> names;
    {
        // A full name that is blank or only spaces gives way to the username. Loading all names
        // once spares a join or a lookup query for each card.
        auto st = must(db.prepare("SELECT id, COALESCE(NULLIF(TRIM(full_name), ''), username) FROM users"), "users");
        while (*st.step()) read_opt_text(st.raw(), 1, names[st.col_int(0)]);
    }

    std::vector<BareClient> out;
    // masking_figure pairs the two lists by position, so this order has to agree with the one
    // query_clients returns.
    auto st = must(db.prepare(fmt::format("SELECT {} FROM clients WHERE deleted = 0 ORDER BY full_name", kClientColumns)),
                   "clients");
    while (*st.step()) {
        // The row is filled inside the vector to spare a copy. The reference holds only until the
        // next emplace_back, which may move the storage.
        BareClient& c = out.emplace_back();
        read_client(st.raw(), c);
        if (c.created_by_id)
            if (auto n = names.find(*c.created_by_id); n != names.end()) c.owner_name = n->second;
        // created_by_id is optional, and an empty one never equals the viewer, so a card without a
        // creator belongs to nobody and only an approver can decide on it.
        c.can_decide_contact = approves || c.created_by_id == viewer;
        c.contact_access = "none";
        if (c.created_by_id == viewer) {
            c.contact_access = "owner";
        } else {
            // Sessions are tried before grants, and an open session settles the card: its grant is
            // then not looked at, even when it would last longer. The pointer stays valid because
            // the sessions vector no longer changes.
            const Session* open = nullptr;
            if (c.created_by_id)
                for (const auto& s : sessions)
                    if (s.owner == *c.created_by_id && (!s.cards || s.cards->contains(c.id))) {
                        open = &s;
                        break;
                    }
            if (open) {
                c.contact_access = "collaboration";
                c.contact_source = "session";
                c.contact_expires_at = open->expires_at;
                c.contact_session_id = open->id;
            } else if (auto g = grants.find(c.id); g != grants.end() && !g->second.revoked_at) {
                // An expiry equal to now already counts as run out. An expired grant gives no
                // access but still reports its source and expiry, while a revoked one was skipped
                // above and leaves both unset. Card 13, if neither owned nor opened by a session,
                // ends with access "none", source "request" and yesterday's expiry.
                bool expired = g->second.expires_at && *g->second.expires_at <= now;
                if (!expired) c.contact_access = "grant";
                c.contact_source = g->second.source;
                c.contact_expires_at = g->second.expires_at;
            }
        }
        c.phone_hidden = *c.contact_access == "none";
        if (*c.phone_hidden) {
            // A phone without a digit is left as stored, and the card still counts as hidden.
            if (access::phone_has_digit(c.phone)) c.phone = access::mask_phone(c.phone);
            // The request status is filled only for hidden cards; on a card the viewer can already
            // see, it stays unset even if he once asked.
            if (auto r = requests.find(c.id); r != requests.end()) c.contact_request_status = r->second;
        }
    }
    return out;
}

// The measured side: it loads the list and then lets apply_contact_access resolve and mask the
// cards in place, which is the work that bare_masked_list does by hand.
std::vector<clients::Client> masked_list(db::Db& db, std::int64_t viewer) {
    // Read in place: g++ -O3 sees a moved-from result as possibly unset otherwise.
    auto listed = clients::query_clients(db, std::nullopt);
    if (!listed) bench::die("query_clients: " + listed.error().display());
    must(clients::apply_contact_access(db, viewer, *listed), "apply_contact_access");
    return std::move(*listed);
}

void masking_figure(const std::filesystem::path& dir) {
    db::Db db = must(db::open_database((dir / "tarvik.db").string()), "open");
    const std::int64_t manager = user_id(db, bench::kManagerLogin);
    // Both agree on every card before either is timed.
    auto mine = masked_list(db, manager);
    auto bare = bare_masked_list(db, manager);
    // Without equal lengths, the comparison by index below would run past the shorter list.
    if (mine.size() != bare.size()) die("the masked lists differ in length");
    std::size_t hidden = 0, by_session = 0, by_grant = 0;
    for (std::size_t i = 0; i < mine.size(); ++i) {
        const auto& a = mine[i];
        const auto& b = bare[i];
        // The phone is compared as displayed, so a difference in masking shows up as well as one
        // in access. The first card that differs ends the program, since a ratio between two
        // different results would mean nothing.
        if (a.id != b.id || a.phone != b.phone || a.contact_access != b.contact_access ||
            a.contact_source != b.contact_source || a.contact_expires_at != b.contact_expires_at ||
            a.contact_session_id != b.contact_session_id || a.contact_request_status != b.contact_request_status ||
            a.owner_name != b.owner_name || a.can_decide_contact != b.can_decide_contact)
            die(fmt::format("card {} is seen differently by the bare masking", a.id));
        // The printed counts need not add up to the length of the list: cards the manager owns are
        // visible and fall under none of the three.
        hidden += *a.phone_hidden;
        by_session += *a.contact_access == "collaboration";
        by_grant += *a.contact_access == "grant";
    }
    // The times come back in the order of this list, t[0] for the bare queries and t[1] for the
    // program. DoNotOptimize keeps the compiler from dropping lists that nobody reads.
    auto t = bench::best_in_turns(kRuns, {bench::timed([&] { benchmark::DoNotOptimize(bare_masked_list(db, manager)); }),
                                          bench::timed([&] { benchmark::DoNotOptimize(masked_list(db, manager)); })});
    bench::ratio_line(fmt::format("masking {} clients for a sales manager ({} hidden, {} by sessions, {} by grants)",
                                  mine.size(), hidden, by_session, by_grant),
                      t[1], "bare queries", t[0], Target::at_most(1.5));
}

// ---- the overview ------------------------------------------------------------------------------

void put_bool(std::string& out, bool v) { out += v ? "true" : "false"; }
// A member after the first of its object.
void put_key(std::string& out, std::string_view key) {
    // The key is appended without escaping, so it must be a plain literal. The leading comma is
    // why each object's first member is written out by hand.
    out += ",\"";
    out += key;
    out += "\":";
}
// NULL becomes an empty string here and null in put_opt_text; picking the wrong one changes the
// JSON and fails the comparison with the reply. buf is scratch space reused across cells to save
// allocations, and its old contents are lost.
void put_text(std::string& out, sqlite3_stmt* st, int col, std::string& buf) {
    if (sqlite3_column_type(st, col) == SQLITE_NULL) {
        out += "\"\"";
        return;
    }
    read_text(st, col, buf);
    put_json_string(out, buf);
}
void put_opt_text(std::string& out, sqlite3_stmt* st, int col, std::string& buf) {
    if (sqlite3_column_type(st, col) == SQLITE_NULL) {
        out += "null";
        return;
    }
    read_text(st, col, buf);
    put_json_string(out, buf);
}
void put_opt_int(std::string& out, sqlite3_stmt* st, int col) {
    // The type has to be asked, because sqlite3_column_int64 reads NULL as 0 and the reply would
    // then show an id of 0 in place of null.
    if (sqlite3_column_type(st, col) == SQLITE_NULL)
        out += "null";
    else
        put_int(out, sqlite3_column_int64(st, col));
}

// Returns a finished piece of JSON, with the quotes included, so the caller appends it as it is;
// passing it through put_json_string would quote it twice. An unknown source gives a bare null.
const char* source_label(std::string_view s) {
    if (s == "manual") return "\"выдано вручную\"";
    if (s == "request") return "\"по запросу\"";
    if (s == "session") return "\"соработа\"";
    if (s == "group") return "\"вся группа\"";
    if (s == "role") return "\"роль\"";
    if (s == "shop") return "\"точка\"";
    return "null";
}

// The condition is spliced into the SQL text, so it has to be a fixed fragment. It may name r and
// c and must use ?1, which is bound to the viewer. The number of pending rows is added to
// *pending, so the caller sets it to zero first; a null pointer skips the count.
void put_requests(std::string& out, db::Db& db, const std::string& where, std::int64_t viewer, std::int64_t* pending) {
    auto st = must(db.query(fmt::format(
                                "SELECT r.id, r.client_id, c.full_name, c.phone, r.requester_id,\n"
                                "       COALESCE(NULLIF(TRIM(rq.full_name), ''), rq.username), r.note, r.status,\n"
                                "       r.created_at, r.decided_by_id,\n"
                                "       COALESCE(NULLIF(TRIM(rd.full_name), ''), rd.username),\n"
                                "       NULLIF(r.decided_at, ''), r.decided_note, NULLIF(r.cancelled_at, ''),\n"
                                "       r.cancel_reason, c.created_by_id\n"
                                "FROM client_contact_requests r JOIN clients c ON c.id = r.client_id\n"
                                "LEFT JOIN users rq ON rq.id = r.requester_id\n"
                                "LEFT JOIN users rd ON rd.id = r.decided_by_id\n"
                                "WHERE {} ORDER BY r.id DESC",
                                where),
                            viewer),
                   "requests");
    std::string buf;
    out += '[';
    bool first = true;
    while (*st.step()) {
        sqlite3_stmt* s = st.raw();
        // The status has a string of its own because it is needed after buf has been overwritten
        // by the name, the phone and the note.
        std::string status;
        read_text(s, 7, status);
        bool is_pending = status == "pending";
        if (pending) *pending += is_pending;
        if (!first) out += ',';
        first = false;
        out += "{\"id\":";
        put_int(out, sqlite3_column_int64(s, 0));
        put_key(out, "client_id");
        put_int(out, sqlite3_column_int64(s, 1));
        put_key(out, "client_name");
        put_text(out, s, 2, buf);
        put_key(out, "client_phone_masked");
        read_text(s, 3, buf);
        put_json_string(out, access::mask_phone(buf));
        put_key(out, "requester_id");
        put_int(out, sqlite3_column_int64(s, 4));
        put_key(out, "requester_name");
        put_text(out, s, 5, buf);
        put_key(out, "note");
        put_text(out, s, 6, buf);
        put_key(out, "status");
        put_json_string(out, status);
        put_key(out, "created_at");
        put_text(out, s, 8, buf);
        put_key(out, "decided_by_id");
        put_opt_int(out, s, 9);
        put_key(out, "decided_by_name");
        put_opt_text(out, s, 10, buf);
        put_key(out, "decided_at");
        put_opt_text(out, s, 11, buf);
        put_key(out, "decided_note");
        put_text(out, s, 12, buf);
        put_key(out, "can_decide");
        // Only a pending request can be acted on: the card's creator may decide it, and further
        // down its requester may cancel it. An approver could decide on other cards too, which is
        // why this holds only for a viewer without that permission.
        put_bool(out, is_pending && sqlite3_column_int64(s, 15) == viewer);
        put_key(out, "cancelled_at");
        put_opt_text(out, s, 13, buf);
        put_key(out, "cancel_reason");
        put_text(out, s, 14, buf);
        put_key(out, "can_cancel");
        put_bool(out, is_pending && sqlite3_column_int64(s, 4) == viewer);
        out += '}';
    }
    out += ']';
}

// The overview's reply as the page receives it, from the same statements written by hand. The
// viewer is known to hold no approver permission.
std::string bare_overview(db::Db& db, std::int64_t viewer) {
    // The moment is taken once, so a grant cannot count as live in the totals and as expired in
    // the list just because time passed between two statements.
    const std::string now = now_rfc3339(), soon = hours_from_now(48);
    must(db.exec_batch("BEGIN"), "begin");  // one state for every statement, as the command reads
    std::string out = "{\"ok\":true,\"value\":{";
    {
        // Each comparison yields 1, 0 or NULL, and SUM skips NULL, so a grant without an expiry
        // counts as active only. One that ends in 24 hours counts both as active and as expiring
        // soon, one that ends in 200 hours as active alone, and one from yesterday as expired.
        // COALESCE turns the NULL sum of a viewer without grants into 0.
        auto st = must(db.query("SELECT COALESCE(SUM(e IS NULL OR e > ?2), 0), COALESCE(SUM(e > ?2 AND e <= ?3), 0),\n"
                                "       COALESCE(SUM(e <= ?2), 0)\n"
                                "FROM (SELECT NULLIF(expires_at, '') AS e FROM client_contact_grants\n"
                                "      WHERE user_id = ?1 AND (revoked_at IS NULL OR revoked_at = ''))",
                                viewer, now, soon),
                       "counts");
        if (!*st.step()) die("no counts");
        out += "\"active_grants\":";
        put_int(out, st.col_int(0));
        out += ",\"expiring_soon\":";
        put_int(out, st.col_int(1));
        out += ",\"expired_grants\":";
        put_int(out, st.col_int(2));
    }
    // The count is read here, inside the transaction, but written after the session total, where
    // the reply has it.
    const std::int64_t scopes = must(db.scalar_int("SELECT COUNT(*) FROM client_contact_grant_scopes WHERE owner_id = ?1 "
                                                   "AND (revoked_at IS NULL OR revoked_at = '') "
                                                   "AND (expires_at IS NULL OR expires_at = '' OR expires_at > ?2)",
                                                   viewer, now),
                                     "scopes");

    // Grants, then sessions and requests, written apart and joined in the reply's order.
    std::string grants = "[";
    {
        auto st = must(db.query("SELECT g.id, g.client_id, c.full_name, g.user_id,\n"
                                "       COALESCE(NULLIF(TRIM(gu.full_name), ''), gu.username), g.granted_by_id,\n"
                                "       COALESCE(NULLIF(TRIM(gb.full_name), ''), gb.username), g.granted_at,\n"
                                "       NULLIF(g.revoked_at, ''), NULLIF(g.expires_at, ''), g.source, g.reason,\n"
                                "       NULLIF(g.bulk_id, '')\n"
                                "FROM client_contact_grants g JOIN clients c ON c.id = g.client_id\n"
                                "LEFT JOIN users gu ON gu.id = g.user_id\n"
                                "LEFT JOIN users gb ON gb.id = g.granted_by_id\n"
                                "WHERE g.user_id = ?1 AND (g.revoked_at IS NULL OR g.revoked_at = '')\n"
                                "ORDER BY g.id DESC",
                                viewer),
                       "grants");
        std::string buf, source;
        std::optional<std::string> expires;
        while (*st.step()) {
            sqlite3_stmt* s = st.raw();
            // The string starts as a lone bracket, so a length above 1 means that an element has
            // been written and a comma is due.
            if (grants.size() > 1) grants += ',';
            grants += "{\"id\":";
            put_int(grants, sqlite3_column_int64(s, 0));
            put_key(grants, "client_id");
            put_int(grants, sqlite3_column_int64(s, 1));
            put_key(grants, "client_name");
            put_text(grants, s, 2, buf);
            put_key(grants, "user_id");
            put_int(grants, sqlite3_column_int64(s, 3));
            put_key(grants, "user_name");
            put_text(grants, s, 4, buf);
            put_key(grants, "granted_by_id");
            put_opt_int(grants, s, 5);
            put_key(grants, "granted_by_name");
            put_opt_text(grants, s, 6, buf);
            put_key(grants, "granted_at");
            put_text(grants, s, 7, buf);
            put_key(grants, "revoked_at");
            put_opt_text(grants, s, 8, buf);
            // The expiry is kept as a value and not just copied out, because the active and
            // expired flags at the end of the object depend on it.
            read_opt_text(s, 9, expires);
            put_key(grants, "expires_at");
            put_opt(grants, expires);
            read_text(s, 10, source);
            put_key(grants, "source");
            put_json_string(grants, source);
            put_key(grants, "source_label");
            grants += source_label(source);
            put_key(grants, "reason");
            put_text(grants, s, 11, buf);
            put_key(grants, "bulk_id");
            put_opt_text(grants, s, 12, buf);
            // Revoked grants are filtered out by the query, so expiry alone decides between the
            // two flags. The comparison includes equality, as the expired total above does.
            bool expired = expires && *expires <= now;
            grants += expired ? ",\"active\":false,\"expired\":true}" : ",\"active\":true,\"expired\":false}";
        }
    }
    grants += ']';

    std::string sessions = "[";
    std::int64_t running = 0;
    {
        // A session is listed when the viewer owns it or was invited, whatever he answered. Only
        // the newest 100 are read, and the running total is counted over these rows.
        auto st = must(db.query(
                           "SELECT s.id, s.owner_id, COALESCE(NULLIF(TRIM(u.full_name), ''), u.username, ''), s.topic,\n"
                           "       s.starts_at, s.expires_at, s.ended_at, s.status,\n"
                           "       (SELECT COUNT(*) FROM client_collab_cards c WHERE c.session_id = s.id)\n"
                           "FROM client_collab_sessions s LEFT JOIN users u ON u.id = s.owner_id\n"
                           "WHERE s.owner_id = ?1\n"
                           "   OR EXISTS (SELECT 1 FROM client_collab_participants p\n"
                           "              WHERE p.session_id = s.id AND p.user_id = ?1)\n"
                           "ORDER BY s.id DESC LIMIT 100",
                           viewer),
                       "sessions");
        // Prepared once outside the loop and then reset and bound for each session, which spares
        // parsing the same SQL up to 100 times.
        auto ps = must(db.prepare("SELECT p.user_id, COALESCE(NULLIF(TRIM(u.full_name), ''), u.username, ''),\n"
                                  "       p.invited_at, p.accepted_at, p.declined_at\n"
                                  "FROM client_collab_participants p LEFT JOIN users u ON u.id = p.user_id\n"
                                  "WHERE p.session_id = ?1 ORDER BY p.id"),
                       "participants");
        std::string buf, status, expires;
        while (*st.step()) {
            sqlite3_stmt* s = st.raw();
            if (sessions.size() > 1) sessions += ',';
            std::int64_t id = sqlite3_column_int64(s, 0), owner = sqlite3_column_int64(s, 1);
            std::int64_t cards = sqlite3_column_int64(s, 8);
            read_text(s, 5, expires);
            read_text(s, 7, status);
            // Active depends on the session alone and not on the viewer's answer, so the seeded
            // session he declined still adds to the running total while the one that ran out does
            // not.
            bool active = status == "active" && expires > now;
            running += active;
            sessions += "{\"id\":";
            put_int(sessions, id);
            put_key(sessions, "owner_id");
            put_int(sessions, owner);
            put_key(sessions, "owner_name");
            put_text(sessions, s, 2, buf);
            put_key(sessions, "topic");
            put_text(sessions, s, 3, buf);
            put_key(sessions, "starts_at");
            put_text(sessions, s, 4, buf);
            put_key(sessions, "expires_at");
            put_json_string(sessions, expires);
            put_key(sessions, "ended_at");
            put_opt_text(sessions, s, 6, buf);
            put_key(sessions, "status");
            put_json_string(sessions, status);
            put_key(sessions, "cards");
            put_int(sessions, cards);
            put_key(sessions, "all_cards");
            // No listed cards means that the session covers them all, the same reading as in the
            // masking.
            put_bool(sessions, cards == 0);
            put_key(sessions, "participants");
            sessions += '[';
            // Ownership is settled before the participants are read, and the check for an empty
            // state below keeps a participant row from replacing it. For an invited viewer the
            // first row of his decides, with a decline outranking an acceptance.
            std::string my_state = owner == viewer ? "owner" : "";
            (void)ps.reset();
            ps.bind(1, id);
            // The length test used for the sessions cannot serve here, because the string already
            // holds the session's own members; a flag marks the first participant.
            bool first = true;
            while (*ps.step()) {
                sqlite3_stmt* p = ps.raw();
                // Tests for a non-empty text without copying it, so both NULL and an empty string
                // read as not accepted, and likewise for the decline.
                bool accepted = sqlite3_column_type(p, 3) == SQLITE_TEXT && sqlite3_column_bytes(p, 3) > 0;
                bool declined = sqlite3_column_type(p, 4) == SQLITE_TEXT && sqlite3_column_bytes(p, 4) > 0;
                if (sqlite3_column_int64(p, 0) == viewer && my_state.empty())
                    my_state = declined ? "declined" : accepted ? "accepted" : "invited";
                if (!first) sessions += ',';
                first = false;
                sessions += "{\"user_id\":";
                put_int(sessions, sqlite3_column_int64(p, 0));
                put_key(sessions, "user_name");
                put_text(sessions, p, 1, buf);
                put_key(sessions, "invited_at");
                put_text(sessions, p, 2, buf);
                put_key(sessions, "accepted");
                put_bool(sessions, accepted);
                put_key(sessions, "declined");
                put_bool(sessions, declined);
                sessions += '}';
            }
            sessions += ']';
            put_key(sessions, "my_state");
            put_json_string(sessions, my_state);
            put_key(sessions, "active");
            put_bool(sessions, active);
            sessions += '}';
        }
    }
    sessions += ']';

    std::int64_t pending_out = 0, pending_in = 0;
    std::string outgoing, incoming;
    // The outgoing condition matches requests of every status, so the pending ones must be counted
    // row by row. The incoming one admits pending requests only, so its count equals the length of
    // its list.
    put_requests(outgoing, db, "r.requester_id = ?1", viewer, &pending_out);
    put_requests(incoming, db, "r.status = 'pending' AND c.created_by_id = ?1", viewer, &pending_in);
    must(db.exec_batch("COMMIT"), "commit");

    // From here on the parts are joined in the order of the reply's members.
    put_key(out, "pending_outgoing");
    put_int(out, pending_out);
    put_key(out, "pending_incoming");
    put_int(out, pending_in);
    put_key(out, "active_sessions");
    put_int(out, running);
    put_key(out, "owned_scopes");
    put_int(out, scopes);
    put_key(out, "grants");
    out += grants;
    put_key(out, "sessions");
    out += sessions;
    put_key(out, "incoming");
    out += incoming;
    // Closes the value object and then the envelope, both opened in the first line of the string.
    out += "}}";
    return out;
}

void overview_figure(const std::filesystem::path& dir) {
    bench::Program inst(dir, std::string(bench::kManagerLogin), std::string(bench::kBenchPassword));
    // The bare side has a connection of its own to the same file, so it shares no prepared
    // statements with the program.
    db::Db bare_db = must(db::open_database((dir / "tarvik.db").string()), "open");
    const std::int64_t manager = user_id(bare_db, bench::kManagerLogin);
    const std::int64_t rows = must(bare_db.scalar_int("SELECT COUNT(*) FROM client_contact_grants"), "count");
    // Counts the unrevoked grants, expired ones included, which is how many rows the reply's
    // grants list carries.
    const std::int64_t held = must(
        bare_db.scalar_int("SELECT COUNT(*) FROM client_contact_grants WHERE user_id = ?1 AND revoked_at IS NULL", manager),
        "count");
    inst.page_login();
    // The check runs on timed calls too, so an error reply, which would likely be short and quick,
    // cannot pass for a fast overview.
    auto page = [&] {
        std::string reply = inst.here_call("my_contact_access_overview", json::Json::object());
        if (!reply.starts_with("{\"ok\":true")) die("my_contact_access_overview failed: " + reply.substr(0, 200));
        return reply;
    };
    {
        // Compared once before the timing, so that the ratio is between two ways of producing the
        // same reply.
        const std::string reply = page(), bare = bare_overview(bare_db, manager);
        bench::compare_with_bare("my_contact_access_overview", reply, bare);
    }
    auto t = bench::best_in_turns(kRuns, {bench::timed([&] { benchmark::DoNotOptimize(bare_overview(bare_db, manager)); }),
                                          bench::timed([&] { benchmark::DoNotOptimize(page()); })});
    bench::ratio_line(fmt::format("my_contact_access_overview (dispatcher) at {} grants, {} held by the user", rows, held),
                      t[1], "bare SQL", t[0], Target::at_most(1.5));
}

}  // namespace

// Each figure has its own directory and database, seeded just before it is measured. Both forks
// take place before overview_figure builds its Program, and masking_figure's connection is closed
// by the time of the second.
int main() {
    const auto dir = bench::fresh_dir();
    const auto masked = dir / "masked", big = dir / "overview";
    std::filesystem::create_directories(masked);
    std::filesystem::create_directories(big);
    // With 0 extra rows the LIMIT inserts nothing, so only the manager's own grants exist here. A
    // negative number would not do the same, since SQLite reads it as no limit.
    seed(masked / "tarvik.db", kMaskedClients, 0);
    masking_figure(masked);
    // The manager holds about two thirds of the cards' grants; the other sellers fill up to 100k.
    seed(big / "tarvik.db", kOverviewClients, 100'000 - (kOverviewClients + kOverviewClients / 100) * 2 / 3);
    overview_figure(big);
    // A missed target turns into exit code 1, so a script can tell it from a pass.
    return bench::any_failed() ? 1 : 0;
}
