// The compact voice library: project voices first, then the catalogue's
// categories; clicking a card chooses the voice.
import { useEffect, useMemo, useState } from 'react';
import { Loader2, Play, Square } from 'lucide-react';
import type { Dict } from '../i18n';
import { onEvent } from '../bridge/call';
import { docApi } from '../bridge/documentApi';
import type { Voice } from '../bridge/types';
import { engineLabel, isGenderTag, tagLabel, voiceLanguageName } from './voiceDisplay';
import { openModelManager } from '../app/controller';
import { useProject } from '../project/projectStore';
import { cn } from '../shared/ui/cn';
import { Modal } from '../shared/ui/dialog';
import { CoverImage } from './CoverImage';
import { useVoicePreview } from './usePreview';

const CATEGORIES = ['design', 'system', 'ostrel', 'kokoro', 'native'];
const OWNER = 'voice-picker';

function voicesOf(answer: unknown): Voice[] {
  if (Array.isArray(answer))
    return answer.filter((v): v is Voice => !!v && typeof v === 'object' && typeof (v as Voice).key === 'string');
  const data = (answer as { data?: unknown } | null)?.data;
  return Array.isArray(data) ? voicesOf(data) : [];
}

export function VoicePicker({
  t,
  open,
  onClose,
  onSelect,
  language,
}: {
  t: Dict;
  open: boolean;
  onClose: () => void;
  onSelect: (v: Voice) => void;
  language: string;
}) {
  const projectOpen = !!useProject((s) => s.project);
  const [project, setProject] = useState<Voice[]>([]);
  const [lists, setLists] = useState<Voice[]>([]);
  const [nonce, setNonce] = useState(0);
  const preview = useVoicePreview(OWNER, open);
  useEffect(() => onEvent('voices:updated', () => setNonce((n) => n + 1)), []);
  useEffect(() => {
    if (!open) return;
    let live = true;
    docApi
      .GetProjectVoices()
      .then((v) => live && setProject(voicesOf(v)))
      .catch(() => live && setProject([]));
    Promise.all(
      CATEGORIES.map((c) =>
        docApi
          .GetVoiceList(c, '')
          .then(voicesOf)
          .catch(() => [] as Voice[]),
      ),
    ).then((all) => live && setLists(all.flat()));
    return () => {
      live = false;
    };
  }, [open, nonce]);
  const projectKeys = useMemo(() => new Set(project.map((v) => v.key)), [project]);
  const shown = useMemo(() => {
    const seen = new Set<string>();
    return [...project, ...lists].filter((v) => (seen.has(v.key) ? false : (seen.add(v.key), true)));
  }, [project, lists]);
  return (
    <Modal
      open={open}
      onOpenChange={(o) => !o && onClose()}
      title={t.miniVoiceLibrary.title}
      className="w-[min(720px,calc(100vw-2rem))]"
      testId="voice-picker"
    >
      <div className="mt-4 grid max-h-[60vh] grid-cols-2 gap-2 overflow-y-auto pr-1">
        {shown.length === 0 ? (
          <div className="col-span-2 py-8 text-center text-sm text-zinc-500">
            {t.voiceLibrary.noVoicesFound}{' '}
            <button type="button" className="text-accent-600 underline" onClick={() => (onClose(), openModelManager())}>
              {t.voiceLibrary.enableEngine}
            </button>
          </div>
        ) : null}
        {shown.map((v) => {
          const playing = preview.playingKey === v.key;
          const generating = preview.generatingKey === v.key;
          const showEngine = v.type === 'design' || v.type === 'custom' || v.type === 'clone';
          return (
            <div
              key={v.key}
              role="button"
              tabIndex={0}
              data-testid="picker-voice"
              data-voice-key={v.key}
              onClick={() => (preview.stop(), onSelect(v), onClose())}
              onKeyDown={(e) => e.key === 'Enter' && (onSelect(v), onClose())}
              className="flex cursor-pointer items-start gap-2 rounded-lg border border-zinc-200 p-2 text-left hover:border-accent-400 dark:border-zinc-700"
            >
              <CoverImage cover={v.cover} size={36} />
              <div className="min-w-0 flex-1">
                <div className="flex flex-wrap items-center gap-1">
                  <span className="truncate text-sm font-medium">{v.name || v.key}</span>
                  {projectOpen && projectKeys.has(v.key) ? <Badge>{t.voiceLibrary.inProject}</Badge> : null}
                  {v.is_usually ? <Badge>★</Badge> : null}
                  {v.type === 'clone' ? <Badge>{t.voiceLibrary.cloneBadge}</Badge> : null}
                </div>
                <div className="text-xs text-zinc-500">
                  {voiceLanguageName(v.lang, language)}
                  {showEngine ? ` · ${engineLabel(v.engine, t)}` : ''}
                </div>
                <div className="mt-0.5 flex flex-wrap gap-1">
                  {(v.tags ?? []).map((tag) => (
                    <span
                      key={tag}
                      className={cn(
                        'rounded px-1 text-[10px]',
                        isGenderTag(tag)
                          ? 'bg-accent-50 text-accent-700'
                          : 'bg-zinc-100 text-zinc-600 dark:bg-zinc-800',
                      )}
                    >
                      {tagLabel(tag, t)}
                    </span>
                  ))}
                </div>
                {v.prompt ? <div className="mt-0.5 line-clamp-2 text-xs text-zinc-500">{v.prompt}</div> : null}
              </div>
              <button
                type="button"
                aria-label={playing ? t.miniVoiceLibrary.stopPreview : t.miniVoiceLibrary.playPreview}
                onClick={(e) => {
                  e.stopPropagation();
                  void preview.toggle(v);
                }}
                className="inline-flex h-7 w-7 shrink-0 items-center justify-center rounded-md text-zinc-500 hover:bg-zinc-100 dark:hover:bg-zinc-800"
              >
                {generating ? (
                  <Loader2 size={14} className="animate-spin" />
                ) : playing ? (
                  <Square size={14} />
                ) : (
                  <Play size={14} />
                )}
              </button>
            </div>
          );
        })}
      </div>
    </Modal>
  );
}

function Badge({ children }: { children: React.ReactNode }) {
  return (
    <span className="rounded bg-zinc-100 px-1 text-[10px] text-zinc-600 dark:bg-zinc-800 dark:text-zinc-300">
      {children}
    </span>
  );
}
