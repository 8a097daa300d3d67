export function SettingsView(_: { tab: string }) {
  return <div className="page"><h1>Settings</h1></div>;
}
