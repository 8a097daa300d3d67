import { useEffect, useState } from 'react';
import { ErrorNote, useBusy, useConfirm, useToast } from '../../components/ui';

/** A text file (CLAUDE.md, AGENTS.md, GEMINI.md) for editing: loaded once, saved with the button or Ctrl+S, marked while unsaved. */
export function TextFileEditor({
  title,
  label = title,
  what = title,
  minHeight = 300,
  load,
  save,
  onClose,
  onDirty,
}: {
  title: string;
  /** The text field's accessible name. */
  label?: string;
  /** The file as the busy and error notes name it. */
  what?: string;
  minHeight?: number;
  load: () => Promise<string>;
  save: (content: string) => Promise<string>;
  onClose?: () => void;
  /** Told whenever the text becomes unsaved or saved again. */
  onDirty?: (dirty: boolean) => void;
}) {
  const [text, setText] = useState<string | null>(null);
  const [orig, setOrig] = useState('');
  const [error, setError] = useState<unknown>();
  const [busy, run] = useBusy();
  const toast = useToast();
  const confirm = useConfirm();
  useEffect(() => {
    load()
      .then((t) => {
        setText(t ?? '');
        setOrig(t ?? '');
      })
      .catch(setError);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [title]);
  const doSave = () =>
    run(async () => {
      toast.success(await save(text ?? ''));
      setOrig(text ?? '');
    }, `Saving ${what}`);
  const dirty = text !== null && text !== orig;
  useEffect(() => {
    onDirty?.(dirty);
  }, [dirty, onDirty]);
  return (
    <section className="card">
      <div className="row">
        <h2 style={{ margin: 0 }} className="mono">
          {title}
        </h2>
        <span className="grow" />
        {dirty && <span className="badge warn">unsaved</span>}
        {onClose && (
          <button
            onClick={async () => {
              if (dirty && !(await confirm({ title: 'Close the file', body: 'Drop the unsaved changes?', confirm: 'Drop changes', danger: true })))
                return;
              onClose();
            }}
          >
            Close
          </button>
        )}
        <button className="primary" disabled={!dirty || busy} onClick={doSave}>
          Save
        </button>
      </div>
      <ErrorNote error={error} what={`Reading ${what}`} />
      {text !== null && (
        <textarea
          aria-label={label}
          spellCheck={false}
          style={{ marginTop: 8, minHeight }}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 's' && (e.ctrlKey || e.metaKey)) {
              e.preventDefault();
              if (dirty) doSave();
            }
          }}
        />
      )}
    </section>
  );
}
