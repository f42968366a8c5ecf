// Every section and the main dialogs in en uk kk es (see views_i18n.mjs).
import { viewsInLanguages } from './views_i18n.mjs';

viewsInLanguages(['en', 'uk', 'kk', 'es']);
