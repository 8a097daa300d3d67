import { useEffect, useState } from 'react';
import { errorText, invoke } from '../lib/ipc';
import type { GitDiffStats } from '../lib/types';
import { Spinner, useBusy, useToast } from './ui';

/** Git's words for a folder that is no repository, or one without a first commit. */
const NO_REPO = /not a git repository|could not access 'HEAD'|ambiguous argument 'HEAD'|unknown revision|bad revision 'HEAD'/i;

export function formatDiffStats(s: GitDiffStats): string {
  return `+${s.linesAdded.toLocaleString()} −${s.linesRemoved.toLocaleString()} in ${s.filesChanged} file${s.filesChanged === 1 ? '' : 's'}`;
}

/**
 * Offers to make the folder a git repository with a first commit when it has none, so that prompt
 * checkpoints can be recorded. Shows nothing for a folder that has commits already.
 */
export function GitInitOffer({ projectPath, onInitialised }: { projectPath: string; onInitialised?: () => void }) {
  const [missing, setMissing] = useState(false);
  const [busy, run] = useBusy();
  const toast = useToast();
  useEffect(() => {
    let live = true;
    // Comparing HEAD with itself fails exactly when there is no repository or no commit yet.
    invoke<GitDiffStats>('get_git_diff_stats', { projectPath, fromCommit: 'HEAD', toCommit: 'HEAD' })
      .then(() => live && setMissing(false))
      .catch((e) => live && setMissing(NO_REPO.test(errorText(e))));
    return () => {
      live = false;
    };
  }, [projectPath]);
  if (!missing) return null;
  const init = () =>
    run(async () => {
      const created = await invoke<boolean>('check_and_init_git', { projectPath });
      toast.success(created ? 'Created a git repository with a first commit of the folder' : 'Made the first commit of the existing repository');
      setMissing(false);
      onInitialised?.();
    }, 'Initialising git');
  return (
    <div className="note note-warn row" role="region" aria-label="Git checkpoints">
      <span className="grow">This folder has no git history, so code cannot be checkpointed or rewound with the prompts.</span>
      {busy && <Spinner />}
      <button className="small" onClick={init} disabled={busy}>
        Initialise git
      </button>
    </div>
  );
}
