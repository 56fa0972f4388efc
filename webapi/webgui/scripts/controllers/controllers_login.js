// The controller of the login page (index.html): the page title and the
// language the page starts in.
(function (angular) {
    'use strict';

    angular.module('WebGUIApp').controller('MainCtrl', ['$scope', 'zvL10N', 'zvGlobals', function ($scope, zvL10N, zvGlobals) {
        $scope.l10n = zvL10N;
        $scope.globals = zvGlobals;
    }]);
})(window.angular);
