// The platform's own Node stream client, pointed at a local stream gateway: its open step is replaced
// (the gateway address is built into the package), everything after it is the package's own code.
// Usage: node dingtalk_stream_peer.cjs <module folder> <base address> <client id> <client secret>
// Prints one JSON line per robot message; leaves after the first one has been acknowledged.
'use strict';
const [moduleDir, base, clientId, clientSecret] = process.argv.slice(2);
const path = require('path');
// Loaded by name from the folder that holds it, so the package's own entry points apply.
const fromDeps = require('module').createRequire(path.join(path.resolve(moduleDir), '..', '..', 'peer.cjs'));
const { DWClient, TOPIC_ROBOT } = fromDeps('dingtalk-stream');

const client = new DWClient({ clientId, clientSecret });
client.getEndpoint = async function () {
  const res = await fetch(base + '/v1.0/gateway/connections/open', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
    body: JSON.stringify({ clientId, clientSecret, ua: this.config.ua, subscriptions: this.config.subscriptions }),
  });
  const { endpoint, ticket } = await res.json();
  if (!endpoint || !ticket) throw new Error('endpoint or ticket is null');
  this.dw_url = `${endpoint}?ticket=${ticket}`;
  return this;
};
client.registerCallbackListener(TOPIC_ROBOT, (res) => {
  const message = JSON.parse(res.data);
  console.log(JSON.stringify({ messageId: res.headers.messageId, content: message.text.content }));
  client.socketCallBackResponse(res.headers.messageId);
  setTimeout(() => { client.disconnect(); process.exit(0); }, 50);
});
client.connect();
