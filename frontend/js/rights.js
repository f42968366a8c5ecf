// Which views the signed-in user may open: the rights each view's own lists need, asked once
// per sign-in. check_permission answers as the commands' guard does (a superuser holds every
// right, a denial beats a grant), so an entry is shown exactly when its view can load.
import { checkPermission } from './api.js';
import { SECTIONS } from './sections.js';

/** View -> the rights its lists need; a view not named here needs none beyond signing in. */
export const VIEW_RIGHTS = Object.freeze(
  Object.fromEntries(SECTIONS.filter((s) => s.rights.length).map((s) => [s.key, s.rights])),
);

// The rights held, or null while they are not known (before sign-in): then nothing is hidden.
let held = null;

/** Codename -> whether the signed-in user holds it, as the guard answers; a failed answer is not held. */
export async function holdsEach(codenames, check = checkPermission) {
  const answers = await Promise.all(codenames.map((c) => Promise.resolve().then(() => check(c)).then((v) => v === true, () => false)));
  return Object.fromEntries(codenames.map((c, i) => [c, answers[i]]));
}

/** Asks the back end about every right a view needs; a failed answer counts as not held. */
export async function loadRights(check = checkPermission) {
  const answers = await holdsEach([...new Set(Object.values(VIEW_RIGHTS).flat())], check);
  held = new Set(Object.keys(answers).filter((c) => answers[c]));
  return held;
}

/** Forgets the rights, as after signing out. */
export function forgetRights() {
  held = null;
}

/** Whether the signed-in user may open a view; true while the rights are not known. */
export function mayOpen(view) {
  if (held === null) return true;
  return (VIEW_RIGHTS[view] ?? []).every((c) => held.has(c));
}
