// Model output is shown as Markdown inside a page that can call every backend command:
// raw HTML and script links must come out inert, while ordinary Markdown still renders.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { importWebModule } from './harness.mjs';

const { renderMarkdown } = await importWebModule('components/Markdown.tsx', { withPackages: true });

test('raw HTML and unsafe links from the model are inert', () => {
  const cases = [
    ['<img src=x onerror="alert(1)">', /<img/],
    ['<script>alert(1)</script>', /<script/],
    ['before <b onclick="x()">bold</b> after', /<b /],
    ['[click](javascript:alert(1))', /href="javascript/i],
    ['[click](  JaVaScRiPt:alert(1))', /href=/],
    ['[data](data:text/html;base64,PHNjcmlwdD4=)', /href=/],
    ['![pic](http://127.0.0.1/x.png)', /<img/],
  ];
  for (const [md, forbidden] of cases) {
    const html = renderMarkdown(md);
    assert.doesNotMatch(html, forbidden, `${md} -> ${html}`);
  }
});

test('ordinary Markdown renders, with highlighted code', () => {
  const cases = [
    ['**bold** and `code`', /<strong>bold<\/strong> and <code>code<\/code>/],
    ['[site](https://example.invalid/a)', /<a href="https:\/\/example\.invalid\/a" target="_blank" rel="noopener noreferrer">site<\/a>/],
    ['```js\nconst x = 1;\n```', /<span class="hljs-keyword">const<\/span>/],
    ['```\n<not html>\n```', /&lt;not html&gt;/],
    ['| a | b |\n|---|---|\n| 1 | 2 |', /<table>/],
  ];
  for (const [md, expected] of cases) assert.match(renderMarkdown(md), expected, md);
});
