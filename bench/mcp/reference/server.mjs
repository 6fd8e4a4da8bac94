// A stateful MCP server on the official SDK answering with JSON bodies and
// offering one get_current_time tool of the same shape as the service's.
// Usage: node server.mjs <port>
import { createServer } from 'node:http';
import { randomUUID } from 'node:crypto';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';
import { z } from 'zod';

const port = Number(process.argv[2]);
const transports = new Map();
const weekdays = ['星期日', '星期一', '星期二', '星期三', '星期四', '星期五', '星期六'];
const pad = (n) => String(n).padStart(2, '0');

function newServer() {
  const server = new McpServer({ name: 'reference', version: '0.0.1' });
  server.registerTool(
    'get_current_time',
    {
      description: '获取当前时间信息（日期、时间、星期、时间戳）。',
      inputSchema: { timezone: z.string().optional() },
      outputSchema: {
        ref_id: z.string(),
        data: z.object({
          current_time: z.string(), timestamp: z.number().int(), date: z.string(), time: z.string(),
          weekday: z.string(), year: z.number().int(), month: z.number().int(), day: z.number().int(),
        }),
      },
    },
    async () => {
      const d = new Date(Date.now() + 8 * 3600 * 1000);  // Asia/Shanghai has no daylight saving
      const date = `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
      const time = `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`;
      const out = {
        ref_id: 'ref_' + randomUUID().replaceAll('-', '').slice(0, 8),
        data: {
          current_time: `${date} ${time}`, timestamp: Math.floor(Date.now() / 1000), date, time,
          weekday: weekdays[d.getUTCDay()], year: d.getUTCFullYear(), month: d.getUTCMonth() + 1, day: d.getUTCDate(),
        },
      };
      return { content: [{ type: 'text', text: JSON.stringify(out) }], structuredContent: out };
    },
  );
  return server;
}

createServer(async (req, res) => {
  if (req.url !== '/mcp') {
    res.writeHead(404).end();
    return;
  }
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString('utf8')) : undefined;
  const sid = req.headers['mcp-session-id'];
  let transport = sid ? transports.get(sid) : undefined;
  if (!transport) {
    if (sid || !isInitializeRequest(body)) {
      res.writeHead(sid ? 404 : 400).end();
      return;
    }
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: true,
      onsessioninitialized: (id) => transports.set(id, transport),
    });
    transport.onclose = () => transport.sessionId && transports.delete(transport.sessionId);
    await newServer().connect(transport);
  }
  await transport.handleRequest(req, res, body);
}).listen(port, '127.0.0.1');
