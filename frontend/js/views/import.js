// The import view: CSV export, templates and import of clients, products and leads, the
// one-off import of the earlier edition's database, and the sales-journal card, which its own
// module draws into the element #import-journal-card through mountJournalCard(). Nothing is
// kept between visits: every visit loads the shops and presets again.
import { exportCsv, exportCsvTemplate, importCsv, importLegacyDb, listShops, xlsxJournalPresets } from '../api.js';
import { t } from '../i18n.js';
import {
  asList, errorText, formatNumber, html, jobProgress, mount, runJob, showToast, startDrawing, text,
  onAction,
} from '../kit.js';
import {
  CSV_CARDS, bytesToBase64, importSummary, legacySummary, shopArg, templateBlobParts, templateFileName,
} from './import-model.js';
import { renderJournalCard } from './import-journal.js';
import { openSavedFile } from '../open-file.js';

/** The journal card's drawer, set by the journal wizard's module: (container, { shops, presets }) => void. */
let journalCard = null;

/** Lets the journal wizard draw its card into the view: called with (container, { shops, presets }). */
export function mountJournalCard(draw) {
  journalCard = typeof draw === 'function' ? draw : null;
}

const cardTitle = (card) => t(`view.exchange.card.${card.entity}`, card.title);
const columnsLine = (card) => t(`view.exchange.columns.${card.entity}`, card.columns);

function csvCard(card, shops) {
  const shopSelect = card.shops
    ? html`<select data-ref="shop" title="${t('view.exchange.shopTooltip', 'Точка: фильтр выгрузки и значение по умолчанию при импорте строк без названия точки')}">
        <option value="">${t('view.exchange.allShops', 'Все точки')}</option>
        ${shops.map((s) => html`<option value="${text(s?.id)}">${text(s?.name)}</option>`)}
      </select>`
    : '';
  return html`<section class="card import-card" data-entity="${card.entity}">
    <div class="section-title">${cardTitle(card)}</div>
    <p class="hint">${t('view.exchange.columnsLabel', 'Колонки:')} <bdi class="mono">${columnsLine(card)}</bdi>. ${t('view.exchange.separator', 'Разделитель — «;».')}</p>
    <div class="toolbar import-toolbar">
      <button type="button" class="btn" data-act="template">${t('view.exchange.template', 'Шаблон')}</button>
      <button type="button" class="btn" data-act="export">${t('view.exchange.export', 'Экспорт CSV')}</button>
      <button type="button" class="btn primary" data-act="import">${t('view.exchange.import', 'Импорт из файла…')}</button>
      ${shopSelect}
      <input type="file" accept=".csv,text/csv" hidden data-ref="file">
    </div>
    <div class="import-report" data-ref="report"></div>
  </section>`;
}

function legacyCard() {
  const [before, after] = t(
    'view.exchange.legacy.intro',
    'Укажите путь к файлу {file} (Django-база Tarvik CRM). Данные будут перенесены в локальную схему с репликационными полями и сразу станут участниками P2P-синхронизации.',
  ).split('{file}');
  return html`<section class="card import-card import-legacy">
    <div class="section-title">${t('view.exchange.legacy.title', 'Импорт из legacy-базы')}</div>
    <p class="hint">${before}<span class="mono">db.sqlite3</span>${after ?? ''}</p>
    <div class="toolbar import-toolbar">
      <input type="text" class="mono" data-ref="path" dir="ltr" placeholder="C:\\path\\to\\db.sqlite3" autocomplete="off" spellcheck="false">
      <button type="button" class="btn primary" data-act="legacy">${t('view.exchange.legacy.run', 'Импортировать')}</button>
    </div>
    <div class="import-report" data-ref="report"></div>
  </section>`;
}

const failureLine = (err) => html`<p class="import-error">${t('view.exchange.error', 'Ошибка: {message}', { message: errorText(err) })}</p>`;
// A job the user stopped: nothing was written, which is all there is to say.
const cancelledLine = () => html`<p class="hint">${t('jobs.cancelledNothing', 'Отменено — данные не изменены')}</p>`;

function importResult(summary) {
  const errorTable = summary.clean
    ? ''
    : html`<div class="section-title">${t('view.exchange.result.errors', 'Ошибки строк')}</div>
      <div class="table-wrap"><table class="data data-table import-errors">
        <thead><tr><th class="num">${t('view.exchange.result.row', 'Строка')}</th><th>${t('view.exchange.result.error', 'Ошибка')}</th></tr></thead>
        <tbody>${summary.errors.map((e) => html`<tr><td class="num">${text(e.row)}</td><td>${errorText(e)}</td></tr>`)}</tbody>
      </table></div>`;
  return html`<div class="section-title">${t('view.exchange.result.title', 'Результат импорта')}</div>
    <p>${summary.clean ? t('view.exchange.result.clean', 'Импорт завершён без ошибок.') : t('view.exchange.result.partial', 'Импорт завершён, часть строк пропущена.')}</p>
    <p class="hint import-figures">${t('view.exchange.result.figures', 'Строк в файле: {total} · Импортировано: {imported} · Ошибок: {errors}', {
    total: formatNumber(summary.total), imported: formatNumber(summary.imported), errors: formatNumber(summary.errors.length),
  })}</p>
    <p class="hint muted">${t('view.exchange.result.encoding', 'Кодировка файла: {encoding}', { encoding: summary.encoding })}</p>
    ${errorTable}`;
}

function legacyResult(summary) {
  return html`<div class="section-title">${t('view.exchange.result.title', 'Результат импорта')}</div>
    <p>${t('view.exchange.legacy.source', 'Источник:')} <span class="mono">${summary.source}</span></p>
    <div class="table-wrap"><table class="data data-table import-legacy-table">
      <thead><tr><th>${t('view.exchange.legacy.table', 'Таблица')}</th><th class="num">${t('view.exchange.legacy.rows', 'Записей')}</th></tr></thead>
      <tbody>${summary.rows.map((r) => html`<tr><td class="mono">${r.table}</td><td class="num">${formatNumber(r.rows)}</td></tr>`)}</tbody>
      <tfoot><tr><td><b>${t('view.exchange.legacy.total', 'Итого')}</b></td><td class="num"><b>${formatNumber(summary.total)}</b></td></tr></tfoot>
    </table></div>`;
}

function saveTemplate(entity, body) {
  const doc = globalThis.document;
  const blob = new Blob(templateBlobParts(body), { type: 'text/csv;charset=utf-8' });
  const url = URL.createObjectURL(blob);
  const a = doc.createElement('a');
  a.href = url;
  a.download = templateFileName(entity);
  doc.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

function wireCsvCard(section, card) {
  const report = section.querySelector('[data-ref="report"]');
  const file = section.querySelector('[data-ref="file"]');
  const shop = () => shopArg(card, section.querySelector('[data-ref="shop"]')?.value);
  const actions = {
    template: async () => {
      try {
        saveTemplate(card.entity, await exportCsvTemplate(card.entity));
        showToast(t('view.exchange.toast.template', 'Шаблон скачан'), 'success');
      } catch (err) {
        showToast(errorText(err), 'error');
      }
    },
    export: async (button) => {
      button.disabled = true;
      mount(report, html`<p class="hint">${t('view.exchange.exporting', 'Формируем файл…')}</p>`);
      try {
        const path = await exportCsv(card.entity, shop());
        mount(report, html``);
        showToast(t('view.exchange.toast.exported', 'CSV сохранён: {path}', { path: text(path) }), 'success');
        await openSavedFile(path);
      } catch (err) {
        mount(report, failureLine(err));
        showToast(errorText(err), 'error');
      } finally {
        button.disabled = false;
      }
    },
    import: () => file.click(),
  };
  onAction(section, actions);
  file.addEventListener('change', async () => {
    const chosen = file.files?.[0];
    file.value = '';
    if (!chosen) return;
    mount(report, html`<p class="hint">${t('view.exchange.importing', 'Импортируем «{name}»…', { name: chosen.name })}</p>`);
    let data;
    try {
      data = bytesToBase64(new Uint8Array(await chosen.arrayBuffer()));
    } catch {
      const err = new Error(t('view.exchange.readFailed', 'Не удалось прочитать файл'));
      mount(report, failureLine(err));
      showToast(err.message, 'error');
      return;
    }
    const job = runJob(() => importCsv(card.entity, data, shop()), { kind: 'import_csv' });
    jobProgress(report, job);
    try {
      const summary = importSummary(await job.result);
      mount(report, importResult(summary));
      if (summary.clean) {
        showToast(t('view.exchange.toast.imported', 'Импортировано записей: {count}', { count: formatNumber(summary.imported) }), 'success');
      } else {
        showToast(t('view.exchange.toast.importedPart', 'Импортировано {imported} из {total}', {
          imported: formatNumber(summary.imported), total: formatNumber(summary.total),
        }), 'error');
      }
    } catch (err) {
      mount(report, err?.cancelled ? cancelledLine() : failureLine(err));
      if (!err?.cancelled) showToast(errorText(err), 'error');
    }
  });
}

function wireLegacyCard(section) {
  const report = section.querySelector('[data-ref="report"]');
  const input = section.querySelector('[data-ref="path"]');
  const button = section.querySelector('[data-act="legacy"]');
  onAction(section, { legacy: async () => {
    const path = input.value.trim();
    if (path === '') {
      showToast(t('view.exchange.legacy.noPath', 'Укажите путь к файлу db.sqlite3'), 'error');
      return;
    }
    button.disabled = true;
    const job = runJob(() => importLegacyDb(path), { kind: 'import_legacy_db' });
    jobProgress(report, job);
    try {
      const summary = legacySummary(await job.result);
      mount(report, legacyResult(summary));
      showToast(t('view.exchange.toast.imported', 'Импортировано записей: {count}', { count: formatNumber(summary.total) }), 'success');
    } catch (err) {
      mount(report, err?.cancelled ? cancelledLine() : failureLine(err));
      if (!err?.cancelled) showToast(errorText(err), 'error');
    } finally {
      button.disabled = false;
    }
  } });
}

const orEmpty = (promise) => promise.then(asList, () => []);

export async function render(container) {
  const stale = startDrawing(container);
  const shops = await orEmpty(listShops());
  const presets = await orEmpty(xlsxJournalPresets());
  if (stale()) return;
  mount(container, html`<div class="import-view">
    <div class="section-title">${t('view.exchange.csv.title', 'Массовый импорт / экспорт CSV')}</div>
    <p class="hint">${t('view.exchange.csv.intro', 'Справочники клиентов, товаров и лидов можно выгрузить в CSV (кнопка «Экспорт CSV» — файл сохраняется рядом с базой и открывается), либо загрузить массово из файла: скачайте шаблон, заполните строки и импортируйте. Выбор «Точка» задаёт и фильтр выгрузки, и точку по умолчанию для строк без названия точки.')}</p>
    ${CSV_CARDS.map((card) => csvCard(card, shops))}
    ${legacyCard()}
    <div id="import-journal-card"></div>
  </div>`);
  const root = container.firstElementChild;
  for (const card of CSV_CARDS) wireCsvCard(root.querySelector(`[data-entity="${card.entity}"]`), card);
  wireLegacyCard(root.querySelector('.import-legacy'));
  if (journalCard) journalCard(root.querySelector('#import-journal-card'), { shops, presets });
}

mountJournalCard(renderJournalCard);
