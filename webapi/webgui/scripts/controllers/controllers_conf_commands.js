// The controllers of the command pages (placeholder until they are added).
(function (angular) {
    'use strict';
    angular.module('WebGUIApp');
})(window.angular);
