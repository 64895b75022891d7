// Modal dialogs on Radix. `dismissable={false}` ignores outside clicks, Escape and the close button.
import type { ReactNode } from 'react';
import { Dialog as D } from 'radix-ui';
import { cn } from './cn';

export function Modal({
  open,
  onOpenChange,
  title,
  description,
  children,
  footer,
  dismissable = true,
  className,
  testId,
}: {
  open: boolean;
  onOpenChange?: (open: boolean) => void;
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  dismissable?: boolean;
  className?: string;
  testId?: string;
}) {
  const block = (e: Event) => {
    if (!dismissable) e.preventDefault();
  };
  return (
    <D.Root open={open} onOpenChange={(o) => (dismissable || o ? onOpenChange?.(o) : undefined)}>
      <D.Portal>
        <D.Overlay className="fixed inset-0 z-40 bg-zinc-950/40 backdrop-blur-[2px]" />
        <D.Content
          data-testid={testId}
          onEscapeKeyDown={block}
          onPointerDownOutside={block}
          onInteractOutside={block}
          className={cn(
            'fixed top-1/2 left-1/2 z-50 w-[min(440px,calc(100vw-2rem))] outline-none -translate-x-1/2 -translate-y-1/2 rounded-2xl border border-zinc-200 bg-white p-6 shadow-2xl dark:border-zinc-800 dark:bg-zinc-900',
            className,
          )}
        >
          <D.Title className="text-base font-semibold">{title}</D.Title>
          {description !== undefined ? (
            <D.Description className="mt-2 text-sm leading-relaxed text-zinc-600 dark:text-zinc-400">
              {description}
            </D.Description>
          ) : (
            <D.Description className="sr-only">{typeof title === 'string' ? title : ''}</D.Description>
          )}
          {children}
          {footer ? <div className="mt-6 flex justify-end gap-2">{footer}</div> : null}
        </D.Content>
      </D.Portal>
    </D.Root>
  );
}
