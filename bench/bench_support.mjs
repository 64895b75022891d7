// What the page benchmarks share: the repository root, Playwright's Chromium
// from e2e's node_modules, "--name value" options and the program's folder.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

export const repo = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
export const { chromium } = createRequire(path.join(repo, 'e2e', 'package.json'))('@playwright/test');

const args = process.argv.slice(2);
/** The value after `--name` on the command line, else `def`. */
export const opt = (name, def) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : def;
};

/** The folder of pellapp: --bin, else build/release/bin when built, else build/dev/bin. */
export const binDir = path.resolve(
  repo,
  opt('bin', fs.existsSync(path.join(repo, 'build/release/bin/pellapp')) ? 'build/release/bin' : 'build/dev/bin'),
);

/**
 * Starts pellapp headless in `root` (its home, data and runtime folders below it), with `env` added.
 * Answers the child and the file where it writes its page address.
 */
export function spawnHeadlessApp(root, env) {
  const addressFile = path.join(root, 'address');
  const runtimeDir = path.join(root, 'run');
  fs.mkdirSync(runtimeDir, { recursive: true, mode: 0o700 });
  const proc = spawn(path.join(binDir, 'pellapp'), [], {
    cwd: root,
    stdio: ['ignore', 'ignore', 'inherit'],
    env: {
      ...process.env,
      PELLAPP_SHELL: 'headless',
      PELLAPP_ADDRESS_FILE: addressFile,
      XDG_DATA_HOME: path.join(root, 'data'),
      XDG_RUNTIME_DIR: runtimeDir,
      HOME: root,
      ...env,
    },
  });
  return { proc, addressFile };
}
