// Reads WebVTT files with Chromium's own parser: each file is the source of a <track> on a
// page, and its cues are read back through the TextTrack API. Prints one JSON array per
// file, in the order given: [{start_ms, end_ms, text, html_text}], where text is the cue's
// raw text and html_text the text its HTML rendering shows. A file the browser refuses
// prints null. Used by the C++ caption tests: node vtt_reader.mjs a.vtt [b.vtt ...]
import fs from 'node:fs';
import { chromium } from 'playwright-core';

const files = process.argv.slice(2);
const origin = 'http://captions.test';

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
try {
  const page = await browser.newPage();
  await page.route(`${origin}/**`, (route) => {
    const url = new URL(route.request().url());
    if (url.pathname === '/') {
      return route.fulfill({ contentType: 'text/html', body: '<!doctype html><video id="v"></video>' });
    }
    const index = Number(url.pathname.slice(1));
    return route.fulfill({ contentType: 'text/vtt', body: fs.readFileSync(files[index]) });
  });
  await page.goto(`${origin}/`);
  const results = [];
  for (let i = 0; i < files.length; ++i) {
    results.push(await page.evaluate((src) => new Promise((resolve) => {
      const video = document.getElementById('v');
      const track = document.createElement('track');
      track.kind = 'captions';
      track.src = src;
      track.addEventListener('load', () => resolve([...track.track.cues].map((cue) => ({
        start_ms: Math.round(cue.startTime * 1000),
        end_ms: Math.round(cue.endTime * 1000),
        text: cue.text,
        html_text: cue.getCueAsHTML().textContent,
      }))));
      track.addEventListener('error', () => resolve(null));
      video.appendChild(track);
      track.track.mode = 'hidden';
    }), `${origin}/${i}`));
  }
  process.stdout.write(JSON.stringify(results) + '\n');
} finally {
  await browser.close();
}
