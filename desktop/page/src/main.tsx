import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './index.css';
import { App } from './app/App';
import { fetchEndpoint } from './bridge/endpoint';
import { plugGeneration } from './generation/plugGeneration';

document.addEventListener('contextmenu', (e) => e.preventDefault());
plugGeneration();

// Nothing is shown before the speech server's address and token are known.
void fetchEndpoint().finally(() => {
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
});
