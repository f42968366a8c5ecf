// Accounts and access in one place: users with their role assignments per
// trade point, and roles with the permissions each grants or denies.
import {
  listUsers, listRoles, listPermissions, listShops, listUserRoles,
  createUser, updateUser, deleteUser, setUserPassword,
  assignRole, unassignRole,
  createRole, updateRole, deleteRole, listRolePermissions, setRolePermissions,
} from '../api.js';
import {
  html, escapeHtml, isUnavailableError, showToast, showError, openModal, closeModal, confirmDialog,
  submitForm, fieldWrap, textField, textAreaField, checkboxField, loadList, listView, mount, attrs,
} from '../kit.js';


const MIN_PASSWORD = 4;
const EMAIL_PLACEHOLDER = 'ivanova@example.ru';

const charCount = (text) => [...text].length;
const trimmed = (value) => String(value ?? '').trim();
const mutedDash = html`<span class="muted">—</span>`;
const ruCompare = (a, b) => String(a ?? '').localeCompare(String(b ?? ''), 'ru');
const asList = (v) => (Array.isArray(v) ? v : []);

function shopName(shops, id) {
  const shop = shops.find((s) => String(s.id) === String(id));
  return shop ? String(shop.name ?? '') : `#${id}`;
}

const roleName = (assignment) => assignment.role_name || `#${assignment.role_id}`;

// A build without the catalogue answers that the list is missing: no trade points, not a
// failure. Any other refusal fails the drawing like the other lists do.
const shopsOrNone = () => listShops().catch((err) => {
  if (isUnavailableError(err)) return [];
  throw err;
});

export async function loadAll() {
  const [users, roles, permissions, shops] = (await Promise.all([
    listUsers(), listRoles(), listPermissions(), shopsOrNone(),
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

  const onRoles = state?.tab === 'roles';
  const root = mount(container, html`
    <div class="admin-view">
      <div class="seg" role="tablist">
        <button type="button" class="seg-btn${onRoles ? '' : ' is-active'}" role="tab" data-tab="users" aria-selected="${!onRoles}">Пользователи</button>
        <button type="button" class="seg-btn${onRoles ? ' is-active' : ''}" role="tab" data-tab="roles" aria-selected="${onRoles}">Роли и права</button>
      </div>
      <div class="view-panel" data-panel="users" role="tabpanel"${attrs({ hidden: onRoles })}></div>
      <div class="view-panel" data-panel="roles" role="tabpanel"${attrs({ hidden: !onRoles })}></div>
    </div>`).firstElementChild;

  const seg = root.querySelector('.seg');
  seg.addEventListener('click', (e) => {
    const btn = e.target.closest('.seg-btn');
    if (!btn) return;
    for (const b of seg.querySelectorAll('.seg-btn')) {
      const active = b === btn;
      b.classList.toggle('is-active', active);
      b.setAttribute('aria-selected', String(active));
    }
    for (const panel of root.querySelectorAll('[data-panel]')) {
      panel.hidden = panel.dataset.panel !== btn.dataset.tab;
    }
  });

  renderUsersPanel(root.querySelector('[data-panel="users"]'), { ...data, refresh });
  renderRolesPanel(root.querySelector('[data-panel="roles"]'), { ...data, refresh });
}

// ---------- Users ----------

const USER_ACTIONS = [
  { act: 'edit', label: 'Изменить' },
  { act: 'password', label: 'Пароль' },
  { act: 'roles', label: 'Роли' },
  { act: 'delete', label: 'Удалить', tone: 'danger' },
];

function renderUsersPanel(panel, { users, roles, shops, assignments, refresh }) {
  listView(panel, {
    actions: html`
      <button type="button" class="btn primary" data-act="new-user">+ Пользователь</button>
      <span class="muted">Системные роли создавать не нужно — достаточно назначить пользователям готовые.</span>`,
    search: { className: 'admin-search', placeholder: 'Поиск по логину, имени, email…', label: 'Поиск пользователей' },
    count: { className: 'admin-count' },
    columns: [
      { title: 'Логин', className: 'mono', cell: (u) => u.username || '—' },
      { title: 'Имя', cell: (u) => u.full_name || '—' },
      { title: 'Email', cell: (u) => u.email || mutedDash },
      {
        title: 'Статус',
        cell: (u) => (u.is_active
          ? html`<span class="badge green">Активен</span>`
          : html`<span class="badge red">Заблокирован</span>`),
      },
      {
        title: 'Тип',
        cell: (u) => (u.is_superuser
          ? html`<span class="badge amber">Суперпользователь</span>`
          : html`<span class="badge gray">Сотрудник</span>`),
      },
      { title: 'Роли', className: 'admin-chips', cell: (u) => roleChips(assignments.get(u.id) ?? [], shops) },
    ],
    rowActions: () => USER_ACTIONS,
    rows: users.slice().sort((a, b) => ruCompare(a.username, b.username)),
    text: (u) => [u.username, u.full_name, u.email],
    empty: { none: 'Пользователи не найдены', filtered: 'Пользователи не найдены' },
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
    const hover = `только на точках: ${names.join(', ')}`;
    chips.push(html`<span class="chip" title="${hover}">${name} <span class="muted">· точка</span></span>`);
  }
  return html`<span class="chips">${chips}</span>`;
}

const formActions = (submitText) => `
  <div class="form-actions">
    <button type="button" class="btn" data-close>Отмена</button>
    <button type="submit" class="btn primary">${escapeHtml(submitText)}</button>
  </div>`;

// Opens a modal holding one form; returns the form with its cancel button bound.
function openFormModal({ title, html, wide = false, cls = '' }) {
  const dialog = openModal({ title, body: `<form class="admin-form ${cls}">${html}</form>`, wide });
  const form = dialog.querySelector('form');
  for (const btn of form.querySelectorAll('[data-close]')) btn.addEventListener('click', () => closeModal());
  return form;
}

function onSubmit(form, handler) {
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    submitForm(form, handler);
  });
}

const passwordInput = (name, placeholder = '') =>
  `<input type="password" id="f-${name}" name="${name}" autocomplete="new-password" required${
    placeholder ? ` placeholder="${escapeHtml(placeholder)}"` : ''} />`;

function openUserForm(user, refresh) {
  const isNew = !user;
  const u = user ?? { username: '', full_name: '', email: '', is_active: true, is_superuser: false };
  const html = [
    textField({ name: 'username', label: 'Логин', value: u.username, placeholder: 'напр. manager', required: true }),
    textField({ name: 'full_name', label: 'Имя', value: u.full_name, placeholder: 'Имя и фамилия сотрудника' }),
    fieldWrap('Email', `<input type="email" id="f-email" name="email" value="${escapeHtml(u.email ?? '')}" placeholder="${EMAIL_PLACEHOLDER}" />`),
    isNew ? fieldWrap('Пароль', passwordInput('password', 'минимум 4 символа'), { required: true }) : '',
    checkboxField({ name: 'is_active', label: 'Активен (может входить в систему)', checked: !!u.is_active }),
    checkboxField({ name: 'is_superuser', label: 'Суперпользователь (полный доступ без ролей)', checked: !!u.is_superuser }),
    `<p class="hint muted">${isNew
      ? 'Пароль задаётся при создании, позже его можно сменить.'
      : 'Смена пароля выполняется отдельно — кнопка «Пароль».'}</p>`,
    formActions(isNew ? 'Создать' : 'Сохранить'),
  ].join('');
  const form = openFormModal({ title: isNew ? 'Новый пользователь' : `Пользователь — ${u.username}`, html });
  form.querySelector('[name="username"]')?.focus();

  onSubmit(form, async (values) => {
    const username = trimmed(values.username);
    if (!username) throw new Error('Укажите логин пользователя');
    const input = {
      username,
      full_name: trimmed(values.full_name),
      email: trimmed(values.email),
      password: isNew ? String(values.password ?? '') : '',
      is_active: !!values.is_active,
      is_superuser: !!values.is_superuser,
    };
    if (isNew) {
      const typed = input.password.trim();
      if (!typed) throw new Error('Укажите пароль');
      if (charCount(typed) < MIN_PASSWORD) throw new Error('Пароль должен быть не короче 4 символов');
      await createUser(input);
      showToast('Пользователь создан', 'success');
    } else {
      await updateUser(user.id, input);
      showToast('Пользователь обновлён', 'success');
    }
    closeModal();
    refresh();
  });
}

function openPasswordDialog(user, refresh) {
  const html = `
    <p class="hint">Новый пароль для пользователя <b>${escapeHtml(user.username)}</b>.</p>
    ${fieldWrap('Пароль', passwordInput('password', 'минимум 4 символа'), { required: true })}
    ${fieldWrap('Повтор пароля', passwordInput('password2'), { required: true })}
    ${formActions('Сохранить пароль')}`;
  const form = openFormModal({ title: `Смена пароля — ${user.username}`, html });
  form.querySelector('[name="password"]').focus();

  onSubmit(form, async (values) => {
    const password = String(values.password ?? '');
    if (charCount(password) < MIN_PASSWORD) throw new Error('Пароль должен быть не короче 4 символов');
    if (password !== String(values.password2 ?? '')) throw new Error('Пароли не совпадают');
    await setUserPassword(user.id, password);
    showToast('Пароль обновлён', 'success');
    closeModal();
    refresh();
  });
}

function confirmUserDelete(user, refresh) {
  confirmDialog({
    title: 'Удаление пользователя',
    text: `Удалить пользователя «${user.username}»? Назначенные роли будут сняты, действие необратимо.`,
    confirmText: 'Удалить',
    onConfirm: async () => {
      await deleteUser(user.id);
      showToast('Пользователь удалён', 'success');
      refresh();
    },
  });
}

function openUserRolesDialog(user, roles, shops, refresh) {
  const roleOptions = roles
    .map((r) => `<option value="${escapeHtml(r.id)}">${escapeHtml(r.name || `#${r.id}`)}</option>`).join('');
  const shopOptions = shops
    .map((s) => `<option value="${escapeHtml(s.id)}">${escapeHtml(s.name)}</option>`).join('');
  const html = `
    <div class="section-title">Назначенные роли</div>
    <div class="chips role-assignments"><span class="muted">Загрузка…</span></div>
    <div class="section-title">Добавить роль</div>
    <div class="assign-row">
      <select name="role_id" aria-label="Роль"><option value="">— выберите роль —</option>${roleOptions}</select>
      <select name="shop_id" aria-label="Торговая точка"><option value="">Везде (глобально)</option>${shopOptions}</select>
      <button type="submit" class="btn primary">Назначить</button>
    </div>
    <p class="hint muted">Роль без торговой точки — глобальная (действует на все точки). Роль, назначенная на точку, применяется только там.</p>`;
  const form = openFormModal({ title: `Роли — ${user.full_name || user.username}`, html, wide: true, cls: 'user-roles-form' });
  const list = form.querySelector('.role-assignments');
  const roleSelect = form.querySelector('[name="role_id"]');
  const shopSelect = form.querySelector('[name="shop_id"]');
  roleSelect.focus();

  const fillList = async () => {
    let items;
    try {
      items = await listUserRoles(user.id);
    } catch {
      list.innerHTML = '<div class="empty">Ошибка загрузки ролей</div>';
      return;
    }
    items = Array.isArray(items) ? items : [];
    list.innerHTML = items.length
      ? items.map((a) => {
        const hasShop = a.shop_id !== null && a.shop_id !== undefined;
        const label = roleName(a) + (hasShop ? ` · ${shopName(shops, a.shop_id)}` : '');
        return `<span class="chip" data-role="${escapeHtml(a.role_id)}" data-shop="${hasShop ? escapeHtml(a.shop_id) : ''}">${escapeHtml(label)}<button type="button" class="chip-x" title="Снять роль" aria-label="Снять роль">×</button></span>`;
      }).join('')
      : '<span class="muted">Роли не назначены</span>';
  };

  list.addEventListener('click', async (e) => {
    const chip = e.target.closest('.chip-x')?.closest('.chip');
    if (!chip) return;
    const shopId = chip.dataset.shop === '' ? null : Number(chip.dataset.shop);
    try {
      await unassignRole(user.id, Number(chip.dataset.role), shopId);
    } catch (err) {
      showError(err);
      return;
    }
    showToast('Роль снята', 'success');
    fillList();
    refresh();
  });

  onSubmit(form, async () => {
    const roleId = Number(roleSelect.value);
    if (!roleId) throw new Error('Выберите роль');
    const shopId = shopSelect.value === '' ? null : Number(shopSelect.value);
    await assignRole(user.id, roleId, shopId);
    showToast('Роль назначена', 'success');
    roleSelect.selectedIndex = 0;
    shopSelect.selectedIndex = 0;
    fillList();
    refresh();
  });

  fillList();
}

// ---------- Roles ----------

function renderRolesPanel(panel, { roles, permissions, refresh }) {
  listView(panel, {
    actions: html`
      <button type="button" class="btn primary" data-act="new-role">+ Роль</button>
      <span class="muted">Системные роли («Администратор», «Старший», «Продажи») удалять нельзя.</span>`,
    search: { className: 'admin-search', placeholder: 'Поиск по названию, описанию…', label: 'Поиск ролей' },
    count: { className: 'admin-count' },
    columns: [
      { title: 'Роль', cell: (r) => html`<strong>${r.name || '—'}</strong>` },
      { title: 'Описание', cell: (r) => r.description || mutedDash },
      { title: 'Прав', className: 'num', headClass: 'num', cell: (r) => r.permission_count ?? '—' },
      {
        title: 'Тип',
        cell: (r) => (r.is_system ? html`<span class="badge gray">Системная</span>` : html`<span class="badge green">Своя</span>`),
      },
    ],
    rowActions: (r) => [
      { act: 'perms', label: 'Права', tone: 'primary', title: 'Какие права даёт роль' },
      { act: 'edit', label: 'Изменить' },
      r.is_system ? null : { act: 'delete', label: 'Удалить', tone: 'danger' },
    ],
    rows: roles.slice().sort((a, b) => (Number(!!b.is_system) - Number(!!a.is_system)) || ruCompare(a.name, b.name)),
    text: (r) => [r.name, r.description],
    empty: { none: 'Роли не найдены', filtered: 'Роли не найдены' },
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
  const html = [
    textField({ name: 'name', label: 'Название', value: role?.name ?? '', placeholder: 'напр. Старший менеджер', required: true }),
    textAreaField({ name: 'description', label: 'Описание', value: role?.description ?? '', rows: 3 }),
    formActions(isNew ? 'Создать' : 'Сохранить'),
  ].join('');
  const form = openFormModal({ title: isNew ? 'Новая роль' : `Роль — ${role.name}`, html });
  form.querySelector('[name="name"]')?.focus();

  onSubmit(form, async (values) => {
    const name = trimmed(values.name);
    if (!name) throw new Error('Укажите название роли');
    const input = { name, description: trimmed(values.description) };
    if (isNew) {
      await createRole(input);
      showToast('Роль создана', 'success');
    } else {
      await updateRole(role.id, input);
      showToast('Роль обновлена', 'success');
    }
    closeModal();
    refresh();
  });
}

function confirmRoleDelete(role, refresh) {
  confirmDialog({
    title: 'Удаление роли',
    text: `Удалить роль «${role.name}»? Она будет снята у всех пользователей.`,
    confirmText: 'Удалить',
    onConfirm: async () => {
      await deleteRole(role.id);
      showToast('Роль удалена', 'success');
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

  const rows = permissions.map((p) => {
    const state = denied.get(p.codename);
    return `<div class="perm-row" data-codename="${escapeHtml(p.codename)}">
      <div class="perm-info">
        <div class="perm-name" title="${escapeHtml(p.description || p.name)}">${escapeHtml(p.name)}</div>
        <div class="perm-code mono">${escapeHtml(p.codename)}</div>
      </div>
      <label class="perm-toggle perm-grant" title="Разрешить доступ"><input type="checkbox" data-kind="grant"${state === false ? ' checked' : ''} /><span>Разрешить</span></label>
      <label class="perm-toggle perm-deny" title="Явно запретить (перекрывает другие роли)"><input type="checkbox" data-kind="deny"${state === true ? ' checked' : ''} /><span>Запретить</span></label>
    </div>`;
  }).join('');
  const html = `
    <div class="perm-grid">${rows}</div>
    <p class="hint muted">Право не отмечено — недоступно. «Запретить» перекрывает доступ, выданный другими ролями.</p>
    ${formActions('Сохранить')}`;
  const form = openFormModal({ title: `Права роли — ${role.name}`, html, wide: true, cls: 'perm-form' });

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
    showToast(`Права роли «${role.name}» сохранены`, 'success');
    closeModal();
    refresh();
  });
}
