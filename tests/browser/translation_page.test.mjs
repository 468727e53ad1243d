// The page of each translation language in a real browser: the real executable transcribes
// into a fake recogniser and translates through a fake DeepL, both run by the test driver.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { Driver } from './driver.mjs';

const buildDir = process.env.QM_BUILD_DIR ?? path.resolve('build/dev');
const driverPath = path.join(buildDir, 'tests', 'qm_backend_driver');
const settings = [
  'display:',
  '  fade_after_seconds: 0',
  '  max_lines: 10',
  'translation:',
  '  provider: deepl',
  '  api_key: "test:fx"',
  '  url: "{translator}"',
  '  targets:',
  '    - ja',
  '    - ar',
  '    - he',
  '',
].join('\n');

let browser;
let driver;

const lines = (page) => page.$$eval('#transcriptions > div', (divs) =>
  divs.map((d) => ({
    text: d.lastElementChild?.textContent,
    rtl: d.matches(':dir(rtl)'),
    dir: d.getAttribute('dir'),
  })));

async function openPage(url) {
  const page = await browser.newPage();
  await page.goto(url);
  await page.waitForFunction(() => typeof ws !== 'undefined' && ws.readyState === WebSocket.OPEN);
  return page;
}

before(async () => {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const [d, m] = await Driver.start(driverPath, [settings], /^listening (\d+) (\d+)$/, 60000);
  driver = d;
  driver.apiPort = Number(m[1]);
  driver.displayPort = Number(m[2]);
});

after(async () => {
  await browser?.close();
  if (driver) assert.equal(await driver.stop(), 0, 'the executable did not end cleanly');
});

test('each language\'s page shows its translations in order, in its own direction', async () => {
  const original = await openPage(`http://127.0.0.1:${driver.displayPort}/`);
  const japanese = await openPage(`http://127.0.0.1:${driver.displayPort}/?lang=ja`);
  const arabic = await openPage(`http://127.0.0.1:${driver.apiPort}/obs/?lang=AR`);
  const hebrew = await openPage(`http://127.0.0.1:${driver.displayPort}/?lang=he`);

  const finals = [
    { text: 'good evening', translations: { JA: 'こんばんは', AR: 'مساء الخير', HE: 'ערב טוב' } },
    { text: 'welcome to the stream', translations: { JA: '配信へようこそ', AR: 'مرحبا بكم في البث', HE: 'ברוכים הבאים לשידור' } },
    { text: "it's late", translations: { JA: 'もう遅い &amp; 眠い', AR: 'لقد  تأخر&#39;', HE: 'כבר  מאוחר' } },
  ];
  for (const final of finals) await driver.send({ cmd: 'final', ...final });

  const expect = async (page, texts, rtl) => {
    await page.waitForFunction((n) => document.querySelectorAll('#transcriptions > div').length === n,
      texts.length, { timeout: 15000 });
    const shown = await lines(page);
    assert.deepEqual(shown.map((l) => l.text), texts);
    for (const line of shown) assert.equal(line.rtl, rtl, `direction of ${line.text}`);
  };
  // Spaces collapsed and references decoded by the back end: the page shows plain text.
  await expect(japanese, ['こんばんは', '配信へようこそ', 'もう遅い & 眠い'], false);
  await expect(arabic, ['مساء الخير', 'مرحبا بكم في البث', "لقد تأخر'"], true);
  await expect(hebrew, ['ערב טוב', 'ברוכים הבאים לשידור', 'כבר מאוחר'], true);
  await expect(original, finals.map((f) => f.text), false);
  // The original page is the page of old: no direction set on its lines.
  assert.deepEqual((await lines(original)).map((l) => l.dir), [null, null, null]);
  assert.deepEqual((await lines(hebrew)).map((l) => l.dir), ['auto', 'auto', 'auto']);

  // A page opened later replays its own language's history.
  const late = await openPage(`http://127.0.0.1:${driver.displayPort}/?lang=JA`);
  await expect(late, ['こんばんは', '配信へようこそ', 'もう遅い & 眠い'], false);
  for (const page of [original, japanese, arabic, hebrew, late]) await page.close();
});
