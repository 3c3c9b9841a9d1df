// Drives `velmor mcp` with the official MCP TypeScript SDK client, as an
// agent would: connect, list the tools, start a job, wait until it is done,
// then read its status, the session list and the memory view. Prints one
// JSON object with everything the server said.
//
//   node run_job.mjs <velmor binary> <app port> <velmor home> <job message>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [velmor, port, home, message] = process.argv.slice(2);
const report = { waits: [] };

const transport = new StdioClientTransport({
  command: velmor,
  args: ["mcp", "--port", port],
  env: { VELMOR_HOME: home },
  cwd: home,
  stderr: "inherit",
});
const client = new Client({ name: "velmor-test-agent", version: "1.0.0" });
await client.connect(transport);
report.serverVersion = client.getServerVersion();
report.serverCapabilities = client.getServerCapabilities();

report.tools = (await client.listTools()).tools;
await client.ping();

const text = (result) => ({ text: result.content.map((c) => c.text).join(""), isError: result.isError === true });
const call = async (name, args) =>
  text(await client.callTool({ name, arguments: args }, undefined, { timeout: 120000 }));

report.start = await call("start_job", { message });
const id = /^Started session (\S+)\./.exec(report.start.text)?.[1];
report.id = id ?? null;
if (id) {
  // Idle with nothing queued is the end of the job; a few waits at most.
  for (let i = 0; i < 6; i++) {
    const waited = await call("wait_for_job", { id, seconds: 20 });
    report.waits.push(waited);
    if (waited.isError || !/^status: (running|paused)/.test(waited.text)) break;
  }
  report.status = await call("job_status", { id });
}
report.sessions = await call("list_sessions", {});
report.memory = await call("what_velmor_remembers", {});

await client.close();
process.stdout.write(JSON.stringify(report) + "\n");
