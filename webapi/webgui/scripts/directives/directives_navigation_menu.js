// The navigation menu (zv-navigation-menu) built from
// langs/menu_structure.json: one link per entry, children indented below
// their group; an entry with a view opens it at "#!/<id>", a group without
// one folds its children in and out.
(function (angular) {
    'use strict';

    angular.module('WebGUIApp').directive('zvNavigationMenu', ['$route', 'zvNavigation', function ($route, zvNavigation) {
        function flatten(entries, depth, parent, rows) {
            (entries || []).forEach(function (entry) {
                var row = {entry: entry, depth: depth, parent: parent, open: true,
                           children: Array.isArray(entry.children) && entry.children.length > 0};
                rows.push(row);
                flatten(entry.children, depth + 1, row, rows);
            });
            return rows;
        }
        return {
            restrict: 'E',
            scope: {},
            template:
                '<ul class="zv-menu nav flex-column">' +
                '<li ng-repeat="row in rows" ng-show="visible(row)" class="nav-item zv-menu-depth-{{ row.depth }}" ' +
                'ng-class="{\'zv-menu-group\': row.children, \'active\': isActive(row)}">' +
                '<a ng-if="row.entry.view" class="nav-link" data-menu-id="{{ row.entry.id }}" ' +
                'ng-href="#!/{{ row.entry.id }}" title="{{ row.entry.hover | tr }}">' +
                '<i ng-if="row.entry.classShow" class="{{ row.entry.classShow }}"></i> {{ row.entry.name | tr }}</a>' +
                '<a ng-if="!row.entry.view" class="nav-link" data-menu-id="{{ row.entry.id }}" href="" ' +
                'ng-click="row.open = !row.open" title="{{ row.entry.hover | tr }}">' +
                '<i ng-if="row.entry.classShow" class="{{ row.entry.classShow }}"></i> {{ row.entry.name | tr }} ' +
                '<i class="fa" ng-class="row.open ? \'fa-caret-down\' : \'fa-caret-right\'"></i></a>' +
                '</li></ul>',
            link: function (scope) {
                scope.rows = [];
                zvNavigation.tree().then(function (tree) {
                    scope.rows = flatten(tree, 0, null, []);
                }, angular.noop);
                scope.visible = function (row) {
                    for (var p = row.parent; p; p = p.parent) {
                        if (!p.open) return false;
                    }
                    return true;
                };
                scope.isActive = function (row) {
                    var current = $route.current;
                    return !!(current && current.params && current.params.menuId === row.entry.id);
                };
            }
        };
    }]);
})(window.angular);
