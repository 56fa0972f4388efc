// The frame of the application: the main page (zv-root: header, commit,
// discard and logout icons, language flags, menu and view area), the
// language switch and the dialogs (message box, prompt box, "is referenced"
// box) that every screen opens through zvDialogs.
(function (angular) {
    'use strict';
    var app = angular.module('WebGUIApp');

    // One dialog at a time; open() resolves with the prompt's text (or true)
    // on OK and rejects on Cancel.
    app.factory('zvDialogs', ['$q', function ($q) {
        var dialogs = {
            current: null,
            open: function (template, options) {
                if (dialogs.current) dialogs.current.deferred.reject('replaced');
                var deferred = $q.defer();
                dialogs.current = {
                    template: template,
                    templateUrl: 'templates/dialogs/' + template + '.html',
                    title: options.title || '',
                    message: options.message || '',
                    params: options.params || [],
                    input: options.input || '',
                    cancel: !!options.cancel,
                    deferred: deferred
                };
                return deferred.promise;
            },
            close: function (ok) {
                var dialog = dialogs.current;
                if (!dialog) return;
                dialogs.current = null;
                if (ok) dialog.deferred.resolve(dialog.template === 'promptbox' ? dialog.input : true);
                else dialog.deferred.reject('cancel');
            },
            message: function (title, message, params) {
                return dialogs.open('messagebox', {title: title, message: message, params: params});
            },
            confirm: function (title, message, params) {
                return dialogs.open('messagebox', {title: title, message: message, params: params, cancel: true});
            },
            prompt: function (title, message, input) {
                return dialogs.open('promptbox', {title: title, message: message, input: input, cancel: true});
            },
            isReferenced: function (name) {
                return dialogs.open('isReferencedMsgBox', {title: 'dialog.referenced.title',
                                                           message: 'dialog.referenced.message', params: [name]});
            }
        };
        return dialogs;
    }]);

    // Shows the open dialog; dialog templates bind to "dialog" and call
    // close(true|false).
    app.directive('zvDialogHost', ['zvDialogs', function (zvDialogs) {
        return {
            restrict: 'E',
            scope: {},
            template: '<div class="zv-dialog-backdrop" ng-if="dialogs.current">' +
                      '<div ng-include="dialogs.current.templateUrl"></div></div>',
            link: function (scope) {
                scope.dialogs = zvDialogs;
                scope.close = function (ok) { zvDialogs.close(ok); };
            }
        };
    }]);

    // German (Austrian flag) and English (British flag); the active language
    // shows the "_active" picture.
    app.directive('zvLanguageSwitch', ['zvL10N', function (zvL10N) {
        return {
            restrict: 'E',
            scope: {},
            template: '<span class="zv-language-switch">' +
                '<img class="zv-flag-de" alt="Deutsch" title="Deutsch" ng-click="set(\'de\')" ' +
                'ng-src="images/flags/flag-at{{ l10n.language === \'de\' ? \'_active\' : \'\' }}.gif">' +
                '<img class="zv-flag-en" alt="English" title="English" ng-click="set(\'en\')" ' +
                'ng-src="images/flags/flag-gb{{ l10n.language === \'en\' ? \'_active\' : \'\' }}.gif">' +
                '</span>',
            link: function (scope) {
                scope.l10n = zvL10N;
                scope.set = function (language) { zvL10N.setLanguage(language); };
            }
        };
    }]);

    // How often the open page tells the service that it is still there;
    // the answer also brings the write lock's holder up to date. The
    // service gives the lock of a page that stopped asking back after two
    // minutes.
    var kKeepAliveMs = 20000;

    // The start of the service's refusal of a commit based on a text that
    // another commit changed since: the session then holds the current
    // configuration and none of its own changes.
    var kBasedOnOldText = 'The configuration was changed since this session read it';

    app.directive('zvRoot', ['$q', '$rootScope', '$filter', '$interval', '$route', 'zvAuthentication', 'zvGlobals',
        'zvRepository', 'zvDialogs', 'zvL10N', function ($q, $rootScope, $filter, $interval, $route, zvAuthentication,
                                                         zvGlobals, zvRepository, zvDialogs, zvL10N) {
            return {
                restrict: 'E',
                templateUrl: 'templates/controls/root.html',
                link: function (scope) {
                    scope.globals = zvGlobals;
                    scope.status = null;
                    scope.busy = false;
                    // A missing session (401) leaves for the login page;
                    // any other failure still shows the page.
                    $q.all([zvL10N.loaded, zvAuthentication.session()]).catch(angular.noop).finally(function () {
                        $rootScope.zvReady = true;
                    });
                    var keepAlive = $interval(function () {
                        if (!scope.busy) zvAuthentication.session().catch(angular.noop);
                    }, kKeepAliveMs);
                    scope.$on('$destroy', function () { $interval.cancel(keepAlive); });
                    scope.commit = function () {
                        if (scope.busy) return;
                        scope.busy = true;
                        scope.status = null;
                        zvRepository.commit().then(function (result) {
                            // Not all of it runs: said as a warning, with why.
                            scope.status = result.reason
                                ? {ok: true, partly: true, key: 'result.ConfigurationNotActiveReason', params: [result.reason]}
                                : {ok: true, key: 'result.' + result.name, params: [], clusterNote: result.clusterNote};
                        }, function (error) {
                            scope.status = {ok: false, error: error};
                            if (error && String(error.params[0] || '').indexOf(kBasedOnOldText) === 0) {
                                // The view shows the current values now, the
                                // refusal above it says what changed.
                                zvGlobals.setUncommitted(false);
                                $route.reload();
                            }
                        }).finally(function () {
                            scope.busy = false;
                            // A commit may have taken the write lock (or met
                            // a new holder): the lock note follows.
                            zvAuthentication.session().catch(angular.noop);
                        });
                    };
                    // The session's uncommitted changes live only in its
                    // server session: discarding them ends the session.
                    scope.discard = function () {
                        zvDialogs.confirm('dialog.discard.title', 'dialog.discard.message').then(function () {
                            zvAuthentication.logout();
                        }, angular.noop);
                    };
                    scope.logout = function () {
                        zvAuthentication.logout();
                    };
                    scope.readOnly = zvGlobals.readOnly;
                    // When the other session took the write lock, in this
                    // browser's time; "?" when the service did not say.
                    scope.lockSince = function () {
                        var lock = zvGlobals.user && zvGlobals.user.write_locked;
                        var since = lock && Number(lock.since);
                        return since > 0 ? $filter('date')(since * 1000, 'yyyy-MM-dd HH:mm:ss') : '?';
                    };
                    scope.clearStatus = function () { scope.status = null; };
                    // A configuration taken after the commit (an upload)
                    // makes its answer old news: it goes rather than
                    // describe what is no longer in force.
                    scope.$watch(function () { return zvGlobals.configChanges; }, function (now, before) {
                        if (now !== before) scope.status = null;
                    });
                    // The lock came to this session: the session read the
                    // configuration again when it had no changes of its own
                    // (the former holder may have committed), and the view
                    // shows it unless values are typed into it.
                    scope.$watch(function () { return !!(zvGlobals.user && zvGlobals.user.write_locked); },
                        function (locked, before) {
                            if (before && !locked && !zvGlobals.uncommitted && !zvGlobals.hasTypedValues()) $route.reload();
                        });
                    // Below a tablet's width the menu folds away behind the
                    // header's menu button; opening a view folds it again.
                    scope.menuOpen = false;
                    scope.toggleMenu = function () { scope.menuOpen = !scope.menuOpen; };
                    scope.$on('$routeChangeSuccess', function () { scope.menuOpen = false; });
                    scope.errorText = zvL10N.errorText;
                }
            };
        }]);
})(window.angular);
