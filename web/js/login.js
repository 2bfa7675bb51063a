// The sign-in page's own script (a public file, like the page: it runs before there is a session).
(function () {
  'use strict';
  var texts = {
    de: {
      'Gateway administration': 'Gateway-Verwaltung',
      'User name': 'Benutzername',
      'Password': 'Passwort',
      'Sign in': 'Anmelden',
      'Please enter your user name and password.': 'Bitte Benutzername und Passwort eingeben.',
      'Invalid credentials': 'Ungültige Anmeldedaten',
      'account locked due to too many failed attempts': 'Konto nach zu vielen Fehlversuchen gesperrt',
      'The account is locked for 5 minutes after 3 failed attempts. Please wait and try again.':
        'Das Konto ist nach 3 Fehlversuchen für 5 Minuten gesperrt. Bitte warten und erneut versuchen.',
      'Rate limit exceeded': 'Anfragelimit überschritten',
      'Too many requests from this address. Please wait a few seconds.':
        'Zu viele Anfragen von dieser Adresse. Bitte einige Sekunden warten.',
      'The device does not answer': 'Das Gerät antwortet nicht',
      'Sign-in failed': 'Anmeldung fehlgeschlagen'
    }
  };
  var lang = 'en';
  try { lang = localStorage.getItem('taviro.language') || ''; } catch (e) { lang = ''; }
  if (!lang) lang = (navigator.language || 'en').slice(0, 2).toLowerCase();
  if (!texts[lang]) lang = 'en';

  function tr(key) { return (texts[lang] && texts[lang][key]) || key; }
  function apply() {
    document.documentElement.lang = lang;
    var nodes = document.querySelectorAll('[data-t]');
    for (var i = 0; i < nodes.length; i++) nodes[i].textContent = tr(nodes[i].getAttribute('data-t'));
    // The tab names the device as the browser reached it, like the signed-in pages' tabs.
    document.title = tr('Sign in') + (location.hostname ? ' \u2013 ' + location.hostname : '');
  }

  var form = document.getElementById('login-form');
  var box = document.getElementById('login-error');
  var button = document.getElementById('login-button');
  var spinner = document.getElementById('login-spinner');
  var select = document.getElementById('login-language');
  select.value = lang;
  select.addEventListener('change', function () {
    lang = select.value;
    try { localStorage.setItem('taviro.language', lang); } catch (e) { /* not kept */ }
    apply();
  });
  apply();

  // Shows the server's words (translated when a translation exists) and, for a lockout or the
  // rate limit, what the user can do about it.
  function showError(message, hint, kind) {
    box.textContent = '';
    var strong = document.createElement('strong');
    strong.textContent = tr(message);
    box.appendChild(strong);
    if (hint) {
      box.appendChild(document.createElement('br'));
      box.appendChild(document.createTextNode(tr(hint)));
    }
    box.className = 'alert alert-' + (kind || 'danger');
    box.setAttribute('data-status', kind || 'danger');
  }

  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    var user = document.getElementById('username').value;
    var pass = document.getElementById('password').value;
    if (!user || !pass) {
      showError('Please enter your user name and password.', '', 'warning');
      return;
    }
    button.disabled = true;
    spinner.classList.remove('d-none');
    box.className = 'alert d-none';
    fetch('/api/auth/login', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', 'Accept': 'application/json' },
      body: JSON.stringify({ username: user, password: pass })
    }).then(function (resp) {
      return resp.text().then(function (text) {
        var data = null;
        try { data = JSON.parse(text); } catch (e) { data = null; }
        if (resp.ok && data && data.success) {
          try { localStorage.setItem('taviro.language', lang); } catch (e) { /* not kept */ }
          // What the dashboard learnt about the previous account's cards does not hold for this one.
          try { sessionStorage.removeItem('taviro.closedCards'); } catch (e) { /* nothing kept */ }
          window.location.assign('/');
          return;
        }
        var message = (data && (data.message || data.error)) || 'Sign-in failed';
        if (resp.status === 423) {
          showError(message, 'The account is locked for 5 minutes after 3 failed attempts. Please wait and try again.', 'warning');
        } else if (resp.status === 429) {
          showError(message, 'Too many requests from this address. Please wait a few seconds.', 'warning');
        } else {
          showError(message, '', 'danger');
        }
        document.getElementById('password').select();
      });
    }).catch(function () {
      showError('The device does not answer', '', 'danger');
    }).then(function () {
      button.disabled = false;
      spinner.classList.add('d-none');
    });
  });
})();
