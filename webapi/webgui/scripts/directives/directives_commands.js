// <zv-command zv-xpath="/command/server/restart" zv-method="Restart"
// zv-title="KEY" [zv-interval="10"]>: one command control. The method names
// the template (templates/commands/method<Method>.html) that shows its
// inputs and its answer; the node path is what it runs.
(function () {
    'use strict';

    var methods = ['ActivityMonitor', 'Delete', 'File', 'Internaluser', 'LDAP', 'List', 'Logging', 'Logout',
        'OwnPage', 'Password', 'Report', 'Restart', 'ServerInfo', 'Simple', 'Viruslist'];

    // Commands that change the service or its files (a read account's
    // request would be refused): disabled for such an account.
    var changing = ['Delete', 'File', 'Internaluser', 'LDAP', 'Password', 'Restart'];
    var changingPaths = ['/command/server/update'];

    angular.module('WebGUIApp').directive('zvCommand', ['zvGlobals', function (zvGlobals) {
        return {
            restrict: 'E',
            scope: {},
            templateUrl: 'templates/commands/command.html',
            controller: ['$scope', '$element', '$attrs', '$controller', function ($scope, $element, $attrs, $controller) {
                $scope.xpath = $attrs.zvXpath || '';
                $scope.method = methods.indexOf($attrs.zvMethod) >= 0 ? $attrs.zvMethod : 'Simple';
                $scope.title = $attrs.zvTitle || '';
                $scope.interval = $attrs.zvInterval;
                $scope.template = 'templates/commands/method' + $scope.method + '.html';
                $scope.readOnly = zvGlobals.readOnly;
                var changes = changing.indexOf($scope.method) >= 0 || changingPaths.indexOf($scope.xpath) >= 0;
                $scope.readOnlyLocked = function () { return changes && zvGlobals.readOnly(); };
                $controller('CommandCtrl', { $scope: $scope, $element: $element });
            }]
        };
    }]);

    // <input type="file" zv-file-change="upload(file)">: calls the
    // expression with the chosen file.
    angular.module('WebGUIApp').directive('zvFileChange', ['$parse', function ($parse) {
        return {
            restrict: 'A',
            link: function (scope, element, attrs) {
                var handler = $parse(attrs.zvFileChange);
                element.on('change', function () {
                    var file = element[0].files && element[0].files[0];
                    scope.$apply(function () { handler(scope, { file: file }); });
                    element[0].value = '';
                });
            }
        };
    }]);
})();

