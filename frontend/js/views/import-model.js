// What the import view computes without a page: the CSV cards, the shop argument, the
// template's file name and bytes, the decoding of a chosen file (strict UTF-8, else
// Windows-1251, as spreadsheets save it) and the wording of an import's result. Kept apart
// from the view so node tests reach it.

/** The CSV cards in order: entity, title, the columns line, whether a shop is chosen. */
export const CSV_CARDS = Object.freeze([
  Object.freeze({ entity: 'clients', title: 'Клиенты', columns: 'ФИО; Телефон; Email; Адрес доставки; Источник; Примечание; Точка', shops: true }),
  Object.freeze({ entity: 'products', title: 'Товары', columns: 'Артикул; Название; Цена; Закупочная цена; Ед. изм.; Описание; Активен; Категория', shops: false }),
  Object.freeze({ entity: 'leads', title: 'Лиды', columns: 'ФИО; Телефон; Email; Источник; Статус; Комментарий; Бюджет; Точка', shops: true }),
]);

/** The shop argument of a card: the selected id as a number, or null for all shops and for cards without a choice. */
export function shopArg(card, selectValue) {
  if (!card?.shops) return null;
  if (selectValue === undefined || selectValue === null || selectValue === '') return null;
  const n = Number(selectValue);
  return Number.isSafeInteger(n) ? n : null;
}

export const templateFileName = (entity) => `tarvik_${entity}_template.csv`;

/** The template text as a download: UTF-8 with a byte-order mark in front. */
export const templateBlobParts = (textValue) => ['\ufeff', String(textValue ?? '')];

/**
 * The text of a chosen file's bytes: strict UTF-8 when the bytes are UTF-8, else
 * Windows-1251 (what spreadsheets on Russian systems save); one leading byte-order mark dropped.
 */
export function decodeCsvBytes(bytes) {
  const data = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let textValue;
  let encoding;
  try {
    textValue = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(data);
    encoding = 'UTF-8';
  } catch {
    textValue = new TextDecoder('windows-1251').decode(data);
    encoding = 'Windows-1251';
  }
  if (textValue.startsWith('\ufeff')) textValue = textValue.slice(1);
  return { text: textValue, encoding };
}

const count = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);

/** The figures of an import's reply. */
export function importSummary(report) {
  const errors = Array.isArray(report?.errors) ? report.errors : [];
  return {
    total: count(report?.total),
    imported: count(report?.imported),
    errors: errors.map((e) => ({ row: e?.row, message: e?.message })),
    clean: errors.length === 0,
  };
}

/** The legacy report's rows and total. */
export function legacySummary(report) {
  const tables = Array.isArray(report?.tables) ? report.tables : [];
  return {
    source: report?.source_path ?? '',
    rows: tables.map((r) => ({ table: r?.table ?? '', rows: r?.rows })),
    total: report?.total_rows,
  };
}
