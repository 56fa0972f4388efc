// The navigation tree from langs/menu_structure.json and the routes that
// open its entries: "#!/<id>" shows the entry's view in the view area.
(function (angular) {
    'use strict';
    var app = angular.module('WebGUIApp');

    app.factory('zvNavigation', ['$http', function ($http) {
        var loading = null;
        function index(entries, byId) {
            (entries || []).forEach(function (entry) {
                if (entry && entry.id) byId[entry.id] = entry;
                index(entry && entry.children, byId);
            });
        }
        function load() {
            if (!loading) {
                loading = $http.get('langs/menu_structure.json').then(function (answer) {
                    var tree = Array.isArray(answer.data) ? answer.data : [];
                    var byId = {};
                    index(tree, byId);
                    return {tree: tree, byId: byId};
                });
            }
            return loading;
        }
        return {
            tree: function () { return load().then(function (menu) { return menu.tree; }); },
            // Resolves to the entry with the id, or null.
            find: function (id) {
                return load().then(function (menu) {
                    return Object.prototype.hasOwnProperty.call(menu.byId, id) ? menu.byId[id] : null;
                });
            }
        };
    }]);

    app.config(['$routeProvider', function ($routeProvider) {
        $routeProvider
            .when('/:menuId', {
                template: '<div class="zv-view-frame" ng-if="viewUrl" ng-include="viewUrl"></div>' +
                    '<div class="alert alert-warning" ng-if="!viewUrl">{{ \'view.missing\' | tr }}</div>',
                controller: 'zvViewCtrl',
                resolve: {
                    entry: ['$route', 'zvNavigation', function ($route, zvNavigation) {
                        return zvNavigation.find($route.current.params.menuId);
                    }]
                }
            })
            .otherwise({
                template: '<div class="zv-welcome"><h2>{{ \'welcome.title\' | tr }}</h2>' +
                    '<p>{{ \'welcome.text\' | tr }}</p></div>'
            });
    }]);

    app.controller('zvViewCtrl', ['$scope', 'entry', function ($scope, entry) {
        $scope.entry = entry;
        $scope.viewUrl = entry && typeof entry.view === 'string' && /^views\/[\w\/.-]+\.html$/.test(entry.view)
            ? entry.view : null;
    }]);
})(window.angular);
