import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './index.css';
import { App } from './app/App';
import { fetchEndpoint } from './bridge/endpoint';
import { plugGeneration } from './generation/plugGeneration';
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
  // The libraries that generation and the editor need load once the page is up.
  setTimeout(() => {
    void languageIdentifierReady().catch(() => undefined);
    void audioEncodersReady().catch(() => undefined);
    void preloadMarkdownEditor().catch(() => undefined);
  }, 0);
});
