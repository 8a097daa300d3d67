import { Spinner } from '../../components/ui';

/** The "Custom path" row of a CLI's settings card: a path field and its "Use this path" button. */
export function CustomPathField({
  id,
  placeholder,
  value,
  onChange,
  onSubmit,
  busy,
}: {
  id: string;
  placeholder: string;
  value: string;
  onChange: (value: string) => void;
  onSubmit: () => void;
  busy: boolean;
}) {
  return (
    <>
      <label htmlFor={id}>Custom path</label>
      <form
        className="row"
        onSubmit={(e) => {
          e.preventDefault();
          onSubmit();
        }}
      >
        <input id={id} className="mono grow" placeholder={placeholder} value={value} onChange={(e) => onChange(e.target.value)} />
        <button type="submit" className="primary" disabled={!value.trim() || busy}>
          Use this path
        </button>
      </form>
    </>
  );
}

/** The actions below a CLI's settings card: check again, and go back to finding the CLI automatically. */
export function CliPathActions({ checkLabel, onCheck, onClear, busy }: { checkLabel: string; onCheck: () => void; onClear: () => void; busy: boolean }) {
  return (
    <div className="row" style={{ marginTop: 10 }}>
      <button onClick={onCheck} disabled={busy}>
        {checkLabel}
      </button>
      <button onClick={onClear} disabled={busy}>
        Clear custom path
      </button>
      {busy && <Spinner />}
    </div>
  );
}
