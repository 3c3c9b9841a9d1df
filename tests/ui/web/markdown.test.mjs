// The reports' Markdown reader (web/js/markdown.js), under node --test.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { inlineParts, parseMarkdown } from '../../../web/js/markdown.js';

const text = (t) => ({ text: t });

test('blocks: headings, lists and paragraphs, ended by blank lines', () => {
  const rows = [
    ['# Prices\n## Shop\n### Notes', [
      { kind: 'heading', level: 1, parts: [text('Prices')] },
      { kind: 'heading', level: 2, parts: [text('Shop')] },
      { kind: 'heading', level: 2, parts: [text('Notes')] },
    ]],
    ['#### Four', [{ kind: 'paragraph', parts: [text('#### Four')] }]],
    ['-- not an item\n-item', [{ kind: 'paragraph', parts: [text('-- not an item -item')] }]],
    ['One line\r\nwraps  \n\nNext', [
      { kind: 'paragraph', parts: [text('One line wraps')] },
      { kind: 'paragraph', parts: [text('Next')] },
    ]],
    ['- a\n* b\nafter\n- c', [
      { kind: 'list', items: [[text('a')], [text('b')]] },
      { kind: 'paragraph', parts: [text('after')] },
      { kind: 'list', items: [[text('c')]] },
    ]],
    ['Lead\n- item\n\n- new list', [
      { kind: 'paragraph', parts: [text('Lead')] },
      { kind: 'list', items: [[text('item')]] },
      { kind: 'list', items: [[text('new list')]] },
    ]],
    ['_Made by velmor_\n_half', [{ kind: 'paragraph', parts: [text('Made by velmor _half')] }]],
    ['', []],
    ['  \n\t\n', []],
  ];
  for (const [src, want] of rows) assert.deepEqual(parseMarkdown(src), want, JSON.stringify(src));
});

test('inline: titled links, bare web addresses, and text around them', () => {
  const rows = [
    ['plain', [text('plain')]],
    ['See [the shop](https://shop.example/a) now', [
      text('See '), { text: 'the shop', url: 'https://shop.example/a' }, text(' now'),
    ]],
    ['[](https://x.example)', [{ text: 'https://x.example', url: 'https://x.example' }]],
    ['at https://a.example/p?q=1, and (http://b.example).', [
      text('at '), { text: 'https://a.example/p?q=1,', url: 'https://a.example/p?q=1,' },
      text(' and ('), { text: 'http://b.example', url: 'http://b.example' }, text(').'),
    ]],
    // Kept as a link part; the drawing only ever follows web addresses.
    ['[run](javascript:alert(1))', [{ text: 'run', url: 'javascript:alert(1' }, text(')')]],
    ['ftp://files.example stays text', [text('ftp://files.example stays text')]],
  ];
  for (const [src, want] of rows) assert.deepEqual(inlineParts(src), want, JSON.stringify(src));
});

test('a paragraph joins its lines around links', () => {
  assert.deepEqual(parseMarkdown('Top: https://a.example\nthen more'), [{
    kind: 'paragraph',
    parts: [text('Top: '), { text: 'https://a.example', url: 'https://a.example' }, text(' then more')],
  }]);
});
