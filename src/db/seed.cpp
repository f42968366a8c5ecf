/*
 * Fills a database with the rows that access control needs and keeps the held initial password
 * that goes with them. Roles and permissions have to be seeded before ensure_first_superuser,
 * which looks up the administrator role to create the initial account. That function then creates
 * the account, or repairs it and passes on to mark_setup_from_existing_users, which records an
 * owner once a suitable user exists. The password steps share one mutex-guarded value, so
 * forget_initial_password belongs after them. App meta entries carry state between starts: the
 * initial hash, the set-up flag, the owner and the order-fields flag.
 */
#include "db/seed.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <tuple>

#include "db/app_meta.h"
#include "core/time.h"
#include "core/random.h"
#include "platform/environment.h"
#include "platform/password.h"

namespace tarvik::db {

namespace {

// The built-in roles a codename is granted to, one bit per entry of kRoles.
constexpr unsigned kAdmin = 1u << 0, kHead = 1u << 1, kSenior = 1u << 2, kSales = 1u << 3, kStorekeeper = 1u << 4,
                   kObserver = 1u << 5;

// The catalogue. A codename new to a database is inserted at start and granted to the roles
// listed here; one already there is never granted again, so a right taken from a built-in role
// stays taken. A new right is one line here and nothing else.
constexpr PermissionDef kPermissions[] = {
    {"order:view", "Просмотр заказов", kAdmin | kHead | kSenior | kSales | kStorekeeper | kObserver},
    {"order:create", "Создание заказов", kAdmin | kHead | kSenior | kSales},
    {"order:edit", "Изменение заказов", kAdmin | kHead | kSenior | kSales},
    {"order:delete", "Удаление заказов", kAdmin | kHead},
    {"order:export", "Экспорт заказов", kAdmin | kHead | kSenior},
    {"order:change_status", "Смена статуса заказа", kAdmin | kHead | kSenior | kSales | kStorekeeper},
    {"lead:view", "Просмотр заявок", kAdmin | kHead | kSenior | kSales | kObserver},
    {"lead:create", "Создание заявок", kAdmin | kHead | kSenior | kSales},
    {"lead:edit", "Изменение заявок", kAdmin | kHead | kSenior | kSales},
    {"lead:delete", "Удаление заявок", kAdmin | kHead},
    {"lead:convert", "Конвертация заявки в заказ", kAdmin | kHead | kSenior | kSales},
    {"lead:export", "Экспорт заявок", kAdmin | kHead | kSenior},
    {"lead:import", "Импорт заявок", kAdmin | kHead | kSenior},
    {"lead:batch_assign", "Массовое назначение заявок", kAdmin | kHead | kSenior},
    {"task:create", "Создание задач", kAdmin | kHead | kSenior | kSales},
    {"task:read", "Просмотр задач", kAdmin | kHead | kSenior | kSales | kStorekeeper | kObserver},
    {"task:update", "Изменение задач", kAdmin | kHead | kSenior | kSales},
    {"task:delete", "Удаление задач", kAdmin | kHead | kSenior | kSales},
    {"task:assign", "Назначение задач", kAdmin | kHead | kSenior | kSales},
    {"task:list", "Список задач", kAdmin | kHead | kSenior | kSales | kStorekeeper | kObserver},
    {"report:view", "Просмотр отчётов", kAdmin | kHead | kSenior | kSales | kStorekeeper | kObserver},
    {"report:export", "Экспорт отчётов", kAdmin | kHead | kSenior | kSales},
    {"product:view", "Просмотр товаров", kAdmin | kHead | kSenior | kSales | kStorekeeper | kObserver},
    {"product:edit", "Изменение товаров", kAdmin | kHead | kSenior | kStorekeeper},
    {"stock:view", "Просмотр остатков", kAdmin | kHead | kSenior | kSales | kStorekeeper | kObserver},
    {"stock:create", "Создание поступлений", kAdmin | kHead | kSenior | kSales | kStorekeeper},
    {"stock:edit", "Изменение складских записей", kAdmin | kHead | kSenior | kStorekeeper},
    {"stock:delete", "Удаление складских записей", kAdmin | kHead | kSenior | kStorekeeper},
    {"stock:movement", "Движение товаров", kAdmin | kHead | kSenior | kSales | kStorekeeper},
    {"admin:users", "Управление пользователями", kAdmin | kHead},
    {"admin:roles", "Управление ролями", kAdmin},
    {"admin:custom_fields", "Управление кастомными полями", kAdmin},
    {"admin:audit", "Просмотр журнала аудита", kAdmin | kHead | kSenior},
    {"admin:settings", "Настройки системы", kAdmin},
    {"admin:invites", "Управление приглашениями", kAdmin | kHead},
    {"admin:sync", "Настройка синхронизации", kAdmin | kHead},
    {"admin:integrations", "Интеграции и почта", kAdmin | kHead},
    {"company:view", "Просмотр компаний", kAdmin | kHead | kSenior | kSales | kObserver},
    {"company:create", "Создание компаний", kAdmin | kHead | kSenior | kSales},
    {"company:edit", "Изменение компаний", kAdmin | kHead | kSenior | kSales},
    {"company:delete", "Удаление компаний", kAdmin | kHead},
    {"company:search_duplicates", "Поиск дубликатов компаний", kAdmin | kHead | kSenior | kSales},
    {"contact:view", "Просмотр контактов", kAdmin | kHead | kSenior | kSales | kObserver},
    {"contact:create", "Создание контактов", kAdmin | kHead | kSenior | kSales},
    {"contact:edit", "Изменение контактов", kAdmin | kHead | kSenior | kSales},
    {"contact:delete", "Удаление контактов", kAdmin | kHead},
    {"client:view_contacts", "Просмотр контактов всех клиентов", kAdmin | kHead | kSenior | kStorekeeper | kObserver},
    {"client:request_contact", "Запрос контактов клиента", kAdmin | kHead | kSenior | kSales},
    {"client:approve_contact", "Выдача доступа к контактам клиентов", kAdmin | kHead | kSenior},
    {"client:contact_access_bulk", "Массовая выдача доступа к контактам", kAdmin | kHead | kSenior | kSales},
    {"collab:start", "Запуск сессии соработы", kAdmin | kHead | kSenior | kSales},
    {"collab:join", "Участие в сессиях соработы", kAdmin | kHead | kSenior | kSales},
    {"client:view_access_log", "Просмотр журнала доступа к контактам", kAdmin | kHead | kSenior | kSales},
    {"client:create", "Создание клиентов", kAdmin | kHead | kSenior | kSales | kStorekeeper},
    {"client:edit", "Изменение клиентов", kAdmin | kHead | kSenior | kSales | kStorekeeper},
    {"client:delete", "Удаление клиентов", kAdmin | kHead | kSenior | kSales | kStorekeeper},
    {"email:send", "Отправка писем", kAdmin | kHead | kSenior | kSales | kStorekeeper},
};

// The position here is the bit number in PermissionDef::roles and also the place of the role among
// the system roles sorted by id. Add a new role at the end, with the next bit; inserting or
// reordering entries would tie existing database roles to the wrong grants. The first entry has to
// stay the administrator, because administrator_role_id takes the lowest system role id.
constexpr RoleDef kRoles[] = {
    {"Администратор", "Полный доступ ко всем разделам и настройкам"},
    {"Руководитель", "Руководитель: продажи, команда, отчёты"},
    {"Старший менеджер", "Управление продажами, отчётами и каталогом"},
    {"Менеджер по продажам", "Работа с заявками, заказами и задачами"},
    {"Кладовщик", "Склад: поступления, остатки, движение товаров"},
    {"Наблюдатель", "Просмотр данных без права изменения"},
};

// Compares without regard to ASCII case, matching the NOCASE lookup in ensure_first_superuser:
// "Admin" and "ADMIN" match, "admin1" fails on length. Only the argument is folded, so
// kInitialAccountName itself has to stay lower case.
bool is_initial_account_name(std::string_view name) {
    // Equal lengths also keep the index into kInitialAccountName in range below.
    if (name.size() != kInitialAccountName.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kInitialAccountName[i]) return false;
    }
    return true;
}

// True for an empty string too, since all_of holds over no elements; callers use this to treat an
// empty hash and a whitespace-only hash alike. The range from tab to carriage return covers codes
// 9 to 13, and taking unsigned char keeps bytes above 127 from turning negative.
bool blank(std::string_view s) {
    return std::ranges::all_of(s, [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// The initial password supplied for this start, taken out of the environment by its first read
// and held until the start is over.
struct InitialPassword {
    // Guards value; each read, replacement and wipe of it happens with this lock held.
    std::mutex mu;
    std::string value;
};

// A function-local static is built on first use, and the language makes that construction
// thread-safe, so the mutex exists before anyone can lock it.
InitialPassword& initial_password() {
    static InitialPassword held;
    return held;
}

// Calls f with the supplied password (empty when none), taking a newly set variable first.
template <class F>
auto with_initial_password(F&& f) {
    // The lock is held while f runs, so f must not call back into with_initial_password or
    // forget_initial_password: std::mutex is not recursive. The view handed to f points into the
    // held string and must not outlive the call.
    auto& held = initial_password();
    std::lock_guard lock(held.mu);
    if (auto taken = platform::take_environment_secret(kInitialPasswordEnv)) {
        // The old value is wiped before the move, because a plain assignment would drop its bytes
        // without overwriting them.
        platform::wipe_secret(held.value);
        held.value = std::move(*taken);
    }
    return f(std::string_view(held.value));
}

// A hash of the initial password, made when the initial account needs one. The password is
// the one supplied at first start, else a random one; only its hash is kept.
Result<std::string> new_initial_password_hash(Db& db) {
    // Hashing happens inside the callback, while the view is valid. The random string is a
    // temporary that lives until the end of the return expression, so hash_password can still read
    // it.
    std::string hash = with_initial_password([](std::string_view supplied) {
        return platform::hash_password(supplied.empty() ? std::string_view(random_hex(24)) : supplied);
    });
    // Recording the hash lets holds_initial_password later recognise an account whose password was
    // never changed. The caller must store this same returned string in the user row, since the
    // comparison is on the exact text.
    TRY(set_app_meta(db, meta_keys::kInitialPasswordHash, hash));
    return hash;
}

// Whether the stored hash is still the one the initial account was given, or the initial
// password supplied for this start still verifies against it.
Result<bool> holds_initial_password(Db& db, std::string_view stored_hash) {
    // The exact match needs no password, so it also works on later starts when none is supplied,
    // and for a randomly drawn one.
    auto initial = TRY(get_app_meta(db, meta_keys::kInitialPasswordHash));
    if (initial && *initial == stored_hash) return true;
    // Covers a stored hash that differs from the recorded one but was made from the same password.
    // An empty supplied value is ruled out first, so having no password never counts as a match.
    return with_initial_password([&](std::string_view supplied) {
        return !supplied.empty() && platform::verify_password(supplied, stored_hash);
    });
}

}  // namespace

void take_initial_password() {
    // The callback does nothing; the call is made for the step before it, which moves the variable
    // into the held value. With no variable set, the value already held stays.
    with_initial_password([](std::string_view) { return 0; });
}

void forget_initial_password() {
    // Goes to the holder directly rather than through with_initial_password, which would first
    // take in a newly set variable. Call it after ensure_first_superuser and
    // mark_setup_from_existing_users, as both may read the value.
    auto& held = initial_password();
    std::lock_guard lock(held.mu);
    platform::wipe_secret(held.value);
}

std::span<const PermissionDef> permission_catalogue() { return kPermissions; }
std::span<const RoleDef> builtin_roles() { return kRoles; }

// An unknown name comes back as a not-found error, not as a zero id, so callers can pass the
// result on with TRY.
Result<std::int64_t> role_id_by_name(Db& db, std::string_view name) {
    auto st = TRY(db.query("SELECT id FROM roles WHERE name = ?1", name));
    if (!TRY(st.step())) return std::unexpected(not_found(std::string("роль ") + std::string(name), "roles"));
    return st.col_int(0);
}

// Seeding inserts kRoles in order, so the first entry gets the lowest id among the system roles.
// Looking it up by flag and id rather than by name is what lets a rename go through. On a database
// without system roles this is a not-found error.
Result<std::int64_t> administrator_role_id(Db& db) {
    auto st = TRY(db.prepare("SELECT id FROM roles WHERE is_system = 1 ORDER BY id LIMIT 1"));
    if (!TRY(st.step())) return std::unexpected(not_found(std::string("роль не найдена: ") + std::string(kRoles[0].name), "roles"));
    return st.col_int(0);
}

// Both a new grant and an ignored insert return success. A row that is already there keeps its own
// denied value, so this call does not turn a denial into a grant. An unknown codename is an error,
// so the permission row has to be inserted first.
Status grant_role_permission(Db& db, std::int64_t role_id, std::string_view codename) {
    auto st = TRY(db.query("SELECT id FROM permissions WHERE codename = ?1", codename));
    if (!TRY(st.step())) return std::unexpected(not_found(std::string("право ") + std::string(codename), "permissions"));
    std::int64_t permission_id = st.col_int(0);
    TRY(db.execute("INSERT OR IGNORE INTO role_permissions (role_id, permission_id, denied) VALUES (?1, ?2, 0)",
                        role_id, permission_id));
    return {};
}

Status seed_permissions_and_roles(Db& db) {
    // Each TRY below may return early, and then the commit at the end is not reached, so a
    // half-seeded catalogue is not kept.
    auto tx = TRY(Transaction::begin(db));
    // The built-in roles are the system roles in the order they were made (they are never
    // deleted and keep the flag when renamed); one not there yet is made now and given all of
    // its codenames.
    std::int64_t ids[std::size(kRoles)];
    // Marks the roles inserted by this run; they get their full set of codenames, while older
    // roles get only codenames that are new.
    bool made[std::size(kRoles)] = {};
    std::size_t have = 0;
    {
        // Fills ids from the front: with four system roles found, have is 4 and the loop below
        // makes entries 4 and 5. The bound stops the read at the size of the array. The block ends
        // the statement before the inserts begin.
        auto st = TRY(db.prepare("SELECT id FROM roles WHERE is_system = 1 ORDER BY id"));
        while (have < std::size(kRoles) && TRY(st.step())) ids[have++] = st.col_int(0);
    }
    for (std::size_t i = have; i < std::size(kRoles); ++i) {
        std::string now = now_rfc3339();
        // The count is above zero only when a row was really inserted. An ignored insert leaves
        // made[i] false, so the existing role is not given the full set again.
        made[i] = TRY(db.execute("INSERT OR IGNORE INTO roles (name, description, is_system, created_at, updated_at) "
                                 "VALUES (?1, ?2, 1, ?3, ?3)",
                                 kRoles[i].name, kRoles[i].description, now)) > 0;
        // Looked up by name because an ignored insert yields no new row id to use.
        ids[i] = TRY(role_id_by_name(db, kRoles[i].name));
    }
    for (const auto& p : kPermissions) {
        // A codename already present keeps its stored name, as the insert is ignored and nothing
        // updates it.
        const bool fresh = TRY(db.execute("INSERT OR IGNORE INTO permissions (codename, name, description) "
                                          "VALUES (?1, ?2, '')",
                                          p.codename, p.name)) > 0;
        // Bit i selects kRoles[i]: kAdmin | kHead is 3, so only i = 0 and i = 1 pass. A fresh
        // codename goes to both; an existing one goes only to whichever of the two was made in
        // this run.
        for (std::size_t i = 0; i < std::size(kRoles); ++i)
            if ((p.roles & (1u << i)) && (fresh || made[i])) TRY(grant_role_permission(db, ids[i], p.codename));
    }
    return tx.commit();
}

Result<bool> catalogue_complete(Db& db) {
    if (TRY(db.scalar_int("SELECT COUNT(*) FROM roles WHERE is_system = 1")) <
        static_cast<std::int64_t>(std::size(kRoles)))
        return false;
    std::int64_t known = 0;
    {
        auto st = TRY(db.prepare("SELECT codename FROM permissions"));
        while (TRY(st.step())) {
            std::string c = st.col_text(0);
            // Adds 1 for a row whose codename is in kPermissions and 0 otherwise, so extra
            // codenames in the database do not make up for missing ones. The equality below relies
            // on kPermissions listing each codename once.
            known += std::ranges::any_of(kPermissions, [&](const PermissionDef& p) { return p.codename == c; });
        }
    }
    return known == static_cast<std::int64_t>(std::size(kPermissions));
}

Status ensure_first_superuser(Db& db) {
    std::int64_t count = TRY(db.scalar_int("SELECT COUNT(*) FROM users"));
    if (count == 0) {
        // Fetched before anything is written, so a missing administrator role fails here and
        // leaves no account without a role.
        std::int64_t role_id = TRY(administrator_role_id(db));
        std::string now = now_rfc3339();
        std::string hash = TRY(new_initial_password_hash(db));
        TRY(db.execute(
            "INSERT INTO users (username, full_name, email, is_active, is_superuser, password_hash, created_at, "
            "updated_at) VALUES (?1, 'Администратор', '', 1, 1, ?2, ?3, ?3)",
            kInitialAccountName, hash, now));
        // Read right after the user insert, since the next insert may change the last row id.
        std::int64_t user_id = db.last_insert_rowid();
        // The new account is recorded as the assigner of its own role, there being no other user
        // yet.
        TRY(db.execute(
            "INSERT INTO user_roles (user_id, role_id, shop_id, assigned_by_id, assigned_at) VALUES (?1, ?2, NULL, ?1, ?3)",
            user_id, role_id, now));
        // Set-up is left unmarked: the account just made still holds the initial password, so
        // mark_setup_from_existing_users would skip it anyway.
        return {};
    }
    auto st = TRY(db.query("SELECT id, password_hash FROM users WHERE username = ?1 COLLATE NOCASE", kInitialAccountName));
    if (TRY(st.step())) {
        std::int64_t id = st.col_int(0);
        std::string hash = st.col_text(1);
        // Only a blank hash is replaced; an account with a password keeps it, along with its
        // superuser flag as it stands.
        if (blank(hash)) {
            std::string fresh = TRY(new_initial_password_hash(db));
            TRY(db.execute("UPDATE users SET password_hash = ?1, is_superuser = 1, updated_at = ?2 WHERE id = ?3",
                                fresh, now_rfc3339(), id));
        }
    }
    // Has to follow the repair. An active initial account with a blank hash is not skipped in the
    // scan and would be recorded as the owner; after the repair its hash equals the recorded one
    // and it is passed over.
    return mark_setup_from_existing_users(db);
}

Result<bool> is_setup_complete(Db& db) {
    auto v = TRY(get_app_meta(db, meta_keys::kSetupComplete));
    // A missing entry and a value other than "1" both mean not complete.
    return v && *v == "1";
}

Status mark_setup_from_existing_users(Db& db) {
    // Once the flag is set the scan does not run again, so the recorded owner stays even if users
    // change later.
    if (TRY(is_setup_complete(db))) return {};
    auto st = TRY(db.query("SELECT username, password_hash FROM users WHERE is_active = 1 ORDER BY id"));
    while (TRY(st.step())) {
        std::string username = st.col_text(0);
        std::string hash = st.col_text(1);
        // Skips the initial account while its password is unchanged. For example, with an
        // untouched "admin" at id 1 and another active user at id 2, the second becomes the owner;
        // with "admin" alone nothing is written and the next start looks again. Once "admin" has a
        // password of its own, it can be recorded as the owner itself.
        if (is_initial_account_name(username) && !blank(hash) && TRY(holds_initial_password(db, hash))) continue;
        TRY(set_app_meta(db, meta_keys::kSetupComplete, "1"));
        TRY(set_app_meta(db, meta_keys::kOwnerUsername, username));
        return {};
    }
    return {};
}

Status seed_order_custom_fields(Db& db) {
    // The presence of the entry is enough, whatever its value. This check, not the fields
    // themselves, decides whether to seed, which is why a removed field does not come back.
    if (TRY(get_app_meta(db, meta_keys::kOrderFieldsSeeded))) return {};
    auto tx = TRY(Transaction::begin(db));
    const std::string now = now_rfc3339();
    for (auto [name, label, type, order] : {std::tuple{"floor", "Этаж", "number", 900},
                                            std::tuple{"has_lift", "Лифт", "boolean", 901}})
        TRY(db.execute("INSERT OR IGNORE INTO custom_fields (entity_type, field_name, field_label, field_type, "
                       "sort_order, created_at, updated_at) VALUES ('order', ?1, ?2, ?3, ?4, ?5, ?5)",
                       name, label, type, order, now));
    // Written in the same transaction as the fields, so the flag is not stored without them and a
    // failed run is tried again in full.
    TRY(set_app_meta(db, meta_keys::kOrderFieldsSeeded, "1"));
    return tx.commit();
}

}  // namespace tarvik::db
