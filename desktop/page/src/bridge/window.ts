// Window operations offered by the shell (both the GTK and the headless one)
// as bridge calls. Their names live here only.
import { call } from './call';

export const RUNTIME_METHODS = {
  minimise: 'runtime.WindowMinimise',
  toggleMaximise: 'runtime.WindowToggleMaximise',
  quit: 'runtime.Quit',
  openURL: 'runtime.BrowserOpenURL',
} as const;

const ignore = (e: unknown) => console.warn('[runtime]', e);

export function windowMinimise(): void {
  call(RUNTIME_METHODS.minimise).catch(ignore);
}

export function windowToggleMaximise(): void {
  call(RUNTIME_METHODS.toggleMaximise).catch(ignore);
}

export function quit(): void {
  call(RUNTIME_METHODS.quit).catch(ignore);
}

/** Opens a web or mail link in the user's browser; other schemes are refused. */
export function openURL(url: string): boolean {
  if (!/^(https?:\/\/|mailto:)/i.test(url.trim())) {
    console.warn('[runtime] refused to open', url);
    return false;
  }
  call(RUNTIME_METHODS.openURL, url.trim()).catch(ignore);
  return true;
}
