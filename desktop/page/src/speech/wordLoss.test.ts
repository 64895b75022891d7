// Every word of a document reaches the voice, apart from what a rule leaves
// out on purpose (markup, a list's markers, an address). The corpus is shared
// with the import's test, which checks that these files import to these cells.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { cleanTextForSpeech } from './spokenText';

interface Entry {
  file: string;
  converted?: string; // what the speech server converts the file to

  cells: string[];
  cellLoss: string[];
  speechLoss: string[];
}

const dir = new URL('../../../tests/documents/fixtures/word_loss/', import.meta.url);
const corpus = JSON.parse(readFileSync(new URL('word_loss.json', dir), 'utf8')) as Entry[];

// Words as a listener hears them: split at white space and after a full
// stop of Chinese and Japanese, punctuation and symbols at either end left
// off. Two words glued at a full stop ("promised.Mr.") are one word here,
// which neither of the two matches.
function words(text: string): string[] {
  return text
    .replace(/([。！？])/gu, '$1 ')
    .split(/\s+/u)
    .map((w) => w.replace(/^[\p{P}\p{S}]+|[\p{P}\p{S}]+$/gu, ''))
    .filter((w) => w !== '');
}

// The words of `source`, in order, that `out` does not have (each word of
// `out` stands for one of the source).
function lostWords(source: string, out: string): string[] {
  const left = new Map<string, number>();
  for (const w of words(out)) left.set(w, (left.get(w) ?? 0) + 1);
  const lost: string[] = [];
  for (const w of words(source)) {
    const n = left.get(w) ?? 0;
    if (n > 0) left.set(w, n - 1);
    else lost.push(w);
  }
  return lost;
}

describe('words sent to speech', () => {
  it.each(corpus.map((e) => [e.file, e] as const))('%s', (_file, entry) => {
    const source = entry.converted ?? readFileSync(new URL(entry.file, dir), 'utf8');
    const spoken = entry.cells.map((c) => cleanTextForSpeech(c)).join('\n');
    expect(lostWords(source, spoken)).toEqual(entry.speechLoss);
  });

  it('counts a glued pair as lost', () => {
    expect(lostWords('spoke. The fire', 'spoke.The fire')).toEqual(['spoke', 'The']);
    expect(lostWords('第一句。第二句！', '第一句。\n第二句！')).toEqual([]);
  });
});
