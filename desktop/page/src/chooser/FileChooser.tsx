// The shell's file and folder choosers, drawn by the page when the shell has no
// native ones (the headless shell): a folder at a time from the program, with
// a path field, home and the last folder as starting points, and the answer
// sent back as a native chooser's would be. Mounted once at the root.
import { useCallback, useEffect, useId, useRef, useState, type KeyboardEvent } from 'react';
import { ArrowUp, File, Folder, History, Home, Link2Off } from 'lucide-react';
import type { Dict } from '../i18n';
import { onEvent } from '../bridge/call';
import { errorText } from '../shared/errorText';
import { Button } from '../shared/ui/button';
import { cn } from '../shared/ui/cn';
import { Modal } from '../shared/ui/dialog';
import { carryOut } from './carryOut';
import { useChooserShown } from './chooserShown';
import {
  CHOOSER_EVENTS,
  chooserApi,
  joinPath,
  patternText,
  type ChooserListing,
  type ChooserRequest,
} from './chooserApi';

function isRequest(v: unknown): v is ChooserRequest {
  const r = v as ChooserRequest;
  return !!r && typeof r.id === 'number' && (r.kind === 'file' || r.kind === 'folder') && Array.isArray(r.filters);
}

/** Every chooser the program has open, drawn one at a time, oldest first. */
export function FileChoosers({ t }: { t: Dict }) {
  const [requests, setRequests] = useState<ChooserRequest[]>([]);
  // Whether the program has said which choosers were open at load: set along
  // with them, so that both reach the page in one render.
  const [known, setKnown] = useState(false);

  useEffect(() => {
    let live = true;
    const add = (r: ChooserRequest) =>
      setRequests((rs) => (rs.some((x) => x.id === r.id) ? rs : [...rs, r].sort((a, b) => a.id - b.id)));
    const offOpen = onEvent(CHOOSER_EVENTS.open, (p) => isRequest(p) && add(p));
    const offClosed = onEvent(CHOOSER_EVENTS.closed, (p) => {
      const id = (p as { id?: unknown } | null)?.id;
      setRequests((rs) => rs.filter((r) => r.id !== id));
    });
    chooserApi.Open().then(
      (list) => {
        if (!live) return;
        if (Array.isArray(list)) list.filter(isRequest).forEach(add);
        setKnown(true);
      },
      () => {
        // A shell without the page's choosers.
        if (live) setKnown(true);
      },
    );
    return () => {
      live = false;
      offOpen();
      offClosed();
      useChooserShown.setState({ shown: false, known: false });
    };
  }, []);

  useEffect(() => {
    useChooserShown.setState({ shown: requests.length > 0, known });
  }, [requests.length, known]);

  const first = requests[0];
  if (!first) return null;
  const done = () => setRequests((rs) => rs.filter((r) => r.id !== first.id));
  return <FileChooser key={first.id} t={t} request={first} onDone={done} />;
}

export function FileChooser({ t, request, onDone }: { t: Dict; request: ChooserRequest; onDone: () => void }) {
  const L = t.fileChooser;
  const [listing, setListing] = useState<ChooserListing | null>(null);
  const [typed, setTyped] = useState('');
  const [filter, setFilter] = useState(0);
  const [active, setActive] = useState(-1);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const listRef = useRef<HTMLUListElement>(null);
  // The last listing asked for: one that answers late (a folder whose file
  // system hangs) is not shown over a later one.
  const asked = useRef(0);
  // Edits of the path field: a listing asked before one (the first listing,
  // say, of a slow folder) does not replace what was typed since.
  const edits = useRef(0);
  const baseId = useId();
  const folderChooser = request.kind === 'folder';

  // A cancel goes through even while a pick is being checked: the pick may
  // wait on a file system that does not answer.
  const answer = async (path: string | null) => {
    if (busy && path !== null) return;
    if (path !== null) setBusy(true);
    try {
      const answered = await chooserApi.Answer(request.id, path);
      onDone();
      // Asked by another page (or by this page before a reload): done here.
      if (answered?.carryOut && typeof answered.path === 'string') void carryOut(request, answered.path);
    } catch (e) {
      const text = errorText(e);
      // Answered meanwhile in another page: nothing is left to choose.
      if (text === 'no dialog is open') onDone();
      else setError(text);
    } finally {
      setBusy(false);
    }
  };

  const go = useCallback(
    async (path: string, filterIndex = filter, focusList = false, fileTyped = false) => {
      const n = ++asked.current;
      const typedBefore = edits.current;
      try {
        const l = await chooserApi.List(request.id, path, filterIndex);
        if (n !== asked.current) return;
        setListing(l);
        if (edits.current === typedBefore) setTyped(l.path);
        // A folder chooser selects nothing at first, so that its button takes
        // the folder shown; a file chooser starts on the first entry.
        setActive(l.entries.length > 0 && !folderChooser ? 0 : -1);
        setError('');
        if (focusList) listRef.current?.focus();
      } catch (e) {
        if (n !== asked.current) return;
        const text = errorText(e);
        // A file's path typed into a file chooser's field opens the file.
        if (fileTyped && !folderChooser && text.startsWith('not a folder: ')) {
          void answer(text.slice('not a folder: '.length));
          return;
        }
        setError(text);
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [filter, folderChooser, request.id],
  );

  useEffect(() => {
    void go(request.start);
    // Only the chooser's own start: later moves are the user's.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [request.id]);

  const entries = listing?.entries ?? [];
  const current = active >= 0 && active < entries.length ? entries[active] : null;

  // Enter on an entry: a folder is opened, a file chosen.
  const enter = (index: number) => {
    const e = entries[index];
    if (!e || !listing || e.kind === 'broken') return;
    const path = joinPath(listing.path, e.name);
    if (e.kind === 'folder') void go(path, filter, true);
    else void answer(path);
  };

  // The button's answer: the chosen file, or the chosen (else the shown) folder,
  // or a path typed into the field.
  const accept = () => {
    if (!listing) {
      if (typed.trim()) void answer(typed.trim());
      return;
    }
    if (typed.trim() && typed.trim() !== listing.path) {
      void answer(typed.trim());
      return;
    }
    if (folderChooser) {
      void answer(current && current.kind === 'folder' ? joinPath(listing.path, current.name) : listing.path);
    } else if (current && current.kind === 'file') {
      void answer(joinPath(listing.path, current.name));
    } else if (current && current.kind === 'folder') {
      enter(active);
    }
  };

  const onListKey = (e: KeyboardEvent<HTMLUListElement>) => {
    if (entries.length === 0 && e.key !== 'Backspace') return;
    const move = (i: number) => {
      e.preventDefault();
      const next = Math.max(0, Math.min(entries.length - 1, i));
      setActive(next);
      document.getElementById(`${baseId}-${next}`)?.scrollIntoView({ block: 'nearest' });
    };
    if (e.key === 'ArrowDown') move(active + 1);
    else if (e.key === 'ArrowUp') move(active - 1);
    else if (e.key === 'Home') move(0);
    else if (e.key === 'End') move(entries.length - 1);
    else if (e.key === 'Enter') {
      e.preventDefault();
      enter(active);
    } else if (e.key === 'Backspace' && listing?.parent) {
      e.preventDefault();
      void go(listing.parent, filter, true);
    }
  };

  const title = folderChooser ? L.chooseFolder : L.openFile;
  const canAccept =
    !busy &&
    (folderChooser
      ? !!listing || typed.trim() !== ''
      : (typed.trim() !== '' && typed.trim() !== listing?.path) ||
        current?.kind === 'file' ||
        current?.kind === 'folder');

  return (
    <Modal
      open
      onOpenChange={(o) => !o && void answer(null)}
      title={title}
      testId="file-chooser"
      className="w-[min(640px,calc(100vw-2rem))]"
      footer={
        <>
          <Button variant="secondary" onClick={() => void answer(null)} data-testid="chooser-cancel">
            {t.common.cancel}
          </Button>
          <Button onClick={accept} disabled={!canAccept} data-testid="chooser-accept">
            {folderChooser ? L.choose : L.open}
          </Button>
        </>
      }
    >
      <div className="mt-4 flex flex-col gap-3">
        <form
          className="flex gap-2"
          onSubmit={(e) => {
            e.preventDefault();
            if (typed.trim()) void go(typed.trim(), filter, false, true);
          }}
        >
          <input
            value={typed}
            onChange={(e) => {
              edits.current++;
              setTyped(e.target.value);
            }}
            aria-label={L.location}
            data-testid="chooser-path"
            spellCheck={false}
            className="h-9 min-w-0 flex-1 rounded-lg border border-zinc-200 bg-transparent px-3 font-mono text-sm dark:border-zinc-700"
          />
          <Button type="submit" variant="secondary" data-testid="chooser-go">
            {L.go}
          </Button>
        </form>
        <div className="flex flex-wrap items-center gap-2">
          <Button
            variant="ghost"
            onClick={() => listing?.parent && void go(listing.parent)}
            disabled={!listing?.parent}
            data-testid="chooser-up"
          >
            <ArrowUp size={15} aria-hidden />
            {L.up}
          </Button>
          <Button
            variant="ghost"
            onClick={() => void go(request.home)}
            disabled={!request.home}
            data-testid="chooser-home"
          >
            <Home size={15} aria-hidden />
            {L.home}
          </Button>
          <Button
            variant="ghost"
            onClick={() => void go(request.last)}
            disabled={!request.last}
            data-testid="chooser-last"
          >
            <History size={15} aria-hidden />
            {L.lastFolder}
          </Button>
          {!folderChooser && request.filters.length > 0 ? (
            <label className="ml-auto flex items-center gap-2 text-sm">
              <span>{L.fileType}</span>
              <select
                value={filter}
                data-testid="chooser-filter"
                onChange={(e) => {
                  const i = Number(e.target.value);
                  setFilter(i);
                  if (listing) void go(listing.path, i);
                }}
                className="h-9 rounded-lg border border-zinc-200 bg-transparent px-2 dark:border-zinc-700"
              >
                {request.filters.map((f, i) => (
                  <option key={i} value={i}>
                    {patternText(f.pattern)}
                  </option>
                ))}
              </select>
            </label>
          ) : null}
        </div>
        {error ? (
          <p role="alert" data-testid="chooser-error" className="text-sm text-red-600 dark:text-red-400">
            {error}
          </p>
        ) : null}
        <ul
          ref={listRef}
          role="listbox"
          tabIndex={0}
          aria-label={L.contents}
          aria-activedescendant={current ? `${baseId}-${active}` : undefined}
          onKeyDown={onListKey}
          data-testid="chooser-list"
          className="h-72 overflow-y-auto rounded-lg border border-zinc-200 p-1 outline-none focus-visible:ring-2 focus-visible:ring-accent-500 dark:border-zinc-700"
        >
          {entries.length === 0 && listing ? (
            <li className="px-2 py-1.5 text-sm text-zinc-500" role="presentation">
              {L.empty}
            </li>
          ) : null}
          {entries.map((e, i) => {
            const Icon = e.kind === 'folder' ? Folder : e.kind === 'broken' ? Link2Off : File;
            const note = e.kind === 'broken' ? L.brokenLink : e.link ? L.link : '';
            return (
              <li
                key={e.name}
                id={`${baseId}-${i}`}
                role="option"
                aria-selected={i === active}
                aria-disabled={e.kind === 'broken' || undefined}
                data-testid="chooser-entry"
                data-kind={e.kind}
                onClick={() => setActive(i)}
                onDoubleClick={() => enter(i)}
                className={cn(
                  'flex cursor-default items-center gap-2 rounded-md px-2 py-1.5 text-sm select-none',
                  i === active ? 'bg-accent-600/15' : 'hover:bg-zinc-100 dark:hover:bg-zinc-800',
                  e.kind === 'broken' && 'text-zinc-400',
                )}
              >
                <Icon size={15} aria-hidden className="shrink-0 text-zinc-400" />
                <span className="truncate">{e.name}</span>
                {note ? <span className="ml-auto shrink-0 text-xs text-zinc-500">{note}</span> : null}
              </li>
            );
          })}
        </ul>
        {listing?.truncated ? <p className="text-xs text-zinc-500">{L.truncated}</p> : null}
      </div>
    </Modal>
  );
}
