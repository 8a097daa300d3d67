// Turns Claude Code lines (session-file lines and stream-json output lines alike) into
// conversation messages. Unknown line kinds and keys are passed over, never fatal.

export type Block =
  | { kind: 'text'; text: string }
  | { kind: 'thinking'; text: string }
  | { kind: 'tool_use'; id: string; name: string; input: unknown }
  | { kind: 'image'; label: string }
  | { kind: 'other'; type: string; value: unknown };

export interface ToolResult {
  text: string;
  isError: boolean;
}

export type Role = 'user' | 'assistant' | 'system' | 'result' | 'error';

export interface Message {
  key: string;
  role: Role;
  blocks: Block[];
  time?: string;
  model?: string;
  subagent?: boolean;
  /** Summary of a finished turn (result lines). */
  meta?: { cost?: number; durationMs?: number; turns?: number; isError?: boolean };
}

export interface Conversation {
  messages: Message[];
  toolResults: Map<string, ToolResult>;
  sessionId?: string;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const str = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);
// The CLI labels the messages it makes up itself (API errors, notices) with this model name.
const modelName = (v: unknown): string | undefined => {
  const m = str(v);
  return m && m !== '<synthetic>' ? m : undefined;
};
const textOf = (m: Message | undefined): string =>
  m ? m.blocks.map((b) => (b.kind === 'text' ? b.text : '')).join('\n').trim() : '';

function resultText(content: unknown): string {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) {
    return content
      .map((c) => (isObj(c) ? (str(c.text) ?? (c.type === 'image' ? '[image]' : JSON.stringify(c))) : String(c)))
      .join('\n');
  }
  if (content == null) return '';
  return JSON.stringify(content, null, 2);
}

function contentBlocks(content: unknown, results: Map<string, ToolResult>): Block[] {
  if (typeof content === 'string') return content ? [{ kind: 'text', text: content }] : [];
  if (!Array.isArray(content)) return [];
  const out: Block[] = [];
  for (const c of content) {
    if (typeof c === 'string') {
      out.push({ kind: 'text', text: c });
      continue;
    }
    if (!isObj(c)) continue;
    switch (c.type) {
      case 'text':
        if (str(c.text)) out.push({ kind: 'text', text: c.text as string });
        break;
      case 'thinking':
        if (str(c.thinking)) out.push({ kind: 'thinking', text: c.thinking as string });
        break;
      case 'redacted_thinking':
        out.push({ kind: 'thinking', text: '(redacted)' });
        break;
      case 'tool_use':
      case 'server_tool_use':
        out.push({ kind: 'tool_use', id: str(c.id) ?? '', name: str(c.name) ?? 'tool', input: c.input });
        break;
      case 'tool_result':
        results.set(str(c.tool_use_id) ?? '', { text: resultText(c.content), isError: c.is_error === true });
        break;
      case 'image':
        out.push({ kind: 'image', label: '[image]' });
        break;
      default:
        out.push({ kind: 'other', type: String(c.type ?? 'unknown'), value: c });
    }
  }
  return out;
}

/** Incremental builder: feed lines in order, read `snapshot()` whenever needed. */
export class ConversationBuilder {
  private messages: Message[] = [];
  private byMessageId = new Map<string, Message>();
  readonly toolResults = new Map<string, ToolResult>();
  sessionId?: string;
  private n = 0;

  add(line: unknown): void {
    if (typeof line === 'string') {
      let parsed: unknown;
      try {
        parsed = JSON.parse(line);
      } catch {
        if (line.trim()) this.push({ key: `raw-${this.n++}`, role: 'system', blocks: [{ kind: 'text', text: line }] });
        return;
      }
      line = parsed;
    }
    if (!isObj(line)) return;
    const sid = str(line.session_id) ?? str(line.sessionId);
    if (sid && !this.sessionId) this.sessionId = sid;
    const time = str(line.timestamp) ?? str(line.sentAt) ?? str(line.receivedAt);
    const subagent = line.isSidechain === true || typeof line.parent_tool_use_id === 'string';
    const msg = isObj(line.message) ? line.message : undefined;

    switch (line.type) {
      case 'user': {
        if (line.isMeta === true || !msg) return;
        const blocks = contentBlocks(msg.content, this.toolResults);
        if (blocks.length === 0) return; // only tool results: shown with their tool use
        this.push({ key: str(line.uuid) ?? `u-${this.n++}`, role: 'user', blocks, time, subagent });
        return;
      }
      case 'assistant': {
        if (!msg) return;
        const blocks = contentBlocks(msg.content, this.toolResults);
        const id = str(msg.id);
        const existing = id ? this.byMessageId.get(id) : undefined;
        if (existing) {
          this.replace(existing, { ...existing, blocks: [...existing.blocks, ...blocks] }, id);
          return;
        }
        // One card per assistant turn: steps between tool calls join the previous card.
        const last = this.messages[this.messages.length - 1];
        if (last && last.role === 'assistant' && !last.meta && last.subagent === subagent && !(line.error || line.isApiErrorMessage)) {
          this.replace(last, { ...last, blocks: [...last.blocks, ...blocks] }, id);
          return;
        }
        const m: Message = {
          key: str(line.uuid) ?? id ?? `a-${this.n++}`,
          role: line.error || line.isApiErrorMessage ? 'error' : 'assistant',
          blocks,
          time,
          model: modelName(msg.model),
          subagent,
        };
        if (id) this.byMessageId.set(id, m);
        this.push(m);
        return;
      }
      case 'system': {
        if (line.subtype === 'init') {
          const parts = ['Session started'];
          if (str(line.model)) parts.push(`model ${line.model}`);
          if (str(line.cwd)) parts.push(String(line.cwd));
          this.push({ key: `init-${this.n++}`, role: 'system', blocks: [{ kind: 'text', text: parts.join(' · ') }], time });
        } else if (str(line.content)) {
          this.push({ key: str(line.uuid) ?? `s-${this.n++}`, role: 'system', blocks: [{ kind: 'text', text: line.content as string }], time });
        }
        return;
      }
      case 'result': {
        const isError = line.is_error === true || (str(line.subtype) ?? '').startsWith('error');
        // A run that failed before it began (today's CLI: a resumed session that is not there) says
        // why in `errors` and has no `result`.
        const errors = Array.isArray(line.errors) ? line.errors.filter((e): e is string => typeof e === 'string' && e !== '') : [];
        // A run with the JSON output format prints its answer only here: shown when no assistant
        // message came since the prompt.
        const answered = this.messages.some((m, i) => m.role === 'assistant' && !this.messages.slice(i + 1).some((n) => n.role === 'user'));
        const text = isError
          ? (str(line.result) ?? (errors.length ? errors.join('\n') : undefined) ?? str(line.subtype) ?? 'The run failed')
          : answered
            ? ''
            : (str(line.result) ?? '');
        // An API error arrives as an error message and again as the result: show it once.
        const last = this.messages[this.messages.length - 1];
        if (isError && last?.role === 'error' && !last.meta && textOf(last) === text.trim()) {
          this.replace(last, { ...last, meta: { isError: true } });
          return;
        }
        this.push({
          key: str(line.uuid) ?? `r-${this.n++}`,
          role: isError ? 'error' : 'result',
          blocks: text ? [{ kind: 'text', text }] : [],
          time,
          meta: {
            cost: typeof line.total_cost_usd === 'number' ? line.total_cost_usd : undefined,
            durationMs: typeof line.duration_ms === 'number' ? line.duration_ms : undefined,
            turns: typeof line.num_turns === 'number' ? line.num_turns : undefined,
            isError,
          },
        });
        return;
      }
      case 'summary': {
        if (str(line.summary)) this.push({ key: `sum-${this.n++}`, role: 'system', blocks: [{ kind: 'text', text: `Summary: ${line.summary}` }] });
        return;
      }
      default:
        return; // attachments, queue operations, snapshots, partial stream events…
    }
  }

  /** Error output; consecutive lines gather in one message. */
  addError(text: string): void {
    const last = this.messages[this.messages.length - 1];
    if (last && last.role === 'error' && last.key.startsWith('err-') && last.blocks.length === 1 && last.blocks[0].kind === 'text') {
      this.replace(last, { ...last, blocks: [{ kind: 'text', text: `${last.blocks[0].text}\n${text}` }] });
      return;
    }
    this.push({ key: `err-${this.n++}`, role: 'error', blocks: [{ kind: 'text', text }] });
  }

  /** Whether the last message already reports an error. */
  endsWithError(): boolean {
    return this.messages[this.messages.length - 1]?.role === 'error';
  }

  addNote(text: string, role: Role = 'system'): void {
    this.push({ key: `note-${this.n++}`, role, blocks: [{ kind: 'text', text }] });
  }

  private push(m: Message) {
    this.messages.push(m);
  }

  // Messages are never changed in place: a changed message is a new object, so views can skip unchanged ones.
  private replace(old: Message, next: Message, id?: string) {
    const i = this.messages.lastIndexOf(old);
    if (i >= 0) this.messages[i] = next;
    for (const [k, v] of this.byMessageId) if (v === old) this.byMessageId.set(k, next);
    if (id) this.byMessageId.set(id, next);
  }

  snapshot(): Conversation {
    return {
      messages: [...this.messages],
      toolResults: new Map(this.toolResults),
      sessionId: this.sessionId,
    };
  }
}

export function buildConversation(lines: unknown[]): Conversation {
  const b = new ConversationBuilder();
  for (const l of lines) b.add(l);
  return b.snapshot();
}

/**
 * Claude's project id of a folder: every `/` and `\` becomes `-`, and a drive letter's `:` is
 * dropped; as the CLI names its folders, every other character but ASCII letters, digits and `-`
 * becomes `-` (one per UTF-16 unit, which is what a regular expression without the `u` flag matches).
 */
export function projectIdOf(path: string): string {
  return path.replace(/^([A-Za-z]):/, '$1').replace(/[^A-Za-z0-9-]/g, '-');
}
