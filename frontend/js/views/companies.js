// Companies (legal entities) with their requisites: the table with a local
// search, the company form with its duplicate-INN warning, and deletion.
import { listCompanies, createCompany, updateCompany, deleteCompany } from '../api.js';
import {
  html, raw, text, asList, orNull, showToast, openModal, closeModal, confirmDialog, submitForm, textField, textAreaField,
  loadList, listView,
  ltr,
  ruCompare, orMutedDash,
  onAction,
} from '../kit.js';
import { t } from '../i18n.js';


const EMAIL_PLACEHOLDER = 'info@company.ru';
const SITE_PLACEHOLDER = 'https://company.ru';
const MIN_INN_DIGITS = 8;

// A field left out or emptied is sent as null, any other value as text.
const textOrNull = (v) => orNull(text(v));
const innDigits = (v) => text(v).replace(/[^0-9]/g, '');

const SEARCHED = ['name', 'inn', 'kpp', 'ogrn', 'phone', 'email', 'website', 'legal_address', 'actual_address', 'note'];

export async function render(container, state = {}) {
  let companies = await loadList(container, {
    columns: 5,
    load: listCompanies,
    retry: () => render(container, state),
  });
  if (!companies) return;
  companies = asList(companies).slice().sort((a, b) => ruCompare(a.name, b.name));
  const rowActions = [
    { act: 'edit', label: t('view.clients.act.edit', 'Изменить') },
    { act: 'delete', label: t('view.clients.act.delete', 'Удалить'), tone: 'danger' },
  ];

  const redraw = () => render(container, list.state());
  const list = listView(container, {
    className: 'crm-view companies-view',
    actions: html`<button type="button" class="btn primary" id="add-company" data-act="add">${t('view.clients.companies.add', '+ Компания')}</button>`,
    search: {
      id: 'q',
      placeholder: t('view.clients.companies.searchPlaceholder', 'Поиск по названию, ИНН, телефону, сайту…'),
      label: t('view.clients.companies.searchLabel', 'Поиск компаний'),
    },
    count: { id: 'count' },
    columns: [
      { title: t('view.clients.companies.name', 'Название'), className: 'strong', cell: (c) => c.name },
      { title: t('view.clients.companies.inn', 'ИНН'), className: 'mono', cell: (c) => orMutedDash(c.inn) },
      { title: t('view.clients.col.phone', 'Телефон'), cell: (c) => orMutedDash(ltr(c.phone)) },
      { title: t('view.clients.companies.site', 'Сайт'), cell: (c) => orMutedDash(c.website) },
    ],
    rowActions: () => rowActions,
    rows: companies,
    text: (c) => SEARCHED.map((k) => c[k]),
    empty: {
      none: html`${t('view.clients.companies.none', 'Компании не найдены.')}<br>${t('view.clients.companies.noneHint', 'Нажмите «+ Компания», чтобы добавить первую компанию.')}`,
      filtered: t('view.clients.nothingFound', 'Ничего не найдено'),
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
  const submitText = isNew ? t('view.clients.act.create', 'Создать') : t('view.clients.act.save', 'Сохранить');
  const address = t('view.clients.field.addressPlaceholder', 'Город, улица, дом');
  const field = (name, label, placeholder, required = false) =>
    raw(textField({ name, label, value: c[name], placeholder, required, type: name === 'phone' ? 'tel' : 'text' }));
  const body = html`<form class="crm-form company-form">
    <div class="form-grid two">
      <div class="span-2">${field('name', t('view.clients.companies.name', 'Название'), t('view.clients.companies.namePlaceholder', 'Полное наименование организации'), true)}</div>
      <div>${field('inn', t('view.clients.companies.inn', 'ИНН'), t('view.clients.companies.innPlaceholder', '10 или 12 цифр'))}
        <div class="hint warn" data-inn-warning hidden></div></div>
      ${field('kpp', t('view.clients.companies.kpp', 'КПП'), t('view.clients.companies.kppPlaceholder', '9 цифр'))}
      ${field('ogrn', t('view.clients.companies.ogrn', 'ОГРН'), t('view.clients.companies.ogrnPlaceholder', '13 цифр'))}
      ${field('phone', t('view.clients.field.phone', 'Телефон'), '+7 …')}
      ${field('email', t('view.clients.field.email', 'Email'), EMAIL_PLACEHOLDER)}
      ${field('website', t('view.clients.companies.site', 'Сайт'), SITE_PLACEHOLDER)}
      ${field('legal_address', t('view.clients.companies.legalAddress', 'Юридический адрес'), address)}
      ${field('actual_address', t('view.clients.companies.actualAddress', 'Фактический адрес'), address)}
      <div class="span-2">${raw(textAreaField({ name: 'note', label: t('view.clients.field.note', 'Примечание'), value: c.note, rows: 3 }))}</div>
    </div>
    <div class="form-actions">
      <button type="button" class="btn" data-act="close">${t('view.clients.act.cancel', 'Отмена')}</button>
      <button type="submit" class="btn primary">${submitText}</button>
    </div>
  </form>`;
  const dialog = openModal({
    title: isNew
      ? t('view.clients.companies.newTitle', 'Новая компания')
      : t('view.clients.companies.editTitle', 'Компания — {name}', { name: text(c.name) }),
    body,
    wide: true,
  });
  const form = dialog.querySelector('form');
  const inn = form.querySelector('[name="inn"]');
  const warning = form.querySelector('[data-inn-warning]');
  const submit = form.querySelector('[type="submit"]');
  onAction(form, { close: () => closeModal() });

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
        phone: textOrNull(values.phone),
        email: textOrNull(values.email),
        inn: textOrNull(values.inn),
        kpp: textOrNull(values.kpp),
        ogrn: textOrNull(values.ogrn),
        legal_address: text(values.legal_address),
        actual_address: text(values.actual_address),
        website: textOrNull(values.website),
        note: text(values.note),
        shop_id: isNew ? null : c.shop_id ?? null,
      };
      if (!isNew) {
        await updateCompany(c.id, input);
        showToast(t('view.clients.companies.updated', 'Компания обновлена'), 'success');
        closeModal();
        await redraw();
        return;
      }
      if (!armed) {
        const twin = sameInn(companies, input.inn);
        if (twin) {
          armed = true;
          warning.textContent = t('view.clients.companies.duplicate', 'Компания с ИНН {inn} уже есть — «{name}». Нажмите «Создать всё равно», чтобы сохранить дубликат.', {
            inn: text(input.inn), name: text(twin.name),
          });
          warning.hidden = false;
          submit.textContent = t('view.clients.act.createAnyway', 'Создать всё равно');
          inn.focus();
          return;
        }
      }
      await createCompany(input);
      showToast(t('view.clients.companies.created', 'Компания создана'), 'success');
      closeModal();
      await redraw();
    });
  });
  setTimeout(() => form.querySelector('[name="name"]')?.focus(), 0);
}

function confirmCompanyDelete(company, redraw) {
  confirmDialog({
    title: t('view.clients.companies.deleteTitle', 'Удаление компании'),
    text: t('view.clients.companies.deleteText', 'Удалить компанию «{name}»? Контакты и история сохранятся, но компания исчезнет из списка.', { name: text(company.name) }),
    confirmText: t('view.clients.act.delete', 'Удалить'),
    cancelText: t('view.clients.act.cancel', 'Отмена'),
    onConfirm: async () => {
      await deleteCompany(company.id);
      showToast(t('view.clients.companies.deleted', 'Компания удалена'), 'success');
      closeModal();
      await redraw();
    },
  });
}
