// Chinese text the user's own data carries (here a session's first prompt, shown on its project's
// page) is drawn with real glyphs: each character, drawn in the font of the element that shows it,
// must differ from the box that the same font draws for a character no font has.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { closeApp, makeHome, missingPrerequisite, openApp, shot } from './harness.mjs';
import { projectIdOf, writeSession } from './fixtures.mjs';

const skip = missingPrerequisite();

describe('Chinese text', { skip: skip ?? false }, () => {
  let home;
  let backend;
  let browser;
  let page;

  before(async () => {
    home = makeHome();
    const folder = path.join(home.root, 'proj');
    mkdirSync(folder, { recursive: true });
    writeSession(path.join(home.home, '.claude'), folder, {
      sid: '00000000-0000-4000-8000-0000000000c1',
      question: '请解释这个项目的结构',
      time: '2025-01-01T00:00:00Z',
    });
    home.projectId = projectIdOf(folder);
    ({ backend, browser, page } = await openApp(home));
  });

  after(() => closeApp({ home, backend, browser }));

  test('is drawn with glyphs, not missing-glyph boxes', async () => {
    await page.goto(`${backend.origin}/#/projects/p/${encodeURIComponent(home.projectId)}`);
    await page.getByText(/[\u4e00-\u9fff]/).first().waitFor();
    const found = await page.evaluate(() => {
      const han = /[\u4e00-\u9fff]/;
      const canvas = document.createElement('canvas');
      canvas.width = canvas.height = 48;
      const ctx = canvas.getContext('2d', { willReadFrequently: true });
      const draw = (ch, font) => {
        ctx.clearRect(0, 0, 48, 48);
        ctx.font = font;
        ctx.fillStyle = '#000';
        ctx.textBaseline = 'top';
        ctx.fillText(ch, 4, 4);
        return Array.from(ctx.getImageData(0, 0, 48, 48).data).join(',');
      };
      const walker = document.createTreeWalker(document.querySelector('main'), NodeFilter.SHOW_TEXT);
      const out = { checked: 0, boxes: [] };
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        if (!han.test(n.textContent)) continue;
        const cs = getComputedStyle(n.parentElement);
        const font = `28px ${cs.fontFamily}`;
        // A plane-16 private-use character: no font has a glyph for it.
        const missing = draw('\u{10FFFD}', font);
        for (const ch of new Set([...n.textContent].filter((c) => han.test(c)))) {
          out.checked++;
          if (draw(ch, font) === missing) out.boxes.push(ch);
        }
      }
      return out;
    });
    await shot(page, 'cjk-session-prompt');
    assert.ok(found.checked > 0, 'no Chinese text on the page');
    assert.deepEqual(found.boxes, [], `drawn as missing-glyph boxes: ${found.boxes.join('')}`);
  });
});
