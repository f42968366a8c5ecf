// One record declaration gives the columns, the row reader, INSERT, UPDATE and both JSON
// orders; one operation declaration answers on both roads through the same guard.
#include <gtest/gtest.h>

#include "core/json_writer.h"
#include "core/record.h"
#include "db/migrations.h"
#include "db/record.h"
#include "ops/operation.h"
#include "state/app_state.h"
#include "support/test_support.h"

using namespace tarvik;

namespace {

// Member order matters as well as the names: the tests fill a Note by position, and the declared
// JSON order and the array form of input follow the field list below.
struct Note {
    std::int64_t id = 0;
    std::string title;
    std::optional<std::string> body;
    std::int64_t revision = 0;
    std::string created_at;
    // Has no column in the table and is left out of the JSON while empty, whereas an empty body is
    // written as null.
    std::optional<bool> seen;  // per viewer

    static constexpr std::string_view kTable = "notes";
    // The marks decide who may set a field. Input must carry title but may lack id, revision and
    // created_at; an insert leaves id to the database; an update counts revision up itself and
    // leaves created_at alone. A new column has to be added here and in the fixture's CREATE
    // TABLE.
    static constexpr auto fields() {
        return rec::fields(rec::field("id", &Note::id, rec::Key), rec::field("title", &Note::title, rec::Required),
                           rec::field("body", &Note::body), rec::field("revision", &Note::revision, rec::Counter),
                           rec::field("created_at", &Note::created_at, rec::Fixed),
                           rec::field("seen", &Note::seen, rec::Viewer));
    }
};

// Both members are optional, so a request with no filter is accepted. The same declaration serves
// both roads: the query string says min_id, the command's arguments say minId.
struct NoteFilter {
    std::optional<std::int64_t> min_id;
    std::optional<std::string> title_like;
    static constexpr auto fields() {
        return rec::fields(rec::field("min_id", &NoteFilter::min_id), rec::field("title_like", &NoteFilter::title_like));
    }
};

// Lets everyone in, remembering what it was asked, so the test sees the guard ran.
class RecordingGate : public ops::Gate {
public:
    // Mutable because require() is const. Entries are added in call order, which the test compares
    // exactly.
    mutable std::vector<std::string> asked;
    Status admit(const AppState&, ops::Road, const HeaderList*) const override { return {}; }
    // The command road acts as user 7 and the token road as user 8, so a name in asked, or a seen
    // flag in a reply, tells which road was taken.
    Result<std::optional<std::int64_t>> session_user(AppState&, db::Db&) const override { return std::optional<std::int64_t>{7}; }
    Result<std::int64_t> token_user(AppState&, db::Db&, const HeaderList& headers) const override {
        // Any header at all counts as a token here; only an empty list is refused, which the route
        // turns into 401.
        if (headers.empty()) return std::unexpected(unauthorized("нет токена"));
        return 8;
    }
    Status require(db::Db&, std::optional<std::int64_t> user, std::string_view codename) const override {
        // Noted before the decision, so refused calls are in the list too. A missing user is
        // written as 0.
        asked.push_back(std::string(codename) + "@" + std::to_string(user.value_or(0)));
        if (codename == "note:deny") return std::unexpected(forbidden(std::string(codename)));
        return {};
    }
};

// Members are destroyed in reverse order, so dir outlives the state whose database file lies in
// it.
struct Fixture {
    test::TempDir dir;
    AppState state;
    std::shared_ptr<RecordingGate> gate = std::make_shared<RecordingGate>();

    Fixture() {
        auto db = db::open_database(dir.file("tarvik.db"));
        EXPECT_TRUE(db);
        EXPECT_TRUE(db->exec_batch("CREATE TABLE notes (id INTEGER PRIMARY KEY, title TEXT NOT NULL, body TEXT, "
                                   "revision INTEGER NOT NULL, created_at TEXT NOT NULL)"));
        // The connection moves into the state here; from then on the tests reach it through
        // lock_db or an operation's context.
        state = build_app_state(std::move(*db), SyncConfig::json_defaults(), dir.path() / "config.json",
                                dir.path() / "tarvik.db");
    }
};

}  // namespace

TEST(Records, ColumnsRowsInsertAndUpdateComeFromTheOneDeclaration) {
    Fixture f;
    EXPECT_EQ(db::columns<Note>(), "id, title, body, revision, created_at");
    EXPECT_EQ(db::columns<Note>("n"), "n.id, n.title, n.body, n.revision, n.created_at");
    auto db = lock_db(f.state);
    // The id of 0 is not stored, as the table numbers the row itself, and seen is set only to show
    // that it is dropped: it comes back empty below.
    Note n{0, "первая", std::nullopt, 1, "2026-01-01", true};
    auto id = db::insert_row(*db, n);
    ASSERT_TRUE(id) << id.error().display();
    n.id = *id;
    n.title = "вторая";
    n.body = "текст";
    n.created_at = "never written";
    // The result is the number of rows changed. n.revision is still 1 here, and the row goes from
    // 1 to 2 in the database.
    ASSERT_EQ(*db::update_row(*db, n), 1);
    auto st = db->query(fmt::format("SELECT {} FROM notes", db::columns<Note>()));
    auto rows = db::read_rows<Note>(*st);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    const Note& back = rows->front();
    EXPECT_EQ(back.title, "вторая");
    EXPECT_EQ(back.body, "текст");
    EXPECT_EQ(back.revision, 2);                // counted up, not written
    EXPECT_EQ(back.created_at, "2026-01-01");  // fixed after the insert
    EXPECT_FALSE(back.seen);

    // A column of another type is refused by a strict member.
    ASSERT_TRUE(db->exec_batch("UPDATE notes SET revision = 'x'"));
    // SQLite keeps 'x' as text even in an INTEGER column, since it cannot be turned into a number.
    // The query itself therefore works and the refusal comes from reading the row.
    auto bad = db->query(fmt::format("SELECT {} FROM notes", db::columns<Note>()));
    EXPECT_FALSE(db::read_rows<Note>(*bad));
}

TEST(Records, JsonInDeclaredAndSortedOrder) {
    Note n{3, "a\"b\n\x01", std::nullopt, 1, "t", std::nullopt};
    EXPECT_EQ(rec::to_json_text(n), R"({"id":3,"title":"a\"b\n\u0001","body":null,"revision":1,"created_at":"t"})");
    // False is still a value, so seen now appears; being set is what counts, not being true.
    n.seen = false;
    EXPECT_EQ(rec::to_json_text(std::vector<Note>{n}, rec::Order::Sorted),
              R"([{"body":null,"created_at":"t","id":3,"revision":1,"seen":false,"title":"a\"b\n\u0001"}])");
    std::string error;
    // "bad " takes bytes 0 to 3, which puts the 0xFF at index 4 in the error. The text returned is
    // empty rather than cut off at the bad byte.
    n.title = "bad \xff";
    EXPECT_EQ(rec::to_json_text(n, rec::Order::Declared, &error), "");
    EXPECT_EQ(error, "invalid UTF-8 byte at index 4: 0xFF");

    std::string doubles;
    json::Writer w(doubles);
    w.begin_array();
    // A whole double keeps its ".0", and NaN, which JSON cannot express, becomes null.
    w.value(1.0);
    w.value(0.1);
    w.value(std::nan(""));
    w.end_array();
    EXPECT_EQ(doubles, "[1.0,0.1,null]");
}

TEST(Records, ReadingKeepsTheStrictRules) {
    struct Case {
        const char* text;
        const char* error;  // empty: accepted
    };
    // An unknown key is ignored, but a repeated one is refused by the record reader, not by the
    // parser, which lets it through. The array form is matched by declared position: 0 is id, "x"
    // title, "y" body, and the fields after that may be missing.
    const Case cases[] = {
        {R"({"title":"x","body":"y","other":1})", ""},
        {R"({"body":"y"})", "missing field `title`"},
        {R"({"title":"x","title":"y"})", "duplicate field `title`"},
        {R"({"title":5})", "invalid type: integer `5`, expected a string at `title`"},
        {R"([0, "x", "y"])", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = json::parse_strict(c.text);
        ASSERT_TRUE(parsed);
        auto r = json::read_record_or_sequence<Note>(*parsed);
        if (*c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->title, "x");
        }
    }
}

TEST(Operations, BothRoadsRunTheSameGuardAndWriteTheSameRecord) {
    Fixture f;
    ops::Registry reg(f.gate);
    reg.add({.name = "list_notes", .codename = "note:view", .route = ops::Route{"GET", "/api/notes", 200, true},
             .access = ops::ReadOnly},
            [](ops::Ctx& c, const NoteFilter& filter) -> Result<std::vector<Note>> {
                // Without min_id the bound is 0, which lets every row through as ids start at 1.
                auto st = TRY(c.db().query(fmt::format("SELECT {} FROM notes WHERE id >= ?1 ORDER BY id", db::columns<Note>()),
                                           filter.min_id.value_or(0)));
                auto rows = TRY(db::read_rows<Note>(st));
                // Set per caller after the read, since the table has no such column: true for the
                // command's user 7, false for the token's user 8.
                for (auto& n : rows) n.seen = c.user == 7;
                return rows;
            },
            ops::query<NoteFilter>());
    reg.add({.name = "create_note", .codename = "note:create", .route = ops::Route{"POST", "/api/notes", 201}},
            [](ops::Ctx& c, const Note& in) -> Result<Note> {
                // The input is copied so that revision, created_at and id are always the server's,
                // whatever the caller sent. seen stays unset and so is missing from the expected
                // replies.
                Note n = in;
                n.revision = 1;
                n.created_at = "now";
                n.id = TRY(db::insert_row(c.db(), n));
                return n;
            },
            ops::body<Note>());
    // The gate refuses this codename, so the handler's success must never show in a reply.
    reg.add({.name = "hidden_note", .codename = "note:deny", .route = ops::Route{"DELETE", "/api/notes/:id"}},
            [](ops::Ctx&, std::int64_t) -> Status { return {}; }, ops::path_id());
    ASSERT_EQ(reg.entries().size(), 3u);
    const auto& list = reg.entries()[0];
    const auto& create = reg.entries()[1];
    const auto& hidden = reg.entries()[2];

    // The command takes the record under "input", while the route takes it as the whole body.
    auto args = json::parse_strict(R"({"input": {"title": "из окна"}})");
    ops::Args a("create_note", &*args);
    auto made = create.command(f.state, a, "main");
    ASSERT_TRUE(made.ok) << made.value();
    EXPECT_EQ(made.value(), R"({"id":1,"title":"из окна","body":null,"revision":1,"created_at":"now"})");

    HeaderList token{{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}};
    std::vector<std::pair<std::string, std::string>> no_params;
    ops::RestRequest post{token, no_params, "", R"({"title":"по сети"})"};
    auto posted = create.rest(f.state, post);
    EXPECT_EQ(posted.status, 201);
    EXPECT_EQ(posted.body, R"({"id":2,"title":"по сети","body":null,"revision":1,"created_at":"now"})");

    // The command reads the filter from camelCase keys, the route from the query string.
    auto list_args = json::parse_strict(R"({"minId": 2})");
    // Two notes exist by now; minId 2 leaves only the second. The command gives a bare array in
    // declared order, the route wraps the list in "results" with sorted keys.
    ops::Args la("list_notes", &*list_args);
    EXPECT_EQ(list.command(f.state, la, "main").value(),
              R"([{"id":2,"title":"по сети","body":null,"revision":1,"created_at":"now","seen":true}])");
    ops::RestRequest get{token, no_params, "min_id=1", ""};
    auto listed = list.rest(f.state, get);
    EXPECT_EQ(listed.status, 200);
    EXPECT_TRUE(listed.body.starts_with(R"({"results":[{"body":null,"created_at":"now","id":1,"revision":1,"seen":false,)"))
        << listed.body;

    // The frame's refusals, the token and the codename.
    ops::RestRequest bad_query{token, no_params, "min_id=x", ""};
    // The query is refused before the codename is asked about, so this call adds nothing to asked.
    // The answer is plain text, not JSON.
    auto refused = list.rest(f.state, bad_query);
    EXPECT_EQ(refused.status, 400);
    EXPECT_FALSE(refused.json);
    EXPECT_EQ(refused.body, "Failed to deserialize query string: invalid digit found in string at `min_id`");
    HeaderList none;
    ops::RestRequest anonymous{none, no_params, "", ""};
    // With no user there is no codename check either, so this too leaves asked unchanged.
    EXPECT_EQ(list.rest(f.state, anonymous).status, 401);
    std::vector<std::pair<std::string, std::string>> id_param{{"id", "1"}};
    ops::RestRequest del{token, id_param, "", ""};
    EXPECT_EQ(hidden.rest(f.state, del).status, 403);
    auto hidden_args = json::parse_strict(R"({"id": 1})");
    ops::Args ha("hidden_note", &*hidden_args);
    auto denied = hidden.command(f.state, ha, "main");
    EXPECT_FALSE(denied.ok);
    // One entry for each call that reached the codename check, in the order made. hidden_note was
    // called by route first, hence 8 before 7.
    EXPECT_EQ(f.gate->asked, (std::vector<std::string>{"note:create@7", "note:create@8", "note:view@7", "note:view@8",
                                                        "note:deny@8", "note:deny@7"}));
}

// A streamed list is written while its rows are read, into one reused record; a row that
// cannot be read refuses the whole reply, and the reader goes back to the pool either way.
TEST(Operations, StreamedListsAreWholeOrRefusedAndGiveTheReaderBack) {
    Fixture f;
    {
        // The block gives the lock back before the operations run; a second lock_db on this thread
        // while it is held would stop the process.
        auto db = lock_db(f.state);
        // A long body followed by NULL shows that the reused record does not carry the first row's
        // text into the second.
        ASSERT_TRUE(db->exec_batch("INSERT INTO notes VALUES (1, 'а', 'длинный текст заметки, не короткий', 1, 't'), "
                                   "(2, 'б', NULL, 1, 't'), (3, 'в', 'ещё', 1, 't')"));
    }
    ops::Registry reg(f.gate);
    reg.add({.name = "list_notes", .route = ops::Route{"GET", "/api/notes", 200, true}, .access = ops::ReadOnly},
            [](ops::Ctx& c) -> Result<db::RowStream<Note>> {
                auto st = TRY(c.db().prepare(fmt::format("SELECT {} FROM notes ORDER BY id", db::columns<Note>())));
                // The statement moves into the closure because rows are pulled after the handler
                // has returned. It is mutable since stepping changes the statement; false ends the
                // list and an error refuses it.
                return db::RowStream<Note>{[st = std::move(st), user = c.user](Note& n) mutable -> Result<bool> {
                    if (!TRY(st.step())) return false;
                    TRY(db::read_row_into(st, n));
                    // Reading a row leaves seen alone, so the value set at row 2 stays in the
                    // reused record. That is why row 1 has no seen in the expected text and row 3
                    // has true.
                    if (n.id == 2) n.seen = user == 7;
                    return true;
                }};
            });
    const auto& list = reg.entries()[0];
    ops::Args none_args("list_notes", nullptr);
    HeaderList token{{"Authorization", "Bearer t"}};
    std::vector<std::pair<std::string, std::string>> no_params;
    ops::RestRequest get{token, no_params, "", ""};

    // More calls than the pool has readers: a lease kept by a stream would stop them.
    for (int i = 0; i < 12; ++i) {
        auto page = list.command(f.state, none_args, "main");
        ASSERT_TRUE(page.ok) << page.value();
        EXPECT_EQ(page.value(), R"([{"id":1,"title":"а","body":"длинный текст заметки, не короткий","revision":1,)"
                                R"("created_at":"t"},{"id":2,"title":"б","body":null,"revision":1,"created_at":"t",)"
                                R"("seen":true},{"id":3,"title":"в","body":"ещё","revision":1,"created_at":"t","seen":true}])");
    }
    EXPECT_TRUE(list.rest(f.state, get).body.starts_with(R"({"results":[{"body":"длинный)"));

    {
        auto db = lock_db(f.state);
        // SQLite stores the blob unchanged in a TEXT column, and the strict title refuses it.
        // Being the last row, it fails only after two good rows have been read.
        ASSERT_TRUE(db->exec_batch("UPDATE notes SET title = X'00' WHERE id = 3"));
    }
    for (int i = 0; i < 12; ++i) {
        auto page = list.command(f.state, none_args, "main");
        EXPECT_FALSE(page.ok);
        EXPECT_EQ(page.envelope, R"({"ok":false,"error":{"message":"база данных: столбец title не текст","kind":"db"}})");
        auto rest = list.rest(f.state, get);
        EXPECT_EQ(rest.status, 500);
        // No part of the rows already read may reach the client, not even the opening of the
        // wrapper.
        EXPECT_EQ(rest.body.find("results"), std::string::npos) << rest.body;
    }
}

TEST(LockRules, TakingTheDatabaseTwiceOnOneThreadStopsAtOnce) {
    Fixture f;
    // The statement runs in a child process, so the abort does not end the test run. Both guards
    // are named so that the first is still held when the second is taken.
    EXPECT_DEATH(
        {
            auto first = lock_db(f.state);
            auto second = lock_db(f.state);
        },
        "taken twice on one thread");
}
