// The pages speak English. Some backend answers (provider lists, rewind warnings, permission
// checks, Gemini and Codex prompts) come in Chinese: they are shown with an English summary first
// and the original after it, quoted, so that nothing the backend said is hidden.

/** Characters of the CJK blocks (ideographs, their punctuation and full-width forms). */
const CJK = /[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uff00-\uffef]/;

/** Known backend texts: a pattern and the English words for it ($1… are the pattern's groups). */
const KNOWN: [RegExp, string][] = [
  [/^成功添加代理商配置[:：]\s*(.*)$/s, 'Provider added: $1'],
  [/^成功更新代理商配置[:：]\s*(.*)$/s, 'Provider updated: $1'],
  [/^成功删除代理商配置[:：]\s*(.*)$/s, 'Provider deleted: $1'],
  [/^已成功切换到\s*(.*?)\s*\(.*$/s, 'Switched to $1; Claude Code uses it from its next start'],
  [/^已清理所有ANTHROPIC环境变量/, 'Provider settings cleared from ~/.claude/settings.json'],
  [/^成功添加 Gemini 供应商[:：]\s*(.*)$/s, 'Gemini provider added: $1'],
  [/^成功更新 Gemini 供应商[:：]\s*(.*)$/s, 'Gemini provider updated: $1'],
  [/^成功删除 Gemini 供应商[:：]\s*(.*)$/s, 'Gemini provider deleted: $1'],
  [/^成功切换到 Gemini 供应商[:：]\s*(.*)$/s, 'Switched Gemini to $1'],
  [/^成功清理 Gemini 配置/, 'Gemini provider settings cleared; Gemini signs in with its own account again'],
  [/^连接测试成功[:：]/, 'Connection test passed: the endpoint answered'],
  [/^连接测试完成[，,]\s*状态[:：]\s*(.*)$/s, 'Connection test finished with status $1'],
  [/^连接测试完成[:：]\s*(.*)$/s, 'Address check finished: $1'],
  [/^连接测试失败[:：]\s*(.*)$/s, 'Connection test failed: $1'],
  [/^Gemini 系统提示词保存成功/, 'Gemini system prompt saved'],
  [/^Codex 系统提示词保存成功/, 'Codex system prompt saved'],
  [/^ID '(.*)' 已存在/, "A provider with the id '$1' already exists; choose another id"],
  [/^未找到ID为 '(.*)' 的配置/, "No provider with the id '$1'"],
  [/^第三方API需要设置认证令牌或API密钥/, 'A third-party address needs an auth token or an API key'],
  [/^已启用危险权限跳过模式/, 'Skipping permission checks is on: Claude Code runs every tool without asking'],
  [/^只读模式下允许写入工具/, 'The read-only mode allows a tool that writes'],
  [/^工具冲突[:：]\s*(.*?)\s*同时在允许和禁止列表中/, 'Tool conflict: $1 is both allowed and denied'],
  [/Git 操作已在配置中禁用/, 'Checkpoints are switched off in the execution settings: only the conversation can be rewound'],
  [/^此提示词来自 CLI 终端/, 'This prompt was typed in the CLI: only its messages can be removed, its code changes cannot be rewound'],
  [/^此提示词来自项目界面，但没有找到 Git 记录/, 'No checkpoint was found for this prompt: only its messages can be removed'],
  [/^此提示词没有关联的 Git 记录/, 'This prompt has no checkpoint: only its messages can be removed'],
  [/^无法回滚代码[:：]\s*提示词 #(\d+)/, 'The code cannot be rewound: prompt #$1 has no checkpoint'],
  [/^无法获取用户主目录/, 'The home folder could not be found'],
  [/^(读取|解析|写入|保存|创建|序列化|无法)/, 'A file could not be read or written'],
  [/^项目 '(.*?)'.*已永久删除/, "Project '$1' deleted"],
  [/^项目目录不存在/, 'The project folder no longer exists'],
];

/** Summaries that leave out details (paths, system errors) the original carries. */
const GENERAL = new Set(['A file could not be read or written', 'The code cannot be rewound: prompt #$1 has no checkpoint']);

/** A leading check mark that some fonts draw as an empty box, with the blanks after it. */
const LEADING_MARK = /^\s*\u2705\uFE0F?\s*/;

/** Whether the text holds words in Chinese (or Japanese, Korean) script. */
export function hasForeignScript(text: string): boolean {
  return CJK.test(text);
}

/**
 * The text as the pages show it: without a leading check mark, and when it is in another language,
 * an English summary followed by the original in quotes.
 */
export function inEnglish(text: string): string {
  const plain = text.replace(LEADING_MARK, '');
  if (!hasForeignScript(plain)) return plain;
  const firstLine = plain.split('\n').find((l) => l.trim() !== '') ?? plain;
  for (const [pattern, words] of KNOWN) {
    const m = firstLine.trim().match(pattern) ?? plain.trim().match(pattern);
    if (!m) continue;
    const summary = words.replace(/\$(\d)/g, (_, n) => m[Number(n)] ?? '');
    // A summary that names everything the text said stands alone; a general one keeps the details.
    return GENERAL.has(words) ? `${summary} (“${plain.trim()}”)` : summary;
  }
  return `The backend answered in another language: “${plain.trim()}”`;
}
