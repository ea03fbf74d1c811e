(function () {
  if (window.__QUORBIN__) return;
  var doc = document;
  var uncurry = Function.prototype.bind.bind(Function.prototype.call);
  var apply = Reflect.apply;
  var create = Object.create, freeze = Object.freeze, define = Object.defineProperty;
  var dispatch = uncurry(EventTarget.prototype.dispatchEvent);
  var addListener = uncurry(EventTarget.prototype.addEventListener);
  var cancel = uncurry(Event.prototype.preventDefault);
  var detailOf = uncurry(Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get);
  var CE = CustomEvent;
  var createComment = uncurry(Document.prototype.createComment);
  var appendChild = uncurry(Node.prototype.appendChild), removeChild = uncurry(Node.prototype.removeChild);
  var parse = JSON.parse, stringify = JSON.stringify, isArray = Array.isArray;
  var P = Promise, then = uncurry(Promise.prototype.then);
  var Str = String, fromCharCode = String.fromCharCode;
  var AB = ArrayBuffer, isView = ArrayBuffer.isView, U8 = Uint8Array;
  var subarray = uncurry(Object.getPrototypeOf(Uint8Array.prototype).subarray);
  var btoa_ = window.btoa.bind(window), setTimeout_ = window.setTimeout.bind(window);
  var MO = MutationObserver, observe = uncurry(MutationObserver.prototype.observe);
  var nextId = 1;
  var pending = create(null);
  var channels = create(null);
  var handlers = create(null);
  var ready = false;
  var queue = [];
  // One dictionary for every request event, its text dropped once the event holds it.
  var requestInit = create(null);
  requestInit.cancelable = true;
  function request(text) {
    requestInit.detail = text;
    var e = new CE('quorbin:request', requestInit);
    requestInit.detail = undefined;
    return e;
  }
  function arm() {
    addListener(doc, 'quorbin:ready', onReady);
    addListener(doc, 'quorbin:message', onMessage);
  }
  function poke() {
    var c = createComment(doc, '');
    appendChild(doc, c);
    removeChild(doc, c);
  }
  // A text that the relay does not take (document.open() removed its listener) waits in
  // the queue; the change of the document's children brings both halves back.
  function send(text) {
    if (ready) {
      if (!dispatch(doc, request(text))) return;
      ready = false;
      poke();
    }
    queue[queue.length] = text;
  }
  function onReady() {
    if (ready) return;
    ready = true;
    var q = queue;
    queue = [];
    for (var i = 0; i < q.length; i++) send(q[i]);
  }
  function later(err) { setTimeout_(function () { throw err; }, 0); }
  function onMessage(e) {
    var detail = detailOf(e);
    if (typeof detail !== 'string') return;
    cancel(e);
    var m;
    try { m = parse(detail); } catch (_) { return; }
    if (isArray(m)) {
      for (var i = 0; i < m.length; i++) take(m[i]);
    } else {
      take(m);
    }
  }
  function take(m) {
    if (m === null || typeof m !== 'object') return;
    if (m.kind === 'reply') {
      var p = pending[m.id];
      if (!p) return;
      delete pending[m.id];
      if (m.ok) p.resolve(m.value); else p.reject(m.error);
    } else if (m.kind === 'channel') {
      var c = channels[m.id];
      if (c && typeof c.onmessage === 'function') { try { c.onmessage(m.message); } catch (err) { later(err); } }
    } else if (m.kind === 'event') {
      var h = handlers[m.handler];
      if (h) { try { h({ event: m.event, id: m.handler, payload: m.payload }); } catch (err) { later(err); } }
    }
  }
  function toBase64(data) {
    var bytes = data instanceof AB ? new U8(data) : new U8(data.buffer, data.byteOffset, data.byteLength);
    var s = '';
    for (var i = 0; i < bytes.length; i += 0x8000) s += apply(fromCharCode, null, subarray(bytes, i, i + 0x8000));
    return btoa_(s);
  }
  function invoke(cmd, args) {
    return new P(function (resolve, reject) {
      var id = nextId++;
      var req = create(null);
      req.id = id;
      req.cmd = Str(cmd);
      var text;
      try {
        if (args instanceof AB || isView(args)) req.raw = toBase64(args);
        else req.args = args === undefined ? {} : args;
        text = stringify(req);
      } catch (err) {
        reject(Str((err && err.message) || err));
        return;
      }
      var p = create(null);
      p.resolve = resolve;
      p.reject = reject;
      pending[id] = p;
      send(text);
    });
  }
  function Channel(onmessage) {
    define(this, 'id', { value: nextId++, writable: true, enumerable: true, configurable: true });
    define(this, 'onmessage', {
      value: typeof onmessage === 'function' ? onmessage : null, writable: true, enumerable: true, configurable: true
    });
    channels[this.id] = this;
  }
  Channel.prototype.toJSON = function () { return '__CHANNEL__:' + this.id; };
  Channel.prototype.close = function () { delete channels[this.id]; };
  function listen(event, handler) {
    var id = nextId++;
    handlers[id] = handler;
    return then(invoke('plugin:event|listen', { event: event, handler: id }), function () {
      return function unlisten() {
        delete handlers[id];
        return invoke('plugin:event|unlisten', { event: event, eventId: id });
      };
    }, function (err) {
      delete handlers[id];
      throw err;
    });
  }
  define(window, '__QUORBIN__', {
    value: freeze({ invoke: invoke, Channel: Channel, listen: listen }),
    writable: false, configurable: false, enumerable: false
  });
  observe(new MO(function () {
    arm();
    dispatch(doc, new CE('quorbin:hello'));
  }), doc, { childList: true });
  arm();
  dispatch(doc, new CE('quorbin:hello'));
})();
