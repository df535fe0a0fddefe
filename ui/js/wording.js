// The sentences the views show and announce, from the translation tables.
// Each is one whole sentence of its table, its places filled. Pure.

import { errorKey } from './errors.js';
import { fill } from './i18n.js';

export const waitingText = (t) => t('Getting installation information, please be patient...');

export const stillTryingText = (t) => t('Still trying to connect, please wait...');

export const successText = (t, app) => fill(t('%{app} is installed'), { app });

// The error text in its friendly wording when it is a known one.
export const errorText = (t, msg) => t(errorKey(msg));

// After a retry failed too: "Attempt 2 failed."; nothing for a first failure.
export function againText(t, failedRuns, language = 'en') {
  if (!(failedRuns > 1)) return '';
  return fill(t('Attempt %{count} failed.'), { count: new Intl.NumberFormat(language).format(failedRuns) });
}
