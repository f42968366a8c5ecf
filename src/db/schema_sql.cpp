// The fixed SQL texts of the migration steps. Each text runs once per database file, in step
// order; the column additions rely on that, so they carry no IF NOT EXISTS guard.
#include <string>

#include "db/migrations.h"

namespace tarvik::db {
namespace {

// Created by step 1 and again, where missing, by step 12.
// Files attached to clients and leads, stored on disk under the name record_uid + extension.
// Kept on this installation unless sync_enabled is set.
constexpr std::string_view kAttachmentsSql = R"sql(
CREATE TABLE IF NOT EXISTS attachments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    record_uid TEXT NOT NULL UNIQUE,
    entity_type TEXT NOT NULL,
    entity_id INTEGER NOT NULL,
    file_name TEXT NOT NULL DEFAULT '',
    stored_name TEXT NOT NULL DEFAULT '',
    mime TEXT NOT NULL DEFAULT '',
    size_bytes INTEGER NOT NULL DEFAULT 0,
    kind TEXT NOT NULL DEFAULT 'file',
    sync_enabled INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_attachments_entity ON attachments(entity_type, entity_id);
CREATE INDEX IF NOT EXISTS idx_attachments_sync ON attachments(sync_enabled);
)sql";

// Step 1: the base schema. The tables of replicated records carry, right after `id`, the five
// replication columns record_uid, updated_utc, revision, device_id and deleted.
constexpr std::string_view kSchemaHeadSql = R"sql(
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS app_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

-- Trade points: the unit by which synchronisation is partitioned.
CREATE TABLE IF NOT EXISTS shops (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    record_uid TEXT NOT NULL UNIQUE,
    updated_utc TEXT NOT NULL,
    revision INTEGER NOT NULL DEFAULT 1,
    device_id TEXT NOT NULL,
    deleted INTEGER NOT NULL DEFAULT 0,
    name TEXT NOT NULL,
    address TEXT NOT NULL DEFAULT '',
    phone TEXT NOT NULL DEFAULT '',
    responsible_phone TEXT NOT NULL DEFAULT '',
    qr_code TEXT,
    prefix TEXT UNIQUE,
    latitude REAL,
    longitude REAL,
    opening_hours TEXT,
    is_active INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS warehouses (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    record_uid TEXT NOT NULL UNIQUE,
    updated_utc TEXT NOT NULL,
    revision INTEGER NOT NULL DEFAULT 1,
    device_id TEXT NOT NULL,
    deleted INTEGER NOT NULL DEFAULT 0,
    name TEXT NOT NULL,
    address TEXT NOT NULL DEFAULT '',
    phone TEXT NOT NULL DEFAULT '',
    responsible_phone TEXT NOT NULL DEFAULT '',
    is_active INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

-- Legal entities.
CREATE TABLE IF NOT EXISTS companies (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    record_uid TEXT NOT NULL UNIQUE,
    updated_utc TEXT NOT NULL,
    revision INTEGER NOT NULL DEFAULT 1,
    device_id TEXT NOT NULL,
    deleted INTEGER NOT NULL DEFAULT 0,
    name TEXT NOT NULL,
    phone TEXT,
    email TEXT,
    inn TEXT UNIQUE,
    kpp TEXT,
    ogrn TEXT,
    legal_address TEXT NOT NULL DEFAULT '',
    actual_address TEXT NOT NULL DEFAULT '',
    website TEXT,
    note TEXT NOT NULL DEFAULT '',
    shop_id INTEGER,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

-- Contact persons of companies.
CREATE TABLE IF NOT EXISTS contacts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    record_uid TEXT NOT NULL UNIQUE,
    updated_utc TEXT NOT NULL,
    revision INTEGER NOT NULL DEFAULT 1,
    device_id TEXT NOT NULL,
    deleted INTEGER NOT NULL DEFAULT 0,
    full_name TEXT NOT NULL,
    position TEXT NOT NULL DEFAULT '',
    phone TEXT NOT NULL,
    email TEXT,
    is_main INTEGER NOT NULL DEFAULT 0,
    note TEXT NOT NULL DEFAULT '',
    company_id INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

-- Private persons.
CREATE TABLE IF NOT EXISTS clients (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    record_uid TEXT NOT NULL UNIQUE,
    updated_utc TEXT NOT NULL,
    revision INTEGER NOT NULL DEFAULT 1,
    device_id TEXT NOT NULL,
    deleted INTEGER NOT NULL DEFAULT 0,
    full_name TEXT NOT NULL,
    phone TEXT NOT NULL,
    email TEXT,
    delivery_address TEXT NOT NULL DEFAULT '',
    source TEXT NOT NULL DEFAULT 'direct',
    note TEXT NOT NULL DEFAULT '',
    company_id INTEGER,
    shop_id INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

-- Product categories, a hierarchy through parent_id.
CREATE TABLE IF NOT EXISTS categories (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    record_uid TEXT NOT NULL UNIQUE,
    updated_utc TEXT NOT NULL,
    revision INTEGER NOT NULL DEFAULT 1,
    device_id TEXT NOT NULL,
    deleted INTEGER NOT NULL DEFAULT 0,
    name TEXT NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    parent_id INTEGER
);

CREATE TABLE IF NOT EXISTS products (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    record_uid TEXT NOT NULL UNIQUE,
    updated_utc TEXT NOT NULL,
    revision INTEGER NOT NULL DEFAULT 1,
    device_id TEXT NOT NULL,
    deleted INTEGER NOT NULL DEFAULT 0,
    article TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    base_price REAL NOT NULL DEFAULT 0,
    cost_price REAL,
    unit TEXT NOT NULL DEFAULT 'шт',
    description TEXT NOT NULL DEFAULT '',
    photo TEXT,
    is_active INTEGER NOT NULL DEFAULT 1,
    category_id INTEGER,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

-- An order's number is the trade point's prefix and a counter, so devices can number offline.
CREATE TABLE IF NOT EXISTS orders (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    record_uid TEXT NOT NULL UNIQUE,
    updated_utc TEXT NOT NULL,
    revision INTEGER NOT NULL DEFAULT 1,
    device_id TEXT NOT NULL,
    deleted INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    total_amount REAL NOT NULL DEFAULT 0,
    prepayment REAL NOT NULL DEFAULT 0,
    warehouse_arrival_date TEXT,
    client_shipment_date TEXT,
    delivery_cost REAL NOT NULL DEFAULT 0,
    lift_cost REAL NOT NULL DEFAULT 0,
    assembly_cost REAL NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'pending',
    status_updated_at TEXT NOT NULL,
    client_id INTEGER NOT NULL,
    shop_id INTEGER,
    date_error_message TEXT NOT NULL DEFAULT '',
    discount_amount REAL NOT NULL DEFAULT 0,
    discount_percent REAL NOT NULL DEFAULT 0,
    created_by_id INTEGER,
    order_counter INTEGER,
    order_number TEXT UNIQUE,
    order_prefix TEXT
);
CREATE INDEX IF NOT EXISTS idx_orders_shop ON orders(shop_id);
CREATE INDEX IF NOT EXISTS idx_orders_status ON orders(status);
CREATE INDEX IF NOT EXISTS idx_orders_updated_utc ON orders(updated_utc);

-- An item without product_id is a free-form line described by the custom_* columns.
CREATE TABLE IF NOT EXISTS order_items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    record_uid TEXT NOT NULL UNIQUE,
    updated_utc TEXT NOT NULL,
    revision INTEGER NOT NULL DEFAULT 1,
    device_id TEXT NOT NULL,
    deleted INTEGER NOT NULL DEFAULT 0,
    quantity INTEGER NOT NULL DEFAULT 0,
    order_id INTEGER NOT NULL,
    product_id INTEGER,
    price REAL,
    custom_name TEXT,
    custom_sku TEXT,
    custom_attrs TEXT
);
CREATE INDEX IF NOT EXISTS idx_order_items_order ON order_items(order_id);

-- Append-only history of an order's statuses.
CREATE TABLE IF NOT EXISTS order_status_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    record_uid TEXT NOT NULL UNIQUE,
    updated_utc TEXT NOT NULL,
    revision INTEGER NOT NULL DEFAULT 1,
    device_id TEXT NOT NULL,
    deleted INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL,
    changed_at TEXT NOT NULL,
    comment TEXT NOT NULL DEFAULT '',
    changed_by_id INTEGER,
    order_id INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_osh_order ON order_status_history(order_id);

-- The order-numbering counter of each prefix.
CREATE TABLE IF NOT EXISTS trade_point_counters (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    record_uid TEXT NOT NULL UNIQUE,
    updated_utc TEXT NOT NULL,
    revision INTEGER NOT NULL DEFAULT 1,
    device_id TEXT NOT NULL,
    deleted INTEGER NOT NULL DEFAULT 0,
    counter INTEGER NOT NULL DEFAULT 0,
    prefix TEXT UNIQUE
);

-- Stock of a product at a trade point's warehouse; id is a UUID as 32 hexadecimal digits.
CREATE TABLE IF NOT EXISTS product_stock (
    id TEXT PRIMARY KEY,
    record_uid TEXT NOT NULL UNIQUE,
    updated_utc TEXT NOT NULL,
    revision INTEGER NOT NULL DEFAULT 1,
    device_id TEXT NOT NULL,
    deleted INTEGER NOT NULL DEFAULT 0,
    quantity INTEGER NOT NULL DEFAULT 0,
    reserved_quantity INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL,
    product_id INTEGER NOT NULL,
    shop_id INTEGER NOT NULL,
    UNIQUE(product_id, shop_id)
);

-- Append-only movements of stock.
CREATE TABLE IF NOT EXISTS stock_movements (
    id TEXT PRIMARY KEY,
    record_uid TEXT NOT NULL UNIQUE,
    updated_utc TEXT NOT NULL,
    revision INTEGER NOT NULL DEFAULT 1,
    device_id TEXT NOT NULL,
    deleted INTEGER NOT NULL DEFAULT 0,
    quantity INTEGER NOT NULL,
    movement_type TEXT NOT NULL,
    comment TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    created_by_id INTEGER,
    order_id INTEGER,
    product_id INTEGER NOT NULL,
    shop_id INTEGER NOT NULL,
    target_shop_id INTEGER
);

-- Stages of the sales funnel.
CREATE TABLE IF NOT EXISTS deal_stages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    record_uid TEXT NOT NULL UNIQUE,
    updated_utc TEXT NOT NULL,
    revision INTEGER NOT NULL DEFAULT 1,
    device_id TEXT NOT NULL,
    deleted INTEGER NOT NULL DEFAULT 0,
    name TEXT NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    probability INTEGER NOT NULL DEFAULT 0,
    color TEXT NOT NULL DEFAULT '#000000',
    shop_id INTEGER
);

CREATE TABLE IF NOT EXISTS leads (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    record_uid TEXT NOT NULL UNIQUE,
    updated_utc TEXT NOT NULL,
    revision INTEGER NOT NULL DEFAULT 1,
    device_id TEXT NOT NULL,
    deleted INTEGER NOT NULL DEFAULT 0,
    full_name TEXT NOT NULL,
    phone TEXT NOT NULL,
    email TEXT,
    source TEXT NOT NULL DEFAULT 'direct',
    status TEXT NOT NULL DEFAULT 'new',
    comment TEXT NOT NULL DEFAULT '',
    budget REAL,
    assigned_to_id INTEGER,
    converted_to_order_id INTEGER,
    shop_id INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS tasks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    record_uid TEXT NOT NULL UNIQUE,
    updated_utc TEXT NOT NULL,
    revision INTEGER NOT NULL DEFAULT 1,
    device_id TEXT NOT NULL,
    deleted INTEGER NOT NULL DEFAULT 0,
    title TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    due_date TEXT NOT NULL,
    completed_at TEXT,
    priority TEXT NOT NULL DEFAULT 'medium',
    status TEXT NOT NULL DEFAULT 'open',
    client_id INTEGER,
    created_by_id INTEGER,
    lead_id INTEGER,
    order_id INTEGER,
    shop_id INTEGER NOT NULL,
    assigned_to_id INTEGER,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

-- Calls, meetings and other contacts with a client.
CREATE TABLE IF NOT EXISTS interactions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    record_uid TEXT NOT NULL UNIQUE,
    updated_utc TEXT NOT NULL,
    revision INTEGER NOT NULL DEFAULT 1,
    device_id TEXT NOT NULL,
    deleted INTEGER NOT NULL DEFAULT 0,
    interaction_type TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    created_by_id INTEGER,
    task_id INTEGER,
    order_id INTEGER,
    client_id INTEGER,
    company_id INTEGER,
    duration_minutes INTEGER,
    is_completed INTEGER NOT NULL DEFAULT 0,
    lead_id INTEGER
);

-- Requests of an order to the factory.
CREATE TABLE IF NOT EXISTS factory_requests (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    record_uid TEXT NOT NULL UNIQUE,
    updated_utc TEXT NOT NULL,
    revision INTEGER NOT NULL DEFAULT 1,
    device_id TEXT NOT NULL,
    deleted INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    order_id INTEGER NOT NULL,
    status TEXT NOT NULL DEFAULT 'new'
);

-- Only what is needed to show who wrote what; sign-in columns come with step 2.
CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL UNIQUE,
    full_name TEXT NOT NULL DEFAULT '',
    email TEXT NOT NULL DEFAULT '',
    is_active INTEGER NOT NULL DEFAULT 1
);

-- Append-only journal of synchronisation.
CREATE TABLE IF NOT EXISTS sync_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts TEXT NOT NULL,
    direction TEXT NOT NULL,
    peer_id TEXT NOT NULL,
    peer_name TEXT NOT NULL DEFAULT '',
    table_name TEXT NOT NULL DEFAULT '',
    rows_sent INTEGER NOT NULL DEFAULT 0,
    rows_recv INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'ok',
    detail TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_sync_log_ts ON sync_log(ts);

-- What has been handed to each peer, and up to when.
CREATE TABLE IF NOT EXISTS sync_watermarks (
    peer_id TEXT NOT NULL,
    table_name TEXT NOT NULL,
    last_utc TEXT NOT NULL,
    PRIMARY KEY(peer_id, table_name)
);

)sql";

// Step 2: accounts, roles and permissions, the audit log and custom fields.
constexpr std::string_view kStep2Sql = R"sql(
-- NOT NULL with defaults, so the rows already in users stay valid.
ALTER TABLE users ADD COLUMN password_hash TEXT NOT NULL DEFAULT '';
ALTER TABLE users ADD COLUMN salt TEXT NOT NULL DEFAULT '';
ALTER TABLE users ADD COLUMN is_superuser INTEGER NOT NULL DEFAULT 0;
ALTER TABLE users ADD COLUMN created_at TEXT NOT NULL DEFAULT '';
ALTER TABLE users ADD COLUMN updated_at TEXT NOT NULL DEFAULT '';

-- Codenames have the form <entity>:<action>.
CREATE TABLE IF NOT EXISTS permissions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    codename TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL DEFAULT '',
    description TEXT NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS roles (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    description TEXT NOT NULL DEFAULT '',
    is_system INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT ''
);

-- denied = 1 is an explicit denial that overrides the user's other roles.
CREATE TABLE IF NOT EXISTS role_permissions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    role_id INTEGER NOT NULL REFERENCES roles(id) ON DELETE CASCADE,
    permission_id INTEGER NOT NULL REFERENCES permissions(id) ON DELETE CASCADE,
    denied INTEGER NOT NULL DEFAULT 0,
    UNIQUE(role_id, permission_id)
);

-- shop_id NULL: the role applies at every trade point.
CREATE TABLE IF NOT EXISTS user_roles (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    role_id INTEGER NOT NULL REFERENCES roles(id) ON DELETE CASCADE,
    shop_id INTEGER REFERENCES shops(id) ON DELETE SET NULL,
    assigned_by_id INTEGER REFERENCES users(id) ON DELETE SET NULL,
    assigned_at TEXT NOT NULL DEFAULT '',
    UNIQUE(user_id, role_id, shop_id)
);
CREATE INDEX IF NOT EXISTS idx_user_roles_user_shop ON user_roles(user_id, shop_id);

-- One log for every kind of record; entity_id holds the id as text.
CREATE TABLE IF NOT EXISTS audit_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    action TEXT NOT NULL,
    changes TEXT NOT NULL DEFAULT '{}',
    user_id INTEGER REFERENCES users(id) ON DELETE SET NULL,
    user_ip TEXT NOT NULL DEFAULT '',
    timestamp TEXT NOT NULL DEFAULT '',
    shop_id INTEGER REFERENCES shops(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_audit_entity ON audit_log(entity_type, entity_id);
CREATE INDEX IF NOT EXISTS idx_audit_ts ON audit_log(timestamp);
CREATE INDEX IF NOT EXISTS idx_audit_user ON audit_log(user_id);
CREATE INDEX IF NOT EXISTS idx_audit_action ON audit_log(action);

-- options is a JSON array text.
CREATE TABLE IF NOT EXISTS custom_fields (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    entity_type TEXT NOT NULL,
    field_name TEXT NOT NULL,
    field_label TEXT NOT NULL,
    field_type TEXT NOT NULL DEFAULT 'string',
    is_required INTEGER NOT NULL DEFAULT 0,
    default_value TEXT NOT NULL DEFAULT '',
    validation_regex TEXT NOT NULL DEFAULT '',
    validation_error_message TEXT NOT NULL DEFAULT '',
    options TEXT NOT NULL DEFAULT '[]',
    placeholder TEXT NOT NULL DEFAULT '',
    sort_order INTEGER NOT NULL DEFAULT 0,
    is_active INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT '',
    UNIQUE(entity_type, field_name)
);
CREATE INDEX IF NOT EXISTS idx_custom_fields_entity ON custom_fields(entity_type, is_active);

CREATE TABLE IF NOT EXISTS custom_field_values (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    custom_field_id INTEGER NOT NULL REFERENCES custom_fields(id) ON DELETE CASCADE,
    entity_type TEXT NOT NULL,
    entity_id INTEGER NOT NULL,
    value TEXT NOT NULL DEFAULT '',
    UNIQUE(custom_field_id, entity_type, entity_id)
);
)sql";

// Step 3: the journal of sent e-mails, failed attempts included.
constexpr std::string_view kStep3Sql = R"sql(
CREATE TABLE IF NOT EXISTS email_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    recipient TEXT NOT NULL,
    subject TEXT NOT NULL DEFAULT '',
    entity_type TEXT NOT NULL DEFAULT '',
    entity_id INTEGER,
    status TEXT NOT NULL DEFAULT 'sent',
    error TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_email_log_created_at ON email_log(created_at);
CREATE INDEX IF NOT EXISTS idx_email_log_entity ON email_log(entity_type, entity_id);
)sql";

// Step 4: older files have order_items.product_id NOT NULL and no free-form columns. ALTER TABLE
// cannot drop a NOT NULL rule, so the table is rebuilt; nothing refers to it, which makes that safe.
constexpr std::string_view kStep4Sql = R"sql(
CREATE TABLE order_items_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    record_uid TEXT NOT NULL UNIQUE,
    updated_utc TEXT NOT NULL,
    revision INTEGER NOT NULL DEFAULT 1,
    device_id TEXT NOT NULL,
    deleted INTEGER NOT NULL DEFAULT 0,
    quantity INTEGER NOT NULL DEFAULT 0,
    order_id INTEGER NOT NULL,
    product_id INTEGER,
    price REAL,
    custom_name TEXT,
    custom_sku TEXT,
    custom_attrs TEXT
);
-- Ids and replication values are kept, so the rows stay the same records for every peer.
INSERT INTO order_items_new (id, record_uid, updated_utc, revision, device_id, deleted,
                             quantity, order_id, product_id, price,
                             custom_name, custom_sku, custom_attrs)
SELECT id, record_uid, updated_utc, revision, device_id, deleted,
       quantity, order_id, product_id, price,
       NULL, NULL, NULL
FROM order_items;
DROP TABLE order_items;
ALTER TABLE order_items_new RENAME TO order_items;
CREATE INDEX IF NOT EXISTS idx_order_items_order ON order_items(order_id);
)sql";

// Step 5: payment details of an order; older orders read NULL, that is not filled in.
constexpr std::string_view kStep5Sql = R"sql(
ALTER TABLE orders ADD COLUMN receipt_number TEXT;
ALTER TABLE orders ADD COLUMN payment_method TEXT;
ALTER TABLE orders ADD COLUMN payment_date TEXT;
)sql";

// Step 6: one-use invitations to join the shared synchronisation, with a role chosen in advance.
constexpr std::string_view kStep6Sql = R"sql(
CREATE TABLE IF NOT EXISTS invites (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    token TEXT NOT NULL UNIQUE,
    role_id INTEGER REFERENCES roles(id) ON DELETE SET NULL,
    shop_id INTEGER,
    invited_email TEXT NOT NULL DEFAULT '',
    note TEXT NOT NULL DEFAULT '',
    created_by_id INTEGER,
    created_at TEXT NOT NULL DEFAULT '',
    expires_at TEXT,
    accepted_by_id INTEGER,
    accepted_at TEXT,
    revoked_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_invites_token ON invites(token);
CREATE INDEX IF NOT EXISTS idx_invites_created ON invites(created_at);
)sql";

// Step 8: a client's phone is a personal contact. The card's owner always sees it, holders of
// client:view_contacts see every client's, everybody else only after an approved request or a
// direct grant.
constexpr std::string_view kStep8Sql = R"sql(
-- The card's owner, taken for existing cards from their orders: the smallest known author id.
-- A card without an order by a known author stays without owner.
ALTER TABLE clients ADD COLUMN created_by_id INTEGER;
UPDATE clients
SET created_by_id = (
    SELECT MIN(o.created_by_id) FROM orders o
    WHERE o.client_id = clients.id AND o.created_by_id IS NOT NULL
)
WHERE created_by_id IS NULL;

-- status: 'pending', 'approved', 'rejected' or 'revoked'.
CREATE TABLE IF NOT EXISTS client_contact_requests (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    client_id INTEGER NOT NULL,
    requester_id INTEGER NOT NULL,
    note TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'pending',
    created_at TEXT NOT NULL,
    decided_by_id INTEGER,
    decided_at TEXT,
    decided_note TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_ccr_client ON client_contact_requests(client_id, status);
CREATE INDEX IF NOT EXISTS idx_ccr_requester ON client_contact_requests(requester_id, status);

-- Grants in force until revoked_at is set.
CREATE TABLE IF NOT EXISTS client_contact_grants (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    client_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL,
    granted_by_id INTEGER,
    granted_at TEXT NOT NULL,
    revoked_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_ccg_client ON client_contact_grants(client_id, revoked_at);
CREATE INDEX IF NOT EXISTS idx_ccg_user ON client_contact_grants(user_id, revoked_at);
)sql";

// Step 10: grants with an end and a source, bulk grants by scope, and collaboration sessions.
constexpr std::string_view kStep10Sql = R"sql(
-- expires_at NULL: until revoked, as every grant behaved before. source: 'manual', 'request',
-- or the scope kind of a bulk grant ('group', 'role', 'shop') with source_ref_id the scope's id.
ALTER TABLE client_contact_grants ADD COLUMN expires_at TEXT;
ALTER TABLE client_contact_grants ADD COLUMN source TEXT NOT NULL DEFAULT 'manual';
ALTER TABLE client_contact_grants ADD COLUMN source_ref_id INTEGER;
ALTER TABLE client_contact_grants ADD COLUMN reason TEXT NOT NULL DEFAULT '';
ALTER TABLE client_contact_grants ADD COLUMN bulk_id TEXT;

-- A request may be withdrawn by the person who made it.
ALTER TABLE client_contact_requests ADD COLUMN cancelled_at TEXT;
ALTER TABLE client_contact_requests ADD COLUMN cancel_reason TEXT NOT NULL DEFAULT '';

-- Grants that came from an approved request of the same user for the same client.
UPDATE client_contact_grants
SET source = 'request'
WHERE source = 'manual'
  AND EXISTS (
      SELECT 1 FROM client_contact_requests r
      WHERE r.client_id = client_contact_grants.client_id
        AND r.requester_id = client_contact_grants.user_id
        AND r.status = 'approved'
  );

CREATE INDEX IF NOT EXISTS idx_ccg_expires ON client_contact_grants(expires_at);
CREATE INDEX IF NOT EXISTS idx_ccg_bulk ON client_contact_grants(bulk_id);

-- A scope grants nothing by itself: it says to whom the owner's cards are opened.
-- target_kind: 'group' (target_id NULL), 'user' (a user id), 'role' (a role id),
-- 'role_shop' (a role id at shop_id) or 'shop' (everybody at shop_id).
CREATE TABLE IF NOT EXISTS client_contact_grant_scopes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    owner_id INTEGER NOT NULL,
    target_kind TEXT NOT NULL,
    target_id INTEGER,
    shop_id INTEGER,
    granted_by_id INTEGER,
    granted_at TEXT NOT NULL,
    expires_at TEXT,
    revoked_at TEXT,
    reason TEXT NOT NULL DEFAULT '',
    bulk_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_ccgs_owner ON client_contact_grant_scopes(owner_id, revoked_at);
CREATE INDEX IF NOT EXISTS idx_ccgs_expires ON client_contact_grant_scopes(expires_at);
CREATE INDEX IF NOT EXISTS idx_ccgs_bulk ON client_contact_grant_scopes(bulk_id);

-- Temporary owner-like access to a set of the owner's cards, e.g. while a manager is away.
-- status: 'active', 'ended' or 'expired'.
CREATE TABLE IF NOT EXISTS client_collab_sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    owner_id INTEGER NOT NULL,
    topic TEXT NOT NULL DEFAULT '',
    starts_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    ended_at TEXT,
    ended_by_id INTEGER,
    status TEXT NOT NULL DEFAULT 'active'
);
CREATE INDEX IF NOT EXISTS idx_ccs_status ON client_collab_sessions(expires_at, status);
CREATE INDEX IF NOT EXISTS idx_ccs_owner ON client_collab_sessions(owner_id, status);

-- An invitation into a session, which the invited user accepts or declines.
CREATE TABLE IF NOT EXISTS client_collab_participants (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL,
    invited_at TEXT NOT NULL,
    accepted_at TEXT,
    declined_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_ccp_session ON client_collab_participants(session_id);
CREATE INDEX IF NOT EXISTS idx_ccp_user ON client_collab_participants(user_id);

-- A session without rows here covers all of the owner's cards.
CREATE TABLE IF NOT EXISTS client_collab_cards (
    session_id INTEGER NOT NULL,
    client_id INTEGER NOT NULL,
    PRIMARY KEY(session_id, client_id)
);
CREATE INDEX IF NOT EXISTS idx_ccc_client ON client_collab_cards(client_id);
)sql";

// Step 11: the journal of notifications, also what the reminder scheduler de-duplicates by.
constexpr std::string_view kStep11Sql = R"sql(
-- channel: 'os', 'email' or 'telegram'; target: chat id, e-mail address, or '' for 'os'.
CREATE TABLE IF NOT EXISTS notification_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    channel TEXT NOT NULL DEFAULT 'os',
    kind TEXT NOT NULL DEFAULT '',
    entity_type TEXT NOT NULL DEFAULT '',
    entity_id INTEGER,
    title TEXT NOT NULL DEFAULT '',
    body TEXT NOT NULL DEFAULT '',
    target TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'sent',
    error TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_notification_log_created_at ON notification_log(created_at);
CREATE INDEX IF NOT EXISTS idx_notification_log_dedupe
    ON notification_log(kind, entity_type, entity_id, channel, created_at);
)sql";


// Step 12: attachments for files whose base schema predates the table; a no-op where it exists.
constexpr std::string_view kStep12Sql = kAttachmentsSql;

// Step 13: a logged notice keeps its own values (JSON), so the log reads in the interface's
// language; rows written before have none and show the title they were sent with.
constexpr std::string_view kStep13Sql = R"sql(
ALTER TABLE notification_log ADD COLUMN data TEXT;
)sql";

// Step 14: each client's sort key of its name, local to the device (db/name_keys): the first
// rows by name are then a range of an index (of each trade point; all of them are merged from
// theirs). The keys are filled at open. A writer that puts
// the key in its INSERT (the imports) spares the trigger's second write of the row.
constexpr std::string_view kStep14Sql = R"sql(
ALTER TABLE clients ADD COLUMN name_key BLOB;
CREATE INDEX IF NOT EXISTS idx_clients_shop_name_key ON clients(shop_id, deleted, name_key);
CREATE TRIGGER IF NOT EXISTS clients_name_key_ins AFTER INSERT ON clients WHEN NEW.name_key IS NULL
BEGIN
    UPDATE clients SET name_key = name_sort_key(NEW.full_name) WHERE rowid = NEW.rowid;
END;
CREATE TRIGGER IF NOT EXISTS clients_name_key_upd AFTER UPDATE OF full_name ON clients
BEGIN
    UPDATE clients SET name_key = name_sort_key(NEW.full_name) WHERE rowid = NEW.rowid;
END;

-- The live clients of each trade point, kept with every write, so that the first rows' count
-- does not walk the table. Counted afresh by the step's follow-up.
CREATE TABLE IF NOT EXISTS client_live_counts (
    shop_id INTEGER PRIMARY KEY,
    live INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS clients_live_ins AFTER INSERT ON clients WHEN NEW.deleted = 0
BEGIN
    INSERT INTO client_live_counts (shop_id, live) VALUES (NEW.shop_id, 1)
    ON CONFLICT(shop_id) DO UPDATE SET live = live + 1;
END;
CREATE TRIGGER IF NOT EXISTS clients_live_del AFTER DELETE ON clients WHEN OLD.deleted = 0
BEGIN
    UPDATE client_live_counts SET live = live - 1 WHERE shop_id = OLD.shop_id;
END;
CREATE TRIGGER IF NOT EXISTS clients_live_upd AFTER UPDATE OF deleted, shop_id ON clients
WHEN (OLD.deleted = 0) IS NOT (NEW.deleted = 0) OR OLD.shop_id IS NOT NEW.shop_id
BEGIN
    UPDATE client_live_counts SET live = live - 1 WHERE OLD.deleted = 0 AND shop_id = OLD.shop_id;
    INSERT INTO client_live_counts (shop_id, live) SELECT NEW.shop_id, 1 WHERE NEW.deleted = 0
    ON CONFLICT(shop_id) DO UPDATE SET live = live + 1;
END;
)sql";

}  // namespace

// Maps a step number to its whole SQL script. The result is a view, not a copy: it points at a
// string literal or, for step 1, at a static string, so the caller may keep it without owning
// anything, and the characters end in a zero byte as sqlite3_exec needs. A script holds several
// statements, and the triggers of step 14 have semicolons inside BEGIN ... END, so it must go to
// SQLite whole or be advanced statement by statement with the parser's tail pointer; cutting it at
// each semicolon would break the triggers.
std::string_view migration_sql(int step) {
    // The order of the cases has no effect; the dependencies lie in the texts. Step 2 extends
    // users from step 1, step 4 rebuilds order_items, step 5 extends orders, step 6 refers to
    // roles from step 2, step 8 reads orders to fill clients, step 10 alters both tables that step
    // 8 creates, step 13 alters the table of step 11, and step 14 hangs its triggers on clients. A
    // new text may therefore build on lower numbers, but a change to a lower one has to keep the
    // columns that later ones name.
    switch (step) {
        case 1: {
            // Step 1 ends with the attachments table that step 12 also creates where missing.
            static const std::string text = std::string(kSchemaHeadSql) + std::string(kAttachmentsSql);
            // The joined text needs an owner that outlives the call, because a view into an
            // ordinary local string would dangle on return. The function-local static is built on
            // the first request for step 1 and reused afterwards, and C++ makes that first
            // construction thread-safe. The head ends with a finished statement and a line break,
            // so the attachments part starts cleanly after it. In this schema product_stock and
            // stock_movements have a text id, which rows::integer refuses, so read_replicated_head
            // returns an error for their rows; the integer ids of the other replicated tables
            // pass.
            return text;
        }
        // SQLite accepts ADD COLUMN with NOT NULL only when a non-NULL default is given, which is
        // why each new column of users declares one. A second run would stop at the first of them
        // with a duplicate column error. The REFERENCES clauses act only on connections where
        // foreign_keys is on: there, deleting a role also removes its role_permissions and
        // user_roles rows, while deleting a user keeps the audit entries and sets their user_id to
        // NULL. A role and a permission form one row at most, so turning a grant into a denial
        // means updating denied, not inserting a second row.
        case 2: return kStep2Sql;
        // This step only adds a table and its indexes and touches no existing rows. The status
        // defaults to 'sent', so whoever logs a failed attempt must write the status explicitly,
        // while created_at has no default and an insert without it is refused. entity_id may be
        // NULL and has no foreign key, so an entry outlives the record it was about. The index on
        // entity_type and entity_id serves a search by type or by both; a search by entity_id
        // alone cannot seek in it, because the type comes first.
        case 3: return kStep3Sql;
        // The order of the statements matters. DROP TABLE also removes the old
        // idx_order_items_order, so the index is created last; created before the drop, IF NOT
        // EXISTS would skip it because the name is taken, and the table would end up without it.
        // Between DROP and RENAME the rows exist only in order_items_new, so the step should
        // succeed or roll back as a whole. A fresh file runs it too, on the still empty table from
        // step 1. It must not be repeated later: the copy writes NULL into the custom columns and
        // would wipe free-form lines.
        case 4: return kStep4Sql;
        // The three columns are nullable and have no default, so SQLite changes just the table
        // definition and does not rewrite the orders. Neither updated_utc nor revision moves, so
        // existing orders do not look edited because of this step. A reader has to expect NULL:
        // rows::opt_text or rows::text_or_none gives an absent value, whereas rows::text would
        // return a Db error for each order without payment details. ADD COLUMN appends, so the
        // columns follow order_prefix, and positions read from a SELECT * stay the same for the
        // columns before them.
        case 5: return kStep5Sql;
        // The roles table comes from step 2, and the reference to it lets an invitation survive
        // its role: with foreign keys on, deleting the role sets role_id to NULL. shop_id,
        // created_by_id and accepted_by_id carry no reference, so they keep their number even when
        // the row it names is gone. There is no status column; expiry, acceptance and withdrawal
        // are separate nullable times, and whoever reads an invitation must look at all three to
        // tell whether it is still open. The UNIQUE token makes an insert with a repeated token
        // fail.
        case 6: return kStep6Sql;
        // The column has to be added before the UPDATE that fills it, and right after the ALTER
        // each card still matches the NULL condition. For a client whose orders were written by
        // users 9 and 4 and one unknown author, MIN gives 4; for a client without such orders it
        // runs over no rows and gives NULL. Orders marked deleted count as well. The UPDATE leaves
        // updated_utc and revision alone, so the cards do not look edited. Requests and grants
        // have no uniqueness rule, so one client and user may have several rows, past ones
        // included.
        case 8: return kStep8Sql;
        // The columns come first because both the UPDATE and the indexes name them. ADD COLUMN
        // gives each existing grant the source 'manual', and the UPDATE then corrects those with a
        // matching request: if user 7 holds grants for clients 3 and 4 and had a request approved
        // for client 3 alone, the first becomes 'request' and the second stays 'manual'; a pending
        // or rejected request changes nothing. This sorting happens once, so later writers must
        // set source themselves. The session tables have no foreign keys, so deleting a session
        // does not remove its participants or cards.
        case 10: return kStep10Sql;
        // The dedupe index puts the columns compared for equality first and created_at last, so a
        // question such as whether this kind was sent for this record on this channel since a
        // given time reads one short range. It is not unique: SQLite will accept a second
        // identical notice, so the lookup must come before the insert. entity_id may be NULL, and
        // an equals sign does not match NULL, so a notice without a record has to be looked up
        // with IS. Comparing created_at as text works by time only if all writers use one sortable
        // format.
        case 11: return kStep11Sql;
        // The text is the same constant that step 1 appends, so an edit to it changes both steps.
        // In a file where step 1 has already made the table, each of the three statements finds
        // its object by name and does nothing, and the rows stay as they are. For the same reason
        // a column added to the constant would reach new files but not those that already have
        // attachments; they need a further step with ALTER TABLE. The guards also make this text
        // harmless to repeat, unlike those that add columns.
        case 12: return kStep12Sql;
        // The column is added in a step of its own instead of in the CREATE TABLE of step 11,
        // because a file that has passed step 11 does not run it again. New files run both and end
        // with the same columns. Putting data into the earlier text as well would make this ALTER
        // fail on new files with a duplicate column. There is no default, so rows::text_or_none
        // gives nullopt for older rows. SQLite does not check that the text is JSON, so a reader
        // has to cope with a value that does not parse.
        case 13: return kStep13Sql;
        // name_sort_key is not built into SQLite: each connection that renames a client, or
        // inserts one without a key, must have registered it, or the write fails. The key triggers
        // write name_key alone, which no update trigger here listens to. Moving a live client from
        // shop 1 with 10 to shop 2 with 4 gives 9 and 5; marking it deleted gives 9 and inserts
        // nothing, and removing that row later does not subtract again. INSERT OR REPLACE bypasses
        // the delete trigger unless recursive_triggers is on, so it would count a replaced client
        // twice.
        case 14: return kStep14Sql;
        // An unlisted number is not reported as an error: 0, 7, 9 and 15 all get the same answer,
        // so the result alone does not tell a step without SQL from a number that does not exist.
        // Adding a step with SQL therefore takes two edits here, the constant and its case; if the
        // case is forgotten, the call still succeeds and the new text is simply not returned. The
        // upper bound of valid steps has to be kept by the caller. The literal has static storage,
        // so this view stays valid like the others.
        default: return "";  // 7 and 9 only reseed; anything else is not a step
    }
}

}  // namespace tarvik::db
