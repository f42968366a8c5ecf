// One view at a time in the view container. Each switch renders into a fresh
// container, so a slow render of an earlier switch never shows.
import { translate } from './i18n.js';
import { emptyState, errorText, renderIcon, showToast, viewIcon } from './kit.js';
import { profileViewLabel } from './profile-state.js';

/** View key -> the view's Russian title and one line on what it holds. */
export const VIEWS = Object.freeze({
  dashboard: { title: 'Дашборд', about: 'Сводка по заказам, лидам, клиентам и выручке.' },
  clients: { title: 'Клиенты', about: 'Карточки клиентов с контактами, историей и вложениями.' },
  companies: { title: 'Компании', about: 'Организации-контрагенты и их реквизиты.' },
  contacts: { title: 'Контакты', about: 'Контактные лица компаний.' },
  leads: { title: 'Лиды', about: 'Входящие обращения: источники, статусы, активности и перевод в заказ.' },
  orders: { title: 'Заказы', about: 'Заказы покупателей: статусы, позиции, оплаты, документы и печать.' },
  products: { title: 'Товары', about: 'Каталог товаров и услуг с категориями и ценами.' },
  shops: { title: 'Торговые точки', about: 'Торговые точки организации и их настройки.' },
  sync: { title: 'Синхронизация', about: 'Обмен данными с устройствами в локальной сети и через облако.' },
  import: { title: 'Импорт', about: 'Импорт и экспорт данных: CSV, журналы Excel, резервные копии.' },
  email: { title: 'Email (SMTP)', about: 'Настройки почты SMTP и журнал отправленных писем.' },
  tasks: { title: 'Задачи', about: 'Задачи команды со сроками, напоминаниями и отметкой о выполнении.' },
  calendar: { title: 'Календарь', about: 'Задачи и встречи на календаре по дням и неделям.' },
  warehouse: { title: 'Склад', about: 'Склады, остатки, резервы и движения товаров.' },
  deals: { title: 'Воронка продаж', about: 'Лиды по статусам на доске и справочник этапов сделок.' },
  reports: { title: 'Отчёты', about: 'Выручка за период, динамика продаж и самые продаваемые товары.' },
  users: { title: 'Пользователи и роли', about: 'Сотрудники, роли и права доступа.' },
  collab: { title: 'Коллаборация', about: 'Доступ к контактам клиентов и совместные сессии.' },
  customfields: { title: 'Кастомные поля', about: 'Дополнительные поля для карточек клиентов, заказов и товаров.' },
  audit: { title: 'Журнал аудита', about: 'Журнал действий пользователей.' },
  settings: {
    title: 'Настройки',
    about: 'Внешний вид, реквизиты, печать, профиль, резервные копии, язык и уведомления.',
  },
});

export const isView = (key) => typeof key === 'string' && Object.prototype.hasOwnProperty.call(VIEWS, key);

let currentView = 'dashboard';
let switchSeq = 0;
let redrawSeq = -1;
const modules = new Map(); // key -> Promise<{ module } | { missing: true } | { error }>

export const currentViewKey = () => currentView;

/** Whether the render under way draws the shown view again rather than opening it afresh. */
export const isRedraw = () => redrawSeq === switchSeq;

/** The title of a view as the title bar shows it. */
export function viewTitle(key, moduleTitle) {
  return profileViewLabel(key) ?? translate(`nav.view.${key}`, null, moduleTitle ?? VIEWS[key]?.title ?? key);
}

// An unknown asset path is answered with the page frame, so a view module that
// is not part of this build is recognised by its content type before import().
export async function moduleAvailable(url) {
  if (typeof globalThis.fetch !== 'function') return true;
  try {
    const response = await fetch(url, { credentials: 'same-origin' });
    if (!response.ok) return false;
    return /javascript|ecmascript/i.test(response.headers.get('content-type') ?? '');
  } catch {
    return true;
  }
}

export function loadViewModule(key) {
  if (modules.has(key)) return modules.get(key);
  const pending = (async () => {
    const url = new URL(`./views/${key}.js`, import.meta.url).href;
    if (!(await moduleAvailable(url))) return { missing: true };
    try {
      const module = await import(url);
      if (typeof module.render !== 'function') return { error: 'модуль раздела не содержит render' };
      return { module };
    } catch (err) {
      return { error: err };
    }
  })();
  modules.set(key, pending);
  return pending;
}

function renderPlaceholder(container, key, error) {
  const title = viewTitle(key);
  container.innerHTML =
    '<div class="view-placeholder">' +
    emptyState({
      icon: renderIcon(viewIcon(key), { size: 40, stroke: 1.4 }),
      title,
      description: 'Раздел появится в следующей версии',
      tone: 'brand',
    }) +
    '</div>';
  const block = container.querySelector('.empty-state');
  const about = globalThis.document.createElement('div');
  about.className = 'empty-state__note';
  about.textContent = VIEWS[key]?.about ?? '';
  block?.appendChild(about);
  if (error !== undefined) {
    const detail = globalThis.document.createElement('div');
    detail.className = 'empty-state__error';
    detail.textContent = errorText(error instanceof Error ? error.message : error);
    block?.appendChild(detail);
  }
}

function markActive(key) {
  for (const item of globalThis.document.querySelectorAll('#nav .nav-item')) {
    item.classList.toggle('is-active', item.dataset.view === key);
  }
}

function freshContainer() {
  const old = globalThis.document.getElementById('view');
  const fresh = old.cloneNode(false);
  old.replaceWith(fresh);
  return fresh;
}

/** Shows a view; completes once it has rendered and fails when its render fails. */
export async function navigate(view, { redraw = false } = {}) {
  if (!isView(view)) return;
  const seq = ++switchSeq;
  if (redraw) redrawSeq = seq;
  currentView = view;
  markActive(view);
  const titleEl = globalThis.document.getElementById('view-title');
  if (titleEl) titleEl.textContent = viewTitle(view);
  const container = freshContainer();

  const loaded = await loadViewModule(view);
  if (loaded.module) {
    if (titleEl && seq === switchSeq && loaded.module.title) titleEl.textContent = viewTitle(view, loaded.module.title);
    await loaded.module.render(container);
  } else {
    renderPlaceholder(container, view, loaded.error);
  }
  if (seq === switchSeq) globalThis.document.body.dataset.view = view;
}

/** Draws the current view again; a failure goes to an error toast. */
export async function refreshCurrentView() {
  try {
    await navigate(currentView, { redraw: true });
  } catch (err) {
    showToast(errorText(err), 'error');
  }
}

