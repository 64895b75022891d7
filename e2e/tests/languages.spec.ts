// Every interface language that has a dictionary, on the real program: the
// welcome screen, a project's workspace, the model manager and the dialogs show
// that language's own texts, and no control's text overflows its box.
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
  welcome: Record<string, string>;
  sidebar: Record<string, string>;
  toolbar: Record<string, string>;
  nav: Record<string, string>;
  settings: Record<string, string>;
  modelManager: { title: string; selectModels: string; slides: { tag: string }[] };
}

async function dictionary(code: string): Promise<Texts> {
  const file = code === 'en' ? path.join(i18nDir, 'en.ts') : path.join(localesDir, `${code}.ts`);
  return (await import(pathToFileURL(file).href)).default as Texts;
}

async function settingsLanguages(): Promise<string[]> {
  const mod = await import(pathToFileURL(path.join(i18nDir, 'languages.ts')).href);
  return (mod.UI_LANGUAGES as { code: string }[]).map((l) => l.code);
}

// Buttons, tabs, menu items and headings whose text is wider than their box,
// or wraps onto more lines than their height holds (a single line whose glyphs
// stand a little taller than the box, as some scripts' do, is no overflow).
// Hidden and inline elements have no box of their own and are skipped.
async function overflowing(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const textLines = (el: HTMLElement): number => {
      const lines: { mid: number; half: number }[] = [];
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        if (!n.textContent?.trim()) continue;
        const range = document.createRange();
        range.selectNodeContents(n);
        for (const r of Array.from(range.getClientRects())) {
          // Runs of another font on the same line differ in height, not in middle.
          const mid = r.top + r.height / 2;
          if (r.width > 0 && !lines.some((l) => Math.abs(l.mid - mid) < Math.max(l.half, r.height / 2)))
            lines.push({ mid, half: r.height / 2 });
        }
      }
      return lines.length;
    };
    const selector = 'button, [role="button"], [role="tab"], [role="menuitem"], [role="dialog"] h2, h1, h2, label';
    const out: string[] = [];
    for (const el of Array.from(document.querySelectorAll<HTMLElement>(selector))) {
      if (!el.getClientRects().length || el.clientWidth === 0) continue;
      const text = el.innerText.trim();
      if (!text) continue;
      const wide = el.scrollWidth > el.clientWidth + 1;
      const tall = el.scrollHeight > el.clientHeight + 1 && textLines(el) > 1;
      if (wide || tall)
        out.push(
          `${el.tagName.toLowerCase()} "${text}" ${el.scrollWidth}x${el.scrollHeight} in ${el.clientWidth}x${el.clientHeight}`,
        );
    }
    return out;
  });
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
      overflows.push(...(await overflowing(page)).map((o) => `${screen}: ${o}`));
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
      await expect(settings.getByTestId('settings-section-general')).toContainText(t.settings.general);
      await expect(settings.getByTestId('settings-section-shortcuts')).toContainText(t.settings.shortcuts);
      await collect('settings');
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

      // A dialog of the welcome screen.
      await page.getByTestId('create-project').click();
      const create = page.getByTestId('create-project-dialog');
      await expect(create.locator('h2').first()).toHaveText(t.welcome.newProjectTitle);
      await expect(create.getByTestId('create-submit')).toHaveText(t.welcome.create);
      await collect('create dialog');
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

      // Menu items: the sidebar's import menu.
      await page.getByTestId('import-menu').click();
      await expect(page.getByRole('menuitem').first()).toBeVisible();
      await collect('import menu');
      await page.keyboard.press('Escape');
      await expect(page.getByRole('menuitem')).toHaveCount(0);

      // The model manager.
      await page.getByTestId('open-model-manager').click();
      const manager = page.getByTestId('model-manager');
      await expect(manager).toBeVisible();
      await expect(manager.locator('h2').first()).toHaveText(t.modelManager.title);
      await expect(manager).toContainText(t.modelManager.selectModels);
      await expect(manager).toContainText(t.modelManager.slides[0].tag);
      await collect('model manager');

      expect(overflows).toEqual([]);
    } finally {
      await app.kill();
      await tts.close();
    }
  });
}
