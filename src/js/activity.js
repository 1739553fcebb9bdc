// Activity view: the "Team Activity" list of the Activity tab, refreshed every 30 s. Each
// row names who did what to which object; a known object type links into the web app.

var ACTIVITY_LOG_TS = 0;

function activityLinkTarget(entry) {
  var id = entry.object_id;
  var type = entry.object_type;
  if (id == null || id === '' || type == null || type === '') return null;
  var t = String(type).toLowerCase();
  var kind = t.indexOf('document') >= 0 ? 'workspace' : t.indexOf('group') >= 0 ? 'group' : t.indexOf('user') >= 0 ? 'user' : null;
  return kind ? webLink(kind, id) : null;
}

function activityEmptyCard() {
  var card = makeEl('div', 'empty-state activity-empty');
  card.appendChild(makeEl('p', 'empty-title', 'No recent team activity yet.'));
  card.appendChild(makeEl('p', 'muted', 'After sync runs, teammate changes and your own review-worthy updates will appear here.'));
  var row = makeEl('div', 'card-actions');
  var open = makeEl('button', 'btn btn-outline btn-sm', 'Open Notifications');
  open.type = 'button';
  open.addEventListener('click', function () { openNotificationsForReview(); });
  var since = makeEl('button', 'btn btn-outline btn-sm', 'What changed since yesterday?');
  since.type = 'button';
  since.addEventListener('click', function () { openYesterdayChangesView(); });
  row.appendChild(open);
  row.appendChild(since);
  card.appendChild(row);
  return card;
}

function activityRow(entry) {
  var row = makeEl('div', 'activity');
  row.appendChild(makeEl('span', 'activity-bullet', '•'));
  var body = makeEl('div', 'activity-text');
  var user = entry.user == null ? '' : String(entry.user);
  var action = entry.action == null ? '' : String(entry.action);
  var name = firstText(entry, ['object_name', 'object']);
  var target = activityLinkTarget(entry);
  var line = makeEl('div', 'activity-line');
  if (target) {
    line.appendChild(document.createTextNode(user + ' ' + action + ' '));
    var link = makeEl('button', 'btn btn-link activity-link', name);
    link.type = 'button';
    link.addEventListener('click', function () {
      invoke('open_url', { url: target }).catch(function (err) { log('[open] ' + errorText(err)); });
    });
    line.appendChild(link);
  } else {
    line.textContent = (user + ' ' + action + ' ' + name).trim();
  }
  body.appendChild(line);
  var when = '';
  if (entry.timestamp != null && entry.timestamp !== '') {
    var t = typeof entry.timestamp === 'number' ? entry.timestamp : Date.parse(String(entry.timestamp));
    when = isFinite(t) ? formatLocaleDateTime(t) : '';
  }
  var tooltip = entry.tooltip == null ? '' : String(entry.tooltip);
  body.appendChild(makeEl('div', 'muted small activity-meta', tooltip ? when + ' — ' + tooltip : when));
  row.appendChild(body);
  return row;
}

function setActivity(list) {
  var box = byId('activity-list');
  if (!box) return;
  var entries = Array.isArray(list) ? list : [];
  if (!entries.length) {
    showInListBox(box, [activityEmptyCard()]);
    return Promise.resolve(true);
  }
  // Of a long feed only the rows near the view are in the page. The 30 s poll mostly
  // brings the same entries: a drawn row whose entry and link are unchanged stays as it is.
  return drawListWindow(box, entries, function (entry) {
    return activityRow(entry && typeof entry === 'object' ? entry : {});
  }, { rowKey: activityRowKey, estimate: 44 });
}

// What a row shows: the entry and where its name links to.
function activityRowKey(entry) {
  return listSignature([entry, entry && typeof entry === 'object' ? activityLinkTarget(entry) : null]);
}

function refreshActivity(options) {
  var force = !!(options && options.forceLog);
  var now = Date.now();
  if (force || now - ACTIVITY_LOG_TS > 60000) {
    var own = !!(CFG && CFG.include_own_activities);
    log('[activity] GET ' + apiBase() + '/get_activity_feed include_own_activities=' + own);
    ACTIVITY_LOG_TS = now;
  }
  return invoke('get_activity', {}).then(function (answer) {
    setActivity(answer && Array.isArray(answer.activities) ? answer.activities : []);
  }, function () {});
}

onStartListeners(function () {
  var btn = byId('activityRefresh');
  if (btn) btn.addEventListener('click', function () { refreshActivity({ forceLog: true }); });
});
