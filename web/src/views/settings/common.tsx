// What several settings tabs share: telling open session windows of a change, and the project
// path field with the known projects offered.
import type { Project } from '../../lib/types';
import { SETTINGS_CHANGED, tellSessionWindows } from '../../lib/relay';
import { useCommand } from '../../components/ui';

/** Lets open session windows know that what their next run uses has changed. */
export const announce = (what: string) => void tellSessionWindows(SETTINGS_CHANGED, { what });

export function ProjectPathInput({ value, onChange, id }: { value: string; onChange: (v: string) => void; id?: string }) {
  const projects = useCommand<Project[]>('list_projects');
  return (
    <>
      <input id={id} list="varnel-project-paths" placeholder="/path/to/project" value={value} onChange={(e) => onChange(e.target.value)} style={{ width: 340 }} />
      <datalist id="varnel-project-paths">
        {projects.data?.map((p) => (
          <option key={p.id} value={p.path} />
        ))}
      </datalist>
    </>
  );
}
