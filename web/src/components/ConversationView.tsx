import { memo, type MouseEvent } from 'react';
import type { Block, Conversation, Message, ToolResult } from '../lib/conversation';
import { formatCost, formatIso, truncate } from '../lib/format';
import { Code, Markdown } from './Markdown';
import { CopyButton, useToast } from './ui';
import { copyText } from '../lib/clipboard';
import { useMessageTranslation } from './Translate';

function toolHint(name: string, input: unknown): string {
  if (typeof input !== 'object' || input === null) return '';
  const i = input as Record<string, unknown>;
  // `cmd`: today's Codex names a command so, and a session converted from it keeps the name.
  const pick = i.command ?? i.cmd ?? i.file_path ?? i.path ?? i.pattern ?? i.url ?? i.query ?? i.description ?? i.prompt;
  if (typeof pick === 'string') return truncate(pick.replace(/\s+/g, ' '), 90);
  if (name === 'TodoWrite' && isTodos(i.todos)) return `${i.todos.filter((t) => t.status === 'completed').length} of ${i.todos.length} done`;
  return '';
}

interface Todo {
  content: string;
  status: string;
  activeForm?: string;
}

const TODO_MARK: Record<string, string> = { completed: '☑', in_progress: '◐', pending: '☐' };

/** Claude's task list (TodoWrite), as the checklist it is. */
function TodoList({ todos }: { todos: Todo[] }) {
  return (
    <ul className="todo-list" data-testid="todo-list">
      {todos.map((t, k) => (
        <li key={k} className={`todo todo-${t.status}`} data-status={t.status}>
          <span className="todo-mark" aria-label={t.status.replace('_', ' ')}>
            {TODO_MARK[t.status] ?? '•'}
          </span>
          <span>{t.status === 'in_progress' && t.activeForm ? t.activeForm : t.content}</span>
        </li>
      ))}
    </ul>
  );
}

const isTodos = (v: unknown): v is Todo[] =>
  Array.isArray(v) && v.every((t) => typeof t === 'object' && t !== null && typeof t.content === 'string' && typeof t.status === 'string');

/** Text that reads as a unified diff: file headers or hunks, and changed lines. */
export function looksLikeDiff(text: string): boolean {
  return /^(diff --git |--- \S|\+\+\+ \S|@@ -\d)/m.test(text) && /^[+-](?![+-]{2} )/m.test(text);
}

function ToolInput({ name, input }: { name: string; input: unknown }) {
  const i = (typeof input === 'object' && input !== null ? input : {}) as Record<string, unknown>;
  if (name === 'TodoWrite' && isTodos(i.todos)) return <TodoList todos={i.todos} />;
  if (name === 'Bash' && typeof i.command === 'string') return <Code code={i.command} lang="bash" />;
  if ((name === 'Edit' || name === 'MultiEdit') && typeof i.old_string === 'string' && typeof i.new_string === 'string') {
    const diff = [
      ...String(i.old_string).split('\n').map((l) => `- ${l}`),
      ...String(i.new_string).split('\n').map((l) => `+ ${l}`),
    ].join('\n');
    return (
      <>
        <div className="mono small muted" style={{ padding: '4px 8px' }}>
          {String(i.file_path ?? '')}
        </div>
        <Code code={diff} lang="diff" />
      </>
    );
  }
  if (name === 'Write' && typeof i.content === 'string') {
    const ext = String(i.file_path ?? '').split('.').pop();
    return (
      <>
        <div className="mono small muted" style={{ padding: '4px 8px' }}>
          {String(i.file_path ?? '')}
        </div>
        <Code code={i.content} lang={ext} />
      </>
    );
  }
  return <Code code={JSON.stringify(input, null, 2) ?? ''} lang="json" />;
}

function BlockView({ block, results, plain }: { block: Block; results: Map<string, ToolResult>; plain?: boolean }) {
  switch (block.kind) {
    case 'text':
      if (plain) return <div className="block plain">{block.text}</div>;
      return (
        <div className="block">
          <Markdown text={block.text} />
        </div>
      );
    case 'thinking':
      return (
        <details className="block thinking">
          <summary>Thinking</summary>
          <div style={{ whiteSpace: 'pre-wrap' }}>{block.text}</div>
        </details>
      );
    case 'tool_use': {
      const res = results.get(block.id);
      return (
        <details className={`block tool ${res?.isError ? 'err' : ''}`} data-tool={block.name}>
          <summary>
            <b>{block.name}</b>
            <span className="mono muted ellipsis">{toolHint(block.name, block.input)}</span>
            <span style={{ marginLeft: 'auto' }} className={`badge ${res ? (res.isError ? 'danger' : 'ok') : ''}`}>
              {res ? (res.isError ? 'error' : 'done') : 'pending'}
            </span>
          </summary>
          <ToolInput name={block.name} input={block.input} />
          {res && (
            <>
              <div className="muted small" style={{ padding: '4px 8px', borderTop: '1px solid var(--border)' }}>
                Result
              </div>
              {looksLikeDiff(res.text) ? <Code code={truncate(res.text, 20000)} lang="diff" /> : <pre>{truncate(res.text, 20000)}</pre>}
            </>
          )}
        </details>
      );
    }
    case 'image':
      return <div className="block muted">{block.label}</div>;
    case 'other':
      return (
        <details className="block tool">
          <summary>{block.type}</summary>
          <pre>{JSON.stringify(block.value, null, 2)}</pre>
        </details>
      );
  }
}

const ROLE_LABEL: Record<Message['role'], string> = {
  user: 'You',
  assistant: 'Claude',
  system: 'System',
  result: 'Turn finished',
  error: 'Error',
};

/** The text of a message's text blocks, as it would be copied. */
function messageText(m: Message): string {
  return m.blocks
    .filter((b): b is Extract<Block, { kind: 'text' }> => b.kind === 'text')
    .map((b) => b.text)
    .join('\n\n');
}

const hasToolUse = (m: Message) => m.blocks.some((b) => b.kind === 'tool_use');

// A message is drawn again only when it changed, or when it shows tool calls and results came in.
const MessageView = memo(function MessageView({ m, results, assistantName }: { m: Message; results: Map<string, ToolResult>; assistantName?: string }) {
  const translation = useMessageTranslation(() => messageText(m));
  const hasText = (m.role === 'user' || m.role === 'assistant') && messageText(m) !== '';
  return (
    <article className={`msg ${m.role}`} data-role={m.role}>
      <div className="msg-head">
        <span>{m.role === 'assistant' && assistantName ? assistantName : ROLE_LABEL[m.role]}</span>
        {m.subagent && <span className="badge">subagent</span>}
        {m.model && <span className="badge">{m.model}</span>}
        {m.meta && (
          <span style={{ textTransform: 'none' }}>
            {m.meta.cost !== undefined && formatCost(m.meta.cost)}
            {m.meta.durationMs !== undefined && ` · ${(m.meta.durationMs / 1000).toFixed(1)} s`}
            {m.meta.turns !== undefined && ` · ${m.meta.turns} turn${m.meta.turns === 1 ? '' : 's'}`}
          </span>
        )}
        {m.time && <span className="time">{formatIso(m.time)}</span>}
        {hasText && translation.button}
        {hasText && <CopyButton text={() => messageText(m)} className={`copy-msg ${m.time ? '' : 'push'}`} what="Copying the message" />}
      </div>
      {m.blocks.map((b, i) => (
        <BlockView key={i} block={b} results={results} plain={m.role !== 'assistant'} />
      ))}
      {translation.panel}
    </article>
  );
}, (a, b) => a.m === b.m && (a.results === b.results || !hasToolUse(a.m)));

/** `assistantName` labels the answers (the engine that wrote them); Claude by default. */
export function ConversationView({ conv, assistantName }: { conv: Conversation; assistantName?: string }) {
  const toast = useToast();
  // One handler for the copy buttons of every code block (they sit in rendered Markdown too).
  const onClick = (e: MouseEvent<HTMLDivElement>) => {
    const btn = (e.target as HTMLElement).closest<HTMLButtonElement>('button[data-copy-code]');
    if (!btn) return;
    e.preventDefault();
    const code = btn.parentElement?.querySelector('pre')?.textContent ?? '';
    copyText(code)
      .then(() => {
        btn.textContent = 'Copied';
        setTimeout(() => (btn.textContent = 'Copy'), 1500);
      })
      .catch((err) => toast.error(err, 'Copying the code'));
  };
  return (
    <div className="conv-messages" onClick={onClick}>
      {conv.messages.map((m) => (
        <MessageView key={m.key} m={m} results={conv.toolResults} assistantName={assistantName} />
      ))}
    </div>
  );
}
