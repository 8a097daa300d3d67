import { useEffect, useState } from 'react';
import { errorText, invoke } from '../../lib/ipc';
import { ErrorNote, Spinner, useBusy, useCommand, useToast } from '../../components/ui';
import type { CommandName } from '../../lib/commands';

/** The "Custom path" row of a CLI's settings card: a path field and its "Use this path" button. */
export function CustomPathField({
  id,
  placeholder,
  value,
  onChange,
  onSubmit,
  busy,
}: {
  id: string;
  placeholder: string;
  value: string;
  onChange: (value: string) => void;
  onSubmit: () => void;
  busy: boolean;
}) {
  return (
    <>
      <label htmlFor={id}>Custom path</label>
      <form
        className="row"
        onSubmit={(e) => {
          e.preventDefault();
          onSubmit();
        }}
      >
        <input id={id} className="mono grow" placeholder={placeholder} value={value} onChange={(e) => onChange(e.target.value)} />
        <button type="submit" className="primary" disabled={!value.trim() || busy}>
          Use this path
        </button>
      </form>
    </>
  );
}

/** The actions below a CLI's settings card: check again, and go back to finding the CLI automatically. */
/** Sent on the window when a CLI path was set on the settings page. */
export const CLI_PATH_CHANGED = 'varnel:cli-path-changed';

export function CliPathActions({ checkLabel, onCheck, onClear, busy }: { checkLabel: string; onCheck: () => void; onClear: () => void; busy: boolean }) {
  return (
    <div className="row" style={{ marginTop: 10 }}>
      <button onClick={onCheck} disabled={busy}>
        {checkLabel}
      </button>
      <button onClick={onClear} disabled={busy}>
        Clear custom path
      </button>
      {busy && <Spinner />}
    </div>
  );
}

/** What a CLI's check says, in the terms the card shows. */
export interface CliCheck {
  installed: boolean;
  /** The version as shown ("v2.1.351", "0.72.0"). */
  version: string | null;
  error?: string | null;
  /** What the CLI printed, shown in full under the badge. */
  output?: string | null;
}

/**
 * A CLI's executable card: the path in use, whether it is installed, a custom path (checked first
 * by `validate` where the engine has one) and going back to finding the CLI automatically.
 */
export function CliPathCard({
  engine,
  title,
  testId,
  customId,
  placeholder,
  commands,
  check,
  checkWhat,
  checkLabel,
}: {
  engine: string;
  title: string;
  testId: string;
  customId: string;
  placeholder: string;
  commands: { path: CommandName; set: CommandName; clear: CommandName; validate?: CommandName };
  check: () => Promise<CliCheck>;
  checkWhat: string;
  checkLabel: string;
}) {
  const path = useCommand<string>(commands.path);
  const [status, setStatus] = useState<CliCheck | null>(null);
  const [custom, setCustom] = useState('');
  const [busy, run] = useBusy();
  const toast = useToast();

  // A check in progress shows as one, never as the answer of the check before it.
  const recheck = () =>
    run(async () => {
      setStatus(null);
      try {
        setStatus(await check());
      } catch (e) {
        setStatus({ installed: false, version: null, error: errorText(e) });
        throw e;
      }
    }, checkWhat);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(() => void recheck(), []);

  const pin = () =>
    run(async () => {
      if (commands.validate && !(await invoke<boolean>(commands.validate, { path: custom.trim() })))
        throw new Error(`That file does not answer --version like a ${engine} CLI.`);
      await invoke(commands.set, { customPath: custom.trim() });
      toast.success(`Custom ${engine} path saved`);
      // The first-run notice of a missing CLI checks again and goes once the path works.
      window.dispatchEvent(new Event(CLI_PATH_CHANGED));
      setCustom('');
      path.reload();
      recheck();
    }, `Setting the ${engine} path`);

  const clear = () =>
    run(async () => {
      await invoke(commands.clear);
      toast.success(`Custom ${engine} path cleared; the CLI is found automatically again`);
      path.reload();
      recheck();
    }, `Clearing the ${engine} path`);

  return (
    <section className="card">
      <h2>{title}</h2>
      <div className="form-grid">
        <label>Path in use</label>
        <span className="mono" data-testid={testId}>
          {path.data ?? (path.error ? '—' : '…')}
        </span>
        <label>Installed</label>
        <span>
          {status ? (
            <>
              <span className={`badge ${status.installed ? 'ok' : 'danger'}`}>{status.installed ? 'yes' : 'no'}</span>{' '}
              {status.version && <span className="mono">{status.version}</span>}
              {status.error && <span className="muted small"> {status.error}</span>}
            </>
          ) : (
            <Spinner />
          )}
        </span>
        {status?.output && (
          <>
            <label>Output</label>
            <pre className="mono small" style={{ margin: 0, whiteSpace: 'pre-wrap' }}>
              {status.output}
            </pre>
          </>
        )}
        <CustomPathField id={customId} placeholder={placeholder} value={custom} onChange={setCustom} onSubmit={pin} busy={busy} />
      </div>
      <ErrorNote error={path.error} what={`Finding ${engine}`} />
      <CliPathActions checkLabel={checkLabel} onCheck={recheck} onClear={clear} busy={busy} />
    </section>
  );
}
