import { useState } from 'react';
import { invoke, isMissingCommand } from '../lib/ipc';
import type { CurrentProviderConfig, ProviderConfig } from '../lib/types';
import { maskSecret } from '../lib/format';
import { SETTINGS_CHANGED, tellSessionWindows } from '../lib/relay';
import { Empty, ErrorNote, Modal, PageHeader, Spinner, useBusy, useCommand, useConfirm, useToast } from '../components/ui';

const blank: ProviderConfig = {
  id: '',
  name: '',
  description: '',
  base_url: '',
  auth_token: null,
  api_key: null,
  api_key_helper: null,
  model: null,
  enable_auto_api_key_helper: null,
};

function orNull(v: string | null | undefined): string | null {
  return v && v.length > 0 ? v : null;
}

/** The provider the settings point at: an exact base-URL match first, else one whose URL the settings extend. */
function currentProviderId(list: ProviderConfig[], cur: CurrentProviderConfig | undefined): string | undefined {
  const url = cur?.anthropic_base_url;
  if (!url) return undefined;
  const norm = (u: string) => u.trim().replace(/\/+$/, '');
  const exact = list.find((p) => norm(p.base_url) === norm(url));
  if (exact) return exact.id;
  return list.find((p) => norm(p.base_url) && (norm(url).startsWith(norm(p.base_url)) || norm(p.base_url).startsWith(norm(url))))?.id;
}

export function ProvidersView() {
  const list = useCommand<ProviderConfig[]>('get_provider_presets');
  const current = useCommand<CurrentProviderConfig>('get_current_provider_config');
  const [editing, setEditing] = useState<{ cfg: ProviderConfig; isNew: boolean } | null>(null);
  const [busy, run] = useBusy();
  const toast = useToast();
  const confirm = useConfirm();

  const refresh = () => {
    list.reload();
    current.reload();
  };

  const switchTo = (p: ProviderConfig) =>
    run(async () => {
      const msg = await invoke<string>('switch_provider_config', { config: p });
      toast.success(typeof msg === 'string' ? msg : `Switched to ${p.name}`);
      void tellSessionWindows(SETTINGS_CHANGED, { what: `provider ${p.name}` });
      refresh();
    }, `Switching to ${p.name}`);

  const clear = () =>
    run(async () => {
      const msg = await invoke<string>('clear_provider_config');
      toast.success(typeof msg === 'string' ? msg : 'Provider settings cleared');
      void tellSessionWindows(SETTINGS_CHANGED, { what: 'provider cleared' });
      refresh();
    }, 'Clearing provider settings');

  const remove = async (p: ProviderConfig) => {
    const ok = await confirm({
      title: 'Delete provider',
      body: (
        <>
          Delete <b>{p.name}</b> ({p.base_url}) from the provider list? The current Claude settings are not changed.
        </>
      ),
      confirm: 'Delete',
      danger: true,
    });
    if (!ok) return;
    await run(async () => {
      toast.success(await invoke<string>('delete_provider_config', { id: p.id }));
      refresh();
    }, `Deleting ${p.name}`);
  };

  const test = (p: ProviderConfig) =>
    run(async () => toast.info(await invoke<string>('test_provider_connection', { baseUrl: p.base_url })), `Testing ${p.name}`);

  // The form starts from the stored entry, not from a list that may be stale.
  const edit = (p: ProviderConfig) =>
    run(async () => {
      let cfg: ProviderConfig;
      try {
        cfg = await invoke<ProviderConfig>('get_provider_config', { id: p.id });
      } catch (e) {
        if (!isMissingCommand(e)) {
          list.reload();
          throw e;
        }
        cfg = p;
      }
      setEditing({ cfg: { ...blank, ...cfg }, isNew: false });
    }, `Reading ${p.name}`);

  const providers = list.data ?? [];
  const cur = current.data;
  const currentId = currentProviderId(providers, cur);

  return (
    <div className="page">
      <PageHeader title="Providers" sub="API endpoints that Claude Code runs against. Switching writes them into Claude's settings.">
        {busy && <Spinner />}
        <button onClick={refresh} title="Reload (R)">
          Reload
        </button>
        <button onClick={clear} disabled={busy}>
          Clear current
        </button>
        <button className="primary" onClick={() => setEditing({ cfg: { ...blank }, isNew: true })}>
          Add provider
        </button>
      </PageHeader>

      <section className="card" aria-label="Current provider">
        <h2>Current settings</h2>
        <ErrorNote error={current.error} what="Reading the current provider" />
        {cur ? (
          <div className="form-grid small" data-testid="current-provider">
            <label>Base URL</label>
            <span className="mono">{cur.anthropic_base_url ?? '— (official default)'}</span>
            <label>Auth token</label>
            <span className="mono">{maskSecret(cur.anthropic_auth_token)}</span>
            <label>API key</label>
            <span className="mono">{maskSecret(cur.anthropic_api_key)}</span>
            <label>Key helper</label>
            <span className="mono">{cur.anthropic_api_key_helper ? 'set' : '—'}</span>
            <label>Model</label>
            <span className="mono">{cur.anthropic_model ?? '—'}</span>
          </div>
        ) : (
          !current.error && <Spinner label="Loading…" />
        )}
      </section>

      <section className="card tight" aria-label="Provider list">
        <ErrorNote error={list.error} what="Reading providers" />
        {list.loading && !list.data && (
          <div style={{ padding: 12 }}>
            <Spinner label="Loading providers…" />
          </div>
        )}
        {list.data && providers.length === 0 && <Empty>No providers yet. Add one to switch Claude Code between endpoints.</Empty>}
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
                const active = p.id === currentId;
                return (
                  <tr key={p.id} data-provider-id={p.id} className={active ? 'selected' : ''}>
                    <td>
                      <div className="row">
                        <b>{p.name}</b>
                        {active && <span className="badge ok">current</span>}
                      </div>
                      {p.description && <div className="muted small">{p.description}</div>}
                    </td>
                    <td className="mono">{p.base_url}</td>
                    <td className="mono">{p.model ?? '—'}</td>
                    <td className="mono small">
                      {p.auth_token ? `token ${maskSecret(p.auth_token)}` : p.api_key ? `key ${maskSecret(p.api_key)}` : '—'}
                    </td>
                    <td>
                      <div className="row end">
                        <button className="small primary" disabled={busy || active} onClick={() => switchTo(p)}>
                          Use
                        </button>
                        <button className="small" onClick={() => test(p)} disabled={busy}>
                          Test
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
        <ProviderEditor
          initial={editing.cfg}
          isNew={editing.isNew}
          existingIds={providers.map((p) => p.id)}
          onClose={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            refresh();
          }}
        />
      )}
    </div>
  );
}

function ProviderEditor({
  initial,
  isNew,
  existingIds,
  onClose,
  onSaved,
}: {
  initial: ProviderConfig;
  isNew: boolean;
  existingIds: string[];
  onClose: () => void;
  onSaved: () => void;
}) {
  const [cfg, setCfg] = useState<ProviderConfig>(initial);
  const [showSecrets, setShowSecrets] = useState(false);
  const [busy, run] = useBusy();
  const toast = useToast();
  const set = (k: keyof ProviderConfig, v: string | boolean | null) => setCfg((c) => ({ ...c, [k]: v }));

  const idClash = isNew && existingIds.includes(cfg.id.trim());
  const valid = cfg.id.trim() && cfg.name.trim() && cfg.base_url.trim() && !idClash;

  const save = () =>
    run(async () => {
      const config: ProviderConfig = {
        ...cfg,
        id: cfg.id.trim(),
        name: cfg.name.trim(),
        base_url: cfg.base_url.trim(),
        auth_token: orNull(cfg.auth_token),
        api_key: orNull(cfg.api_key),
        api_key_helper: orNull(cfg.api_key_helper),
        model: orNull(cfg.model),
      };
      const msg = await invoke<string>(isNew ? 'add_provider_config' : 'update_provider_config', { config });
      toast.success(msg);
      onSaved();
    }, isNew ? 'Adding provider' : 'Saving provider');

  const secretType = showSecrets ? 'text' : 'password';
  return (
    <Modal title={isNew ? 'Add provider' : `Edit ${initial.name}`} onClose={onClose} wide>
      <form
        className="form-grid"
        onSubmit={(e) => {
          e.preventDefault();
          if (valid) save();
        }}
      >
        <label htmlFor="pv-id">Id</label>
        <input id="pv-id" value={cfg.id} disabled={!isNew} onChange={(e) => set('id', e.target.value)} autoFocus={isNew} />
        {idClash && <div className="span note note-error">A provider with this id exists already.</div>}
        <label htmlFor="pv-name">Name</label>
        <input id="pv-name" value={cfg.name} onChange={(e) => set('name', e.target.value)} autoFocus={!isNew} />
        <label htmlFor="pv-desc">Description</label>
        <input id="pv-desc" value={cfg.description} onChange={(e) => set('description', e.target.value)} />
        <label htmlFor="pv-url">Base URL</label>
        <input id="pv-url" value={cfg.base_url} placeholder="https://…" onChange={(e) => set('base_url', e.target.value)} />
        <label htmlFor="pv-model">Model</label>
        <input id="pv-model" value={cfg.model ?? ''} placeholder="(provider default)" onChange={(e) => set('model', e.target.value)} />
        <label htmlFor="pv-token">Auth token</label>
        <input id="pv-token" type={secretType} autoComplete="off" value={cfg.auth_token ?? ''} onChange={(e) => set('auth_token', e.target.value)} />
        <label htmlFor="pv-key">API key</label>
        <input id="pv-key" type={secretType} autoComplete="off" value={cfg.api_key ?? ''} onChange={(e) => set('api_key', e.target.value)} />
        <label htmlFor="pv-helper">API key helper</label>
        <input id="pv-helper" value={cfg.api_key_helper ?? ''} placeholder="shell command printing the key" onChange={(e) => set('api_key_helper', e.target.value)} />
        <span />
        <div className="row">
          <label className="check">
            <input
              type="checkbox"
              checked={!!cfg.enable_auto_api_key_helper}
              onChange={(e) => set('enable_auto_api_key_helper', e.target.checked)}
            />
            Use a key helper built from the auth token
          </label>
          <label className="check">
            <input type="checkbox" checked={showSecrets} onChange={(e) => setShowSecrets(e.target.checked)} />
            Show secrets
          </label>
        </div>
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
