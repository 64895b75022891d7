// Every interface language that has a dictionary, on the real program: the
// welcome screen, a project's workspace, the model manager and the dialogs show
// that language's own texts, and on every screen visited no text overflows its
// box, leaves its row or dialog, or breaks inside a word.
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import type { Page } from '@playwright/test';
import { test, expect as baseExpect, PellApp, closeFirstRunModelManager } from './pellapp';
import { readyServer } from './road';

// Loading a document or the model manager takes longer on a loaded machine.
const expect = baseExpect.configure({ timeout: 20_000 });

const here = path.dirname(new URL(import.meta.url).pathname);
const i18nDir = path.resolve(here, '../../desktop/page/src/i18n');
const localesDir = path.join(i18nDir, 'locales');
const samplesDir = path.resolve(here, '../../desktop/data/samples');

// English, whose layout the others are held to, and the dictionaries in the
// folder now, so that a language added later is covered without touching this
// test (index.ts, types.ts and tests are no languages).
const codes = [
  'en',
  ...fs
    .readdirSync(localesDir)
    .filter((f) => /^[a-z]{2,3}(-[A-Z][a-z]+)?\.ts$/.test(f))
    .map((f) => f.slice(0, -3))
    .sort(),
];

// The texts a check reads; the dictionary files are typed as the English shape.
interface Texts {
  common: Record<string, string>;
  welcome: Record<string, string>;
  sidebar: Record<string, string>;
  toolbar: Record<string, string>;
  nav: Record<string, string>;
  settings: Record<string, string>;
  modelManager: { title: string; selectModels: string; slides: { tag: string }[] };
}

// The smallest window the program opens, and the width a paragraph's text
// keeps at least there.
const smallWindow = { width: 1024, height: 640 };
const minTextWidth = 240;

async function dictionary(code: string): Promise<Texts> {
  const file = code === 'en' ? path.join(i18nDir, 'en.ts') : path.join(localesDir, `${code}.ts`);
  return (await import(pathToFileURL(file).href)).default as Texts;
}

async function settingsLanguages(): Promise<string[]> {
  const mod = await import(pathToFileURL(path.join(i18nDir, 'languages.ts')).href);
  return (mod.UI_LANGUAGES as { code: string }[]).map((l) => l.code);
}

// What a screen shows wrongly in a language, found on every visible element
// that holds text of its own, and on every control:
// - its text is wider than its box (a box that ends in an ellipsis cuts its
//   text on purpose and is left alone);
// - a control's text wraps onto more lines than its height holds (a single
//   line whose glyphs stand a little taller than the box, as some scripts' do,
//   is no overflow);
// - its box sticks out of the boxes around it, up to the first one that clips
//   or scrolls, its dialog or menu, or out of the window;
// - a short text (a label, not a paragraph) breaks inside a word: the line
//   breaks the browser made are held against the language's word boundaries,
//   which is how a Japanese label cut as "プロジェク" / "ト" shows (a document's
//   own text, laid out as written, breaks like any running text).
// Hidden elements and the screen reader's one-pixel texts are skipped.
async function misfits(page: Page, code: string): Promise<string[]> {
  return page.evaluate((lang) => {
    const controls = 'button, [role="button"], [role="tab"], [role="menuitem"], [role="dialog"] h2, h1, h2, label';
    const shortText = 24;
    const name = (el: Element): string => {
      const text = (el as HTMLElement).innerText?.trim().replace(/\s+/g, ' ') ?? '';
      return `${el.tagName.toLowerCase()} "${text.length > 40 ? `${text.slice(0, 40)}...` : text}"`;
    };
    const ownTexts = (el: Element): Text[] =>
      Array.from(el.childNodes).filter((n): n is Text => n.nodeType === Node.TEXT_NODE && !!n.textContent?.trim());
    const shown = (el: Element): boolean => {
      const r = el.getBoundingClientRect();
      return r.width > 1 && r.height > 1 && getComputedStyle(el).visibility === 'visible';
    };
    // The lines a text node is laid out on: the offset of each line's first
    // character (runs of another font on one line differ in height, not in middle).
    const lineStarts = (node: Text): number[] => {
      const text = node.textContent ?? '';
      const starts: number[] = [];
      let last: { mid: number; half: number } | null = null;
      const range = document.createRange();
      for (let i = 0; i < text.length; i++) {
        if (/\s/.test(text[i]) || (i > 0 && /[\uDC00-\uDFFF]/.test(text[i]))) continue;
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const r = range.getClientRects()[0];
        if (!r || r.width === 0) continue;
        const mid = r.top + r.height / 2;
        if (!last || Math.abs(last.mid - mid) >= Math.max(last.half, r.height / 2)) starts.push(i);
        last = { mid, half: r.height / 2 };
      }
      return starts;
    };
    const textLines = (el: HTMLElement): number => {
      const lines: { mid: number; half: number }[] = [];
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        if (!n.textContent?.trim()) continue;
        const range = document.createRange();
        range.selectNodeContents(n);
        for (const r of Array.from(range.getClientRects())) {
          const mid = r.top + r.height / 2;
          if (r.width > 0 && !lines.some((l) => Math.abs(l.mid - mid) < Math.max(l.half, r.height / 2)))
            lines.push({ mid, half: r.height / 2 });
        }
      }
      return lines.length;
    };
    const words = new Intl.Segmenter(lang, { granularity: 'word' });
    const out: string[] = [];
    for (const el of Array.from(document.querySelectorAll<HTMLElement>('body *'))) {
      const own = ownTexts(el);
      const control = el.matches(controls) && !!el.innerText?.trim();
      if ((!own.length && !control) || !shown(el)) continue;
      const style = getComputedStyle(el);
      if (el.clientWidth > 0 && el.scrollWidth > el.clientWidth + 1 && style.textOverflow !== 'ellipsis')
        out.push(`${name(el)} is ${el.scrollWidth} wide in a box of ${el.clientWidth}`);
      if (control && el.scrollHeight > el.clientHeight + 1 && textLines(el) > 1)
        out.push(`${name(el)} wraps to ${el.scrollHeight} high in a box of ${el.clientHeight}`);
      const r = el.getBoundingClientRect();
      if (r.left < -1 || r.right > window.innerWidth + 1) out.push(`${name(el)} leaves the window`);
      else if (style.position !== 'absolute' && style.position !== 'fixed') {
        for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
          const as = getComputedStyle(a);
          if (as.display === 'inline' || as.display === 'contents') continue;
          const ar = a.getBoundingClientRect();
          if (r.left < ar.left - 1 || r.right > ar.right + 1) {
            out.push(`${name(el)} leaves ${name(a)} by ${Math.round(Math.max(ar.left - r.left, r.right - ar.right))}px`);
            break;
          }
          const role = a.getAttribute('role');
          if (as.overflowX !== 'visible' || as.position === 'fixed' || role === 'dialog' || role === 'menu') break;
        }
      }
      for (const node of own) {
        const text = node.textContent ?? '';
        if (text.trim().length > shortText || style.whiteSpace === 'pre-wrap') continue;
        const bounds = new Set(Array.from(words.segment(text), (s) => s.index));
        for (const at of lineStarts(node).slice(1)) {
          let cut = at;
          while (cut > 0 && /\s/.test(text[cut - 1])) cut--;
          if (!bounds.has(cut)) out.push(`${name(el)} breaks inside a word: "${text.slice(0, cut)}" / "${text.slice(cut)}"`);
        }
      }
    }
    return out;
  }, code);
}

for (const code of codes) {
  test(`the interface in "${code}"`, async ({ page }, testInfo) => {
    test.setTimeout(180_000);
    const t = await dictionary(code);
    const listed = (await settingsLanguages()).includes(code);
    const tts = await readyServer();
    // A language that the settings list does not offer applies when the
    // system's locale asks for it; the others start in English and are chosen.
    const locale = listed ? 'en' : code;
    const app = await PellApp.start({
      env: {
        VOCALD_URL: tts.url,
        LANGUAGE: locale,
        LANG: `${locale.replace('-', '_')}.UTF-8`,
        LC_ALL: '',
        LC_MESSAGES: '',
      },
    });
    const overflows: string[] = [];
    const collect = async (screen: string) =>
      overflows.push(...(await misfits(page, code)).map((o) => `${screen}: ${o}`));
    // A screen at the smallest window too.
    const collectSmall = async (screen: string) => {
      await page.setViewportSize(smallWindow);
      await collect(`${screen}, small window`);
      await page.setViewportSize({ width: 1440, height: 900 });
    };
    try {
      await page.setViewportSize({ width: 1440, height: 900 });
      await page.goto(app.url);
      await closeFirstRunModelManager(page);

      // The settings dialog: the language is chosen there and the dialog
      // itself switches at once.
      await page.getByTestId('open-settings').click();
      const settings = page.getByTestId('settings-dialog');
      await expect(settings).toBeVisible();
      if (listed) await settings.getByTestId('settings-language').selectOption(code);
      await expect(page.getByRole('dialog').locator('h2').first()).toHaveText(t.settings.title);
      // Line breaking follows the page's language.
      await expect.soft(page.locator('html')).toHaveAttribute('lang', code);
      await expect(settings.getByTestId('settings-section-general')).toContainText(t.settings.general);
      await expect(settings.getByTestId('settings-section-shortcuts')).toContainText(t.settings.shortcuts);
      await collect('settings');
      await collectSmall('settings');
      await settings.getByTestId('settings-section-shortcuts').click();
      await expect(settings.getByTestId('hotkey-edit-playPreview')).toBeVisible();
      await collect('settings shortcuts');
      await settings.getByTestId('settings-section-about').click();
      await expect(settings.getByTestId('check-updates')).toBeVisible();
      await collect('settings about');
      await page.keyboard.press('Escape');
      await expect(settings).toBeHidden();

      // The welcome screen.
      const welcome = page.getByTestId('welcome');
      await expect(welcome).toContainText(t.welcome.description);
      await expect(page.getByTestId('try-sample')).toHaveText(t.welcome.trySample);
      await expect(page.getByTestId('create-project')).toContainText(t.welcome.createProject);
      await expect(page.getByTestId('open-folder')).toContainText(t.welcome.openFolder);
      await expect(page.getByTestId('nav-project')).toHaveText(t.nav.project);
      await collect('welcome');
      await collectSmall('welcome');

      // A dialog of the welcome screen.
      await page.getByTestId('create-project').click();
      const create = page.getByTestId('create-project-dialog');
      await expect(create.locator('h2').first()).toHaveText(t.welcome.newProjectTitle);
      await expect(create.getByTestId('create-submit')).toHaveText(t.welcome.create);
      await collect('create dialog');
      // A name the page refuses says why, in the language.
      await create.getByTestId('create-name').fill('say "hi"');
      await expect(create.getByTestId('create-submit')).toBeDisabled();
      await expect(create.getByTestId('create-error')).toHaveText(t.welcome.errInvalidName);
      await collect('create dialog, refused name');
      await page.keyboard.press('Escape');
      await expect(create).toBeHidden();

      // The workspace: the sample project, which follows the interface
      // language, with its first document open.
      await page.getByTestId('try-sample').click();
      await expect(page.getByTestId('sidebar')).toBeVisible();
      await expect(page.getByTestId('new-text')).toContainText(t.sidebar.newText);
      await expect(page.getByTestId('import-menu')).toContainText(t.sidebar.importDocument);
      // The plain sample, found by its text (the script sample would first ask
      // for its mode).
      const sampleDir = path.join(app.dataHome, 'DravikTTS', 'sample');
      const plain = fs.readFileSync(
        path.join(samplesDir, fs.existsSync(path.join(samplesDir, code)) ? code : 'en', 'normal.txt'),
      );
      const plainName = fs
        .readdirSync(sampleDir)
        .filter((f) => f.endsWith('.txt'))
        .find((f) => fs.readFileSync(path.join(sampleDir, f)).equals(plain));
      expect(plainName).toBeTruthy();
      // The project may still be settling when the row is first clicked
      // (its file list refreshed after the import): open until it stays open.
      await expect(async () => {
        await page.locator(`[data-testid="file-row"][data-file-id="${plainName}"]`).click();
        await expect(page.getByTestId('cell').first()).toBeVisible({ timeout: 5000 });
        await expect(page.getByTestId('generate-file')).toContainText(t.toolbar.generateFile, { timeout: 5000 });
        await expect(page.getByTestId('generate-file')).toBeEnabled({ timeout: 5000 });
      }).toPass({ timeout: 90_000 });
      await collect('workspace');
      await page.screenshot({ path: testInfo.outputPath(`${code}.png`) });
      await testInfo.attach(`workspace-${code}`, {
        path: testInfo.outputPath(`${code}.png`),
        contentType: 'image/png',
      });

      // The voice panel of a paragraph, and the voice picker it opens.
      await page.getByTestId('cell').first().click();
      const panel = page.getByTestId('voice-panel');
      await expect(panel.getByTestId('voice-switch')).toBeVisible();
      await collect('voice panel');
      await collectSmall('voice panel');
      await panel.getByTestId('voice-switch').click();
      const picker = page.getByTestId('voice-picker');
      await expect(picker).toBeVisible();
      await collect('voice picker');
      await page.keyboard.press('Escape');
      await expect(picker).toBeHidden();

      // The script sample: the question whether to read it as a script, and
      // the panel of its roles.
      const scriptName = fs
        .readdirSync(sampleDir)
        .find((f) => f.endsWith('.txt') && f !== plainName);
      await page.locator(`[data-testid="file-row"][data-file-id="${scriptName}"]`).click();
      const question = page.getByTestId('script-detected-dialog');
      await expect(question).toBeVisible();
      await collect('script question');
      await question.getByTestId('script-script').click();
      await expect(page.getByTestId('role-row').first()).toBeVisible();
      await collect('roles panel');

      // The same editor at the smallest window the program opens: its header
      // keeps its controls inside, and a paragraph's text keeps room to read
      // and edit beside the role and the buttons.
      await page.setViewportSize(smallWindow);
      await expect(page.getByTestId('cell').first()).toBeVisible();
      await collect('script editor, small window');
      const textWidth = await page
        .getByTestId('cell')
        .first()
        .evaluate((cell) => (cell.children[1] as HTMLElement).getBoundingClientRect().width);
      if (textWidth < minTextWidth)
        overflows.push(`script editor, small window: a paragraph's text is ${Math.round(textWidth)}px wide`);
      await page.setViewportSize({ width: 1440, height: 900 });

      // Menu items: the sidebar's import menu.
      await page.getByTestId('import-menu').click();
      await expect(page.getByRole('menuitem').first()).toBeVisible();
      await collect('import menu');
      await page.keyboard.press('Escape');
      await expect(page.getByRole('menuitem')).toHaveCount(0);

      // The sort menu, a document's context menu and the delete question.
      await page.getByTestId('sort-menu').click();
      await expect(page.getByTestId('sort-name')).toBeVisible();
      await collect('sort menu');
      await page.keyboard.press('Escape');
      await expect(page.getByRole('menuitem')).toHaveCount(0);
      await page.locator(`[data-testid="file-row"][data-file-id="${plainName}"]`).click({ button: 'right' });
      const deleteItem = page.getByRole('menuitem', { name: t.common.delete, exact: true });
      await expect(deleteItem).toBeVisible();
      await collect('document menu');
      await deleteItem.click();
      const deleting = page.getByTestId('delete-file-dialog');
      await expect(deleting).toBeVisible();
      await collect('delete dialog');
      await page.keyboard.press('Escape');
      await expect(deleting).toBeHidden();
      // A name too long for the project folder is refused in the language, not in bytes.
      await page.locator(`[data-testid="file-row"][data-file-id="${plainName}"]`).click({ button: 'right' });
      await page.getByRole('menuitem', { name: t.common.rename, exact: true }).click();
      await page.getByTestId('file-rename-input').fill('ж'.repeat(130));
      await page.getByTestId('file-rename-input').press('Enter');
      const refusal = page.locator('[data-sonner-toast]').filter({ hasText: t.sidebar.nameTooLong });
      await expect(refusal).toBeVisible();
      await collect('rename refused');
      await expect(page.locator(`[data-testid="file-row"][data-file-id="${plainName}"]`)).toBeVisible();

      // The model manager.
      await page.getByTestId('open-model-manager').click();
      const manager = page.getByTestId('model-manager');
      await expect(manager).toBeVisible();
      await expect(manager.locator('h2').first()).toHaveText(t.modelManager.title);
      await expect(manager).toContainText(t.modelManager.selectModels);
      await expect(manager).toContainText(t.modelManager.slides[0].tag);
      await collect('model manager');
      await collectSmall('model manager');
      await manager.getByTestId('model-row-ostrel').click();
      await expect(manager.getByTestId('model-detail')).toBeVisible();
      await collect('model details');
      await page.keyboard.press('Escape');
      await expect(manager).toBeHidden();

      // The other screens of the navigation.
      for (const tab of ['task', 'library', 'design', 'clone']) {
        await page.getByTestId(`nav-${tab}`).click();
        await expect(page.locator(`section[data-tab="${tab}"]`)).toBeVisible();
        await collect(`${tab} screen`);
        await collectSmall(`${tab} screen`);
      }

      expect(overflows).toEqual([]);
    } finally {
      await app.kill();
      await tts.close();
    }
  });
}
