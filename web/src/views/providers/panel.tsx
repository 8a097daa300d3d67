import { useState, type ReactNode } from 'react';
import { errorText, invoke } from '../../lib/ipc';
import { maskSecret } from '../../lib/format';
import { SETTINGS_CHANGED, tellSessionWindows } from '../../lib/relay';
import { Empty, ErrorNote, Modal, Spinner, useBusy, useCommand, useConfirm, useToast } from '../../components/ui';
import type { CommandName } from '../../lib/commands';

/** What the list shows of a provider, and what the save-first check compares. */
export interface ProviderSummary {
  baseUrl: string | null;
  key: string | null;
  model: string | null;
  description?: string | null;
}

export interface CurrentRow {
  label: string;
  value: string | null;
  secret?: boolean;
  empty?: string;
}

/** The active configuration as the panel shows it. */
export interface CurrentSummary {
  rows: CurrentRow[];
  key: string | null;
  baseUrl: string | null;
  /** The CLI's files as they stand, secrets masked unless the user asks to see them. */
  files?: { name: string; testId: string; text: (showSecrets: boolean) => string }[];
}

export interface EditorProps<R> {
  initial: R;
  isNew: boolean;
  existingIds: string[];
  /** The engine's commands that store a new and a changed provider. */
  commands: { add: CommandName; update: CommandName };
  onClose: () => void;
  onSaved: (saved?: R) => void;
}

/** One engine's provider list: its commands, records and form; the panel does the rest the same way for all. */
export interface EngineAdapter<R extends { id: string; name: string }, C> {
  engine: 'Claude' | 'Codex' | 'Gemini';
  intro: ReactNode;
  /** What "Clear current" does to the engine's files. */
  clearWhat: ReactNode;
  cmd: { list: CommandName; current: CommandName; add: CommandName; update: CommandName; remove: CommandName; switch: CommandName; clear: CommandName };
  summarize: (p: R) => ProviderSummary;
  current: (c: C) => CurrentSummary;
  currentId: (list: R[], c: C | undefined) => string | undefined;
  /** A provider holding the current configuration, to keep it before a switch or clear replaces it. */
  fromCurrent: (c: C, id: string, name: string) => R;
  blank: () => R;
  /** Reads the stored entry before editing (falls back to the listed one). */
  load?: (p: R) => Promise<R>;
  Editor: (props: EditorProps<R>) => ReactNode;
  /** Further controls of the current-settings card (Codex: putting one key into auth.json). */
  CurrentExtra?: (props: { onChanged: () => void }) => ReactNode;
  /** Claude's check sends no request; Codex and Gemini send one. */
  test: { kind: 'address'; run: (p: R) => Promise<string> } | { kind: 'http'; command: CommandName; placeholder: string };
}

const norm = (u: string | null | undefined) => (u ?? '').trim().replace(/\/+$/, '');

/** Whether a saved base URL stands for the current one (equal, or one extends the other). */
export function sameBaseUrl(saved: string | null | undefined, current: string | null | undefined): boolean {
  const a = norm(saved);
  const b = norm(current);
  if (!a || !b) return a === b;
  return a === b || b.startsWith(a) || a.startsWith(b);
}

/** "2026-12-17 23:50" in local time. */
function stamp(d = new Date()): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

/** The current values that a switch to `target` (or a clear) would replace and no saved provider keeps. */
function unsavedValues<R extends { id: string; name: string }>(
  adapter: EngineAdapter<R, unknown>,
  list: R[],
  cur: CurrentSummary,
  target?: ProviderSummary,
): string[] {
  const lost: string[] = [];
  const saved = list.map(adapter.summarize);
  if (cur.key && target?.key !== cur.key && !saved.some((s) => s.key === cur.key)) lost.push('an API key');
  if (cur.baseUrl && !(target && sameBaseUrl(target.baseUrl, cur.baseUrl)) && !saved.some((s) => sameBaseUrl(s.baseUrl, cur.baseUrl)))
    lost.push(`the base URL ${cur.baseUrl}`);
  return lost;
}

interface Pending<R> {
  kind: 'switch' | 'clear';
  target?: R;
  lost: string[];
}

export function ProviderPanel<R extends { id: string; name: string }, C>({ adapter }: { adapter: EngineAdapter<R, C> }) {
  const list = useCommand<R[]>(adapter.cmd.list);
  const current = useCommand<C>(adapter.cmd.current);
  const [editing, setEditing] = useState<{ cfg: R; isNew: boolean; inUse?: boolean } | null>(null);
  const [pending, setPending] = useState<Pending<R> | null>(null);
  const [testing, setTesting] = useState<R | null>(null);
  const [showSecrets, setShowSecrets] = useState(false);
  const [busy, run] = useBusy();
  const toast = useToast();
  const confirm = useConfirm();
  const { Editor, CurrentExtra } = adapter;

  const refresh = () => {
    list.reload();
    current.reload();
  };

  const providers = list.data ?? [];
  const cur = current.data;
  const curSummary = cur !== undefined ? adapter.current(cur) : undefined;
  const currentId = adapter.currentId(providers, cur);

  const doSwitch = async (p: R) => {
    await invoke<string>(adapter.cmd.switch, { config: p });
    toast.success(`Switched ${adapter.engine} to ${p.name}`);
    void tellSessionWindows(SETTINGS_CHANGED, { what: `${adapter.engine} provider ${p.name}` });
  };
  const doClear = async () => {
    await invoke<string>(adapter.cmd.clear);
    toast.success(`${adapter.engine} provider settings cleared`);
    void tellSessionWindows(SETTINGS_CHANGED, { what: `${adapter.engine} provider cleared` });
  };

  /** Keeps the current configuration as a new provider; the one click the save-first offer takes. */
  const saveCurrent = async () => {
    if (cur === undefined) return;
    const when = stamp();
    const id = `saved-${Date.now()}`;
    const record = adapter.fromCurrent(cur, id, `Saved ${adapter.engine} settings ${when}`);
    await invoke<string>(adapter.cmd.add, { config: record });
    toast.success(`Current ${adapter.engine} settings kept as “${record.name}”`);
  };

  const switchTo = (p: R) => {
    const lost = curSummary ? unsavedValues(adapter as EngineAdapter<R, unknown>, providers, curSummary, adapter.summarize(p)) : [];
    if (lost.length > 0) {
      setPending({ kind: 'switch', target: p, lost });
      return;
    }
    void run(async () => {
      await doSwitch(p);
      refresh();
    }, `Switching to ${p.name}`);
  };

  const clear = () => {
    const lost = curSummary ? unsavedValues(adapter as EngineAdapter<R, unknown>, providers, curSummary) : [];
    setPending({ kind: 'clear', lost });
  };

  const finishPending = (save: boolean) => {
    const p = pending;
    setPending(null);
    if (!p) return;
    void run(async () => {
      if (save) await saveCurrent();
      if (p.kind === 'switch' && p.target) await doSwitch(p.target);
      else await doClear();
    }, p.kind === 'switch' ? `Switching to ${p.target?.name}` : `Clearing the ${adapter.engine} provider`).finally(refresh);
  };

  const remove = async (p: R) => {
    const s = adapter.summarize(p);
    const ok = await confirm({
      title: 'Delete provider',
      body: (
        <>
          Delete <b>{p.name}</b>
          {s.baseUrl ? ` (${s.baseUrl})` : ''} from the {adapter.engine} provider list? The current {adapter.engine} settings are not changed.
        </>
      ),
      confirm: 'Delete',
      danger: true,
    });
    if (!ok) return;
    await run(async () => {
      await invoke<string>(adapter.cmd.remove, { id: p.id });
      toast.success(`Provider ${p.name} deleted`);
      refresh();
    }, `Deleting ${p.name}`);
  };

  const test = (p: R) => {
    const t = adapter.test;
    if (t.kind === 'http') {
      setTesting(p);
      return;
    }
    void run(async () => toast.info(await t.run(p)), `Checking ${p.name}`);
  };

  const edit = (p: R) =>
    run(async () => {
      let cfg = p;
      try {
        if (adapter.load) cfg = await adapter.load(p);
      } catch (e) {
        list.reload();
        throw e;
      }
      setEditing({ cfg: { ...adapter.blank(), ...cfg }, isNew: false, inUse: p.id === currentId });
    }, `Reading ${p.name}`);

  return (
    <div className="stack" data-engine={adapter.engine.toLowerCase()}>
      <div className="row">
        <div className="muted grow">{adapter.intro}</div>
        {busy && <Spinner />}
        <button onClick={refresh} title="Reload (R)">
          Reload
        </button>
        <button onClick={clear} disabled={busy || cur === undefined}>
          Clear current
        </button>
        <button className="primary" onClick={() => setEditing({ cfg: adapter.blank(), isNew: true })}>
          Add provider
        </button>
      </div>

      <section className="card" aria-label={`Current ${adapter.engine} provider`}>
        <div className="row">
          <h2 className="grow">Current settings</h2>
          <label className="check small">
            <input type="checkbox" checked={showSecrets} onChange={(e) => setShowSecrets(e.target.checked)} />
            Show secrets
          </label>
        </div>
        <ErrorNote error={current.error} what={`Reading the current ${adapter.engine} provider`} />
        {curSummary ? (
          <>
            <div className="form-grid small" data-testid="current-provider">
              {curSummary.rows.map((r) => (
                <CurrentValue key={r.label} row={r} show={showSecrets} />
              ))}
            </div>
            {curSummary.files?.map((f) => (
              <details key={f.name} className="cli-file">
                <summary>{f.name}</summary>
                <pre className="mono small" data-testid={f.testId}>
                  {f.text(showSecrets) || '(no file)'}
                </pre>
              </details>
            ))}
          </>
        ) : (
          !current.error && <Spinner label="Loading…" />
        )}
        {CurrentExtra && <CurrentExtra onChanged={refresh} />}
      </section>

      <section className="card tight" aria-label={`${adapter.engine} provider list`}>
        <ErrorNote error={list.error} what={`Reading ${adapter.engine} providers`} />
        {list.loading && !list.data && (
          <div style={{ padding: 12 }}>
            <Spinner label="Loading providers…" />
          </div>
        )}
        {list.data && providers.length === 0 && <Empty>No {adapter.engine} providers yet. Add one to switch {adapter.engine} between endpoints.</Empty>}
        {providers.length > 0 && (
          <table className="grid" data-testid="provider-list">
            <thead>
              <tr>
                <th>Name</th>
                <th>Base URL</th>
                <th>Model</th>
                <th>Credentials</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {providers.map((p) => {
                const s = adapter.summarize(p);
                const active = p.id === currentId;
                return (
                  <tr key={p.id} data-provider-id={p.id} className={active ? 'selected' : ''}>
                    <td>
                      <div className="row">
                        <b>{p.name}</b>
                        {active && <span className="badge ok">current</span>}
                      </div>
                      {s.description && <div className="muted small">{s.description}</div>}
                    </td>
                    <td className="mono" style={{ overflowWrap: 'anywhere' }}>
                      {s.baseUrl ?? '— (official)'}
                    </td>
                    <td className="mono">{s.model ?? '—'}</td>
                    <td className="mono small">{s.key ? `key ${maskSecret(s.key)}` : '—'}</td>
                    <td>
                      <div className="row end">
                        <button
                          className="small primary"
                          disabled={busy}
                          onClick={() => switchTo(p)}
                          title={active ? 'Write this provider into the settings again' : undefined}
                        >
                          Use
                        </button>
                        <button
                          className="small"
                          onClick={() => test(p)}
                          disabled={busy}
                          title={adapter.test.kind === 'address' ? 'Shows the address Claude Code would call; sends no request' : 'Sends one request to the provider'}
                        >
                          {adapter.test.kind === 'address' ? 'Check address' : 'Test connection'}
                        </button>
                        <button className="small" onClick={() => edit(p)} disabled={busy}>
                          Edit
                        </button>
                        <button className="small danger" onClick={() => remove(p)} disabled={busy}>
                          Delete
                        </button>
                      </div>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        )}
      </section>

      {editing && (
        <Editor
          initial={editing.cfg}
          isNew={editing.isNew}
          existingIds={providers.map((p) => p.id)}
          commands={{ add: adapter.cmd.add, update: adapter.cmd.update }}
          onClose={() => setEditing(null)}
          onSaved={(saved) => {
            const inUse = editing.inUse;
            setEditing(null);
            // The provider in use is written again, so that the edit takes effect now.
            if (inUse && saved)
              void run(async () => {
                await doSwitch(saved);
                refresh();
              }, `Applying ${saved.name}`);
            else refresh();
          }}
        />
      )}
      {pending && (
        <Modal title={pending.kind === 'switch' ? `Switch to ${pending.target?.name}` : `Clear the current ${adapter.engine} provider`} onClose={() => setPending(null)}>
          <div className="modal-body stack">
            {pending.kind === 'clear' && <div>{adapter.clearWhat}</div>}
            {pending.lost.length > 0 && (
              <div className="note note-warn" data-testid="unsaved-warning">
                The current {adapter.engine} settings hold {pending.lost.join(' and ')} that no saved provider keeps.{' '}
                {pending.kind === 'switch' ? 'Switching' : 'Clearing'} replaces {pending.lost.length > 1 ? 'them' : 'it'}. Save
                {pending.lost.length > 1 ? ' them' : ' it'} as a provider first to be able to switch back.
              </div>
            )}
          </div>
          <div className="modal-actions">
            <button onClick={() => setPending(null)}>Cancel</button>
            {pending.lost.length > 0 ? (
              <>
                <button className="danger" onClick={() => finishPending(false)}>
                  {pending.kind === 'switch' ? 'Switch without saving' : 'Clear without saving'}
                </button>
                <button className="primary" autoFocus onClick={() => finishPending(true)}>
                  {pending.kind === 'switch' ? 'Save as provider, then switch' : 'Save as provider, then clear'}
                </button>
              </>
            ) : (
              <button className="danger" autoFocus onClick={() => finishPending(false)}>
                {pending.kind === 'switch' ? 'Switch' : 'Clear'}
              </button>
            )}
          </div>
        </Modal>
      )}
      {testing && adapter.test.kind === 'http' && (
        <ConnectionTestDialog
          provider={testing}
          summary={adapter.summarize(testing)}
          command={adapter.test.command}
          placeholder={adapter.test.placeholder}
          onClose={() => setTesting(null)}
        />
      )}
    </div>
  );
}

function CurrentValue({ row, show }: { row: CurrentRow; show: boolean }) {
  const text = row.value === null || row.value === undefined ? (row.empty ?? '—') : row.secret && !show ? maskSecret(row.value) : row.value;
  return (
    <>
      <label>{row.label}</label>
      <span className="mono">{text}</span>
    </>
  );
}

/** The fields every engine's provider record has; the editor frame edits them the same way. */
interface EditableProvider {
  id: string;
  name: string;
  description: string | null;
  websiteUrl?: string | null;
}

/**
 * The dialog each engine's provider form sits in: id (fixed once saved, unique), name, description and,
 * where the record has one, website; the engine's own fields, drawn by `children` with the input type
 * that "Show secrets" asks for; saving through the engine's add or update command. `build` turns the
 * edited record into the one to store.
 */
export function ProviderEditorFrame<R extends EditableProvider>({
  editor: { initial, isNew, existingIds, commands, onClose, onSaved },
  cfg,
  setCfg,
  what,
  idPrefix,
  website = false,
  ready = true,
  build,
  besideSecrets,
  children,
}: {
  editor: EditorProps<R>;
  cfg: R;
  setCfg: (update: (c: R) => R) => void;
  /** "provider", "Codex provider": the dialog's title and the busy note say it. */
  what: string;
  idPrefix: string;
  website?: boolean;
  /** Whether the engine's own fields are complete. */
  ready?: boolean;
  build: (cfg: R) => R;
  /** Shown in the row of the "Show secrets" switch, before it. */
  besideSecrets?: ReactNode;
  children: (secretType: 'text' | 'password') => ReactNode;
}) {
  const [showSecrets, setShowSecrets] = useState(false);
  const [busy, run] = useBusy();
  const toast = useToast();
  const set = (k: keyof EditableProvider, v: string) => setCfg((c) => ({ ...c, [k]: v }) as R);
  const idClash = isNew && existingIds.includes(cfg.id.trim());
  const valid = !!cfg.id.trim() && !!cfg.name.trim() && !idClash && ready;

  const save = () =>
    run(async () => {
      const config: R = { ...build(cfg), id: cfg.id.trim(), name: cfg.name.trim() };
      await invoke<string>(isNew ? commands.add : commands.update, { config });
      toast.success(isNew ? `Provider ${config.name} added` : `Provider ${config.name} saved`);
      onSaved(config);
    }, isNew ? `Adding ${what}` : `Saving ${what}`);

  const secrets = (
    <label className="check">
      <input type="checkbox" checked={showSecrets} onChange={(e) => setShowSecrets(e.target.checked)} />
      Show secrets
    </label>
  );
  const field = (k: 'id' | 'name' | 'description' | 'websiteUrl') => `${idPrefix}-${{ id: 'id', name: 'name', description: 'desc', websiteUrl: 'site' }[k]}`;
  return (
    <Modal title={isNew ? `Add ${what}` : `Edit ${initial.name}`} onClose={onClose} wide>
      <form
        className="form-grid"
        onSubmit={(e) => {
          e.preventDefault();
          if (valid) save();
        }}
      >
        <label htmlFor={field('id')}>Id</label>
        <input id={field('id')} value={cfg.id} disabled={!isNew} onChange={(e) => set('id', e.target.value)} autoFocus={isNew} />
        {idClash && <div className="span note note-error">A provider with this id exists already.</div>}
        <label htmlFor={field('name')}>Name</label>
        <input id={field('name')} value={cfg.name} onChange={(e) => set('name', e.target.value)} autoFocus={!isNew} />
        <label htmlFor={field('description')}>Description</label>
        <input id={field('description')} value={cfg.description ?? ''} onChange={(e) => set('description', e.target.value)} />
        {website && (
          <>
            <label htmlFor={field('websiteUrl')}>Website</label>
            <input id={field('websiteUrl')} value={cfg.websiteUrl ?? ''} placeholder="https://…" onChange={(e) => set('websiteUrl', e.target.value)} />
          </>
        )}
        {children(showSecrets ? 'text' : 'password')}
        <span />
        {besideSecrets ? (
          <div className="row">
            {besideSecrets}
            {secrets}
          </div>
        ) : (
          secrets
        )}
        <div className="span modal-actions">
          <button type="button" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="primary" disabled={!valid || busy}>
            {busy ? 'Saving…' : 'Save'}
          </button>
        </div>
      </form>
    </Modal>
  );
}

/** What a connection-test answer means for the user; 401 proves the address but not the key. */
export function connectionVerdict(text: string): { tone: 'ok' | 'warn'; line: string } {
  const m = /(\d{3}) ([^)]*)\)?\s*$/.exec(text.trim());
  if (!m) return { tone: 'warn', line: text };
  const status = Number(m[1]);
  const what = `${m[1]} ${m[2]}`;
  if (status >= 200 && status <= 299) return { tone: 'ok', line: `Connection works: the endpoint answered ${what}.` };
  if (status === 401) return { tone: 'warn', line: `Reachable, but the key was refused (${what}).` };
  // The Gemini API refuses an unknown key with 400 and the reason API_KEY_INVALID.
  if (status === 400 && text.includes('API_KEY_INVALID')) return { tone: 'warn', line: `Reachable, but the key was refused (${what}, API_KEY_INVALID).` };
  return { tone: 'warn', line: `The endpoint answered ${what}: the server is reachable, but this may not be the API's address.` };
}

function ConnectionTestDialog<R extends { id: string; name: string }>({
  provider,
  summary,
  command,
  placeholder,
  onClose,
}: {
  provider: R;
  summary: ProviderSummary;
  command: CommandName;
  placeholder: string;
  onClose: () => void;
}) {
  const [baseUrl, setBaseUrl] = useState(summary.baseUrl ?? '');
  const [apiKey, setApiKey] = useState(summary.key ?? '');
  const [show, setShow] = useState(false);
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<{ tone: 'ok' | 'warn' | 'error'; line: string; raw: string } | null>(null);

  const start = async () => {
    setRunning(true);
    setResult(null);
    try {
      const text = await invoke<string>(command, { baseUrl: baseUrl.trim(), apiKey: apiKey.length > 0 ? apiKey : null });
      setResult({ ...connectionVerdict(String(text)), raw: String(text) });
    } catch (e) {
      setResult({ tone: 'error', line: `No answer: ${errorText(e)}`, raw: errorText(e) });
    } finally {
      setRunning(false);
    }
  };

  return (
    <Modal title={`Test connection: ${provider.name}`} onClose={onClose} wide>
      <form
        className="form-grid"
        onSubmit={(e) => {
          e.preventDefault();
          if (baseUrl.trim() && !running) void start();
        }}
      >
        <label htmlFor="ct-url">Base URL</label>
        <input id="ct-url" value={baseUrl} placeholder={placeholder} onChange={(e) => setBaseUrl(e.target.value)} autoFocus />
        <label htmlFor="ct-key">API key</label>
        <input id="ct-key" type={show ? 'text' : 'password'} autoComplete="off" value={apiKey} onChange={(e) => setApiKey(e.target.value)} />
        <span />
        <label className="check">
          <input type="checkbox" checked={show} onChange={(e) => setShow(e.target.checked)} />
          Show secrets
        </label>
        <div className="span muted small">One GET request to the models address under this base URL, with the key only if one is given, and at most 10 seconds of waiting.</div>
        {result && (
          <div className={`span note note-${result.tone}`} role="status" data-testid="connection-result">
            <div>{result.line}</div>
            <div className="muted small">{result.raw}</div>
          </div>
        )}
        <div className="span modal-actions">
          <button type="button" onClick={onClose}>
            Done
          </button>
          <button type="submit" className="primary" disabled={!baseUrl.trim() || running}>
            {running ? 'Testing…' : 'Run test'}
          </button>
        </div>
      </form>
    </Modal>
  );
}
