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

constexpr PermissionDef kPermissions[] = {
    {"order:view", "Просмотр заказов"},
    {"order:create", "Создание заказов"},
    {"order:edit", "Изменение заказов"},
    {"order:delete", "Удаление заказов"},
    {"order:export", "Экспорт заказов"},
    {"order:change_status", "Смена статуса заказа"},
    {"lead:view", "Просмотр заявок"},
    {"lead:create", "Создание заявок"},
    {"lead:edit", "Изменение заявок"},
    {"lead:delete", "Удаление заявок"},
    {"lead:convert", "Конвертация заявки в заказ"},
    {"lead:export", "Экспорт заявок"},
    {"lead:import", "Импорт заявок"},
    {"lead:batch_assign", "Массовое назначение заявок"},
    {"task:create", "Создание задач"},
    {"task:read", "Просмотр задач"},
    {"task:update", "Изменение задач"},
    {"task:delete", "Удаление задач"},
    {"task:assign", "Назначение задач"},
    {"task:list", "Список задач"},
    {"report:view", "Просмотр отчётов"},
    {"report:export", "Экспорт отчётов"},
    {"product:view", "Просмотр товаров"},
    {"product:edit", "Изменение товаров"},
    {"stock:view", "Просмотр остатков"},
    {"stock:create", "Создание поступлений"},
    {"stock:edit", "Изменение складских записей"},
    {"stock:delete", "Удаление складских записей"},
    {"stock:movement", "Движение товаров"},
    {"admin:users", "Управление пользователями"},
    {"admin:roles", "Управление ролями"},
    {"admin:custom_fields", "Управление кастомными полями"},
    {"admin:audit", "Просмотр журнала аудита"},
    {"admin:settings", "Настройки системы"},
    {"admin:invites", "Управление приглашениями"},
    {"admin:sync", "Настройка синхронизации"},
    {"admin:integrations", "Интеграции и почта"},
    {"company:view", "Просмотр компаний"},
    {"company:create", "Создание компаний"},
    {"company:edit", "Изменение компаний"},
    {"company:delete", "Удаление компаний"},
    {"company:search_duplicates", "Поиск дубликатов компаний"},
    {"contact:view", "Просмотр контактов"},
    {"contact:create", "Создание контактов"},
    {"contact:edit", "Изменение контактов"},
    {"contact:delete", "Удаление контактов"},
    {"client:view_contacts", "Просмотр контактов всех клиентов"},
    {"client:request_contact", "Запрос контактов клиента"},
    {"client:approve_contact", "Выдача доступа к контактам клиентов"},
    {"client:contact_access_bulk", "Массовая выдача доступа к контактам"},
    {"collab:start", "Запуск сессии соработы"},
    {"collab:join", "Участие в сессиях соработы"},
    {"client:view_access_log", "Просмотр журнала доступа к контактам"},
};

constexpr RoleDef kRoles[] = {
    {"Администратор", "Полный доступ ко всем разделам и настройкам"},
    {"Руководитель", "Руководитель: продажи, команда, отчёты"},
    {"Старший менеджер", "Управление продажами, отчётами и каталогом"},
    {"Менеджер по продажам", "Работа с заявками, заказами и задачами"},
    {"Кладовщик", "Склад: поступления, остатки, движение товаров"},
    {"Наблюдатель", "Просмотр данных без права изменения"},
};

constexpr std::string_view kHeadExcept[] = {"admin:roles", "admin:custom_fields", "admin:settings"};
constexpr std::string_view kSeniorExcept[] = {
    "order:delete", "lead:delete",     "company:delete", "contact:delete", "admin:users",       "admin:roles",
    "admin:custom_fields", "admin:settings", "admin:invites", "admin:sync", "admin:integrations"};
constexpr std::string_view kSalesGrants[] = {
    "order:view",     "order:create",   "order:edit",         "order:change_status",      "lead:view",
    "lead:create",    "lead:edit",      "lead:convert",       "task:create",              "task:read",
    "task:update",    "task:delete",    "task:assign",        "task:list",                "product:view",
    "stock:view",     "stock:create",   "stock:movement",     "report:view",              "report:export",
    "company:view",   "company:create", "company:edit",       "company:search_duplicates", "contact:view",
    "contact:create", "contact:edit",   "client:request_contact", "client:contact_access_bulk", "collab:start",
    "collab:join",    "client:view_access_log"};
constexpr std::string_view kStorekeeperGrants[] = {
    "product:view", "product:edit", "stock:view", "stock:create",  "stock:edit",  "stock:delete",        "stock:movement",
    "order:view",   "order:change_status", "task:read", "task:list", "report:view", "client:view_contacts"};
constexpr std::string_view kObserverGrants[] = {"order:view",  "lead:view",    "task:read",  "task:list",
                                                "report:view", "product:view", "stock:view", "company:view",
                                                "contact:view", "client:view_contacts"};

template <class R>
bool contains(const R& range, std::string_view v) {
    return std::ranges::find(range, v) != std::end(range);
}

bool is_initial_account_name(std::string_view name) {
    if (name.size() != kInitialAccountName.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kInitialAccountName[i]) return false;
    }
    return true;
}

bool blank(std::string_view s) {
    return std::ranges::all_of(s, [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// The initial password supplied for this start, taken out of the environment by its first read
// and held until the start is over.
struct InitialPassword {
    std::mutex mu;
    std::string value;
};

InitialPassword& initial_password() {
    static InitialPassword held;
    return held;
}

// Calls f with the supplied password (empty when none), taking a newly set variable first.
template <class F>
auto with_initial_password(F&& f) {
    auto& held = initial_password();
    std::lock_guard lock(held.mu);
    if (auto taken = platform::take_environment_secret(kInitialPasswordEnv)) {
        platform::wipe_secret(held.value);
        held.value = std::move(*taken);
    }
    return f(std::string_view(held.value));
}

// A hash of the initial password, made when the initial account needs one. The password is
// the one supplied at first start, else a random one; only its hash is kept.
Result<std::string> new_initial_password_hash(Db& db) {
    std::string hash = with_initial_password([](std::string_view supplied) {
        return platform::hash_password(supplied.empty() ? std::string_view(random_hex(24)) : supplied);
    });
    TRY(set_app_meta(db, meta_keys::kInitialPasswordHash, hash));
    return hash;
}

// Whether the stored hash is still the one the initial account was given, or the initial
// password supplied for this start still verifies against it.
Result<bool> holds_initial_password(Db& db, std::string_view stored_hash) {
    auto initial = TRY(get_app_meta(db, meta_keys::kInitialPasswordHash));
    if (initial && *initial == stored_hash) return true;
    return with_initial_password([&](std::string_view supplied) {
        return !supplied.empty() && platform::verify_password(supplied, stored_hash);
    });
}

}  // namespace

void take_initial_password() {
    with_initial_password([](std::string_view) { return 0; });
}

void forget_initial_password() {
    auto& held = initial_password();
    std::lock_guard lock(held.mu);
    platform::wipe_secret(held.value);
}

std::span<const PermissionDef> permission_catalogue() { return kPermissions; }
std::span<const RoleDef> builtin_roles() { return kRoles; }

Result<std::int64_t> role_id_by_name(Db& db, std::string_view name) {
    auto st = TRY(db.query("SELECT id FROM roles WHERE name = ?1", name));
    if (!TRY(st.step())) return std::unexpected(not_found(std::string("роль ") + std::string(name)));
    return st.col_int(0);
}

Result<std::int64_t> administrator_role_id(Db& db) {
    auto st = TRY(db.prepare("SELECT id FROM roles WHERE is_system = 1 ORDER BY id LIMIT 1"));
    if (!TRY(st.step())) return std::unexpected(not_found(std::string("роль не найдена: ") + std::string(kRoles[0].name)));
    return st.col_int(0);
}

Status grant_role_permission(Db& db, std::int64_t role_id, std::string_view codename) {
    auto st = TRY(db.query("SELECT id FROM permissions WHERE codename = ?1", codename));
    if (!TRY(st.step())) return std::unexpected(not_found(std::string("право ") + std::string(codename)));
    std::int64_t permission_id = st.col_int(0);
    TRY(db.execute("INSERT OR IGNORE INTO role_permissions (role_id, permission_id, denied) VALUES (?1, ?2, 0)",
                        role_id, permission_id));
    return {};
}

Status seed_permissions_and_roles(Db& db) {
    auto tx = TRY(Transaction::begin(db));
    for (const auto& p : kPermissions)
        TRY(db.execute("INSERT OR IGNORE INTO permissions (codename, name, description) VALUES (?1, ?2, '')",
                            p.codename, p.name));
    for (const auto& r : kRoles) {
        std::string now = now_rfc3339();
        TRY(db.execute(
            "INSERT OR IGNORE INTO roles (name, description, is_system, created_at, updated_at) "
            "VALUES (?1, ?2, 1, ?3, ?3)",
            r.name, r.description, now));
    }
    std::int64_t ids[std::size(kRoles)];
    for (size_t i = 0; i < std::size(kRoles); ++i) ids[i] = TRY(role_id_by_name(db, kRoles[i].name));
    for (const auto& p : kPermissions) {
        TRY(grant_role_permission(db, ids[0], p.codename));
        if (!contains(kHeadExcept, p.codename)) TRY(grant_role_permission(db, ids[1], p.codename));
        if (!contains(kSeniorExcept, p.codename)) TRY(grant_role_permission(db, ids[2], p.codename));
    }
    for (auto c : kSalesGrants) TRY(grant_role_permission(db, ids[3], c));
    for (auto c : kStorekeeperGrants) TRY(grant_role_permission(db, ids[4], c));
    for (auto c : kObserverGrants) TRY(grant_role_permission(db, ids[5], c));
    return tx.commit();
}

Status ensure_first_superuser(Db& db) {
    std::int64_t count = TRY(db.scalar_int("SELECT COUNT(*) FROM users"));
    if (count == 0) {
        std::int64_t role_id = TRY(administrator_role_id(db));
        std::string now = now_rfc3339();
        std::string hash = TRY(new_initial_password_hash(db));
        TRY(db.execute(
            "INSERT INTO users (username, full_name, email, is_active, is_superuser, password_hash, created_at, "
            "updated_at) VALUES (?1, 'Администратор', '', 1, 1, ?2, ?3, ?3)",
            kInitialAccountName, hash, now));
        std::int64_t user_id = db.last_insert_rowid();
        TRY(db.execute(
            "INSERT INTO user_roles (user_id, role_id, shop_id, assigned_by_id, assigned_at) VALUES (?1, ?2, NULL, ?1, ?3)",
            user_id, role_id, now));
        return {};
    }
    auto st = TRY(db.query("SELECT id, password_hash FROM users WHERE username = ?1 COLLATE NOCASE", kInitialAccountName));
    if (TRY(st.step())) {
        std::int64_t id = st.col_int(0);
        std::string hash = st.col_text(1);
        if (blank(hash)) {
            std::string fresh = TRY(new_initial_password_hash(db));
            TRY(db.execute("UPDATE users SET password_hash = ?1, is_superuser = 1, updated_at = ?2 WHERE id = ?3",
                                fresh, now_rfc3339(), id));
        }
    }
    return mark_setup_from_existing_users(db);
}

Result<bool> is_setup_complete(Db& db) {
    auto v = TRY(get_app_meta(db, meta_keys::kSetupComplete));
    return v && *v == "1";
}

Status mark_setup_from_existing_users(Db& db) {
    if (TRY(is_setup_complete(db))) return {};
    auto st = TRY(db.query("SELECT username, password_hash FROM users WHERE is_active = 1 ORDER BY id"));
    while (TRY(st.step())) {
        std::string username = st.col_text(0);
        std::string hash = st.col_text(1);
        if (is_initial_account_name(username) && !blank(hash) && TRY(holds_initial_password(db, hash))) continue;
        TRY(set_app_meta(db, meta_keys::kSetupComplete, "1"));
        TRY(set_app_meta(db, meta_keys::kOwnerUsername, username));
        return {};
    }
    return {};
}

Status seed_order_custom_fields(Db& db) {
    if (TRY(get_app_meta(db, meta_keys::kOrderFieldsSeeded))) return {};
    auto tx = TRY(Transaction::begin(db));
    const std::string now = now_rfc3339();
    for (auto [name, label, type, order] : {std::tuple{"floor", "Этаж", "number", 900},
                                            std::tuple{"has_lift", "Лифт", "boolean", 901}})
        TRY(db.execute("INSERT OR IGNORE INTO custom_fields (entity_type, field_name, field_label, field_type, "
                       "sort_order, created_at, updated_at) VALUES ('order', ?1, ?2, ?3, ?4, ?5, ?5)",
                       name, label, type, order, now));
    TRY(set_app_meta(db, meta_keys::kOrderFieldsSeeded, "1"));
    return tx.commit();
}

}  // namespace tarvik::db
