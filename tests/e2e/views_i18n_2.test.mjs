// Every section and the main dialogs in de fr it pt (see views_i18n.mjs).
import { viewsInLanguages } from './views_i18n.mjs';

viewsInLanguages(['de', 'fr', 'it', 'pt']);
