// Companies (legal entities) with their requisites: the table with a local
// search, the company form with its duplicate-INN warning, and deletion.
import { listCompanies, createCompany, updateCompany, deleteCompany } from '../api.js';
import {
  escapeHtml, errorText, showToast, openModal, closeModal, confirmDialog, submitForm, textField, textAreaField,
} from '../kit.js';

export const title = 'Компании';

const EMAIL_PLACEHOLDER = 'info@company.ru';
const SITE_PLACEHOLDER = 'https://company.ru';
const MIN_INN_DIGITS = 8;

const generations = new WeakMap();
const ruCompare = (a, b) => String(a ?? '').localeCompare(String(b ?? ''), 'ru');
const text = (v) => (v === undefined || v === null ? '' : String(v));
const orNull = (v) => (v === undefined || v === null || v === '' ? null : String(v));
const innDigits = (v) => text(v).replace(/[^0-9]/g, '');
const cellOrDash = (v) => (v === undefined || v === null || v === '' ? '<span class="muted">—</span>' : escapeHtml(v));

const SEARCHED = ['name', 'inn', 'kpp', 'ogrn', 'phone', 'email', 'website', 'legal_address', 'actual_address', 'note'];

function companyRow(c) {
  return `<tr data-id="${escapeHtml(c.id)}">
    <td class="strong">${escapeHtml(c.name)}</td>
    <td class="mono">${cellOrDash(c.inn)}</td>
    <td>${cellOrDash(c.phone)}</td>
    <td>${cellOrDash(c.website)}</td>
    <td class="col-actions"><div class="row-btns">
      <button type="button" class="btn small" data-act="edit" data-id="${escapeHtml(c.id)}">Изменить</button>
      <button type="button" class="btn small danger" data-act="delete" data-id="${escapeHtml(c.id)}">Удалить</button>
    </div></td>
  </tr>`;
}

export async function render(container, state = {}) {
  const generation = (generations.get(container) ?? 0) + 1;
  generations.set(container, generation);
  const stale = () => generations.get(container) !== generation;

  container.innerHTML = '<div class="empty">Загрузка…</div>';
  let companies;
  try {
    companies = await listCompanies();
  } catch (err) {
    if (stale()) return;
    container.innerHTML = `<div class="empty">Ошибка загрузки: ${escapeHtml(errorText(err))}</div>`;
    return;
  }
  if (stale()) return;
  companies = (Array.isArray(companies) ? companies : []).slice().sort((a, b) => ruCompare(a.name, b.name));
  const byId = new Map(companies.map((c) => [String(c.id), c]));

  const list = companies.length
    ? `<div class="toolbar">
        <input type="search" id="q" class="crm-search" placeholder="Поиск по названию, ИНН, телефону, сайту…" aria-label="Поиск компаний" />
        <span id="count" class="muted crm-count"></span>
      </div>
      <div class="table-wrap">
        <table class="data data-table">
          <thead><tr><th>Название</th><th>ИНН</th><th>Телефон</th><th>Сайт</th><th class="col-actions"></th></tr></thead>
          <tbody></tbody>
        </table>
      </div>`
    : '<div class="empty">Компании не найдены.<br>Нажмите «+ Компания», чтобы добавить первую компанию.</div>';
  container.innerHTML = `<div class="crm-view companies-view">
    <div class="page-actions"><button type="button" class="btn primary" id="add-company">+ Компания</button></div>
    ${list}
  </div>`;

  const root = container.querySelector('.companies-view');
  const search = root.querySelector('#q');
  const redraw = () => render(container, { q: search ? search.value : '' });
  root.querySelector('#add-company').addEventListener('click', () => openCompanyForm(null, companies, redraw));
  if (!companies.length) return;

  const count = root.querySelector('#count');
  const body = root.querySelector('tbody');
  const fill = () => {
    const needle = search.value.trim().toLowerCase();
    const shown = companies.filter((c) => needle === ''
      || SEARCHED.map((k) => text(c[k])).join(' ').toLowerCase().includes(needle));
    count.textContent = `${shown.length} из ${companies.length}`;
    body.innerHTML = shown.length
      ? shown.map(companyRow).join('')
      : '<tr><td class="empty" colspan="5">Ничего не найдено</td></tr>';
  };
  if (state?.q !== undefined && state?.q !== null) search.value = String(state.q);
  search.addEventListener('input', fill);
  fill();

  root.addEventListener('click', (e) => {
    const btn = e.target.closest('button[data-act]');
    const company = btn && byId.get(btn.dataset.id ?? '');
    if (!company) return;
    if (btn.dataset.act === 'edit') openCompanyForm(company, companies, redraw);
    else if (btn.dataset.act === 'delete') confirmCompanyDelete(company, redraw);
  });
}

// The first loaded company, in sorted order, whose INN has the same digits.
function sameInn(companies, typed) {
  const digits = innDigits(typed);
  if (digits.length < MIN_INN_DIGITS) return undefined;
  return companies.find((c) => text(c.inn) !== '' && innDigits(c.inn) === digits);
}

function openCompanyForm(company, companies, redraw) {
  const isNew = !company;
  const c = company ?? {};
  const submitText = isNew ? 'Создать' : 'Сохранить';
  const html = `<form class="crm-form company-form">
    <div class="form-grid two">
      <div class="span-2">${textField({ name: 'name', label: 'Название', value: c.name, placeholder: 'Полное наименование организации', required: true })}</div>
      <div>${textField({ name: 'inn', label: 'ИНН', value: c.inn, placeholder: '10 или 12 цифр' })}
        <div class="hint warn" data-inn-warning hidden></div></div>
      ${textField({ name: 'kpp', label: 'КПП', value: c.kpp, placeholder: '9 цифр' })}
      ${textField({ name: 'ogrn', label: 'ОГРН', value: c.ogrn, placeholder: '13 цифр' })}
      ${textField({ name: 'phone', label: 'Телефон', value: c.phone, placeholder: '+7 …' })}
      ${textField({ name: 'email', label: 'Email', value: c.email, placeholder: EMAIL_PLACEHOLDER })}
      ${textField({ name: 'website', label: 'Сайт', value: c.website, placeholder: SITE_PLACEHOLDER })}
      ${textField({ name: 'legal_address', label: 'Юридический адрес', value: c.legal_address, placeholder: 'Город, улица, дом' })}
      ${textField({ name: 'actual_address', label: 'Фактический адрес', value: c.actual_address, placeholder: 'Город, улица, дом' })}
      <div class="span-2">${textAreaField({ name: 'note', label: 'Примечание', value: c.note, rows: 3 })}</div>
    </div>
    <div class="form-actions">
      <button type="button" class="btn" data-close>Отмена</button>
      <button type="submit" class="btn primary">${submitText}</button>
    </div>
  </form>`;
  const dialog = openModal({ title: isNew ? 'Новая компания' : `Компания — ${text(c.name)}`, body: html, wide: true });
  const form = dialog.querySelector('form');
  const inn = form.querySelector('[name="inn"]');
  const warning = form.querySelector('[data-inn-warning]');
  const submit = form.querySelector('[type="submit"]');
  form.querySelector('[data-close]').addEventListener('click', () => closeModal());

  let armed = false;
  inn.addEventListener('input', () => {
    if (!armed) return;
    armed = false;
    warning.hidden = true;
    warning.textContent = '';
    submit.textContent = submitText;
  });

  form.addEventListener('submit', (e) => {
    e.preventDefault();
    submitForm(form, async (values) => {
      const input = {
        name: text(values.name).trim(),
        phone: orNull(values.phone),
        email: orNull(values.email),
        inn: orNull(values.inn),
        kpp: orNull(values.kpp),
        ogrn: orNull(values.ogrn),
        legal_address: text(values.legal_address),
        actual_address: text(values.actual_address),
        website: orNull(values.website),
        note: text(values.note),
        shop_id: isNew ? null : c.shop_id ?? null,
      };
      if (!isNew) {
        await updateCompany(c.id, input);
        showToast('Компания обновлена', 'success');
        closeModal();
        await redraw();
        return;
      }
      if (!armed) {
        const twin = sameInn(companies, input.inn);
        if (twin) {
          armed = true;
          warning.textContent = `Компания с ИНН ${text(input.inn)} уже есть — «${text(twin.name)}». Нажмите «Создать всё равно», чтобы сохранить дубликат.`;
          warning.hidden = false;
          submit.textContent = 'Создать всё равно';
          inn.focus();
          return;
        }
      }
      await createCompany(input);
      showToast('Компания создана', 'success');
      closeModal();
      await redraw();
    });
  });
  setTimeout(() => form.querySelector('[name="name"]')?.focus(), 0);
}

function confirmCompanyDelete(company, redraw) {
  confirmDialog({
    title: 'Удаление компании',
    text: `Удалить компанию «${text(company.name)}»? Контакты и история сохранятся, но компания исчезнет из списка.`,
    confirmText: 'Удалить',
    onConfirm: async () => {
      await deleteCompany(company.id);
      showToast('Компания удалена', 'success');
      closeModal();
      await redraw();
    },
  });
}
