// The page's behaviour: each form posts its fields, form-encoded, to its route on the service
// and shows the reply. Mnemonics live only in the input fields: nothing is stored, logged or put
// into a URL.
import { describeReply, networkFailure, parseServiceUrl } from './reply.mjs';

const serviceInput = document.getElementById('service-url');
const accountInput = document.getElementById('account');
const contractInput = document.getElementById('contract-account');
const showAccount = document.getElementById('show-account');

showAccount.addEventListener('change', () => {
  accountInput.classList.toggle('masked', !showAccount.checked);
});

// Form fields of each route, in the order the service reads them. The writer's fields sit
// outside the forms because the three writes share them.
function fieldsOf(form) {
  const own = new FormData(form);
  const params = new URLSearchParams();
  for (const [name, value] of own) params.append(name, value);
  if (form.hasAttribute('data-write')) {
    // Words pasted across lines or with double blanks still make one sentence.
    params.append('account', accountInput.value.trim().split(/\s+/).join(' '));
    params.append('contractAccount', contractInput.value.trim());
  }
  return params;
}

function line(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  el.textContent = text;
  return el;
}

function labelled(label, tag, className, text) {
  const wrap = document.createElement('div');
  wrap.append(line('span', 'label', label), line(tag, className, text));
  return wrap;
}

// Replaces the result area of a form. Everything goes in as text, never as markup: record
// bodies come from whoever wrote them.
function show(area, outcome) {
  area.replaceChildren();
  area.classList.toggle('ok', outcome.ok);
  area.classList.toggle('error', !outcome.ok);
  area.append(line('p', 'message', outcome.message));
  if (outcome.txid) area.append(labelled('TxID', 'code', 'txid', outcome.txid));
  if (outcome.record) {
    area.append(labelled('Record', 'pre', 'record', outcome.record));
  } else if (outcome.ok && outcome.body !== undefined && outcome.body !== '') {
    area.append(labelled('Contract reply', 'pre', 'body', outcome.body));
  }
  // A failure text already is the message; anything else is shown as it came, too.
  if (outcome.text !== undefined && outcome.text.trimEnd() !== outcome.message) {
    area.append(labelled('Reply text', 'pre', 'reply', outcome.text));
  }
}

function showPending(area) {
  area.replaceChildren(line('p', 'message', 'Sending…'));
  area.classList.remove('ok', 'error');
}

async function submit(form) {
  const area = form.querySelector('.result');
  const button = form.querySelector('button[type=submit]');
  const service = parseServiceUrl(serviceInput.value);
  if (service.error) {
    show(area, { ok: false, message: `Service address: ${service.error}.` });
    serviceInput.focus();
    return;
  }
  const url = service.url + form.dataset.route;
  button.disabled = true;
  form.setAttribute('aria-busy', 'true');
  showPending(area);
  try {
    // X-Requested-With is not one of the headers a browser sends without asking: it makes the
    // browser send a preflight first, so no mnemonic leaves the page unless the service's CORS
    // answer allows this origin. The body goes form-encoded, as the routes read it.
    const reply = await fetch(url, {
      method: 'POST',
      mode: 'cors',
      credentials: 'omit',
      cache: 'no-store',
      referrerPolicy: 'no-referrer',
      headers: { 'X-Requested-With': 'XMLHttpRequest' },
      body: fieldsOf(form),
    });
    const bodyText = await reply.text();
    show(area, describeReply({ write: form.hasAttribute('data-write'), status: reply.status, bodyText }));
  } catch (error) {
    show(area, { ok: false, message: networkFailure(url, error) });
  } finally {
    button.disabled = false;
    form.removeAttribute('aria-busy');
  }
}

for (const form of document.querySelectorAll('form[data-route]')) {
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    submit(form);
  });
}
