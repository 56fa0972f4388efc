// State shared by the whole application for one browser session: the
// logged-in user (with its rights) and whether the session holds changes that are not yet
// committed (kept in sessionStorage so a reload of the page keeps it).
(function (angular) {
    'use strict';
    var kUncommitted = 'zv-uncommitted';

    angular.module('WebGUIApp').factory('zvGlobals', ['$window', function ($window) {
        function storage() {
            try { return $window.sessionStorage; } catch (e) { return null; }
        }
        var store = storage();
        var globals = {
            productName: 'Zorvek Vigilox',
            user: null,
            // The account may read only: views show their values without
            // edit controls (the service would refuse the changes anyway).
            readOnly: function () {
                return !!(globals.user && globals.user.rights === 'read');
            },
            uncommitted: !!(store && store.getItem(kUncommitted) === '1'),
            // Counts the configurations the service took other than by the
            // page's commit (an upload, the factory settings): the last
            // commit's answer no longer tells what is in force.
            configChanges: 0,
            noteConfigChange: function () { globals.configChanges += 1; },
            // The forms on screen that hold values typed but not yet saved:
            // each registers a function that says so while it is shown.
            typedChecks: [],
            hasTypedValues: function () {
                return globals.typedChecks.some(function (typed) { return typed(); });
            },
            setUncommitted: function (value) {
                globals.uncommitted = !!value;
                if (!store) return;
                if (value) store.setItem(kUncommitted, '1');
                else store.removeItem(kUncommitted);
            }
        };
        return globals;
    }]);
})(window.angular);
