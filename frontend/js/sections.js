// The program's sections, in the order the sidebar shows them: the one list the navigation,
// the router, the title bar, the Ctrl+K palette and the rights check read. Each entry names
// its view module (views/<key>.js), its sidebar group, its icon (kit/icons.js), its Russian
// title and line on what it holds (translated under nav.view.<key> and shell.about.<key>),
// and the rights its lists need beyond signing in.

/** Sidebar groups in order: key and Russian label (translated under nav.group.<key>). */
export const GROUPS = Object.freeze([
  ['sales', 'Продажи'],
  ['base', 'База'],
  ['work', 'Работа'],
  ['catalog', 'Каталог'],
  ['team', 'Команда'],
  ['system', 'Система'],
].map(([key, label]) => Object.freeze({ key, label })));

const entry = (key, group, title, about, rights = []) =>
  Object.freeze({ key, group, icon: key, title, about, rights: Object.freeze(rights) });

export const SECTIONS = Object.freeze([
  entry('dashboard', null, 'Дашборд', 'Сводка по заказам, лидам, клиентам и выручке.'),
  entry('orders', 'sales', 'Заказы', 'Заказы покупателей: статусы, позиции, оплаты, документы и печать.', ['order:view']),
  entry('leads', 'sales', 'Лиды', 'Входящие обращения: источники, статусы, активности и перевод в заказ.', ['lead:view']),
  entry('deals', 'sales', 'Воронка', 'Лиды по статусам на доске и справочник этапов сделок.', ['lead:view']),
  entry('reports', 'sales', 'Отчёты', 'Выручка за период, динамика продаж и самые продаваемые товары.', ['report:view']),
  entry('clients', 'base', 'Клиенты', 'Карточки клиентов с контактами, историей и вложениями.'),
  entry('companies', 'base', 'Компании', 'Организации-контрагенты и их реквизиты.', ['company:view']),
  entry('contacts', 'base', 'Контакты', 'Контактные лица компаний.', ['contact:view']),
  entry('tasks', 'work', 'Задачи', 'Задачи команды со сроками, напоминаниями и отметкой о выполнении.', ['task:list']),
  entry('calendar', 'work', 'Календарь', 'Задачи и встречи на календаре по дням и неделям.', ['task:list']),
  entry('products', 'catalog', 'Товары', 'Каталог товаров и услуг с категориями и ценами.', ['product:view']),
  entry('warehouse', 'catalog', 'Склад', 'Склады, остатки, резервы и движения товаров.', ['stock:view']),
  entry('shops', 'catalog', 'Точки', 'Торговые точки организации и их настройки.'),
  entry('collab', 'team', 'Коллаборация', 'Доступ к контактам клиентов и совместные сессии.'),
  // The view lists the users with their roles and the permission catalogue.
  entry('users', 'team', 'Пользователи и роли', 'Сотрудники, роли и права доступа.', ['admin:users', 'admin:roles']),
  entry('sync', 'system', 'Синхронизация', 'Обмен данными с устройствами в локальной сети и через облако.'),
  entry('import', 'system', 'Импорт', 'Импорт и экспорт данных: CSV, журналы Excel, резервные копии.'),
  entry('email', 'system', 'Email (SMTP)', 'Настройки почты SMTP и журнал отправленных писем.', ['admin:integrations']),
  entry('customfields', 'system', 'Кастомные поля', 'Дополнительные поля для карточек клиентов, заказов и товаров.', ['admin:custom_fields']),
  entry('audit', 'system', 'Журнал аудита', 'Журнал действий пользователей.', ['admin:audit']),
  entry('settings', 'system', 'Настройки', 'Внешний вид, реквизиты, печать, профиль, резервные копии, язык и уведомления.'),
]);

const byKey = new Map(SECTIONS.map((s) => [s.key, s]));

/** The section of a view key, or null. */
export const section = (key) => byKey.get(key) ?? null;

/** Whether a key names a section. */
export const isView = (key) => typeof key === 'string' && byKey.has(key);

/** The icon of a view; an unknown one gets the folder. */
export const viewIcon = (key) => byKey.get(key)?.icon ?? 'folder';
