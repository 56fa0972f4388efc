// Display filters. "tr" turns a strings key into the current language's
// text ({{ 'login.title' | tr }}, with parameters: {{ key | tr:[a, b] }});
// it is stateful so that a language switch changes every text at once.
(function (angular) {
    'use strict';
    var app = angular.module('WebGUIApp');

    app.filter('tr', ['zvL10N', function (zvL10N) {
        function tr(key, params, fallback) {
            return zvL10N.text(key, params, fallback);
        }
        tr.$stateful = true;
        return tr;
    }]);

    // A value of a list cell: yes/no for flags, the entry count for nested
    // lists and objects, the text otherwise.
    app.filter('zvCell', ['zvL10N', function (zvL10N) {
        function cell(value) {
            if (value === true) return zvL10N.text('common.yes');
            if (value === false) return zvL10N.text('common.no');
            if (Array.isArray(value)) return value.join(', ');
            if (value !== null && typeof value === 'object') return '(' + Object.keys(value).length + ')';
            return value === undefined || value === null ? '' : String(value);
        }
        cell.$stateful = true;
        return cell;
    }]);
})(window.angular);
