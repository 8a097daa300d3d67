// The conversation of the Claude session page: the builder lines are added to, the snapshot drawn
// at most once per frame, and the loading of a session's saved history.
import { useCallback, useRef, useState } from 'react';
import { useOncePerFrame } from '../../lib/oncePerFrame';
import { invoke } from '../../lib/ipc';
import { ConversationBuilder, type Conversation } from '../../lib/conversation';

export type ConversationState = ReturnType<typeof useConversation>;

export function useConversation(projectIdFor: (sid?: string) => string) {
  const builder = useRef(new ConversationBuilder());
  const [conv, setConv] = useState<Conversation>({ messages: [], toolResults: new Map() });
  const [historyError, setHistoryError] = useState<unknown>(undefined);
  const [loadingHistory, setLoadingHistory] = useState(false);

  // Many lines can arrive between two frames: draw at most once per frame.
  const publish = useOncePerFrame(() => setConv(builder.current.snapshot()));

  /** Replaces the conversation with the session's saved lines; false (and the error shown unless kept) on failure. */
  const loadHistory = useCallback(
    async (sid: string, keepOnError: boolean) => {
      setLoadingHistory(true);
      try {
        const lines = await invoke<unknown[]>('load_session_history', { sessionId: sid, projectId: projectIdFor(sid) });
        const b = new ConversationBuilder();
        for (const l of Array.isArray(lines) ? lines : []) b.add(l);
        builder.current = b;
        setHistoryError(undefined);
        publish();
        return true;
      } catch (e) {
        if (!keepOnError) setHistoryError(e);
        return false;
      } finally {
        setLoadingHistory(false);
      }
    },
    [projectIdFor, publish],
  );

  /** An empty conversation and no load error, as a newly opened session starts. */
  const clear = useCallback(() => {
    builder.current = new ConversationBuilder();
    setConv({ messages: [], toolResults: new Map() });
    setHistoryError(undefined);
  }, []);

  return { builder, conv, publish, historyError, loadingHistory, loadHistory, clear };
}
