import type { ScreenProps } from '../app/screenProps';

export function LibraryScreen(_props: ScreenProps) {
  return <div data-testid="library-screen" className="h-full" />;
}
