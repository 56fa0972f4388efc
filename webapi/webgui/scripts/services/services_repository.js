// The web API tree as the application sees it: reads and changes of
// configuration nodes, list entries and the commit. Every change marks the
// session as holding uncommitted changes; a failure resolves to a rejected
// promise with {status, msg, params, statusText}.
(function (angular, support) {
    'use strict';

    angular.module('WebGUIApp').factory('zvRepository', ['$http', '$q', 'zvGlobals', function ($http, $q, zvGlobals) {
        var kJson = {headers: {'Content-Type': 'application/json'}};
        var referenceLists = {};

        function failure(answer) {
            var body = answer && answer.data && typeof answer.data === 'object' ? answer.data : {};
            return $q.reject({
                status: answer ? answer.status : 0,
                statusText: answer ? answer.statusText || '' : '',
                msg: typeof body.msg === 'string' ? body.msg : '',
                params: Array.isArray(body.params) ? body.params : []
            });
        }
        function changed(answer) {
            zvGlobals.setUncommitted(true);
            return answer;
        }
        function entryPath(listXpath, name) {
            return String(listXpath).replace(/\/+$/, '') + '/' + name;
        }
        function forgetReferences() { referenceLists = {}; }

        return {
            entryPath: entryPath,
            get: function (xpath) {
                return $http.get(support.apiUrl(xpath)).then(function (answer) { return answer.data; }, failure);
            },
            // Writes a container (or a list entry) as one unit.
            save: function (xpath, value) {
                return $http.post(support.apiUrl(xpath), value, kJson).then(changed, failure)
                    .then(function (answer) { forgetReferences(); return answer; });
            },
            createEntry: function (listXpath, name, value) {
                forgetReferences();
                return $http.put(support.apiUrl(entryPath(listXpath, name)), value || {}, kJson).then(changed, failure);
            },
            deleteEntry: function (listXpath, name) {
                forgetReferences();
                return $http({method: 'DELETE', url: support.apiUrl(entryPath(listXpath, name)),
                              headers: {'Content-Type': 'application/json'}}).then(changed, failure);
            },
            // The entry names of a list that references choose from, read
            // once until a change in the session.
            referenceNames: function (listXpath) {
                if (!referenceLists[listXpath]) {
                    referenceLists[listXpath] = $http.get(support.apiUrl(listXpath)).then(function (answer) {
                        var data = answer.data;
                        return data && typeof data === 'object' && !Array.isArray(data) ? Object.keys(data) : [];
                    }, function (answer) {
                        delete referenceLists[listXpath];
                        return failure(answer);
                    });
                }
                return referenceLists[listXpath];
            },
            // Sends the session's configuration to the service; resolves to
            // the result's name (from the status) for the status message and
            // its note: with ConfigurationActive the cluster members that did
            // not take it, with ConfigurationNotActive what is not active
            // and why (empty when the service did not say).
            commit: function () {
                return $http.post('api/info/config/commit', {}, kJson).then(function (answer) {
                    zvGlobals.setUncommitted(false);
                    var params = answer.data && answer.data.params;
                    var note = angular.isArray(params) && params.length ? String(params[0]) : '';
                    var name = answer.status === 232 ? 'ConfigurationNotActive' :
                        answer.status === 231 ? 'ConfigurationActive' : 'Ok';
                    return name === 'ConfigurationNotActive' ? {name: name, reason: note, clusterNote: ''}
                        : {name: name, reason: '', clusterNote: note};
                }, failure);
            }
        };
    }]);
})(window.angular, window.zvSupport);

// What conf/local.conf sets (api/info/localconf): its keys win over the
// same keys of the configuration that the console edits, so the controls
// they reach show the value in force, read-only, with a note naming the
// file; list rows it adds are shown as its own. Read once per page.
(function (angular) {
    'use strict';

    angular.module('WebGUIApp').factory('zvLocalConf', ['$http', function ($http) {
        var state = {values: {}, lists: {}, file: 'local.conf'};
        // Paths compare without case, as the service does.
        function key(xpath) { return String(xpath || '').replace(/\/+$/, '').toLowerCase(); }
        var service = {
            loaded: $http.get('api/info/localconf').then(function (answer) {
                var data = answer.data || {};
                state.file = typeof data.file === 'string' ? data.file : state.file;
                (Array.isArray(data.entries) ? data.entries : []).forEach(function (entry) {
                    (Array.isArray(entry.xpaths) ? entry.xpaths : []).forEach(function (xpath) {
                        state.values[key(xpath)] = String(entry.value);
                    });
                    if (typeof entry.entry !== 'string') return;
                    (Array.isArray(entry.lists) ? entry.lists : []).forEach(function (list) {
                        var rows = state.lists[key(list)] || (state.lists[key(list)] = []);
                        rows.push({name: entry.entry, value: String(entry.value)});
                    });
                });
                return state;
            }, function () { return state; }),
            file: function () { return state.file; },
            // The value local.conf sets for the node at xpath, or undefined.
            value: function (xpath) {
                return Object.prototype.hasOwnProperty.call(state.values, key(xpath)) ? state.values[key(xpath)] : undefined;
            },
            // The rows local.conf adds to the list at xpath ([] for none).
            rows: function (xpath) { return state.lists[key(xpath)] || []; }
        };
        return service;
    }]);
})(window.angular);
