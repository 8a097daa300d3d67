import { invoke } from '../lib/ipc';
import { projectIdOf } from '../lib/conversation';
import { useBusy, useConfirm, useToast } from './ui';

type ConversionResult = {
  success: boolean;
  newSessionId: string;
  targetEngine: 'codex' | 'claude';
  messageCount: number;
  targetPath: string;
  error: string | null;
};

/**
 * "Convert to Codex" on a Claude session, "Convert to Claude" on a Codex session: writes a new
 * session of the other engine (the source stays as it is) and opens it.
 */
export function ConvertSessionButton({
  engine,
  sessionId,
  projectId,
  projectPath,
  disabled,
}: {
  engine: 'claude' | 'codex';
  sessionId: string;
  /** The folder of a Claude session's files, when not the one named after `projectPath`. */
  projectId?: string;
  projectPath: string;
  disabled?: boolean;
}) {
  const target = engine === 'claude' ? 'codex' : 'claude';
  const label = target === 'codex' ? 'Codex' : 'Claude';
  const [busy, run] = useBusy();
  const confirm = useConfirm();
  const toast = useToast();
  const convert = async () => {
    // Asked before the work starts: the button says "Converting…" only while it converts.
    const ok = await confirm({
      title: `Convert to ${label}`,
      body: `A new ${label} session is written from this conversation; this session stays as it is.`,
      confirm: 'Convert',
    });
    if (!ok) return;
    await run(async () => {
      const r = await invoke<ConversionResult>(target === 'codex' ? 'convert_claude_to_codex' : 'convert_codex_to_claude', {
        sessionId,
        projectId: projectId ?? projectIdOf(projectPath),
        projectPath,
      });
      toast.success(`Converted ${r.messageCount} entries into a new ${label} session.`);
      // A Codex session is known by the id inside its file: the last 36 characters of the file's stem.
      const newId = target === 'codex' ? r.newSessionId.slice(-36) : r.newSessionId;
      const kind = target === 'codex' ? 'c' : 's';
      location.hash = `#/projects/${kind}/${encodeURIComponent(projectPath)}/${encodeURIComponent(newId)}`;
    }, `Converting the session to ${label}`);
  };
  return (
    <button className="small" onClick={convert} disabled={disabled || busy} data-testid="convert-session" title={`Write a ${label} session from this one`}>
      {busy ? 'Converting…' : `Convert to ${label}`}
    </button>
  );
}
