// The console's one script: it asks /api/status every two seconds, shows
// the state in the header, and reloads a live page when new requests have
// arrived (unless "live" is switched off). It writes only with textContent
// and reads nothing the daemon sent.
(function () {
  'use strict';
  var body = document.body;
  var shown = body.getAttribute('data-generation');
  var live = body.getAttribute('data-live') === '1';
  var state = document.getElementById('live');
  var toggle = document.getElementById('auto-refresh');
  var key = 'gloamery-console-live';
  // The choice outlives a reload where the browser keeps local storage.
  function stored() {
    try { return window.localStorage.getItem(key); } catch (e) { return null; }
  }
  if (toggle) {
    toggle.checked = stored() !== 'off';
    toggle.addEventListener('change', function () {
      try { window.localStorage.setItem(key, toggle.checked ? 'on' : 'off'); } catch (e) { /* not kept */ }
    });
  }

  function say(text, cls) {
    if (!state) return;
    state.textContent = text;
    state.className = cls || '';
  }

  function poll() {
    fetch('/api/status', {cache: 'no-store'})
      .then(function (r) { return r.json(); })
      .then(function (s) {
        var fresh = String(s.generation) !== shown;
        var text = s.generation + ' requests received' + (s.lastClock ? ', last at ' + s.lastClock : '');
        if (fresh && live && toggle && toggle.checked) {
          window.location.reload();
          return;
        }
        say(fresh ? text + ' \u2014 new data, reload to see it' : text, fresh ? 'fresh' : 'ok');
        window.setTimeout(poll, 2000);
      })
      .catch(function () {
        say('local backend not answering', 'down');
        window.setTimeout(poll, 5000);
      });
  }
  window.setTimeout(poll, 2000);
})();
