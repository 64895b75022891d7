import { afterEach, describe, expect, it } from 'vitest';
import { lockChannel, lockHeld, lockLabel, subscribeLock, takeLock, withLock, type LockHandle } from './generationLock';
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

  it('is freed only by the handle that holds it', () => {
    const first = take('project')!;
    first.release();
    const second = take('task')!;
    first.release(); // a late second release of the old holder
    expect(lockChannel()).toBe('task');
    expect(second.active).toBe(true);
    second.release();
    expect(lockHeld()).toBe(false);
    expect(second.active).toBe(false);
  });

  it('tells listeners of every take and release until they unsubscribe', () => {
    const seen: (string | null)[] = [];
    const off = subscribeLock(() => seen.push(lockChannel()));
    const h = take('clone')!;
    take('clone');
    h.release();
    h.release();
    off();
    take('design');
    expect(seen).toEqual(['clone', null]);
  });

  it('frees the lock on every way out of withLock', async () => {
    await expect(
      withLock('design', async () => {
        throw new Error('x');
      }),
    ).rejects.toThrow('x');
    expect(lockHeld()).toBe(false);
    expect(await withLock('design', async () => 7)).toEqual({ value: 7 });
    expect(lockHeld()).toBe(false);
    const h = take('preview')!;
    expect(await withLock('design', async () => 1)).toBeNull();
    h.release();
  });

  it('labels unknown channels by their name', () => {
    expect(lockLabel('mystery', en.generation.channelLabel)).toBe('mystery');
    expect(lockLabel('project-file', en.generation.channelLabel)).toBe('file generation');
  });
});
