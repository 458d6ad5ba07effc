// A loopback stand-in of the desktop agent gateway for the end-to-end tests:
// POST /conversation creates a conversation, /websocket/connect runs one
// scripted exchange per sendQuery. Every request and every frame received is
// appended to a record file as one JSON line.
//
//   node desktop-gateway.cjs SCRIPT.json RECORD.jsonl
//
// SCRIPT: {"conversation": {"status": 200, "body": {...}}   (default: {"id": "conv-N"})
//          "steps": [{"send": FRAME} | {"sendRaw": TEXT} | {"expect": METHOD} | {"sleep": MS} | {"close": true}]}
// FRAME texts may hold "$conversationId", replaced by the query's id.
// The first line printed is {"port": N}.
"use strict";
const fs = require("fs");
const http = require("http");
const { WebSocketServer } = require("ws");

const script = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const recordPath = process.argv[3];
const record = (entry) => fs.appendFileSync(recordPath, JSON.stringify(entry) + "\n");
let conversations = 0;

const server = http.createServer((req, res) => {
  let body = "";
  req.on("data", (chunk) => (body += chunk));
  req.on("end", () => {
    record({ kind: "http", method: req.method, url: req.url, headers: req.headers, body });
    if (req.method === "POST" && req.url === "/conversation") {
      conversations += 1;
      const answer = script.conversation || { status: 200, body: { id: `conv-${conversations}` } };
      res.writeHead(answer.status, { "Content-Type": "application/json" });
      res.end(typeof answer.body === "string" ? answer.body : JSON.stringify(answer.body));
      return;
    }
    res.writeHead(404, { "Content-Type": "application/json" });
    res.end('{"success":false}');
  });
});

const wss = new WebSocketServer({ noServer: true });
server.on("upgrade", (req, socket, head) => {
  record({ kind: "upgrade", url: req.url, headers: req.headers });
  if (!req.url.startsWith("/websocket/connect")) {
    socket.destroy();
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => serve(ws));
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function serve(ws) {
  const inbox = [];
  let waiter = null;
  ws.on("message", (data, isBinary) => {
    const text = data.toString();
    let frame = null;
    try {
      frame = JSON.parse(text);
    } catch (e) {}
    record({ kind: "frame", binary: isBinary, frame, text });
    inbox.push(frame);
    if (waiter) waiter();
    if (frame && frame.method === "sendQuery") run(ws, frame, nextFrame).catch(() => ws.terminate());
  });
  async function nextFrame(method) {
    for (;;) {
      const at = inbox.findIndex((f) => f && f.method === method);
      if (at >= 0) return inbox.splice(at, 1)[0];
      await new Promise((resolve) => (waiter = resolve));
    }
  }
}

async function run(ws, query, nextFrame) {
  const conversationId = query.payload && query.payload.conversationId;
  for (const step of script.steps || []) {
    if (step.sleep) await sleep(step.sleep);
    if (step.expect) await nextFrame(step.expect);
    if (step.send) ws.send(JSON.stringify(step.send).split("$conversationId").join(conversationId));
    if (step.sendRaw !== undefined) ws.send(step.sendRaw);
    if (step.sendBinary !== undefined) ws.send(Buffer.from(JSON.stringify(step.sendBinary)));
    if (step.close) ws.close(1000, "bye");
  }
}

server.listen(0, "127.0.0.1", () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + "\n");
});
process.on("SIGTERM", () => process.exit(0));
