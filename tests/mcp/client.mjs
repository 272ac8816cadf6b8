// The official MCP client, driven one JSON line at a time on standard input; each command's
// outcome is one JSON line on standard output. Tests and benches run it against the endpoint.
//
//   node client.mjs http://127.0.0.1:PORT/mcp
//   {"op":"connect"}                                    -> {"ok":true,"sessionId":..,"protocolVersion":..,"server":{..}}
//   {"op":"list"}                                       -> the tools/list result
//   {"op":"call","name":"ssh_exec","arguments":{..}}    -> the tools/call result
//   {"op":"repeat","name":..,"arguments":..,"count":N}  -> {"ns":[...]} each call's round trip
//   {"op":"repeatPost","url":..,"headers":{..},"body":..,"count":N}
//                                                       -> {"ns":[...]} each plain POST's round trip
//   {"op":"close"}                                      -> {"ok":true}, then the process ends
// A failure of a command is {"error":"<message>"}; the driver goes on with the next line.
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const url = new URL(process.argv[2]);
let client;
let transport;

async function run(command) {
  switch (command.op) {
    case "connect": {
      client = new Client({ name: "keldaro-tests", version: "1.0.0" });
      transport = new StreamableHTTPClientTransport(url);
      await client.connect(transport);
      return {
        ok: true,
        sessionId: transport.sessionId,
        protocolVersion: transport.protocolVersion,
        server: client.getServerVersion(),
        capabilities: client.getServerCapabilities(),
      };
    }
    case "list":
      return await client.listTools();
    case "call":
      return await client.callTool({ name: command.name, arguments: command.arguments });
    case "repeat": {
      const ns = [];
      for (let i = 0; i < command.count; i++) {
        const start = process.hrtime.bigint();
        const result = await client.callTool({ name: command.name, arguments: command.arguments });
        ns.push(Number(process.hrtime.bigint() - start));
        if (result.isError) throw new Error("call failed: " + JSON.stringify(result.content));
      }
      return { ns };
    }
    case "repeatPost": {
      // The same runtime and HTTP client as the SDK's calls, so only the endpoints differ.
      const ns = [];
      for (let i = 0; i < command.count; i++) {
        const start = process.hrtime.bigint();
        const response = await fetch(command.url, { method: "POST", headers: command.headers, body: command.body });
        const text = await response.text();
        ns.push(Number(process.hrtime.bigint() - start));
        if (!response.ok) throw new Error("POST failed: " + response.status + " " + text);
      }
      return { ns };
    }
    case "close":
      if (transport) await transport.terminateSession();
      if (client) await client.close();
      return { ok: true };
    default:
      throw new Error("unknown op " + command.op);
  }
}

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  if (line.trim() === "") continue;
  let reply;
  let command = {};
  try {
    command = JSON.parse(line);
    reply = await run(command);
  } catch (e) {
    reply = { error: String(e && e.message ? e.message : e) };
  }
  process.stdout.write(JSON.stringify(reply) + "\n");
  if (command.op === "close") break;
}
process.exit(0);
