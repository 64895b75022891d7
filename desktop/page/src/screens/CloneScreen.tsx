import type { ScreenProps } from './types';

export function CloneScreen(_props: ScreenProps) {
  return <div data-testid="clone-screen" className="h-full" />;
}
