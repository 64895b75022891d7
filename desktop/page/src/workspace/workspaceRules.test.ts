import { describe, expect, it } from 'vitest';
import en from '../i18n/en';
import { texts } from '../i18n';
import { LOCALE_CODES, loadLocale } from '../i18n/locales';
import type { LockChannel } from '../shared/generationLock';
import {
  buildProjectFiles,
  buildStatusMap,
  createErrorCode,
  groupOf,
  guardRefusal,
  isValidProjectName,
  ocrLanguage,
  projectNameProblem,
  renameFailure,
  renameRefusal,
  shortName,
  sidebarWidthAt,
  sortFiles,
  splitFileName,
  timeMs,
  type GuardedAction,
} from './workspaceRules';

describe('project names', () => {
  const cases: [string, boolean][] = [
    ['my.project', true],
    ['Notes 2026', true],
    ['con.txt', false],
    ['Con', false],
    ['lpt9', false],
    ['COM10', true],
    ['', false],
    ['.', false],
    ['..', false],
    ['a/b', false],
    ['a\\b', false],
    ['what?', false],
    ['x|y', false],
    ['say "hi"', false],
    ['ends.', false],
    ['ends ', false],
  ];
  it.each(cases)('%j valid: %s', (name, ok) => expect(isValidProjectName(name)).toBe(ok));

  it('maps only the back end bare codes, anything else is generic', () => {
    expect(createErrorCode('name_exists')).toBe('name_exists');
    expect(createErrorCode('reserved_name')).toBe('reserved_name');
    expect(createErrorCode(new Error('create_failed'))).toBe('create_failed');
    expect(createErrorCode('name_exists: folder')).toBe('generic');
    expect(createErrorCode(undefined)).toBe('generic');
  });
});

describe('refused names say why in the interface language', () => {
  it.each([
    ['say "hi"', 'invalid_name'],
    ['a/b', 'invalid_name'],
    ['ends.', 'invalid_name'],
    ['con', 'reserved_name'],
    ['LPT1.txt', 'reserved_name'],
    ['con?', 'invalid_name'],
    ['My Book', null],
    ['', null],
  ])('project name %j: %s', (name, code) => expect(projectNameProblem(name)).toBe(code));

  const ids = ['story.txt', 'notes.md', 'Kapitel.txt'];
  const cases: [string, string, string, (d: ReturnType<typeof texts>) => string | null][] = [
    ['a slash', 'story.txt', 'a/b', (d) => d.sidebar.nameInvalid],
    ['a backslash', 'story.txt', 'a\\b', (d) => d.sidebar.nameInvalid],
    ['another listed document', 'story.txt', 'Kapitel', (d) => d.sidebar.nameExists('Kapitel.txt')],
    // 125 two-byte letters and ".txt" pass 250 bytes; 123 stay within them.
    ['a name past the bound in bytes', 'story.txt', 'ж'.repeat(125), (d) => d.sidebar.nameTooLong],
    ['a name within the bound', 'story.txt', 'ж'.repeat(123), () => null],
    ['its own name', 'story.txt', 'story', () => null],
  ];
  it.each(['en', ...LOCALE_CODES])('%s', async (code) => {
    await loadLocale(code);
    const d = texts(code);
    for (const [what, id, name, want] of cases) {
      const said = renameRefusal(d.sidebar, id, name, ids);
      expect(said, what).toBe(want(d));
      if (said && code !== 'en') expect(said, `${what} in English`).not.toBe(want(en));
      if (said) expect(said, what).not.toMatch(/byte/i);
    }
  });
});

describe('a rename the back end refused', () => {
  // A name whose audio a deletion kept is said as such, in every language;
  // other failures as the back end said them.
  const cases: [string, string, string, unknown, (d: ReturnType<typeof texts>) => string][] = [
    [
      'audio kept by a deletion',
      'story.txt',
      ' draft ',
      new Error('name_audio_kept'),
      (d) => d.sidebar.nameAudioKept('draft.txt'),
    ],
    [
      'audio kept, the extension typed',
      'Notes.TXT',
      'draft.TXT',
      'name_audio_kept',
      (d) => d.sidebar.nameAudioKept('draft.TXT'),
    ],
    ['another failure', 'story.txt', 'draft', new Error('disk full'), () => 'disk full'],
  ];
  it.each(['en', ...LOCALE_CODES])('%s', async (code) => {
    await loadLocale(code);
    const d = texts(code);
    for (const [what, id, name, err, want] of cases) {
      const said = renameFailure(d.sidebar, id, name, err);
      expect(said, what).toBe(want(d));
      expect(said, what).not.toMatch(/name_audio_kept/);
      if (code !== 'en' && err !== cases[2][3]) expect(said, `${what} in English`).not.toBe(want(en));
    }
  });
});

describe('a rename the back end refuses', () => {
  it.each(['en', ...LOCALE_CODES])('%s', async (code) => {
    await loadLocale(code);
    const d = texts(code);
    // A file of the project folder under that name that is not the document's source.
    const said = renameFailure(d.sidebar, 'scan.txt', 'notes', new Error('name_exists'));
    expect(said).toBe(d.sidebar.nameExists('notes.txt'));
    if (code !== 'en') expect(said).not.toBe(en.sidebar.nameExists('notes.txt'));
    expect(renameFailure(d.sidebar, 'scan.txt', 'notes', new Error('disk full'))).toBe('disk full');
  });
});

describe('file entries', () => {
  const split: [string, string, string][] = [
    ['Notes.TXT', 'Notes', 'txt'],
    ['archive.tar.gz', 'archive.tar', 'gz'],
    ['.hidden', '.hidden', ''],
    ['README', 'README', ''],
  ];
  it.each(split)('%s splits into %j and %j', (file, name, format) =>
    expect(splitFileName(file)).toEqual({ name, format }),
  );

  it('takes the state from the status, else from inProject, and times in ms', () => {
    const statuses = buildStatusMap([
      { fileName: 'a.txt', changed: true, inProject: true, fileState: 'orphaned' },
      { fileName: 'b.md', changed: false, inProject: true },
      { fileName: 'c.pdf', changed: false, inProject: false },
    ]);
    const files = buildProjectFiles(
      [
        { name: 'a.txt', createdAt: '2026-01-02T03:04:05Z', updatedAt: '0001-01-01T00:00:00Z' },
        { name: 'b.md' },
        { name: 'c.pdf' },
        { name: 'd.docx' },
      ],
      statuses,
    );
    expect(files.map((f) => [f.id, f.status])).toEqual([
      ['a.txt', 'orphaned'],
      ['b.md', 'included'],
      ['c.pdf', 'pending'],
      ['d.docx', 'pending'],
    ]);
    expect(files[0].createdAt).toBe(Date.UTC(2026, 0, 2, 3, 4, 5));
    expect(files[0].updatedAt).toBe(0);
    expect(timeMs('garbage')).toBe(0);
  });

  it('sorts by name, newest change or newest creation, and groups orphaned files as processed', () => {
    const files = buildProjectFiles(
      [
        { name: 'b.txt', createdAt: '2026-01-03T00:00:00Z', updatedAt: '2026-01-01T00:00:00Z' },
        { name: 'a.txt', createdAt: '2026-01-01T00:00:00Z', updatedAt: '2026-01-05T00:00:00Z' },
        { name: 'c.txt', createdAt: '2026-01-02T00:00:00Z', updatedAt: '2026-01-03T00:00:00Z' },
      ],
      { 'a.txt': { changed: false, inProject: false, fileState: 'orphaned' } },
    );
    expect(sortFiles(files, 'name').map((f) => f.id)).toEqual(['a.txt', 'b.txt', 'c.txt']);
    expect(sortFiles(files, 'updated').map((f) => f.id)).toEqual(['a.txt', 'c.txt', 'b.txt']);
    expect(sortFiles(files, 'created').map((f) => f.id)).toEqual(['b.txt', 'c.txt', 'a.txt']);
    expect(files.map(groupOf)).toEqual(['pending', 'processed', 'pending']);
  });

  it('keeps the sidebar between 180 and 400 pixels', () => {
    expect([50, 312, 900].map(sidebarWidthAt)).toEqual([180, 240, 400]);
  });
});

describe('OCR language and names', () => {
  it.each([
    ['en', 'eng'],
    ['zh-Hant', 'chi_tra+eng'],
    ['nb', 'nor+eng'],
    ['th', 'tha+eng'],
    ['xx', 'eng'],
    ['', 'eng'],
  ])('%s -> %s', (lang, code) => expect(ocrLanguage(lang)).toBe(code));

  it('cuts long names to 50 characters and "..."', () => {
    expect(shortName('a'.repeat(50))).toBe('a'.repeat(50));
    expect(shortName('é'.repeat(51))).toBe('é'.repeat(50) + '...');
  });
});

describe('refusals of the project screen', () => {
  const g = { ...en.generation, channelLabel: en.generation.channelLabel as Record<string, unknown> };
  const cases: [GuardedAction, LockChannel | null, boolean, string | null][] = [
    ['switch', null, false, null],
    ['switch', 'task', false, null],
    ['switch', 'preview', false, null],
    ['switch', 'project-file', false, 'Please wait: file generation is in progress. Cannot switch files now.'],
    ['newText', 'project', false, 'Please wait: paragraph generation is in progress. Cannot switch files now.'],
    ['import', 'project', true, 'Please wait: paragraph generation is in progress. Cannot switch files now.'],
    ['switch', null, true, 'Please wait: file conversion is in progress. Cannot switch files now.'],
    ['newText', null, true, 'Please wait: file conversion is in progress. Cannot create a new file now.'],
    ['import', null, true, 'Please wait: file conversion is in progress. Cannot import a document now.'],
    ['pdfLang', null, true, null],
    ['pdfLang', 'project-file', false, 'Please wait: file generation is in progress. Cannot switch files now.'],
    [
      'closeProject',
      'task',
      false,
      `Please wait: ${en.generation.channelLabel.task} is in progress. Cannot close project now.`,
    ],
    ['closeProject', null, true, 'Please wait: file conversion is in progress. Cannot close the app now.'],
    ['closeProject', null, false, null],
  ];
  it.each(cases)('%s with lock %s, converting %s', (action, lock, converting, text) => {
    expect(guardRefusal(action, lock, converting, g)).toBe(text);
  });
});
