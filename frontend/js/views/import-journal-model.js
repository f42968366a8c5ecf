// Rules of the sales-journal wizard that need no page: the mapping table's fields, which
// required mappings are missing, the column choices and their frames, the report's names and
// the error file. Texts come through the `t` the caller passes, so node tests can use the
// Russian fallbacks.

export const GROUPINGS = Object.freeze(['ByDoc', 'ByDateClient', 'RowPerOrder']);

export const GROUPING_LABELS = Object.freeze({
  ByDoc: 'По № документа (один чек — один заказ)',
  ByDateClient: 'По дате и клиенту (все покупки за день)',
  RowPerOrder: 'Каждая строка — отдельный заказ',
});

/** The mapping table's rows, in the journal's field order. req: 'required', 'product' or ''. */
export const JOURNAL_FIELDS = Object.freeze([
  { field: 'client_phone', label: 'Телефон клиента', req: 'required' },
  { field: 'client_name', label: 'Имя клиента', req: '' },
  { field: 'article', label: 'Артикул товара', req: 'product' },
  { field: 'product_name', label: 'Название товара', req: 'product' },
  { field: 'price', label: 'Цена', req: '' },
  { field: 'qty', label: 'Кол-во', req: '' },
  { field: 'doc_no', label: '№ документа', req: '' },
  { field: 'date', label: 'Дата', req: 'required' },
  { field: 'total', label: 'Сумма заказа', req: '' },
  { field: 'status', label: 'Статус', req: '' },
]);

export const fieldLabel = (t, f) => t(`view.journal.field.${f.field}`, f.label);
export const groupingLabel = (t, g) => t(`view.journal.grouping.${g}`, GROUPING_LABELS[g] ?? GROUPING_LABELS.ByDoc);

const hasColumn = (v) => v !== null && v !== undefined && v !== '';

/** The missing items, in order: the product pair first, then the required fields without a column. */
export function missingMappings(t, mapping) {
  const out = [];
  if (!hasColumn(mapping.article) && !hasColumn(mapping.product_name)) {
    out.push(t('view.journal.missing.product', 'артикул или название товара'));
  }
  for (const f of JOURNAL_FIELDS) {
    if (f.req === 'required' && !hasColumn(mapping[f.field])) out.push(fieldLabel(t, f));
  }
  return out;
}

/** The column a field's select shows: the user's choice, else the recognised one, else none. */
export function selectedColumn(manual, detected) {
  if (hasColumn(manual)) return Number(manual);
  if (hasColumn(detected)) return Number(detected);
  return null;
}

/** 'auto' (green) for the recognised column, 'manual' (amber) for another, '' for none. */
export function frameKind(value, detected) {
  if (!hasColumn(value)) return '';
  return hasColumn(detected) && Number(value) === Number(detected) ? 'auto' : 'manual';
}

// The tints come from the theme, so a dark theme keeps the choice readable.
export const FRAME_STYLES = Object.freeze({
  auto: 'border: 1px solid #2e7d32; background: var(--green-bg)',
  manual: 'border: 1px solid #b58900; background: var(--amber-bg)',
  '': '',
});

/** "Кол. {n}: {title}" with the title trimmed and cut, or the no-title text. */
export function columnOptionText(t, index, title) {
  let name = String(title ?? '').trim();
  if (!name) name = t('view.journal.noTitle', '— без заголовка —');
  else if ([...name].length > 42) name = `${[...name].slice(0, 39).join('')}…`;
  return t('view.journal.columnOption', 'Кол. {n}: {title}', { n: index + 1, title: name });
}

/** Up to three samples, each cut to 60 characters, joined by " · ". */
export function samplesLine(samples) {
  return (Array.isArray(samples) ? samples : [])
    .slice(0, 3)
    .map((s) => [...String(s)].slice(0, 60).join(''))
    .join(' · ');
}

export const blankTitles = (columns) => !Array.isArray(columns) || columns.length === 0 || columns.every((c) => !String(c ?? '').trim());

/** The journal's name in the report: the preset's title, else "произвольный («slug»)", else "произвольный". */
export function journalName(t, report, presets) {
  const preset = (presets ?? []).find((p) => p?.slug === report?.journal);
  if (preset) return String(preset.title ?? '');
  if (report?.journal) return t('view.journal.report.customNamed', 'произвольный («{slug}»)', { slug: report.journal });
  return t('view.journal.report.custom', 'произвольный');
}

/** The shop's name, "#id" for one not in the list, "—" for none. */
export function shopName(report, shops) {
  const id = Number(report?.shop_id ?? 0);
  if (!id) return '—';
  const shop = (shops ?? []).find((s) => Number(s?.id) === id);
  return shop ? String(shop.name ?? '') : `#${id}`;
}

const quoted = (v) => `"${String(v ?? '').replace(/"/g, '""')}"`;

/** The error download: a header line and one line per error, quoted, ";" between, CR LF after each. */
export function errorsCsv(t, errors, words = (e) => e?.message) {
  const head = [t('view.journal.report.row', 'Строка'), t('view.journal.report.error', 'Ошибка')];
  const lines = [head.map(quoted).join(';')];
  for (const e of errors ?? []) lines.push([quoted(e?.row), quoted(words(e))].join(';'));
  return `${lines.join('\r\n')}\r\n`;
}

export const errorsFileName = (sheet) => `xlsx_import_errors_${sheet || 'journal'}.csv`;

/** The import's configuration with all seven keys. */
export function buildConfig({ bytes, presetSlug, sheet, shopId, mapping, grouping, dryRun }) {
  const cols = {};
  for (const f of JOURNAL_FIELDS) cols[f.field] = hasColumn(mapping[f.field]) ? Number(mapping[f.field]) : null;
  return {
    bytes,
    preset_slug: presetSlug ?? '',
    sheet,
    shop_id: shopId,
    mapping: cols,
    grouping: GROUPINGS.includes(grouping) ? grouping : 'ByDoc',
    dry_run: Boolean(dryRun),
  };
}
