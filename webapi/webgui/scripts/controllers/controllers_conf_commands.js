// The command controls: each runs one node of api/info or api/command and
// shows its answer. Server texts are only ever bound with {{ }} (escaped);
// reports are shown in a sandboxed frame, never put into this page.
(function () {
    'use strict';

    var app = angular.module('WebGUIApp');

    // The answer of a failed request as a display text, with the service's
    // reason (also when the request took its answer as text).
    function errorText(texts, answer) {
        var body = window.zvSupport.failureBody(answer && answer.data) || {};
        return window.zvSupport.failureText({status: answer ? answer.status : '', statusText: answer ? answer.statusText : '',
                                             msg: body.msg, params: body.params}, texts.template);
    }

    // Renders a JSON tree as indented "name: value" lines; a group without
    // members reads "name: " and the text none (no heading over nothing).
    function treeText(value, none, indent) {
        indent = indent || '';
        if (value === null || typeof value !== 'object') return indent + String(value) + '\n';
        var lines = '';
        Object.keys(value).forEach(function (name) {
            var v = value[name];
            if (v !== null && typeof v === 'object' && !Object.keys(v).length) lines += indent + name + ': ' + none + '\n';
            else if (v !== null && typeof v === 'object') lines += indent + name + ':\n' + treeText(v, none, indent + '  ');
            else lines += indent + name + ': ' + String(v) + '\n';
        });
        return lines;
    }

    app.controller('CommandCtrl', ['$scope', '$element', '$http', '$interval', '$timeout', 'zvL10N', 'zvAuthentication',
        'zvGlobals', function ($scope, $element, $http, $interval, $timeout, texts, zvAuthentication, zvGlobals) {
            var cmd = $scope.cmd = {
                busy: false,
                result: '',        // the last answer's text
                failed: false,
                text: '',          // text answers (logs, lists, information trees)
                data: null,        // JSON answers
                confirming: false, // a restart or reset waits for its confirmation
                form: {},
                reportUrl: ''
            };
            $scope.t = function (key, params) { return texts.text(key, params); };
            var apiUrl = window.zvSupport.apiUrl;
            var api = function () { return apiUrl($scope.xpath); };
            var jsonHeaders = { headers: { 'Content-Type': 'application/json' } };

            function succeeded(answer) {
                cmd.busy = false;
                cmd.failed = false;
                cmd.partly = false;
                var data = answer.data;
                // An upload or the factory settings replaced the configuration.
                if (/^\/info\/config(\/default)?$/.test($scope.xpath || '')) zvGlobals.noteConfigChange();
                var key = data && typeof data === 'object' && typeof data.msg === 'string' ? 'commands.result.' + data.msg : '';
                cmd.result = key && texts.has(key) ? texts.text(key) : (key ? data.msg : texts.text('commands.done'));
                // A configuration the service took but cannot fully run (an
                // upload, the defaults): a warning with what and why.
                if (data && data.msg === 'ConfigurationNotActive') {
                    var params = Array.isArray(data.params) ? data.params : [];
                    cmd.partly = true;
                    cmd.result = params.length ? texts.text('result.ConfigurationNotActiveReason', [params.join('; ')])
                        : texts.text('result.ConfigurationNotActive');
                }
                return answer;
            }
            // A read shows its data, not a result line.
            function loaded() {
                cmd.busy = false;
                cmd.failed = false;
                cmd.result = '';
            }
            function failed(answer) {
                cmd.busy = false;
                cmd.failed = true;
                cmd.partly = false;
                cmd.result = errorText(texts, answer);
            }

            // POST of a command node (restart, update, noop, defaults).
            $scope.run = function (body) {
                cmd.busy = true;
                cmd.confirming = false;
                return $http.post(api(), body === undefined ? {} : body, jsonHeaders).then(succeeded, failed);
            };
            $scope.ask = function () { cmd.confirming = true; };
            $scope.cancel = function () { cmd.confirming = false; };

            // GET of a text node (logs, configuration text): shown as text.
            $scope.loadText = function (path) {
                cmd.busy = true;
                return $http.get(apiUrl(path || $scope.xpath), { transformResponse: [], responseType: 'text' })
                    .then(function (answer) {
                        cmd.text = typeof answer.data === 'string' ? answer.data : '';
                        loaded();
                    }, failed);
            };
            // One of the logs: named above its text, the text of the log
            // shown before gone at once, and its newest line in view.
            $scope.loadLog = function (log) {
                cmd.log = log;
                cmd.text = '';
                cmd.loaded = false;
                cmd.result = '';
                return $scope.loadText($scope.xpath + '/' + log).then(function () {
                    if (cmd.log !== log) return;
                    cmd.loaded = !cmd.failed;
                    $timeout(function () {
                        var pre = $element[0].querySelector('pre.zv-log-text');
                        if (pre) pre.scrollTop = pre.scrollHeight;
                    });
                });
            };

            // GET of a JSON node (server, malware, stats, password list).
            $scope.loadJson = function (path) {
                cmd.busy = true;
                return $http.get(apiUrl(path || $scope.xpath)).then(function (answer) {
                    cmd.data = answer.data;
                    cmd.text = treeText(answer.data, texts.text('commands.tree.none'));
                    loaded();
                }, failed);
            };
            $scope.names = function (value) {
                return value && typeof value === 'object' ? Object.keys(value) : [];
            };

            // Uploads a configuration file chosen by the user as the new text.
            // The most a web API request may carry (its answer to a larger
            // one names no node, only the length).
            var maxUpload = 1048576;
            $scope.upload = function (file) {
                if (!file) return;
                if (file.size > maxUpload) {
                    cmd.failed = true;
                    cmd.partly = false;
                    cmd.result = texts.text('commands.configfile.tooLarge', [file.name, String(file.size), String(maxUpload)]);
                    return;
                }
                cmd.busy = true;
                var reader = new FileReader();
                reader.onload = function () {
                    $http.post(api(), reader.result, {
                        headers: { 'Content-Type': 'text/plain', 'X-Requested-With': 'XMLHttpRequest' },
                        transformRequest: []
                    }).then(succeeded, function (answer) {
                        failed(answer);
                        // The service's reason (a line and what is wrong in
                        // it) names the file as the administrator chose it.
                        var body = window.zvSupport.failureBody(answer && answer.data);
                        if (body && body.msg === 'ConfigurationNotApplied' && body.params.length) {
                            cmd.result = texts.text('commands.configfile.refused', [file.name, body.params.join('; ')]);
                        }
                    });
                };
                reader.onerror = function () {
                    $scope.$apply(function () { failed(null); });
                };
                // The file's bytes as they are: read as text, bytes that
                // are not UTF-8 (a comment in Latin-1) would be replaced,
                // and the body would outgrow the file.
                reader.readAsArrayBuffer(file);
            };

            // Sets a user's password; an empty field clears it.
            $scope.setPassword = function () {
                var f = cmd.form;
                if (!f.user) return;
                if (f.password !== f.repeat) {
                    cmd.failed = true;
                    cmd.result = texts.text('commands.password.mismatch');
                    return;
                }
                var body = { user: f.user, password: f.password ? f.password : null };
                $scope.run(body).then(function () {
                    if (cmd.failed) return;
                    f.password = f.repeat = '';
                    if ($scope.method === 'Internaluser') $scope.loadJson();
                });
            };

            $scope.checkLdap = function () {
                var f = cmd.form;
                $scope.run({ url: f.url || '', user: f.user || '', password: f.password || '' });
            };

            // A report is the service's own HTML: shown in a frame without
            // any rights (no script, no same origin).
            $scope.showReport = function () {
                var name = (cmd.form.report || '').trim();
                cmd.reportUrl = name ? api() + '/' + encodeURIComponent(name) : '';
            };

            // The configured report definitions, web and mail.
            cmd.reports = [];
            $scope.loadReports = function () {
                ['http_reports', 'smtp_reports'].forEach(function (list) {
                    $http.get('api/config/reports/' + list).then(function (answer) {
                        $scope.names(answer.data).forEach(function (name) {
                            if (cmd.reports.indexOf(name) < 0) cmd.reports.push(name);
                        });
                        cmd.reports.sort();
                    }, failed);
                });
            };

            $scope.logout = function () { zvAuthentication.logout(); };

            // The activity monitor refreshes while it is shown: the timer
            // ends with the control's scope, and also when the control is no
            // longer in the page (a view left while its controls were still
            // being built keeps no scope that is destroyed later).
            var timer = null;
            function stopMonitor() {
                if (timer) $interval.cancel(timer);
                timer = null;
            }
            function shown() {
                return !$scope.$$destroyed && document.documentElement.contains($element[0]);
            }
            $scope.startMonitor = function (seconds) {
                stopMonitor();
                if ($scope.$$destroyed) return;
                $scope.loadJson();
                timer = $interval(function () {
                    if (!shown()) stopMonitor();
                    else if (!cmd.busy) $scope.loadJson();
                }, (seconds || 10) * 1000);
            };
            $scope.$on('$destroy', stopMonitor);

            switch ($scope.method) {
                case 'ServerInfo':
                case 'Viruslist':
                case 'Internaluser':
                case 'List':
                case 'OwnPage':
                    $scope.loadJson();
                    break;
                case 'Report':
                    $scope.loadReports();
                    break;
                case 'ActivityMonitor':
                    $scope.startMonitor(Number($scope.interval) || 10);
                    break;
                default:
                    break;
            }
        }]);
})();
