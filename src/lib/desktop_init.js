window.__DESKTOP_HOST__ = true;
window.__SCRIVLO_ERRORS__ = [];
window._scrivloLogErr = function (msg) {
  window.__SCRIVLO_ERRORS__.push(msg);
  try {
    if (window.__QUORBIN__) {
      window.__QUORBIN__.invoke('jan_debug_log', { msg: '[CRASH] ' + msg }).catch(function () {});
    }
  } catch (e) {}
};
window.onerror = function (message, source, line, column, error) {
  _scrivloLogErr('onerror: ' + message + ' @ ' + source + ':' + line + ':' + column +
    ' | stack: ' + ((error && error.stack) || 'none'));
  return false;
};
window.addEventListener('unhandledrejection', function (event) {
  var reason = event.reason;
  var detail = !reason ? 'unknown'
    : reason.message ? reason.message + ' stack:' + (reason.stack || '')
    : String(reason);
  _scrivloLogErr('unhandledrejection: ' + detail);
});
console.log('[Quorbin AI Desktop] v0.1.0 active');
