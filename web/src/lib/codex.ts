// Codex sessions as the pages draw them: the rollout lines of a session file (history) and the
// `codex exec --json` events of a run, both turned into one list of display items. Unknown line
// kinds and item types are passed over (or shown raw), never fatal.

export type CodexExecutionMode = 'read-only' | 'full-auto' | 'danger-full-access';

export interface CodexSession {
  id: string;
  projectPath: string;
  createdAt: number;
  updatedAt: number;
  mode: string;
  model: string | null;
  status: string;
  firstMessage: string | null;
  lastMessageTimestamp: string | null;
}

export interface CodexAvailability {
  available: boolean;
  version: string | null;
  error: string | null;
}

export interface CodexModeInfo {
  mode: 'auto' | 'native' | 'wsl';
  wslDistro: string | null;
  actualMode: string;
  nativeAvailable: boolean;
  wslAvailable: boolean;
  availableDistros: string[];
}

export type CodexItem =
  | { kind: 'user'; key: string; text: string; time?: string }
  | { kind: 'assistant'; key: string; text: string; time?: string }
  | { kind: 'reasoning'; key: string; text: string }
  | { kind: 'command'; key: string; command: string; output?: string; exitCode?: number | null; running: boolean }
  | { kind: 'note'; key: string; text: string }
  | { kind: 'error'; key: string; text: string }
  | { kind: 'other'; key: string; label: string; value: unknown };

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const str = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);

/** The user prompt of a rollout message, without the injected environment and AGENTS.md texts. */
function userText(content: unknown): string | undefined {
  if (!Array.isArray(content)) return undefined;
  for (const part of content) {
    if (!isObj(part) || part.type !== 'input_text') continue;
    const t = str(part.text);
    if (!t || !t.trim() || t.includes('<environment_context>') || t.includes('# AGENTS.md instructions')) continue;
    return t;
  }
  return undefined;
}

function joinedText(content: unknown, types: string[]): string {
  if (!Array.isArray(content)) return '';
  return content
    .filter((p): p is Obj => isObj(p) && types.includes(String(p.type)))
    .map((p) => str(p.text) ?? '')
    .filter(Boolean)
    .join('\n\n');
}

function reasoningText(p: Obj): string {
  const fromSummary = joinedText(p.summary, ['summary_text', 'text']);
  if (fromSummary) return fromSummary;
  const fromContent = joinedText(p.content, ['reasoning_text', 'text']);
  return fromContent || str(p.text) || '';
}

function commandOf(name: string, args: unknown): string {
  const text = str(args);
  if (text) {
    try {
      const parsed = JSON.parse(text);
      if (isObj(parsed)) {
        const cmd = parsed.cmd ?? parsed.command;
        if (typeof cmd === 'string') return cmd;
        if (Array.isArray(cmd)) return cmd.map(String).join(' ');
      }
    } catch {
      /* not JSON: shown as it is */
    }
    return `${name} ${text}`;
  }
  return name;
}

/**
 * The exit code a command's output names: today's CLI hands the model "Process exited with code N"
 * among the output's header lines (and writes no exit code of its own when the command never ran).
 */
function exitCodeIn(output: unknown): number | null {
  const m = typeof output === 'string' ? /^Process exited with code (-?\d+)$/m.exec(output) : null;
  return m ? Number(m[1]) : null;
}

/** The display items of a session file's lines (load_codex_session_history). */
export function historyItems(lines: unknown[]): CodexItem[] {
  const items: CodexItem[] = [];
  const calls = new Map<string, number>();
  lines.forEach((line, i) => {
    if (!isObj(line) || !isObj(line.payload)) return;
    const p = line.payload;
    const time = str(line.timestamp);
    const key = `h${i}`;
    if (line.type === 'response_item') {
      if (p.type === 'message' && p.role === 'user') {
        const text = userText(p.content);
        if (text) items.push({ kind: 'user', key, text, time });
      } else if (p.type === 'message' && p.role === 'assistant') {
        const text = joinedText(p.content, ['output_text', 'text']);
        if (text) items.push({ kind: 'assistant', key, text, time });
      } else if (p.type === 'reasoning') {
        const text = reasoningText(p);
        if (text) items.push({ kind: 'reasoning', key, text });
      } else if (p.type === 'function_call' || p.type === 'local_shell_call' || p.type === 'custom_tool_call') {
        const id = str(p.call_id) ?? key;
        calls.set(id, items.length);
        items.push({ kind: 'command', key, command: commandOf(str(p.name) ?? String(p.type), p.arguments ?? p.input), running: false });
      } else if (p.type === 'function_call_output' || p.type === 'custom_tool_call_output') {
        const at = calls.get(str(p.call_id) ?? '');
        const output = typeof p.output === 'string' ? p.output : JSON.stringify(p.output);
        const item = at !== undefined ? items[at] : undefined;
        if (item && item.kind === 'command') items[at!] = { ...item, output, exitCode: item.exitCode ?? exitCodeIn(p.output) };
        else items.push({ kind: 'other', key, label: 'tool output', value: p.output });
      }
    } else if (line.type === 'event_msg') {
      if (p.type === 'agent_reasoning' && str(p.text)) items.push({ kind: 'reasoning', key, text: str(p.text)! });
      else if (p.type === 'item_completed' && isObj(p.item) && p.item.type === 'CommandExecution') {
        // Today's CLI records the finished command with its exit code beside the call's output.
        const at = calls.get(str(p.item.id) ?? '');
        const item = at !== undefined ? items[at] : undefined;
        if (item && item.kind === 'command' && typeof p.item.exit_code === 'number') items[at!] = { ...item, exitCode: p.item.exit_code };
      }
      else if (isObj(p.item) && p.item.type === 'reasoning') {
        const text = reasoningText(p.item);
        if (text) items.push({ kind: 'reasoning', key, text });
      } else if (p.type === 'task_complete' && isObj(p.error)) items.push({ kind: 'error', key, text: str(p.error.message) ?? 'The turn failed' });
    }
  });
  return items;
}

/** The sandbox mode a session ran in: that of its last turn (`turn_context.sandbox_policy`). */
export function sandboxModeOf(lines: unknown[]): CodexExecutionMode | undefined {
  for (let i = lines.length - 1; i >= 0; i--) {
    const line = lines[i];
    if (!isObj(line) || line.type !== 'turn_context' || !isObj(line.payload)) continue;
    const policy = line.payload.sandbox_policy;
    const type = isObj(policy) ? str(policy.type) : str(policy);
    if (type === 'read-only' || type === 'danger-full-access') return type;
    if (type === 'workspace-write') return 'full-auto';
  }
  return undefined;
}

/**
 * Why a failed run failed, from the lines the CLI wrote on its standard error: the last line that
 * reads as an error (its usage hints and warnings come after or around it), else the last line.
 */
export function failureReason(stderr: string[]): string | undefined {
  const lines = stderr.map((l) => l.trim()).filter(Boolean);
  for (let i = lines.length - 1; i >= 0; i--) if (/^(error|fatal)\b/i.test(lines[i])) return lines[i];
  return lines[lines.length - 1];
}

/** Folds one `codex exec --json` line into the live items of a run. */
export function applyStreamLine(items: CodexItem[], raw: string): { items: CodexItem[]; threadId?: string } {
  let ev: unknown;
  try {
    ev = JSON.parse(raw);
  } catch {
    return { items: [...items, { kind: 'note', key: `s${items.length}`, text: raw }] };
  }
  if (!isObj(ev)) return { items };
  const key = `s${items.length}`;
  switch (ev.type) {
    case 'thread.started':
      return { items, threadId: str(ev.thread_id) };
    case 'item.started':
    case 'item.updated':
    case 'item.completed': {
      if (!isObj(ev.item)) return { items };
      const it = ev.item;
      const id = `i-${str(it.id) ?? key}`;
      let next: CodexItem;
      if (it.type === 'agent_message') next = { kind: 'assistant', key: id, text: str(it.text) ?? '' };
      else if (it.type === 'reasoning') next = { kind: 'reasoning', key: id, text: str(it.text) ?? '' };
      else if (it.type === 'command_execution')
        next = {
          kind: 'command',
          key: id,
          command: str(it.command) ?? '',
          output: str(it.aggregated_output),
          exitCode: typeof it.exit_code === 'number' ? it.exit_code : null,
          running: it.status === 'in_progress',
        };
      else if (it.type === 'error') next = { kind: 'note', key: id, text: str(it.message) ?? '' };
      else next = { kind: 'other', key: id, label: String(it.type ?? 'item'), value: it };
      const at = items.findIndex((x) => x.key === id);
      if (at < 0) return { items: [...items, next] };
      const copy = items.slice();
      copy[at] = next;
      return { items: copy };
    }
    case 'turn.failed':
      return { items: [...items, { kind: 'error', key, text: isObj(ev.error) ? (str(ev.error.message) ?? 'The turn failed') : 'The turn failed' }] };
    case 'error':
      return { items: [...items, { kind: 'note', key, text: str(ev.message) ?? 'error' }] };
    default:
      return { items };
  }
}

export interface CodexUsage {
  input_tokens?: number;
  output_tokens?: number;
  cached_input_tokens?: number;
}

/** The usage of a `turn.completed` line, or undefined. */
export function usageOf(raw: string): CodexUsage | undefined {
  try {
    const ev = JSON.parse(raw);
    if (isObj(ev) && ev.type === 'turn.completed' && isObj(ev.usage)) return ev.usage as CodexUsage;
  } catch {
    /* not JSON */
  }
  return undefined;
}
