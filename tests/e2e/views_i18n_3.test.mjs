// Every section and the main dialogs in tr zh ar (see views_i18n.mjs).
import { viewsInLanguages } from './views_i18n.mjs';

viewsInLanguages(['tr', 'zh', 'ar']);
