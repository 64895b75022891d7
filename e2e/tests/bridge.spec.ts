import fs from 'node:fs';
import path from 'node:path';
import { test, expect, bridgeCall, bridgeEvents, rawRequest } from './pellapp';

test('a bound call answers on the event stream', async ({ app, appPage }) => {
  expect(await bridgeCall(appPage, 'GetAppVersion')).toEqual({ ok: true, value: '1.8.0 (20261027-1640)' });
  // Calls wait for the start hook, so the outside server address is already in place.
  expect(await bridgeCall(appPage, 'GetTTSServerURL')).toEqual({ ok: true, value: 'http://127.0.0.1:9/' });
  expect(await bridgeCall(appPage, 'GetTTSToken')).toEqual({ ok: true, value: '' });
  expect(await bridgeCall(appPage, 'ShouldClose')).toEqual({ ok: true, value: false });
  expect(app.logText()).toContain('=== Sorvane launched (native launcher) ===');
});

test('rejections carry the error text', async ({ appPage }) => {
  const cases: [string, unknown[], string][] = [
    ['NoSuchOperation', [], 'unknown method: NoSuchOperation'],
    ['GetAppSettings', [1], 'GetAppSettings: expected 0 argument(s)'],
    ['SaveAppSettings', [{ zoom: 'x' }], 'settings: field "zoom" must be an integer'],
    ['SaveAppSettings', ['text'], 'settings: the record must be an object'],
    ['runtime.BrowserOpenURL', ['file:///etc/passwd'], 'BrowserOpenURL: unsupported URL'],
  ];
  for (const [method, args, error] of cases) {
    expect(await bridgeCall(appPage, method, ...args), method).toEqual({ ok: false, error });
  }
});

test('settings round trip through the file', async ({ app, appPage }) => {
  const before = (await bridgeCall(appPage, 'GetAppSettings')) as { ok: boolean; value: Record<string, unknown> };
  expect(before.ok).toBe(true);
  expect(Object.keys(before.value)).toEqual([
    'language', 'themeMode', 'zoom', 'hotkeys', 'audioFormat', 'skipUnsupportedLang', 'debugMode',
  ]);
  const changed = { ...before.value, themeMode: 'dark', zoom: 125, audioFormat: 'mp3' };
  expect(await bridgeCall(appPage, 'SaveAppSettings', changed)).toEqual({ ok: true, value: null });
  const after = await bridgeCall(appPage, 'GetAppSettings');
  expect(after).toEqual({ ok: true, value: changed });
  const file = JSON.parse(fs.readFileSync(path.join(app.dataHome, 'DravikTTS', 'settings.json'), 'utf8'));
  expect(file.themeMode).toBe('dark');
});

test('events from a background thread arrive in order, between replies', async ({ appPage }) => {
  expect(await bridgeCall(appPage, 'test.EmitSequence', 'test:tick', 300)).toEqual({ ok: true, value: null });
  await expect.poll(async () => (await bridgeEvents(appPage)).length).toBe(300);
  const events = await bridgeEvents(appPage);
  expect(events.map((e) => e.name)).toEqual(Array(300).fill('test:tick'));
  expect(events.map((e) => e.payload)).toEqual([...Array(300).keys()]);
});

test('many concurrent calls each get their own reply', async ({ appPage }) => {
  const results = await appPage.evaluate(async () => {
    const b = (window as any).__bridge;
    return Promise.all([...Array(40).keys()].map((i) => (i % 2 ? b.call('GetAppVersion') : b.call('ShouldClose'))));
  });
  results.forEach((r, i) => expect(r).toEqual(i % 2 ? '1.8.0 (20261027-1640)' : false));
});

test('the server refuses requests without the token or from another host or origin', async ({ app }) => {
  const host = `127.0.0.1:${app.port}`;
  const call = JSON.stringify({ id: 1, method: 'GetAppVersion', args: [] });
  const cases: { name: string; method?: string; path: string; headers: Record<string, string>; status: number }[] = [
    { name: 'call with token', method: 'POST', path: '/bridge/call', headers: { Host: host, 'X-Pell-Token': app.token }, status: 202 },
    { name: 'call without token', method: 'POST', path: '/bridge/call', headers: { Host: host }, status: 403 },
    { name: 'call with a wrong token', method: 'POST', path: '/bridge/call', headers: { Host: host, 'X-Pell-Token': 'f'.repeat(32) }, status: 403 },
    { name: 'events without token', path: '/bridge/events', headers: { Host: host }, status: 403 },
    { name: 'foreign host', method: 'POST', path: '/bridge/call', headers: { Host: 'evil.example:80', 'X-Pell-Token': app.token }, status: 403 },
    { name: 'foreign host for the page', path: '/', headers: { Host: `localhost:${app.port}` }, status: 403 },
    { name: 'foreign origin', method: 'POST', path: '/bridge/call', headers: { Host: host, Origin: 'http://evil.example', 'X-Pell-Token': app.token }, status: 403 },
    { name: 'null origin', method: 'POST', path: '/bridge/call', headers: { Host: host, Origin: 'null', 'X-Pell-Token': app.token }, status: 403 },
    { name: 'own origin', method: 'POST', path: '/bridge/call', headers: { Host: host, Origin: app.origin, 'X-Pell-Token': app.token }, status: 202 },
  ];
  for (const c of cases) {
    const r = await rawRequest(app.port, { method: c.method, path: c.path, headers: c.headers, body: c.method === 'POST' ? call : undefined });
    expect(r.status, c.name).toBe(c.status);
  }
  const bad = await rawRequest(app.port, { method: 'POST', path: '/bridge/call', headers: { Host: host, 'X-Pell-Token': app.token }, body: '{"id":"x"}' });
  expect(bad.status).toBe(400);
});

test('the page is served with its types; unknown and escaping paths are not', async ({ app, page }) => {
  const res = await page.goto(app.url);
  expect(res?.status()).toBe(200);
  expect(res?.headers()['content-type']).toContain('text/html');
  const host = `127.0.0.1:${app.port}`;
  for (const p of ['/no-such-file.js', '/../etc/passwd', '/%2e%2e/%2e%2e/etc/passwd']) {
    const r = await rawRequest(app.port, { path: p, headers: { Host: host } });
    expect(r.status, p).toBe(404);
  }
});
