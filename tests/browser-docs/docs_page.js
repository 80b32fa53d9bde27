// Loads a service's documentation page in headless chromium and prints what
// happened as one JSON object: the page's title and text, what the rendered
// document holds, dialogs opened, console messages, page errors, and the
// requests made.
//
// The page's ReDoc script request (the pinned URL) is answered from the
// redoc package installed here; with "tampered" a modified copy is served;
// with "offline" it fails as it would without a network. Every other request
// off the page's own origin is refused, so nothing reaches the network.
//
// Usage: node docs_page.js URL genuine|tampered|offline
'use strict';

const fs = require('fs');
const path = require('path');
const { withBrowser, run } = require('../browser/browser.js');

const PINNED = 'https://cdn.jsdelivr.net/npm/redoc@2.5.4/bundles/redoc.standalone.js';
const BUNDLE = path.join(__dirname, 'node_modules', 'redoc', 'bundles', 'redoc.standalone.js');

async function main() {
  const [url, mode] = process.argv.slice(2);
  if (!url || !['genuine', 'tampered', 'offline'].includes(mode)) {
    throw new Error('usage: docs_page.js URL genuine|tampered|offline');
  }
  let body = fs.readFileSync(BUNDLE);
  if (mode === 'tampered') {
    body = Buffer.concat([Buffer.from('window.__tampered = true;\n'), body]);
  }
  const origin = new URL(url).origin;

  return withBrowser(async (browser) => {
    const page = await browser.newPage();
    const report = { dialogs: [], console: [], pageErrors: [], requests: [], refused: [] };
    page.on('dialog', async (d) => {
      report.dialogs.push(d.message());
      await d.dismiss();
    });
    page.on('console', (m) => report.console.push(`${m.type()}: ${m.text()}`));
    page.on('pageerror', (e) => report.pageErrors.push(String(e.message)));

    // What a refused script leads to: the browser's integrity report.
    const integrityReport = new Promise((resolve) => page.on('console', (m) => {
      if (/integrity/.test(m.text())) resolve();
    }));

    await page.setRequestInterception(true);
    page.on('request', (req) => {
      const u = req.url();
      report.requests.push(u);
      if (u === PINNED && mode === 'offline') {
        report.refused.push(u);
        req.abort('internetdisconnected');
      } else if (u === PINNED) {
        req.respond({
          status: 200,
          contentType: 'application/javascript; charset=utf-8',
          headers: { 'Access-Control-Allow-Origin': '*' },
          body,
        });
      } else if (u.startsWith(origin + '/') || u.startsWith('data:') || u.startsWith('blob:')) {
        req.continue();
      } else {
        report.refused.push(u);
        req.abort();
      }
    });

    const response = await page.goto(url, { waitUntil: 'load' });
    report.status = response.status();
    report.contentType = response.headers()['content-type'];
    if (mode === 'genuine') {
      // ReDoc has rendered once the operations' sections exist.
      await page.waitForFunction(
        () => document.querySelectorAll('#redoc-container [data-section-id]').length > 0,
        { timeout: 60000 });
      // An image is complete once it has loaded or failed, and its load or
      // error handler has then had its turn.
      await page.waitForFunction(
        () => [...document.querySelectorAll('#redoc-container img')].every((i) => i.complete),
        { timeout: 60000 });
    } else {
      if (mode === 'tampered') await integrityReport;
      // The page's inline script runs after the bundle's script element has
      // loaded or failed: once it has shown the notice, nothing is left that
      // could render.
      await page.waitForFunction(
        () => !document.getElementById('viewer-unavailable').hidden, { timeout: 60000 });
    }
    Object.assign(report, await page.evaluate(() => ({
      title: document.title,
      text: document.body.innerText,
      containerChildren: document.getElementById('redoc-container').childElementCount,
      noticeShown: !document.getElementById('viewer-unavailable').hidden,
      // The link as the browser resolved it.
      openapiLink: document.getElementById('openapi-link').href,
      redocDefined: typeof window.Redoc !== 'undefined',
      tamperedRan: window.__tampered === true,
      injected: window.__injected === undefined ? null : String(window.__injected),
      // What the rendered document holds: headings and emphasis (ReDoc turns
      // a description's headings into sections of their own), images, script
      // elements and inline event handlers.
      markdown: [...document.querySelectorAll(
        '#redoc-container :is(h1, h2, h3, strong, em)')]
        .map((e) => `${e.tagName.toLowerCase()}: ${e.textContent}`),
      images: [...document.querySelectorAll('#redoc-container img')]
        .map((i) => ({ src: i.getAttribute('src'), complete: i.complete })),
      containerScripts: document.querySelectorAll('#redoc-container script').length,
      inlineHandlers: [...document.querySelectorAll('#redoc-container *')].flatMap(
        (e) => [...e.attributes].filter((a) => a.name.startsWith('on'))
          .map((a) => `${e.tagName.toLowerCase()} ${a.name}`)),
      scripts: [...document.scripts].map((s) => ({
        src: s.getAttribute('src'),
        integrity: s.getAttribute('integrity'),
        crossorigin: s.getAttribute('crossorigin'),
      })),
    })));
    process.stdout.write(JSON.stringify(report) + '\n');
  });
}

run(main);
