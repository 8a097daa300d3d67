import { useState } from 'react';
import { invoke } from '../lib/ipc';
import { Modal, useToast } from './ui';

type EnhancementResult = {
  originalPrompt: string;
  enhancedPrompt: string;
  contextCount: number;
  zorvikUsed: boolean;
  error: string | null;
};

/**
 * "Add code context" for the prompt box: searches the project's code for what the prompt is about
 * and shows the prompt with the found code appended, to edit and take into the box (or drop).
 */
export function AddCodeContext({
  prompt,
  projectPath,
  projectId,
  sessionId,
  disabled,
  onUse,
}: {
  prompt: string;
  projectPath: string;
  projectId?: string;
  sessionId?: string;
  disabled?: boolean;
  onUse: (text: string) => void;
}) {
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<EnhancementResult | null>(null);
  const [text, setText] = useState('');
  const toast = useToast();

  const search = () => {
    setBusy(true);
    const args: Record<string, unknown> = { prompt, projectPath };
    if (sessionId && projectId) Object.assign(args, { sessionId, projectId });
    invoke<EnhancementResult>('enhance_prompt_with_context', args)
      .then((r) => {
        setResult(r);
        setText(r.enhancedPrompt);
      })
      .catch((e) => toast.error(e, 'Adding code context'))
      .finally(() => setBusy(false));
  };

  const close = () => setResult(null);
  const found = result && !result.error && result.contextCount > 0;

  return (
    <>
      <button
        type="button"
        className="small"
        disabled={disabled || busy || !prompt.trim()}
        onClick={search}
        title="Search this project's code for what the prompt is about and append the relevant snippets"
        data-testid="add-code-context"
      >
        {busy ? 'Searching code…' : 'Add code context'}
      </button>
      {result && (
        <Modal title="Code context" onClose={close} wide>
          <div data-testid="code-context">
            {result.error ? (
              <div className="note note-error" role="alert" data-testid="code-context-error">
                No code context was added: {result.error}
              </div>
            ) : (
              <div className={`note ${found ? 'note-ok' : 'note-muted'}`} data-testid="code-context-count">
                {found
                  ? `${result.contextCount} code snippet${result.contextCount === 1 ? '' : 's'} added. Edit the prompt below if you like, then put it in the prompt box to send it.`
                  : 'No relevant code was found; the prompt is unchanged.'}
              </div>
            )}
            {!result.error && (
              <textarea
                aria-label="Prompt with code context"
                data-testid="code-context-prompt"
                className="mono"
                style={{ width: '100%', minHeight: '38vh', boxSizing: 'border-box', marginTop: 8 }}
                value={text}
                onChange={(e) => setText(e.target.value)}
              />
            )}
            <div className="modal-actions" style={{ marginTop: 10 }}>
              <button type="button" onClick={close}>
                {result.error ? 'Close' : 'Cancel'}
              </button>
              {!result.error && (
                <button
                  type="button"
                  className="primary"
                  disabled={!text.trim()}
                  onClick={() => {
                    onUse(text);
                    close();
                  }}
                  data-testid="code-context-use"
                >
                  Put in prompt box
                </button>
              )}
            </div>
          </div>
        </Modal>
      )}
    </>
  );
}
