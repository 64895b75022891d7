import type { ScreenProps } from '../app/screenProps';

export function DesignScreen(_props: ScreenProps) {
  return <div data-testid="design-screen" className="h-full" />;
}
