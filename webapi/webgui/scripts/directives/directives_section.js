// A screen part bound to one container of the web API (zv-section): reads the
// container once, lets its controls edit the copy, and saves the copy as one
// unit (POST of the same JSON shape) or reads it again (Undo). Controls find
// the data they edit through the nearest data context: the section, or the
// entry form of a list (see directives_conf.js).
(function (angular, support) {
    'use strict';
    var app = angular.module('WebGUIApp');

    // Value at the pieces below root; undefined when a level is missing.
    function valueAt(root, pieces) {
        var holder = root;
        for (var i = 0; i < pieces.length; i++) {
            if (holder === null || typeof holder !== 'object') return undefined;
            holder = holder[pieces[i]];
        }
        return holder;
    }
    // The object holding the last piece, made on the way when create is set.
    function holderOf(root, pieces, create) {
        var holder = root;
        for (var i = 0; i < pieces.length - 1; i++) {
            if (holder[pieces[i]] === null || typeof holder[pieces[i]] !== 'object') {
                if (!create) return null;
                holder[pieces[i]] = {};
            }
            holder = holder[pieces[i]];
        }
        return holder;
    }

    // A getter/setter (for ng-model-options getterSetter) of the node at
    // xpath in the context's data.
    app.factory('zvData', function () {
        var data = {
            valueAt: valueAt,
            holderOf: holderOf,
            context: function (element) {
                return element.parent().inheritedData('$zvContext') || null;
            },
            pieces: function (context, xpath) {
                return context ? support.relativePieces(context.base, xpath) : null;
            },
            // The path of the node at xpath with the "*" of list entries
            // filled in from the forms open around it.
            concrete: function (context, xpath) {
                var pieces = data.pieces(context, xpath);
                if (!context || !context.concrete || !pieces) return xpath;
                return [context.concrete()].concat(pieces).join('/');
            },
            // A context that can take a whole new value (a list entry's
            // form: setData) lets a control bound to the context's own node
            // replace it, and gets an object made for the first field set.
            accessor: function (context, xpath) {
                return function (value) {
                    var pieces = data.pieces(context, xpath);
                    if (!pieces) return undefined;
                    var setting = arguments.length > 0;
                    var canReplace = !!(context.setData && setting);
                    var root = context.data();
                    if (pieces.length === 0) {
                        if (canReplace) context.setData(value);
                        return canReplace ? value : root;
                    }
                    if (root === null || typeof root !== 'object') {
                        if (!canReplace) return undefined;
                        root = {};
                        context.setData(root);
                    }
                    if (!setting) return valueAt(root, pieces);
                    holderOf(root, pieces, true)[pieces[pieces.length - 1]] = value;
                    return value;
                };
            }
        };
        return data;
    });

    app.directive('zvSection', ['zvRepository', 'zvL10N', 'zvGlobals', function (zvRepository, zvL10N, zvGlobals) {
        return {
            restrict: 'E',
            transclude: true,
            scope: {title: '@zvTitle'},
            templateUrl: 'templates/controls/section.html',
            controller: ['$scope', '$element', '$attrs', function ($scope, $element, $attrs) {
                var section = this;
                var model = {data: null, pristine: null};
                section.kind = 'section';
                section.base = $attrs.zvSavecontainer || $attrs.zvXpath;
                section.loaded = false;
                section.busy = false;
                section.error = null;
                section.saved = false;
                section.data = function () { return model.data; };
                // A read-only account's section shows its values, disabled.
                section.readOnly = zvGlobals.readOnly;
                section.section = section;
                section.concrete = function () { return section.base; };
                // "Saved" holds until the changes are committed.
                section.uncommitted = function () { return zvGlobals.uncommitted; };
                $element.data('$zvContext', section);

                function showError(error) {
                    section.error = error;
                }
                section.errorText = function () { return zvL10N.errorText(section.error); };
                section.showError = showError;
                section.load = function () {
                    section.busy = true;
                    section.error = null;
                    section.saved = false;
                    return zvRepository.get(section.base).then(function (value) {
                        model.data = value;
                        model.pristine = angular.copy(value);
                        section.loaded = true;
                    }, showError).finally(function () { section.busy = false; });
                };
                section.changed = function () {
                    return section.loaded && !angular.equals(model.data, model.pristine);
                };
                // Values typed here and not saved go with a session that
                // ends: the login page says so.
                zvGlobals.typedChecks.push(section.changed);
                $scope.$on('$destroy', function () {
                    var at = zvGlobals.typedChecks.indexOf(section.changed);
                    if (at >= 0) zvGlobals.typedChecks.splice(at, 1);
                });
                section.canSave = function (form) {
                    return section.changed() && !section.busy && !(form && form.$invalid) && !section.readOnly();
                };
                section.save = function () {
                    if (!section.changed() || section.busy || section.readOnly()) return;
                    section.busy = true;
                    section.error = null;
                    var sent = angular.copy(model.data);
                    zvRepository.save(section.base, sent).then(function () {
                        model.pristine = sent;
                        section.saved = true;
                    }, showError).finally(function () { section.busy = false; });
                };
                section.undo = function () { section.load(); };
                // A list entry the web API changed already (created, edited,
                // deleted): the copy and the saved state both take it, so the
                // section does not count it as its own unsaved change.
                section.storeEntry = function (listPieces, name, value) {
                    [model.data, model.pristine].forEach(function (root) {
                        if (root === null || typeof root !== 'object') return;
                        var list = listPieces.length ? valueAt(root, listPieces) : root;
                        if (list === null || typeof list !== 'object') {
                            list = {};
                            holderOf(root, listPieces, true)[listPieces[listPieces.length - 1]] = list;
                        }
                        if (value === undefined) delete list[name];
                        else list[name] = angular.copy(value);
                    });
                };
                section.load();
            }],
            controllerAs: 'section'
        };
    }]);
})(window.angular, window.zvSupport);
