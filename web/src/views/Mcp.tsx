import { useEffect, useMemo, useState } from 'react';
import { errorText, invoke } from '../lib/ipc';
import type { Project } from '../lib/types';
import { CopyButton, Empty, ErrorNote, Modal, PageHeader, Spinner, Tabs, useBusy, useCommand, useConfirm, useToast } from '../components/ui';

// ---- records of the backend ------------------------------------------------

interface ServerStatus {
  running: boolean;
  error: string | null;
  last_checked: number | null;
}
export interface McpServer {
  name: string;
  transport: string;
  command: string | null;
  args: string[];
  env: Record<string, string>;
  url: string | null;
  headers?: Record<string, string>;
  scope: string;
  is_active: boolean;
  status: ServerStatus;
}
interface AddServerResult {
  success: boolean;
  message: string;
  server_name: string | null;
}
interface ImportResult {
  imported_count: number;
  failed_count: number;
  servers: { name: string; success: boolean; error: string | null }[];
}
interface ProjectConfig {
  mcpServers: Record<string, Record<string, unknown>>;
  [other: string]: unknown;
}

const SCOPES: [string, string][] = [
  ['local', 'Local (you, in the chosen project)'],
  ['user', 'User (you, in every project)'],
  ['project', 'Project (.mcp.json of the chosen project)'],
];

type Tab = 'servers' | 'project';

/** The project folder last opened on the Projects page (kept there), else none. */
export const LAST_PROJECT_KEY = 'varnel.project';

/**
 * The project the MCP page works for: the one last opened on the Projects page, else the most
 * recently created of the list; the user can pick another or type a folder.
 */
function useChosenProject(): [string, (p: string) => void, Project[]] {
  const projects = useCommand<Project[]>('list_projects');
  const [path, setPath] = useState<string>(() => sessionStorage.getItem(LAST_PROJECT_KEY) ?? '');
  const list = useMemo(() => projects.data ?? [], [projects.data]);
  useEffect(() => {
    if (path || list.length === 0) return;
    const newest = [...list].sort((a, b) => b.created_at - a.created_at)[0];
    setPath(newest.path);
  }, [list, path]);
  return [path, setPath, list];
}

function ProjectPicker({ path, onChange, projects }: { path: string; onChange: (p: string) => void; projects: Project[] }) {
  const [typed, setTyped] = useState(path);
  useEffect(() => setTyped(path), [path]);
  const known = projects.some((p) => p.path === path);
  return (
    <form
      className="row"
      style={{ margin: '8px 0', flexWrap: 'wrap' }}
      onSubmit={(e) => {
        e.preventDefault();
        if (typed.trim()) onChange(typed.trim());
      }}
    >
      <label htmlFor="mcp-project">Project</label>
      <select id="mcp-project" data-testid="mcp-project" value={known ? path : ''} onChange={(e) => e.target.value && onChange(e.target.value)} style={{ maxWidth: 260 }}>
        <option value="">{known || !path ? 'Choose a project…' : 'Another folder'}</option>
        {projects.map((p) => (
          <option key={p.id} value={p.path}>
            {p.path}
          </option>
        ))}
      </select>
      <input aria-label="Project folder" className="grow" value={typed} placeholder="/path/to/project" onChange={(e) => setTyped(e.target.value)} spellCheck={false} />
      <button type="submit" disabled={!typed.trim()}>
        Use
      </button>
    </form>
  );
}

/** MCP servers of Claude Code: its own entries (through `claude mcp`) and a project's `.mcp.json`. */
export function McpView() {
  const [tab, setTab] = useState<Tab>('servers');
  const [project, setProject, projects] = useChosenProject();
  return (
    <div className="page">
      <PageHeader title="MCP servers" sub="The MCP servers Claude Code starts in the chosen project, managed through its own `claude mcp` commands run there." />
      <ProjectPicker path={project} onChange={setProject} projects={projects} />
      <Tabs
        value={tab}
        onChange={setTab}
        items={[
          ['servers', 'Claude Code servers'],
          ['project', 'Project .mcp.json'],
        ]}
      />
      {tab === 'servers' ? <ServersTab key={project} project={project} /> : <ProjectTab key={project} project={project} />}
    </div>
  );
}

// ---- the CLI's servers -------------------------------------------------------

function StatusBadge({ status }: { status: ServerStatus }) {
  if (status.running) return <span className="badge ok">Connected</span>;
  if (status.error) {
    const failed = /^Failed/.test(status.error);
    return (
      <span className={`badge ${failed ? 'danger' : 'warn'}`} title={status.error} style={{ whiteSpace: 'normal' }}>
        {status.error}
      </span>
    );
  }
  return <span className="muted">—</span>;
}

interface ListAnswer {
  servers: McpServer[];
  diagnostics: string | null;
}

function ServersTab({ project }: { project: string }) {
  // Every command names the project: `claude mcp` runs in its folder (user-scope work needs none).
  const where = project ? { projectPath: project } : {};
  const answer = useCommand<ListAnswer>('mcp_list', { ...where, withDiagnostics: true });
  const list = { ...answer, data: answer.data?.servers };
  // Details (`claude mcp get`) of each listed server, for its scope; fetched one after another.
  const [details, setDetails] = useState<Record<string, McpServer | string>>({});
  const [adding, setAdding] = useState(false);
  const [importing, setImporting] = useState(false);
  const [viewing, setViewing] = useState<{ title: string; text: string; testid: string } | null>(null);
  const [busy, run] = useBusy();
  const toast = useToast();
  const confirm = useConfirm();

  useEffect(() => {
    let live = true;
    setDetails({});
    (async () => {
      for (const s of list.data ?? []) {
        let d: McpServer | string;
        try {
          d = await invoke<McpServer>('mcp_get', { name: s.name, ...where });
        } catch (e) {
          d = errorText(e);
        }
        if (!live) return;
        setDetails((all) => ({ ...all, [s.name]: d }));
      }
    })();
    return () => {
      live = false;
    };
    // The list is fetched for the chosen project, so it changes with it: details follow the list.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [list.data]);

  const test = (s: McpServer) =>
    run(async () => toast.success(await invoke<string>('mcp_test_connection', { name: s.name, ...where })), `Testing ${s.name}`);

  // The scope of the entry shown (from its details): a name defined in several scopes is removed
  // from that one only, and the next one shows after the reload.
  const remove = async (s: McpServer) => {
    const d = details[s.name];
    const scope = typeof d === 'object' ? d.scope : null;
    const ok = await confirm({
      title: 'Remove MCP server',
      body: (
        <>
          Remove <b>{s.name}</b>
          {scope ? ` (${scope} scope)` : ''} from Claude Code's configuration?
        </>
      ),
      confirm: 'Remove',
      danger: true,
    });
    if (!ok) return;
    await run(async () => {
      await invoke<string>('mcp_remove', { name: s.name, ...(scope ? { scope } : {}), ...where });
      toast.success(`Removed ${s.name}${scope ? ` from the ${scope} scope` : ''}`);
      list.reload();
    }, `Removing ${s.name}`);
  };

  const resetChoices = async () => {
    const ok = await confirm({
      title: 'Reset project choices',
      body: `Forget which servers of ${project}/.mcp.json you approved or rejected? Claude Code asks again the next time it starts there.`,
      confirm: 'Reset',
    });
    if (!ok) return;
    await run(async () => {
      await invoke<string>('mcp_reset_project_choices', { projectPath: project });
      toast.success(`Project choices of ${project} reset`);
      list.reload();
    }, 'Resetting project choices');
  };

  const exportConfig = () =>
    run(async () => {
      const text = await invoke<string>('mcp_export_config');
      setViewing({ title: 'Servers of ~/.claude.json', text, testid: 'mcp-export' });
    }, 'Exporting');

  const serve = () =>
    run(async () => toast.success(await invoke<string>('mcp_serve')), 'Starting Claude Code as an MCP server');

  const showDetails = (s: McpServer) => {
    const d = details[s.name];
    const text = typeof d === 'string' ? d : JSON.stringify(d ?? s, null, 2);
    setViewing({ title: s.name, text, testid: 'mcp-details' });
  };

  const servers = list.data ?? [];
  return (
    <>
      <div className="row" style={{ margin: '8px 0', flexWrap: 'wrap' }}>
        <button className="primary" onClick={() => setAdding(true)} data-testid="mcp-add">
          Add server
        </button>
        <button onClick={() => setImporting(true)}>Import…</button>
        <button onClick={exportConfig} disabled={busy}>
          Export
        </button>
        <button onClick={resetChoices} disabled={busy || !project}>
          Reset project choices
        </button>
        <button onClick={serve} disabled={busy} title="Starts `claude mcp serve` in the background; it ends when Varnel ends">
          Serve Claude Code
        </button>
        <span className="grow" />
        {(busy || list.loading) && <Spinner />}
        <button onClick={list.reload} disabled={list.loading}>
          Reload
        </button>
      </div>
      <ErrorNote error={list.error} what="Listing MCP servers" />
      {answer.data?.diagnostics && (
        <div className="note note-warn" data-testid="mcp-diagnostics" style={{ whiteSpace: 'pre-wrap' }}>
          <b>Claude Code warns about this configuration:</b>
          {'\n'}
          {answer.data.diagnostics}
        </div>
      )}
      {list.loading && !list.data && <Spinner label="Asking Claude Code for its MCP servers (each is health-checked)…" />}
      {list.data && servers.length === 0 && <Empty>No MCP servers yet. Add one, or import those of Claude's configuration.</Empty>}
      {servers.length > 0 && (
        <div className="table-wrap">
          <table className="grid" data-testid="mcp-list">
            <thead>
              <tr>
                <th>Name</th>
                <th>Scope</th>
                <th>Type</th>
                <th>Command or URL</th>
                <th>Status</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {servers.map((s) => {
                const d = details[s.name];
                return (
                  <tr key={s.name} data-server={s.name}>
                    <td>
                      <b>{s.name}</b>
                    </td>
                    <td data-testid="mcp-scope">{d === undefined ? <span className="muted">…</span> : typeof d === 'string' ? <span className="muted">?</span> : d.scope}</td>
                    <td>{typeof d === 'object' ? d.transport : s.transport}</td>
                    <td className="mono small" style={{ wordBreak: 'break-all' }}>
                      {s.url ?? s.command ?? '—'}
                    </td>
                    <td>
                      <StatusBadge status={s.status} />
                    </td>
                    <td>
                      <div className="row end" style={{ flexWrap: 'nowrap' }}>
                        <button className="small" onClick={() => test(s)} disabled={busy}>
                          Test
                        </button>
                        <button className="small" onClick={() => showDetails(s)}>
                          Details
                        </button>
                        <button className="small danger" onClick={() => remove(s)} disabled={busy}>
                          Remove
                        </button>
                      </div>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
      {adding && (
        <AddServerDialog
          project={project}
          onClose={() => setAdding(false)}
          onAdded={(msg) => {
            setAdding(false);
            toast.success(msg);
            list.reload();
          }}
        />
      )}
      {importing && (
        <ImportDialog
          project={project}
          onClose={() => {
            setImporting(false);
            list.reload();
          }}
        />
      )}
      {viewing && (
        <Modal title={viewing.title} onClose={() => setViewing(null)} wide>
          <pre className="mono small" data-testid={viewing.testid} style={{ maxHeight: 360, overflow: 'auto', whiteSpace: 'pre-wrap' }}>
            {viewing.text}
          </pre>
          <div className="modal-actions">
            <CopyButton text={viewing.text} />
            <button onClick={() => setViewing(null)}>Close</button>
          </div>
        </Modal>
      )}
    </>
  );
}

/** "KEY=value" (or "Name: value") lines into an object; blank lines are skipped. */
function pairs(text: string, sep: '=' | ':'): [Record<string, string>, string | null] {
  const out: Record<string, string> = {};
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (!line) continue;
    const at = line.indexOf(sep);
    if (at <= 0) return [out, `"${line}" is not in the form ${sep === '=' ? 'KEY=value' : 'Name: value'}`];
    out[line.slice(0, at).trim()] = sep === '=' ? line.slice(at + 1) : line.slice(at + 1).trim();
  }
  return [out, null];
}

type Kind = 'stdio' | 'sse' | 'http' | 'json';

function AddServerDialog({ project, onClose, onAdded }: { project: string; onClose: () => void; onAdded: (message: string) => void }) {
  const [kind, setKind] = useState<Kind>('stdio');
  const [name, setName] = useState('');
  const [scope, setScope] = useState('local');
  const [command, setCommand] = useState('');
  const [args, setArgs] = useState('');
  const [env, setEnv] = useState('');
  const [url, setUrl] = useState('');
  const [headers, setHeaders] = useState('');
  const [json, setJson] = useState('{\n  "type": "stdio",\n  "command": "",\n  "args": []\n}');
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, run] = useBusy();
  const where = scope === 'user' ? {} : { projectPath: project };

  const [envMap, envError] = pairs(env, '=');
  const [headerMap, headerError] = pairs(headers, ':');
  let jsonError: string | null = null;
  if (kind === 'json') {
    try {
      JSON.parse(json);
    } catch (e) {
      jsonError = errorText(e);
    }
  }
  const problem =
    scope !== 'user' && !project
      ? 'Choose a project above for local and project scope.'
      : !name.trim()
      ? 'A name is needed.'
      : kind === 'stdio'
        ? (!command.trim() ? 'A command is needed.' : envError)
        : kind === 'json'
          ? jsonError
          : !url.trim()
            ? 'A URL is needed.'
            : headerError;

  const add = () =>
    run(async () => {
      setFailure(null);
      let result: AddServerResult;
      if (kind === 'json') {
        result = await invoke<AddServerResult>('mcp_add_json', { name: name.trim(), jsonConfig: json, scope, ...where });
      } else {
        result = await invoke<AddServerResult>('mcp_add', {
          name: name.trim(),
          transport: kind,
          command: kind === 'stdio' ? command.trim() : null,
          args: kind === 'stdio' ? args.split('\n').filter((a) => a.trim() !== '') : [],
          env: kind === 'stdio' ? envMap : {},
          url: kind === 'stdio' ? null : url.trim(),
          headers: kind === 'stdio' ? {} : headerMap,
          scope,
          ...where,
        });
      }
      if (result.success) onAdded(result.message);
      else setFailure(result.message);
    }, 'Adding the server');

  return (
    <Modal title="Add MCP server" onClose={onClose} wide>
      <form
        className="form-grid"
        onSubmit={(e) => {
          e.preventDefault();
          if (!problem) add();
        }}
      >
        <label htmlFor="mcp-name">Name</label>
        <input id="mcp-name" value={name} onChange={(e) => setName(e.target.value)} autoFocus spellCheck={false} />
        <label htmlFor="mcp-scope">Scope</label>
        <select id="mcp-scope" value={scope} onChange={(e) => setScope(e.target.value)}>
          {SCOPES.map(([id, label]) => (
            <option key={id} value={id}>
              {label}
            </option>
          ))}
        </select>
        <label htmlFor="mcp-kind">Type</label>
        <select id="mcp-kind" value={kind} onChange={(e) => setKind(e.target.value as Kind)}>
          <option value="stdio">Program (stdio)</option>
          <option value="sse">Remote, SSE</option>
          <option value="http">Remote, HTTP</option>
          <option value="json">JSON configuration</option>
        </select>
        {kind === 'stdio' && (
          <>
            <label htmlFor="mcp-command">Command</label>
            <input id="mcp-command" value={command} placeholder="npx" onChange={(e) => setCommand(e.target.value)} spellCheck={false} />
            <label htmlFor="mcp-args">Arguments</label>
            <textarea id="mcp-args" rows={3} value={args} placeholder="one per line" onChange={(e) => setArgs(e.target.value)} />
            <label htmlFor="mcp-env">Environment</label>
            <textarea id="mcp-env" rows={3} value={env} placeholder="KEY=value, one per line" onChange={(e) => setEnv(e.target.value)} />
          </>
        )}
        {(kind === 'sse' || kind === 'http') && (
          <>
            <label htmlFor="mcp-url">URL</label>
            <input id="mcp-url" value={url} placeholder="https://…" onChange={(e) => setUrl(e.target.value)} spellCheck={false} />
            <label htmlFor="mcp-headers">Headers</label>
            <textarea id="mcp-headers" rows={3} value={headers} placeholder="Name: value, one per line" onChange={(e) => setHeaders(e.target.value)} />
          </>
        )}
        {kind === 'json' && (
          <>
            <label htmlFor="mcp-json">Configuration</label>
            <textarea id="mcp-json" rows={8} value={json} onChange={(e) => setJson(e.target.value)} spellCheck={false} />
          </>
        )}
        {name && problem && <div className="span note note-muted">{problem}</div>}
        {failure && (
          <div className="span note note-error" role="alert" data-testid="mcp-add-failure">
            {failure}
          </div>
        )}
        <div className="span modal-actions">
          <button type="button" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="primary" disabled={!!problem || busy} data-testid="mcp-add-submit">
            {busy ? 'Adding…' : 'Add'}
          </button>
        </div>
      </form>
    </Modal>
  );
}

function ImportDialog({ project, onClose }: { project: string; onClose: () => void }) {
  const [scope, setScope] = useState('local');
  const [result, setResult] = useState<ImportResult | null>(null);
  const [busy, run] = useBusy();
  const where = scope === 'user' ? {} : { projectPath: project };
  const doImport = () =>
    run(async () => setResult(await invoke<ImportResult>('mcp_add_from_claude_desktop', { scope, ...where })), 'Importing');
  return (
    <Modal title="Import MCP servers" onClose={onClose}>
      <p className="small">
        Adds every server of the <span className="mono">mcpServers</span> of Claude's configuration (
        <span className="mono">~/.claude/settings.json</span>, else <span className="mono">~/.claude.json</span>) as a program server.
      </p>
      <div className="form-grid">
        <label htmlFor="mcp-import-scope">Scope</label>
        <select id="mcp-import-scope" value={scope} onChange={(e) => setScope(e.target.value)}>
          {SCOPES.map(([id, label]) => (
            <option key={id} value={id}>
              {label}
            </option>
          ))}
        </select>
      </div>
      {result && (
        <div data-testid="mcp-import-result" style={{ marginTop: 10 }}>
          <p>
            {result.imported_count} imported, {result.failed_count} failed.
          </p>
          <ul className="small">
            {result.servers.map((s) => (
              <li key={s.name}>
                <b>{s.name}</b>: {s.success ? 'imported' : s.error}
              </li>
            ))}
          </ul>
        </div>
      )}
      <div className="modal-actions">
        <button onClick={onClose}>{result ? 'Done' : 'Cancel'}</button>
        {!result && (
          <button className="primary" onClick={doImport} disabled={busy || (scope !== 'user' && !project)} data-testid="mcp-import-run">
            {busy ? 'Importing…' : 'Import'}
          </button>
        )}
      </div>
    </Modal>
  );
}

// ---- a project's .mcp.json ----------------------------------------------------

function ProjectTab({ project }: { project: string }) {
  const [loaded, setLoaded] = useState<{ path: string; config: ProjectConfig } | null>(null);
  const [text, setText] = useState('');
  const [busy, run] = useBusy();
  const toast = useToast();

  const load = (p: string) =>
    run(async () => {
      const config = await invoke<ProjectConfig>('mcp_read_project_config', { projectPath: p });
      setLoaded({ path: p, config });
      setText(JSON.stringify(config, null, 2));
    }, 'Reading .mcp.json');
  useEffect(() => {
    if (project) void load(project);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [project]);

  let parsed: ProjectConfig | null = null;
  let parseError: string | null = null;
  try {
    const v = JSON.parse(text);
    if (!v || typeof v !== 'object' || Array.isArray(v) || typeof v.mcpServers !== 'object' || v.mcpServers === null || Array.isArray(v.mcpServers))
      parseError = 'The file needs an object "mcpServers".';
    else parsed = v as ProjectConfig;
  } catch (e) {
    parseError = errorText(e);
  }

  const save = () =>
    run(async () => {
      if (!loaded || !parsed) return;
      toast.success(await invoke<string>('mcp_save_project_config', { projectPath: loaded.path, config: parsed }));
      await load(loaded.path);
    }, 'Saving .mcp.json');

  return (
    <>
      {!loaded && <Empty>Choose a project above to see and edit its .mcp.json (a missing file starts empty).</Empty>}
      {loaded && (
        <section className="card">
          <div className="row">
            <span className="mono small grow">{loaded.path}/.mcp.json</span>
            {busy && <Spinner />}
          </div>
          <ProjectServers config={loaded.config} />
          <textarea
            aria-label=".mcp.json"
            data-testid="mcp-json-editor"
            style={{ marginTop: 8, minHeight: 220 }}
            spellCheck={false}
            value={text}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 's') {
                e.preventDefault();
                if (parsed) save();
              }
            }}
          />
          {parseError && <div className="note note-error small">{parseError}</div>}
          <div className="row end" style={{ marginTop: 8 }}>
            <button onClick={() => setText(JSON.stringify(loaded.config, null, 2))} disabled={busy}>
              Revert
            </button>
            <button className="primary" onClick={save} disabled={busy || !parsed} data-testid="mcp-json-save">
              Save
            </button>
          </div>
        </section>
      )}
    </>
  );
}

function ProjectServers({ config }: { config: ProjectConfig }) {
  const entries = Object.entries(config.mcpServers ?? {});
  if (entries.length === 0) return <p className="muted small">No servers in this file yet.</p>;
  return (
    <div className="table-wrap" style={{ marginTop: 8 }}>
      <table className="grid" data-testid="mcp-project-servers">
        <thead>
          <tr>
            <th>Name</th>
            <th>Type</th>
            <th>Command or URL</th>
          </tr>
        </thead>
        <tbody>
          {entries.map(([name, s]) => {
            const cmd = typeof s.command === 'string' ? [s.command, ...(Array.isArray(s.args) ? s.args : [])].join(' ') : null;
            return (
              <tr key={name}>
                <td>
                  <b>{name}</b>
                </td>
                <td>{typeof s.type === 'string' ? s.type : 'stdio'}</td>
                <td className="mono small" style={{ wordBreak: 'break-all' }}>
                  {cmd ?? (typeof s.url === 'string' ? s.url : '—')}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}
