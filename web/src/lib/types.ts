// Records exchanged with the backend, with the backend's field names.

export interface ProviderConfig {
  id: string;
  name: string;
  description: string;
  base_url: string;
  auth_token?: string | null;
  api_key?: string | null;
  api_key_helper?: string | null;
  model?: string | null;
  enable_auto_api_key_helper?: boolean | null;
}

export interface CurrentProviderConfig {
  anthropic_base_url: string | null;
  anthropic_auth_token: string | null;
  anthropic_api_key: string | null;
  anthropic_api_key_helper: string | null;
  anthropic_model: string | null;
  anthropic_small_fast_model: string | null;
  api_timeout_ms: string | null;
  claude_code_disable_nonessential_traffic: string | null;
}

export type Engine = 'claude' | 'codex' | 'gemini';

export interface Project {
  id: string;
  path: string;
  /** Claude's sessions. */
  sessions: string[];
  created_at: number;
  /** The engines with sessions in the folder. */
  engines: Engine[];
}

export interface Session {
  id: string;
  project_id: string;
  project_path: string;
  todo_data: unknown;
  created_at: number;
  first_message: string | null;
  message_timestamp: string | null;
  last_message_timestamp: string | null;
  model: string | null;
}

export interface ProcessInfo {
  run_id: number;
  process_type: { ClaudeSession?: { session_id: string }; AgentRun?: { agent_id: number; agent_name: string } };
  pid: number;
  started_at: string;
  project_path: string;
  task: string;
  model: string;
}

export interface SessionStatePayload {
  session_id: string;
  status: 'started' | 'stopped';
  project_path?: string;
  model?: string;
  pid?: number;
  run_id?: number;
  success?: boolean;
  error?: string;
}

export interface ModelUsage {
  model: string;
  total_cost: number;
  total_tokens: number;
  input_tokens: number;
  output_tokens: number;
  cache_creation_tokens: number;
  cache_read_tokens: number;
  session_count: number;
}
export interface DailyUsage {
  date: string;
  total_cost: number;
  total_tokens: number;
  models_used: string[];
}
export interface ProjectUsage {
  project_path: string;
  project_name: string;
  total_cost: number;
  total_tokens: number;
  session_count: number;
  last_used: string;
}
export interface UsageStats {
  total_cost: number;
  total_tokens: number;
  total_input_tokens: number;
  total_output_tokens: number;
  total_cache_creation_tokens: number;
  total_cache_read_tokens: number;
  total_sessions: number;
  by_model: ModelUsage[];
  by_date: DailyUsage[];
  by_project: ProjectUsage[];
}

export type OutputFormat = 'StreamJson' | 'Json' | 'Text';
export type PermissionMode = 'Interactive' | 'AcceptEdits' | 'ReadOnly' | 'Plan';
export interface ClaudePermissionConfig {
  allowed_tools: string[];
  disallowed_tools: string[];
  permission_mode: PermissionMode;
  auto_approve_edits: boolean;
  enable_dangerous_skip: boolean;
}
export interface ClaudeExecutionConfig {
  output_format: OutputFormat;
  timeout_seconds: number | null;
  max_tokens: number | null;
  max_thinking_tokens: number | null;
  verbose: boolean;
  permissions: ClaudePermissionConfig;
  disable_rewind_git_operations: boolean;
}
export interface PermissionPreset {
  name: string;
  description: string;
  config: ClaudePermissionConfig;
}
export interface PermissionValidation {
  valid: boolean;
  errors: string[];
  warnings: string[];
}

export interface ClaudeMdFile {
  relative_path: string;
  absolute_path: string;
  size: number;
  modified: number;
}
export interface ClaudeVersionStatus {
  is_installed: boolean;
  version: string | null;
  output: string;
}

export interface ColumnInfo {
  cid: number;
  name: string;
  type_name: string;
  notnull: boolean;
  dflt_value: string | null;
  pk: boolean;
}
export interface TableInfo {
  name: string;
  row_count: number;
  columns: ColumnInfo[];
}
export interface TableData {
  table_name: string;
  columns: ColumnInfo[];
  rows: Record<string, unknown>[];
  total_rows: number;
  page: number;
  page_size: number;
  total_pages: number;
}
export interface QueryResult {
  columns: string[];
  rows: unknown[][];
  rows_affected: number | null;
  last_insert_rowid: number | null;
  /** Set when the rows were cut at the console's limit. */
  note?: string | null;
}
export interface IndexInfo {
  name: string;
  table_name: string;
  columns: string;
}
export interface DatabaseStats {
  total_tables: number;
  total_indexes: number;
  database_size_mb: number;
  wal_enabled: boolean;
  cache_size_mb: number;
  page_count: number;
  page_size: number;
  usage_entries_count: number;
  indexes: IndexInfo[];
}

export interface PromptRecord {
  index: number;
  text: string;
  gitCommitBefore: string;
  gitCommitAfter: string | null;
  timestamp: number;
  source: 'project' | 'cli';
}
export interface RewindCapabilities {
  conversation: boolean;
  code: boolean;
  both: boolean;
  warning: string | null;
  source: string;
}
export type RewindMode = 'conversation_only' | 'code_only' | 'both';

export interface WindowCreationResult {
  window_label: string;
  success: boolean;
}

export type ContextStatus = 'Active' | 'Idle' | 'Compacting' | { CompactionFailed: string };
export interface SessionContext {
  session_id: string;
  project_path: string;
  current_tokens: number;
  message_count: number;
  last_compaction: number | null;
  compaction_count: number;
  model: string;
  status: ContextStatus;
}
export interface AutoCompactConfig {
  enabled: boolean;
  max_context_tokens: number;
  compaction_threshold: number;
  min_compaction_interval: number;
  [key: string]: unknown;
}

export interface GitDiffStats {
  linesAdded: number;
  linesRemoved: number;
  filesChanged: number;
}

export interface SavedImageResult {
  success: boolean;
  file_path: string | null;
  error: string | null;
}

/** A Codex provider: a fragment of Codex's config.toml and the entries of its auth.json. */
export interface CodexProviderConfig {
  id: string;
  name: string;
  description: string | null;
  websiteUrl: string | null;
  category: string | null;
  auth: unknown;
  config: string;
  isOfficial: boolean | null;
  isPartner: boolean | null;
  createdAt: number | null;
}

export interface CurrentCodexConfig {
  auth: unknown;
  config: string;
  apiKey: string | null;
  baseUrl: string | null;
  model: string | null;
}

/** A Gemini provider: environment entries the Gemini CLI reads from its .env in API-key mode. */
export interface GeminiProviderConfig {
  id: string;
  name: string;
  description: string | null;
  websiteUrl: string | null;
  category: string | null;
  env: Record<string, string>;
  isOfficial: boolean | null;
  isPartner: boolean | null;
  createdAt: number | null;
}

export interface CurrentGeminiProviderConfig {
  env: Record<string, string>;
  settings: unknown;
  apiKey: string | null;
  baseUrl: string | null;
  model: string | null;
  selectedAuthType: string | null;
}
