// Configurable key combinations such as "Shift+D" or "Space".

export const DEFAULT_HOTKEYS: Readonly<Record<string, string>> = {
  playPreview: 'Space',
  directDelete: 'Shift+D',
  confirmDelete: 'D',
};

export interface KeyLike {
  key: string;
  code?: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

export function matchHotkey(e: KeyLike, combo: string | undefined): boolean {
  if (!combo) return false;
  const parts = combo.split('+').map((p) => p.trim().toLowerCase());
  const key = parts[parts.length - 1];
  if (!key) return false;
  const mods = new Set(parts.slice(0, -1));
  if (mods.has('ctrl') !== e.ctrlKey) return false;
  if (mods.has('cmd') !== e.metaKey) return false;
  if (mods.has('alt') !== e.altKey) return false;
  if (mods.has('shift') !== e.shiftKey) return false;
  if (key === 'space') return e.code === 'Space' || e.key === ' ';
  const pressed = e.key ?? '';
  if (pressed.toLowerCase() !== key) return false;
  // A letter of a combination without Ctrl, Cmd or Alt is also a typed letter:
  // it matches only as the named Shift makes it (lower case without, upper case
  // with). A capital typed under Caps Lock is text, not the "D" hotkey.
  const letter = pressed.toLowerCase() !== pressed.toUpperCase();
  if (letter && !e.ctrlKey && !e.metaKey && !e.altKey) {
    return pressed === (e.shiftKey ? pressed.toUpperCase() : pressed.toLowerCase());
  }
  return true;
}
