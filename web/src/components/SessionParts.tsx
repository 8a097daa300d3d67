import type { ReactNode } from 'react';
import { Spinner } from './ui';
import { basename } from '../lib/format';

/** The start of a session page's header: back to the project, the engine's badge, the title, the folder. */
export function SessionHeading({ onClose, badge, title, projectPath }: { onClose?: () => void; badge?: ReactNode; title: string; projectPath: string }) {
  return (
    <>
      {onClose && (
        <button className="small" onClick={onClose} title="Back to the project">
          ←
        </button>
      )}
      {badge}
      <b data-testid="session-title">{title}</b>
      <span className="muted mono small ellipsis" title={projectPath}>
        {basename(projectPath)} · {projectPath}
      </span>
      <span style={{ marginLeft: 'auto' }} />
    </>
  );
}

/** What an empty conversation says: a known session has no messages yet, a new one starts with a prompt. */
export function EmptyConversation({ sessionId, what }: { sessionId?: string; what: string }) {
  return <div className="empty">{sessionId ? 'This session has no messages yet.' : `Type a prompt below to start a new ${what} session in this folder.`}</div>;
}

/** The line under a conversation while its run works (or is being cancelled). */
export function WorkingNote({ who, cancelling = false }: { who: string; cancelling?: boolean }) {
  return (
    <div className="muted small">
      <Spinner label={cancelling ? 'Cancelling…' : `${who} is working… (Esc cancels)`} />
    </div>
  );
}
