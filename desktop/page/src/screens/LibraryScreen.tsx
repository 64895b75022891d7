import type { ScreenProps } from './types';

export function LibraryScreen(_props: ScreenProps) {
  return <div data-testid="library-screen" className="h-full" />;
}
