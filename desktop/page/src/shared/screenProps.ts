import type { Dict } from '../i18n';

/** What the router hands every screen. */
export interface ScreenProps {
  t: Dict;
  active: boolean;
}
