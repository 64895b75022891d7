import { defineConfig } from '@playwright/test';

// Debian's Chromium; Playwright never downloads a browser here.
export default defineConfig({
  testDir: './tests',
  timeout: 60_000,
  fullyParallel: true,
  workers: 4,
  retries: 0,
  outputDir: './test-results',
  // The main road, the batch tasks, the model manager and the document imports
  // launch the program's own speech server on its fixed port, as do a few
  // shell tests: they run one after another, after all of them.
  projects: [
    { name: 'app', testIgnore: /(main-road|tasks|models|imports)\.spec\.ts/ },
    { name: 'main-road', testMatch: /main-road\.spec\.ts/, dependencies: ['app'] },
    { name: 'tasks', testMatch: /tasks\.spec\.ts/, dependencies: ['main-road'] },
    { name: 'models', testMatch: /models\.spec\.ts/, dependencies: ['tasks'] },
    { name: 'imports', testMatch: /imports\.spec\.ts/, dependencies: ['models'] },
  ],
  use: {
    headless: true,
    launchOptions: {
      executablePath: '/usr/bin/chromium',
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--autoplay-policy=no-user-gesture-required',
      ],
    },
  },
});
