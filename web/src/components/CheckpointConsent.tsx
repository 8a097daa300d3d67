// The question asked before the first checkpoint in a folder: a folder that is not a git
// repository becomes one only when the user says so (asked once per folder, the answer kept by the
// backend), and a first commit above the checkpoint limits is made only when the user says so too.
import { ReactNode, useCallback, useRef, useState } from 'react';
import { invoke } from '../lib/ipc';
import { Modal } from './ui';

interface FolderState {
  state: 'ready' | 'ask' | 'declined' | 'too-large' | 'off';
  files: number;
  bytes: number;
}

type Answer = 'allowed' | 'allowed-large' | 'declined' | null;

interface Question {
  projectPath: string;
  kind: 'ask' | 'too-large';
  files: number;
  bytes: number;
  resolve: (a: Answer) => void;
}

const mb = (bytes: number) => `${Math.max(1, Math.round(bytes / (1024 * 1024))).toLocaleString()} MB`;

/**
 * `ensure(projectPath)` asks what the folder's first checkpoint needs, when anything, and resolves
 * once answered (closing the dialog answers "not now": this prompt runs without a checkpoint and
 * the question comes again). Render `dialog` in the view.
 */
export function useCheckpointConsent(): { ensure: (projectPath: string) => Promise<void>; dialog: ReactNode } {
  const [question, setQuestion] = useState<Question | null>(null);
  const busy = useRef(false);
  const ensure = useCallback(async (projectPath: string) => {
    if (!projectPath || busy.current) return;
    busy.current = true;
    try {
      const st = await invoke<FolderState>('get_checkpoint_folder_state', { projectPath }).catch(() => null);
      if (!st || (st.state !== 'ask' && st.state !== 'too-large')) return;
      const answer = await new Promise<Answer>((resolve) =>
        setQuestion({ projectPath, kind: st.state as 'ask' | 'too-large', files: st.files, bytes: st.bytes, resolve }),
      );
      setQuestion(null);
      if (answer) await invoke('set_checkpoint_folder_consent', { projectPath, consent: answer }).catch(() => {});
      // A folder just allowed may still be above the limits: that is asked next.
      if (answer === 'allowed') {
        const again = await invoke<FolderState>('get_checkpoint_folder_state', { projectPath }).catch(() => null);
        if (again?.state === 'too-large') {
          const large = await new Promise<Answer>((resolve) =>
            setQuestion({ projectPath, kind: 'too-large', files: again.files, bytes: again.bytes, resolve }),
          );
          setQuestion(null);
          if (large) await invoke('set_checkpoint_folder_consent', { projectPath, consent: large }).catch(() => {});
        }
      }
    } finally {
      busy.current = false;
    }
  }, []);

  const dialog = question && (
    <Modal
      title={question.kind === 'ask' ? 'Checkpoints for this folder?' : 'Large first checkpoint'}
      onClose={() => question.resolve(null)}
    >
      <div className="modal-body" data-testid="checkpoint-consent">
        {question.kind === 'ask' ? (
          <p>
            <span className="mono">{question.projectPath}</span> is not a git repository. Checkpoints let you rewind code to
            any prompt: for that, the folder becomes a git repository and its files are committed before each prompt. Nothing
            is written to your git settings.
          </p>
        ) : (
          <p>
            The first checkpoint of <span className="mono">{question.projectPath}</span> would commit more than{' '}
            {question.files.toLocaleString()} files or {mb(question.bytes)}. You can change the limits in Settings.
          </p>
        )}
      </div>
      <div className="modal-actions">
        <button onClick={() => question.resolve('declined')}>Run without checkpoints</button>
        <button className="primary" autoFocus onClick={() => question.resolve(question.kind === 'ask' ? 'allowed' : 'allowed-large')}>
          {question.kind === 'ask' ? 'Use checkpoints' : 'Commit it anyway'}
        </button>
      </div>
    </Modal>
  );
  return { ensure, dialog };
}
