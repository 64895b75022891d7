import type { ScreenProps } from './types';

export function DesignScreen(_props: ScreenProps) {
  return <div data-testid="design-screen" className="h-full" />;
}
