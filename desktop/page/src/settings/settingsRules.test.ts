import { describe, expect, it } from 'vitest';
import {
  comboOf,
  conflictOf,
  conflictText,
  downloadPage,
  isWebAddress,
  noticeLines,
  shownAudioFormat,
  websiteAddress,
} from './settingsRules';

const key = (
  k: string,
  mods: Partial<Record<'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey', boolean>> = {},
  code?: string,
) => ({
  key: k,
  code,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe('hotkey capture', () => {
  it.each([
    ['space bar', key(' ', {}, 'Space'), 'Space'],
    ['Cmd+K', key('k', { metaKey: true }), 'Cmd+K'],
    [
      'modifier order',
      key('d', { shiftKey: true, ctrlKey: true, altKey: true, metaKey: true }),
      'Ctrl+Cmd+Alt+Shift+D',
    ],
    ['named key', key('F5'), 'F5'],
    ['Enter with Shift', key('Enter', { shiftKey: true }), 'Shift+Enter'],
    ['a modifier alone', key('Shift', { shiftKey: true }), null],
    ['Control alone', key('Control', { ctrlKey: true }), null],
  ])('%s', (_n, e, want) => {
    expect(comboOf(e)).toBe(want);
  });

  it('finds the other hotkey holding a combination', () => {
    const current = { playPreview: 'Space', directDelete: 'Shift+D', confirmDelete: 'D' };
    expect(conflictOf('confirmDelete', 'Shift+D', current)).toBe('directDelete');
    expect(conflictOf('directDelete', 'Shift+D', current)).toBeNull();
    expect(conflictText('Shift+D', 'Delete without confirmation')).toBe(
      '"Shift+D" is already assigned to "Delete without confirmation"',
    );
  });
});

describe('addresses and notes', () => {
  it.each([
    ['en', 'https://pellumi.ai/text-to-speech-app', 'https://pellumi.ai/'],
    ['zh-Hant', 'https://pellumi.ai/zh-tw/text-to-speech-app', 'https://pellumi.ai/zh-tw/text-to-speech-app'],
    ['ja', 'https://pellumi.ai/jp/text-to-speech-app', 'https://pellumi.ai/jp/text-to-speech-app'],
    ['de', 'https://pellumi.ai/de/text-to-speech-app', 'https://pellumi.ai/de/text-to-speech-app'],
  ])('%s', (lang, download, site) => {
    expect(downloadPage(lang)).toBe(download);
    expect(websiteAddress(lang)).toBe(site);
  });

  it('splits release notes into headings and items', () => {
    expect(noticeLines('1. New\n* Faster\n\n  Fixed  ')).toEqual([
      { kind: 'heading', text: '1. New' },
      { kind: 'item', text: 'Faster' },
      { kind: 'item', text: 'Fixed' },
    ]);
  });

  it.each([
    ['https://example.com/x', true],
    ['http://example.com', true],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['', false],
  ])('opens only web addresses: %s', (url, want) => {
    expect(isWebAddress(url)).toBe(want);
  });

  it.each([
    ['m4b', 'wav'],
    ['mp3', 'mp3'],
    ['m4a', 'm4a'],
    ['', 'wav'],
  ])('stored format %s shows %s', (stored, want) => {
    expect(shownAudioFormat(stored)).toBe(want);
  });
});
