// How the page reads the service's replies: success and failure texts, TxIDs, record bodies,
// HTTP failures and service addresses.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { describeReply, networkFailure, parseServiceUrl, prettyRecord } from '../reply.mjs';

const txid = 'ab'.repeat(32);
const resp = (text) => JSON.stringify({ resp: text });

test('replies of the routes', () => {
  const cases = [
    // [what, write, status, body, expected subset]
    ['write success', true, 200, resp(`data:created 7 TxID:${txid}`),
      { ok: true, body: 'created 7', txid }],
    ['write success with an empty contract body', true, 200, resp(`data: TxID:${txid}`),
      { ok: true, body: '', txid }],
    ['write whose body holds a TxID-like text', true, 200, resp(`data:x TxID:1 TxID:${txid}`),
      { ok: true, body: 'x TxID:1', txid }],
    ['write without a transaction ID', true, 200, resp('data:created 7'),
      { ok: false, message: 'The reply carries no transaction ID.', text: 'data:created 7' }],
    ['write with a short transaction ID', true, 200, resp('data:x TxID:abcd'), { ok: false }],
    ['bad mnemonic', true, 200, resp('retrieveAccount err: Mnemonic word [apple] is not valid.\n'),
      { ok: false, message: 'retrieveAccount err: Mnemonic word [apple] is not valid.' }],
    ['bad contract account', true, 200,
      resp('setContractAccount err: conrtact account must be numbers of length 16\n'),
      { ok: false, message: 'setContractAccount err: conrtact account must be numbers of length 16' }],
    ['refused update', true, 200, resp('update err: contract refused\n'), { ok: false }],
    ['client failure', false, 200, resp('new xuper Client error: bad target\n'), { ok: false }],
    ['query of a JSON record', false, 200, resp('data:{"id":"7","updates":[]}'),
      { ok: true, body: '{"id":"7","updates":[]}', record: '{\n  "id": "7",\n  "updates": []\n}' }],
    ['query of a plain text record', false, 200, resp('data:just text'),
      { ok: true, body: 'just text', record: null }],
    ['query that failed', false, 200, resp('query err: goods 7 not found\n'),
      { ok: false, message: 'query err: goods 7 not found' }],
    ['internal failure', true, 500, '',
      { ok: false, message: 'The service answered HTTP 500 with an empty body.' }],
    ['not found', false, 404, '404 page not found',
      { ok: false, message: 'The service answered HTTP 404 with the body "404 page not found".' }],
    ['not the reply object', false, 200, '<html>', { ok: false }],
    ['resp that is no text', false, 200, '{"resp":7}', { ok: false }],
  ];
  for (const [what, write, status, bodyText, want] of cases) {
    const got = describeReply({ write, status, bodyText });
    for (const [k, v] of Object.entries(want)) assert.deepEqual(got[k], v, `${what}: ${k}`);
    if (!want.ok) assert.equal(got.txid, undefined, what);
  }
});

test('record bodies', () => {
  assert.equal(prettyRecord('[1,2]'), '[\n  1,\n  2\n]');
  assert.equal(prettyRecord('{"a":'), null);
  assert.equal(prettyRecord('7'), null, 'a bare number is shown as it came');
  assert.equal(prettyRecord(''), null);
});

test('service addresses', () => {
  const cases = [
    ['http://127.0.0.1:8000', { url: 'http://127.0.0.1:8000' }],
    [' http://127.0.0.1:8000/ ', { url: 'http://127.0.0.1:8000' }],
    ['https://records.example/api/', { url: 'https://records.example/api' }],
    ['127.0.0.1:8000', 'error'],
    ['ftp://127.0.0.1', 'error'],
    ['javascript:alert(1)', 'error'],
    ['http://u:p@127.0.0.1:8000', 'error'],
    ['http://127.0.0.1:8000/?x=1', 'error'],
  ];
  for (const [text, want] of cases) {
    const got = parseServiceUrl(text);
    if (want === 'error') assert.ok(got.error && !got.url, text);
    else assert.deepEqual(got, want, text);
  }
});

test('network failures name the address and the cause', () => {
  const text = networkFailure('http://127.0.0.1:9/query', new TypeError('Failed to fetch'));
  assert.match(text, /^No reply from http:\/\/127\.0\.0\.1:9\/query \(Failed to fetch\)\. /);
});
