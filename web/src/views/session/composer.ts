// The prompt box's state of the Claude session page: prompt, model, plan mode and thinking limit,
// kept as a draft per project and session so that a failed command or a reload never loses it.
import { useEffect, useState, type Dispatch, type SetStateAction } from 'react';

export interface ComposerState {
  prompt: string;
  model: string;
  /** The user typed or picked the model; otherwise the active provider's model takes its place. */
  modelChosen?: boolean;
  planMode: boolean;
  thinking: string;
}

const draftKey = (projectPath: string, sessionId?: string) => `varnel.draft:${projectPath}:${sessionId ?? 'new'}`;

function loadDraft(key: string): ComposerState {
  try {
    const v = JSON.parse(sessionStorage.getItem(key) ?? '');
    if (v && typeof v.prompt === 'string') return v;
  } catch {
    /* no draft */
  }
  return { prompt: '', model: localStorage.getItem('varnel.model') ?? 'sonnet', planMode: false, thinking: '' };
}

/**
 * The composer's state, first read from the draft of the opened session; with a provider active,
 * its model is the default. Every change is kept as the draft of the current session.
 */
export function useComposer(
  projectPath: string,
  initialSid: string | undefined,
  sessionId: string | undefined,
  providerModel: string | null | undefined,
): [ComposerState, Dispatch<SetStateAction<ComposerState>>] {
  const [composer, setComposer] = useState<ComposerState>(() => loadDraft(draftKey(projectPath, initialSid)));

  // With a provider active, its model is the default of the prompt box.
  useEffect(() => {
    if (providerModel) setComposer((c) => (c.modelChosen || c.model === providerModel ? c : { ...c, model: providerModel }));
  }, [providerModel]);

  // Keep the draft so that a failed command or a reload never loses what was typed.
  useEffect(() => {
    sessionStorage.setItem(draftKey(projectPath, sessionId), JSON.stringify(composer));
  }, [composer, projectPath, sessionId]);

  return [composer, setComposer];
}
