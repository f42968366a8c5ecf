// The selected business profile as the shell last applied it, with the
// accessors other views read. Kept apart from the DOM-bound shell so pure
// modules (the kit's status labels) can read it too.
import { baseText } from './i18n.js';

let profile = null;

export const currentProfile = () => profile;

export function setCurrentProfile(next) {
  profile = next && typeof next === 'object' ? next : null;
}

const nonEmptyText = (v) => typeof v === 'string' && v !== '';

/** The profile's own name for a view, or null when it keeps the standard one. */
export function profileViewLabel(view) {
  const label = profile?.labels?.view?.[view];
  if (!nonEmptyText(label) || label === baseText(`nav.view.${view}`)) return null;
  return label;
}

export function profileId() {
  if (!profile) return '';
  if (nonEmptyText(profile.id)) return profile.id;
  if (profile.cluster && profile.subtype) return `${profile.cluster}/${profile.subtype}`;
  return profile.cluster ? String(profile.cluster) : '';
}

export function profileFamily() {
  const family = profileId().split('/')[0];
  return family === 'korfa' ? 'furniture_franchise' : family;
}

export function isFranchiseProfile() {
  if (!profile) return false;
  if (nonEmptyText(profile.id)) return profile.id === 'furniture_franchise/korfa';
  return profile.cluster === 'furniture_franchise' && profile.subtype === 'korfa';
}

const listed = (list) => (Array.isArray(list) ? list.filter((x) => typeof x === 'string') : []);

export function hiddenViews() {
  const nav = profile?.nav;
  return nav && typeof nav === 'object' ? listed(nav.hidden_views) : [];
}

export function hiddenGroups() {
  const nav = profile?.nav;
  return nav && typeof nav === 'object' ? listed(nav.hidden_groups) : [];
}

export const isWarehouseHidden = () => hiddenViews().includes('warehouse');

export function isDocumentEnabled(doc) {
  const docs = profile?.documents;
  if (!profile || !docs || typeof docs !== 'object') return true;
  if (!Object.prototype.hasOwnProperty.call(docs, doc)) return false;
  return docs[doc]?.enabled !== false;
}

export function documentName(doc, fallback) {
  const name = profile?.documents?.[doc]?.name;
  return nonEmptyText(name) ? name : fallback;
}
