import type { WindowParams } from '../lib/ipc';
export function SessionWindow({ params }: { params: WindowParams }) {
  return <div className="page"><h1>Session {params.sessionId}</h1></div>;
}
