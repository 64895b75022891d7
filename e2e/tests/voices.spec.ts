// Voice design, the library and fine-tuning on the real program, for the
// Qwen3 forms against a scripted speech server (an outside peer).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test, expect, type PellApp } from './pellapp';
import { ScriptedSpeechServer } from './fixtures/scripted-speech-server';
import { openApp, sql } from './fixtures/voice-helpers';

test('Qwen3 description design and fine-tuning against a scripted speech server', async ({ page }) => {
  test.setTimeout(180_000);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pell-voices-'));
  const server = new ScriptedSpeechServer();
  const speech = await server.start();
  let app: PellApp | null = null;
  try {
    app = await openApp(page, speech, root);
    const db = path.join(app.dataHome, 'DravikTTS', 'dravik_tts.db');
    await page.getByTestId('nav-design').click();
    const form = page.getByTestId('design-qwen-form');
    await expect(form).toBeVisible();

    // The engine menu lies over the form: Escape closes it, and so does a click beside it.
    await page.getByTestId('design-tab').click();
    await expect(page.getByTestId('design-engine-menu')).toBeVisible();
    await page.keyboard.press('Escape');
    await expect(page.getByTestId('design-engine-menu')).toBeHidden();
    await page.getByTestId('design-tab').click();
    await expect(page.getByTestId('design-engine-menu')).toBeVisible();
    await page.getByTestId('design-screen').locator('header h1').click();
    await expect(page.getByTestId('design-engine-menu')).toBeHidden();
    await expect(form).toBeVisible();

    // Nine characters keep Generate off.
    await form.getByTestId('design-prompt').fill('123456789');
    await expect(form.getByTestId('design-generate')).toBeDisabled();

    // A stream that stalls can be cancelled.
    await form.getByTestId('design-prompt').fill('please stall this voice');
    await form.getByTestId('design-generate').click();
    await expect(page.getByTestId('design-progress')).toBeVisible();
    await page.getByTestId('design-cancel').click();
    await expect(page.getByTestId('design-all-failed')).toBeVisible();
    await page.getByTestId('design-retry').click();

    // The real request: its body is checked by the server, the answer comes in odd pieces.
    const prompt = 'A calm, low voice with a gentle pace.';
    server.expect['/tts/design'] = {
      engine: 'qwen3',
      // A candidate reads its own language, not the English sample.
      text: '你好！歡迎使用我們的文字轉語音服務。今天我將成為你的聲音，用清晰自然的方式朗讀你的文字。現在就輸入任何你想讓我說的話，讓我們一起把你的創意化為聲音吧！',
      instruct: prompt,
      count: 3,
      language: 'zh',
    };
    await form.getByTestId('design-prompt').fill(prompt);
    await form.getByTestId('design-language').selectOption('Chinese (Traditional)');
    await form.getByTestId('design-generate').click();
    await expect(page.getByTestId('design-candidate')).toHaveCount(3);
    expect(server.bodyErrors).toEqual([]);
    await expect(page.getByTestId('design-candidate').nth(1)).toContainText('0:03');
    await page.getByTestId('design-candidate').nth(1).click();
    await page.getByTestId('design-name').fill('Calm');
    await page.getByTestId('design-save').dblclick();
    await expect(page.getByText('Voice "Calm" has been saved in Library under Voice designed.')).toBeVisible();
    const design = sql(db, "SELECT key, type, name, lang, lang_display_text, prompt, engine, default_voice FROM voices WHERE type = 'design'");
    expect(design).toHaveLength(1);
    const id = (design[0].key as string).replace('design_', '');
    expect(design[0]).toMatchObject({ type: 'design', name: 'Calm', lang: 'zh-tw', lang_display_text: 'Chinese (Traditional)', prompt, engine: 'qwen3' });
    expect(fs.readFileSync(design[0].default_voice as string, 'utf8')).toBe(`voice of ${id}`);
    expect(server.seen.filter((s) => s.path.startsWith(`/tmp/${id}/qvz`))).toHaveLength(1);
    expect(server.seen.find((s) => s.path.startsWith(`/tmp/${id}/qvz`))!.path).toBe(`/tmp/${id}/qvz?voice_key=design_${id}&lang=zh-tw&voice_type=design`);
    await expect.poll(() => server.candidates.size).toBe(0);

    // Fine-tuning: a speaker adjusted by a description, kept as a "custom" voice.
    await page.getByTestId('fine-tuning-tab').click();
    const ft = page.getByTestId('fine-tuning-form');
    await expect(ft).toBeVisible();
    const speaker = await ft.getByTestId('fine-tuning-speaker').inputValue();
    await ft.getByTestId('design-prompt').fill('Softer, slightly higher pitch please.');
    await ft.getByTestId('fine-tuning-language').selectOption('Japanese');
    await ft.getByTestId('design-generate').click();
    await expect(page.getByTestId('design-candidate')).toHaveCount(3);
    const custom = server.seen.filter((s) => s.method === 'POST' && s.path === '/tts/custom');
    expect(custom).toHaveLength(1);
    const body = JSON.parse(custom[0].body);
    expect(body).toMatchObject({
      text: 'こんにちは！音声読み上げサービスへようこそ。今日は私があなたの声となって、入力された文章をはっきりと自然に読み上げます。話してほしいことを自由に入力して、あなたのアイデアに命を吹き込みましょう。',
      instruct: 'Softer, slightly higher pitch please.',
      count: 3,
      language: 'ja',
    });
    expect(Object.keys(body)).toEqual(speaker ? ['text', 'instruct', 'count', 'language', 'speaker'] : ['text', 'instruct', 'count', 'language']);
    if (speaker) expect(body.speaker).toBe(speaker);
    await page.getByTestId('design-name').fill('Softer');
    await page.getByTestId('design-save').click();
    await expect(page.getByText('Voice "Softer" has been saved in Library under Voice designed.')).toBeVisible();
    expect(sql(db, "SELECT name, lang, engine FROM voices WHERE type = 'custom'")).toEqual([{ name: 'Softer', lang: 'ja', engine: 'qwen3' }]);

    // Both appear in the library's designed voices.
    await page.getByTestId('nav-library').click();
    await page.getByTestId('lib-cat-designed').click();
    await expect(page.getByTestId('lib-card')).toHaveCount(2);
  } finally {
    await app?.kill();
    await server.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
});
