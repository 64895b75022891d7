// The catalogue's details of one voice key, fetched again on "voices:updated".
import { useEffect, useState } from 'react';
import { onEvent } from '../bridge/call';
import { docApi } from '../bridge/documentApi';
import type { Voice } from '../bridge/types';

export type DetailState =
  { state: 'none' } | { state: 'loading' } | { state: 'missing' } | { state: 'found'; voice: Voice };

export function useVoiceDetail(key: string): DetailState {
  const [st, setSt] = useState<DetailState>({ state: key ? 'loading' : 'none' });
  const [nonce, setNonce] = useState(0);
  useEffect(() => onEvent('voices:updated', () => setNonce((n) => n + 1)), []);
  useEffect(() => {
    if (!key) {
      setSt({ state: 'none' });
      return;
    }
    let current = true;
    setSt((s) => (s.state === 'found' && s.voice.key === key ? s : { state: 'loading' }));
    docApi
      .GetVoiceDetail(key)
      .then((v) => current && setSt(v && v.key ? { state: 'found', voice: v } : { state: 'missing' }))
      .catch(() => current && setSt({ state: 'missing' }));
    // An answer for a key that is no longer shown is dropped.
    return () => {
      current = false;
    };
  }, [key, nonce]);
  return st;
}
