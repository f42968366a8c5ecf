// What the order screens share: the statuses they offer, the payment methods, how numbers,
// dates and factory requests are shown, the order kind the selected profile gives them, the
// order documents, and the two small actions around PDF files. Plain data and functions that
// read only the selected profile, so node tests reach them.
import { t } from '../i18n.js';
import { pdfEngineStatus } from '../api.js';
import { openSavedFile } from '../open-file.js';
import { html } from '../kit/html.js';
import { text, asList, own } from '../kit/text.js';
import { formatDay, localDay, parseIsoDateTime } from '../kit/format.js';
import { statusLabel, statusColor, ORDER_STATUS_LABELS } from '../kit/status.js';
import { showToast } from '../kit/overlay.js';
import {
  profileId, profileFamily, isWarehouseHidden, isDocumentEnabled, documentName, profileWordsApply, currentProfile,
} from '../profile-state.js';

// ---------- Profile ----------

/** The franchise profile turns orders into pre-orders from the factory. */
export const isFranchise = () => profileFamily() === 'furniture_franchise';

export const hidesWarehouse = () => isWarehouseHidden();

// ---------- Order statuses ----------

export const ORDER_STATUSES = Object.freeze([
  'pending', 'in_stock', 'delivery', 'completed', 'warranty', 'overdue', 'cancelled', 'returned',
  'new', 'confirmed', 'in_progress', 'assembled', 'delivered',
]);

export const FINAL_ORDER_STATUSES = Object.freeze(['completed', 'cancelled', 'returned']);

export const isFinalStatus = (status) => FINAL_ORDER_STATUSES.includes(status);

export function nextOrderStatus(status) {
  if (status === 'pending') return 'in_stock';
  if (status === 'new') return 'confirmed';
  const at = ORDER_STATUSES.indexOf(status);
  if (at < 0) return null;
  return ORDER_STATUSES[Math.min(at + 1, ORDER_STATUSES.length - 1)];
}

export const orderNumberText = (order) => (text(order?.order_number) !== '' ? order.order_number : `#${text(order?.id)}`);

/**
 * The word of an order status: the profile's own while its words apply (in Russian), the
 * interface's translation of a built-in status otherwise; an unknown status as the profile
 * or the record names it.
 */
export function orderStatusLabel(status) {
  if (!profileWordsApply() && own(ORDER_STATUS_LABELS, status)) {
    return t(`view.orders.state.${status}`, ORDER_STATUS_LABELS[status]);
  }
  return statusLabel(status, 'order');
}

export const orderStatusBadge = (status) => html`<span class="${['badge', statusColor(status, 'order')]}">${orderStatusLabel(status)}</span>`;

const DAY_RE = /^(\d{4})-(\d{2})-(\d{2})/;

export { formatDay };

// ---------- Payment ----------

export const PAYMENT_METHODS = Object.freeze([
  { value: 'cash', label: 'Наличные' },
  { value: 'qr', label: 'QR-код' },
  { value: 'terminal_orvel', label: 'Терминал Orvel' },
  { value: 'terminal_alfa', label: 'Терминал Альфа' },
].map((m) => Object.freeze(m)));

export const paymentOptions = () => PAYMENT_METHODS.map((m) => ({ value: m.value, label: t(`view.orders.payment.${m.value}`, m.label) }));

export function paymentLabel(value) {
  if (text(value) === '') return '—';
  const known = PAYMENT_METHODS.find((m) => m.value === value);
  return known ? t(`view.orders.payment.${known.value}`, known.label) : String(value);
}

// ---------- Factory requests ----------

const FACTORY_STATUSES = Object.freeze({
  new: ['Новый', 'gray'],
  sent: ['Отправлен', 'blue'],
  confirmed: ['Подтверждён', 'blue'],
  in_production: ['В производстве', 'amber'],
  shipped: ['Отгружен', 'purple'],
  done: ['Готов', 'green'],
  cancelled: ['Отменён', 'red'],
});

export const FACTORY_FLOW = Object.freeze(['new', 'sent', 'confirmed', 'in_production', 'shipped', 'done']);
export const FINAL_FACTORY_STATUSES = Object.freeze(['done', 'cancelled']);

export function factoryStatusLabel(status) {
  return own(FACTORY_STATUSES, status) ? t(`view.orders.factoryStatus.${status}`, FACTORY_STATUSES[status][0]) : text(status);
}

export function factoryStatusBadge(request) {
  if (!request) return html`<span class="muted">—</span>`;
  const color = own(FACTORY_STATUSES, request.status) ? FACTORY_STATUSES[request.status][1] : 'gray';
  return html`<span class="${['badge', color]}">${factoryStatusLabel(request.status)}</span>`;
}

export function nextFactoryStatus(status) {
  const at = FACTORY_FLOW.indexOf(status);
  return at < 0 || at === FACTORY_FLOW.length - 1 ? null : FACTORY_FLOW[at + 1];
}

/** Order id -> that order's request with the highest id. */
export function latestFactoryRequests(requests) {
  const latest = new Map();
  for (const r of asList(requests)) {
    const known = latest.get(r.order_id);
    if (!known || Number(r.id) > Number(known.id)) latest.set(r.order_id, r);
  }
  return latest;
}

const FACTORY_DAYS = 14;

// The day an order was taken: the local calendar day of its creation stamp.
function createdDay(order) {
  const stamp = text(order?.created_at).trim().replace(' ', 'T');
  if (/^\d{4}-\d{2}-\d{2}$/.test(stamp)) return DAY_RE.exec(stamp);
  const at = parseIsoDateTime(stamp);
  return at ? DAY_RE.exec(localDay(at)) : null;
}

export function factoryDueDate(order) {
  const arrival = DAY_RE.exec(text(order?.warehouse_arrival_date));
  if (arrival) return arrival[0];
  const created = createdDay(order);
  if (!created) return null;
  const due = new Date(Date.UTC(Number(created[1]), Number(created[2]) - 1, Number(created[3]) + FACTORY_DAYS));
  return due.toISOString().slice(0, 10);
}

export function factoryOverdue(request, order, today = localDay()) {
  if (!request || FINAL_FACTORY_STATUSES.includes(request.status)) return false;
  const due = factoryDueDate(order);
  return due !== null && due < today;
}

// ---------- Order kinds ----------

// [key, Russian text] pairs; the texts are looked up when a kind is taken, so a change of
// language shows at the next drawing.
const kindKey = (cluster, name) => `view.orders.kind.${cluster}.${name}`;
const STEP_CLIENT = ['view.orders.step.client', 'Клиент'];
const STEP_MONEY = ['view.orders.step.money', 'Стоимость'];
const STEP_ITEMS = ['view.orders.step.items', 'Позиции'];

const BASE_LABELS = Object.freeze({
  client: ['client', 'Клиент'],
  shop: ['shop', 'Точка'],
  created: ['created', 'Создан'],
  warehouse_arrival_date: ['warehouse', 'Приход на склад'],
  client_shipment_date: ['shipment', 'Отгрузка клиенту'],
  items_sum: ['itemsSum', 'Сумма товаров'],
  delivery_cost: ['delivery', 'Доставка'],
  lift_cost: ['lift', 'Подъём'],
  assembly_cost: ['assembly', 'Сборка'],
  discount: ['discount', 'Скидка'],
  prepayment: ['prepayment', 'Предоплата'],
  payment_date: ['paymentDate', 'Дата оплаты'],
});

// The suffix each relabelled fact takes in its key.
const LABEL_SUFFIX = Object.fromEntries(Object.entries(BASE_LABELS).map(([label, [suffix]]) => [label, suffix]));

const SECTIONS_PLAIN = ['info', 'items', 'totals', 'history', 'factory', 'docs'];
const INFO_RETAIL = ['number', 'client', 'shop', 'status', 'warehouse', 'shipment', 'created'];

const group = (key, title, fields) => ({ key, title, fields });
const clientGroup = group('client', STEP_CLIENT, ['client']);
const moneyGroup = group('money', STEP_MONEY, ['money']);

function base(cluster, spec) {
  return {
    kind: [kindKey(cluster, 'name'), spec.kind],
    steps: {
      client: STEP_CLIENT,
      items: spec.stepItems ?? [kindKey(cluster, 'stepItems'), spec.stepItemsText],
      details: [kindKey(cluster, 'stepDetails'), spec.stepDetails],
      money: spec.stepMoney ? [kindKey(cluster, 'stepMoney'), spec.stepMoney] : STEP_MONEY,
    },
    hint: spec.hint ? [kindKey(cluster, 'hint'), spec.hint] : null,
    sections: spec.sections ?? SECTIONS_PLAIN,
    factoryPlace: spec.factoryPlace ?? 'bottom',
    factoryAlways: spec.factoryAlways,
    info: spec.info ?? INFO_RETAIL,
    itemsTitle: spec.itemsTitle ?? [kindKey(cluster, 'itemsTitle'), spec.itemsTitleText],
    itemsCol: [kindKey(cluster, 'itemsCol'), spec.itemsCol],
    totalsTitle: [kindKey(cluster, 'totalsTitle'), spec.totalsTitle],
    labels: Object.fromEntries(Object.entries(spec.labels ?? {})
      .map(([label, textRu]) => [label, [kindKey(cluster, `lbl.${LABEL_SUFFIX[label]}`), textRu]])),
    formGroups: [clientGroup, group(spec.group[0], [kindKey(cluster, spec.group[1]), spec.group[2]], spec.group[3]),
      spec.money ? group('money', [kindKey(cluster, spec.money[0]), spec.money[1]], ['money']) : moneyGroup],
  };
}

const DETAILS_FIELDS = ['shop_id', 'status', 'warehouse_arrival_date', 'client_shipment_date'];

export const ORDER_KIND_BASES = Object.freeze({
  retail: base('retail', {
    kind: 'Продажа в магазине', stepItemsText: 'Товары', stepDetails: 'Оформление', factoryAlways: true,
    itemsTitleText: 'Товары', itemsCol: 'Товар', totalsTitle: 'Итого',
    group: ['details', 'grpDetails', 'Оформление', DETAILS_FIELDS],
  }),
  beauty: base('beauty', {
    kind: 'Визит клиента', stepItemsText: 'Услуги', stepDetails: 'Визит',
    hint: 'Проверьте дату и время визита, салон и оказанные услуги.',
    sections: ['info', 'totals', 'items', 'history', 'factory', 'docs'], factoryAlways: false,
    info: ['number', 'client', 'status', 'shipment', 'shop', 'created'],
    itemsTitleText: 'Услуги и материалы', itemsCol: 'Услуга / материал', totalsTitle: 'Стоимость визита',
    labels: {
      shop: 'Салон', client_shipment_date: 'Дата и время визита', items_sum: 'Сумма услуг',
      delivery_cost: 'Материалы', lift_cost: 'Доп. услуги', assembly_cost: 'Прочее',
    },
    group: ['schedule', 'grpSchedule', 'Визит', ['client_shipment_date', 'shop_id', 'status']],
  }),
  services: base('services', {
    kind: 'Заказ-наряд', stepItemsText: 'Работы', stepDetails: 'Сроки',
    hint: 'Сверьте работы, запчасти и дату выдачи — от них зависит приёмка.', factoryAlways: false,
    info: ['number', 'client', 'status', 'warehouse', 'shipment', 'shop', 'created'],
    itemsTitleText: 'Работы и запчасти', itemsCol: 'Работа / деталь', totalsTitle: 'Итого по заказ-наряду',
    labels: {
      shop: 'Пункт', warehouse_arrival_date: 'Приход запчастей', client_shipment_date: 'Выдача клиенту',
      items_sum: 'Сумма работ', delivery_cost: 'Выезд / доставка', lift_cost: 'Доп. работы',
      assembly_cost: 'Монтаж / настройка', prepayment: 'Аванс',
    },
    group: ['job', 'grpJob', 'Работы', DETAILS_FIELDS],
  }),
  furniture_franchise: base('furniture_franchise', {
    kind: 'Предзаказ с завода', stepItemsText: 'Позиции', stepDetails: 'Предзаказ', stepMoney: 'Оплата',
    hint: 'Ключевое — статус запроса на завод, срок готовности и доплата остатка.',
    sections: ['info', 'items', 'totals', 'history', 'docs'], factoryPlace: 'top', factoryAlways: true,
    info: ['number', 'client', 'status', 'payment_method', 'payment_date', 'receipt', 'shipment', 'created'],
    itemsTitleText: 'Позиции предзаказа', itemsCol: 'Изделие', totalsTitle: 'Расчёт по предзаказу',
    group: ['deal', 'grpDeal', 'Оформление предзаказа', ['shop_id', 'status', 'client_shipment_date']],
    money: ['grpMoney', 'Оплата и услуги'],
  }),
  default: base('default', {
    kind: 'Заказ', stepItems: STEP_ITEMS, stepDetails: 'Оформление', factoryAlways: true,
    itemsTitle: STEP_ITEMS, itemsCol: 'Товар', totalsTitle: 'Итого',
    group: ['details', 'grpDetails', 'Оформление', DETAILS_FIELDS],
  }),
});

const WRITTEN_MASTER = 'Мастер, дата и время записи — первым делом.';

export const ORDER_KIND_OVERRIDES = Object.freeze({
  'retail/flowers': {
    kind: 'Доставка букета', hint: 'Главное — дата, время и адрес доставки: букет не хранится на складе.',
    info: ['number', 'client', 'status', 'shipment', 'shop', 'created'],
    labels: { client_shipment_date: 'Дата и время доставки', items_sum: 'Сумма букета', assembly_cost: 'Открытка / упаковка' },
  },
  'retail/furniture': {
    kind: 'Продажа мебели', hint: 'Проверьте приход на склад, сборку и подъём — от них зависит дата отгрузки.',
    labels: { assembly_cost: 'Сборка', lift_cost: 'Подъём' },
  },
  'retail/electronics': { kind: 'Продажа техники', hint: 'К заказу приложите чек и гарантийный талон.' },
  'retail/clothes': { kind: 'Продажа одежды', hint: 'Проверьте отгрузку: примерка и подгонка — до выдачи.' },
  'retail/atelier': { kind: 'Пошив и подгонка', hint: 'Срок и примерка важнее складских остатков.' },
  'retail/woodworking': { kind: 'Изделия из дерева', hint: 'Отметьте срок изготовления и сборку изделия.' },
  'beauty/barber': { kind: 'Визит в барбершоп', hint: WRITTEN_MASTER },
  'beauty/cosmetology': { kind: 'Косметологическая процедура', hint: 'Проверьте действующее согласие на процедуру.' },
  'beauty/nails': { kind: 'Визит (ноготевой сервис)', hint: WRITTEN_MASTER },
  'beauty/salon': { kind: 'Визит в салон', hint: WRITTEN_MASTER },
  'beauty/spa': { kind: 'SPA-программа', hint: 'Проверьте расписание и занятость кабинета.' },
  'beauty/tattoo': { kind: 'Сеанс тату / перманент', hint: 'Проверьте согласие на процедуру и возраст клиента.' },
  'services/autoservice': { kind: 'Заказ-наряд (автосервис)', hint: 'Сверьте работы, запчасти и дату выдачи автомобиля.' },
  'services/moto': { kind: 'Заказ-наряд (мототехника)', hint: 'Сверьте работы и дату выдачи техники.' },
  'services/tire': { kind: 'Шиномонтаж', hint: 'Укажите работы и готовность к выдаче.' },
  'services/station': { kind: 'Работы на станции', hint: 'Сверьте работы и дату выдачи.' },
  'services/detailing': { kind: 'Детейлинг', hint: 'Сверьте состав работ и готовность к выдаче.' },
  'services/repair': { kind: 'Ремонт', hint: 'Опишите работы и согласуйте срок выдачи.' },
  'services/fitness': { kind: 'Занятие / абонемент', hint: 'Проверьте дату занятия и остаток занятий.' },
  'services/cleaning': { kind: 'Уборка', hint: 'Адрес и время выезда важнее складских полей.' },
  'services/photo': { kind: 'Фотосессия', hint: 'Проверьте дату, время и продолжительность съёмки.' },
});

const say = (pair) => (pair ? t(pair[0], pair[1]) : '');

/** The order kind of the selected profile, its texts in the current language. */
export function orderKind() {
  const cluster = profileFamily() || 'default';
  const chosen = own(ORDER_KIND_BASES, cluster) ? ORDER_KIND_BASES[cluster] : ORDER_KIND_BASES.default;
  const labels = Object.fromEntries(Object.entries(BASE_LABELS)
    .map(([label, [suffix, textRu]]) => [label, t(`view.orders.base.${suffix}`, textRu)]));
  for (const [label, pair] of Object.entries(chosen.labels)) labels[label] = say(pair);
  const kind = {
    kind: say(chosen.kind),
    steps: Object.fromEntries(Object.entries(chosen.steps).map(([step, pair]) => [step, say(pair)])),
    hint: say(chosen.hint),
    sections: chosen.sections.slice(),
    factoryPlace: chosen.factoryPlace,
    factoryAlways: chosen.factoryAlways,
    info: chosen.info.slice(),
    itemsTitle: say(chosen.itemsTitle),
    itemsCol: say(chosen.itemsCol),
    totalsTitle: say(chosen.totalsTitle),
    labels,
    formGroups: chosen.formGroups.map((g) => ({ key: g.key, title: say(g.title), fields: g.fields.slice() })),
  };
  const id = profileId();
  if (!own(ORDER_KIND_OVERRIDES, id)) return kind;
  const over = ORDER_KIND_OVERRIDES[id];
  const sub = `view.orders.sub.${id.replace('/', '.')}`;
  kind.kind = t(`${sub}.name`, over.kind);
  kind.hint = t(`${sub}.hint`, over.hint);
  for (const [label, textRu] of Object.entries(over.labels ?? {})) labels[label] = t(`${sub}.lbl.${LABEL_SUFFIX[label]}`, textRu);
  if (over.info) kind.info = over.info.slice();
  return kind;
}

// ---------- Documents ----------

export const ORDER_DOCUMENTS = Object.freeze([
  'order_blank', 'delivery_note', 'receipt', 'return_form', 'price_list', 'visit_card', 'appointment', 'consent_pd',
  'consent_medical', 'gift_certificate', 'work_order', 'acceptance_act', 'work_act', 'warranty', 'route_list', 'label',
]);

export const documentLabel = (key) => documentName(key, t(`view.orders.doc.${key}`, key));

export const documentEnabled = (key) => isDocumentEnabled(key);

// The documents each template family prints for one order; under the franchise the work order
// is the factory request, not a print.
export const FAMILY_DOCUMENTS = Object.freeze({
  retail: ['order_blank', 'delivery_note', 'receipt', 'return_form', 'price_list'],
  services: ['work_order', 'acceptance_act', 'work_act', 'warranty', 'route_list'],
  beauty: ['visit_card', 'appointment', 'consent_pd', 'consent_medical', 'gift_certificate'],
  korfa: ['order_blank', 'delivery_note', 'return_form', 'work_order', 'label'],
});

/** The template family of a profile: its cluster (else its id) up to the first "/". */
export function templateFamily(profile) {
  const cluster = typeof profile?.cluster === 'string' ? profile.cluster.trim() : '';
  const source = cluster !== '' ? cluster : (typeof profile?.id === 'string' ? profile.id : '');
  const head = source.trim().split('/')[0];
  if (head === 'korfa' || head === 'furniture_franchise') return 'korfa';
  return head === 'beauty' || head === 'services' ? head : 'retail';
}

/** The card's document buttons: the family's documents the profile leaves on, in the card's order. */
export const enabledDocuments = () => {
  const family = FAMILY_DOCUMENTS[templateFamily(currentProfile())];
  return ORDER_DOCUMENTS.filter((key) => family.includes(key) && documentEnabled(key));
};

/** Whether a PDF can be made; says how to get a browser when it cannot. */
export async function ensurePdfEngine() {
  let status;
  try {
    status = await pdfEngineStatus();
  } catch {
    // Without an answer the export itself tells what is wrong.
    return true;
  }
  if (status?.available) return true;
  showToast(t('view.orders.pdfEngineMissing', 'Для печати PDF нужен Google Chrome или Microsoft Edge. Укажите путь к браузеру: Настройки → Печать PDF.'), 'error', 8000);
  return false;
}

export { openSavedFile };
