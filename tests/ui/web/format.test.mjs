// The page's plain formats (web/js/format.js), under node --test. Run by
// CTest with TZ=UTC and an en_US locale, so clock times read the same
// everywhere.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  cellText, clip, clock, duration, host, isWeb, money, quoted, splitCommand, tidy,
} from '../../../web/js/format.js';

// Each row: arguments, expected result.
function table(fn, rows) {
  for (const [args, want] of rows) assert.deepEqual(fn(...args), want, `${fn.name}(${JSON.stringify(args)})`);
}

test('money: zero, below a cent, and cents', () => {
  table(money, [
    [[0], '$0.00'], [[0.004], '$0.0040'], [[0.01], '$0.01'], [[1.5], '$1.50'], [[12.345], '$12.35'],
    [['not a number'], '$0.00'], [[undefined], '$0.00'],
  ]);
});

test('duration: seconds, minutes, hours with two-digit minutes', () => {
  table(duration, [
    [[0], '0s'], [[59_999], '59s'], [[60_000], '1m'], [[3_599_000], '59m'], [[3_725_000], '1h 02m'],
    [[36_000_000], '10h 00m'], [[-5_000], '0s'], [[null], '0s'],
  ]);
});

test('clock: the time today, the date in front on another day, nothing for a bad time', () => {
  const now = new Date('2026-01-02T18:00:00Z');
  assert.match(clock('2026-01-02T10:05:00Z', now), /^10:05\sAM$/u);
  assert.match(clock('2025-12-31T23:59:00Z', now), /^Dec 31 11:59\sPM$/u);
  assert.equal(clock('yesterday', now), '');
});

test('addresses: only http and https are web, shown by their host as it is', () => {
  table(isWeb, [
    [['https://example.org'], true], [['  HTTP://example.org/x'], true], [['javascript:alert(1)'], false],
    [['ftp://example.org'], false], [['example.org'], false], [[null], false],
  ]);
  table(host, [
    [['https://www.example.org/tickets'], 'www.example.org'],
    [['http://127.0.0.1:8080/shop?x=1'], '127.0.0.1:8080'],
    [['not an address'], 'not an address'],
  ]);
});

test('tidy: every address by its host, white space made single', () => {
  table(tidy, [
    [['Open https://www.example.org/a?b=1 and\n\n  http://x.io/y) now '], 'Open www.example.org and x.io) now'],
    [['"https://a.example/q"'], '"a.example"'],
    [['   \n\t '], ''], [[null], ''],
  ]);
});

test('clip and quoted cut by characters, never inside one', () => {
  table(clip, [
    [['ab😀cd', 3], 'ab😀…'], [['ab😀', 3], 'ab😀'], [['abcdef', 4, ''], 'abcd'], [[null, 3], ''],
  ]);
  const long = 'x'.repeat(45) + '😀😀😀😀';  // 49 characters, 53 UTF-16 units
  table(quoted, [
    [[''], ''],
    [['Save'], '“Save”'],
    [['y'.repeat(48)], '“' + 'y'.repeat(48) + '”'],
    [[long], '“' + 'x'.repeat(45) + '😀…”'],
  ]);
});

test('cellText: text as it is, other values as JSON', () => {
  table(cellText, [[['$12'], '$12'], [[12], '12'], [[{ a: 1 }], '{"a":1}'], [[null], ''], [[false], 'false']]);
});

test('splitCommand: white space splits, double quotes keep a part whole', () => {
  table(splitCommand, [
    [['npx -y @acme/mcp'], ['npx', '-y', '@acme/mcp']],
    [['node "/my tools/server.js"  --port 9'], ['node', '/my tools/server.js', '--port', '9']],
    [['  a\tb  '], ['a', 'b']],
    [['"" x'], ['', 'x']],
    [[''], []],
  ]);
});
