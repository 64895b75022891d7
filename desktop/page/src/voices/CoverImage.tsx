// A voice's cover: a picture, a short symbol, or a placeholder.
import { useEffect, useState } from 'react';
import { User } from 'lucide-react';
import { ttsBaseURL } from '../bridge/endpoint';
import { docApi } from '../bridge/documentApi';
import { coverOf } from './voiceDisplay';
import { onImageError } from '../editor/CellView';

export function useCoverUrl(cover: string | undefined): { url: string | null; symbol: string | null } {
  const c = coverOf(cover, ttsBaseURL());
  const [local, setLocal] = useState<string | null>(null);
  const path = c.kind === 'local' ? c.path : '';
  useEffect(() => {
    setLocal(null);
    if (!path) return;
    let live = true;
    docApi
      .ReadLocalFileDataURL(path)
      .then((u) => live && setLocal(u))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [path]);
  if (c.kind === 'url') return { url: c.url, symbol: null };
  if (c.kind === 'local') return { url: local, symbol: null };
  if (c.kind === 'symbol') return { url: null, symbol: c.text };
  return { url: null, symbol: null };
}

export function CoverImage({
  cover,
  size = 40,
  color,
  letter,
  showSymbol = false,
}: {
  cover?: string;
  size?: number;
  color?: string;
  letter?: string;
  showSymbol?: boolean;
}) {
  const { url, symbol } = useCoverUrl(cover);
  const [failed, setFailed] = useState(false);
  useEffect(() => setFailed(false), [url]);
  if (url && !failed) {
    return (
      <img
        src={url}
        alt=""
        width={size}
        height={size}
        className="shrink-0 rounded-full object-cover"
        draggable={false}
        onError={(e) => {
          if (color) setFailed(true);
          else onImageError(e);
        }}
      />
    );
  }
  const style = { width: size, height: size, background: color ?? '#e4e4e7' };
  return (
    <span className="inline-flex shrink-0 items-center justify-center rounded-full text-white" style={style}>
      {showSymbol && symbol ? (
        <span style={{ fontSize: size * 0.5 }}>{symbol}</span>
      ) : letter ? (
        <span className="font-semibold" style={{ fontSize: size * 0.45 }}>
          {letter}
        </span>
      ) : (
        <User size={size * 0.55} className={color ? '' : 'text-zinc-400'} />
      )}
    </span>
  );
}
