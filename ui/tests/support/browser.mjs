// Headless Chromium for the page tests, through playwright-core and the
// system's browser.

import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.LARKWELL_CHROMIUM ?? '/usr/bin/chromium';

export function launch() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run',
    ],
  });
}
