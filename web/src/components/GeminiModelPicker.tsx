import { useState } from 'react';
import type { GeminiModelInfo } from '../lib/gemini';

const CUSTOM = '\u0000custom';

/** The Gemini model list with a last choice for a model of one's own, typed in beside it. */
export function ModelPicker({
  id,
  label,
  models,
  value,
  onChange,
}: {
  id?: string;
  label: string;
  models: GeminiModelInfo[];
  value: string;
  onChange: (model: string) => void;
}) {
  const known = models.some((m) => m.id === value);
  const [typing, setTyping] = useState(false);
  const custom = typing || (!!value && !known);
  return (
    <span className="row" style={{ gap: 4 }}>
      <select
        id={id}
        aria-label={id ? undefined : label}
        value={custom ? CUSTOM : value}
        onChange={(e) => {
          if (e.target.value === CUSTOM) {
            setTyping(true);
            return;
          }
          setTyping(false);
          onChange(e.target.value);
        }}
      >
        {models.map((m) => (
          <option key={m.id} value={m.id} title={m.description}>
            {m.name}
          </option>
        ))}
        <option value={CUSTOM}>Custom model…</option>
      </select>
      {custom && (
        <input
          aria-label={`${label}: custom model id`}
          className="mono"
          style={{ width: 160 }}
          placeholder="model id"
          spellCheck={false}
          value={known ? '' : value}
          onChange={(e) => onChange(e.target.value.trim())}
        />
      )}
    </span>
  );
}
