import { useEffect, useMemo, useState } from 'react';
import { invoke } from '../lib/ipc';
import type { DailyUsage, ProjectUsage, UsageStats } from '../lib/types';
import { formatCost, formatIso, formatTokens, isoDay } from '../lib/format';
import { Empty, ErrorNote, PageHeader, Spinner, Tabs } from '../components/ui';

type Range = { kind: 'days'; days: number | null } | { kind: 'range'; start: string; end: string };
type Metric = 'cost' | 'tokens';

const PRESETS: [string, number | null][] = [
  ['All time', null],
  ['7 days', 7],
  ['30 days', 30],
  ['90 days', 90],
];

const COLORS = ['var(--chart-1)', 'var(--chart-2)', 'var(--chart-3)', 'var(--chart-4)', 'var(--chart-5)'];

function daysAgo(n: number): string {
  const d = new Date();
  d.setDate(d.getDate() - n);
  return isoDay(d);
}

/** Daily series in date order, with missing days filled in so the bars keep their spacing. */
function dailySeries(byDate: DailyUsage[]): DailyUsage[] {
  const sorted = [...byDate].filter((d) => /^\d{4}-\d{2}-\d{2}$/.test(d.date)).sort((a, b) => a.date.localeCompare(b.date));
  if (sorted.length < 2) return sorted;
  const map = new Map(sorted.map((d) => [d.date, d]));
  const out: DailyUsage[] = [];
  const start = new Date(`${sorted[0].date}T00:00:00`);
  const end = new Date(`${sorted[sorted.length - 1].date}T00:00:00`);
  const span = Math.round((end.getTime() - start.getTime()) / 86400000);
  if (span > 92) return byMonth(sorted);
  for (let d = new Date(start); d <= end; d.setDate(d.getDate() + 1)) {
    const key = isoDay(d);
    out.push(map.get(key) ?? { date: key, total_cost: 0, total_tokens: 0, models_used: [] });
  }
  return out;
}

/** Long periods are drawn one bar per month (keys YYYY-MM), empty months included. */
function byMonth(days: DailyUsage[]): DailyUsage[] {
  const months = new Map<string, DailyUsage>();
  for (const d of days) {
    const key = d.date.slice(0, 7);
    const m = months.get(key) ?? { date: key, total_cost: 0, total_tokens: 0, models_used: [] };
    m.total_cost += d.total_cost;
    m.total_tokens += d.total_tokens;
    for (const model of d.models_used) if (!m.models_used.includes(model)) m.models_used.push(model);
    months.set(key, m);
  }
  const out: DailyUsage[] = [];
  const [y0, m0] = days[0].date.split('-').map(Number);
  const [y1, m1] = days[days.length - 1].date.split('-').map(Number);
  for (let y = y0, m = m0; y < y1 || (y === y1 && m <= m1); m === 12 ? ((m = 1), y++) : m++) {
    const key = `${y}-${String(m).padStart(2, '0')}`;
    out.push(months.get(key) ?? { date: key, total_cost: 0, total_tokens: 0, models_used: [] });
  }
  return out;
}

/**
 * The value axis: four equal steps of a round size (1, 2 or 5 times a power of ten) that reach at
 * least `v`, and the decimals that show every step exactly. Whole numbers only for token counts.
 */
function valueAxis(v: number, whole: boolean): { max: number; step: number; decimals: number } {
  const raw = v > 0 ? v / 4 : whole ? 1 : 0.25;
  const p = Math.pow(10, Math.floor(Math.log10(raw)));
  const n = raw / p;
  let step = (n <= 1 ? 1 : n <= 2 ? 2 : n <= 5 ? 5 : 10) * p;
  if (whole) step = Math.max(1, Math.round(step));
  const decimals = Math.max(0, -Math.floor(Math.log10(step) + 1e-9));
  return { max: step * 4, step, decimals };
}

export function DailyChart({ data, metric }: { data: DailyUsage[]; metric: Metric }) {
  const W = 760;
  const H = 220;
  const pad = { l: 54, r: 8, t: 10, b: 28 };
  const val = (d: DailyUsage) => (metric === 'cost' ? d.total_cost : d.total_tokens);
  const axis = valueAxis(Math.max(0, ...data.map(val)), metric !== 'cost');
  const max = axis.max;
  const iw = W - pad.l - pad.r;
  const ih = H - pad.t - pad.b;
  const slot = data.length ? iw / data.length : 0;
  const bw = Math.min(slot * 0.7, 48);
  const labelEvery = Math.max(1, Math.ceil(data.length / 10));
  return (
    <div className="chart" data-testid="daily-chart">
      <svg viewBox={`0 0 ${W} ${H}`} role="img" aria-label={`Daily ${metric}`}>
        {[0, 1, 2, 3, 4].map((k) => {
          const y = pad.t + ih - (k / 4) * ih;
          const v = k * axis.step;
          return (
            <g key={k}>
              <line className="axis" x1={pad.l} x2={W - pad.r} y1={y} y2={y} strokeDasharray={k ? '2 3' : undefined} />
              <text x={pad.l - 6} y={y + 3} textAnchor="end">
                {metric === 'cost' ? `$${v.toFixed(Math.max(2, axis.decimals))}` : formatTokens(v)}
              </text>
            </g>
          );
        })}
        {data.map((d, i) => {
          const h = (val(d) / max) * ih;
          const x = pad.l + i * slot;
          return (
            <g key={d.date}>
              <rect className="bar" x={x + (slot - bw) / 2} y={pad.t + ih - h} width={Math.max(1, bw)} height={h} data-date={d.date}>
                <title>{`${d.date}: ${formatCost(d.total_cost)} · ${formatTokens(d.total_tokens)} tokens${d.models_used.length ? ` · ${d.models_used.join(', ')}` : ''}`}</title>
              </rect>
              {i % labelEvery === 0 && (
                <text x={x + slot / 2} y={H - 10} textAnchor="middle">
                  {d.date.length > 7 ? d.date.slice(5) : d.date}
                </text>
              )}
            </g>
          );
        })}
      </svg>
    </div>
  );
}

function ShareBars({ items }: { items: { label: string; value: number; sub: string }[] }) {
  const total = items.reduce((s, i) => s + i.value, 0) || 1;
  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 8 }}>
      {items.map((it, i) => (
        <div key={it.label}>
          <div className="row small">
            <span className="mono ellipsis grow" title={it.label}>
              {it.label}
            </span>
            <span className="muted">{it.sub}</span>
          </div>
          <div style={{ background: 'var(--panel-2)', borderRadius: 4 }}>
            <div className="hbar" style={{ width: `${Math.max(0.5, (it.value / total) * 100)}%`, background: COLORS[i % COLORS.length] }} />
          </div>
        </div>
      ))}
    </div>
  );
}

export function UsageView() {
  const [range, setRange] = useState<Range>({ kind: 'days', days: 30 });
  const [custom, setCustom] = useState({ start: daysAgo(30), end: isoDay(new Date()) });
  const [metric, setMetric] = useState<Metric>('cost');
  const [lastN, setLastN] = useState('14');
  const [tab, setTab] = useState<'overview' | 'models' | 'projects'>('overview');
  const [stats, setStats] = useState<UsageStats | null>(null);
  const [error, setError] = useState<unknown>();
  const [loading, setLoading] = useState(false);

  useEffect(() => {
    let live = true;
    setLoading(true);
    const p =
      range.kind === 'days'
        ? invoke<UsageStats>('get_usage_stats', range.days === null ? {} : { days: range.days })
        : invoke<UsageStats>('get_usage_by_date_range', { startDate: range.start, endDate: range.end });
    p.then((s) => {
      if (!live) return;
      setStats(s);
      setError(undefined);
    })
      .catch((e) => live && setError(e))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [range]);

  const series = useMemo(() => dailySeries(stats?.by_date ?? []), [stats]);
  const models = useMemo(() => [...(stats?.by_model ?? [])].sort((a, b) => b.total_cost - a.total_cost), [stats]);
  const projects = useMemo(() => [...(stats?.by_project ?? [])].sort((a, b) => b.total_cost - a.total_cost), [stats]);
  const rangeLabel = range.kind === 'days' ? (range.days === null ? 'all time' : `last ${range.days} days`) : `${range.start} – ${range.end}`;

  return (
    <div className="page">
      <PageHeader title="Usage" sub={`Tokens and cost from Claude Code session files, ${rangeLabel}.`}>
        {loading && <Spinner label="Scanning…" />}
        <div className="row" role="group" aria-label="Period">
          {PRESETS.map(([label, days]) => (
            <button
              key={label}
              className={range.kind === 'days' && range.days === days ? 'primary' : ''}
              onClick={() => setRange({ kind: 'days', days })}
            >
              {label}
            </button>
          ))}
        </div>
        <form
          className="row"
          onSubmit={(e) => {
            e.preventDefault();
            const n = Number(lastN);
            if (Number.isInteger(n) && n > 0) setRange({ kind: 'days', days: n });
          }}
        >
          <span className="muted">Last</span>
          <input type="number" min={1} aria-label="Number of days" style={{ width: 70 }} value={lastN} onChange={(e) => setLastN(e.target.value)} />
          <button type="submit" className={range.kind === 'days' && range.days !== null && !PRESETS.some(([, d]) => d === range.days) ? 'primary' : ''}>
            days
          </button>
        </form>
        <form
          className="row"
          onSubmit={(e) => {
            e.preventDefault();
            setRange({ kind: 'range', start: custom.start, end: custom.end });
          }}
        >
          <input type="date" aria-label="From" value={custom.start} onChange={(e) => setCustom((c) => ({ ...c, start: e.target.value }))} />
          <span className="muted">to</span>
          <input type="date" aria-label="To" value={custom.end} onChange={(e) => setCustom((c) => ({ ...c, end: e.target.value }))} />
          <button type="submit" className={range.kind === 'range' ? 'primary' : ''} disabled={!custom.start || !custom.end}>
            Apply
          </button>
        </form>
      </PageHeader>
      <ErrorNote error={error} what="Reading usage" />
      {stats && (
        <div className="stats" data-testid="usage-totals">
          <Stat label="Total cost" value={formatCost(stats.total_cost)} testId="total-cost" />
          <Stat label="Total tokens" value={formatTokens(stats.total_tokens)} testId="total-tokens" title={stats.total_tokens.toLocaleString('en-US')} />
          <Stat label={range.kind === 'range' ? 'Sessions' : 'Messages'} value={stats.total_sessions.toLocaleString('en-US')} />
          <Stat label="Input" value={formatTokens(stats.total_input_tokens)} />
          <Stat label="Output" value={formatTokens(stats.total_output_tokens)} />
          <Stat label="Cache write" value={formatTokens(stats.total_cache_creation_tokens)} />
          <Stat label="Cache read" value={formatTokens(stats.total_cache_read_tokens)} />
        </div>
      )}
      <Tabs
        value={tab}
        onChange={setTab}
        items={[
          ['overview', 'Over time'],
          ['models', 'By model'],
          ['projects', 'By project'],
        ]}
      />
      {stats && tab === 'overview' && (
        <section className="card">
          <div className="row" style={{ marginBottom: 6 }}>
            <h2 style={{ margin: 0 }}>
              {series.length && series[0].date.length === 7 ? 'Monthly' : 'Daily'} {metric === 'cost' ? 'cost' : 'tokens'}
            </h2>
            <span className="grow" />
            <Tabs
              value={metric}
              onChange={setMetric}
              items={[
                ['cost', 'Cost'],
                ['tokens', 'Tokens'],
              ]}
            />
          </div>
          {series.length === 0 ? <Empty>No usage in this period.</Empty> : <DailyChart data={series} metric={metric} />}
        </section>
      )}
      {stats && tab === 'models' && (
        <div className="charts">
          <section className="card">
            <h2>Cost share by model</h2>
            {models.length === 0 ? (
              <Empty>No usage in this period.</Empty>
            ) : (
              <ShareBars items={models.map((m) => ({ label: m.model, value: m.total_cost, sub: `${formatCost(m.total_cost)} · ${formatTokens(m.total_tokens)} tokens in+out (no cache)` }))} />
            )}
          </section>
          <section className="card tight">
            <table className="grid" data-testid="model-table">
              <thead>
                <tr>
                  <th>Model</th>
                  <th className="num">Cost</th>
                  <th className="num">Input</th>
                  <th className="num">Output</th>
                  <th className="num">Cache w/r</th>
                  <th className="num">Messages</th>
                </tr>
              </thead>
              <tbody>
                {models.map((m) => (
                  <tr key={m.model}>
                    <td className="mono">{m.model}</td>
                    <td className="num">{formatCost(m.total_cost)}</td>
                    <td className="num">{formatTokens(m.input_tokens)}</td>
                    <td className="num">{formatTokens(m.output_tokens)}</td>
                    <td className="num">
                      {formatTokens(m.cache_creation_tokens)} / {formatTokens(m.cache_read_tokens)}
                    </td>
                    <td className="num">{m.session_count}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </section>
        </div>
      )}
      {stats && tab === 'projects' && (
        <>
          <section className="card">
            <h2>Cost share by project</h2>
            {projects.length === 0 ? (
              <Empty>No usage in this period.</Empty>
            ) : (
              <ShareBars
                items={projects.slice(0, 12).map((p) => ({ label: p.project_path, value: p.total_cost, sub: `${formatCost(p.total_cost)} · ${formatTokens(p.total_tokens)} tokens with cache` }))}
              />
            )}
          </section>
          <ProjectStats />
        </>
      )}
    </div>
  );
}

function Stat({ label, value, testId, title }: { label: string; value: string; testId?: string; title?: string }) {
  return (
    <div className="stat" title={title}>
      <div className="label">{label}</div>
      <div className="value" data-testid={testId}>
        {value}
      </div>
    </div>
  );
}

/** Per-project table from the project statistics command, with its own date filter and order. */
function ProjectStats() {
  const [since, setSince] = useState('');
  const [until, setUntil] = useState('');
  const [order, setOrder] = useState<'desc' | 'asc'>('desc');
  const [rows, setRows] = useState<ProjectUsage[] | null>(null);
  const [error, setError] = useState<unknown>();
  const [applied, setApplied] = useState({ since: '', until: '' });

  useEffect(() => {
    const args: Record<string, unknown> = { order };
    if (applied.since && applied.until) {
      args.since = applied.since.replace(/-/g, '');
      args.until = applied.until.replace(/-/g, '');
    }
    invoke<ProjectUsage[]>('get_session_stats', args)
      .then((r) => {
        setRows(r);
        setError(undefined);
      })
      .catch(setError);
  }, [order, applied]);

  return (
    <section className="card tight">
      <form
        className="row"
        style={{ padding: '6px 10px', borderBottom: '1px solid var(--border)' }}
        onSubmit={(e) => {
          e.preventDefault();
          setApplied({ since, until });
        }}
      >
        <b>Projects</b>
        <span className="grow" />
        <input type="date" aria-label="Since" value={since} onChange={(e) => setSince(e.target.value)} />
        <span className="muted">to</span>
        <input type="date" aria-label="Until" value={until} onChange={(e) => setUntil(e.target.value)} />
        <button type="submit" className="small">
          Filter
        </button>
        <select aria-label="Order" value={order} onChange={(e) => setOrder(e.target.value as 'asc' | 'desc')}>
          <option value="desc">Highest cost first</option>
          <option value="asc">Lowest cost first</option>
        </select>
      </form>
      <ErrorNote error={error} what="Reading project statistics" />
      {rows && rows.length === 0 && <Empty>No projects.</Empty>}
      {rows && rows.length > 0 && (
        <table className="grid" data-testid="project-usage">
          <thead>
            <tr>
              <th>Project</th>
              <th className="num">Cost</th>
              <th className="num">Tokens</th>
              <th className="num">Messages</th>
              <th>Last used</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((p) => (
              <tr key={p.project_path}>
                <td title={p.project_path}>
                  <b>{p.project_name || p.project_path}</b>
                  <div className="mono muted small">{p.project_path}</div>
                </td>
                <td className="num">{formatCost(p.total_cost)}</td>
                <td className="num">{formatTokens(p.total_tokens)}</td>
                <td className="num">{p.session_count}</td>
                <td className="nowrap">{formatIso(p.last_used)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}
