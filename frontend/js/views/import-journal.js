// The sales-journal card of the import view: step 1 chooses the workbook and a preset and
// reads it, step 2 shows the preview, the column mapping, the trade point and the grouping and
// runs a dry run or the import, step 3 shows the report. The import view mounts it and calls it
// with the shops and presets it loaded.
import { xlsxJournalImport, xlsxJournalPreview } from '../api.js';
import { t } from '../i18n.js';
import { attrs, errorText, formatNumber, html, jobProgress, mount, onAction, runJob, showToast, text } from '../kit.js';
import {
  FRAME_STYLES, GROUPINGS, JOURNAL_FIELDS, blankTitles, buildConfig, columnOptionText, errorsCsv, errorsFileName,
  fieldLabel, frameKind, groupingLabel, journalName, missingMappings, samplesLine, selectedColumn, shopName,
} from './import-journal-model.js';

const ACCEPT = '.xlsx,.xls,.xlsb,.ods,application/vnd.openxmlformats-officedocument.spreadsheetml.sheet';

function requirementText(f) {
  if (f.req === 'required') return t('view.journal.req.required', 'обязательное');
  if (f.req === 'product') return t('view.journal.req.product', 'артикул или название');
  return '—';
}

function saveText(name, body) {
  const doc = globalThis.document;
  const blob = new Blob(['\uFEFF', body], { type: 'text/csv;charset=utf-8' });
  const url = URL.createObjectURL(blob);
  const a = doc.createElement('a');
  a.href = url;
  a.download = name;
  doc.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

/** Draws the card into `container`; `shops` ({id, name}) and `presets` as the view loaded them. */
export function renderJournalCard(container, { shops = [], presets: given = [] } = {}) {
  // The built-in presets' names are the program's own texts: shown in the interface's language.
  const presets = (Array.isArray(given) ? given : []).map((p) => ({
    ...p,
    title: t(`view.journal.preset.${p?.slug}.title`, String(p?.title ?? '')),
    shop_hint: t(`view.journal.preset.${p?.slug}.hint`, String(p?.shop_hint ?? '')),
  }));
  const firstPreset = presets[0];
  const state = {
    bytes: null,
    fileName: '',
    presetSlug: firstPreset ? String(firstPreset.slug ?? '') : '',
    sheet: '',
    shopId: '',
    grouping: firstPreset?.grouping && GROUPINGS.includes(firstPreset.grouping) ? firstPreset.grouping : 'ByDoc',
    groupingTouched: false,
    preview: null,
    manual: {},
    report: null,
    busy: false,
  };

  mount(container, html`<section class="card journal-card import-journal">
    <div class="section-title">${t('view.journal.title', 'Импорт журнала продаж (.xlsx)')}</div>
    <p class="hint">${t('view.journal.intro', 'Загрузите журнал продаж из Excel, выберите торговую точку и при необходимости поправьте распознанные колонки. Перед записью в базу можно сделать «сухой прогон» — результат отобразится без изменений в данных.')}</p>
    <div data-ref="step1" class="journal-step">
      <div class="toolbar import-toolbar">
        <input type="file" accept="${ACCEPT}" hidden data-ref="file">
        <button type="button" class="btn" data-act="choose">${t('view.journal.choose', 'Выбрать файл…')}</button>
        <span class="hint" data-ref="fileInfo"></span>
      </div>
      <div class="toolbar import-toolbar">
        <select data-ref="preset" title="${t('view.journal.presetTooltip', 'Пресет журнала — подсказка точки и правило группировки')}">
          ${presets.map((p) => html`<option value="${text(p?.slug)}">${text(p?.title)}</option>`)}
          <option value="">${t('view.journal.customPreset', 'Произвольный журнал (маппинг вручную)')}</option>
        </select>
        <span class="hint" data-ref="shopHint"></span>
      </div>
      <div class="toolbar import-toolbar" data-ref="sheetRow" hidden>
        <label>${t('view.journal.sheetLabel', 'Лист книги:')}</label>
        <select data-ref="sheet"></select>
        <span class="hint">${t('view.journal.sheetHint', '— при смене листа журнал перечитывается')}</span>
      </div>
      <div class="toolbar import-toolbar">
        <button type="button" class="btn primary" data-act="read" disabled>${t('view.journal.read', 'Прочитать журнал')}</button>
        <span class="hint" data-ref="stepLabel">${t('view.journal.step1', 'Шаг 1 из 3')}</span>
        <span class="hint" data-ref="busy1" hidden>${t('view.journal.busy', 'Обработка…')}</span>
      </div>
    </div>
    <div data-ref="step2" class="journal-step" hidden></div>
    <div data-ref="step3" class="journal-step" hidden></div>
  </section>`);

  const root = container.querySelector('.import-journal');
  const ref = (name) => root.querySelector(`[data-ref="${name}"]`);
  const fileInput = ref('file');
  const presetSelect = ref('preset');

  function showStep(n) {
    ['step1', 'step2', 'step3'].forEach((name, i) => {
      ref(name).hidden = i + 1 !== n;
    });
    // Beside a later step the file line tells the step; the first step's label would contradict it.
    ref('stepLabel').hidden = n !== 1;
  }

  function setBusy(on) {
    state.busy = on;
    for (const act of ['choose', 'read', 'dry', 'run']) {
      for (const b of root.querySelectorAll(`[data-act="${act}"]`)) {
        if (act === 'read') b.disabled = on || !state.bytes;
        else b.disabled = on;
      }
    }
    for (const el of root.querySelectorAll('[data-ref^="busy"]')) el.hidden = !on;
  }

  function applyPreset() {
    const preset = presets.find((p) => String(p?.slug ?? '') === state.presetSlug);
    ref('shopHint').textContent = preset
      ? t('view.journal.shopHint', 'Точка: «{hint}» — группировка по умолчанию', { hint: text(preset.shop_hint) })
      : t('view.journal.customHint', 'Произвольный журнал: колонки назначаются вручную на шаге 2');
    if (!state.groupingTouched) {
      state.grouping = preset?.grouping && GROUPINGS.includes(preset.grouping) ? preset.grouping : 'ByDoc';
      const select = root.querySelector('[data-ref="grouping"]');
      if (select) select.value = state.grouping;
    }
  }

  function currentMapping() {
    const out = {};
    for (const f of JOURNAL_FIELDS) {
      const select = root.querySelector(`select[data-field="${f.field}"]`);
      out[f.field] = select && select.value !== '' ? Number(select.value) : null;
    }
    return out;
  }

  function detectedOf(field) {
    const d = (state.preview?.detected ?? []).find((x) => x?.field === field);
    return d && d.column !== null && d.column !== undefined ? Number(d.column) : null;
  }

  function updateWarning() {
    const warning = root.querySelector('[data-ref="warning"]');
    if (!warning) return;
    const missing = missingMappings(t, currentMapping());
    if (!missing.length) {
      mount(warning, html``);
      return;
    }
    const [before, after] = t(
      'view.journal.warning',
      'Для импорта обязательны: {items}. Сухой прогон можно запустить и без них — строки с пропусками попадут в ошибки.',
    ).split('{items}');
    mount(warning, html`${before}<b>${missing.join(', ')}</b>${after ?? ''}`);
  }

  function drawStep2() {
    const p = state.preview ?? {};
    const columns = Array.isArray(p.columns) ? p.columns : [];
    const rows = Array.isArray(p.rows_sample) ? p.rows_sample : [];
    const summary = t('view.journal.previewLine', 'Лист: {sheet} · колонок: {columns} · строк после заголовка: {rows}', {
      sheet: state.sheet || '—', columns: formatNumber(columns.length), rows: formatNumber(rows.length),
    }) + (blankTitles(columns) ? t('view.journal.noHeaders', ' · заголовки колонок не распознаны') : '');
    const head = columns.length
      ? columns.map((c, i) => {
        const title = String(c ?? '').trim();
        return title
          ? html`<th><bdi>${title}</bdi></th>`
          : html`<th class="journal-untitled">${t('view.journal.columnN', 'Колонка {n}', { n: i + 1 })}</th>`;
      })
      : html`<th>${t('view.journal.noHeadersFound', 'Заголовки не найдены — назначьте колонки вручную ниже')}</th>`;
    const body = rows.length
      ? rows.map((r) => (columns.length
        ? html`<tr>${(Array.isArray(r) ? r : []).map((c) => html`<td><bdi>${text(c)}</bdi></td>`)}</tr>`
        : html`<tr><td class="muted">—</td></tr>`))
      : html`<tr><td class="muted" colspan="${Math.max(columns.length, 1)}">${t('view.journal.noRows', 'Нет строк данных')}</td></tr>`;
    const fieldRows = JOURNAL_FIELDS.map((f) => {
      const detected = detectedOf(f.field);
      const value = selectedColumn(state.manual[f.field], detected);
      const d = (p.detected ?? []).find((x) => x?.field === f.field);
      const star = f.req ? html` <span class="journal-required" title="${t('view.journal.requiredTip', 'Обязательное поле')}">*</span>` : '';
      return html`<tr>
        <td>${fieldLabel(t, f)}${star}</td>
        <td><select data-field="${f.field}" style="${FRAME_STYLES[frameKind(value, detected)]}">
          ${detected === null ? html`<option value=""${attrs({ selected: value === null })}>${t('view.journal.unset', '— не задано —')}</option>` : ''}
          ${columns.map((c, i) => html`<option value="${String(i)}"${attrs({ selected: value === i })}>${columnOptionText(t, i, c)}</option>`)}
        </select></td>
        <td class="muted">${requirementText(f)}</td>
        <td class="hint"><bdi>${samplesLine(d?.samples)}</bdi></td>
      </tr>`;
    });
    mount(ref('step2'), html`
      <div class="section-title">${t('view.journal.previewTitle', 'Предпросмотр журнала')}</div>
      <p class="hint">${summary}</p>
      <div class="table-wrap"><table class="data data-table journal-preview"><thead><tr>${head}</tr></thead><tbody>${body}</tbody></table></div>
      <div class="section-title">${t('view.journal.mappingTitle', 'Поля Tarvik → колонки файла')}</div>
      <p class="hint">${t('view.journal.mappingHint', 'Зелёная рамка — колонка распознана автоматически, жёлтая — назначена вручную. Пункт «— не задано —» доступен только если авто-определение не нашло колонку.')}</p>
      <div class="table-wrap"><table class="data data-table journal-mapping">
        <thead><tr><th>${t('view.journal.col.field', 'Поле')}</th><th>${t('view.journal.col.column', 'Колонка файла')}</th><th>${t('view.journal.col.req', 'Обязательность')}</th><th>${t('view.journal.col.samples', 'Примеры значений')}</th></tr></thead>
        <tbody>${fieldRows}</tbody>
      </table></div>
      <div class="toolbar import-toolbar">
        <select data-ref="shop" title="${t('view.journal.shopTooltip', 'Торговая точка — обязательна для импорта')}">
          <option value="">${t('view.journal.noShop', '— точка не выбрана —')}</option>
          ${shops.map((s) => html`<option value="${text(s?.id)}"${attrs({ selected: String(s?.id) === String(state.shopId) })}>${text(s?.name)}</option>`)}
        </select>
        <select data-ref="grouping" title="${t('view.journal.groupingTooltip', 'Как группировать строки журнала в заказы')}">
          ${GROUPINGS.map((g) => html`<option value="${g}"${attrs({ selected: g === state.grouping })}>${groupingLabel(t, g)}</option>`)}
        </select>
      </div>
      <p data-ref="warning" class="journal-warning"></p>
      <div data-ref="job"></div>
      <div class="toolbar import-toolbar">
        <button type="button" class="btn" data-act="dry">${t('view.journal.dryRun', 'Сухой прогон')}</button>
        <button type="button" class="btn primary" data-act="run">${t('view.journal.run', 'Импортировать')}</button>
        <span class="hint" data-ref="busy2" hidden>${t('view.journal.busy', 'Обработка…')}</span>
      </div>`);
    if (!shops.some((s) => String(s?.id) === String(state.shopId))) state.shopId = '';
    updateWarning();
  }

  function drawReport() {
    const r = state.report ?? {};
    const dry = r.mode === 'dry_run';
    const errors = Array.isArray(r.errors) ? r.errors : [];
    const sentence = dry
      ? t('view.journal.report.dry', 'Это был сухой прогон — данные в базу не записывались. Проверьте результат и при необходимости запустите импорт.')
      : errors.length
        ? t('view.journal.report.partial', 'Импорт завершён, часть строк пропущена из-за ошибок — см. список ниже.')
        : t('view.journal.report.done', 'Импорт выполнен успешно, дубликаты отсеяны.');
    const counter = (label, value) => html`<tr><td>${label}</td><td class="num">${value}</td></tr>`;
    const n = (v) => formatNumber(v);
    const item = (key, fallback, value) => {
      const [before, after] = t(key, fallback).split('{value}');
      return html`${before}<b>${value}</b>${after ?? ''}`;
    };
    mount(ref('step3'), html`
      <div class="section-title">${dry ? t('view.journal.report.titleDry', 'Результат сухого прогона') : t('view.journal.report.titleImport', 'Результат импорта')}</div>
      <p class="muted">${item('view.journal.report.journal', 'Журнал: {value}', journalName(t, r, presets))} · ${item('view.journal.report.sheet', 'Лист: {value}', r.sheet || '—')} · ${item('view.journal.report.shop', 'Точка: {value}', shopName(r, shops))} · ${item('view.journal.report.grouping', 'Группировка: {value}', GROUPINGS.includes(r.grouping_rule) ? groupingLabel(t, r.grouping_rule) : r.grouping_rule || '—')}</p>
      <p>${sentence}</p>
      <div class="table-wrap"><table class="data data-table journal-report"><tbody>
        ${counter(t('view.journal.report.totalRows', 'Строк в журнале'), n(r.total_rows))}
        ${counter(t('view.journal.report.importedRows', 'Импортировано строк'), n(r.imported_rows))}
        ${counter(t('view.journal.report.orders', 'Заказов создано'), n(r.orders_created))}
        ${counter(t('view.journal.report.items', 'Позиций заказов'), n(r.order_items))}
        ${counter(t('view.journal.report.clients', 'Клиентов создано / найдено'), `${n(r.clients_created)} / ${n(r.clients_matched)}`)}
        ${counter(t('view.journal.report.products', 'Товаров создано / найдено'), `${n(r.products_created)} / ${n(r.products_matched)}`)}
        ${counter(t('view.journal.report.duplicates', 'Пропущено дубликатов (уже импортированы)'), n(r.skipped_duplicates))}
        ${counter(t('view.journal.report.errors', 'Ошибок строк'), n(errors.length))}
      </tbody></table></div>
      ${errors.length ? html`
        <div class="toolbar import-toolbar"><button type="button" class="btn" data-act="errorsCsv">${t('view.journal.report.download', 'Скачать ошибки (.csv)')}</button></div>
        <div class="section-title">${t('view.journal.report.errorsTitle', 'Ошибки строк')}</div>
        <div class="table-wrap"><table class="data data-table journal-errors">
          <thead><tr><th class="num">${t('view.journal.report.row', 'Строка')}</th><th>${t('view.journal.report.error', 'Ошибка')}</th></tr></thead>
          <tbody>${errors.map((e) => html`<tr><td class="num">${text(e?.row)}</td><td>${errorText(e)}</td></tr>`)}</tbody>
        </table></div>` : ''}
      <div class="toolbar import-toolbar">
        ${dry ? html`<button type="button" class="btn primary" data-act="run">${t('view.journal.run', 'Импортировать')}</button>
          <button type="button" class="btn" data-act="back">${t('view.journal.back', 'Назад к сопоставлению')}</button>` : ''}
        <button type="button" class="btn" data-act="again">${t('view.journal.again', 'Новый импорт')}</button>
      </div>`);
  }

  async function readJournal() {
    if (!state.bytes || !state.bytes.length) {
      showToast(t('view.journal.toast.noFile', 'Сначала выберите файл журнала'), 'error');
      return;
    }
    setBusy(true);
    try {
      const preview = await xlsxJournalPreview(state.bytes, state.presetSlug, state.sheet || null);
      state.preview = preview;
      const sheets = Array.isArray(preview?.sheets) ? preview.sheets : [];
      const sheetSelect = ref('sheet');
      if (sheets.length > 1) {
        mount(sheetSelect, html`${sheets.map((s) => html`<option value="${text(s)}">${text(s)}</option>`)}`);
        sheetSelect.value = preview?.active_sheet || sheets[0];
        ref('sheetRow').hidden = false;
      } else {
        mount(sheetSelect, html``);
        ref('sheetRow').hidden = true;
      }
      const sheet = preview?.active_sheet || sheets[0] || '';
      if (sheet !== state.sheet) state.manual = {};
      state.sheet = sheet;
      drawStep2();
      showStep(2);
      // The sheet choice lives in step 1, so it stays in view beside the preview.
      ref('step1').hidden = false;
      ref('fileInfo').textContent = t('view.journal.readDone', '{name} — прочитан, шаг 2 из 3', { name: state.fileName });
    } catch (err) {
      ref('fileInfo').textContent = state.fileName;
      showToast(errorText(err), 'error');
    } finally {
      setBusy(false);
    }
  }

  async function runImport(dryRun) {
    const shopId = Number(root.querySelector('[data-ref="shop"]')?.value || 0);
    if (!state.bytes || !state.bytes.length) {
      showToast(t('view.journal.toast.noFile', 'Сначала выберите файл журнала'), 'error');
      return;
    }
    if (!state.sheet) {
      showToast(t('view.journal.toast.noSheet', 'Не определён лист — нажмите «Прочитать журнал»'), 'error');
      return;
    }
    if (!shopId) {
      showToast(t('view.journal.toast.noShop', 'Выберите торговую точку'), 'error');
      return;
    }
    const mapping = currentMapping();
    const missing = missingMappings(t, mapping);
    if (!dryRun && missing.length) {
      showToast(t('view.journal.toast.missing', 'Не заполнен маппинг обязательных полей: {items}', { items: missing.join(', ') }), 'error');
      return;
    }
    const grouping = root.querySelector('[data-ref="grouping"]')?.value || 'ByDoc';
    const cfg = buildConfig({ bytes: state.bytes, presetSlug: state.presetSlug, sheet: state.sheet, shopId, mapping, grouping, dryRun });
    setBusy(true);
    const place = root.querySelector('[data-ref="job"]');
    const job = runJob(() => xlsxJournalImport(cfg), { kind: 'xlsx_journal_import' });
    if (place) jobProgress(place, job);
    try {
      const report = await job.result;
      if (place) mount(place, html``);
      state.report = report;
      drawReport();
      showStep(3);
      const withErrors = Array.isArray(report?.errors) && report.errors.length > 0;
      const message = dryRun
        ? (withErrors ? t('view.journal.toast.dryErrors', 'Сухой прогон: есть ошибки строк — см. отчёт') : t('view.journal.toast.dryClean', 'Сухой прогон: всё распознано, можно импортировать'))
        : (withErrors ? t('view.journal.toast.importErrors', 'Импорт завершён с ошибками строк') : t('view.journal.toast.imported', 'Импорт журнала выполнен'));
      showToast(message, withErrors ? 'error' : 'success');
    } catch (err) {
      if (place) mount(place, html``);
      const warning = root.querySelector('[data-ref="warning"]');
      if (err?.cancelled) {
        if (warning) warning.textContent = t('jobs.cancelledNothing', 'Отменено — данные не изменены');
        return;
      }
      if (warning) warning.textContent = t('view.journal.importFailed', 'Ошибка импорта: {message}', { message: errorText(err) });
      showToast(errorText(err), 'error');
    } finally {
      setBusy(false);
    }
  }

  function reset() {
    Object.assign(state, {
      bytes: null, fileName: '', preview: null, manual: {}, sheet: '', report: null, shopId: '', groupingTouched: false,
      grouping: firstPreset?.grouping && GROUPINGS.includes(firstPreset.grouping) ? firstPreset.grouping : 'ByDoc',
    });
    ref('fileInfo').textContent = '';
    root.querySelector('[data-act="read"]').disabled = true;
    ref('sheetRow').hidden = true;
    mount(ref('sheet'), html``);
    mount(ref('step2'), html``);
    applyPreset();
    showStep(1);
  }

  const actions = {
    choose: () => fileInput.click(),
    read: () => readJournal(),
    dry: () => runImport(true),
    run: () => runImport(false),
    again: () => reset(),
    // After a dry run the mapping, the point and the grouping are still as they were.
    back: () => {
      showStep(2);
      ref('step1').hidden = false;
    },
    errorsCsv: () => {
      saveText(errorsFileName(state.report?.sheet), errorsCsv(t, state.report?.errors, errorText));
      showToast(t('view.journal.toast.errorsSaved', 'Файл с ошибками скачан'), 'success');
    },
  };
  // Nothing starts while a step is at work.
  onAction(root, Object.fromEntries(Object.entries(actions).map(([act, run]) => [act, (el) => state.busy || run(el)])));
  root.addEventListener('change', (event) => {
    const el = event.target;
    if (el === presetSelect) {
      state.presetSlug = el.value;
      applyPreset();
    } else if (el === ref('sheet')) {
      state.sheet = el.value;
      readJournal();
    } else if (el.matches?.('select[data-field]')) {
      state.manual[el.dataset.field] = el.value;
      el.setAttribute('style', FRAME_STYLES[frameKind(el.value, detectedOf(el.dataset.field))]);
      updateWarning();
    } else if (el.matches?.('[data-ref="shop"]')) {
      state.shopId = el.value;
    } else if (el.matches?.('[data-ref="grouping"]')) {
      state.grouping = el.value || 'ByDoc';
      state.groupingTouched = true;
    }
  });
  fileInput.addEventListener('change', async () => {
    const chosen = fileInput.files?.[0];
    fileInput.value = '';
    if (!chosen) return;
    try {
      const bytes = Array.from(new Uint8Array(await chosen.arrayBuffer()));
      Object.assign(state, { bytes, fileName: chosen.name, preview: null, manual: {}, sheet: '', report: null });
      mount(ref('step2'), html``);
      ref('sheetRow').hidden = true;
      showStep(1);
      ref('fileInfo').textContent = t('view.journal.fileInfo', 'Файл: {name} ({size} байт) — нажмите «Прочитать журнал»', {
        name: chosen.name, size: formatNumber(bytes.length),
      });
      root.querySelector('[data-act="read"]').disabled = false;
    } catch {
      ref('fileInfo').textContent = '';
      showToast(t('view.journal.readFailed', 'Не удалось прочитать файл'), 'error');
    }
  });

  presetSelect.value = state.presetSlug;
  applyPreset();
  showStep(1);
}

