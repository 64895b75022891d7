// The moment a run starts waiting for the speech server to come back, as an
// event for tests that play the server's return, its giving up or a cancel.
import { vi } from 'vitest';
import { useController } from '../shared/controller';

/**
 * Settles once the next wait for the speech server has begun (the wait
 * subscribes to the controller's state). Callbacks chained on it run after the
 * wait is fully set up, so a status change or cancel made there reaches it.
 */
export function serverWaitBegins(): Promise<void> {
  const subscribe = useController.subscribe;
  return new Promise((resolve) => {
    const spy = vi.spyOn(useController, 'subscribe').mockImplementation((listener) => {
      spy.mockRestore();
      const off = subscribe(listener);
      resolve();
      return off;
    });
  });
}
