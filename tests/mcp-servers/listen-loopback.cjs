// Preloaded into the MCP servers the tests start: every listen goes to
// 127.0.0.1 on the port in MCP_TEST_PORT (0 or unset: a free port), and the
// bound port is written to MCP_TEST_PORT_FILE once the server listens.
"use strict";
const fs = require("fs");
const net = require("net");

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  const callback = args.find((a) => typeof a === "function");
  const port = Number(process.env.MCP_TEST_PORT || 0);
  this.once("listening", () => {
    const bound = this.address().port;
    process.stderr.write(`listening on 127.0.0.1:${bound}\n`);
    if (process.env.MCP_TEST_PORT_FILE) fs.writeFileSync(process.env.MCP_TEST_PORT_FILE, String(bound));
  });
  return callback ? listen.call(this, { host: "127.0.0.1", port }, callback) : listen.call(this, { host: "127.0.0.1", port });
};
