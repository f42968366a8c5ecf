#pragma once
// A damaged database is said, never passed over: the start checks the file on a reader of its
// own (the background task "db_check", so the window opens without waiting for it), every copy
// is checked before it takes its name (exchange/backups), and what either finds is kept in the
// state, logged and told to the page ("db://health"), which shows it until a restore.
#include <memory>
#include <string>

#include "core/error.h"
#include "core/record.h"
#include "state/app_state.h"

namespace tarvik::exchange {

// The page's view of DatabaseHealth.
struct DatabaseHealthView {
    bool checked = false;
    bool damaged = false;
    std::string found_by;  // "start", "backup" or empty
    std::string detail;

    static constexpr auto fields() {
        using R = DatabaseHealthView;
        return rec::fields(rec::field("checked", &R::checked), rec::field("damaged", &R::damaged),
                           rec::field("found_by", &R::found_by), rec::field("detail", &R::detail));
    }
};

DatabaseHealthView database_health(const AppState& s);

// Keeps, logs and tells the page that the check `found_by` ("start", "backup") found `detail`.
void report_damage(const AppState& s, const std::string& found_by, const std::string& detail);
// After a restore put a checked copy in place.
void forget_damage(const AppState& s);

// Whether an error is the engine finding the file malformed (or no database at all).
bool is_damage(const AppError& e);

// The start's check, once, on a reader connection.
std::shared_ptr<void> start_database_check(const AppState& s);

}  // namespace tarvik::exchange
