import { useState } from 'react';
import { invoke } from '../lib/ipc';
import type { Project } from '../lib/types';
import { Empty, ErrorNote, Modal, PageHeader, Spinner, Tabs, useBusy, useCommand, useToast } from '../components/ui';
import type { CommandName } from '../lib/commands';

type ExtensionFile = { name: string; path: string; scope: string; description: string | null; content: string };
type PluginInfo = {
  name: string;
  description: string | null;
  version: string;
  author: string | null;
  marketplace: string | null;
  path: string;
  enabled: boolean;
  components: { commands: number; agents: number; skills: number; hooks: number; mcpServers: number };
};

type Tab = 'agents' | 'skills' | 'plugins';
const TABS: [Tab, string][] = [
  ['agents', 'Subagents'],
  ['skills', 'Skills'],
  ['plugins', 'Plugins'],
];
const KIND = {
  agents: { list: 'list_subagents', read: 'read_subagent', create: 'create_subagent', open: 'open_agents_directory', one: 'subagent' },
  skills: { list: 'list_agent_skills', read: 'read_skill', create: 'create_skill', open: 'open_skills_directory', one: 'skill' },
  plugins: { list: 'list_plugins', read: '', create: '', open: 'open_plugins_directory', one: 'plugin' },
} as const;

const NAME_RULE = /^[\p{L}\p{N}_-]+$/u;

/** Subagents, skills and plugins of the user's `.claude` folder and of a chosen project. */
export function ExtensionsView() {
  const [tab, setTab] = useState<Tab>('agents');
  const [project, setProject] = useState('');
  const projects = useCommand<Project[]>('list_projects');
  const args = project ? { projectPath: project } : {};
  const kind = KIND[tab];
  const [tick, setTick] = useState(0);
  const [viewing, setViewing] = useState<{ title: string; text: string } | null>(null);
  const [creating, setCreating] = useState(false);
  const [busy, run] = useBusy();
  const toast = useToast();

  const openFolder = (scope: 'user' | 'project') =>
    run(async () => {
      const dir = await invoke<string>(kind.open, scope === 'project' ? { projectPath: project } : {});
      toast.info(`Folder: ${dir}`);
      await invoke('open_directory_in_explorer', { directoryPath: dir });
    }, 'Opening the folder');

  const view = (f: ExtensionFile) =>
    run(async () => {
      // Plugins have no read command (''), and no file to view.
      const text = await invoke<string>(kind.read as CommandName, { filePath: f.path });
      setViewing({ title: `${f.name} (${f.scope})`, text });
    }, `Reading the ${kind.one}`);

  return (
    <div className="page">
      <PageHeader title="Extensions" sub="Claude Code's subagents, skills and plugins, in your own .claude folder and in a project's.">
        <select aria-label="Project" value={project} onChange={(e) => setProject(e.target.value)} style={{ maxWidth: 260 }}>
          <option value="">Your folder only</option>
          {(projects.data ?? []).map((p) => (
            <option key={p.id} value={p.path}>
              {p.path}
            </option>
          ))}
        </select>
      </PageHeader>
      <Tabs value={tab} onChange={setTab} items={TABS} />
      <div className="row" style={{ margin: '8px 0' }}>
        {tab !== 'plugins' && (
          <button className="primary" onClick={() => setCreating(true)} data-testid="new-extension">
            New {kind.one}
          </button>
        )}
        <span className="grow" />
        <button onClick={() => openFolder('user')} disabled={busy}>
          Open your {tab} folder
        </button>
        {project && (
          <button onClick={() => openFolder('project')} disabled={busy}>
            Open the project's {tab} folder
          </button>
        )}
      </div>
      <ExtensionList key={`${tab}:${project}:${tick}`} tab={tab} args={args} project={project} onView={view} busy={busy} />
      {viewing && (
        <Modal title={viewing.title} onClose={() => setViewing(null)} wide>
          <pre className="file-view" data-testid="extension-content">
            {viewing.text}
          </pre>
        </Modal>
      )}
      {creating && tab !== 'plugins' && (
        <CreateForm
          kind={tab}
          project={project}
          onClose={() => setCreating(false)}
          onCreated={(f) => {
            setCreating(false);
            toast.success(`Created ${f.path}`);
            setTick((t) => t + 1);
          }}
        />
      )}
    </div>
  );
}

function CreateForm({
  kind,
  project,
  onClose,
  onCreated,
}: {
  kind: 'agents' | 'skills';
  project: string;
  onClose: () => void;
  onCreated: (f: ExtensionFile) => void;
}) {
  const k = KIND[kind];
  const [name, setName] = useState('');
  const [description, setDescription] = useState('');
  const [content, setContent] = useState('');
  const [scope, setScope] = useState<'user' | 'project'>(project ? 'project' : 'user');
  const [busy, run] = useBusy();
  const nameOk = NAME_RULE.test(name);

  const create = () =>
    run(async () => {
      if (!nameOk) throw new Error('The name may hold only letters, digits, "-" and "_".');
      const f = await invoke<ExtensionFile>(k.create, {
        name,
        description,
        content,
        scope,
        ...(scope === 'project' ? { projectPath: project } : {}),
      });
      onCreated(f);
    }, `Creating the ${k.one}`);

  return (
    <Modal title={`New ${k.one}`} onClose={onClose}>
      <div className="form-grid">
        <label htmlFor="ext-name">Name</label>
        <input id="ext-name" value={name} onChange={(e) => setName(e.target.value)} autoFocus spellCheck={false} />
        <label htmlFor="ext-desc">Description</label>
        <input id="ext-desc" value={description} onChange={(e) => setDescription(e.target.value.replace(/\n/g, ' '))} />
        <label htmlFor="ext-scope">Where</label>
        <select id="ext-scope" value={scope} onChange={(e) => setScope(e.target.value as 'user' | 'project')}>
          <option value="user">Your folder (every project)</option>
          {project && <option value="project">This project ({project})</option>}
        </select>
        <label htmlFor="ext-content">{kind === 'skills' ? 'Instructions' : 'Prompt'}</label>
        <textarea id="ext-content" rows={8} value={content} onChange={(e) => setContent(e.target.value)} />
      </div>
      {name && !nameOk && <p className="small" style={{ color: 'var(--danger)' }}>Use only letters, digits, "-" and "_".</p>}
      {kind === 'agents' && name && !description.trim() && <p className="small muted">Claude Code loads a subagent only with a description: say when to use it.</p>}
      <div className="row end" style={{ marginTop: 10 }}>
        <button onClick={onClose}>Cancel</button>
        <button className="primary" onClick={create} disabled={busy || !nameOk || (kind === 'agents' && !description.trim())} data-testid="create-extension">
          Create
        </button>
      </div>
    </Modal>
  );
}

function ExtensionList({
  tab,
  args,
  project,
  onView,
  busy,
}: {
  tab: Tab;
  args: Record<string, unknown>;
  project: string;
  onView: (f: ExtensionFile) => void;
  busy: boolean;
}) {
  const list = useCommand<(ExtensionFile | PluginInfo)[]>(KIND[tab].list, args);
  const view = onView;
  return (
    <>
      <ErrorNote error={list.error} what={`Listing the ${tab}`} />
      {list.loading && !list.data && <Spinner label={`Listing the ${tab}`} />}
      {list.data && list.data.length === 0 && <Empty>No {tab} found{project ? ' in your folder or the project' : ' in your folder'}.</Empty>}
      {list.data && list.data.length > 0 && (
        <div className="table-wrap">
          {tab === 'plugins' ? (
            <table className="grid" data-testid="extension-list">
              <thead>
                <tr>
                  <th>Name</th>
                  <th>Version</th>
                  <th>Author</th>
                  <th>Components</th>
                  <th>Folder</th>
                </tr>
              </thead>
              <tbody>
                {(list.data as PluginInfo[]).map((p) => (
                  <tr key={p.path}>
                    <td>
                      <b>{p.name}</b>
                      {p.description && <div className="muted small">{p.description}</div>}
                    </td>
                    <td>{p.version}</td>
                    <td>{p.author ?? '—'}</td>
                    <td className="small">
                      {p.components.commands} commands · {p.components.agents} agents · {p.components.skills} skills
                      {p.components.hooks ? ' · hooks' : ''}
                      {p.components.mcpServers ? ' · MCP servers' : ''}
                    </td>
                    <td className="mono small">{p.path}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          ) : (
            <table className="grid" data-testid="extension-list">
              <thead>
                <tr>
                  <th>Name</th>
                  <th>Scope</th>
                  <th>Description</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {(list.data as ExtensionFile[]).map((f) => (
                  <tr key={`${f.scope}:${f.path}`}>
                    <td>
                      <b>{f.name}</b>
                    </td>
                    <td>
                      <span className="badge">{f.scope === 'user' ? 'yours' : 'project'}</span>
                    </td>
                    <td className="small">{f.description ?? <span className="muted">no description</span>}</td>
                    <td>
                      <button className="small" onClick={() => view(f)} disabled={busy}>
                        View
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </div>
      )}
    </>
  );
}
