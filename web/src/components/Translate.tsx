import { useState } from 'react';
import { invoke } from '../lib/ipc';
import { useToast } from './ui';

export type TranslationConfig = {
  enabled: boolean;
  api_base_url: string;
  api_key: string;
  model: string;
  timeout_seconds: number;
  cache_ttl_seconds: number;
};

const LANG_NAME: Record<string, string> = { en: 'English', zh: 'Chinese' };
const langName = (code: string) => LANG_NAME[code] ?? code;

type Result = { source: string; text: string; changed: boolean };

/** Detects the text's language, then translates it (English ↔ Chinese). */
async function translateText(text: string): Promise<Result> {
  const source = await invoke<string>('detect_text_language', { text });
  const translated = await invoke<string>('translate', { text });
  return { source, text: translated, changed: translated !== text };
}

function ResultNote({ r, onUse, onClose }: { r: Result; onUse?: () => void; onClose: () => void }) {
  const target = r.source === 'zh' ? 'en' : 'zh';
  return (
    <div className="translation" data-testid="translation">
      <div className="row small muted">
        <span data-testid="translation-lang">
          Detected {langName(r.source)}
          {r.changed && ` → ${langName(target)}`}
        </span>
        <span className="grow" />
        {onUse && r.changed && (
          <button type="button" className="small" onClick={onUse}>
            Use translation
          </button>
        )}
        <button type="button" className="link small" onClick={onClose}>
          Close
        </button>
      </div>
      {r.changed ? (
        <div className="translation-text">{r.text}</div>
      ) : (
        <div className="small muted">
          No translation came back: translation is off, needs an API key, or the service failed. Set it up in{' '}
          <a href="#/settings/translation">Settings › Translation</a>.
        </div>
      )}
    </div>
  );
}

/** A "Translate" button for a conversation message; the translation shows below the message. */
export function useMessageTranslation(text: () => string) {
  const [result, setResult] = useState<Result | null>(null);
  const [busy, setBusy] = useState(false);
  const toast = useToast();
  const button = (
    <button
      type="button"
      className="link small"
      disabled={busy}
      onClick={() => {
        setBusy(true);
        translateText(text())
          .then(setResult)
          .catch((e) => toast.error(e, 'Translating the message'))
          .finally(() => setBusy(false));
      }}
    >
      {busy ? 'Translating…' : 'Translate'}
    </button>
  );
  const panel = result && <ResultNote r={result} onClose={() => setResult(null)} />;
  return { button, panel };
}

/** "Translate" for the prompt box: shows the translation and lets the user take it. */
export function PromptTranslate({ value, onUse }: { value: string; onUse: (text: string) => void }) {
  const [result, setResult] = useState<Result | null>(null);
  const [busy, setBusy] = useState(false);
  const toast = useToast();
  return (
    <span className="translation-anchor">
      <button
        type="button"
        className="small"
        disabled={busy || !value.trim()}
        title="Translate the prompt between English and Chinese"
        onClick={() => {
          setBusy(true);
          translateText(value)
            .then(setResult)
            .catch((e) => toast.error(e, 'Translating the prompt'))
            .finally(() => setBusy(false));
        }}
      >
        {busy ? 'Translating…' : 'Translate'}
      </button>
      {result && (
        <div className="translation-pop">
          <ResultNote
            r={result}
            onUse={() => {
              onUse(result.text);
              setResult(null);
            }}
            onClose={() => setResult(null)}
          />
        </div>
      )}
    </span>
  );
}
