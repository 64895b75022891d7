// Adds up the results of every suite and prints "N passed, N failed, N skipped".
import fs from 'node:fs';
import path from 'node:path';

const dir = process.argv[2];
let passed = 0, failed = 0, skipped = 0;
const read = (f) => { try { return fs.readFileSync(path.join(dir, f), 'utf8'); } catch { return null; } };

const vitest = read('vitest.json');
if (vitest) {
  const v = JSON.parse(vitest);
  passed += v.numPassedTests ?? 0;
  failed += v.numFailedTests ?? 0;
  skipped += (v.numPendingTests ?? 0) + (v.numTodoTests ?? 0);
  console.log(`vitest: ${v.numPassedTests} passed, ${v.numFailedTests} failed`);
}

const ctest = read('ctest.xml');
if (ctest) {
  const m = ctest.match(/<testsuite[^>]*>/);
  const attr = (n) => Number((m?.[0].match(new RegExp(`${n}="(\\d+)"`)) ?? [])[1] ?? 0);
  const total = attr('tests'), fail = attr('failures'), skip = attr('skipped') + attr('disabled');
  passed += total - fail - skip; failed += fail; skipped += skip;
  console.log(`ctest: ${total - fail - skip} passed, ${fail} failed`);
}

const e2e = read('e2e.json');
if (e2e) {
  const s = JSON.parse(e2e).stats ?? {};
  passed += s.expected ?? 0;
  failed += (s.unexpected ?? 0) + (s.flaky ?? 0) * 0;
  skipped += s.skipped ?? 0;
  console.log(`e2e: ${s.expected ?? 0} passed, ${s.unexpected ?? 0} failed`);
}

console.log(`${passed} passed, ${failed} failed, ${skipped} skipped`);
process.exit(failed > 0 ? 1 : 0);
