// Numbers, counted words and lists inside interface texts, written the way the
// interface language writes them (CLDR rules through Intl): "1 Datei" and
// "2 Dateien", "21 символ" and "22 символа", "~0,83 s", "45 %", "A, B und C".

/** The forms of a counted text by plural category; "#" stands for the count. */
export type PluralForms = Partial<Record<Intl.LDMLPluralRule, string>> & { other: string };

export interface Formatter {
  /** A number grouped and with the language's decimal sign; `digits` fixes the fraction digits. */
  number(n: number, digits?: number): string;
  /** A percentage given from 0 to 100, rounded to a whole number ("45%", "45 %", "%45"). */
  percent(n: number): string;
  /** How many of a total are shown: "12 / 40" while some are missing, else "40". */
  shownOf(shown: number, total: number): string;
  /** The form the language uses for the count n, every "#" in it replaced by n written as a number. */
  plural(n: number, forms: PluralForms): string;
  /** Names joined as one phrase: "A, B and C", or "A or B" for alternatives. */
  list(items: readonly string[], kind?: 'and' | 'or'): string;
}

const made = new Map<string, Formatter>();

function make(language: string): Formatter {
  let locale = language;
  try {
    locale = Intl.getCanonicalLocales(language)[0] ?? 'en';
  } catch {
    locale = 'en';
  }
  const rules = new Intl.PluralRules(locale);
  const whole = new Intl.NumberFormat(locale, { maximumFractionDigits: 20 });
  const fixed = new Map<number, Intl.NumberFormat>();
  const pct = new Intl.NumberFormat(locale, { style: 'percent', maximumFractionDigits: 0 });
  const and = new Intl.ListFormat(locale, { type: 'conjunction' });
  const or = new Intl.ListFormat(locale, { type: 'disjunction' });
  const number = (n: number, digits?: number): string => {
    if (digits === undefined) return whole.format(n);
    let f = fixed.get(digits);
    if (!f) {
      f = new Intl.NumberFormat(locale, { minimumFractionDigits: digits, maximumFractionDigits: digits });
      fixed.set(digits, f);
    }
    return f.format(n);
  };
  return {
    number,
    percent: (n) => pct.format(Math.round(n) / 100),
    shownOf: (shown, total) => (shown < total ? `${number(shown)} / ${number(total)}` : number(shown)),
    plural: (n, forms) => (forms[rules.select(n)] ?? forms.other).replaceAll('#', number(n)),
    list: (items, kind = 'and') => (kind === 'or' ? or : and).format(items),
  };
}

/** The formatter of a language code ("de", "zh-Hant"); an unknown code formats as English. */
export function formatter(language: string): Formatter {
  let f = made.get(language);
  if (!f) {
    f = make(language);
    made.set(language, f);
  }
  return f;
}

/**
 * Sentences one after the other, as the text itself writes them: a blank
 * after a sentence, none after a full-width stop (。！？), which carries its
 * own space in Chinese and Japanese. Empty sentences are left out.
 */
export function joinSentences(...sentences: string[]): string {
  return sentences
    .filter((s) => s !== '')
    .reduce((out, s) => (out === '' ? s : /[。！？]$/.test(out) ? out + s : `${out} ${s}`), '');
}
