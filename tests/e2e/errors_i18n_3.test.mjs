// The back end's errors on screen in fr, it, pt (see errors_i18n.mjs).
import { errorsInLanguages } from './errors_i18n.mjs';

errorsInLanguages(['fr', 'it', 'pt']);
