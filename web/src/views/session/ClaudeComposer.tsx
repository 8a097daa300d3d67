// The prompt box of the Claude session page: the prompt (Ctrl+Enter sends, Esc cancels, a pasted
// image is saved and mentioned), translation, code context and clipboard tools, Send or Cancel,
// and the run's model, mode, plan, thinking limit and checkpoint switch.
import type { Dispatch, RefObject, SetStateAction } from 'react';
import { PromptTranslate } from '../../components/Translate';
import { AddCodeContext } from '../../components/CodeContext';
import { useToast } from '../../components/ui';
import { readClipboardText, saveClipboardImage } from '../../lib/clipboard';
import { CheckpointSwitch } from '../../components/RunSettings';
import type { ComposerState } from './composer';
import type { RunMode } from './useClaudeRun';

export const MODELS: [string, string][] = [
  ['sonnet', 'Sonnet'],
  ['opus', 'Opus'],
  ['sonnet1m', 'Sonnet (1M context)'],
  ['haiku', 'Haiku'],
];

export function ClaudeComposer({
  composer,
  setComposer,
  textarea,
  running,
  cancelling,
  mode,
  setMode,
  sessionId,
  projectPath,
  projectId,
  providerModel,
  onSend,
  onCancel,
}: {
  composer: ComposerState;
  setComposer: Dispatch<SetStateAction<ComposerState>>;
  textarea: RefObject<HTMLTextAreaElement | null>;
  running: boolean;
  cancelling: boolean;
  mode: RunMode;
  setMode: (mode: RunMode) => void;
  sessionId?: string;
  projectPath: string;
  projectId: string;
  providerModel: string | null | undefined;
  onSend: () => void;
  onCancel: () => void;
}) {
  const toast = useToast();

  const insertText = (text: string) => {
    const el = textarea.current;
    setComposer((c) => {
      const start = el && document.activeElement === el ? el.selectionStart : c.prompt.length;
      const end = el && document.activeElement === el ? el.selectionEnd : c.prompt.length;
      return { ...c, prompt: c.prompt.slice(0, start) + text + c.prompt.slice(end) };
    });
    el?.focus();
  };

  const mention = (path: string) => `@${/\s/.test(path) ? `"${path}"` : path} `;

  // A pasted image is saved by the backend and mentioned by its path.
  const onPaste = (e: React.ClipboardEvent<HTMLTextAreaElement>) => {
    const images = [...e.clipboardData.items].filter((i) => i.kind === 'file' && i.type.startsWith('image/'));
    if (images.length === 0) return;
    e.preventDefault();
    for (const item of images) {
      const file = item.getAsFile();
      if (!file) continue;
      saveClipboardImage(file)
        .then((path) => {
          setComposer((c) => ({ ...c, prompt: `${c.prompt}${c.prompt && !/\s$/.test(c.prompt) ? ' ' : ''}${mention(path)}` }));
          toast.info('Pasted image saved and mentioned in the prompt');
        })
        .catch((err) => toast.error(err, 'Saving the pasted image'));
    }
  };

  const pasteClipboard = () =>
    readClipboardText()
      .then((t) => (t ? insertText(t) : toast.info('The clipboard holds no text.')))
      .catch((err) => toast.error(err, 'Reading the clipboard'));

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      onSend();
    } else if (e.key === 'Escape' && running) {
      e.preventDefault();
      onCancel();
    }
  };

  return (
    <form
      className="composer"
      onSubmit={(e) => {
        e.preventDefault();
        onSend();
      }}
    >
      <div className="composer-main">
        <textarea
          ref={textarea}
          aria-label="Prompt"
          data-testid="prompt"
          placeholder={running ? 'Claude is working…' : 'Ask Claude…  (Ctrl+Enter to send)'}
          value={composer.prompt}
          onChange={(e) => setComposer((c) => ({ ...c, prompt: e.target.value }))}
          onKeyDown={onKeyDown}
          onPaste={onPaste}
          autoFocus
        />
        <div className="composer-send">
          <div className="composer-tools">
            <PromptTranslate value={composer.prompt} onUse={(text) => setComposer((c) => ({ ...c, prompt: text }))} />
            <AddCodeContext prompt={composer.prompt} projectPath={projectPath} projectId={projectId} sessionId={sessionId} onUse={(text) => setComposer((c) => ({ ...c, prompt: text }))} />
            <button type="button" className="small" onClick={pasteClipboard} title="Insert the clipboard's text at the cursor (pasting an image mentions its saved file)">
              Paste
            </button>
          </div>
          {running ? (
            <button type="button" className="danger" onClick={onCancel} disabled={cancelling} data-testid="cancel">
              {cancelling ? 'Cancelling…' : 'Cancel (Esc)'}
            </button>
          ) : (
            <button type="submit" className="primary" disabled={!composer.prompt.trim()} data-testid="send">
              Send
            </button>
          )}
        </div>
      </div>
      <div className="row">
        <input
          aria-label="Model"
          list="varnel-models"
          // Room for the padding and the suggestion list's arrow besides the text itself.
          style={{ width: `calc(${Math.min(30, Math.max(6, composer.model.length + 1))}ch + 40px)` }}
          title="The model of this run: an alias or a full model name"
          value={composer.model}
          onChange={(e) => setComposer((c) => ({ ...c, model: e.target.value, modelChosen: true }))}
        />
        {providerModel && (
          <span
            className={`badge ${composer.model.trim() === providerModel ? 'accent' : 'warn'}`}
            data-testid="provider-model"
            title={
              composer.model.trim() === providerModel
                ? `The active provider's model; this run uses ${providerModel}`
                : `The active provider sets ${providerModel}; this run uses ${composer.model.trim() || '—'} instead`
            }
          >
            {composer.model.trim() === providerModel ? 'provider' : `provider: ${providerModel}`}
          </span>
        )}
        <datalist id="varnel-models">
          {MODELS.map(([id, label]) => (
            <option key={id} value={id}>
              {label}
            </option>
          ))}
        </datalist>
        <select aria-label="Run mode" value={mode} onChange={(e) => setMode(e.target.value as RunMode)}>
          {sessionId && <option value="resume">Resume</option>}
          <option value="continue">Continue latest</option>
          <option value="new">New session</option>
        </select>
        <label className="check" title="Claude plans without changing files">
          <input type="checkbox" checked={composer.planMode} onChange={(e) => setComposer((c) => ({ ...c, planMode: e.target.checked }))} />
          Plan
        </label>
        <label className="check" title="Thinking-token limit of this run (empty: the settings' limit)">
          <input
            type="number"
            min={0}
            step={1024}
            style={{ width: 96 }}
            placeholder="thinking"
            aria-label="Thinking-token limit"
            value={composer.thinking}
            onChange={(e) => setComposer((c) => ({ ...c, thinking: e.target.value }))}
          />
        </label>
        <CheckpointSwitch disabled={running} />
      </div>
    </form>
  );
}
