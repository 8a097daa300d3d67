import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './styles.css';
import { startEvents, windowParams } from './lib/ipc';
import { App } from './App';
import { SessionWindow } from './views/SessionWindow';
import { ConfirmProvider, ToastProvider } from './components/ui';

startEvents();
const params = windowParams();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <ToastProvider>
      <ConfirmProvider>{params.kind === 'session' ? <SessionWindow params={params} /> : <App />}</ConfirmProvider>
    </ToastProvider>
  </StrictMode>,
);
