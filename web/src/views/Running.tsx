export function RunningView() {
  return <div className="page"><h1>Running</h1></div>;
}
