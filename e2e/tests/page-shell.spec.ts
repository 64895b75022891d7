// The real page in the real program: start order, speech-server status and
// recovery, and the close protocol.
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import type { AddressInfo } from "node:net";
import type { Page } from "@playwright/test";
import { test as base, expect, PellApp, rawRequest } from "./pellapp";

const here = path.dirname(new URL(import.meta.url).pathname);

type Entry =
  | { k: "call"; id: number; method: string }
  | { k: "reply"; id: number; ok: boolean; value?: unknown }
  | { k: "event"; name: string; payload: unknown }
  | { k: "render" };

// Records the page's bridge traffic (calls, replies, events) and its first render.
const RECORDER = () => {
  const w = window as any;
  const log: unknown[] = (w.__log = []);
  const orig = window.fetch.bind(window);
  window.fetch = async (input: RequestInfo | URL, init?: RequestInit) => {
    const url =
      typeof input === "string"
        ? input
        : input instanceof URL
          ? input.href
          : input.url;
    if (url.endsWith("/bridge/call") && init?.body) {
      const b = JSON.parse(String(init.body));
      log.push({ k: "call", id: b.id, method: b.method });
    }
    const res = await orig(input, init);
    if (!url.endsWith("/bridge/events") || !res.body) return res;
    const dec = new TextDecoder();
    let buf = "";
    const tap = new TransformStream<Uint8Array, Uint8Array>({
      transform(chunk, ctl) {
        buf += dec.decode(chunk, { stream: true });
        let i;
        while ((i = buf.indexOf("\n")) >= 0) {
          const line = buf.slice(0, i);
          buf = buf.slice(i + 1);
          if (!line.startsWith("data:")) continue;
          const m = JSON.parse(line.slice(5));
          if (m.t === "reply")
            log.push({ k: "reply", id: m.id, ok: m.ok, value: m.value });
          else log.push({ k: "event", name: m.name, payload: m.payload });
        }
        ctl.enqueue(chunk);
      },
    });
    return new Response(res.body.pipeThrough(tap), {
      status: res.status,
      headers: res.headers,
    });
  };
  const watch = () => {
    const root = document.getElementById("root");
    if (!root) return void setTimeout(watch, 0);
    new MutationObserver((_m, obs) => {
      if (root.childElementCount > 0) {
        log.push({ k: "render" });
        obs.disconnect();
      }
    }).observe(root, { childList: true });
  };
  watch();
};

async function pageLog(page: Page): Promise<Entry[]> {
  return page.evaluate(() => (window as any).__log.slice());
}

function callsOf(log: Entry[], method: string) {
  return log.filter(
    (e): e is Extract<Entry, { k: "call" }> =>
      e.k === "call" && e.method === method,
  );
}

function replyOf(log: Entry[], id: number) {
  return log.find(
    (e): e is Extract<Entry, { k: "reply" }> => e.k === "reply" && e.id === id,
  );
}

/** The value of the last answered token fetch. */
function lastToken(log: Entry[]): unknown {
  const answered = callsOf(log, "GetTTSToken")
    .map((c) => replyOf(log, c.id))
    .filter(Boolean);
  return answered.length ? answered[answered.length - 1]!.value : undefined;
}

// An outside speech server whose health answer the test sets.
class OutsideServer {
  health: Record<string, unknown> = {
    status: "ready",
    engines: { system: "ok" },
  };
  server!: http.Server;
  url = "";
  async start() {
    this.server = http.createServer((req, res) => {
      if (req.url === "/health")
        res
          .writeHead(200, { "Content-Type": "application/json" })
          .end(JSON.stringify(this.health));
      else res.writeHead(404).end();
    });
    await new Promise<void>((r) =>
      this.server.listen(0, "127.0.0.1", () => r()),
    );
    this.url = `http://127.0.0.1:${(this.server.address() as AddressInfo).port}`;
  }
  async stop() {
    this.server.closeAllConnections?.();
    await new Promise<void>((r) => this.server.close(() => r()));
  }
}

const test = base.extend<{ outside: OutsideServer }>({
  outside: async ({}, use) => {
    const s = new OutsideServer();
    await s.start();
    await use(s);
    await s.stop();
  },
});

async function openPage(page: Page, app: PellApp) {
  await page.addInitScript(RECORDER);
  await page.goto(app.url);
  await expect(page.getByTestId("nav")).toBeVisible();
}

async function requestClose(app: PellApp) {
  const r = await rawRequest(app.port, {
    method: "POST",
    path: "/bridge/call",
    headers: {
      Host: `127.0.0.1:${app.port}`,
      "X-Pell-Token": app.token,
      "Content-Type": "application/json",
    },
    body: JSON.stringify({ id: 1, method: "RequestClose", args: [] }),
  });
  expect(r.status).toBe(202);
}

test("the page fetches the server address, then the token, and only then renders", async ({
  page,
  outside,
}) => {
  const app = await PellApp.start({ env: { VOCALD_URL: outside.url } });
  try {
    await openPage(page, app);
    await expect(page.getByTestId("tts-status-dot")).toHaveAttribute(
      "data-status",
      "ready",
    );
    const log = await pageLog(page);
    const calls = log.filter((e) => e.k === "call") as Extract<
      Entry,
      { k: "call" }
    >[];
    expect(calls[0].method).toBe("GetTTSServerURL");
    expect(calls[1].method).toBe("GetTTSToken");
    const at = (pred: (e: Entry) => boolean) => log.findIndex(pred);
    const urlReply = at((e) => e.k === "reply" && e.id === calls[0].id);
    const tokenCall = at((e) => e.k === "call" && e.id === calls[1].id);
    const tokenReply = at((e) => e.k === "reply" && e.id === calls[1].id);
    const render = at((e) => e.k === "render");
    expect(urlReply).toBeGreaterThanOrEqual(0);
    expect(urlReply).toBeLessThan(tokenCall);
    expect(tokenReply).toBeLessThan(render);
    // Every other query of the start comes after the first render.
    expect(
      at(
        (e) =>
          e.k === "call" &&
          !["GetTTSServerURL", "GetTTSToken"].includes(e.method),
      ),
    ).toBeGreaterThan(render);
    expect(replyOf(log, calls[0].id)?.value).toBe(outside.url);
  } finally {
    await app.kill();
  }
});

test("an outside server in error is asked again, never replaced by a launch", async ({
  page,
  outside,
}) => {
  outside.health = { status: "error" };
  const app = await PellApp.start({ env: { VOCALD_URL: outside.url } });
  try {
    await openPage(page, app);
    await expect(page.getByTestId("tts-crash-dialog")).toBeVisible();
    await expect(page.getByTestId("tts-crash-dialog")).toContainText(
      "Retrying...",
    );
    outside.health = { status: "ready", engines: { system: "ok" } };
    await expect(page.getByTestId("tts-crash-dialog")).toBeHidden({
      timeout: 15_000,
    });
    await expect(page.getByTestId("tts-status-dot")).toHaveAttribute(
      "data-status",
      "ready",
    );
    const log = await pageLog(page);
    expect(callsOf(log, "RestartTTSServer")).toHaveLength(0);
    expect(callsOf(log, "GetTTSServerStatus").length).toBeGreaterThanOrEqual(2);
    expect(callsOf(log, "GetTTSToken").length).toBeGreaterThanOrEqual(2);
  } finally {
    await app.kill();
  }
});

test("a close request with nothing running quits at once", async ({
  page,
  outside,
}) => {
  const app = await PellApp.start({ env: { VOCALD_URL: outside.url } });
  try {
    await openPage(page, app);
    await expect(page.getByTestId("tts-status-dot")).toHaveAttribute(
      "data-status",
      "ready",
    );
    await requestClose(app);
    expect(await app.waitForExit()).toBe(0);
  } finally {
    await app.kill();
  }
});

// These launch the program's own speech server, which always binds port 9876.
test.describe("with a launched speech server", () => {
  test.describe.configure({ mode: "serial" });

  let dir = "";
  test.beforeEach(() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), "pell-vocald-"));
  });
  test.afterEach(() => fs.rmSync(dir, { recursive: true, force: true }));

  const launches = (): { pid: number; token: string }[] =>
    (fs.existsSync(path.join(dir, "launches"))
      ? fs.readFileSync(path.join(dir, "launches"), "utf8")
      : ""
    )
      .split("\n")
      .filter(Boolean)
      .map((l) => {
        const [, pid, token] = l.split(" ");
        return { pid: Number(pid), token: token ?? "" };
      });

  // The program starts its speech server with only the variables a server
  // reads, so the fake's script is written into the wrapper it launches.
  const start = (mode: string, extra: Record<string, string> = {}) => {
    const script = {
      FAKE_VOCALD_MODE: mode,
      FAKE_VOCALD_LOG: path.join(dir, "launches"),
      ...extra,
    };
    const wrapper = path.join(dir, "vocald");
    const exports = Object.entries(script).map(
      ([k, v]) => `export ${k}='${v}'\n`,
    );
    fs.writeFileSync(
      wrapper,
      `#!/bin/sh\n${exports.join("")}exec "${process.execPath}" "${path.join(here, "fixtures", "fake-vocald.mjs")}" "$@"\n`,
      { mode: 0o755 },
    );
    return PellApp.start({ env: { VOCALD_URL: "", VOCALD_BIN: wrapper } });
  };

  test("the status follows the server; after a crash it restarts and the token is fetched again", async ({
    page,
  }) => {
    const app = await start("ready");
    try {
      await openPage(page, app);
      await expect(page.getByTestId("tts-status-dot")).toHaveAttribute(
        "data-status",
        "ready",
        { timeout: 20_000 },
      );
      await expect
        .poll(async () => lastToken(await pageLog(page)))
        .toBe(launches()[0].token);
      const first = launches()[0];
      expect(first.token).not.toBe("");

      process.kill(first.pid, "SIGKILL");
      await expect(page.getByTestId("tts-crash-dialog")).toBeVisible();
      await expect(page.getByTestId("tts-crash-dialog")).toBeHidden({
        timeout: 30_000,
      });
      await expect(page.getByTestId("tts-status-dot")).toHaveAttribute(
        "data-status",
        "ready",
      );
      const second = launches()[launches().length - 1];
      expect(second.token).not.toBe(first.token);
      await expect
        .poll(async () => lastToken(await pageLog(page)))
        .toBe(second.token);
      const log = await pageLog(page);
      expect(callsOf(log, "RestartTTSServer")).toHaveLength(1);
      const statuses = log
        .filter((e) => e.k === "event" && e.name === "tts:status")
        .map((e) => (e as any).payload.status);
      expect(statuses).toEqual(
        expect.arrayContaining(["error", "stopped", "starting", "ready"]),
      );
    } finally {
      await app.kill();
    }
  });

  test('four failures within 180 s stop the recovery; "Close app" quits', async ({
    page,
  }) => {
    const modeFile = path.join(dir, "mode");
    const app = await start("ready", { FAKE_VOCALD_MODE_FILE: modeFile });
    try {
      await openPage(page, app);
      await expect(page.getByTestId("tts-status-dot")).toHaveAttribute(
        "data-status",
        "ready",
        { timeout: 20_000 },
      );
      // From now on every launch fails at once.
      fs.writeFileSync(modeFile, "fail");
      process.kill(launches()[0].pid, "SIGKILL");
      const limit = page.getByTestId("tts-crash-limit-dialog");
      await expect(limit).toBeVisible({ timeout: 45_000 });
      await expect(limit).toContainText(
        "Unable to restore TTS service. Please restart the app.",
      );
      await expect(page.getByTestId("tts-crash-dialog")).toBeHidden();
      await limit.getByRole("button", { name: "Close app" }).click();
      expect(await app.waitForExit()).toBe(0);
      // Counted once the program has ended: no restart or launch followed the limit.
      const log = await pageLog(page);
      expect(callsOf(log, "RestartTTSServer")).toHaveLength(3);
      expect(launches()).toHaveLength(4);
    } finally {
      await app.kill();
    }
  });

  test('a close request while the server starts waits for "ready", then quits', async ({
    page,
  }) => {
    const go = path.join(dir, "go");
    const app = await start("hold", { FAKE_VOCALD_GO: go });
    try {
      await openPage(page, app);
      await expect(page.getByTestId("tts-status-dot")).toHaveAttribute(
        "data-status",
        "starting",
        { timeout: 20_000 },
      );
      await requestClose(app);
      const closing = page.getByTestId("closing-dialog");
      await expect(closing).toBeVisible();
      await expect(closing).toContainText(
        "Waiting for TTS Server to finish ...",
      );
      expect(app.proc.exitCode).toBeNull();
      fs.writeFileSync(go, "");
      expect(await app.waitForExit(20_000)).toBe(0);
      // The page allowed the close only after "ready" arrived, which the server held back until now.
      const log = await pageLog(page);
      const at = (pred: (e: Entry) => boolean) => log.findIndex(pred);
      const ready = at(
        (e) =>
          e.k === "event" &&
          e.name === "tts:status" &&
          (e.payload as any)?.status === "ready",
      );
      const allow = at((e) => e.k === "call" && e.method === "AllowClose");
      expect(ready).toBeGreaterThanOrEqual(0);
      expect(allow).toBeGreaterThan(ready);
    } finally {
      await app.kill();
    }
  });
});
