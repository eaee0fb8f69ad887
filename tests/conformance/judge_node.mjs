// Judges captured answers with Node's own HTTP client and its strict parser.
//
//     node judge_node.mjs DIR
//
// DIR/cases.txt has one case a line: name, method and target, tab-separated;
// DIR/<name>.answer holds the bytes the server sent, up to its close. A local
// server replays each answer to a real request; any error of the request, its
// response or its socket, even after the response has ended, or a body whose
// length differs from Content-Length, fails the case. Prints
// "FAIL <name>: <reason>" per failed case, then "judged <count>"; exits 1 when
// any case failed.
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';

// One case may take this long from connect to close; a stuck one fails.
const CASE_TIMEOUT_MS = 5000;
// After the response ends, errors still count until the socket closes, at
// most this long.
const CLOSE_TIMEOUT_MS = 2000;

// Answers each connection with the captured bytes once the request's header
// has arrived, so the client's own request is read before the close.
function replayServer(answer) {
  return net.createServer((socket) => {
    let received = '';
    socket.on('error', () => {});
    socket.on('data', (chunk) => {
      received += chunk.toString('latin1');
      if (received.includes('\r\n\r\n')) socket.end(answer);
    });
  });
}

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

// Resolves with the first problem of the exchange, or null.
function exchange(port, method, path) {
  return new Promise((resolve) => {
    let done = false;
    let closeTimer = null;
    const finish = (problem) => {
      if (done) return;
      done = true;
      clearTimeout(caseTimer);
      clearTimeout(closeTimer);
      req.destroy();
      resolve(problem);
    };
    const caseTimer = setTimeout(() => finish('no end within the time-out'), CASE_TIMEOUT_MS);
    const req = http.request({
      host: '127.0.0.1', port, method, path, agent: false, insecureHTTPParser: false,
      headers: { Connection: 'close' },
    });
    req.on('error', (error) => finish(`request error: ${error.code || ''} ${error.message}`));
    req.on('socket', (socket) => {
      socket.on('error', (error) => finish(`socket error: ${error.code || ''} ${error.message}`));
    });
    req.on('response', (res) => {
      let length = 0;
      res.on('data', (chunk) => { length += chunk.length; });
      res.on('error', (error) => finish(`response error: ${error.message}`));
      res.on('aborted', () => finish('response aborted'));
      res.on('end', () => {
        if (!res.complete) return finish('response incomplete');
        const declared = res.headers['content-length'];
        const bodyless = method === 'HEAD' || res.statusCode === 204 || res.statusCode === 304;
        if (bodyless && length !== 0) return finish(`${length} body bytes where none may be`);
        if (!bodyless && declared !== undefined && Number(declared) !== length) {
          return finish(`body of ${length} bytes, Content-Length ${declared}`);
        }
        // Bytes after the end of the answer show up as a parse error until
        // the socket has closed.
        const socket = req.socket;
        if (socket.destroyed) return setImmediate(() => finish(null));
        closeTimer = setTimeout(() => finish('the connection did not close'), CLOSE_TIMEOUT_MS);
        socket.once('close', () => setImmediate(() => finish(null)));
      });
    });
    req.end();
  });
}

async function judge(directory) {
  const lines = fs.readFileSync(`${directory}/cases.txt`, 'utf8').split('\n').filter(Boolean);
  let failed = 0;
  for (const line of lines) {
    const [name, method, target] = line.split('\t');
    const server = replayServer(fs.readFileSync(`${directory}/${name}.answer`));
    const port = await listen(server);
    const problem = await exchange(port, method, target);
    server.close();
    if (problem) {
      failed += 1;
      console.log(`FAIL ${name}: ${problem}`);
    }
  }
  console.log(`judged ${lines.length}`);
  return failed ? 1 : 0;
}

process.exitCode = await judge(process.argv[2]);
