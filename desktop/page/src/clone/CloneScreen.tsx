import type { ScreenProps } from '../app/screenProps';

export function CloneScreen(_props: ScreenProps) {
  return <div data-testid="clone-screen" className="h-full" />;
}
