// Accounts and access in one place: users with their role assignments per
// trade point, and roles with the permissions each grants or denies.
import {
  listUsers, listRoles, listPermissions, listShops, listUserRoles,
  createUser, updateUser, deleteUser, setUserPassword,
  assignRole, unassignRole,
  createRole, updateRole, deleteRole, listRolePermissions, setRolePermissions,
} from '../api.js';
import {
  html, raw, text, asList, showToast, showError, openModal, closeModal, confirmDialog,
  submitForm, fieldWrap, textField, textAreaField, checkboxField, loadList, listView, mount, attrs, systemRoleTexts, accountName, keptName,
  ruCompare, onAction,
} from '../kit.js';
import { t } from '../i18n.js';


const MIN_PASSWORD = 4;
const EMAIL_PLACEHOLDER = 'ivanova@example.ru';

const charCount = (text) => [...text].length;
const trimmed = (value) => String(value ?? '').trim();
const mutedDash = html`<span class="muted">—</span>`;
const cancelText = () => t('view.users.act.cancel', 'Отмена');

function shopName(shops, id) {
  const shop = shops.find((s) => String(s.id) === String(id));
  return shop ? String(shop.name ?? '') : `#${id}`;
}

let systemRoleIds = new Set();
const shownRoleName = (name, roleId) => (systemRoleIds.has(roleId) ? systemRoleTexts(name)?.name : null) ?? text(name);
const roleLabel = (r) => (r.is_system ? systemRoleTexts(r.name, r.description)?.name : null) ?? text(r.name);
const roleAbout = (r) => (r.is_system ? systemRoleTexts(r.name, r.description)?.about : null) ?? text(r.description);
const roleName = (assignment) => (assignment.role_name ? shownRoleName(assignment.role_name, assignment.role_id) : `#${assignment.role_id}`);
const permName = (p) => t(`perm.${p.codename}`, text(p.name));
const userName = (u) => accountName(u);

export async function loadAll() {
  const [users, roles, permissions, shops] = (await Promise.all([
    listUsers(), listRoles(), listPermissions(), listShops(),
  ])).map(asList);
  const assignments = new Map();
  try {
    const lists = await Promise.all(users.map((u) => listUserRoles(u.id)));
    users.forEach((u, i) => assignments.set(u.id, asList(lists[i])));
  } catch (err) {
    showError(err);
    assignments.clear();
  }
  return { users, roles, permissions, shops, assignments };
}

export async function render(container, state = {}) {
  const refresh = () => render(container, state);
  const data = await loadList(container, { columns: 7, load: loadAll, retry: refresh });
  if (!data) return;
  systemRoleIds = new Set(data.roles.filter((r) => r.is_system).map((r) => r.id));

  const onRoles = state?.tab === 'roles';
  const root = mount(container, html`
    <div class="admin-view">
      <div class="seg" role="tablist">
        <button type="button" class="seg-btn${onRoles ? '' : ' is-active'}" role="tab" data-act="tab" data-tab="users" aria-selected="${!onRoles}">${t('view.users.tab.users', 'Пользователи')}</button>
        <button type="button" class="seg-btn${onRoles ? ' is-active' : ''}" role="tab" data-act="tab" data-tab="roles" aria-selected="${onRoles}">${t('view.users.tab.roles', 'Роли и права')}</button>
      </div>
      <div class="view-panel" data-panel="users" role="tabpanel"${attrs({ hidden: onRoles })}></div>
      <div class="view-panel" data-panel="roles" role="tabpanel"${attrs({ hidden: !onRoles })}></div>
    </div>`).firstElementChild;

  const seg = root.querySelector('.seg');
  onAction(seg, { tab: (btn) => {
    for (const b of seg.querySelectorAll('.seg-btn')) {
      const active = b === btn;
      b.classList.toggle('is-active', active);
      b.setAttribute('aria-selected', String(active));
    }
    for (const panel of root.querySelectorAll('[data-panel]')) {
      panel.hidden = panel.dataset.panel !== btn.dataset.tab;
    }
  } });

  renderUsersPanel(root.querySelector('[data-panel="users"]'), { ...data, refresh });
  renderRolesPanel(root.querySelector('[data-panel="roles"]'), { ...data, refresh });
}

// ---------- Users ----------

function renderUsersPanel(panel, { users, roles, shops, assignments, refresh }) {
  const userActions = [
    { act: 'edit', label: t('view.users.act.edit', 'Изменить') },
    { act: 'password', label: t('view.users.act.password', 'Пароль') },
    { act: 'roles', label: t('view.users.act.roles', 'Роли') },
    { act: 'delete', label: t('view.users.act.delete', 'Удалить'), tone: 'danger' },
  ];
  const none = t('view.users.none', 'Пользователи не найдены');
  listView(panel, {
    actions: html`
      <button type="button" class="btn primary" data-act="new-user">${t('view.users.add', '+ Пользователь')}</button>
      <span class="muted">${t('view.users.systemRolesHint', 'Системные роли создавать не нужно — достаточно назначить пользователям готовые.')}</span>`,
    search: {
      className: 'admin-search',
      placeholder: t('view.users.searchPlaceholder', 'Поиск по логину, имени, email…'),
      label: t('view.users.searchLabel', 'Поиск пользователей'),
    },
    count: { className: 'admin-count' },
    columns: [
      { title: t('view.users.col.login', 'Логин'), className: 'mono', cell: (u) => u.username || '—' },
      { title: t('view.users.col.name', 'Имя'), cell: (u) => userName(u) || '—' },
      { title: t('view.users.col.email', 'Email'), cell: (u) => u.email || mutedDash },
      {
        title: t('view.users.col.status', 'Статус'),
        cell: (u) => (u.is_active
          ? html`<span class="badge green">${t('view.users.active', 'Активен')}</span>`
          : html`<span class="badge red">${t('view.users.blocked', 'Заблокирован')}</span>`),
      },
      {
        title: t('view.users.col.type', 'Тип'),
        cell: (u) => (u.is_superuser
          ? html`<span class="badge amber">${t('view.users.superuser', 'Суперпользователь')}</span>`
          : html`<span class="badge gray">${t('view.users.staff', 'Сотрудник')}</span>`),
      },
      { title: t('view.users.col.roles', 'Роли'), className: 'admin-chips', cell: (u) => roleChips(assignments.get(u.id) ?? [], shops) },
    ],
    rowActions: () => userActions,
    rows: users.slice().sort((a, b) => ruCompare(a.username, b.username)),
    text: (u) => [u.username, u.full_name, userName(u), u.email],
    empty: { none, filtered: none },
    on: {
      'new-user': () => openUserForm(null, refresh),
      edit: (user) => user && openUserForm(user, refresh),
      password: (user) => user && openPasswordDialog(user, refresh),
      roles: (user) => user && openUserRolesDialog(user, roles, shops, refresh),
      delete: (user) => user && confirmUserDelete(user, refresh),
    },
  });
}

// Global assignments first; a role held only on trade points gets one chip
// that names those points in its hover text.
function roleChips(assigned, shops) {
  if (!assigned.length) return mutedDash;
  const chips = [];
  const global = new Set();
  for (const a of assigned) {
    if (a.shop_id !== null && a.shop_id !== undefined) continue;
    global.add(a.role_id);
    chips.push(html`<span class="chip">${roleName(a)}</span>`);
  }
  const perShop = new Map();
  for (const a of assigned) {
    if (a.shop_id === null || a.shop_id === undefined || global.has(a.role_id)) continue;
    if (!perShop.has(a.role_id)) perShop.set(a.role_id, { name: roleName(a), shops: [] });
    perShop.get(a.role_id).shops.push(shopName(shops, a.shop_id));
  }
  for (const { name, shops: names } of perShop.values()) {
    const hover = t('view.users.onlyShops', 'только на точках: {shops}', { shops: names.join(', ') });
    chips.push(html`<span class="chip" title="${hover}">${name} <span class="muted">${t('view.users.shopMark', '· точка')}</span></span>`);
  }
  return html`<span class="chips">${chips}</span>`;
}

const formActions = (submitText) => html`
  <div class="form-actions">
    <button type="button" class="btn" data-act="close">${cancelText()}</button>
    <button type="submit" class="btn primary">${submitText}</button>
  </div>`;

// Opens a modal holding one form; returns the form with its cancel button bound.
function openFormModal({ title, body, wide = false, cls = '' }) {
  const dialog = openModal({ title, body: html`<form class="${['admin-form', cls]}">${body}</form>`, wide });
  const form = dialog.querySelector('form');
  onAction(form, { close: () => closeModal() });
  return form;
}

function onSubmit(form, handler) {
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    submitForm(form, handler);
  });
}

const passwordInput = (name, placeholder = '') =>
  html`<input type="password" id="f-${name}" name="${name}" autocomplete="new-password" required ${attrs({ placeholder: placeholder || null })} />`;
const minPassword = () => t('view.users.passwordMin', 'минимум 4 символа');

function openUserForm(user, refresh) {
  const isNew = !user;
  const u = user ?? { username: '', full_name: '', email: '', is_active: true, is_superuser: false };
  const body = html`
    ${raw(textField({ name: 'username', label: t('view.users.col.login', 'Логин'), value: u.username, placeholder: t('view.users.loginPlaceholder', 'напр. manager'), required: true }))}
    ${raw(textField({ name: 'full_name', label: t('view.users.col.name', 'Имя'), value: isNew ? '' : accountName(u), placeholder: t('view.users.namePlaceholder', 'Имя и фамилия сотрудника') }))}
    ${raw(fieldWrap(t('view.users.col.email', 'Email'), html`<input type="email" id="f-email" name="email" value="${text(u.email)}" placeholder="${EMAIL_PLACEHOLDER}" />`))}
    ${isNew ? raw(fieldWrap(t('view.users.password', 'Пароль'), passwordInput('password', minPassword()), { required: true })) : ''}
    ${raw(checkboxField({ name: 'is_active', label: t('view.users.isActive', 'Активен (может входить в систему)'), checked: !!u.is_active }))}
    ${raw(checkboxField({ name: 'is_superuser', label: t('view.users.isSuperuser', 'Суперпользователь (полный доступ без ролей)'), checked: !!u.is_superuser }))}
    <p class="hint muted">${isNew
    ? t('view.users.passwordOnCreate', 'Пароль задаётся при создании, позже его можно сменить.')
    : t('view.users.passwordSeparately', 'Смена пароля выполняется отдельно — кнопка «Пароль».')}</p>
    ${formActions(isNew ? t('view.users.act.create', 'Создать') : t('view.users.act.save', 'Сохранить'))}`;
  const form = openFormModal({
    title: isNew ? t('view.users.newTitle', 'Новый пользователь') : t('view.users.editTitle', 'Пользователь — {name}', { name: text(u.username) }),
    body,
  });
  form.querySelector('[name="username"]')?.focus();

  onSubmit(form, async (values) => {
    const username = trimmed(values.username);
    if (!username) throw new Error(t('view.users.needLogin', 'Укажите логин пользователя'));
    const input = {
      username,
      // The first account's built-in name, shown translated and left as it was, stays built in.
      full_name: isNew ? trimmed(values.full_name) : trimmed(keptName(values.full_name, accountName(u), u.full_name)),
      email: trimmed(values.email),
      password: isNew ? String(values.password ?? '') : '',
      is_active: !!values.is_active,
      is_superuser: !!values.is_superuser,
    };
    if (isNew) {
      const typed = input.password.trim();
      if (!typed) throw new Error(t('view.users.needPassword', 'Укажите пароль'));
      if (charCount(typed) < MIN_PASSWORD) throw new Error(t('view.users.passwordShort', 'Пароль должен быть не короче 4 символов'));
      await createUser(input);
      showToast(t('view.users.created', 'Пользователь создан'), 'success');
    } else {
      await updateUser(user.id, input);
      showToast(t('view.users.updated', 'Пользователь обновлён'), 'success');
    }
    closeModal();
    refresh();
  });
}

function openPasswordDialog(user, refresh) {
  const [before, after] = t('view.users.newPasswordFor', 'Новый пароль для пользователя {name}.').split('{name}');
  const body = html`
    <p class="hint">${before}<b>${text(user.username)}</b>${after ?? ''}</p>
    ${raw(fieldWrap(t('view.users.password', 'Пароль'), passwordInput('password', minPassword()), { required: true }))}
    ${raw(fieldWrap(t('view.users.passwordAgain', 'Повтор пароля'), passwordInput('password2'), { required: true }))}
    ${formActions(t('view.users.savePassword', 'Сохранить пароль'))}`;
  const form = openFormModal({ title: t('view.users.passwordTitle', 'Смена пароля — {name}', { name: text(user.username) }), body });
  form.querySelector('[name="password"]').focus();

  onSubmit(form, async (values) => {
    const password = String(values.password ?? '');
    if (charCount(password) < MIN_PASSWORD) throw new Error(t('view.users.passwordShort', 'Пароль должен быть не короче 4 символов'));
    if (password !== String(values.password2 ?? '')) throw new Error(t('view.users.passwordMismatch', 'Пароли не совпадают'));
    await setUserPassword(user.id, password);
    showToast(t('view.users.passwordUpdated', 'Пароль обновлён'), 'success');
    closeModal();
    refresh();
  });
}

function confirmUserDelete(user, refresh) {
  confirmDialog({
    title: t('view.users.deleteTitle', 'Удаление пользователя'),
    text: t('view.users.deleteText', 'Удалить пользователя «{name}»? Назначенные роли будут сняты, действие необратимо.', { name: text(user.username) }),
    confirmText: t('view.users.act.delete', 'Удалить'),
    cancelText: cancelText(),
    onConfirm: async () => {
      await deleteUser(user.id);
      showToast(t('view.users.deleted', 'Пользователь удалён'), 'success');
      refresh();
    },
  });
}

function openUserRolesDialog(user, roles, shops, refresh) {
  const roleOptions = roles.map((r) => html`<option value="${r.id}">${roleLabel(r) || `#${r.id}`}</option>`);
  const shopOptions = shops.map((s) => html`<option value="${s.id}">${s.name}</option>`);
  const body = html`
    <div class="section-title">${t('view.users.assigned', 'Назначенные роли')}</div>
    <div class="chips role-assignments"><span class="muted">${t('view.users.loading', 'Загрузка…')}</span></div>
    <div class="section-title">${t('view.users.addRole', 'Добавить роль')}</div>
    <div class="assign-row">
      <select name="role_id" aria-label="${t('view.users.role', 'Роль')}"><option value="">${t('view.users.pickRole', '— выберите роль —')}</option>${roleOptions}</select>
      <select name="shop_id" aria-label="${t('view.users.shop', 'Торговая точка')}"><option value="">${t('view.users.everywhere', 'Везде (глобально)')}</option>${shopOptions}</select>
      <button type="submit" class="btn primary">${t('view.users.assign', 'Назначить')}</button>
    </div>
    <p class="hint muted">${t('view.users.assignHint', 'Роль без торговой точки — глобальная (действует на все точки). Роль, назначенная на точку, применяется только там.')}</p>`;
  const form = openFormModal({
    title: t('view.users.rolesTitle', 'Роли — {name}', { name: userName(user) || text(user.username) }), body, wide: true, cls: 'user-roles-form',
  });
  const list = form.querySelector('.role-assignments');
  const roleSelect = form.querySelector('[name="role_id"]');
  const shopSelect = form.querySelector('[name="shop_id"]');
  roleSelect.focus();

  const fillList = async () => {
    let items;
    try {
      items = await listUserRoles(user.id);
    } catch {
      mount(list, html`<div class="empty">${t('view.users.rolesLoadError', 'Ошибка загрузки ролей')}</div>`);
      return;
    }
    items = asList(items);
    const unassign = t('view.users.unassign', 'Снять роль');
    mount(list, items.length
      ? html`${items.map((a) => {
        const hasShop = a.shop_id !== null && a.shop_id !== undefined;
        const label = roleName(a) + (hasShop ? ` · ${shopName(shops, a.shop_id)}` : '');
        return html`<span class="chip" data-role="${a.role_id}" data-shop="${hasShop ? a.shop_id : ''}">${label}<button type="button" class="chip-x" data-act="unassign" title="${unassign}" aria-label="${unassign}">×</button></span>`;
      })}`
      : html`<span class="muted">${t('view.users.noRoles', 'Роли не назначены')}</span>`);
  };

  onAction(list, { unassign: async (button) => {
    const chip = button.closest('.chip');
    const shopId = chip.dataset.shop === '' ? null : Number(chip.dataset.shop);
    try {
      await unassignRole(user.id, Number(chip.dataset.role), shopId);
    } catch (err) {
      showError(err);
      return;
    }
    showToast(t('view.users.unassigned', 'Роль снята'), 'success');
    fillList();
    refresh();
  } });

  onSubmit(form, async () => {
    const roleId = Number(roleSelect.value);
    if (!roleId) throw new Error(t('view.users.pickRoleError', 'Выберите роль'));
    const shopId = shopSelect.value === '' ? null : Number(shopSelect.value);
    await assignRole(user.id, roleId, shopId);
    showToast(t('view.users.assignedToast', 'Роль назначена'), 'success');
    roleSelect.selectedIndex = 0;
    shopSelect.selectedIndex = 0;
    fillList();
    refresh();
  });

  fillList();
}

// ---------- Roles ----------

function renderRolesPanel(panel, { roles, permissions, refresh }) {
  const perms = { act: 'perms', label: t('view.users.act.perms', 'Права'), tone: 'primary', title: t('view.users.act.permsTitle', 'Какие права даёт роль') };
  const edit = { act: 'edit', label: t('view.users.act.edit', 'Изменить') };
  const drop = { act: 'delete', label: t('view.users.act.delete', 'Удалить'), tone: 'danger' };
  const none = t('view.users.roles.none', 'Роли не найдены');
  listView(panel, {
    actions: html`
      <button type="button" class="btn primary" data-act="new-role">${t('view.users.roles.add', '+ Роль')}</button>
      <span class="muted">${t('view.users.roles.systemHint', 'Системные роли («Администратор», «Старший», «Продажи») удалять нельзя.')}</span>`,
    search: {
      className: 'admin-search',
      placeholder: t('view.users.roles.searchPlaceholder', 'Поиск по названию, описанию…'),
      label: t('view.users.roles.searchLabel', 'Поиск ролей'),
    },
    count: { className: 'admin-count' },
    columns: [
      { title: t('view.users.role', 'Роль'), cell: (r) => html`<strong>${roleLabel(r) || '—'}</strong>` },
      { title: t('view.users.roles.description', 'Описание'), cell: (r) => roleAbout(r) || mutedDash },
      { title: t('view.users.roles.count', 'Прав'), className: 'num', headClass: 'num', cell: (r) => r.permission_count ?? '—' },
      {
        title: t('view.users.col.type', 'Тип'),
        cell: (r) => (r.is_system
          ? html`<span class="badge gray">${t('view.users.roles.system', 'Системная')}</span>`
          : html`<span class="badge green">${t('view.users.roles.own', 'Своя')}</span>`),
      },
    ],
    rowActions: (r) => [perms, edit, r.is_system ? null : drop],
    rows: roles.slice().sort((a, b) => (Number(!!b.is_system) - Number(!!a.is_system)) || ruCompare(a.name, b.name)),
    text: (r) => [r.name, r.description, roleLabel(r), roleAbout(r)],
    empty: { none, filtered: none },
    on: {
      'new-role': () => openRoleForm(null, refresh),
      perms: (role) => role && openRolePermissionsDialog(role, permissions, refresh),
      edit: (role) => role && openRoleForm(role, refresh),
      delete: (role) => role && confirmRoleDelete(role, refresh),
    },
  });
}

function openRoleForm(role, refresh) {
  const isNew = !role;
  const body = html`
    ${raw(textField({ name: 'name', label: t('view.users.roles.name', 'Название'), value: role?.name ?? '', placeholder: t('view.users.roles.namePlaceholder', 'напр. Старший менеджер'), required: true }))}
    ${raw(textAreaField({ name: 'description', label: t('view.users.roles.description', 'Описание'), value: role?.description ?? '', rows: 3 }))}
    ${formActions(isNew ? t('view.users.act.create', 'Создать') : t('view.users.act.save', 'Сохранить'))}`;
  const form = openFormModal({
    title: isNew ? t('view.users.roles.newTitle', 'Новая роль') : t('view.users.roles.editTitle', 'Роль — {name}', { name: roleLabel(role) }),
    body,
  });
  form.querySelector('[name="name"]')?.focus();

  onSubmit(form, async (values) => {
    const name = trimmed(values.name);
    if (!name) throw new Error(t('view.users.roles.needName', 'Укажите название роли'));
    const input = { name, description: trimmed(values.description) };
    if (isNew) {
      await createRole(input);
      showToast(t('view.users.roles.created', 'Роль создана'), 'success');
    } else {
      await updateRole(role.id, input);
      showToast(t('view.users.roles.updated', 'Роль обновлена'), 'success');
    }
    closeModal();
    refresh();
  });
}

function confirmRoleDelete(role, refresh) {
  confirmDialog({
    title: t('view.users.roles.deleteTitle', 'Удаление роли'),
    text: t('view.users.roles.deleteText', 'Удалить роль «{name}»? Она будет снята у всех пользователей.', { name: roleLabel(role) }),
    confirmText: t('view.users.act.delete', 'Удалить'),
    cancelText: cancelText(),
    onConfirm: async () => {
      await deleteRole(role.id);
      showToast(t('view.users.roles.deleted', 'Роль удалена'), 'success');
      refresh();
    },
  });
}

async function openRolePermissionsDialog(role, permissions, refresh) {
  let current;
  try {
    current = await listRolePermissions(role.id);
  } catch (err) {
    showError(err);
    return;
  }
  const denied = new Map((Array.isArray(current) ? current : []).map((p) => [p.codename, !!p.denied]));

  const grantTip = t('view.users.perms.grantTitle', 'Разрешить доступ');
  const grant = t('view.users.perms.grant', 'Разрешить');
  const denyTip = t('view.users.perms.denyTitle', 'Явно запретить (перекрывает другие роли)');
  const deny = t('view.users.perms.deny', 'Запретить');
  const rows = permissions.map((p) => {
    const state = denied.get(p.codename);
    return html`<div class="perm-row" data-codename="${p.codename}">
      <div class="perm-info">
        <div class="perm-name" title="${p.description || permName(p)}">${permName(p)}</div>
        <div class="perm-code mono">${p.codename}</div>
      </div>
      <label class="perm-toggle perm-grant" title="${grantTip}"><input type="checkbox" data-kind="grant"${attrs({ checked: state === false })} /><span>${grant}</span></label>
      <label class="perm-toggle perm-deny" title="${denyTip}"><input type="checkbox" data-kind="deny"${attrs({ checked: state === true })} /><span>${deny}</span></label>
    </div>`;
  });
  const body = html`
    <div class="perm-grid">${rows}</div>
    <p class="hint muted">${t('view.users.perms.hint', 'Право не отмечено — недоступно. «Запретить» перекрывает доступ, выданный другими ролями.')}</p>
    ${formActions(t('view.users.act.save', 'Сохранить'))}`;
  const form = openFormModal({ title: t('view.users.perms.title', 'Права роли — {name}', { name: roleLabel(role) }), body, wide: true, cls: 'perm-form' });

  // Grant and deny exclude each other; clearing one leaves the codename unset.
  form.addEventListener('change', (e) => {
    const box = e.target;
    if (!box.matches?.('input[data-kind]') || !box.checked) return;
    const other = box.closest('.perm-row').querySelector(`input[data-kind="${box.dataset.kind === 'grant' ? 'deny' : 'grant'}"]`);
    other.checked = false;
  });

  onSubmit(form, async () => {
    const list = [];
    for (const row of form.querySelectorAll('.perm-row')) {
      const codename = row.dataset.codename;
      if (row.querySelector('[data-kind="grant"]').checked) list.push({ codename, denied: false });
      else if (row.querySelector('[data-kind="deny"]').checked) list.push({ codename, denied: true });
    }
    await setRolePermissions(role.id, list);
    showToast(t('view.users.perms.saved', 'Права роли «{name}» сохранены', { name: roleLabel(role) }), 'success');
    closeModal();
    refresh();
  });
}
