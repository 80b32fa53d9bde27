// Opens a running agent's live page in headless chromium and watches
// executions appear while it is open: it makes calls through the local
// platform's invoke endpoint, one at a time, and waits for each to show up
// as a row. Prints one JSON object: the rows as shown, what the page holds
// that markup in a payload could have made (elements, a flag set by a
// script), dialogs, page errors and requests off the page's origin.
//
// Usage: node status_page.js PAGE_URL CALL_URL PAYLOAD_TEXT
'use strict';

const { withBrowser, run } = require('../browser/browser.js');

async function main() {
  const [pageUrl, callUrl, payloadText] = process.argv.slice(2);
  if (!pageUrl || !callUrl || payloadText === undefined) {
    throw new Error('usage: status_page.js PAGE_URL CALL_URL PAYLOAD_TEXT');
  }
  const origin = new URL(pageUrl).origin;
  return withBrowser(async (browser) => {
    const page = await browser.newPage();
    const report = { dialogs: [], pageErrors: [], offOrigin: [], seen: [] };
    page.on('dialog', async (d) => {
      report.dialogs.push(d.message());
      await d.dismiss();
    });
    page.on('pageerror', (e) => report.pageErrors.push(String(e.message)));
    await page.setRequestInterception(true);
    page.on('request', (req) => {
      if (new URL(req.url()).origin !== origin) {
        report.offOrigin.push(req.url());
        req.abort();
        return;
      }
      req.continue();
    });
    const resp = await page.goto(pageUrl, { waitUntil: 'load' });
    report.status = resp.status();
    report.csp = resp.headers()['content-security-policy'] || '';
    report.title = await page.title();
    // The page has polled once and drawn what the agent had.
    await page.waitForFunction(() => document.body.dataset.updated !== undefined);
    const rows = () => page.$$eval('#rows tr', (trs) => trs.length);
    let before = await rows();
    report.initialRows = before;

    // Each call, made while the page is open, appears as a new row.
    const payloads = [payloadText, JSON.stringify({ n: 2 })];
    for (const body of payloads) {
      const r = await fetch(callUrl, { method: 'POST', body, headers: { 'Content-Type': 'application/json' } });
      report.seen.push({ call: r.status });
      await page.waitForFunction((n) => document.querySelectorAll('#rows tr').length > n, { timeout: 20000 }, before);
      before = await rows();
    }
    report.rows = await page.$$eval('#rows tr', (trs) => trs.map((tr) => ({
      cells: Array.from(tr.children).slice(0, 8).map((td) => td.textContent),
      payload: (tr.querySelector('pre.payload') || {}).textContent,
      response: (tr.querySelector('pre.response') || {}).textContent,
      elements: tr.querySelector('td.detail') ? tr.querySelector('td.detail').querySelectorAll('*').length : 0,
    })));
    report.injected = await page.evaluate(() => ({
      pwned: window.__pwned === undefined ? null : window.__pwned,
      images: document.querySelectorAll('img').length,
      scripts: document.querySelectorAll('script').length,
      bold: document.querySelectorAll('#rows b').length,
    }));
    report.summary = await page.$eval('#summary', (e) => e.textContent);
    process.stdout.write(JSON.stringify(report) + '\n');
  });
}

run(main);
