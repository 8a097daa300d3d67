// Gemini sessions for the pages: the shapes of the Gemini commands, and the conversion of a Gemini
// chat (either file layout) and of streamed Gemini messages into the Claude-style lines the
// conversation view reads. Unknown record kinds and keys are passed over.

export interface GeminiSessionInfo {
  sessionId: string;
  fileName: string;
  startTime: string;
  firstMessage: string | null;
}

export interface GeminiSessionDetail {
  sessionId: string;
  projectHash: string;
  startTime: string;
  lastUpdated: string;
  messages: unknown[];
}

export interface GeminiSessionLog {
  sessionId: string;
  messageId: number;
  type: string;
  message: string;
  timestamp: string;
}

export type GeminiAuthMethod = 'google_oauth' | 'api_key' | 'vertex_ai';

export interface GeminiConfig {
  authMethod: GeminiAuthMethod;
  defaultModel: string;
  approvalMode: string;
  apiKey: string | null;
  googleCloudProject: string | null;
  env: Record<string, string>;
}

export interface GeminiModelInfo {
  id: string;
  name: string;
  description: string;
  contextWindow: number;
  isDefault: boolean;
}

export interface GeminiInstallStatus {
  installed: boolean;
  path: string | null;
  version: string | null;
  error: string | null;
}

export const APPROVAL_MODES: [string, string][] = [
  ['default', 'Ask before tools (default)'],
  ['auto_edit', 'Auto-approve edits'],
  ['yolo', 'Auto-approve everything (yolo)'],
  ['plan', 'Plan only (read-only)'],
];

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const str = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);

/** The text of a record's content: a string, or the text parts of a parts list. */
function partsText(content: unknown): string | undefined {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return undefined;
  const texts = content.filter((p) => isObj(p) && typeof p.text === 'string').map((p) => (p as Obj).text as string);
  return texts.length ? texts.join('\n') : undefined;
}

const isPreamble = (text: string) => text.trimStart().startsWith('<session_context>');

/** A saved chat as conversation lines. */
export function chatToLines(detail: GeminiSessionDetail): Obj[] {
  const out: Obj[] = [];
  for (const m of detail.messages) {
    if (!isObj(m)) continue;
    const timestamp = str(m.timestamp);
    const type = str(m.type);
    if (type === 'user') {
      const text = partsText(m.content);
      if (!text || isPreamble(text)) continue;
      out.push({ type: 'user', timestamp, message: { role: 'user', content: [{ type: 'text', text }] } });
    } else if (type === 'gemini' || type === 'model') {
      const blocks: Obj[] = [];
      const text = partsText(m.content);
      if (text) blocks.push({ type: 'text', text });
      const results: Obj[] = [];
      for (const call of Array.isArray(m.toolCalls) ? m.toolCalls : []) {
        if (!isObj(call)) continue;
        const id = str(call.id) ?? '';
        blocks.push({ type: 'tool_use', id, name: str(call.displayName) ?? str(call.name) ?? 'tool', input: call.args ?? null });
        if (call.status !== 'scheduled' && (call.resultDisplay !== undefined || call.result !== undefined)) {
          const shown = typeof call.resultDisplay === 'string' ? call.resultDisplay : JSON.stringify(call.resultDisplay ?? call.result);
          results.push({ type: 'tool_result', tool_use_id: id, content: shown, is_error: call.status !== 'success' });
        }
      }
      if (blocks.length) out.push({ type: 'assistant', timestamp, message: { role: 'assistant', model: str(m.model), content: blocks } });
      if (results.length) out.push({ type: 'user', timestamp, message: { role: 'user', content: results } });
    } else if (type === 'error' || type === 'info') {
      const text = partsText(m.content);
      if (text) out.push({ type: 'system', subtype: type, content: text, timestamp });
    }
  }
  return out;
}

export interface StreamOutcome {
  /** The run's completion message: status and, for a known failure, its kind and plain words. */
  complete?: { success: boolean; exitCode: number | null; errorType?: string; errorMessage?: string };
}

/**
 * Adds one streamed message (the parsed payload of `gemini-output`) to `lines`, joining the deltas
 * of one answer. Returns what the message says about the run's end, if anything.
 */
export function addStreamMessage(lines: Obj[], msg: unknown): StreamOutcome {
  if (!isObj(msg)) return {};
  const meta = isObj(msg.geminiMetadata) ? msg.geminiMetadata : {};
  const kind = str(meta.eventType);
  switch (kind) {
    case 'session_init':
    case 'unknown':
      return {};
    case 'init':
      lines.push({ type: 'system', subtype: 'init', model: msg.model });
      return {};
    case 'message': {
      if (msg.type !== 'assistant') return {}; // the CLI echoes the prompt, already shown
      const message = isObj(msg.message) ? msg.message : {};
      const text = Array.isArray(message.content) && isObj(message.content[0]) ? str(message.content[0].text) ?? '' : '';
      const last = lines[lines.length - 1];
      if (meta.delta === true && last && last.type === 'assistant' && last.delta === true) {
        const lm = last.message as Obj;
        const blocks = lm.content as Obj[];
        lines[lines.length - 1] = { ...last, message: { ...lm, content: [{ type: 'text', text: `${blocks[0].text as string}${text}` }] } };
      } else {
        lines.push({ type: 'assistant', delta: meta.delta === true, timestamp: msg.timestamp, message: { role: 'assistant', content: [{ type: 'text', text }] } });
      }
      return {};
    }
    case 'tool_use':
    case 'tool_result':
      lines.push(msg);
      return {};
    case 'error': {
      const err = isObj(msg.error) ? msg.error : {};
      lines.push({ type: 'system', content: `Gemini reported: ${str(err.message) ?? 'an error'}` });
      return {};
    }
    case 'retry': {
      // One line per run of retries: a later attempt replaces the line of the earlier one.
      const line = { type: 'system', subtype: 'retry', content: `Gemini API: ${str(msg.message) ?? 'retrying'}` };
      const last = lines[lines.length - 1];
      if (last && last.subtype === 'retry') lines[lines.length - 1] = line;
      else lines.push(line);
      return {};
    }
    case 'raw':
      if (str(msg.content)?.trim()) lines.push({ type: 'system', content: msg.content });
      return {};
    case 'result': {
      const stats = isObj(meta.stats) ? meta.stats : {};
      const err = isObj(msg.error) ? msg.error : undefined;
      lines.push({
        type: 'result',
        is_error: msg.status !== 'success',
        result: err ? str(err.message) : msg.status !== 'success' ? `The turn ended with status ${String(msg.status)}` : undefined,
        duration_ms: typeof stats.duration_ms === 'number' ? stats.duration_ms : undefined,
      });
      return {};
    }
    case 'complete': {
      const err = isObj(msg.error) ? msg.error : undefined;
      return {
        complete: {
          success: msg.status === 'success',
          exitCode: typeof meta.exitCode === 'number' ? meta.exitCode : null,
          errorType: err ? str(err.type) : undefined,
          errorMessage: err ? str(err.message) : undefined,
        },
      };
    }
    default:
      return {};
  }
}

export function geminiSessionHash(projectPath: string, sessionId?: string) {
  return `#/projects/g/${encodeURIComponent(projectPath)}/${sessionId ? encodeURIComponent(sessionId) : 'new'}`;
}
