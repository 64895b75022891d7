import { afterEach, describe, expect, it } from 'vitest';
import { lockChannel, lockHeld, lockLabel, subscribeLock, takeLock, type LockHandle } from './generationLock';
import en from '../i18n/en';

let handles: LockHandle[] = [];
const take = (c: Parameters<typeof takeLock>[0]) => {
  const h = takeLock(c);
  if (h) handles.push(h);
  return h;
};
afterEach(() => {
  handles.forEach((h) => h.release());
  handles = [];
});

describe('generation lock', () => {
  it('admits one holder at a time, the same channel included', () => {
    expect(take('preview')).not.toBeNull();
    expect(lockHeld()).toBe(true);
    expect(lockChannel()).toBe('preview');
    expect(take('design')).toBeNull();
    expect(take('preview')).toBeNull();
    expect(lockLabel(lockChannel()!, en.generation.channelLabel)).toBe('preview audio generation');
  });

  it('tells listeners of every take and release until they unsubscribe', () => {
    const seen: (string | null)[] = [];
    const off = subscribeLock(() => seen.push(lockChannel()));
    const h = take('clone')!;
    take('clone');
    expect(h.active).toBe(true);
    h.release();
    h.release();
    expect(h.active).toBe(false);
    off();
    take('design');
    expect(seen).toEqual(['clone', null]);
  });

  it('labels unknown channels by their name', () => {
    expect(lockLabel('mystery', en.generation.channelLabel)).toBe('mystery');
    expect(lockLabel('project-file', en.generation.channelLabel)).toBe('file generation');
  });
});
