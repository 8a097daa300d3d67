import { useEffect, useState } from 'react';
import { invoke } from '../../lib/ipc';
import type { SessionContext } from '../../lib/types';
import { ErrorNote, Spinner, useBusy, useCommand, useToast } from '../../components/ui';

type Strategy = 'Smart' | 'Aggressive' | 'Conservative' | { Custom: string };
type Config = {
  enabled: boolean;
  max_context_tokens: number;
  compaction_threshold: number;
  min_compaction_interval: number;
  compaction_strategy: Strategy;
  preserve_recent_messages: boolean;
  preserve_message_count: number;
  custom_instructions: string | null;
};
type Status = {
  enabled: boolean;
  is_monitoring: boolean;
  sessions_count: number;
  total_compactions: number;
  max_context_tokens: number;
  compaction_threshold: number;
};

const STRATEGIES: [string, string][] = [
  ['Smart', 'Smart — keep decisions, state and key details'],
  ['Aggressive', 'Aggressive — only the task, decisions and actions'],
  ['Conservative', 'Conservative — keep explanations, drop only repeats'],
  ['Custom', 'Custom — your own instructions'],
];

const whole = (s: string) => (/^\d+$/.test(s.trim()) ? Number(s.trim()) : NaN);

/** The auto-compact monitor: when sessions are compacted, how, and whether it watches at all. */
export function AutoCompactSettings() {
  const loaded = useCommand<Config>('get_auto_compact_config');
  const status = useCommand<Status>('get_auto_compact_status');
  const sessions = useCommand<SessionContext[]>('get_all_monitored_sessions');
  const [cfg, setCfg] = useState<Config | null>(null);
  const [percent, setPercent] = useState('85');
  // The whole numbers as typed: a field being edited may be empty or unfinished for a moment.
  const [maxText, setMaxText] = useState('');
  const [intervalText, setIntervalText] = useState('');
  const [busy, run] = useBusy();
  const toast = useToast();

  useEffect(() => {
    if (!loaded.data) return;
    setCfg(loaded.data);
    setPercent(String(Math.round(loaded.data.compaction_threshold * 1000) / 10));
    setMaxText(String(loaded.data.max_context_tokens));
    setIntervalText(String(loaded.data.min_compaction_interval));
  }, [loaded.data]);

  if (loaded.error) return <ErrorNote error={loaded.error} what="Reading the auto-compact settings" />;
  if (!cfg) return <Spinner label="Loading the auto-compact settings" />;
  const set = <K extends keyof Config>(k: K, v: Config[K]) => setCfg({ ...cfg, [k]: v });
  const strategyName = typeof cfg.compaction_strategy === 'string' ? cfg.compaction_strategy : 'Custom';
  const customText = typeof cfg.compaction_strategy === 'string' ? '' : cfg.compaction_strategy.Custom;
  const threshold = Number(percent);

  const save = () =>
    run(async () => {
      const max_context_tokens = whole(maxText);
      const min_compaction_interval = whole(intervalText);
      for (const [label, v] of [
        ['The context size', max_context_tokens],
        ['The minimum interval', min_compaction_interval],
        ['The number of recent messages', cfg.preserve_message_count],
      ] as const)
        if (!Number.isInteger(v) || v < 0) throw new Error(`${label} must be a whole number.`);
      if (!Number.isFinite(threshold) || threshold <= 0 || threshold > 100) throw new Error('The threshold must be a percentage between 1 and 100.');
      if (strategyName === 'Custom' && !customText.trim()) throw new Error('A custom strategy needs its instructions.');
      await invoke('update_auto_compact_config', { config: { ...cfg, max_context_tokens, min_compaction_interval, compaction_threshold: threshold / 100 } });
      toast.success('Auto-compact settings saved (until the program ends).');
      loaded.reload();
      status.reload();
    }, 'Saving the auto-compact settings');

  const monitor = (on: boolean) =>
    run(async () => {
      await invoke(on ? 'start_auto_compact_monitoring' : 'stop_auto_compact_monitoring');
      status.reload();
    }, on ? 'Starting the monitor' : 'Stopping the monitor');

  return (
    <section className="card" data-testid="auto-compact-settings">
      <div className="row">
        <h2 style={{ margin: 0 }}>Automatic compaction</h2>
        <span className="grow" />
        <span className="small muted" data-testid="monitor-state">
          {status.data ? (status.data.is_monitoring ? 'Monitor running' : 'Monitor stopped') : ''}
          {status.data ? ` · ${status.data.sessions_count} sessions watched · ${status.data.total_compactions} compactions` : ''}
        </span>
        {status.data && (
          <button className="small" onClick={() => monitor(!status.data!.is_monitoring)} disabled={busy}>
            {status.data.is_monitoring ? 'Stop monitor' : 'Start monitor'}
          </button>
        )}
      </div>
      <p className="muted small">
        Claude sessions run from here are watched; when one reaches the threshold, it is compacted with <code>/compact</code>. These settings
        last until the program ends.
      </p>
      <div className="form-grid">
        <label className="check">
          <input type="checkbox" aria-label="Compact automatically" checked={cfg.enabled} onChange={(e) => set('enabled', e.target.checked)} /> On
        </label>
        <span />
        <label htmlFor="ac-max">Context size (tokens)</label>
        <input id="ac-max" inputMode="numeric" value={maxText} onChange={(e) => setMaxText(e.target.value)} />
        <label htmlFor="ac-threshold">Compact at (%)</label>
        <input id="ac-threshold" inputMode="decimal" value={percent} onChange={(e) => setPercent(e.target.value)} />
        <label htmlFor="ac-interval">At most every (s)</label>
        <input
          id="ac-interval"
          inputMode="numeric"
          value={intervalText}
          onChange={(e) => setIntervalText(e.target.value)}
        />
        <label htmlFor="ac-strategy">Strategy</label>
        <select
          id="ac-strategy"
          value={strategyName}
          onChange={(e) => set('compaction_strategy', e.target.value === 'Custom' ? { Custom: customText } : (e.target.value as Strategy))}
        >
          {STRATEGIES.map(([id, label]) => (
            <option key={id} value={id}>
              {label}
            </option>
          ))}
        </select>
        {strategyName === 'Custom' && (
          <>
            <label htmlFor="ac-custom">Strategy text</label>
            <textarea id="ac-custom" rows={3} value={customText} onChange={(e) => set('compaction_strategy', { Custom: e.target.value })} />
          </>
        )}
        <label htmlFor="ac-extra">Extra instructions</label>
        <textarea
          id="ac-extra"
          rows={2}
          placeholder="Added to every compaction (optional)"
          value={cfg.custom_instructions ?? ''}
          onChange={(e) => set('custom_instructions', e.target.value.trim() ? e.target.value : null)}
        />
      </div>
      <div className="row" style={{ marginTop: 10 }}>
        <button className="primary" onClick={save} disabled={busy}>
          Save
        </button>
      </div>
      {sessions.data && sessions.data.length > 0 && (
        <div className="table-wrap" style={{ marginTop: 12 }}>
          <table className="grid" data-testid="monitored-sessions">
            <thead>
              <tr>
                <th>Session</th>
                <th>Tokens</th>
                <th>Compactions</th>
                <th>Status</th>
              </tr>
            </thead>
            <tbody>
              {sessions.data.map((s) => (
                <tr key={s.session_id}>
                  <td className="mono small">{s.session_id.slice(0, 8)}</td>
                  <td>{s.current_tokens.toLocaleString()}</td>
                  <td>{s.compaction_count}</td>
                  <td className="small">{typeof s.status === 'string' ? s.status : `failed: ${s.status.CompactionFailed}`}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </section>
  );
}

const APP_EVENTS = ['OnSessionStart', 'OnSessionEnd', 'OnContextCompact', 'OnAgentSwitch', 'OnFileChange', 'OnTabSwitch'];

/** Tries a hook condition (`event == X`, `session_id == Y`) against an event of your choosing. */
export function HookConditionTester() {
  const [condition, setCondition] = useState("event == 'OnSessionEnd'");
  const [event, setEvent] = useState('OnSessionEnd');
  const [sessionId, setSessionId] = useState('');
  const [answer, setAnswer] = useState<boolean | null>(null);
  const [busy, run] = useBusy();
  const test = () =>
    run(async () => {
      setAnswer(
        await invoke<boolean>('test_hook_condition', {
          condition,
          context: { event, session_id: sessionId, project_path: '', data: null },
        }),
      );
    }, 'Testing the condition');
  return (
    <section className="card" data-testid="hook-condition-tester">
      <h2 style={{ marginTop: 0 }}>Hook chains of the app's own events</h2>
      <p className="muted small">
        A project's <code>.claude/settings.json</code> can hold hooks for {APP_EVENTS.join(', ')}. Varnel runs the chain of{' '}
        <code>OnSessionEnd</code> after each run and of <code>OnContextCompact</code> after a compaction, and shows the results beside the
        session. A hook's <code>condition</code> is tested like this:
      </p>
      <div className="form-grid">
        <label htmlFor="hc-cond">Condition</label>
        <input id="hc-cond" className="mono" value={condition} onChange={(e) => setCondition(e.target.value)} spellCheck={false} />
        <label htmlFor="hc-event">Event</label>
        <select id="hc-event" value={event} onChange={(e) => setEvent(e.target.value)}>
          {APP_EVENTS.map((e) => (
            <option key={e}>{e}</option>
          ))}
        </select>
        <label htmlFor="hc-sid">Session id</label>
        <input id="hc-sid" className="mono" value={sessionId} onChange={(e) => setSessionId(e.target.value)} spellCheck={false} />
      </div>
      <div className="row" style={{ marginTop: 10 }}>
        <button onClick={test} disabled={busy}>
          Test condition
        </button>
        {answer !== null && (
          <span className={`badge ${answer ? 'ok' : 'danger'}`} data-testid="condition-answer">
            {answer ? 'holds: the hook runs' : 'does not hold: the hook is skipped'}
          </span>
        )}
      </div>
    </section>
  );
}
