// What the page makes of the service's replies. Pure functions, no page access, so that the same
// rules run in the browser and under node's test runner.
//
// Every handled route answers 200 with {"resp":"..."}; the text inside says what happened: a
// write's "data:<contract reply> TxID:<64 hex digits>", a query's "data:<record>", or one of the
// failure texts below, each ending in a newline.

const FAILURE_PREFIXES = [
  'new xuper Client error: ',
  'retrieveAccount err: ',
  'setContractAccount err: ',
  'query err: ',
  'create err: ',
  'update err: ',
];

const WRITE_SUCCESS = /^data:([\s\S]*) TxID:([0-9a-f]{64})$/;

// The service address typed on the page, checked and without a trailing slash, or an error text.
export function parseServiceUrl(text) {
  let url;
  try {
    url = new URL(text.trim());
  } catch {
    return { error: `"${text}" is not a URL; use the form http://127.0.0.1:8000` };
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') {
    return { error: `the service address must start with http:// or https://, not ${url.protocol}` };
  }
  if (url.username || url.password || url.search || url.hash) {
    return { error: 'the service address takes no user name, password, query or fragment' };
  }
  return { url: url.origin + url.pathname.replace(/\/+$/, '') };
}

// A record body is pretty-printed when it is JSON; anything else is shown as it came.
export function prettyRecord(body) {
  const trimmed = body.trim();
  if (!trimmed.startsWith('{') && !trimmed.startsWith('[')) return null;
  try {
    return JSON.stringify(JSON.parse(trimmed), null, 2);
  } catch {
    return null;
  }
}

// Describes one reply of a route. `write` tells a write (create, update, addAdmin) from a query.
// Returns {ok, message, text?, body?, txid?, record?}:
//   ok       whether the operation succeeded;
//   message  one readable line for the status area;
//   text     the reply text exactly as the service sent it;
//   body     the contract's reply body of a success;
//   txid     the transaction ID of a successful write;
//   record   the pretty-printed record of a query whose body is JSON.
export function describeReply({ write, status, bodyText }) {
  if (status !== 200) {
    const detail = bodyText === '' ? 'an empty body' : `the body ${JSON.stringify(bodyText)}`;
    return { ok: false, message: `The service answered HTTP ${status} with ${detail}.` };
  }
  let resp;
  try {
    resp = JSON.parse(bodyText).resp;
  } catch {
    resp = undefined;
  }
  if (typeof resp !== 'string') {
    return {
      ok: false,
      message: `The reply is not the service's {"resp": "..."} object: ${JSON.stringify(bodyText)}`,
    };
  }
  if (FAILURE_PREFIXES.some((p) => resp.startsWith(p))) {
    return { ok: false, message: resp.trimEnd(), text: resp };
  }
  if (write) {
    const m = WRITE_SUCCESS.exec(resp);
    if (!m) return { ok: false, message: 'The reply carries no transaction ID.', text: resp };
    return { ok: true, message: 'Done: the transaction was posted.', text: resp, body: m[1], txid: m[2] };
  }
  if (!resp.startsWith('data:')) {
    return { ok: false, message: 'The reply does not start with "data:".', text: resp };
  }
  const body = resp.slice('data:'.length);
  return { ok: true, message: 'Record found.', text: resp, body, record: prettyRecord(body) };
}

// The text shown when the browser could not get any reply: the service is down, the address is
// wrong, or the service's CORS answer did not let this page read the reply.
export function networkFailure(url, error) {
  const cause = error && error.message ? error.message : String(error);
  return (
    `No reply from ${url} (${cause}). Check that the service is running at that address ` +
    'and answers this page\'s cross-origin requests.'
  );
}
