// The words of contact access, one set for the clients' cards and the collaboration screens:
// the states of a request for a client's contacts and the sources a grant comes from.
import { t } from '../i18n.js';
import { text, own } from '../kit/text.js';

const REQUEST_STATES = Object.freeze({
  pending: ['amber', 'на рассмотрении'],
  approved: ['green', 'одобрена'],
  rejected: ['red', 'отклонена'],
  revoked: ['gray', 'отозвана'],
  expired: ['gray', 'истекла'],
  cancelled: ['gray', 'отменена'],
});

/** A request's state as { tone, label }; an unknown state shows its code in gray. */
export function requestState(status) {
  const key = text(status);
  if (!own(REQUEST_STATES, key)) return { tone: 'gray', label: key || '—' };
  const [tone, russian] = REQUEST_STATES[key];
  return { tone, label: t(`view.collab.requestStatus.${key}`, russian) };
}

const SOURCES = Object.freeze({
  request: 'по запросу', manual: 'выдано вручную', group: 'вся группа', role: 'роль', shop: 'точка', session: 'соработа',
});

export const isKnownSource = (source) => own(SOURCES, text(source));

/** The name of a grant's source, or '' for a source without one. */
export const sourceName = (source) =>
  (isKnownSource(source) ? t(`view.collab.source.${text(source)}`, SOURCES[text(source)]) : '');
