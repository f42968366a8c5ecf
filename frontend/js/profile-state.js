// The selected business profile as the shell last applied it, with the
// accessors other views read. Kept apart from the DOM-bound shell so pure
// modules (the kit's status labels) can read it too.
//
// A preset gives its own words (view names, status words, document names) in Russian only,
// so they apply while the interface is in Russian; another language keeps its translations.
import { baseText, getLocale } from './i18n.js';

let profile = null;

export const currentProfile = () => profile;

export function setCurrentProfile(next) {
  profile = next && typeof next === 'object' ? next : null;
}

const nonEmptyText = (v) => typeof v === 'string' && v !== '';

/** True while the profile's own words are shown: the interface is in Russian. */
export const profileWordsApply = () => getLocale() === 'ru';

/** The profile's own name for a view, or null when it keeps the standard one. */
export function profileViewLabel(view) {
  if (!profileWordsApply()) return null;
  const label = profile?.labels?.view?.[view];
  if (!nonEmptyText(label) || label === baseText(`nav.view.${view}`)) return null;
  return label;
}

export function profileId() {
  if (!profile) return '';
  if (nonEmptyText(profile.id)) return profile.id;
  if (!nonEmptyText(profile.cluster)) return '';
  const subtype = profile.subtype == null ? '' : String(profile.subtype);
  return subtype === '' ? profile.cluster : `${profile.cluster}/${subtype}`;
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

export const hiddenViews = () => profileHiddenNav(profile).views;

export const hiddenGroups = () => profileHiddenNav(profile).groups;

export const isWarehouseHidden = () => hiddenViews().includes('warehouse');

/** The hidden groups and views a profile names; both empty without a usable `nav`. */
export function profileHiddenNav(p) {
  const nav = p && typeof p === 'object' ? p.nav : null;
  if (!nav || typeof nav !== 'object' || Array.isArray(nav)) return { groups: [], views: [] };
  return { groups: listed(nav.hidden_groups), views: listed(nav.hidden_views) };
}

export {
  profileViewLabel as profileViewTitle,
  profileId as currentProfileId,
  profileFamily as currentProfileCluster,
  isWarehouseHidden as profileHidesWarehouse,
};

export function isDocumentEnabled(doc) {
  const docs = profile?.documents;
  if (!profile || !docs || typeof docs !== 'object') return true;
  if (!Object.prototype.hasOwnProperty.call(docs, doc)) return false;
  return docs[doc]?.enabled !== false;
}

export function documentName(doc, fallback) {
  const name = profile?.documents?.[doc]?.name;
  return nonEmptyText(name) && profileWordsApply() ? name : fallback;
}
