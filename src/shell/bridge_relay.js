(function () {
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorbin;
  if (!handler || window.__quorbinDeliverBatch) return;
  var doc = document;
  var kept = [];
  var messageInit = { detail: null, cancelable: true };
  function toPage(text) {
    messageInit.detail = text;
    var e = new CustomEvent('quorbin:message', messageInit);
    messageInit.detail = null;
    return !doc.dispatchEvent(e);
  }
  function flush() {
    while (kept.length && toPage(kept[0])) kept.shift();
  }
  function poke() {
    var c = doc.createComment('');
    doc.appendChild(c);
    doc.removeChild(c);
  }
  function deliver(text) {
    flush();
    if (kept.length || !toPage(text)) {
      kept.push(text);
      poke();
    }
  }
  // Channel messages and events come a batch at a time, as one JSON array text; a reply comes
  // with its request, or in parts (flags: 1 first, 2 last) when it is large.
  window.__quorbinDeliverBatch = deliver;
  var parts = Object.create(null);
  window.__quorbinPart = function (key, flags, text) {
    if (flags & 1) parts[key] = [];
    var p = parts[key];
    if (!p) return;
    p.push(text);
    if (flags & 2) {
      delete parts[key];
      deliver(p.join(''));
    }
  };
  function replied(text) {
    if (text) deliver(text);
  }
  function dropped() {}
  function onRequest(e) {
    var text = e.detail;
    if (typeof text !== 'string') return;
    e.preventDefault();
    // A lone surrogate would not survive the trip to the host; the page's text encoder
    // would make it U+FFFD as well.
    handler.postMessage(typeof text.toWellFormed === 'function' ? text.toWellFormed() : text).then(replied, dropped);
  }
  function arm() {
    doc.addEventListener('quorbin:request', onRequest);
    doc.addEventListener('quorbin:hello', ready);
  }
  function ready() {
    arm();
    flush();
    doc.dispatchEvent(new CustomEvent('quorbin:ready'));
  }
  new MutationObserver(ready).observe(doc, { childList: true });
  ready();
})();
