// Judges a kept-alive conversation with Node's own HTTP client, its strict
// parser and an agent that keeps connections alive.
//
//     node judge_keep_alive_node.mjs CONVERSATION PORT
//     node judge_keep_alive_node.mjs CONVERSATION control
//
// CONVERSATION is a JSON list of requests (method, target, body) with the
// status and content of their answers. They go one after another to
// 127.0.0.1:PORT through an agent with keepAlive and a single socket, the
// last with "Connection: close". Every request after the first must reuse
// the first one's socket; each answer must have its status and content and
// say "Connection: keep-alive" (the last one: close); any error of a request,
// a response or the socket fails, and after the last answer the server must
// close. "control" talks to a server of this script whose first answer
// carries a byte past its end, which must fail. Prints
// "FAIL <n> <method> <target>: <reason>" for the first request that fails,
// then "judged <count> requests on one connection"; exits 1 when one failed.
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';

// One request may take this long from its start to its answer's end.
const REQUEST_TIMEOUT_MS = 5000;
// After the last answer, the server's close must come within this long.
const CLOSE_TIMEOUT_MS = 5000;
const STRAY_BYTE = 'k';

// Resolves with { problem, socket } for one request on the agent.
function ask(agent, port, step, last) {
  return new Promise((resolve) => {
    let done = false;
    let socket = null;
    const finish = (problem) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      resolve({ problem, socket });
    };
    const timer = setTimeout(() => finish('no answer within the time-out'), REQUEST_TIMEOUT_MS);
    const headers = {};
    if (step.method === 'POST') headers['Content-Length'] = Buffer.byteLength(step.body, 'latin1');
    if (last) headers.Connection = 'close';
    const req = http.request({
      host: '127.0.0.1', port, method: step.method, path: step.target, agent, headers,
      insecureHTTPParser: false,
    });
    req.on('error', (error) => finish(`request error: ${error.code || ''} ${error.message}`));
    req.on('socket', (s) => {
      socket = s;
    });
    req.on('response', (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('error', (error) => finish(`response error: ${error.message}`));
      res.on('aborted', () => finish('response aborted'));
      res.on('end', () => {
        if (!res.complete) return finish('response incomplete');
        const content = Buffer.concat(chunks).toString('latin1');
        if (res.statusCode !== step.status) return finish(`status ${res.statusCode}, expected ${step.status}`);
        if (content !== step.content) {
          return finish(`content ${JSON.stringify(content)}, expected ${JSON.stringify(step.content)}`);
        }
        const expected = last ? 'close' : 'keep-alive';
        if (res.headers.connection !== expected) {
          return finish(`Connection: ${res.headers.connection}, expected ${expected}`);
        }
        if (req.reusedSocket !== (step.index > 0)) {
          return finish(step.index > 0 ? 'the connection was not reused' : 'the first request reused a socket');
        }
        return finish(null);
      });
    });
    req.end(step.body, 'latin1');
  });
}

// Resolves with a problem when the socket does not close in time or fails.
function closed(socket) {
  return new Promise((resolve) => {
    if (socket.destroyed) return resolve(null);
    const timer = setTimeout(() => resolve('the server did not close after the last answer'), CLOSE_TIMEOUT_MS);
    socket.once('close', () => {
      clearTimeout(timer);
      resolve(null);
    });
  });
}

async function converse(port, steps) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const errors = [];
  let first = null;
  try {
    for (const [index, step] of steps.entries()) {
      const last = index === steps.length - 1;
      const { problem, socket } = await ask(agent, port, { ...step, index }, last);
      if (problem) return { index, problem };
      if (first === null) {
        first = socket;
        // Errors after an answer (bytes past its end) show up on the socket.
        first.on('error', (error) => errors.push(`socket error: ${error.code || ''} ${error.message}`));
      } else if (socket !== first) {
        return { index, problem: 'a second socket was opened' };
      }
      // Lets bytes past the answer's end reach the parser.
      await new Promise((resolve) => setImmediate(resolve));
      if (errors.length > 0) return { index, problem: errors[0] };
      if (first.destroyed && !last) return { index, problem: 'the socket was closed after a kept answer' };
      if (last) {
        const late = await closed(first);
        if (late || errors.length > 0) return { index, problem: late || errors[0] };
      }
    }
    return null;
  } finally {
    agent.destroy();
  }
}

// Answers the request heads of one connection in turn, the first with a
// byte past its end.
function controlServer(steps) {
  return net.createServer((socket) => {
    let received = '';
    let answered = 0;
    socket.on('error', () => {});
    socket.on('data', (chunk) => {
      received += chunk.toString('latin1');
      let end;
      while (answered < steps.length && (end = received.indexOf('\r\n\r\n')) >= 0) {
        received = received.slice(end + 4);
        const step = steps[answered];
        const last = answered === steps.length - 1;
        const length = Buffer.byteLength(step.content, 'latin1');
        const head = `HTTP/1.1 ${step.status} Control\r\nContent-Length: ${length}\r\n` +
          `Connection: ${last ? 'close' : 'keep-alive'}\r\n\r\n`;
        socket.write(head + step.content + (answered === 0 ? STRAY_BYTE : ''), 'latin1');
        answered += 1;
        if (last) socket.end();
      }
    });
  });
}

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

async function judge(conversation, where) {
  const steps = JSON.parse(fs.readFileSync(conversation, 'utf8'));
  let control = null;
  let port = Number(where);
  if (where === 'control') {
    control = controlServer(steps);
    port = await listen(control);
  }
  const failure = await converse(port, steps);
  if (control) control.close();
  if (failure) {
    const step = steps[failure.index];
    console.log(`FAIL ${failure.index + 1} ${step.method} ${step.target}: ${failure.problem}`);
  }
  console.log(`judged ${steps.length} requests on one connection`);
  return failure ? 1 : 0;
}

process.exitCode = await judge(process.argv[2], process.argv[3]);
