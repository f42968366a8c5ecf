/*
 * Checks how an AppError reaches its readers: the display text with its prefix, the HTTP status,
 * and the two JSON bodies, one for REST replies and one for commands. The first two tests build
 * their errors by hand and compare whole strings, so a changed prefix, key name or key order
 * fails. The third takes its errors from a real SQLite database, where map_unique_error has to
 * tell one constraint failure from another.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/connection.h"
#include "support/test_support.h"

using namespace tarvik;

TEST(AppError, DisplayTextAndStatusPerKind) {
    struct Case {
        ErrorKind kind;
        const char* display;
        int status;
    };
    // Other is the one kind here without a prefix, so its message is shown unchanged.
    const Case cases[] = {
        {ErrorKind::Db, "база данных: x", 500},
        {ErrorKind::Io, "ввод/вывод: x", 500},
        {ErrorKind::Config, "конфигурация: x", 400},
        {ErrorKind::Sync, "синхронизация: x", 500},
        {ErrorKind::NotFound, "не найдено: x", 404},
        {ErrorKind::Serialization, "сериализация: x", 500},
        {ErrorKind::Join, "async: x", 500},
        {ErrorKind::Unauthorized, "требуется авторизация: x", 401},
        {ErrorKind::Forbidden, "доступ запрещён: x", 403},
        {ErrorKind::Other, "x", 400},
    };
    for (const auto& c : cases) {
        AppError e = make_error(c.kind, "x");
        EXPECT_EQ(e.display(), c.display);
        EXPECT_EQ(e.http_status(), c.status) << c.display;
    }
}

TEST(AppError, ReplyBodiesCarryTheDisplayTextTheKindAndACodeWithItsParams) {
    AppError nf = not_found("запись в clients не найдена: 7");
    EXPECT_EQ(rest_error_body(nf), R"({"error":"не найдено: запись в clients не найдена: 7","kind":"not_found"})");
    EXPECT_EQ(command_error_object(nf), R"({"message":"не найдено: запись в clients не найдена: 7","kind":"not_found"})");
    // The code and its parameters join the body after the kind and leave the display text as x. An
    // error without a code, like nf above, gets neither key.
    AppError coded = validation_error("x").with(err::field_too_long, {{"field", "note"}, {"max", 1000}});
    EXPECT_EQ(rest_error_body(coded),
              R"({"error":"x","kind":"other","code":"field.too_long","params":{"field":"note","max":1000}})");
    EXPECT_EQ(error_params_json(coded), R"({"field":"note","max":1000})");
    EXPECT_EQ(error_params_json(nf), "{}");
}

TEST(AppError, MapUniqueErrorOnlyTurnsUniquenessFailures) {
    test::TempDir dir;
    auto db = db::Db::open_raw(dir.file("t.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec_batch("PRAGMA foreign_keys = ON;"
                               "CREATE TABLE p (id INTEGER PRIMARY KEY, name TEXT UNIQUE);"
                               "CREATE TABLE c (id INTEGER PRIMARY KEY, p_id INTEGER REFERENCES p(id));"
                               "INSERT INTO p (name) VALUES ('a');"));

    auto dup = db->execute("INSERT INTO p (name) VALUES ('a')");
    ASSERT_FALSE(dup);
    AppError mapped = map_unique_error(dup.error(), "роль");
    EXPECT_EQ(mapped.kind, ErrorKind::Other);
    EXPECT_EQ(mapped.display(), "роль уже существует");
    EXPECT_TRUE(mapped.code.empty()) << "the label names what exists, which a code cannot";
    EXPECT_EQ(mapped.http_status(), 400);

    // Also a constraint failure, but not of uniqueness: p holds only id 1. It must keep its kind
    // and status rather than be reported as a duplicate.
    auto fk = db->execute("INSERT INTO c (p_id) VALUES (99)");
    ASSERT_FALSE(fk);
    AppError kept = map_unique_error(fk.error(), "роль");
    EXPECT_EQ(kept.kind, ErrorKind::Db);
    EXPECT_EQ(kept.http_status(), 500);
    EXPECT_TRUE(kept.display().starts_with("база данных: ")) << kept.display();
}
