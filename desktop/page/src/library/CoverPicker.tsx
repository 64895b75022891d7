// The cover picker: twelve preset pictures and an upload, each turned into a
// data URL. Placed under its anchor, kept inside the window.
import { useEffect, useRef, useState, type RefObject } from 'react';
import { createPortal } from 'react-dom';
import { Upload } from 'lucide-react';
import { toast } from 'sonner';
import type { Dict } from '../i18n';
import { COVER_TYPES, PRESET_AVATARS } from './rules';

const WIDTH = 364;
const HEIGHT = 320;
const MARGIN = 8;

/** Where the popover goes for an anchor box in a window of the given size. */
export function pickerPosition(
  anchor: { left: number; top: number; bottom: number; width: number },
  win: { width: number; height: number },
): { left: number; top: number } {
  let left = anchor.left + anchor.width / 2 - WIDTH / 2;
  left = Math.max(MARGIN, Math.min(left, win.width - WIDTH - MARGIN));
  let top = anchor.bottom + MARGIN;
  if (top + HEIGHT > win.height - MARGIN) top = anchor.top - HEIGHT - MARGIN;
  return { left, top };
}

export function readAsDataURL(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error);
    r.readAsDataURL(blob);
  });
}

export function CoverPicker({
  t,
  anchor,
  open,
  onClose,
  onPick,
}: {
  t: Dict;
  anchor: RefObject<HTMLElement | null>;
  open: boolean;
  onClose: () => void;
  onPick: (dataURL: string) => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  const file = useRef<HTMLInputElement>(null);
  const [pos, setPos] = useState({ left: 0, top: 0 });
  useEffect(() => {
    if (!open || !anchor.current) return;
    const r = anchor.current.getBoundingClientRect();
    setPos(pickerPosition(r, { width: window.innerWidth, height: window.innerHeight }));
    const away = (e: MouseEvent) => {
      if (!box.current?.contains(e.target as Node) && !anchor.current?.contains(e.target as Node)) onClose();
    };
    document.addEventListener('mousedown', away);
    return () => document.removeEventListener('mousedown', away);
  }, [open, anchor, onClose]);
  if (!open) return null;
  const preset = async (src: string) => {
    try {
      const res = await fetch(src);
      onPick(await readAsDataURL(await res.blob()));
      onClose();
    } catch (e) {
      console.warn('[cover] preset failed', e);
    }
  };
  const upload = async (f: File | undefined) => {
    if (!f) return;
    if (!COVER_TYPES.has(f.type)) {
      toast.error(t.common.unsupportedImageFormat);
      return;
    }
    onPick(await readAsDataURL(f));
    onClose();
  };
  return createPortal(
    <div
      ref={box}
      data-testid="cover-picker"
      style={{ left: pos.left, top: pos.top, width: WIDTH, height: HEIGHT }}
      className="fixed z-50 flex flex-col gap-3 rounded-xl border border-zinc-200 bg-white p-4 shadow-xl dark:border-zinc-700 dark:bg-zinc-900"
    >
      <div className="grid grid-cols-4 gap-3">
        {PRESET_AVATARS.map((src, i) => (
          <button
            key={src}
            type="button"
            data-testid="cover-preset"
            onClick={() => void preset(src)}
            className="overflow-hidden rounded-full border border-zinc-200 hover:ring-2 hover:ring-accent-400"
          >
            <img src={src} alt={`${t.avatarPicker.presetAlt} ${i + 1}`} className="h-14 w-14 object-cover" />
          </button>
        ))}
      </div>
      <button
        type="button"
        onClick={() => file.current?.click()}
        className="mt-auto inline-flex items-center justify-center gap-2 rounded-lg border border-zinc-200 py-2 text-sm hover:bg-zinc-50 dark:border-zinc-700 dark:hover:bg-zinc-800"
      >
        <Upload size={14} /> {t.avatarPicker.uploadBtn}
      </button>
      <input
        ref={file}
        type="file"
        data-testid="cover-upload"
        accept="image/jpeg,image/png,image/webp"
        className="hidden"
        onChange={(e) => {
          void upload(e.target.files?.[0]);
          e.target.value = '';
        }}
      />
    </div>,
    document.body,
  );
}
