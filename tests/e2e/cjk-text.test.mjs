// Chinese texts of the settings (permission presets, the skip-permissions warning) are drawn with real
// glyphs: each character, drawn in the font of the element that shows it, must differ from the box
// that the same font draws for a character no font has.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeApp, makeHome, missingPrerequisite, openApp, shot } from './harness.mjs';

const skip = missingPrerequisite();

describe('Chinese text', { skip: skip ?? false }, () => {
  let home;
  let backend;
  let browser;
  let page;

  before(async () => {
    home = makeHome();
    ({ backend, browser, page } = await openApp(home));
  });

  after(() => closeApp({ home, backend, browser }));

  test('is drawn with glyphs, not missing-glyph boxes', async () => {
    await page.goto(`${backend.origin}/#/settings/execution`);
    // The default settings skip all permission checks, which the backend warns about in Chinese.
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
    await shot(page, 'cjk-settings-execution');
    assert.ok(found.checked > 0, 'no Chinese text on the page');
    assert.deepEqual(found.boxes, [], `drawn as missing-glyph boxes: ${found.boxes.join('')}`);
  });
});
