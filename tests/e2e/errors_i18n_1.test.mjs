// The back end's errors on screen in ru, en, uk (see errors_i18n.mjs).
import { errorsInLanguages } from './errors_i18n.mjs';

errorsInLanguages(['ru', 'en', 'uk']);
