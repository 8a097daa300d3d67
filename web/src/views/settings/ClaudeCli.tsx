// The "Claude CLI" tab: which Claude executable runs, and its version.
import { CliPathCard } from './CliPath';
import { invoke } from '../../lib/ipc';
import type { ClaudeVersionStatus } from '../../lib/types';

export function ClaudeCli() {
  return (
    <CliPathCard
      engine="Claude"
      title="Claude Code executable"
      testId="claude-path"
      customId="cli-custom"
      placeholder="/usr/local/bin/claude"
      commands={{ path: 'get_claude_path', set: 'set_custom_claude_path', clear: 'clear_custom_claude_path' }}
      check={async () => {
        const v = await invoke<ClaudeVersionStatus>('check_claude_version');
        return { installed: v.is_installed, version: v.version ? `v${v.version}` : null, output: v.output };
      }}
      checkWhat="Checking the Claude version"
      checkLabel="Check version"
    />
  );
}
