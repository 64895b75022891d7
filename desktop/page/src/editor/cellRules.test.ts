import { describe, expect, it } from 'vitest';
import { cellHasAudio, editedText, longTextBadge, playAction, statusMark } from './cellRules';

describe('cell view rules', () => {
  it.each([
    ['done', true, true],
    ['stale', true, true],
    ['done', false, false],
    ['error', true, true],
    ['error', false, false],
    ['generating', true, false],
    [undefined, true, false],
  ])('audio of a %s cell whose file exists=%s: %s', (status, exists, want) => {
    expect(cellHasAudio(status, exists)).toBe(want);
  });

  it.each<[string, string, boolean, string | null]>([
    ['generating', 'x', true, 'generating'],
    ['error', 'x', true, 'error'],
    ['stale', 'text', true, 'changed'],
    ['stale', '   ', true, 'success'],
    ['done', 'x', true, 'success'],
    ['done', 'x', false, null],
    ['idle', 'x', false, null],
  ])('mark of %s %j (audio %s) is %s', (status, text, hasAudio, mark) => {
    expect(statusMark({ status, text }, hasAudio)).toBe(mark);
  });

  it('shows the long-text badge above 500 characters only, and not while generating', () => {
    expect(longTextBadge('a'.repeat(501), false)).toBe(501);
    expect(longTextBadge('a'.repeat(500), false)).toBeNull();
    expect(longTextBadge('a'.repeat(900), true)).toBeNull();
    expect(longTextBadge('😀'.repeat(501), false)).toBe(501);
  });

  it.each([
    ['   ', 'old', ''],
    ['new', 'old', 'new'],
    ['same', 'same', null],
    ['', '', null],
  ])('editor reports %j over %j as %j', (reported, current, want) => {
    expect(editedText(reported, current)).toBe(want);
  });

  it.each<[object, string]>([
    [{ text: ' ', generating: false, hasAudio: true, playing: false, audioUrl: 'u' }, 'none'],
    [{ text: 'x', generating: true, hasAudio: true, playing: false, audioUrl: 'u' }, 'none'],
    [{ text: 'x', generating: false, hasAudio: false, playing: false, audioUrl: null }, 'generate'],
    [{ text: 'x', generating: false, hasAudio: true, playing: true, audioUrl: 'u' }, 'pause'],
    [{ text: 'x', generating: false, hasAudio: true, playing: false, audioUrl: '' }, 'unavailable'],
    [{ text: 'x', generating: false, hasAudio: true, playing: false, audioUrl: 'u' }, 'play'],
  ])('play button %j -> %s', (opts, action) => {
    expect(playAction(opts as Parameters<typeof playAction>[0])).toBe(action);
  });
});
