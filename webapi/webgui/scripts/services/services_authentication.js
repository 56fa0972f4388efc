// Login, logout and the session check. Any 401 answer of the web API (other
// than a refused login) means the session is gone: the application goes
// back to the login page. When the service says why the session ended, the
// login page shows that, and whether uncommitted changes went with it
// (kept in sessionStorage "zv-session-ended" for the next page).
(function (angular, support) {
    'use strict';
    var app = angular.module('WebGUIApp');
    var kEnded = 'zv-session-ended';

    app.factory('zvSessionEnd', ['$window', function ($window) {
        function storage() {
            try { return $window.sessionStorage; } catch (e) { return null; }
        }
        return {
            // Notes why the session ended and whether changes were dropped:
            // saved ones, and values typed into a form but not saved.
            remember: function (reason, dropped, typed) {
                var store = storage();
                if (store) {
                    store.setItem(kEnded, JSON.stringify({reason: String(reason || ''), dropped: !!dropped,
                                                          typed: !!typed}));
                }
            },
            // The note left by the last page ({reason, dropped, typed}), once.
            take: function () {
                var store = storage();
                if (!store) return null;
                var text = store.getItem(kEnded);
                store.removeItem(kEnded);
                try { return text ? JSON.parse(text) : null; } catch (e) { return null; }
            }
        };
    }]);

    app.factory('zvAuthInterceptor', ['$q', '$window', 'zvGlobals', 'zvSessionEnd', function ($q, $window, zvGlobals, zvSessionEnd) {
        var leaving = false;
        return {
            responseError: function (answer) {
                var config = answer && answer.config;
                if (answer && answer.status === 401 && !(config && config.zvLogin)) {
                    var body = support.failureBody(answer.data);
                    var ended = body && body.params[0] === 'SessionEnded';
                    var typed = zvGlobals.hasTypedValues();
                    if (!leaving && (ended || zvGlobals.uncommitted || typed)) {
                        zvSessionEnd.remember(ended ? body.params.slice(1).join('; ') : '', zvGlobals.uncommitted,
                                              typed);
                        zvGlobals.setUncommitted(false);
                    }
                    leaving = true;
                    $window.location.replace('index.html');
                }
                return $q.reject(answer);
            }
        };
    }]);

    app.config(['$httpProvider', function ($httpProvider) {
        // The web API takes changing requests only from scripts of its pages.
        $httpProvider.defaults.headers.common['X-Requested-With'] = 'XMLHttpRequest';
        $httpProvider.interceptors.push('zvAuthInterceptor');
    }]);

    app.factory('zvAuthentication', ['$http', '$q', '$window', 'zvGlobals', function ($http, $q, $window, zvGlobals) {
        var kJson = {'Content-Type': 'application/json'};
        return {
            // Resolves when the service accepted the credentials; rejects
            // with the HTTP status (401 for refused credentials, with the
            // parameter NoPasswordSet while no account has a password yet;
            // 503 when the service has no room for a session: params says
            // why).
            login: function (username, password) {
                return $http({method: 'POST', url: 'api/login', headers: kJson, zvLogin: true,
                              data: {username: String(username || ''), password: String(password || '')}})
                    .then(function () {
                        zvGlobals.setUncommitted(false);
                    }, function (answer) {
                        var body = answer.data && typeof answer.data === 'object' ? answer.data : {};
                        return $q.reject({status: answer.status, statusText: answer.statusText || '',
                                          params: Array.isArray(body.params) ? body.params : []});
                    });
            },
            logout: function () {
                function leave() {
                    zvGlobals.setUncommitted(false);
                    $window.location.replace('index.html');
                }
                return $http({method: 'POST', url: 'api/logout', headers: kJson, data: {}, zvLogin: true})
                    .then(leave, leave);
            },
            // The session's user and rights; a 401 leaves for the login page.
            session: function () {
                return $http.get('api/info/login').then(function (answer) {
                    zvGlobals.user = answer.data || {};
                    return zvGlobals.user;
                });
            }
        };
    }]);
})(window.angular, window.zvSupport);
