import { describe, expect, it } from 'vitest';
import { cleanTextForSpeech, stripMarkdown, stripOcrBrackets, withoutStageDirection } from './spokenText';
import footnoteImports from '../../../tests/documents/fixtures/footnote_imports.json';

describe('text cleaning', () => {
  it.each([
    ['plain words stay', 'Hello world.', 'Hello world.'],
    ['heading keeps its text', '# Chapter One', 'Chapter One'],
    ['emphasis, strong and strike keep text', 'a *b* **c** ~~d~~', 'a b c d'],
    ['inline code keeps text', 'run `make` now', 'run make now'],
    ['image becomes its alt text', 'see ![a cat](c.png) here', 'see a cat here'],
    ['image without alt uses its title', 'x ![](c.png "Title") y', 'x Title y'],
    ['list items keep text', '- one\n- two', 'one\ntwo'],
    ['block quote keeps text', '> quoted', 'quoted'],
    ['code block is dropped', 'before\n\n```\ncode\n```\n\nafter', 'before\nafter'],
    ['table is dropped', 'a\n\n| x | y |\n|---|---|\n| 1 | 2 |\n\nb', 'a\nb'],
    ['thematic break is dropped', 'a\n\n---\n\nb', 'a\nb'],
    ['front matter is dropped', '---\ntitle: x\n---\nBody', 'Body'],
    ['footnote reference is dropped, its definition speaks its text', 'Text[^1].\n\n[^1]: note', 'Text.\nnote'],
    ['html-like tags become spaces', 'a<br>b <span>c</span>', 'a b c'],
    ['tags with attributes, closing and comments go', 'a<p class="x">b</p><!-- note -->c<br/>d', 'a b c d'],
    ['no-break spaces become spaces', 'a\u00a0\u00a0b', 'a b'],
    ['six dots between words become one space', 'wait......then', 'wait then'],
    ['dot run between spaced words collapses', 'wait ...... then', 'wait then'],
    ['two dashes stay', 'a--b', 'a--b'],
    ['box-drawing rule goes', 'x ━━━━ y', 'x y'],
    ['hard break becomes a line break', 'a  \nb', 'a\nb'],
  ])('%s', (_name, input, want) => {
    expect(stripMarkdown(input)).toBe(want);
  });

  it.each(['| a | b |\n|---|---|\n| 1 | 2 |', '```\nonly code\n```', '---', '***\n\n___', '......', '<div></div>'])(
    'cleans %j to nothing',
    (input) => {
      expect(cleanTextForSpeech(input)).toBe('');
    },
  );

  it('removes brackets and backslashes', () => {
    expect(stripOcrBrackets('[a] b\\c')).toBe('a bc');
  });

  it.each([
    [
      'a link speaks its text',
      'Read more on [the garden page](https://example.org/garden).',
      'Read more on the garden page.',
    ],
    ['a link with a title speaks its text', 'See [the map](https://example.org/map "Map").', 'See the map.'],
    ['a reference link speaks its text', 'See [the map][m].\n\n[m]: https://example.org/map', 'See the map.'],
    ['an autolink goes with the tags', 'Write to <https://example.org/mail> today.', 'Write to today.'],
    ['an image speaks its alt text', 'see ![a cat](c.png) here', 'see a cat here'],
    ['a footnote reference goes, its note stays', 'Text[^1].\n\n[^1]: note', 'Text.\nnote'],
    [
      'OCR brackets and backslashes in plain text go',
      'The [inaudible] part of page [12] ends\\here.',
      'The inaudible part of page 12 endshere.',
    ],
    ['escaped brackets go like plain ones', '\\[1\\] First note', '1 First note'],
  ])('%s', (_name, input, want) => {
    expect(cleanTextForSpeech(input)).toBe(want);
  });
});

// A number that opens a line is read as an ordered list's marker by
// Markdown; it is spoken unless the lines are a list beyond doubt: set off
// from their numbers by two blanks or a tab, as converters write lists.
describe('numbers that open a paragraph', () => {
  it.each([
    ['a date', '3. Mai 2024. Heute regnete es den ganzen Tag.', '3. Mai 2024. Heute regnete es den ganzen Tag.'],
    ['a club', '1. FC Köln gewinnt 3:1 gegen Bayern.', '1. FC Köln gewinnt 3:1 gegen Bayern.'],
    ['a year', '1945. Das Ende des Krieges.', '1945. Das Ende des Krieges.'],
    ['an English year', '1984. The year the mine closed.', '1984. The year the mine closed.'],
    ['a date with a colon', '12. Mai: Sitzung', '12. Mai: Sitzung'],
    ['a number with a parenthesis', '3) Die Antwort ist nein.', '3) Die Antwort ist nein.'],
    ['a Polish date', '3. maja 2024 r.', '3. maja 2024 r.'],
    ['a date after a paragraph', 'Tagebuch\n\n3. Mai 2024. Regen.', 'Tagebuch\n3. Mai 2024. Regen.'],
    ['a date in a quote', '> 3. Mai 2024. Regen.', '3. Mai 2024. Regen.'],
    ['a date with emphasis', '3. Mai 2024. *Regen.*', '3. Mai 2024. Regen.'],
    ['years out of sequence', '1945. Das Ende.\n1989. Die Wende.', '1945. Das Ende.\n1989. Die Wende.'],
    ['a lone number', '1984.', '1984.'],
    // Lines counting up are read as written unless they are set off as lists are.
    [
      'a chronicle',
      '1996. The council buys the old ferry.\n1997. The pier is rebuilt.',
      '1996. The council buys the old ferry.\n1997. The pier is rebuilt.',
    ],
    [
      'a day plan',
      '1. Tag: Anreise nach Bergen\n2. Tag: Fjordfahrt',
      '1. Tag: Anreise nach Bergen\n2. Tag: Fjordfahrt',
    ],
    ['a diary', '3. Mai: Regen.\n4. Mai: Sonne.', '3. Mai: Regen.\n4. Mai: Sonne.'],
    ['numbered lines', '1. Milch\n2. Eier\n3. Mehl', '1. Milch\n2. Eier\n3. Mehl'],
    ['numbered lines with parentheses', '1) item\n2) item', '1) item\n2) item'],
    ['lines with one item aligned', '1.  Milch\n2. Eier', '1. Milch\n2. Eier'],
    // Lists as converters write them: headings, notes, numbers inside a line as before.
    ['an ordered list', '1.  Milch\n2.  Eier\n3.  Mehl', 'Milch\nEier\nMehl'],
    ['a list starting later', '4.  four\n5.  five', 'four\nfive'],
    ['a lazily numbered list', '1.  one\n1.  two\n1.  three', 'one\ntwo\nthree'],
    ['a list with parentheses', '1)  item\n2)  item', 'item\nitem'],
    ['a loose list', '1.  one\n\n2.  two', 'one\ntwo'],
    ['a list past nine at one column', '9.  nine\n10. ten\n11. eleven', 'nine\nten\neleven'],
    ['a list set off by tabs', '1.\tone\n2.\ttwo', 'one\ntwo'],
    ['an item alone, aligned as converters write lists', '1.  The note itself.', 'The note itself.'],
    ['an item alone after a tab', '2.\tA longer note.', 'A longer note.'],
    ['a nested list keeps only words', '- a\n  1.  x\n  2.  y', 'a\nx\ny'],
    ['a bullet list', '- one\n- two', 'one\ntwo'],
    ['a numbered heading', '# 1. Einleitung', '1. Einleitung'],
    ['a heading', '## Kapitel 3', 'Kapitel 3'],
    ['a number inside a line', 'Am 3. Mai regnete es.', 'Am 3. Mai regnete es.'],
    ['a footnote', 'Text[^1].\n\n[^1]: 3. Mai 2024.', 'Text.\n3. Mai 2024.'],
    ['a time', '10:30 Abfahrt', '10:30 Abfahrt'],
  ])('%s', (_name, input, want) => {
    expect(stripMarkdown(input)).toBe(want);
    expect(cleanTextForSpeech(input)).toBe(want);
  });
});

// A "<" or ">" that opens no tag is part of the text and keeps the words after it.
describe('angle brackets that are no tags', () => {
  it.each([
    [
      'a comparison',
      'Temperatures < 5 °C close the outer deck, and winds > 40 knots stop all sailings.',
      'Temperatures < 5 °C close the outer deck, and winds > 40 knots stop all sailings.',
    ],
    ['German quotes', 'Er sagte >>Guten Morgen<< und ging.', 'Er sagte >>Guten Morgen<< und ging.'],
    ['French quotes', 'Elle dit <<Bonjour>> et partit.', 'Elle dit <<Bonjour>> et partit.'],
    [
      'statistics',
      'The effect held (p < 0.05) and t > 2.1 in both groups.',
      'The effect held (p < 0.05) and t > 2.1 in both groups.',
    ],
    ['a heart and an arrow', 'I <3 you -> always', 'I <3 you -> always'],
    ['licence placeholders', 'Copyright (C) <year>  <name of author>', 'Copyright (C) <year> <name of author>'],
    [
      'a long placeholder',
      "<one line to give the program's name and a brief idea of what it does.>",
      "<one line to give the program's name and a brief idea of what it does.>",
    ],
    ['a tag beside a comparison', 'x < 3 and <b>bold</b> y > 2', 'x < 3 and bold y > 2'],
    ['an address in angle brackets goes', 'See <https://www.gnu.org/licenses/> and <mail@example.org>.', 'See and .'],
    ['inline code keeps its sign', 'run `a<b` now', 'run a<b now'],
  ])('%s', (_name, input, want) => {
    expect(stripMarkdown(input)).toBe(want);
    expect(cleanTextForSpeech(input)).toBe(want);
  });
});

// Script mode does not speak a stage direction that opens a cue; the cue keeps it.
describe('stage directions', () => {
  it.each([
    ['a direction', '(schaut auf die Uhr) Vor zehn Minuten.', 'Vor zehn Minuten.'],
    ['a full-width direction', '（笑）你好', '你好'],
    ['a sentence in parentheses counts as one', '(In 2019 we had a flood.) So the cellar, too.', 'So the cellar, too.'],
    ['only a direction', '(Pause.)', ''],
    ['an empty pair', '() hm', '() hm'],
    ['an unclosed parenthesis', '(open', '(open'],
    ['no direction', 'Vor zehn Minuten (ungefähr).', 'Vor zehn Minuten (ungefähr).'],
    ['blanks around', '  (lacht)  Fast. ', 'Fast.'],
  ])('%s', (_name, input, want) => {
    expect(withoutStageDirection(input)).toBe(want);
  });
});

// What imports of documents with footnotes really give (the speech server's
// conversion and the import's paragraphs, held by the back end's tests too),
// and what of each paragraph is spoken: the calls and back-links go, the
// notes' own text stays, a power stays.
describe('footnotes as imports give them', () => {
  it.each(footnoteImports.map((f) => [f.file, f] as const))('%s', (_file, f) => {
    expect(f.cells.map(cleanTextForSpeech)).toEqual(f.spoken);
  });

  it.each([
    ['a Markdown call whose note is elsewhere', 'Ein Satz.[^1] Noch einer[^note-2].', 'Ein Satz. Noch einer.'],
    ['a call inside code stays', 'Write `x[^1]` here.', 'Write x^1 here.'],
    ['a call with an escaped bracket stays text', 'Odd \\[^1] mark.', 'Odd ^1 mark.'],
    ['a back-link of either form', 'Przypis.↩︎ Drugi.↩', 'Przypis. Drugi.'],
    [
      'superscript calls after a word and after punctuation',
      'Сноска¹ и «цитата»² и конец.³',
      'Сноска и «цитата» и конец.',
    ],
    ['a list of calls', 'Claims¹,²–⁴ here.', 'Claims here.'],
    ['powers stay', '10⁶ cells, 5 m², x² and mc².', '10⁶ cells, 5 m², x² and mc².'],
    ['a note of several paragraphs', '[^a]: First part.\n\n    Second part[^b].', 'First part.\nSecond part.'],
    ['a note with a label only', '[^1]:', ''],
  ])('%s', (_name, input, want) => {
    expect(cleanTextForSpeech(input)).toBe(want);
  });
});
