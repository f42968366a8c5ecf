/*
 * One X-macro list is the single source for everything here. It is expanded twice: once into a
 * named constexpr Code for each row, which C++ code passes along when it builds an error, and once
 * into the array kAll, which code can walk to see the whole set. Because both come from the same
 * rows, a code cannot have a constant and be absent from the array, or the reverse. All of it is
 * compile-time data over string literals, so nothing is allocated and no start-up order matters.
 * The list macro stays defined after the header, so an includer can expand it again with a macro
 * of its own.
 */
#pragma once
// Every code an error can carry to the page, with the names of the params it is composed
// with. The page composes the error's words from the code in the interface language; its
// translations (frontend/locales/<lang>/errors.js) are checked against this list, which a test
// reads from this file. A new error a user can meet gets one line here (the code is
// "<area>.<what>", stable once released) and its words in every language there.
//
// Param names the page reads in a way of its own: `permission` (a right's codename, shown by
// its translated name), `column` and `field` (shown by their translated names where the page
// has one), `record` (a record's kind by its table's name, shown as `error.record.<name>`); any
// other param is put in as it is.
#include <string_view>

#define TARVIK_ERROR_CODES(X)                                              \
    /* signing in */                                                       \
    X(sign_in_required, "auth.sign_in_required", "")                       \
    X(token_required, "auth.token_required", "")                           \
    X(wrong_password, "auth.wrong_password", "")                           \
    X(unknown_user, "auth.unknown_user", "")                               \
    X(user_inactive, "auth.user_inactive", "")                             \
    X(sign_in_locked, "auth.locked", "minutes")                            \
    X(owner_exists, "auth.owner_exists", "")                               \
    X(password_too_short, "auth.password_too_short", "min")                \
    X(user_exists, "auth.user_exists", "")                                 \
    /* refusals */                                                         \
    X(access_denied, "access.denied", "permission")                        \
    X(superuser_only, "access.superuser_only", "")                         \
    X(manage_contacts_denied, "access.manage_contacts", "")                \
    X(invite_above_own_role, "access.invite_above_own_role", "")           \
    /* field checks and input bounds */                                    \
    X(field_required, "field.required", "field")                           \
    X(field_too_long, "field.too_long", "field,max")                       \
    X(field_out_of_range, "field.out_of_range", "field,max")               \
    X(quantity_out_of_range, "field.quantity_out_of_range", "field,max")   \
    X(field_bad_format, "field.bad_format", "field")                       \
    X(field_bad_date, "field.bad_date", "field")                           \
    X(field_bad_email, "field.bad_email", "field")                         \
    X(field_bad_phone, "field.bad_phone", "field")                         \
    X(field_not_number, "field.not_number", "field")                       \
    X(field_not_boolean, "field.not_boolean", "field")                     \
    X(field_not_in_options, "field.not_in_options", "field,value")         \
    X(field_choose_one, "field.choose_one", "field")                       \
    X(field_unknown, "field.unknown", "field")                             \
    X(field_bad_pattern, "field.bad_pattern", "field")                     \
    X(custom_field_exists, "customfield.exists", "")                       \
    X(request_too_large, "request.too_large", "bytes,max")                 \
    X(custom_field_bad_name, "customfield.bad_name", "name")               \
    X(custom_field_bad_entity, "customfield.bad_entity", "value")          \
    X(custom_field_bad_type, "customfield.bad_type", "value")              \
    /* CSV and journal imports: the file, then its rows */                 \
    X(import_file_empty, "import.file_empty", "")                          \
    X(import_no_header, "import.no_header", "")                            \
    X(import_cell_empty, "import.cell_empty", "column")                    \
    X(import_not_number, "import.not_number", "column,value")              \
    X(import_not_yes_no, "import.not_yes_no", "column,value")              \
    X(import_shop_missing, "import.shop_missing", "")                      \
    X(import_shop_not_found, "import.shop_not_found", "shop")              \
    X(import_category_not_found, "import.category_not_found", "category")  \
    X(import_article_exists, "import.article_exists", "")                  \
    X(journal_no_data, "journal.no_data", "")                              \
    X(journal_nothing_parsed, "journal.nothing_parsed", "sheet")           \
    X(journal_no_phone, "journal.no_phone", "")                            \
    X(journal_bad_date, "journal.bad_date", "value")                       \
    X(journal_no_product, "journal.no_product", "")                        \
    X(journal_qty_not_positive, "journal.qty_not_positive", "value")       \
    X(journal_qty_not_whole, "journal.qty_not_whole", "value")             \
    X(journal_items_failed, "journal.items_failed", "")                    \
    /* synchronisation and the relay */                                    \
    X(sync_own_device, "sync.own_device", "")                              \
    X(sync_no_links, "sync.no_links", "")                                  \
    X(sync_connect_failed, "sync.connect_failed", "url,reason")            \
    X(sync_connect_timeout, "sync.connect_timeout", "url")                 \
    X(sync_address_not_found, "sync.address_not_found", "url")             \
    X(sync_key_refused, "sync.key_refused", "")                            \
    X(sync_peer_older, "sync.peer_older", "")                              \
    X(sync_peer_newer, "sync.peer_newer", "")                              \
    X(sync_bad_link, "sync.bad_link", "")                                  \
    X(sync_closed_by_peer, "sync.closed_by_peer", "")                      \
    X(sync_peer_refused, "sync.peer_refused", "reason")                    \
    X(sync_other_device, "sync.other_device", "url")                       \
    X(sync_session_timeout, "sync.session_timeout", "")                    \
    X(relay_needs_url_room, "relay.needs_url_room", "")                    \
    X(relay_token_again, "relay.token_again", "")                          \
    X(relay_token_required, "relay.token_required", "")                    \
    X(relay_token_is_room, "relay.token_is_room", "")                      \
    X(relay_url_needs_wss, "relay.url_needs_wss", "url")                   \
    X(relay_url_credentials, "relay.url_credentials", "url")               \
    X(relay_url_ipv6, "relay.url_ipv6", "url")                             \
    X(relay_url_no_host, "relay.url_no_host", "url")                       \
    X(relay_url_bad_port, "relay.url_bad_port", "url")                     \
    X(relay_url_plain_remote, "relay.url_plain_remote", "url")             \
    X(relay_connect_failed, "relay.connect_failed", "url,reason")          \
    X(relay_connect_timeout, "relay.connect_timeout", "url")               \
    X(relay_connection_cut, "relay.connection_cut", "url")                 \
    X(relay_join_refused_token, "relay.join_refused_token", "")            \
    X(relay_refused, "relay.refused", "reason")                            \
    X(relay_closed_before_join, "relay.closed_before_join", "")            \
    X(relay_read_error, "relay.read_error", "reason")                      \
    X(relay_closed, "relay.closed", "")                                    \
    X(relay_join_not_sent, "relay.join_not_sent", "")                      \
    X(relay_batch_refused, "relay.batch_refused", "table,bytes,reason")    \
    X(relay_batch_unacknowledged, "relay.batch_unacknowledged", "table,bytes,seconds") \
    /* a record that is gone; `record` names its kind as its table does */ \
    X(record_not_found, "record.not_found", "record,id")                   \
    X(jobs_unavailable, "jobs.unavailable", "")                            \
    X(profile_not_chosen, "profile.not_chosen", "")                        \
    /* the database file and other files */                               \
    X(db_busy, "db.busy", "")                                              \
    X(db_full, "db.full", "")                                              \
    X(db_read_only, "db.read_only", "")                                    \
    X(db_damaged, "db.damaged", "")                                        \
    X(db_cannot_open, "db.cannot_open", "")                                \
    X(db_io, "db.io", "")                                                  \
    X(disk_full, "file.disk_full", "")                                     \
    X(file_no_access, "file.no_access", "path")                            \
    X(file_cannot_open, "file.cannot_open", "path")                        \
    X(file_cannot_write, "file.cannot_write", "path")                      \
    /* backups and restoring one */                                        \
    X(backup_database_damaged, "backup.database_damaged", "")              \
    X(backup_folder_unavailable, "backup.folder_unavailable", "")          \
    X(backup_outside_folder, "backup.outside_folder", "")                  \
    X(restore_copy_damaged, "restore.copy_damaged", "detail")              \
    X(restore_copy_newer, "restore.copy_newer", "version,max")             \
    X(restore_not_ours, "restore.not_ours", "")                            \
    X(restore_not_migrated, "restore.not_migrated", "")                    \
    X(restore_database_in_use, "restore.database_in_use", "")              \
    /* documents and printing */                                           \
    X(print_no_browser, "print.no_browser", "")                            \
    X(print_failed, "print.failed", "")                                    \
    X(print_timeout, "print.timeout", "seconds")                           \
    X(print_template_missing, "print.template_missing", "document")        \
    X(print_no_items, "print.no_items", "")                                \
    X(print_requisites_missing, "print.requisites_missing", "")

namespace tarvik::err {

// A code and the names of its params, comma-separated.
struct Code {
    // The area before the dot and the rest after it, for example "db.busy". The view points at a
    // string literal, which lives as long as the program, so a Code can be copied and kept freely
    // without owning any text. The compiler rejects two rows with the same constant name, but it
    // does not notice two rows with the same id, so a new row's id has to be checked against the
    // others by hand or by a test.
    std::string_view id;
    // Names are separated by a bare comma with no space: "table,bytes,seconds" stands for the
    // three params table, bytes and seconds. A code without params has an empty string here, so
    // code that splits on commas must treat empty as no names rather than as one empty name.
    // Nothing in the type ties this list to the values given with an error; the two have to be
    // kept in step by hand, as file_error does when it passes "path" with the file codes that list
    // it.
    std::string_view params;
};

// Turns X(db_busy, "db.busy", "") into inline constexpr Code db_busy{"db.busy", ""}; with the
// semicolon inside the macro, because the list puts no separator between its rows. The inline
// makes each constant one object shared by every source file that includes the header. The braces
// fill the members by position, and both are string views, so swapping the two members of Code
// would swap ids and params without a compile error.
#define TARVIK_ERROR_CODE_CONSTANT(name, id, params) inline constexpr Code name{id, params};
// The constants land in tarvik::err and are written as err::db_busy, so a row's name must be a
// valid identifier that is no keyword and does not clash with Code or kAll. The second expansion
// below ends each entry with a comma, which a braced initialiser also allows after the last one,
// and the array takes its length from the number of rows. kAll keeps the order of the list, from
// "auth.sign_in_required" to "print.requisites_missing", and is not sorted by id, so a binary
// search over it would not work.
TARVIK_ERROR_CODES(TARVIK_ERROR_CODE_CONSTANT)
#undef TARVIK_ERROR_CODE_CONSTANT

#define TARVIK_ERROR_CODE_ENTRY(name, id, params) Code{id, params},
inline constexpr Code kAll[] = {TARVIK_ERROR_CODES(TARVIK_ERROR_CODE_ENTRY)};
#undef TARVIK_ERROR_CODE_ENTRY

}  // namespace tarvik::err
