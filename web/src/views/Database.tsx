import { useEffect, useState } from 'react';
import { invoke } from '../lib/ipc';
import type { ColumnInfo, DatabaseStats, QueryResult, TableData, TableInfo } from '../lib/types';
import { Empty, ErrorNote, Modal, PageHeader, Spinner, Tabs, rowAction, useBusy, useCommand, useConfirm, useToast } from '../components/ui';

type Tab = 'data' | 'sql' | 'stats';

function cellText(v: unknown): string {
  if (v === null || v === undefined) return 'NULL';
  if (typeof v === 'object') return JSON.stringify(v);
  return String(v);
}

export function DatabaseView() {
  const tables = useCommand<TableInfo[]>('storage_list_tables');
  const [selected, setSelected] = useState<string | null>(null);
  const [tab, setTab] = useState<Tab>('data');
  const [busy, run] = useBusy();
  const toast = useToast();
  const confirm = useConfirm();

  // The first table, also when the chosen one is gone (a reset drops app_settings).
  useEffect(() => {
    if (tables.data?.length && !tables.data.some((t) => t.name === selected)) setSelected(tables.data[0].name);
  }, [tables.data, selected]);

  const reset = async () => {
    const ok = await confirm({
      title: 'Reset database',
      body: "Remove the stored settings (the app_settings table, such as a custom CLI path) and open the database anew? The usage history and tables of your own are kept.",
      confirm: 'Reset database',
      danger: true,
    });
    if (!ok) return;
    await run(async () => {
      await invoke('storage_reset_database');
      toast.success('Database reset');
      tables.reload();
    }, 'Resetting the database');
  };

  const info = tables.data?.find((t) => t.name === selected);
  return (
    <div className="page fill">
      <PageHeader title="Database" sub="The application's own SQLite database.">
        {busy && <Spinner />}
        <button onClick={tables.reload}>Reload</button>
        <button className="danger" onClick={reset} disabled={busy}>
          Reset…
        </button>
      </PageHeader>
      <ErrorNote error={tables.error} what="Listing tables" />
      <div className="split" style={{ gridTemplateColumns: '220px minmax(0, 1fr)' }}>
        <section className="card tight" style={{ overflow: 'auto' }}>
          <ul className="list" aria-label="Tables" data-testid="table-list">
            {tables.data?.map((t) => (
              <li
                key={t.name}
                className={`list-item ${t.name === selected ? 'selected' : ''}`}
                {...rowAction(() => {
                  setSelected(t.name);
                  setTab('data');
                })}
              >
                <span className="mono grow ellipsis">{t.name}</span>
                <span className="badge">{t.row_count}</span>
              </li>
            ))}
          </ul>
          {tables.data && tables.data.length === 0 && <Empty>No tables.</Empty>}
        </section>
        <section style={{ display: 'flex', flexDirection: 'column', gap: 8, minHeight: 0, minWidth: 0 }}>
          <Tabs
            value={tab}
            onChange={setTab}
            items={[
              ['data', selected ? `Rows of ${selected}` : 'Rows'],
              ['sql', 'SQL console'],
              ['stats', 'Statistics'],
            ]}
          />
          {tab === 'data' && (selected ? <TableBrowser key={selected} table={selected} info={info} onChanged={tables.reload} /> : <Empty>Choose a table.</Empty>)}
          {tab === 'sql' && <SqlConsole table={selected} onChanged={tables.reload} />}
          {tab === 'stats' && <Stats />}
        </section>
      </div>
    </div>
  );
}

function TableBrowser({ table, info, onChanged }: { table: string; info?: TableInfo; onChanged: () => void }) {
  const [page, setPage] = useState(1);
  const [pageSize, setPageSize] = useState(50);
  const [search, setSearch] = useState('');
  const [applied, setApplied] = useState('');
  const data = useCommand<TableData>('storage_read_table', { tableName: table, page, pageSize, ...(applied ? { searchQuery: applied } : {}) });
  const [editing, setEditing] = useState<{ row: Record<string, unknown> | null } | null>(null);
  const [busy, run] = useBusy();
  const toast = useToast();
  const confirm = useConfirm();
  const columns = data.data?.columns ?? info?.columns ?? [];

  const keyOf = (row: Record<string, unknown>) => {
    const pk = columns.filter((c) => c.pk);
    const cols = pk.length ? pk : columns;
    return Object.fromEntries(cols.map((c) => [c.name, row[c.name] ?? null]));
  };

  // Rows are found again by `column = value` on their key; a NULL (or a BLOB, shown as base64 text)
  // never compares equal, so an edit or delete of such a row would change nothing.
  const unmatchable = (row: Record<string, unknown>): string | null => {
    const key = keyOf(row);
    const bad = columns.filter((c) => c.name in key && (key[c.name] === null || /BLOB/i.test(c.type_name)));
    if (bad.length === 0) return null;
    return `This row cannot be found again by its ${columns.some((c) => c.pk) ? 'key' : 'values'}: ${bad
      .map((c) => c.name)
      .join(', ')} ${bad.length === 1 ? 'is' : 'are'} NULL or BLOB. Change it in the SQL console.`;
  };

  const remove = async (row: Record<string, unknown>) => {
    const key = keyOf(row);
    const ok = await confirm({
      title: 'Delete row',
      body: <span className="mono small">{JSON.stringify(key)}</span>,
      confirm: 'Delete',
      danger: true,
    });
    if (!ok) return;
    await run(async () => {
      await invoke('storage_delete_row', { tableName: table, primaryKeyValues: key });
      toast.success('Row deleted');
      data.reload();
      onChanged();
    }, 'Deleting the row');
  };

  const d = data.data;
  return (
    <div className="card tight" style={{ display: 'flex', flexDirection: 'column', minHeight: 0, flex: 1 }}>
      <form
        className="row"
        style={{ padding: '6px 10px', borderBottom: '1px solid var(--border)' }}
        onSubmit={(e) => {
          e.preventDefault();
          setPage(1);
          setApplied(search);
        }}
      >
        <input type="search" placeholder="Search text columns (% and _ are wildcards)" aria-label="Search rows" value={search} onChange={(e) => setSearch(e.target.value)} style={{ width: 300 }} />
        <button type="submit">Search</button>
        {applied && (
          <button
            type="button"
            className="link"
            onClick={() => {
              setSearch('');
              setApplied('');
              setPage(1);
            }}
          >
            clear
          </button>
        )}
        <span className="grow" />
        {(data.loading || busy) && <Spinner />}
        <button type="button" onClick={() => setEditing({ row: null })}>
          Insert row
        </button>
      </form>
      <ErrorNote error={data.error} what={`Reading ${table}`} />
      <div className="table-wrap" style={{ flex: 1 }}>
        {d && d.rows.length === 0 && <Empty>{applied ? 'No row matches.' : 'The table is empty.'}</Empty>}
        {d && d.rows.length > 0 && (
          <table className="grid" data-testid="rows">
            <thead>
              <tr>
                {columns.map((c) => (
                  <th key={c.name} title={`${c.type_name}${c.notnull ? ' NOT NULL' : ''}${c.pk ? ' PRIMARY KEY' : ''}`}>
                    {c.name}
                    {c.pk && (
                      <>
                        {' '}
                        <span className="badge accent">PK</span>
                      </>
                    )}
                  </th>
                ))}
                <th />
              </tr>
            </thead>
            <tbody>
              {d.rows.map((r, i) => {
                const stuck = unmatchable(r);
                return (
                  <tr key={i} onDoubleClick={() => !stuck && setEditing({ row: r })}>
                    {columns.map((c) => (
                      <td key={c.name} className={`cell ${r[c.name] === null ? 'muted' : ''}`} title={cellText(r[c.name])}>
                        {cellText(r[c.name])}
                      </td>
                    ))}
                    <td className="nowrap" title={stuck ?? undefined}>
                      <button className="small" onClick={() => setEditing({ row: r })} disabled={!!stuck}>
                        Edit
                      </button>{' '}
                      <button className="small danger" onClick={() => remove(r)} disabled={busy || !!stuck}>
                        Delete
                      </button>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        )}
      </div>
      {d && (
        <div className="row" style={{ padding: '6px 10px', borderTop: '1px solid var(--border)' }}>
          <span className="muted small">
            {d.total_rows} row{d.total_rows === 1 ? '' : 's'}
            {applied ? ' match' : ''}
          </span>
          <span className="grow" />
          <select aria-label="Page size" value={pageSize} onChange={(e) => (setPageSize(Number(e.target.value)), setPage(1))}>
            {[25, 50, 100, 250].map((n) => (
              <option key={n} value={n}>
                {n} / page
              </option>
            ))}
          </select>
          <button className="small" disabled={page <= 1} onClick={() => setPage(1)}>
            «
          </button>
          <button className="small" disabled={page <= 1} onClick={() => setPage((p) => p - 1)}>
            ‹ Prev
          </button>
          <span className="small">
            Page {page} of {Math.max(1, d.total_pages)}
          </span>
          <button className="small" disabled={page >= d.total_pages} onClick={() => setPage((p) => p + 1)}>
            Next ›
          </button>
          <button className="small" disabled={page >= d.total_pages} onClick={() => setPage(d.total_pages)}>
            »
          </button>
        </div>
      )}
      {editing && (
        <RowEditor
          table={table}
          columns={columns}
          row={editing.row}
          keyOf={keyOf}
          onClose={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            data.reload();
            onChanged();
          }}
        />
      )}
    </div>
  );
}

/** Reads an edited cell back into a JSON value that fits the column's declared type. */
function parseCell(text: string, col: ColumnInfo): unknown {
  const t = col.type_name.toUpperCase();
  if (/INT|REAL|FLOA|DOUB|NUM|DEC/.test(t) && text.trim() !== '' && !Number.isNaN(Number(text))) return Number(text);
  if (/BOOL/.test(t) && (text === 'true' || text === 'false')) return text === 'true';
  return text;
}

function RowEditor({
  table,
  columns,
  row,
  keyOf,
  onClose,
  onSaved,
}: {
  table: string;
  columns: ColumnInfo[];
  row: Record<string, unknown> | null;
  keyOf: (r: Record<string, unknown>) => Record<string, unknown>;
  onClose: () => void;
  onSaved: () => void;
}) {
  const [values, setValues] = useState<Record<string, { text: string; isNull: boolean }>>(() =>
    Object.fromEntries(
      columns.map((c) => {
        const v = row ? row[c.name] : undefined;
        return [c.name, { text: v === null || v === undefined ? '' : cellText(v), isNull: row ? v === null : false }];
      }),
    ),
  );
  const [touched, setTouched] = useState<Set<string>>(new Set());
  const [busy, run] = useBusy();
  const toast = useToast();

  const set = (name: string, v: Partial<{ text: string; isNull: boolean }>) => {
    setValues((vs) => ({ ...vs, [name]: { ...vs[name], ...v } }));
    setTouched((t) => new Set(t).add(name));
  };

  const save = () =>
    run(async () => {
      const val = (c: ColumnInfo) => (values[c.name].isNull ? null : parseCell(values[c.name].text, c));
      if (row) {
        const updates = Object.fromEntries(columns.filter((c) => touched.has(c.name)).map((c) => [c.name, val(c)]));
        if (Object.keys(updates).length === 0) return onClose();
        await invoke('storage_update_row', { tableName: table, primaryKeyValues: keyOf(row), updates });
        toast.success('Row updated');
      } else {
        // Untouched empty columns are left out so that the table's defaults apply.
        const vals = Object.fromEntries(
          columns.filter((c) => touched.has(c.name) && (values[c.name].isNull || values[c.name].text !== '' || !c.pk)).map((c) => [c.name, val(c)]),
        );
        const id = await invoke<number>('storage_insert_row', { tableName: table, values: vals });
        toast.success(`Row inserted (rowid ${id})`);
      }
      onSaved();
    }, row ? 'Updating the row' : 'Inserting the row');

  return (
    <Modal title={row ? `Edit row of ${table}` : `Insert into ${table}`} onClose={onClose} wide>
      <form
        className="form-grid"
        onSubmit={(e) => {
          e.preventDefault();
          save();
        }}
      >
        {columns.map((c) => (
          <div key={c.name} style={{ display: 'contents' }}>
            <label htmlFor={`col-${c.name}`} title={c.type_name}>
              <span className="mono">{c.name}</span> <span className="small">{c.type_name}</span>
              {c.pk && <span className="badge accent">key</span>}
            </label>
            <div className="row">
              <input
                id={`col-${c.name}`}
                className="mono grow"
                value={values[c.name].text}
                disabled={values[c.name].isNull}
                placeholder={values[c.name].isNull ? 'NULL' : c.dflt_value ? `default ${c.dflt_value}` : ''}
                onChange={(e) => set(c.name, { text: e.target.value })}
              />
              <label className="check small">
                <input type="checkbox" checked={values[c.name].isNull} onChange={(e) => set(c.name, { isNull: e.target.checked })} /> NULL
              </label>
            </div>
          </div>
        ))}
        <div className="span modal-actions">
          <button type="button" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="primary" disabled={busy}>
            {row ? 'Save' : 'Insert'}
          </button>
        </div>
      </form>
    </Modal>
  );
}

// What the console once showed whatever the table; still in the storage of open tabs.
const OLD_SAMPLE = 'SELECT * FROM usage_entries LIMIT 20;';
const quoteIdent = (name: string) => `"${name.replace(/"/g, '""')}"`;
const sampleQuery = (table: string | null) => (table ? `SELECT * FROM ${quoteIdent(table)} LIMIT 20;` : '');

/**
 * The statements of an SQL text, split at semicolons outside quotes, brackets and comments; pieces
 * holding nothing but white space and comments are dropped.
 */
export function splitStatements(sql: string): string[] {
  const out: string[] = [];
  let start = 0;
  let code = false; // the current piece holds something besides comments
  for (let i = 0; i < sql.length; i++) {
    const c = sql[i];
    if (c === '-' && sql[i + 1] === '-') {
      const end = sql.indexOf('\n', i);
      i = end < 0 ? sql.length : end;
    } else if (c === '/' && sql[i + 1] === '*') {
      const end = sql.indexOf('*/', i + 2);
      i = end < 0 ? sql.length : end + 1;
    } else if (c === "'" || c === '"' || c === '`' || c === '[') {
      const close = c === '[' ? ']' : c;
      let j = i + 1;
      for (; j < sql.length; j++) {
        if (sql[j] === close) {
          if (close !== ']' && sql[j + 1] === close) j++;
          else break;
        }
      }
      i = j;
      code = true;
    } else if (c === ';') {
      if (code) out.push(sql.slice(start, i + 1).trim());
      start = i + 1;
      code = false;
    } else if (!/\s/.test(c)) {
      code = true;
    }
  }
  if (code) out.push(sql.slice(start).trim());
  return out;
}

function SqlConsole({ table, onChanged }: { table: string | null; onChanged: () => void }) {
  const [query, setQuery] = useState(() => sessionStorage.getItem('varnel.sql') ?? sampleQuery(table));
  // The sample query follows the chosen table until the user writes a query of their own.
  const [shownFor, setShownFor] = useState<string | null>(() => sessionStorage.getItem('varnel.sql.table') ?? table);
  useEffect(() => {
    if (table === shownFor) return;
    setQuery((q) => (!q.trim() || q === sampleQuery(shownFor) || q === OLD_SAMPLE ? sampleQuery(table) : q));
    setShownFor(table);
  }, [table, shownFor]);
  useEffect(() => {
    if (shownFor) sessionStorage.setItem('varnel.sql.table', shownFor);
  }, [shownFor]);
  const [result, setResult] = useState<QueryResult | null>(null);
  const [plan, setPlan] = useState<string | null>(null);
  const [error, setError] = useState<unknown>();
  const [busy, run] = useBusy();
  useEffect(() => sessionStorage.setItem('varnel.sql', query), [query]);

  const exec = () =>
    run(async () => {
      setPlan(null);
      // The backend runs only the first statement of a text; several are refused here rather than
      // dropped without a word.
      const count = splitStatements(query).length;
      if (count > 1) {
        setResult(null);
        setError(new Error(`The console runs one statement at a time, and this text holds ${count}. Run them one by one.`));
        return;
      }
      try {
        const r = await invoke<QueryResult>('storage_execute_sql', { query });
        setResult(r);
        setError(undefined);
        if (r.rows_affected !== null) onChanged();
      } catch (e) {
        setResult(null);
        setError(e);
      }
    });
  const explain = () =>
    run(async () => {
      try {
        setPlan(await invoke<string>('storage_analyze_query', { query }));
        setError(undefined);
      } catch (e) {
        setError(e);
      }
    });

  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 8, minHeight: 0 }}>
      <textarea
        aria-label="SQL"
        spellCheck={false}
        style={{ minHeight: 110 }}
        value={query}
        onChange={(e) => setQuery(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            exec();
          }
        }}
      />
      <div className="row">
        <button className="primary" onClick={exec} disabled={busy || !query.trim()}>
          Run (Ctrl+Enter)
        </button>
        <button onClick={explain} disabled={busy || !query.trim()}>
          Explain
        </button>
        {busy && <Spinner />}
      </div>
      <ErrorNote error={error} />
      {/did you mean to call query/.test(String(error ?? '')) && (
        <div className="note note-muted" data-testid="sql-rows-hint">
          Rows are shown only for a statement that begins with SELECT; this one returned rows, so it was stopped after its first
          step. Ask for them with a SELECT, for example SELECT * FROM pragma_table_info('usage_entries').
        </div>
      )}
      {plan !== null && <pre className="card mono small">{plan || '(no plan)'}</pre>}
      {result && result.rows_affected !== null && (
        <div className="note note-ok">
          {result.rows_affected} row{result.rows_affected === 1 ? '' : 's'} affected
          {result.last_insert_rowid ? ` · last rowid ${result.last_insert_rowid}` : ''}
        </div>
      )}
      {result?.note && (
        <div className="note note-warn" data-testid="sql-cut">
          {result.note}
        </div>
      )}
      {result && result.columns.length > 0 && (
        <div className="card tight table-wrap" style={{ maxHeight: '50vh' }}>
          <table className="grid" data-testid="sql-result">
            <thead>
              <tr>
                {result.columns.map((c, i) => (
                  <th key={i}>{c}</th>
                ))}
              </tr>
            </thead>
            <tbody>
              {result.rows.map((r, i) => (
                <tr key={i}>
                  {r.map((v, j) => (
                    <td key={j} className={`cell ${v === null ? 'muted' : ''}`} title={cellText(v)}>
                      {cellText(v)}
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
          <div className="muted small" style={{ padding: '4px 8px' }}>
            {result.rows.length} row{result.rows.length === 1 ? '' : 's'}
          </div>
        </div>
      )}
    </div>
  );
}

function Stats() {
  const stats = useCommand<DatabaseStats>('storage_get_performance_stats');
  const s = stats.data;
  return (
    <>
      <ErrorNote error={stats.error} what="Reading statistics" />
      {!s && !stats.error && <Spinner label="Loading…" />}
      {s && (
        <>
          <div className="stats">
            <div className="stat">
              <div className="label">Tables</div>
              <div className="value">{s.total_tables}</div>
            </div>
            <div className="stat">
              <div className="label">Indexes</div>
              <div className="value">{s.total_indexes}</div>
            </div>
            <div className="stat">
              <div className="label">Size</div>
              <div className="value">{s.database_size_mb.toFixed(2)} MB</div>
            </div>
            <div className="stat">
              <div className="label">Pages</div>
              <div className="value">
                {s.page_count} × {s.page_size}
              </div>
            </div>
            <div className="stat">
              <div className="label">Cache</div>
              <div className="value">{s.cache_size_mb.toFixed(2)} MB</div>
            </div>
            <div className="stat">
              <div className="label">WAL</div>
              <div className="value">{s.wal_enabled ? 'on' : 'off'}</div>
            </div>
            <div className="stat">
              <div className="label">Usage rows</div>
              <div className="value">{s.usage_entries_count}</div>
            </div>
          </div>
          <div className="card tight">
            <table className="grid">
              <thead>
                <tr>
                  <th>Index</th>
                  <th>Table</th>
                  <th>First column</th>
                </tr>
              </thead>
              <tbody>
                {s.indexes.map((i) => (
                  <tr key={i.name}>
                    <td className="mono">{i.name}</td>
                    <td className="mono">{i.table_name}</td>
                    <td className="mono">{i.columns}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        </>
      )}
    </>
  );
}
