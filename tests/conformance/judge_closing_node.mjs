// Judges answers after which the server closes, with Node's own HTTP client
// and its strict parser.
//
//     node judge_closing_node.mjs DIR
//
// DIR/cases.txt has one case a line: name, method and target, tab-separated;
// DIR/<name>.answer holds the bytes the server sent, up to its close. A local
// server replays each answer to a request from a client that would keep its
// connection; the answer must be whole, say "Connection: close" so the parser
// does not keep the connection, and be followed by nothing but the close.
// Prints "FAIL <name>: <reason>" per failed case, then "judged <count>";
// exits 1 when any case failed.
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';

const CASE_TIMEOUT_MS = 5000;
const CLOSE_TIMEOUT_MS = 2000;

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

function exchange(port, method, path) {
  return new Promise((resolve) => {
    let done = false;
    let closeTimer = null;
    const agent = new http.Agent({ keepAlive: true });
    const finish = (problem) => {
      if (done) return;
      done = true;
      clearTimeout(caseTimer);
      clearTimeout(closeTimer);
      req.destroy();
      agent.destroy();
      resolve(problem);
    };
    const caseTimer = setTimeout(() => finish('no end within the time-out'), CASE_TIMEOUT_MS);
    const req = http.request({ host: '127.0.0.1', port, method, path, agent, insecureHTTPParser: false });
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
        if (res.headers.connection !== 'close') return finish(`Connection field ${res.headers.connection}`);
        if (req.shouldKeepAlive) return finish('the parser would keep the connection');
        const declared = res.headers['content-length'];
        const bodyless = method === 'HEAD';
        if (bodyless && length !== 0) return finish(`${length} body bytes where none may be`);
        if (!bodyless && declared !== undefined && Number(declared) !== length) {
          return finish(`body of ${length} bytes, Content-Length ${declared}`);
        }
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
