// The tool server of the real binary, driven by the official MCP client
// over the streamable HTTP transport.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = process.env.TASKWREN_BIN || path.join(here, '..', '..', 'build', 'taskwren');
// The date-parsing fake of tests/fakes, built beside the binary.
const fakeDateNLP = path.join(path.dirname(binary), 'tests', 'fakes', 'taskwren_fake_date_nlp_server');
// What the fake answers for every text: 2030-01-02 15:00:00 at +08:00.
const kPredicted = '2030-01-02 15:00:00';
const kPredictedUnix = 1893567600;

let proc;
let fake;
let dir;
let base;

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitReady(url, ms) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    try {
      const r = await fetch(url);
      if (r.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`server at ${url} did not answer`);
}

// The query tool's schema carries its recursive text-condition definition.
function byNameHasDefs(tools) {
  const query = tools.find((t) => t.name === 'query_missions');
  return query.inputSchema.$defs.missionTextExpr.oneOf.length === 3 &&
    query.inputSchema.properties.text_expr.$ref === '#/$defs/missionTextExpr';
}

function sqlite(sql) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 10000', path.join(dir, 'db', 'taskwren.db'), sql]).toString();
}

// YYYY-MM-DD HH:MM:SS of a Unix time in a zone.
function wall(unixSeconds, timeZone) {
  const parts = new Intl.DateTimeFormat('en-CA', {
    timeZone, year: 'numeric', month: '2-digit', day: '2-digit',
    hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
  }).formatToParts(new Date(unixSeconds * 1000));
  const p = Object.fromEntries(parts.map((x) => [x.type, x.value]));
  return `${p.year}-${p.month}-${p.day} ${p.hour}:${p.minute}:${p.second}`;
}

async function connect(headers) {
  const client = new Client({ name: 'taskwren-node-test', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(`${base}/mcp`), {
    requestInit: { headers },
  });
  await client.connect(transport);
  return { client, transport };
}

// Starts the fake and gives its base URL (its first line of output).
function startFakeDateNLP() {
  fake = spawn(fakeDateNLP, [kPredicted], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    fake.on('error', reject);
    fake.stdout.on('data', (chunk) => {
      out += chunk;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve(out.slice(0, nl).trim());
    });
  });
}

before(async () => {
  const dateNLP = await startFakeDateNLP();
  dir = mkdtempSync(path.join(tmpdir(), 'taskwren_mcp_node_'));
  mkdirSync(path.join(dir, 'db'));
  mkdirSync(path.join(dir, 'static'));
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  proc = spawn(binary, ['-port', String(port), '-dbpath', path.join(dir, 'db') + '/', '-fspath', path.join(dir, 'static')], {
    env: { ...process.env, TZ: 'Europe/Berlin', DATENLP_URL: dateNLP },
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  await waitReady(`${base}/ntp`, 15000);
});

after(() => {
  if (proc) proc.kill('SIGTERM');
  if (fake) fake.stdin.end();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('lists the tools with their texts and schemas', async () => {
  const { client, transport } = await connect({ 'X-Zt-User-Id': 'node-user' });
  try {
    assert.equal(client.getServerVersion().name, 'nbk-taskwren-mcp');
    assert.equal(client.getServerVersion().version, '0.0.1');
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), [
      'get_todos_count', 'get_current_time', 'parse_time_range', 'calculate_time', 'query_missions', 'search_missions',
      'get_mission_statistics', 'find_duplicate_missions', 'query_sql', 'create_missions', 'update_missions',
    ]);
    assert.ok(byNameHasDefs(tools));
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    assert.equal(byName.get_current_time.description, '获取当前时间信息（日期、时间、星期、时间戳）。');
    assert.equal(byName.calculate_time.description, '计算两个时间点之间的时间跨度（天/小时/分钟）。');
    assert.deepEqual(byName.calculate_time.inputSchema.required, ['start_time', 'end_time']);
    for (const t of tools) assert.deepEqual(t.outputSchema.required, ['ref_id', 'data'], t.name);
  } finally {
    await transport.terminateSession();
    await client.close();
  }
});

test('get_current_time takes the header zone unless the agent names one', async () => {
  const { client, transport } = await connect({ 'X-Zt-User-Id': 'node-user', 'X-Zt-Timezone': 'Asia/Shanghai' });
  try {
    let r = await client.callTool({ name: 'get_current_time', arguments: {} });
    assert.equal(r.isError, undefined);
    const data = r.structuredContent.data;
    assert.match(r.structuredContent.ref_id, /^ref_[a-z0-9]{8}$/);
    assert.ok(Math.abs(data.timestamp - Date.now() / 1000) < 5);
    assert.equal(data.current_time, wall(data.timestamp, 'Asia/Shanghai'));
    assert.equal(data.date, data.current_time.slice(0, 10));
    assert.equal(data.time, data.current_time.slice(11));
    assert.equal(JSON.parse(r.content[0].text).ref_id, r.structuredContent.ref_id);

    r = await client.callTool({ name: 'get_current_time', arguments: { timezone: 'America/New_York' } });
    assert.equal(r.structuredContent.data.current_time, wall(r.structuredContent.data.timestamp, 'America/New_York'));
  } finally {
    await transport.terminateSession();
    await client.close();
  }
});

test('without the zone header the server zone answers', async () => {
  const { client, transport } = await connect({ 'X-Zt-User-Id': 'node-user' });
  try {
    const r = await client.callTool({ name: 'get_current_time', arguments: {} });
    assert.equal(r.structuredContent.data.current_time, wall(r.structuredContent.data.timestamp, 'Europe/Berlin'));
  } finally {
    await client.close();
  }
});

test('calculate_time spans, errors and schema checks', async () => {
  const { client, transport } = await connect({ 'X-Zt-User-Id': 'node-user', 'X-Zt-Timezone': 'Europe/Berlin' });
  try {
    let r = await client.callTool({ name: 'calculate_time', arguments: { start_time: '2026-03-02 13:45', end_time: '2026-03-01' } });
    assert.deepEqual(r.structuredContent.data, {
      start_time: '2026-03-02 13:45', end_time: '2026-03-01', duration_days: 1, duration_hours: 13,
      duration_minutes: 45, total_hours: 37, total_minutes: 2265, is_negative: true,
    });
    // The header's zone: Berlin's spring day has 23 hours.
    r = await client.callTool({ name: 'calculate_time', arguments: { start_time: '2026-03-29', end_time: '2026-03-30' } });
    assert.equal(r.structuredContent.data.total_hours, 23);

    r = await client.callTool({ name: 'calculate_time', arguments: { start_time: '2026/03/01', end_time: '2026-03-02' } });
    assert.equal(r.isError, true);
    assert.deepEqual(r.content, [{ type: 'text', text: 'start_time 格式错误: 无法解析时间: 2026/03/01' }]);

    r = await client.callTool({ name: 'calculate_time', arguments: { start_time: '2026-03-01' } });
    assert.equal(r.isError, true);
    assert.match(r.content[0].text, /^validating "arguments": /);
  } finally {
    await transport.terminateSession();
    await client.close();
  }
});

test('parse_time_range resolves flat slots in the header zone', async () => {
  const { client, transport } = await connect({ 'X-Zt-User-Id': 'node-user', 'X-Zt-Timezone': 'Asia/Shanghai' });
  try {
    const today = () => wall(Date.now() / 1000, 'Asia/Shanghai').slice(0, 10);
    const before = today();
    const r = await client.callTool({ name: 'parse_time_range', arguments: { unit: 'day', part_of_day: 'evening', hour: 8, minute: 30 } });
    assert.equal(r.isError, undefined);
    const day = r.structuredContent.data.start_date;
    assert.ok(day === before || day === today(), day);
    assert.deepEqual(r.structuredContent.data, {
      start_time: `${day} 20:30:00`, end_time: `${day} 20:30:00`, start_date: day, end_date: day, description: '今天晚上08:30',
    });
    assert.match(r.structuredContent.ref_id, /^ref_[a-z0-9]{8}$/);
  } finally {
    await transport.terminateSession();
    await client.close();
  }
});

test('calls without identity are refused', async () => {
  const { client, transport } = await connect({});
  try {
    for (const [name, args] of [['get_current_time', {}], ['calculate_time', { start_time: '2026-03-01', end_time: '2026-03-02' }]]) {
      const r = await client.callTool({ name, arguments: args });
      assert.equal(r.isError, true);
      assert.deepEqual(r.content, [{ type: 'text', text: 'not auth' }]);
      assert.equal(r.structuredContent, undefined);
    }
    // The schema is checked before the identity.
    const r = await client.callTool({ name: 'calculate_time', arguments: {} });
    assert.match(r.content[0].text, /^validating "arguments": /);
  } finally {
    await transport.terminateSession();
    await client.close();
  }
});

// The client checks every structured result against the tool's output
// schema, so each call below also checks that.
test('the read tools answer with their envelopes', async () => {
  const created = '2026-04-01 09:00:00+08:00';
  const mission = (id, title, deadline) =>
    `INSERT INTO missions (mission_id, user_id, mission_title, mission_content, mission_deadline_at, mission_priority_id, created_at, updated_at, modify_at) ` +
    `VALUES ('${id}', 'reader', '${title}', '', ${deadline}, 1, '${created}', '${created}', '${created}');`;
  const item = (id, type) =>
    `INSERT INTO order_items (id, parent, deleted, num, item_type, user_id, created_at, updated_at) ` +
    `VALUES ('${id}', '', 0, 1000000, '${type}', 'reader', '${created}', '${created}');`;
  sqlite(mission('n1', '写周报', 1777600800) + item('n1', 'NOT_DONE') +
    mission('n2', '写周报', 1777600800) + item('n2', 'NOT_DONE') +
    mission('n3', '买牛奶', 0) + item('n3', 'DONE'));

  const { client, transport } = await connect({ 'X-Zt-User-Id': 'reader', 'X-Zt-Timezone': 'Asia/Shanghai' });
  try {
    const call = async (name, args) => {
      const r = await client.callTool({ name, arguments: args });
      assert.equal(r.isError, undefined, `${name}: ${r.content?.[0]?.text}`);
      assert.match(r.structuredContent.ref_id, /^ref_[a-z0-9]{8}$/);
      assert.deepEqual(JSON.parse(r.content[0].text), r.structuredContent);
      return r.structuredContent.data;
    };
    assert.deepEqual(await call('get_todos_count', { with_deleted: true, with_done: true, with_not_done: true, with_total: true }),
      { deleted: 3, done: 1, not_done: 2, total: 3 });

    let data = await call('query_missions', { text_expr: { op: 'or', items: [{ contains: '周报' }, { contains: '不存在' }] } });
    assert.equal(data.total, 2);
    assert.deepEqual(data.missions.map((m) => m.mission_id).sort(), ['n1', 'n2']);
    assert.equal(data.missions[0].start_time, '2026-05-01 10:00:00');
    assert.equal(data.query_info, '查询条件: 文本条件: 包含 周报 或 包含 不存在');

    data = await call('search_missions', { search_text: '牛奶', status: 'done' });
    assert.deepEqual(data.missions.map((m) => m.mission_id), ['n3']);

    data = await call('get_mission_statistics', {});
    assert.equal(data.total, 3);
    assert.equal(data.done, 1);
    assert.deepEqual(data.priority_distribute, { 高: 3 });

    data = await call('find_duplicate_missions', { limit_groups: 5 });
    assert.equal(data.group_count, 1);
    assert.equal(data.groups[0].suggested_keep_mission_id, 'n1');

    // Another user's mission never shows, whatever the condition says.
    sqlite(mission('x1', '别人的', 0).replace("'reader'", "'intruder'") + item('x1', 'DONE').replace("'reader'", "'intruder'"));
    data = await call('query_sql', {
      sql: 'SELECT m.mission_id, order_items.item_type FROM missions m JOIN order_items ON m.mission_id = order_items.id ' +
        'WHERE m.user_id = @uid OR 1 = 1 AND order_items.deleted = 0 ORDER BY m.mission_id',
    });
    assert.deepEqual(data.rows, [
      { item_type: 'NOT_DONE', mission_id: 'n1' }, { item_type: 'NOT_DONE', mission_id: 'n2' },
      { item_type: 'DONE', mission_id: 'n3' },
    ]);
    assert.deepEqual(data.columns, ['mission_id', 'item_type']);
    assert.equal(data.returned, 3);
    assert.match(data.query, / LIMIT 200$/);
    const refused = await client.callTool({ name: 'query_sql', arguments: { sql: 'SELECT * FROM user_infos WHERE @uid = @uid' } });
    assert.equal(refused.isError, true);
    assert.match(refused.content[0].text, /^执行SQL失败: /);

    // A text condition the schema refuses never reaches the tool.
    const bad = await client.callTool({ name: 'query_missions', arguments: { text_expr: { op: 'and', items: [{ contains: 'a' }] } } });
    assert.equal(bad.isError, true);
    assert.match(bad.content[0].text, /^validating "arguments": /);
  } finally {
    await transport.terminateSession();
    await client.close();
  }
});

test('a terminated session is gone', async () => {
  const { client, transport } = await connect({ 'X-Zt-User-Id': 'node-user' });
  const session = transport.sessionId;
  assert.match(session, /^[0-9a-f]{32}$/);
  await transport.terminateSession();
  await client.close();
  const r = await fetch(`${base}/mcp`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', 'Mcp-Session-Id': session },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }),
  });
  assert.equal(r.status, 404);
});

async function uploadPng(name) {
  const png = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), Buffer.alloc(64, 7)]);
  const form = new FormData();
  form.append('files', new Blob([png]), name);
  const r = await fetch(`${base}/mcp/upload_images`, { method: 'POST', headers: { 'X-Zt-User-Id': 'creator' }, body: form });
  assert.equal(r.status, 200);
  const { images } = await r.json();
  assert.equal(images.length, 1);
  return images[0].url;
}

const missionCount = () => Number(sqlite("SELECT count(*) FROM missions WHERE user_id = 'creator';").trim());

test('create_missions: batches, children, repeat rules, images, order numbers and a background prediction', async () => {
  const { client, transport } = await connect({ 'X-Zt-User-Id': 'creator', 'X-Zt-Timezone': 'Asia/Shanghai' });
  try {
    const create = async (args) => {
      const r = await client.callTool({ name: 'create_missions', arguments: args });
      assert.equal(r.isError, undefined, r.content?.[0]?.text);
      assert.match(r.structuredContent.ref_id, /^ref_[a-z0-9]{8}$/);
      return r.structuredContent.data;
    };
    let data = await create({ items: [{ title: '季度项目', end_time: '2026-06-30', priority_id: 1 }] });
    assert.equal(data.success_count, 1);
    const parent = data.items[0].mission_id;
    assert.match(parent, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(data.items[0].end_time, '2026-06-30 23:59:59');

    const url = await uploadPng('diagram.png');
    const rule = JSON.stringify({ version: 1, frequency: 'weekly', end: { type: 'count', remaining: 3 } });
    data = await create({
      timezone: 'Asia/Shanghai',
      items: [
        { title: '画架构图', parent_id: parent, content_blocks: [{ type: 'text', text: '草图 <v1>' }, { type: 'image', url, alt: '图' }] },
        { title: '周会', parent_id: parent, start_time: '2026-06-01 10:00', repeat_rule: ` ${rule} `, priority_id: '2' },
        { title: '明天下午3点交报告' },
        { title: '标题当父任务', parent_id: '季度项目' },
      ],
    });
    assert.equal(data.total, 4);
    assert.equal(data.success_count, 3);
    assert.equal(data.failure_count, 1);
    const [drawing, meeting, report, orphan] = data.items;
    assert.equal(drawing.content, `<p>草图 &lt;v1&gt;</p>\n<img src="${url}" alt="图">`);
    assert.equal(drawing.parent_id, parent);
    assert.equal(meeting.repeat_rule, rule);
    assert.equal(meeting.priority_id, 2);
    assert.equal(meeting.end_time, '2026-06-01 10:00:00');
    assert.equal(report.start_time, undefined);
    assert.equal(orphan.success, false);
    assert.equal(orphan.mission_id, undefined);
    assert.match(orphan.error, /未找到父任务ID: 季度项目$/);

    // Siblings sort by number descending: each new child goes first.
    const rows = sqlite(`SELECT id, num, parent, item_type FROM order_items WHERE user_id = 'creator' ORDER BY num, id;`);
    assert.equal(rows, [
      `${parent}|1000000||NOT_DONE`, `${drawing.mission_id}|1000000|${parent}|NOT_DONE`,
      `${meeting.mission_id}|2000000|${parent}|NOT_DONE`, `${report.mission_id}|2000000||NOT_DONE`,
    ].sort((a, b) => Number(a.split('|')[1]) - Number(b.split('|')[1]) || a.localeCompare(b)).join('\n') + '\n');
    assert.equal(sqlite(`SELECT mission_repeat_rule FROM missions WHERE mission_id = '${meeting.mission_id}';`), `${rule}\n`);

    // An invalid item fails the whole call before anything is created.
    const before = missionCount();
    const bad = await client.callTool({
      name: 'create_missions',
      arguments: { items: [{ title: '好的' }, { title: '坏的', content: 'x', content_blocks: [{ type: 'text', text: 'y' }] }] },
    });
    assert.equal(bad.isError, true);
    assert.deepEqual(bad.content, [{ type: 'text', text: 'items[1]: content 和 content_blocks 不能同时设置' }]);
    assert.equal(missionCount(), before);
    const empty = await client.callTool({ name: 'create_missions', arguments: { items: [] } });
    assert.deepEqual(empty.content, [{ type: 'text', text: '任务列表不能为空' }]);

    // The open missions created without a deadline get one in the background
    // (the fake dates every text); a given deadline is left alone.
    const deadlineOf = (id) => Number(sqlite(`SELECT mission_deadline_at FROM missions WHERE mission_id = '${id}';`).trim());
    for (const m of [report, drawing]) {
      let deadline = 0;
      for (let i = 0; i < 200 && deadline === 0; i++) {
        deadline = deadlineOf(m.mission_id);
        if (deadline === 0) await new Promise((r) => setTimeout(r, 50));
      }
      assert.equal(deadline, kPredictedUnix, m.title);
    }
    assert.equal(deadlineOf(meeting.mission_id), Date.parse('2026-06-01T10:00:00+08:00') / 1000);
    assert.equal(deadlineOf(parent), Date.parse('2026-06-30T23:59:59+08:00') / 1000);
  } finally {
    await transport.terminateSession();
    await client.close();
  }
});

test('update_missions: create, complete and reopen a repeating mission with a child, and refused changes', async () => {
  const { client, transport } = await connect({ 'X-Zt-User-Id': 'updater', 'X-Zt-Timezone': 'Asia/Shanghai' });
  try {
    const call = async (name, args) => {
      const r = await client.callTool({ name, arguments: args });
      assert.equal(r.isError, undefined, r.content?.[0]?.text);
      return r.structuredContent.data;
    };
    const rule = JSON.stringify({ version: 1, frequency: 'daily', end: { type: 'never' } });
    let data = await call('create_missions', { items: [{ title: '每日站会', end_time: '2026-06-01 09:30', repeat_rule: rule }] });
    const parent = data.items[0].mission_id;
    data = await call('create_missions', { items: [{ title: '准备议程', parent_id: parent, end_time: '2026-06-01' }] });
    const child = data.items[0].mission_id;

    // A move under its own child is refused; the same id twice is skipped.
    data = await call('update_missions', {
      items: [{ mission_id: parent, parent_id: child }, { mission_id: parent, title: 'x' }],
    });
    assert.equal(data.failure_count, 1);
    assert.equal(data.skipped_count, 1);
    assert.equal(data.items[0].error, '不能将任务移动到自身或其子任务下');
    assert.equal(data.items[1].result_state, 'skipped');
    assert.equal(data.items[1].title, '每日站会');

    data = await call('update_missions', { items: [{ mission_id: parent, priority_id: 'high', status: 'done' }] });
    assert.equal(data.success_count, 1, data.items[0].error);
    assert.equal(data.items[0].status, 'done');
    assert.equal(data.items[0].description, '成功完成任务「每日站会」');
    assert.equal(sqlite(`SELECT mission_priority_id, mission_repeat_rule FROM missions WHERE mission_id = '${parent}';`), '1|\n');
    const next = sqlite(`SELECT mission_id FROM missions WHERE mission_repeat_generated_from_id = '${parent}';`).trim();
    assert.notEqual(next, '');
    assert.equal(sqlite(`SELECT count(*) FROM order_items WHERE parent = '${next}' AND item_type = 'NOT_DONE';`), '1\n');

    data = await call('update_missions', { items: [{ mission_id: parent, status: 'not_done' }] });
    assert.equal(data.items[0].status, 'not_done', data.items[0].error);
    assert.equal(sqlite(`SELECT item_type FROM order_items WHERE id = '${parent}';`), 'NOT_DONE\n');

    // An invalid status writes nothing.
    data = await call('update_missions', { items: [{ mission_id: child, title: '改名', status: 'finished' }] });
    assert.equal(data.items[0].error, 'status 只支持 done 或 not_done');
    assert.equal(sqlite(`SELECT mission_title FROM missions WHERE mission_id = '${child}';`), '准备议程\n');
    const empty = await client.callTool({ name: 'update_missions', arguments: { items: [] } });
    assert.deepEqual(empty.content, [{ type: 'text', text: '任务列表不能为空' }]);
  } finally {
    await transport.terminateSession();
    await client.close();
  }
});
