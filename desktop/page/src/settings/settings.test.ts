import { describe, expect, it } from 'vitest';
import { cellAudioFormat, defaultSettings, normaliseSettings } from './settings';
import { matchHotkey, type KeyLike } from './hotkeys';

describe('settings load', () => {
  it.each<[string, unknown, Partial<ReturnType<typeof defaultSettings>>]>([
    ['nothing stored', null, defaultSettings()],
    ['an unknown audio format', { audioFormat: 'ogg' }, { audioFormat: 'mp3' }],
    ['a kept audio format', { audioFormat: 'm4b' }, { audioFormat: 'm4b' }],
    ['a zero zoom', { zoom: 0 }, { zoom: 100 }],
    ['a stored zoom', { zoom: 125 }, { zoom: 125 }],
    ['empty language and theme', { language: '', themeMode: '' }, { language: 'en', themeMode: 'light' }],
    [
      'stored switches off',
      { skipUnsupportedLang: false, debugMode: false },
      { skipUnsupportedLang: false, debugMode: false },
    ],
    ['absent switches', { language: 'fr' }, { language: 'fr', skipUnsupportedLang: true, debugMode: false }],
    [
      'hotkeys over the defaults',
      { hotkeys: { playPreview: 'Ctrl+P' } },
      { hotkeys: { playPreview: 'Ctrl+P', directDelete: 'Shift+D', confirmDelete: 'D' } },
    ],
  ])('%s', (_n, raw, want) => {
    expect(normaliseSettings(raw)).toMatchObject(want);
  });

  it.each([
    ['wav', 'wav'],
    ['mp3', 'mp3'],
    ['m4a', 'm4a'],
    ['m4b', 'm4a'],
  ])('cell audio for %s is %s', (fmt, cell) => {
    expect(cellAudioFormat({ audioFormat: fmt })).toBe(cell);
  });
});

const key = (k: string, mods: Partial<KeyLike> = {}): KeyLike => ({
  key: k,
  code: k === ' ' ? 'Space' : `Key${k.toUpperCase()}`,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe('hotkey match', () => {
  it.each<[string, KeyLike, boolean]>([
    ['Shift+D', key('D', { shiftKey: true }), true],
    ['Shift+D', key('D', { shiftKey: true, metaKey: true }), false],
    ['D', key('D', { shiftKey: true }), false],
    ['D', key('d'), true],
    ['Space', key(' '), true],
    ['Space', { ...key('Unidentified'), code: 'Space' }, true],
    ['Space', key(' ', { ctrlKey: true }), false],
    [' ctrl + ALT + k ', key('k', { ctrlKey: true, altKey: true }), true],
    ['Cmd+K', key('k', { metaKey: true }), true],
    ['Cmd+K', key('k', { ctrlKey: true }), false],
    ['', key('d'), false],
  ])('%j', (combo, ev, want) => {
    expect(matchHotkey(ev, combo)).toBe(want);
  });
});
