import { describe, expect, it } from 'vitest';
import type { Voice } from '../bridge/types';
import { texts } from '../i18n';
import {
  coverFields,
  emptyListTexts,
  languageMatches,
  makeCard,
  offeredLanguages,
  withRefreshStamp,
  type Category,
} from './rules';

const PREFIX = 'http://127.0.0.1:9876/file/';

describe('covers', () => {
  it.each([
    ['', '', ''],
    ['👤', '👤', ''],
    ['😀🎤', '😀🎤', ''],
    ['abcd', 'abcd', ''],
    ['abcde', PREFIX + 'abcde', ''],
    ['a.b', PREFIX + 'a.b', ''],
    ['htt', 'htt', ''],
    ['http', 'http', ''],
    ['https://x.test/c.png', 'https://x.test/c.png', ''],
    ['/home/u/voices/design/A/cover.png', '', '/home/u/voices/design/A/cover.png'],
    ['C:\\voices\\c.jpg', '', 'C:\\voices\\c.jpg'],
    ['covers/anna.png', PREFIX + 'covers/anna.png', ''],
  ])('%j', (cover, avatar, local) => {
    expect(coverFields(cover, PREFIX)).toEqual({ avatar, localCoverPath: local });
  });

  it('stamps http avatars only', () => {
    expect(withRefreshStamp('http://a/b.png', 5)).toBe('http://a/b.png?_t=5');
    expect(withRefreshStamp('http://a/b.png?x=1', 5)).toBe('http://a/b.png?x=1&_t=5');
    expect(withRefreshStamp('👤', 5)).toBe('👤');
  });
});

describe('language filter', () => {
  const cases: [string, string, boolean][] = [
    ['zh', 'zh', true],
    ['zh', 'zh-Hant', true],
    ['zh-TW', 'zh-Hant', true],
    ['zh_HK', 'zh-Hant', true],
    ['zh-TW', 'zh', false],
    ['zh-CN', 'zh', true],
    ['zh-CN', 'zh-Hant', false],
    ['en-US', 'en', true],
    ['en_GB', 'en', true],
    ['', 'en', false],
    ['', '', true],
    ['fr', 'en', false],
  ];
  it.each(cases)('%j under %j: %j', (lang, filter, want) => {
    expect(languageMatches(lang, filter)).toBe(want);
  });

  it('offers the answered bases, with zh-Hant after zh', () => {
    expect(offeredLanguages(['en_US', 'zh-TW', 'zh', 'fr']).map((l) => l.code)).toEqual(['en', 'fr', 'zh', 'zh-Hant']);
    expect(offeredLanguages(['zh-hk']).map((l) => l.code)).toEqual(['zh', 'zh-Hant']);
    expect(offeredLanguages([]).length).toBe(40);
    expect(offeredLanguages(null).length).toBe(40);
  });
});

describe('cards', () => {
  it('reads gender, engine and preview from the voice', () => {
    const v: Voice = {
      key: 'design_a',
      name: 'Anna',
      lang: 'en',
      tags: ['Female', 'elderly'],
      type: 'design',
      engine: '',
      cover: '👤',
      prompt: 'p',
      has_preview: true,
    };
    const c = makeCard(v, 'en', PREFIX);
    expect(c).toMatchObject({
      gender: 'Female',
      engine: 'qwen3',
      voiceType: 'design',
      avatar: '👤',
      description: 'p',
      language: 'English',
    });
    expect(makeCard({ key: 'k', tags: ['female'] }, 'en', PREFIX).gender).toBe('Male');
  });
});

describe('an empty list', () => {
  const t = texts('en').voiceLibrary;
  const none = { search: '', langFilter: '', gender: 'all' };
  it.each([
    ['project', none, 'No voices here yet', t.projectEmptyHint],
    ['usually', none, 'No voices here yet', t.usuallyEmptyHint],
    ['designed', none, 'No voices here yet', t.designedEmptyHint],
    ['native', none, 'No voices here yet', ''],
    ['project', { ...none, search: 'anna' }, 'No voices found', 'Try adjusting your filters or search terms'],
    ['usually', { ...none, langFilter: 'de' }, 'No voices found', 'Try adjusting your filters or search terms'],
    ['designed', { ...none, gender: 'Female' }, 'No voices found', 'Try adjusting your filters or search terms'],
    ['project', { ...none, search: '  ' }, 'No voices here yet', t.projectEmptyHint],
  ] as [Category, typeof none, string, string][])('%s with %j says "%s"', (category, filters, title, hint) => {
    expect(emptyListTexts(category, filters, t)).toEqual({ title, hint });
  });

  it('says how voices get into the project and the favourites', () => {
    expect(t.projectEmptyHint).toContain(t.addToProject);
    expect(t.usuallyEmptyHint).toContain('★');
  });
});
