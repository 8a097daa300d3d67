import { maskSecret } from '../../lib/format';

/** Names that hold keys or tokens, the same rule the backend's log masking uses. */
export const isSecretName = (name: string) => /key|token|secret|password|auth|credential/i.test(name);

/** A JSON value with the text of every secret-looking member masked, at every depth. */
export function maskJson(value: unknown, inSecret = false): unknown {
  if (typeof value === 'string') return inSecret ? maskSecret(value) : value;
  if (Array.isArray(value)) return value.map((v) => maskJson(v, inSecret));
  if (value && typeof value === 'object')
    return Object.fromEntries(Object.entries(value as Record<string, unknown>).map(([k, v]) => [k, maskJson(v, inSecret || isSecretName(k))]));
  return value;
}

/** TOML text with the values of secret-looking keys masked. */
export function maskToml(text: string): string {
  return text
    .split('\n')
    .map((line) => {
      const m = /^(\s*("?)([A-Za-z0-9_.-]+)\2\s*=\s*)(.+)$/.exec(line);
      return m && isSecretName(m[3]) ? `${m[1]}"${maskSecret(m[4].replace(/^"|"$/g, ''))}"` : line;
    })
    .join('\n');
}
