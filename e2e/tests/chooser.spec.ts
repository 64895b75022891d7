// The headless shell without a dialog script: every file and folder chooser of
// the program is drawn by the page and browses the user's folders through the
// program. Opening a project folder, importing (a text, subtitles, a document
// converted by the speech server), a new project's parent folder and the model
// path, each chosen in the page's chooser, in English and in German; a cancel
// changes nothing, and a folder the shell cannot open is shown by its path.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { execFileSync } from "node:child_process";
import type { Page } from "@playwright/test";
import {
  test,
  expect,
  PellApp,
  closeFirstRunModelManager,
  installBridge,
  bridgeCall,
} from "./pellapp";
import {
  makeProject,
  readDoc,
  readyServer,
  startWithSpeechServer,
  waitPortFree,
} from "./road";

interface Dirs {
  root: string;
  home: string;
  data: string;
  sources: string;
}

// A home folder with documents, a hidden file and folder, and a shelf holding an existing project.
function homeFolder(language: string): Dirs {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "pell-chooser-"));
  const home = path.join(root, "home");
  const data = path.join(root, "data");
  const sources = path.join(home, "sources");
  fs.mkdirSync(path.join(home, ".config"), { recursive: true });
  fs.mkdirSync(path.join(home, "projects"), { recursive: true });
  fs.mkdirSync(path.join(home, "models"), { recursive: true });
  fs.mkdirSync(sources, { recursive: true });
  fs.writeFileSync(
    path.join(sources, "harbour.txt"),
    "The first paragraph.\n\nThe second paragraph.\n",
  );
  fs.writeFileSync(path.join(sources, ".draft.txt"), "Hidden.\n");
  fs.writeFileSync(path.join(sources, "notes.md"), "# Notes\n\nA note.\n");
  fs.writeFileSync(
    path.join(sources, "film.srt"),
    "1\n00:00:01,000 --> 00:00:02,000\nThe ferry leaves.\n\n2\n00:00:03,000 --> 00:00:04,000\nIt is late.\n",
  );
  makeProject(path.join(home, "shelf"), "Old Book", [
    "An old first paragraph.",
  ]);
  fs.mkdirSync(path.join(data, "DravikTTS"), { recursive: true });
  fs.writeFileSync(
    path.join(data, "DravikTTS", "settings.json"),
    JSON.stringify({ language }),
  );
  return { root, home, data, sources };
}

const chooser = (page: Page) => page.getByTestId("file-chooser");
const pathField = (page: Page) => chooser(page).getByTestId("chooser-path");

/** Goes to `folder` in the chooser drawn in `page` (once it has listed its first folder) and picks it. */
async function pickFolder(page: Page, folder: string): Promise<void> {
  await expect(pathField(page)).toHaveValue(/./);
  await pathField(page).fill(folder);
  await chooser(page).getByTestId("chooser-go").click();
  await expect(pathField(page)).toHaveValue(folder);
  await chooser(page).getByTestId("chooser-accept").click();
}
const entry = (page: Page, name: string) =>
  chooser(page)
    .getByTestId("chooser-entry")
    .filter({
      has: page.locator("span.truncate", { hasText: new RegExp(`^${name}$`) }),
    });

function entryNames(page: Page): Promise<string[]> {
  return chooser(page)
    .getByTestId("chooser-entry")
    .locator("span.truncate")
    .allInnerTexts();
}

async function startHeadless(
  page: Page,
  dirs: Dirs,
  vocald: string,
): Promise<PellApp> {
  const app = await PellApp.start({
    env: { HOME: dirs.home, XDG_DATA_HOME: dirs.data, VOCALD_URL: vocald },
  });
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.goto(app.url);
  return app;
}

test("open a project folder, import a text and subtitles, cancel, and see the output folder, in English", async ({
  page,
  context,
}) => {
  test.setTimeout(120_000);
  const dirs = homeFolder("en");
  const tts = await readyServer();
  const app = await startHeadless(page, dirs, tts.url);
  try {
    await closeFirstRunModelManager(page);

    // A cancelled "Open folder" leaves the welcome page as it was.
    await page.getByTestId("open-folder").click();
    await expect(chooser(page).getByRole("heading")).toHaveText(
      "Choose a folder",
    );
    await expect(pathField(page)).toHaveValue(dirs.home);
    // Folders only, the hidden one left out.
    await expect
      .poll(() => entryNames(page))
      .toEqual(["models", "projects", "shelf", "sources"]);
    await chooser(page).getByTestId("chooser-cancel").click();
    await expect(chooser(page)).toBeHidden();
    await expect(page.getByTestId("welcome")).toBeVisible();

    // "Open folder" of the existing project, by mouse.
    await page.getByTestId("open-folder").click();
    await entry(page, "shelf").dblclick();
    await expect(pathField(page)).toHaveValue(path.join(dirs.home, "shelf"));
    await entry(page, "Old Book").click();
    await chooser(page).getByTestId("chooser-accept").click();
    await expect(chooser(page)).toBeHidden();
    await expect(page.getByTestId("sidebar-project-name")).toHaveText(
      "Old Book",
    );
    const projectDir = path.join(dirs.home, "shelf", "Old Book");
    const files = page.getByTestId("file-row");
    await expect(files).toHaveCount(1);

    // Import a text: the chooser starts in the last folder chosen, home is a
    // starting point, and only the visible files of the kind are listed.
    await page.getByTestId("import-menu").click();
    await page.getByTestId("import-txt").click();
    await expect(chooser(page).getByRole("heading")).toHaveText("Open a file");
    await expect(pathField(page)).toHaveValue(projectDir);
    await chooser(page).getByTestId("chooser-home").click();
    await expect(pathField(page)).toHaveValue(dirs.home);
    await entry(page, "sources").dblclick();
    await expect.poll(() => entryNames(page)).toEqual(["harbour.txt"]);
    await entry(page, "harbour.txt").dblclick();
    await expect(chooser(page)).toBeHidden();
    await expect(page.getByTestId("editor-file-name")).toHaveText(
      "harbour.txt",
    );
    expect(readDoc(projectDir, "harbour.txt").cells.map((c) => c.text)).toEqual(
      ["The first paragraph.", "The second paragraph."],
    );
    await expect(files).toHaveCount(2);

    // Subtitles, by keyboard: a path typed into the field, then the list.
    await page.getByTestId("import-menu").click();
    await page.getByTestId("import-subtitle").click();
    await pathField(page).fill(dirs.sources);
    await pathField(page).press("Enter");
    await expect.poll(() => entryNames(page)).toEqual(["film.srt"]);
    await chooser(page).getByTestId("chooser-list").focus();
    await page.keyboard.press("Enter");
    await expect(page.getByTestId("editor-file-name")).toHaveText("film.srt");
    expect(
      readDoc(projectDir, "film.srt")
        .cells.map((c) => c.text)
        .join(" "),
    ).toContain("The ferry leaves.");
    await expect(files).toHaveCount(3);

    // A cancelled import (Escape) imports nothing and says nothing.
    await page.getByTestId("import-menu").click();
    await page.getByTestId("import-md").click();
    await expect.poll(() => entryNames(page)).toEqual(["notes.md"]);
    await page.keyboard.press("Escape");
    await expect(chooser(page)).toBeHidden();
    await expect(files).toHaveCount(3);
    expect(
      fs.existsSync(
        path.join(projectDir, ".dravik_tts", "files", "notes.md.json"),
      ),
    ).toBe(false);
    await expect(page.getByTestId("editor-file-name")).toHaveText("film.srt");

    // Listing is refused once no chooser is open.
    const other = await context.newPage();
    await other.goto(`${app.origin}/e2e-blank#token=${app.token}`);
    await installBridge(other);
    expect(await bridgeCall(other, "dialog.List", 1, dirs.home, 0)).toEqual({
      ok: false,
      error: "no dialog is open",
    });

    // "Open Output Folder": the shell cannot open it on the machine, so the page shows its path.
    expect(await bridgeCall(other, "OpenAudioBaseFolder")).toEqual({
      ok: true,
      value: null,
    });
    await expect(page.getByTestId("shown-folder-path")).toHaveValue(
      path.join(projectDir, "dravik_audio"),
    );
    await other.close();
  } finally {
    await app.kill();
    await tts.close();
    fs.rmSync(dirs.root, { recursive: true, force: true });
  }
});

test("choose the model path, a new project under a chosen parent, and import a text, in German", async ({
  page,
}) => {
  test.setTimeout(120_000);
  const dirs = homeFolder("de");
  const tts = await readyServer();
  const app = await startHeadless(page, dirs, tts.url);
  try {
    // The model manager of the first run: its path, chosen by keyboard.
    const manager = page.getByTestId("model-manager");
    await expect(manager).toBeVisible({ timeout: 15_000 });
    await manager.getByTestId("model-dir-choose").click();
    await expect(chooser(page).getByRole("heading")).toHaveText(
      "Ordner wählen",
    );
    await pathField(page).fill(path.join(dirs.home, "models"));
    await pathField(page).press("Enter");
    await expect(pathField(page)).toHaveValue(path.join(dirs.home, "models"));
    await chooser(page).getByRole("button", { name: "Wählen" }).click();
    await expect(chooser(page)).toBeHidden();
    await expect(manager.getByTestId("model-dir")).toHaveText(
      path.join(dirs.home, "models"),
    );
    await closeFirstRunModelManager(page);

    // A new project under a chosen parent folder.
    await page.getByTestId("create-project").click();
    const create = page.getByTestId("create-project-dialog");
    await expect(create.getByTestId("create-parent")).toHaveText(dirs.home);
    await create.getByTestId("create-parent").click();
    // It starts in the folder chosen last; home is a button away.
    await expect(pathField(page)).toHaveValue(path.join(dirs.home, "models"));
    await chooser(page)
      .getByRole("button", { name: "Persönlicher Ordner" })
      .click();
    await expect(pathField(page)).toHaveValue(dirs.home);
    await entry(page, "projects").dblclick();
    await expect(pathField(page)).toHaveValue(path.join(dirs.home, "projects"));
    await chooser(page).getByTestId("chooser-accept").click();
    await expect(chooser(page)).toBeHidden();
    await expect(create.getByTestId("create-parent")).toHaveText(
      path.join(dirs.home, "projects"),
    );
    await create.getByTestId("create-name").fill("Neues Buch");
    await create.getByTestId("create-submit").click();
    await expect(page.getByTestId("sidebar-project-name")).toHaveText(
      "Neues Buch",
    );
    const projectDir = path.join(dirs.home, "projects", "Neues Buch");
    expect(
      fs.existsSync(path.join(projectDir, ".dravik_tts", ".project.json")),
    ).toBe(true);

    // A cancel of the file chooser, then the text.
    await page.getByTestId("import-menu").click();
    await page.getByTestId("import-txt").click();
    await expect(chooser(page).getByRole("heading")).toHaveText("Datei öffnen");
    await chooser(page).getByRole("button", { name: "Abbrechen" }).click();
    await expect(chooser(page)).toBeHidden();
    await expect(page.getByTestId("file-row")).toHaveCount(0);
    await page.getByTestId("import-menu").click();
    await page.getByTestId("import-txt").click();
    await pathField(page).fill(path.join(dirs.sources, "harbour.txt"));
    await chooser(page).getByRole("button", { name: "Öffnen" }).click();
    await expect(page.getByTestId("editor-file-name")).toHaveText(
      "harbour.txt",
    );
    expect(readDoc(projectDir, "harbour.txt").cells).toHaveLength(2);
  } finally {
    await app.kill();
    await tts.close();
    fs.rmSync(dirs.root, { recursive: true, force: true });
  }
});

test("a Word document converted by the speech server, chosen in the page chooser", async ({
  page,
}) => {
  test.setTimeout(180_000);
  const dirs = homeFolder("en");
  const md = path.join(dirs.root, "letter.md");
  fs.writeFileSync(md, "# A Letter\n\nThe harbour is quiet tonight.\n");
  execFileSync("pandoc", [md, "-o", path.join(dirs.sources, "letter.docx")]);
  let app: PellApp | null = null;
  try {
    await page.setViewportSize({ width: 1440, height: 900 });
    app = await startWithSpeechServer(page, {
      HOME: dirs.home,
      XDG_DATA_HOME: dirs.data,
    });
    await page.getByTestId("open-folder").click();
    await pathField(page).fill(path.join(dirs.home, "shelf", "Old Book"));
    await chooser(page).getByTestId("chooser-accept").click();
    await expect(page.getByTestId("sidebar-project-name")).toHaveText(
      "Old Book",
    );
    await page.getByTestId("import-menu").click();
    await page.getByTestId("import-docx").click();
    await chooser(page).getByTestId("chooser-home").click();
    await entry(page, "sources").dblclick();
    await expect.poll(() => entryNames(page)).toEqual(["letter.docx"]);
    await entry(page, "letter.docx").dblclick();
    await expect(page.getByTestId("editor-file-name")).toHaveText(
      "letter.docx",
      { timeout: 60_000 },
    );
    expect(
      readDoc(
        path.join(dirs.home, "shelf", "Old Book"),
        "letter.docx",
      ).cells.map((c) => c.text),
    ).toEqual(["# A Letter", "The harbour is quiet tonight."]);
  } finally {
    await app?.kill();
    await waitPortFree(9876, 15_000).catch(() => {});
    fs.rmSync(dirs.root, { recursive: true, force: true });
  }
});

test("a chooser answered in a reloaded page or another tab is carried out there; All Files lists files without a dot", async ({
  page,
  context,
}) => {
  test.setTimeout(180_000);
  const dirs = homeFolder("en");
  for (const name of ["README", "GPL-3", "changelog"])
    fs.writeFileSync(path.join(dirs.sources, name), `The ${name} text.\n`);
  // A name without a dot goes to the speech server's conversion, which reads
  // no such kind and leaves the file to be read as text.
  const tts = await readyServer({ readsNoKind: true });
  const app = await startHeadless(page, dirs, tts.url);
  try {
    await closeFirstRunModelManager(page);
    await page.getByTestId("open-folder").click();
    await expect(pathField(page)).toHaveValue(/./);
    await pathField(page).fill(path.join(dirs.home, "shelf", "Old Book"));
    await pathField(page).press("Enter");
    await chooser(page).getByTestId("chooser-accept").click();
    await expect(page.getByTestId("sidebar-project-name")).toHaveText(
      "Old Book",
    );
    const projectDir = path.join(dirs.home, "shelf", "Old Book");

    // "Other" is asked for, then the page reloads: the chooser is drawn
    // again, lists every file, and the file picked there is imported there.
    await page.getByTestId("import-menu").click();
    await page.getByTestId("import-other").click();
    await expect(chooser(page)).toBeVisible();
    await page.reload();
    await expect(chooser(page)).toBeVisible({ timeout: 15_000 });
    await expect(pathField(page)).toHaveValue(/./);
    await pathField(page).fill(dirs.sources);
    await chooser(page).getByTestId("chooser-go").click();
    await expect
      .poll(() => entryNames(page))
      .toEqual([
        "changelog",
        "film.srt",
        "GPL-3",
        "harbour.txt",
        "notes.md",
        "README",
      ]);
    await entry(page, "README").dblclick();
    await expect(chooser(page)).toBeHidden();
    await closeFirstRunModelManager(page);
    await expect(page.getByTestId("sidebar-project-name")).toHaveText(
      "Old Book",
    );
    await expect(page.getByTestId("editor-file-name")).toHaveText("README");
    expect(readDoc(projectDir, "README").cells.map((c) => c.text)).toEqual([
      "The README text.",
    ]);

    // An import asked in this tab and answered in another one, by a file's
    // path typed into the field: the other tab imports it, this one stays.
    const other = await context.newPage();
    await other.setViewportSize({ width: 1440, height: 900 });
    await other.goto(app.url);
    await closeFirstRunModelManager(other);
    await page.getByTestId("import-menu").click();
    await page.getByTestId("import-txt").click();
    await expect(chooser(other)).toBeVisible();
    await expect(pathField(other)).toHaveValue(/./);
    await pathField(other).fill(path.join(dirs.sources, "harbour.txt"));
    await pathField(other).press("Enter");
    await expect(chooser(other)).toBeHidden();
    await expect(chooser(page)).toBeHidden();
    await expect(other.getByTestId("editor-file-name")).toHaveText(
      "harbour.txt",
    );
    expect(readDoc(projectDir, "harbour.txt").cells.length).toBe(2);
    await expect(page.getByTestId("editor-file-name")).toHaveText("README");
    await other.close();

    // "Open folder" asked on the welcome screen, picked after a reload: the
    // reloaded page opens the project and leaves the welcome screen.
    await page.reload();
    await closeFirstRunModelManager(page);
    await page.getByTestId("open-folder").click();
    await expect(chooser(page)).toBeVisible();
    await page.reload();
    await expect(chooser(page)).toBeVisible({ timeout: 15_000 });
    await expect(pathField(page)).toHaveValue(/./);
    await pathField(page).fill(path.join(dirs.home, "projects"));
    await chooser(page).getByTestId("chooser-go").click();
    await chooser(page).getByTestId("chooser-accept").click();
    await expect(chooser(page)).toBeHidden();
    await closeFirstRunModelManager(page);
    await expect(page.getByTestId("sidebar-project-name")).toHaveText(
      "projects",
    );
  } finally {
    await app.kill();
    await tts.close();
    fs.rmSync(dirs.root, { recursive: true, force: true });
  }
});

test("a new project's folder, the model path, a folder to open and an import, each answered in a reloaded page or another tab, are carried out there", async ({
  page,
  context,
}) => {
  test.setTimeout(180_000);
  const dirs = homeFolder("en");
  const tts = await readyServer();
  const app = await startHeadless(page, dirs, tts.url);
  const other = await context.newPage();
  try {
    // The model path asked in the first run's manager, answered after a
    // reload: the reloaded page's manager shows the folder.
    const manager = (p: Page) => p.getByTestId("model-manager");
    await expect(manager(page)).toBeVisible({ timeout: 15_000 });
    await manager(page).getByTestId("model-dir-choose").click();
    await expect(chooser(page)).toBeVisible();
    await page.reload();
    await expect(chooser(page)).toBeVisible({ timeout: 15_000 });
    await pickFolder(page, path.join(dirs.home, "models"));
    await expect(chooser(page)).toBeHidden();
    await expect(manager(page).getByTestId("model-dir")).toHaveText(
      path.join(dirs.home, "models"),
    );
    await closeFirstRunModelManager(page);

    // The model path asked here, answered in another tab: that tab's manager
    // opens with the folder.
    await other.setViewportSize({ width: 1440, height: 900 });
    await other.goto(app.url);
    await closeFirstRunModelManager(other);
    await page.getByTestId("open-model-manager").click();
    await manager(page).getByTestId("model-dir-choose").click();
    await expect(chooser(other)).toBeVisible();
    await pickFolder(other, path.join(dirs.home, "projects"));
    await expect(chooser(other)).toBeHidden();
    await expect(chooser(page)).toBeHidden();
    await expect(manager(other)).toBeVisible();
    await expect(manager(other).getByTestId("model-dir")).toHaveText(
      path.join(dirs.home, "projects"),
    );
    await expect(manager(page).getByTestId("model-dir")).not.toHaveText(
      path.join(dirs.home, "projects"),
    );
    await other.keyboard.press("Escape");
    await expect(manager(other)).toBeHidden();
    await page.keyboard.press("Escape");
    await expect(manager(page)).toBeHidden();

    // A new project's folder asked here, answered in another tab: that tab's
    // dialog takes the folder and makes the project there.
    await page.getByTestId("create-project").click();
    const create = (p: Page) => p.getByTestId("create-project-dialog");
    await expect(create(page).getByTestId("create-parent")).toHaveText(
      dirs.home,
    );
    await create(page).getByTestId("create-parent").click();
    await expect(chooser(other)).toBeVisible();
    await pickFolder(other, path.join(dirs.home, "shelf"));
    await expect(chooser(page)).toBeHidden();
    await expect(create(other).getByTestId("create-parent")).toHaveText(
      path.join(dirs.home, "shelf"),
    );
    await expect(create(page).getByTestId("create-parent")).toHaveText(
      dirs.home,
    );
    await create(page).press("Escape");
    await expect(create(page)).toBeHidden();
    await create(other).getByTestId("create-name").fill("Tab Book");
    await create(other).getByTestId("create-submit").click();
    await expect(other.getByTestId("sidebar-project-name")).toHaveText(
      "Tab Book",
    );
    expect(
      fs.existsSync(
        path.join(dirs.home, "shelf", "Tab Book", ".dravik_tts", ".project.json"),
      ),
    ).toBe(true);

    // A new project's folder asked here, answered after a reload: the
    // reloaded page's dialog takes it.
    await page.getByTestId("create-project").click();
    await create(page).getByTestId("create-parent").click();
    await expect(chooser(page)).toBeVisible();
    await page.reload();
    await expect(chooser(page)).toBeVisible({ timeout: 15_000 });
    await pickFolder(page, path.join(dirs.home, "projects"));
    await expect(chooser(page)).toBeHidden();
    await closeFirstRunModelManager(page);
    await expect(create(page).getByTestId("create-parent")).toHaveText(
      path.join(dirs.home, "projects"),
    );
    await create(page).press("Escape");
    await expect(create(page)).toBeHidden();

    // An import asked in the tab that made "Tab Book", answered here, where
    // the project is open too: imported here, into it.
    await page.getByTestId("recent-entry").filter({ hasText: "Tab Book" }).click();
    await expect(page.getByTestId("sidebar-project-name")).toHaveText(
      "Tab Book",
    );
    await other.getByTestId("import-menu").click();
    await other.getByTestId("import-txt").click();
    await expect(chooser(page)).toBeVisible();
    await expect(pathField(page)).toHaveValue(/./);
    await pathField(page).fill(path.join(dirs.sources, "harbour.txt"));
    await chooser(page).getByTestId("chooser-accept").click();
    await expect(chooser(other)).toBeHidden();
    await expect(page.getByTestId("editor-file-name")).toHaveText(
      "harbour.txt",
    );
    expect(
      readDoc(path.join(dirs.home, "shelf", "Tab Book"), "harbour.txt").cells,
    ).toHaveLength(2);

    // "Open folder" asked in the other tab's welcome screen, answered here
    // over the project shown: this page leaves it for the folder picked.
    await other.reload();
    await closeFirstRunModelManager(other);
    await other.getByTestId("open-folder").click();
    await expect(chooser(page)).toBeVisible();
    await pickFolder(page, path.join(dirs.home, "shelf", "Old Book"));
    await expect(page.getByTestId("sidebar-project-name")).toHaveText(
      "Old Book",
    );
    await expect(other.getByTestId("open-folder")).toBeVisible();

    // An import asked in the other tab, whose project replaced the one shown
    // here since, answered here: this page takes the program's project and
    // imports into it.
    await other
      .getByTestId("recent-entry")
      .filter({ hasText: "Tab Book" })
      .click();
    await expect(other.getByTestId("sidebar-project-name")).toHaveText(
      "Tab Book",
    );
    await other.getByTestId("import-menu").click();
    await other.getByTestId("import-md").click();
    await expect(chooser(page)).toBeVisible();
    await expect(pathField(page)).toHaveValue(/./);
    await pathField(page).fill(path.join(dirs.sources, "notes.md"));
    await pathField(page).press("Enter");
    await expect(chooser(other)).toBeHidden();
    await expect(page.getByTestId("sidebar-project-name")).toHaveText(
      "Tab Book",
    );
    await expect(page.getByTestId("editor-file-name")).toHaveText("notes.md");
    expect(
      readDoc(path.join(dirs.home, "shelf", "Tab Book"), "notes.md").cells
        .length,
    ).toBeGreaterThan(0);
  } finally {
    await other.close();
    await app.kill();
    await tts.close();
    fs.rmSync(dirs.root, { recursive: true, force: true });
  }
});

test("with the last folder on a share that stops answering, the choosers open, list other folders and cancel", async ({
  page,
  context,
}) => {
  test.setTimeout(180_000);
  const dirs = homeFolder("en");
  const tts = await readyServer();
  const app = await startHeadless(page, dirs, tts.url);
  try {
    await closeFirstRunModelManager(page);
    await page.getByTestId("open-folder").click();
    await expect(pathField(page)).toHaveValue(/./);
    await pathField(page).fill(path.join(dirs.home, "shelf", "Old Book"));
    await pathField(page).press("Enter");
    await chooser(page).getByTestId("chooser-accept").click();
    await expect(page.getByTestId("sidebar-project-name")).toHaveText(
      "Old Book",
    );
    // The last folder used is the share's.
    await page.getByTestId("import-menu").click();
    await page.getByTestId("import-txt").click();
    await expect(pathField(page)).toHaveValue(/./);
    await pathField(page).fill(dirs.sources);
    await pathField(page).press("Enter");
    await entry(page, "harbour.txt").dblclick();
    await expect(page.getByTestId("editor-file-name")).toHaveText(
      "harbour.txt",
    );

    // Then the share stops answering.
    const hooks = await context.newPage();
    await hooks.goto(`${app.origin}/e2e-blank#token=${app.token}`);
    await installBridge(hooks);
    expect(await bridgeCall(hooks, "test.HangFolder", dirs.sources)).toEqual({
      ok: true,
      value: null,
    });

    // Import: the chooser opens at home, says the last folder does not
    // answer, lists other folders, refuses a file picked there, and cancels.
    await page.getByTestId("import-menu").click();
    await page.getByTestId("import-md").click();
    await expect(pathField(page)).toHaveValue(dirs.home, { timeout: 15_000 });
    await chooser(page).getByTestId("chooser-last").click();
    await expect(chooser(page).getByTestId("chooser-error")).toHaveText(
      `${dirs.sources} does not answer`,
      { timeout: 15_000 },
    );
    await entry(page, "shelf").dblclick();
    await expect(pathField(page)).toHaveValue(path.join(dirs.home, "shelf"));
    await expect.poll(() => entryNames(page)).toEqual(["Old Book"]);
    await expect(pathField(page)).toHaveValue(/./);
    await pathField(page).fill(path.join(dirs.sources, "notes.md"));
    await chooser(page).getByTestId("chooser-accept").click();
    await expect(chooser(page).getByTestId("chooser-error")).toHaveText(
      `${path.join(dirs.sources, "notes.md")} does not answer`,
      { timeout: 15_000 },
    );
    await chooser(page).getByTestId("chooser-cancel").click();
    await expect(chooser(page)).toBeHidden();
    await expect(page.getByTestId("file-row")).toHaveCount(2);

    // The model path's chooser too, and again while the share still hangs.
    await page.getByTestId("open-model-manager").click();
    const manager = page.getByTestId("model-manager");
    await expect(manager).toBeVisible();
    for (let round = 0; round < 2; round++) {
      await manager.getByTestId("model-dir-choose").click();
      await expect(chooser(page)).toBeVisible({ timeout: 15_000 });
      await chooser(page).getByTestId("chooser-home").click();
      await expect(pathField(page)).toHaveValue(dirs.home);
      await chooser(page).getByTestId("chooser-cancel").click();
      await expect(chooser(page)).toBeHidden();
    }
    await hooks.close();
  } finally {
    await app.kill();
    await tts.close();
    fs.rmSync(dirs.root, { recursive: true, force: true });
  }
});
