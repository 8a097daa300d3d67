// The settings page: its tabs and the route of each; every tab's content is its own file under
// settings/.
import { mayLeave } from '../lib/leaveGuard';
import { PageHeader, Tabs } from '../components/ui';
import { GeneralSettings } from './settings/General';
import { ExecutionSettings } from './settings/Execution';
import { HooksSettings } from './settings/Hooks';
import { PromptFiles } from './settings/PromptFiles';
import { ClaudeCli } from './settings/ClaudeCli';
import { TranslationSettings } from './settings/Translation';
import { GeminiSettings } from './settings/Gemini';
import { CodexSettings } from './settings/Codex';
import { AutoCompactSettings, HookConditionTester } from './settings/AutoCompact';
import { CodeIndexSettings } from './settings/CodeIndex';

type Tab = 'general' | 'execution' | 'hooks' | 'prompts' | 'cli' | 'codex' | 'translation' | 'gemini' | 'context' | 'codeindex';
const TABS: [Tab, string][] = [
  ['general', 'Environment & thinking'],
  ['execution', 'Execution & permissions'],
  ['hooks', 'Hooks'],
  ['prompts', 'CLAUDE.md & system prompt'],
  ['cli', 'Claude CLI'],
  ['context', 'Context & hook chains'],
  ['codex', 'Codex'],
  ['gemini', 'Gemini'],
  ['translation', 'Translation'],
  ['codeindex', 'Code index'],
];


export function SettingsView({ tab }: { tab: string }) {
  const current = (TABS.find(([id]) => id === tab)?.[0] ?? 'general') as Tab;
  return (
    <div className="page">
      <PageHeader title="Settings" sub="Claude Code's own settings files, edited in place." />
      <Tabs value={current} onChange={(t) => void mayLeave().then((ok) => ok && (location.hash = `#/settings/${t}`))} items={TABS} />
      {current === 'general' && <GeneralSettings />}
      {current === 'execution' && <ExecutionSettings />}
      {current === 'hooks' && <HooksSettings />}
      {current === 'prompts' && <PromptFiles />}
      {current === 'cli' && <ClaudeCli />}
      {current === 'codex' && <CodexSettings />}
      {current === 'context' && (
        <>
          <AutoCompactSettings />
          <HookConditionTester />
        </>
      )}
      {current === 'translation' && <TranslationSettings />}
      {current === 'gemini' && <GeminiSettings />}
      {current === 'codeindex' && <CodeIndexSettings />}
    </div>
  );
}
