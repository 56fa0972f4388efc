// The login form (zv-login): sends the credentials and opens the main page;
// a refused login shows the service's refusal and stays.
(function (angular) {
    'use strict';

    angular.module('WebGUIApp').directive('zvLogin', ['$window', 'zvAuthentication', 'zvSessionEnd', function ($window, zvAuthentication, zvSessionEnd) {
        return {
            restrict: 'E',
            scope: {},
            templateUrl: 'templates/login.html',
            link: function (scope) {
                scope.credentials = {username: '', password: ''};
                scope.error = null;
                // The session of the last page ended: why, and what was lost.
                scope.ended = zvSessionEnd.take();
                scope.busy = false;
                scope.submit = function () {
                    if (scope.busy) return;
                    scope.busy = true;
                    scope.error = null;
                    scope.ended = null;
                    zvAuthentication.login(scope.credentials.username, scope.credentials.password).then(function () {
                        $window.location.replace('gs.html');
                    }, function (refusal) {
                        scope.busy = false;
                        scope.credentials.password = '';
                        // Nobody can log in before a first password is set:
                        // the service says so, and the page says how.
                        if (refusal.status === 401 && refusal.params.indexOf('NoPasswordSet') >= 0) {
                            scope.error = {key: 'login.noPassword', params: []};
                            return;
                        }
                        if (refusal.status === 503) {
                            scope.error = {key: 'login.busy', params: [refusal.params.join(', ')]};
                            return;
                        }
                        scope.error = {
                            key: refusal.status === 401 ? 'login.refused' : 'login.failed',
                            params: [refusal.status, refusal.statusText]
                        };
                    });
                };
            }
        };
    }]);
})(window.angular);
