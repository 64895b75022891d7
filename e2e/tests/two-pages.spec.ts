// Two pages of the headless shell on one program: a page whose project another
// page replaced never writes into the project open now; what is typed there
// stays in the page, which says so, and reaches its own project once that is
// open again.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  test,
  expect,
  PellApp,
  closeFirstRunModelManager,
  postCall,
} from "./pellapp";
import { makeProject, readDoc, readyServer } from "./road";

/** A page of the program, its speech server seen ready and the first run's model manager closed. */
async function ready(page: Page): Promise<void> {
  await expect(page.getByTestId('tts-status-dot')).toHaveAttribute('data-status', 'ready', { timeout: 90_000 });
  await closeFirstRunModelManager(page);
}

for (const second of ["a copy of the first", "another project"] as const) {
  test(`typing in a page after another page opened ${second}: kept there, never written into it`, async ({
    browser,
  }) => {
    test.setTimeout(180_000);
    const root = fs.mkdtempSync(path.join(os.tmpdir(), "pell-two-pages-"));
    const p = makeProject(root, "Notes P", [
      "First paragraph of P.",
      "Second paragraph of P.",
    ]);
    // A copy keeps the paragraph ids; another project has ids of its own.
    const q =
      second === "a copy of the first"
        ? makeProject(root, "Notes Q", [
            "First paragraph of P.",
            "Second paragraph of P.",
          ])
        : makeProject(root, "Notes Q", ["Something else entirely."]);
    if (second === "another project") {
      const file = path.join(q, ".dravik_tts", "files", "story.txt.json");
      const doc = JSON.parse(fs.readFileSync(file, "utf8"));
      doc.cells[0].id = "1800000000000";
      fs.writeFileSync(file, JSON.stringify(doc));
    }
    const qBefore = fs.readFileSync(
      path.join(q, ".dravik_tts", "files", "story.txt.json"),
      "utf8",
    );
    const tts = await readyServer();
    const app = await PellApp.start({ env: { VOCALD_URL: tts.url } });
    const context = await browser.newContext();
    try {
      // Both in the recent list, P first.
      await postCall(app, 1, "OpenProject", [q]);
      await postCall(app, 2, "OpenProject", [p]);
      const a = await context.newPage();
      const b = await context.newPage();
      await a.goto(app.url);
      await ready(a);
      await a
        .getByTestId("recent-entry")
        .filter({ hasText: "Notes P" })
        .click();
      await expect(a.getByTestId("sidebar-project-name")).toHaveText("Notes P");
      await a.locator('[data-file-id="story.txt"]').click();
      const cell = a.getByTestId("cell").first();
      await cell.click();
      const area = cell.locator("[data-cell-editor]");
      await area.click();
      await a.keyboard.press("End");
      await a.keyboard.type(" Typed before.");
      await expect
        .poll(() => readDoc(p, "story.txt").cells[0].text)
        .toBe("First paragraph of P. Typed before.");

      await b.goto(app.url);
      await ready(b);
      await b
        .getByTestId("recent-entry")
        .filter({ hasText: "Notes Q" })
        .click();
      await expect(b.getByTestId("sidebar-project-name")).toHaveText("Notes Q");

      // Page A hears of it at once, and what it types afterwards goes nowhere else.
      const notice = a.getByText('"Notes Q" was opened in another window');
      await expect(notice).toBeVisible();
      await area.click();
      await a.keyboard.press("End");
      await a.keyboard.type(" Typed after.");
      await expect(area).toContainText("Typed before. Typed after.");
      await expect(notice).toBeVisible();
      // Long past the save delay: Q is untouched, P has only what was saved before.
      await a.waitForTimeout(1500);
      expect(
        fs.readFileSync(
          path.join(q, ".dravik_tts", "files", "story.txt.json"),
          "utf8",
        ),
      ).toBe(qBefore);
      expect(readDoc(p, "story.txt").cells[0].text).toBe(
        "First paragraph of P. Typed before.",
      );

      // Opening P again from page A saves what it kept.
      await a.getByRole("button", { name: "Open it again" }).click();
      await expect
        .poll(() => readDoc(p, "story.txt").cells[0].text)
        .toBe("First paragraph of P. Typed before. Typed after.");
      expect(
        fs.readFileSync(
          path.join(q, ".dravik_tts", "files", "story.txt.json"),
          "utf8",
        ),
      ).toBe(qBefore);
      await expect(notice).toBeHidden();
      // Page B now shows a project that is no longer open: it is told so.
      await expect(
        b.getByText('"Notes P" was opened in another window'),
      ).toBeVisible();
    } finally {
      await context.close();
      await app.kill();
      await tts.close();
    }
  });
}
