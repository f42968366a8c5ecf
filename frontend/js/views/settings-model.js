// Tables and checks of the settings view and the first-run wizard that need no
// DOM, kept apart so they can be tested under node.
import { formatDateTime, formatNumber } from '../kit/format.js';

// Tabs in strip order: key, title key, Russian title.
export const SETTINGS_TABS = [
  ['appearance', 'settings.tab.appearance', 'Внешний вид'],
  ['requisites', 'settings.tab.requisites', 'Мои реквизиты'],
  ['print', 'settings.tab.print', 'Печать PDF'],
  ['profile', 'settings.tab.profile', 'Профиль'],
  ['backups', 'settings.tab.backups', 'Резервные копии'],
  ['about', 'settings.tab.about', 'О программе'],
  ['language', 'settings.tab.language', 'Язык'],
  ['notify', 'settings.tab.notify', 'Уведомления'],
].map(([key, titleKey, title]) => Object.freeze({ key, titleKey, title, panelId: `panel-${key}` }));

// Business verticals of the first-run wizard; their titles also name the
// vertical in the appearance tab's theme hint.
export const VERTICALS = [
  {
    id: 'retail',
    title: 'Торговля и производство',
    description: 'Мебельное производство, опт и розница, мастерские, ателье: изделия, цеха, заказы и остатки.',
  },
  {
    id: 'beauty',
    title: 'Красота и здоровье',
    description: 'Салоны красоты, парикмахерские, косметология и спа: записи гостей, услуги и мастера.',
  },
  {
    id: 'services',
    title: 'Авто и техобслуживание',
    description: 'Автосервисы, шиномонтаж, детейлинг и мотосервисы: заявки на работы, записи и сервис.',
  },
  {
    id: 'furniture_franchise',
    title: 'Мебельная франшиза',
    description: 'Франшиза «Корфа»: предзаказ мебели с завода — заявки, характеристики моделей и доставка без склада.',
  },
];

export function verticalTitle(id) {
  return VERTICALS.find((v) => v.id === id)?.title ?? null;
}

/** The vertical whose themes the appearance tab offers: the profile's cluster, else retail. */
export function profileVertical(profile) {
  const cluster = profile && typeof profile === 'object' ? profile.cluster : null;
  return typeof cluster === 'string' && cluster !== '' ? cluster : 'retail';
}

const THEME_PREVIEWS = {
  'retail-0': ['#0f1420', '#4f8cff'],
  'retail-1': ['#0c1526', '#5aa2ff'],
  'retail-2': ['#0e0f22', '#6f7bff'],
  'retail-3': ['#0a0d13', '#4d8fe6'],
  'beauty-0': ['#180f17', '#ff7a9e'],
  'beauty-1': ['#141022', '#b48cff'],
  'beauty-2': ['#171410', '#e0b054'],
  'beauty-3': ['#0f1a1a', '#3ecfb1'],
  'services-0': ['#0c1620', '#22d3ee'],
  'services-1': ['#0b1619', '#2aa8a0'],
  'services-2': ['#0d1022', '#6c7bff'],
  'services-3': ['#12141a', '#9aa7bd'],
};

/** Background and accent of a theme card's preview. */
export function themePreview(id) {
  const [bg, accent] = THEME_PREVIEWS[id] ?? ['#0f1420', '#4f8cff'];
  return { bg, accent };
}

/** The stored theme when it is one of the offered choices, else null. */
export function activeThemeId(stored, choices) {
  if (typeof stored !== 'string' || stored === '') return null;
  return (choices ?? []).some((c) => c && c.id === stored) ? stored : null;
}

// Images chosen for the logo and the workspace background.
export const IMAGE_FILE_LIMIT = 3 * 1024 * 1024;
export const IMAGE_DATA_URL_LIMIT = 4 * 1024 * 1024;

/** The refusal of a chosen file as [key, Russian text], or null when it may be read. */
export function imageFileProblem(file) {
  if (!file) return ['settings.appearance.errNoFile', 'Файл не выбран'];
  const type = typeof file.type === 'string' ? file.type : '';
  if (!type.startsWith('image/')) {
    return ['settings.appearance.errNotImage', 'Поддерживаются только изображения (PNG/JPG/SVG и т.п.)'];
  }
  if (Number(file.size) > IMAGE_FILE_LIMIT) {
    return ['settings.appearance.errTooBig', 'Файл слишком большой (лимит ~3 МБ)'];
  }
  return null;
}

/** Only image data URLs ever reach an img src or a CSS url(). */
export function isImageDataUrl(value) {
  return typeof value === 'string' && value.startsWith('data:image/');
}

export function dataUrlProblem(url) {
  if (!isImageDataUrl(url)) return ['settings.appearance.errReadImage', 'Не удалось прочитать файл изображения'];
  if (url.length > IMAGE_DATA_URL_LIMIT) {
    return ['settings.appearance.errEncoded', 'Изображение слишком большое после кодирования (лимит ~4 МБ).'];
  }
  return null;
}

/** A size as a number text in the interface's form (one decimal at most) and a unit name of `settings.units.*`. */
export function byteSize(bytes) {
  const n = Number(bytes);
  const size = Number.isFinite(n) && n > 0 ? n : 0;
  const tenths = (v) => formatNumber(Math.round(v * 10) / 10);
  if (size < 1024) return { amount: formatNumber(Math.round(size)), unit: 'bytes' };
  if (size < 1024 * 1024) return { amount: tenths(size / 1024), unit: 'kb' };
  return { amount: tenths(size / (1024 * 1024)), unit: 'mb' };
}

export const UNIT_FALLBACKS = { bytes: 'Б', kb: 'КБ', mb: 'МБ' };

/** Human text of a size, with the unit names given by the caller's translation. */
export function formatByteSize(bytes, unitText = (unit) => UNIT_FALLBACKS[unit]) {
  const { amount, unit } = byteSize(bytes);
  return `${amount} ${unitText(unit)}`;
}

/** A copy's time in local time to the minute, written as the interface writes dates; other text unchanged, nothing as "—". */
export function backupDate(text) {
  if (text === undefined || text === null || text === '') return '—';
  const d = new Date(String(text));
  if (Number.isNaN(d.getTime())) return String(text);
  return formatDateTime(d.toISOString());
}
