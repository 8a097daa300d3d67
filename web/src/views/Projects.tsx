export function ProjectsView(_: { rest: string }) {
  return <div className="page"><h1>Projects</h1></div>;
}
