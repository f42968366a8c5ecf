// The back end's errors on screen in es, de, fr, it (see errors_i18n.mjs).
import { errorsInLanguages } from './errors_i18n.mjs';

errorsInLanguages(['es', 'de', 'fr', 'it']);
