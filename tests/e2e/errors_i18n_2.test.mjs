// The back end's errors on screen in kk, es, de (see errors_i18n.mjs).
import { errorsInLanguages } from './errors_i18n.mjs';

errorsInLanguages(['kk', 'es', 'de']);
