// The back end's errors on screen in pt, tr, zh, ar (see errors_i18n.mjs).
import { errorsInLanguages } from './errors_i18n.mjs';

errorsInLanguages(['pt', 'tr', 'zh', 'ar']);
