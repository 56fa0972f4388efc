// The command controls (placeholder until the command pages are added).
(function (angular) {
    'use strict';
    angular.module('WebGUIApp');
})(window.angular);
