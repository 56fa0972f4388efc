// The enumerations of the configuration model from langs/enumerations.json:
// per enumeration an object keyword -> strings key, in display order.
(function (angular) {
    'use strict';

    angular.module('WebGUIApp').factory('zvEnumerations', ['$http', function ($http) {
        var loading = null;
        return {
            // Resolves to [{value, key}] for the enumeration's name; an
            // unknown name gives an empty list.
            options: function (name) {
                if (!loading) {
                    loading = $http.get('langs/enumerations.json').then(function (answer) {
                        return answer.data || {};
                    }, function () { return {}; });
                }
                return loading.then(function (all) {
                    var table = Object.prototype.hasOwnProperty.call(all, name) ? all[name] : {};
                    return Object.keys(table).map(function (value) {
                        return {value: value, key: table[value]};
                    });
                });
            }
        };
    }]);
})(window.angular);
