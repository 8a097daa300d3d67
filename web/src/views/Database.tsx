export function DatabaseView() {
  return <div className="page"><h1>Database</h1></div>;
}
