// Display texts in German and English from langs/strings.json ({"de": {...},
// "en": {...}}). The language starts as the stored choice (localStorage
// "zv-lang") or the browser's; switching it changes every text at once,
// without a reload.
(function (angular, support) {
    'use strict';
    var kStoreKey = 'zv-lang';

    angular.module('WebGUIApp').factory('zvL10N', ['$http', '$window', '$rootScope', function ($http, $window, $rootScope) {
        function storedLanguage() {
            try { return $window.localStorage.getItem(kStoreKey); } catch (e) { return null; }
        }
        var strings = null;
        var service = {
            language: support.initialLanguage(storedLanguage(), $window.navigator.language),
            ready: false,
            // The text of key in the current language with its parameters
            // filled in; when the key is unknown, the fallback (if given) or
            // the key itself, so a missing text shows where it is missing.
            text: function (key, params, fallback) {
                if (!strings) return '';
                var table = strings[service.language] || {};
                var text = Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
                if (typeof text !== 'string') return fallback !== undefined ? String(fallback) : String(key);
                return support.formatText(text, params);
            },
            // The text of a failed web API request {status, statusText, msg,
            // params}, with the service's reason (zvSupport.failureText).
            errorText: function (error) {
                if (!error) return '';
                return support.failureText(error, service.template);
            },
            // The strings text of key in the current language, placeholders
            // unfilled; undefined when there is none.
            template: function (key) {
                var table = strings && strings[service.language];
                return table && Object.prototype.hasOwnProperty.call(table, key) && typeof table[key] === 'string'
                    ? table[key] : undefined;
            },
            has: function (key) {
                var table = strings && strings[service.language];
                return !!table && Object.prototype.hasOwnProperty.call(table, key);
            },
            setLanguage: function (language) {
                if (language !== 'de' && language !== 'en') return;
                service.language = language;
                $window.document.documentElement.lang = language;
                try { $window.localStorage.setItem(kStoreKey, language); } catch (e) { /* private mode */ }
            }
        };
        $window.document.documentElement.lang = service.language;
        service.loaded = $http.get('langs/strings.json').then(function (answer) {
            strings = answer.data || {};
            service.ready = true;
            return service;
        }, function () {
            // Without texts every control shows its key.
            strings = {};
            return service;
        });
        return service;
    }]);
})(window.angular, window.zvSupport);
