'use strict';
// The worker thread of getHwid() (index.cjs): calls getHwidSync for each
// request and posts the identity or the error back. On Windows getHwidSync
// enters COM on this thread, which is in no apartment of its own, for the call.
const { parentPort } = require('worker_threads');
const { getHwidSync } = require('./index.cjs');

parentPort.on('message', ({ request, library, positions }) => {
  try {
    parentPort.postMessage({ request, identity: getHwidSync({ library, positions }) });
  } catch (error) {
    parentPort.postMessage({ request, error: { message: error.message, indicator: error.indicator ?? null } });
  }
});
