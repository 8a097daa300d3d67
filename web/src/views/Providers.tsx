import { useState } from 'react';
import { PageHeader, Tabs } from '../components/ui';
import { ProviderPanel } from './providers/panel';
import { claudeAdapter } from './providers/claude';
import { codexAdapter } from './providers/codex';
import { geminiAdapter } from './providers/gemini';

type Engine = 'claude' | 'codex' | 'gemini';

/** One tab per engine, each the same list, form, switch, clear, current view and test. */
export function ProvidersView() {
  const [engine, setEngine] = useState<Engine>('claude');
  return (
    <div className="page">
      <PageHeader title="Providers" sub="API endpoints and keys for Claude Code, Codex and Gemini. Switching writes them into that CLI's own settings." />
      <Tabs<Engine>
        value={engine}
        onChange={setEngine}
        items={[
          ['claude', 'Claude'],
          ['codex', 'Codex'],
          ['gemini', 'Gemini'],
        ]}
      />
      {engine === 'claude' && <ProviderPanel key="claude" adapter={claudeAdapter} />}
      {engine === 'codex' && <ProviderPanel key="codex" adapter={codexAdapter} />}
      {engine === 'gemini' && <ProviderPanel key="gemini" adapter={geminiAdapter} />}
    </div>
  );
}
