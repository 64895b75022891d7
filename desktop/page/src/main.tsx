import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './index.css';
import { App } from './app/App';
import { fetchEndpoint } from './bridge/endpoint';
import { plugGeneration } from './app/plugGeneration';
import { languageIdentifierReady } from './speech/languageCheck';
import { audioEncodersReady } from './speech/audioEncoders';
import { preloadMarkdownEditor } from './editor/CellView';

document.addEventListener('contextmenu', (e) => e.preventDefault());
plugGeneration();

// Nothing is shown before the speech server's address and token are known.
void fetchEndpoint().finally(() => {
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
  // The libraries that generation and the editor need (about 1.2 MB of script)
  // load once the first screen has been painted, so that their parsing never
  // holds it back.
  afterFirstPaint(() => {
    void languageIdentifierReady().catch(() => undefined);
    void audioEncodersReady().catch(() => undefined);
    void preloadMarkdownEditor().catch(() => undefined);
  });
});

function afterFirstPaint(run: () => void): void {
  // The frame after next has been painted; then wait for an idle moment (or 1 s).
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      if (typeof requestIdleCallback === 'function') requestIdleCallback(run, { timeout: 1000 });
      else setTimeout(run, 0);
    }),
  );
}
