import { afterEach, describe, expect, it, vi } from 'vitest';
import { toast } from 'sonner';
import { setBridge } from '../bridge/call';
import { FakeBridge } from '../testing/fakeBridge';
import { cellAudioFormat, defaultSettings, normaliseSettings, useSettings } from './settings';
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
    // Caps Lock on: a typed capital, or Shift giving a small letter, is text.
    ['D', key('D'), false],
    ['Shift+D', key('d', { shiftKey: true }), false],
    ['Ctrl+K', key('K', { ctrlKey: true }), true],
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

describe('settings save', () => {
  afterEach(() => {
    setBridge(null);
    vi.restoreAllMocks();
  });

  it('a failed save shows the stored settings again and says why; a later save goes through', async () => {
    let stored: Record<string, unknown> = { language: 'en', themeMode: 'dark', zoom: 110 };
    const b = new FakeBridge({
      GetAppSettings: () => stored,
      SaveAppSettings: () => new Error('write settings.json: No space left on device'),
    });
    setBridge(b);
    const shown = vi.spyOn(toast, 'error').mockImplementation(() => 0);
    await useSettings.getState().load();
    await useSettings.getState().updateSettings({ zoom: 150, themeMode: 'light' });
    expect(useSettings.getState().settings).toMatchObject({ zoom: 110, themeMode: 'dark' });
    expect(shown).toHaveBeenCalledWith(
      "Couldn't save the settings: write settings.json: No space left on device. The previous settings are kept.",
    );

    b.answers.SaveAppSettings = (rec: unknown) => {
      stored = rec as Record<string, unknown>;
      return null;
    };
    await useSettings.getState().updateSettings({ zoom: 150 });
    expect(useSettings.getState().settings).toMatchObject({ zoom: 150, themeMode: 'dark' });
    expect(stored).toMatchObject({ zoom: 150, themeMode: 'dark' });
    expect(shown).toHaveBeenCalledTimes(1);
  });
});
