// What the import view computes without a page: the CSV cards, the shop argument, the
// template's file name and bytes, a chosen file's bytes as the import takes them and the
// figures of an import's result. Kept apart from the view so node tests reach it.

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
 * A chosen file's bytes as Base64, as the import takes them: the back end tells the file's
 * encoding (UTF-8, UTF-16, Windows-1251, Windows-1252) from the bytes themselves.
 */
export function bytesToBase64(bytes) {
  const data = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let binary = '';
  const step = 0x8000;
  for (let i = 0; i < data.length; i += step) binary += String.fromCharCode(...data.subarray(i, i + step));
  return btoa(binary);
}

const count = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);

/** The figures of an import's reply. */
export function importSummary(report) {
  const errors = Array.isArray(report?.errors) ? report.errors : [];
  return {
    total: count(report?.total),
    imported: count(report?.imported),
    // A failed row keeps its code and params, from which the view composes its reason.
    errors: errors.map((e) => ({ row: e?.row, message: e?.message, code: e?.code ?? null, params: e?.params ?? {} })),
    clean: errors.length === 0,
    encoding: typeof report?.encoding === 'string' ? report.encoding : '',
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
