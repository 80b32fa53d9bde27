// Usage: node signin.js URL [BUTTON_TEXT] [LANDING_PREFIX]
//
// Opens URL (an identity provider's sign-in page), clicks the button whose
// text is exactly BUTTON_TEXT ("Sign in"), waits until the browser lands on a page
// whose address starts with LANDING_PREFIX ("http://localhost:8421") and
// prints that page's text on standard output.
'use strict';

const { withBrowser, run } = require('./browser');

const [url, button = 'Sign in', landing = 'http://localhost:8421'] = process.argv.slice(2);
const TIMEOUT_MS = 60000;

run(async () => {
  if (!url) throw new Error('usage: node signin.js URL [BUTTON_TEXT] [LANDING_PREFIX]');
  await withBrowser(async (browser) => {
    const page = await browser.newPage();
    page.setDefaultTimeout(TIMEOUT_MS);
    await page.goto(url, { waitUntil: 'load' });
    // The button whose own text is exactly BUTTON_TEXT (a heading may contain it too).
    const handle = await page.waitForFunction(
      (text) => [...document.querySelectorAll('button, input[type=submit], input[type=button]')]
        .find((e) => (e.innerText || e.value || '').trim() === text),
      {}, button);
    const target = handle.asElement();
    const landed = page.waitForNavigation({ waitUntil: 'load' });
    await target.click();
    await landed;
    if (!page.url().startsWith(landing)) {
      throw new Error(`landed on ${page.url()}, not under ${landing}`);
    }
    process.stdout.write(`${await page.evaluate(() => document.body.innerText)}\n`);
  });
});
