// The library's state: category, filters, the loaded cards, favourites and
// the project's voices. Newer loads win; stale answers are dropped.
import { useCallback, useEffect, useRef, useState } from 'react';
import { ttsFilePrefix } from '../bridge/endpoint';
import type { Voice } from '../bridge/types';
import type { LanguageEntry } from '../i18n/languages';
import { voiceApi, voicesOf, projectKeysOf } from './api';
import {
  ENGINE_CATEGORIES,
  languageMatches,
  makeCard,
  matchesSearch,
  offeredLanguages,
  withRefreshStamp,
  type Category,
  type VoiceCard,
} from './rules';

export interface LibraryEntry {
  card: VoiceCard;
  voice: Voice;
}

export type Gender = 'all' | 'Male' | 'Female';

const SEARCH_DELAY_MS = 300;

async function loadCategory(category: Category, q: string, f: string, ui: string): Promise<Voice[]> {
  const localSearch = (vs: Voice[]) => {
    const byLang = vs.filter((v) => languageMatches(v.lang, f));
    if (!q) return byLang;
    const needle = q.toLowerCase();
    return byLang.filter(
      (v) => (v.name ?? '').toLowerCase().includes(needle) || (v.lang ?? '').toLowerCase().includes(needle),
    );
  };
  const searchCards = (vs: Voice[]) => (q ? vs.filter((v) => matchesSearch(makeCard(v, ui, ''), q)) : vs);
  switch (category) {
    case 'usually':
      return searchCards(voicesOf(await voiceApi.GetUsuallyVoiceList()).filter((v) => languageMatches(v.lang, f)));
    case 'project':
      return searchCards(voicesOf(await voiceApi.GetProjectVoices()).filter((v) => languageMatches(v.lang, f)));
    case 'designed':
      return voicesOf(q ? await voiceApi.SearchVoiceList(q, 'design', f) : await voiceApi.GetVoiceList('design', f));
    case 'system':
      return voicesOf(
        q ? await voiceApi.SearchVoiceList(q, 'system', '') : await voiceApi.GetVoiceList('system', ''),
      ).filter((v) => languageMatches(v.lang, f));
    case 'native':
      return localSearch(voicesOf(await voiceApi.GetNativeVoiceList()));
    case 'kokoro':
      return localSearch(voicesOf(await voiceApi.GetKokoroVoiceList()));
    case 'ostrel':
      return localSearch(voicesOf(await voiceApi.GetOstrelVoiceList()).filter((v) => v.type === 'ostrel'));
  }
}

export function useLibrary(opts: {
  ui: string;
  projectOpen: boolean;
  refreshKey: number;
  defaultCategory: string;
  categoryNonce: number;
}) {
  const { ui, projectOpen, refreshKey, defaultCategory, categoryNonce } = opts;
  const [category, setCategoryState] = useState<Category>((defaultCategory as Category) || 'system');
  const [search, setSearch] = useState('');
  const [langFilter, setLangFilter] = useState(ENGINE_CATEGORIES.has(defaultCategory) ? ui : '');
  const [gender, setGender] = useState<Gender>('all');
  const [entries, setEntries] = useState<LibraryEntry[]>([]);
  const [loading, setLoading] = useState(false);
  const [favourites, setFavourites] = useState<Set<string>>(new Set());
  const [projectKeys, setProjectKeys] = useState<Set<string>>(new Set());
  const [languages, setLanguages] = useState<readonly LanguageEntry[]>(offeredLanguages(null));
  const [stamp, setStamp] = useState(() => Date.now());
  const loadSeq = useRef(0);
  const projectSeq = useRef(0);
  const lastRefresh = useRef(refreshKey);

  const setCategory = useCallback(
    (c: Category) => {
      setCategoryState(c);
      setLangFilter(ENGINE_CATEGORIES.has(c) ? ui : '');
      if (c === 'designed') setGender('all');
    },
    [ui],
  );

  // The root asks for a category (for example after a saved voice).
  useEffect(() => {
    if (categoryNonce === 0 && !defaultCategory) return;
    setCategory((defaultCategory as Category) || 'system');
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [categoryNonce, defaultCategory]);

  // The interface language resets the filter of the engine categories.
  useEffect(() => {
    setLangFilter(ENGINE_CATEGORIES.has(category) ? ui : '');
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ui]);

  const refreshProjectKeys = useCallback(() => {
    const mine = ++projectSeq.current;
    if (!projectOpen) {
      setProjectKeys(new Set());
      return;
    }
    voiceApi
      .GetProjectVoices()
      .then((a) => mine === projectSeq.current && setProjectKeys(new Set(projectKeysOf(a))))
      .catch(() => {});
  }, [projectOpen]);
  useEffect(refreshProjectKeys, [refreshProjectKeys]);

  // Filter languages per category.
  useEffect(() => {
    if (category === 'project') return;
    let live = true;
    const type = category === 'designed' ? 'design' : category;
    voiceApi
      .GetVoiceLanguages(type)
      .then((codes) => live && setLanguages(offeredLanguages(codes)))
      .catch(() => live && setLanguages(offeredLanguages(null)));
    return () => {
      live = false;
    };
  }, [category]);

  // The cards.
  useEffect(() => {
    const isRefresh = refreshKey !== lastRefresh.current;
    lastRefresh.current = refreshKey;
    const mine = ++loadSeq.current;
    let now = stamp;
    if (isRefresh) {
      now = Date.now();
      setStamp(now);
    } else {
      setLoading(true);
    }
    const run = async () => {
      try {
        const vs = await loadCategory(category, search.trim(), langFilter, ui);
        if (mine !== loadSeq.current) return;
        const prefix = ttsFilePrefix();
        setEntries(
          vs.map((v) => {
            const card = makeCard(v, ui, prefix);
            return { card: { ...card, avatar: withRefreshStamp(card.avatar, now) }, voice: v };
          }),
        );
        setFavourites(
          new Set(category === 'usually' ? vs.map((v) => v.key) : vs.filter((v) => v.is_usually).map((v) => v.key)),
        );
        if (category === 'project') {
          const pmine = ++projectSeq.current;
          if (pmine === projectSeq.current) setProjectKeys(new Set(vs.map((v) => v.key)));
        }
      } catch {
        if (mine === loadSeq.current) setEntries([]);
      } finally {
        if (mine === loadSeq.current) setLoading(false);
      }
    };
    const timer = setTimeout(() => void run(), search.trim() ? SEARCH_DELAY_MS : 0);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [category, langFilter, search, refreshKey, ui]);

  const shown = entries.filter((e) => gender === 'all' || e.card.gender === gender);
  return {
    category,
    setCategory,
    search,
    setSearch,
    langFilter,
    setLangFilter,
    gender,
    setGender,
    entries: shown,
    setEntries,
    loading,
    favourites,
    setFavourites,
    projectKeys,
    setProjectKeys,
    languages,
    stamp,
    refreshProjectKeys,
  };
}
