// Companies (legal entities) with their requisites: the table with a local
// search, the company form with its duplicate-INN warning, and deletion.
import { listCompanies, createCompany, updateCompany, deleteCompany } from '../api.js';
import {
  html, showToast, openModal, closeModal, confirmDialog, submitForm, textField, textAreaField, loadList, listView,
} from '../kit.js';


const EMAIL_PLACEHOLDER = 'info@company.ru';
const SITE_PLACEHOLDER = 'https://company.ru';
const MIN_INN_DIGITS = 8;

const ruCompare = (a, b) => String(a ?? '').localeCompare(String(b ?? ''), 'ru');
const text = (v) => (v === undefined || v === null ? '' : String(v));
const orNull = (v) => (v === undefined || v === null || v === '' ? null : String(v));
const innDigits = (v) => text(v).replace(/[^0-9]/g, '');
const orDash = (v) => (v === undefined || v === null || v === '' ? html`<span class="muted">—</span>` : v);

const SEARCHED = ['name', 'inn', 'kpp', 'ogrn', 'phone', 'email', 'website', 'legal_address', 'actual_address', 'note'];

const ROW_ACTIONS = [
  { act: 'edit', label: 'Изменить' },
  { act: 'delete', label: 'Удалить', tone: 'danger' },
];

export async function render(container, state = {}) {
  let companies = await loadList(container, {
    columns: 5,
    load: listCompanies,
    retry: () => render(container, state),
  });
  if (!companies) return;
  companies = (Array.isArray(companies) ? companies : []).slice().sort((a, b) => ruCompare(a.name, b.name));

  const redraw = () => render(container, list.state());
  const list = listView(container, {
    className: 'crm-view companies-view',
    actions: html`<button type="button" class="btn primary" id="add-company" data-act="add">+ Компания</button>`,
    search: { id: 'q', placeholder: 'Поиск по названию, ИНН, телефону, сайту…', label: 'Поиск компаний' },
    count: { id: 'count' },
    columns: [
      { title: 'Название', className: 'strong', cell: (c) => c.name },
      { title: 'ИНН', className: 'mono', cell: (c) => orDash(c.inn) },
      { title: 'Телефон', cell: (c) => orDash(c.phone) },
      { title: 'Сайт', cell: (c) => orDash(c.website) },
    ],
    rowActions: () => ROW_ACTIONS,
    rows: companies,
    text: (c) => SEARCHED.map((k) => c[k]),
    empty: {
      none: html`Компании не найдены.<br>Нажмите «+ Компания», чтобы добавить первую компанию.`,
      filtered: 'Ничего не найдено',
    },
    state,
    on: {
      add: () => openCompanyForm(null, companies, redraw),
      edit: (company) => company && openCompanyForm(company, companies, redraw),
      delete: (company) => company && confirmCompanyDelete(company, redraw),
    },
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
