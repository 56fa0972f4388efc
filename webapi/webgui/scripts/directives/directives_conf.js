// The configuration controls: each binds one node of the web API (zv-xpath)
// inside the nearest data context (a zv-section, or the entry form of a
// zv-childinlist-object) and renders it by its kind.
(function (angular, support) {
    'use strict';
    var app = angular.module('WebGUIApp');

    var kEntryName = /^[^<>"\\\/]{1,128}$/;

    // The common part of every control: its xpath, data accessor, label and
    // the value a new list entry starts with: the view's default, else the
    // empty value of the control's kind (emptyValue; the web API needs every
    // field of a new entry, with its JSON type). A list's zv-default is the
    // default of a new row, not of the list (listValued).
    function bindControl(scope, element, attrs, zvData, zvL10N, emptyValue, listValued, zvLocalConf) {
        var context = zvData.context(element);
        var xpath = attrs.zvXpath || (context ? context.base + '/' + attrs.zvName : attrs.zvName);
        scope.context = context;
        scope.xpath = xpath;
        // A key that local.conf sets: its value is the one in force, and
        // the control shows it read-only (see zvLocalConf).
        if (zvLocalConf) {
            scope.localValue = function () { return zvLocalConf.value(zvData.concrete(context, xpath)); };
            scope.localFile = zvLocalConf.file;
        }
        scope.field = {value: zvData.accessor(context, xpath)};
        scope.name = attrs.zvName || support.xpathToKey(xpath).split('.').pop();
        scope.mandatory = attrs.zvIsMandatory === 'true';
        scope.controlId = 'zv-' + support.xpathToKey(xpath).replace(/\./g, '-') + '-' + scope.$id;
        scope.label = function () {
            return zvL10N.text(attrs.zvLabel || support.xpathToKey(xpath), [], scope.name);
        };
        if (context && context.isNew && context.isNew() && scope.field.value() === undefined) {
            var initial = listValued ? undefined : support.defaultValue(attrs.zvType, attrs.zvDefault);
            if (initial === undefined) initial = emptyValue;
            if (initial !== undefined) scope.field.value(angular.copy(initial));
        }
        return context;
    }

    app.directive('zvChildObject', ['zvData', 'zvL10N', 'zvLocalConf', function (zvData, zvL10N, zvLocalConf) {
        return {
            restrict: 'E',
            scope: {},
            templateUrl: 'templates/controls/object.html',
            link: function (scope, element, attrs) {
                var type = attrs.zvType || 'String';
                // Numbers have no empty value: the check asks for one.
                var numeric = type === 'Integer' || type === 'Port';
                bindControl(scope, element, attrs, zvData, zvL10N, type === 'Flag' ? false : numeric ? undefined : '',
                            false, zvLocalConf);
                scope.type = type;
                var input = attrs.zvInputType;
                if (!input) input = scope.type === 'Flag' ? 'Checkbox' : scope.type === 'Text' ? 'TextArea'
                    : scope.type === 'Password' ? 'Password' : 'Text';
                scope.inputType = input;
                scope.min = attrs.zvMin;
                scope.max = attrs.zvMax;
            }
        };
    }]);

    app.directive('zvChildEnum', ['zvData', 'zvL10N', 'zvEnumerations', 'zvLocalConf', function (zvData, zvL10N, zvEnumerations, zvLocalConf) {
        return {
            restrict: 'E',
            scope: {},
            templateUrl: 'templates/controls/enum.html',
            link: function (scope, element, attrs) {
                var context = bindControl(scope, element, attrs, zvData, zvL10N, undefined, false, zvLocalConf);
                var known = [];
                scope.options = [];
                function show() { scope.options = support.optionsFor(known, scope.field.value()); }
                scope.$watch(function () { return scope.field.value(); }, show);
                zvEnumerations.options(attrs.zvEnum).then(function (options) {
                    known = options;
                    // A new entry starts with the first choice where the
                    // view names no default: an enumeration has no "empty".
                    if (options.length && context && context.isNew && context.isNew() &&
                        scope.field.value() === undefined) {
                        scope.field.value(options[0].value);
                    }
                    show();
                });
            }
        };
    }]);

    // A value naming an entry of another list; "" names none.
    app.directive('zvChildReference', ['zvData', 'zvL10N', 'zvRepository', function (zvData, zvL10N, zvRepository) {
        return {
            restrict: 'E',
            scope: {},
            templateUrl: 'templates/controls/reference.html',
            link: function (scope, element, attrs) {
                bindControl(scope, element, attrs, zvData, zvL10N, '');
                scope.names = [];
                scope.loadError = false;
                zvRepository.referenceNames(attrs.zvRefXpath).then(function (names) {
                    scope.names = names;
                }, function () { scope.loadError = true; });
                scope.missing = function () {
                    var value = scope.field.value();
                    return typeof value === 'string' && value !== '' && scope.names.indexOf(value) < 0;
                };
            }
        };
    }]);

    // A list of names chosen from a list (zv-ref-xpath) or an enumeration
    // (zv-enum); the JSON value is an array in the options' order.
    app.directive('zvChildMultiselection', ['zvData', 'zvL10N', 'zvRepository', 'zvEnumerations',
        function (zvData, zvL10N, zvRepository, zvEnumerations) {
            return {
                restrict: 'E',
                scope: {},
                templateUrl: 'templates/controls/multiselection.html',
                link: function (scope, element, attrs) {
                    bindControl(scope, element, attrs, zvData, zvL10N, [], true);
                    scope.options = [];
                    if (attrs.zvRefXpath) {
                        zvRepository.referenceNames(attrs.zvRefXpath).then(function (names) {
                            scope.options = names.map(function (name) { return {value: name, key: null}; });
                        }, angular.noop);
                    } else {
                        zvEnumerations.options(attrs.zvEnum).then(function (options) { scope.options = options; });
                    }
                    function chosen() {
                        var value = scope.field.value();
                        return Array.isArray(value) ? value : [];
                    }
                    scope.isChosen = function (option) { return chosen().indexOf(option.value) >= 0; };
                    scope.toggle = function (option) {
                        var now = chosen();
                        var on = now.indexOf(option.value) < 0;
                        var next = scope.options.map(function (o) { return o.value; }).filter(function (value) {
                            return value === option.value ? on : now.indexOf(value) >= 0;
                        });
                        // Chosen names the options do not know stay.
                        now.forEach(function (value) { if (next.indexOf(value) < 0 && value !== option.value) next.push(value); });
                        scope.field.value(next);
                    };
                }
            };
        }]);

    // A node that can hold a value of several kinds: edited by the kind of
    // the value it holds.
    app.directive('zvAlternateTypes', ['zvData', 'zvL10N', function (zvData, zvL10N) {
        return {
            restrict: 'E',
            scope: {},
            templateUrl: 'templates/controls/alternateTypes.html',
            link: function (scope, element, attrs) {
                bindControl(scope, element, attrs, zvData, zvL10N);
                scope.kind = function () {
                    var value = scope.field.value();
                    if (typeof value === 'boolean') return 'Flag';
                    if (typeof value === 'number') return 'Integer';
                    return 'String';
                };
            }
        };
    }]);

    // A nested object shown as a group of its controls.
    app.directive('zvContainer', function () {
        return {
            restrict: 'E',
            transclude: true,
            scope: {title: '@zvTitle'},
            template: '<fieldset class="zv-container"><legend ng-if="title">{{ title | tr }}</legend>' +
                      '<div ng-transclude></div></fieldset>'
        };
    });

    // A list of plain values (JSON array), edited as rows; with zv-ref-xpath
    // each row names an entry of that list.
    app.directive('zvContainerList', ['zvData', 'zvL10N', 'zvRepository', function (zvData, zvL10N, zvRepository) {
        return {
            restrict: 'E',
            scope: {},
            templateUrl: function (element, attrs) {
                return attrs.zvRefXpath ? 'templates/controls/tableList_Reference.html' : 'templates/controls/table.html';
            },
            link: function (scope, element, attrs) {
                bindControl(scope, element, attrs, zvData, zvL10N, [], true);
                scope.type = attrs.zvType || 'String';
                scope.items = [];
                scope.$watch(function () { return scope.field.value(); }, function (value) {
                    scope.items = Array.isArray(value) ? value : [];
                });
                function list() {
                    var value = scope.field.value();
                    if (!Array.isArray(value)) {
                        value = [];
                        scope.field.value(value);
                    }
                    return value;
                }
                if (attrs.zvRefXpath) {
                    scope.names = [];
                    zvRepository.referenceNames(attrs.zvRefXpath).then(function (names) { scope.names = names; }, angular.noop);
                }
                scope.add = function () {
                    list().push(support.defaultValue(scope.type, attrs.zvDefault) || (attrs.zvRefXpath && scope.names[0]) || '');
                };
                scope.remove = function (index) { list().splice(index, 1); };
            }
        };
    }]);

    // Reads, before the list takes its elements away for the entry form, the
    // label and enumeration of each field control that is its own (not one
    // of a nested list), for the table's column heads and cells.
    app.directive('zvChildinlistObject', function () {
        return {
            restrict: 'E',
            priority: 100,
            compile: function (tElement) {
                var own = tElement[0];
                var fields = {};
                angular.forEach(own.querySelectorAll('[zv-name]'), function (control) {
                    var up = control.parentElement;
                    while (up && up !== own && up.tagName !== 'ZV-CHILDINLIST-OBJECT') up = up.parentElement;
                    if (up !== own) return;
                    fields[control.getAttribute('zv-name')] = {
                        label: control.getAttribute('zv-label'),
                        enumeration: control.getAttribute('zv-enum')
                    };
                });
                return {pre: function (scope, element, attrs) { attrs.zvFields = fields; }};
            }
        };
    });

    // A list of objects (a JSON object, one member per entry) as a table with
    // add, edit and delete. In a section, each change goes to the web API at
    // once (PUT, POST or DELETE of the entry); in the entry form of another
    // list, changes stay in that entry until it is stored. The elements
    // inside are the controls of one entry's form; their xpaths hold "*" for
    // the entry.
    app.directive('zvChildinlistObject', ['zvData', 'zvL10N', 'zvRepository', 'zvDialogs', 'zvEnumerations', 'zvLocalConf',
        function (zvData, zvL10N, zvRepository, zvDialogs, zvEnumerations, zvLocalConf) {
            return {
                restrict: 'E',
                transclude: true,
                scope: {},
                templateUrl: 'templates/controls/tableList_Object.html',
                link: function (scope, element, attrs, list) { list.loadKeywordTexts(); },
                controller: ['$scope', '$element', '$attrs', function ($scope, $element, $attrs) {
                    var list = this;
                    var outer = zvData.context($element);
                    var xpath = $attrs.zvXpath || (outer ? outer.base + '/' + $attrs.zvName : $attrs.zvName);
                    list.kind = 'entry';
                    list.base = xpath + '/*';
                    list.section = outer ? outer.section : null;
                    list.editing = null;
                    list.data = function () { return list.editing ? list.editing.value : null; };
                    // An entry that is itself a list (of a URL list, a
                    // network group) is set whole by its own control.
                    list.setData = function (value) { if (list.editing) list.editing.value = value; };
                    list.isNew = function () { return !!(list.editing && list.editing.isNew); };
                    // The path of the entry in the form, "*" filled in.
                    list.concrete = function () {
                        return zvData.concrete(outer, xpath) + '/' + (list.editing ? list.editing.name : '*');
                    };
                    $element.data('$zvContext', list);

                    var entries = zvData.accessor(outer, xpath);
                    // Some lists are JSON arrays of objects (zv-array, or an
                    // array read): their entries are named by their index.
                    function isArray() { return $attrs.zvArray === 'true' || Array.isArray(entries()); }
                    if (outer && outer.isNew && outer.isNew() && entries() === undefined) entries(isArray() ? [] : {});
                    // Entries of a list in a section live in the web API; a
                    // list inside another entry is part of that entry, and
                    // an array is saved whole with the section.
                    function direct() {
                        return !!(outer && outer.kind === 'section') && xpath.indexOf('*') < 0 && !isArray();
                    }

                    $scope.list = list;
                    $scope.columns = ($attrs.zvColumns || 'name').split(',').map(function (c) { return c.trim(); })
                        .filter(Boolean);
                    $scope.label = function () {
                        return zvL10N.text($attrs.zvLabel || support.xpathToKey(xpath), [], $attrs.zvName);
                    };
                    function field(column) {
                        var fields = $attrs.zvFields || {};
                        return Object.prototype.hasOwnProperty.call(fields, column) ? fields[column] : {};
                    }
                    $scope.columnLabel = function (column) {
                        if (column === 'name') return zvL10N.text('common.name');
                        return zvL10N.text(field(column).label || support.xpathToKey(xpath + '/*/' + column), [], column);
                    };
                    // Enumeration texts of the columns that hold keywords.
                    // (read when linked: the field list is there only then).
                    var keywordTexts = {};
                    list.loadKeywordTexts = function () {
                        $scope.columns.forEach(function (column) {
                            var name = field(column).enumeration;
                            if (!name) return;
                            zvEnumerations.options(name).then(function (options) {
                                keywordTexts[column] = {};
                                options.forEach(function (o) { keywordTexts[column][String(o.value).toLowerCase()] = o.key; });
                            });
                        });
                    };
                    $scope.entries = function () {
                        var value = entries();
                        if (value !== null && typeof value === 'object' && Array.isArray(value) === isArray()) return value;
                        return isArray() ? [] : {};
                    };
                    $scope.names = function () { return Object.keys($scope.entries()); };
                    // Rows that local.conf adds to this list: in force, not
                    // editable here.
                    $scope.localRows = function () { return zvLocalConf.rows(zvData.concrete(outer, xpath)); };
                    $scope.localFile = zvLocalConf.file;
                    $scope.cell = function (name, column) {
                        if (column === 'name') return name;
                        var value = ($scope.entries()[name] || {})[column];
                        var texts = keywordTexts[column];
                        var key = texts && typeof value === 'string' ? texts[value.toLowerCase()] : null;
                        if (key) return zvL10N.text(key, [], value);
                        return value;
                    };

                    function fail(error) {
                        if (list.editing) list.editing.error = error;
                        else if (list.section) list.section.showError(error);
                    }
                    $scope.errorText = zvL10N.errorText;

                    $scope.add = function () {
                        if (isArray()) {
                            list.editing = {name: String($scope.entries().length), isNew: true, value: undefined,
                                            error: null};
                            return;
                        }
                        var names = $scope.names();
                        var numbered = names.length > 0 && names.every(function (n) { return /^\d+$/.test(n); });
                        zvDialogs.prompt('dialog.newEntry.title', 'dialog.newEntry.message',
                                         numbered ? support.nextNumberedName(names) : '').then(function (name) {
                            name = String(name || '').trim();
                            if (!kEntryName.test(name)) {
                                return zvDialogs.message('dialog.newEntry.title', 'dialog.newEntry.invalid', [name]);
                            }
                            if (Object.prototype.hasOwnProperty.call($scope.entries(), name)) {
                                return zvDialogs.message('dialog.newEntry.title', 'dialog.newEntry.exists', [name]);
                            }
                            // Undefined until its controls set it: {} for
                            // fields, [] for an entry that is a list.
                            list.editing = {name: name, isNew: true, value: undefined, error: null};
                        }).catch(angular.noop);
                    };
                    $scope.edit = function (name) {
                        list.editing = {name: name, isNew: false, value: angular.copy($scope.entries()[name]) || {},
                                        error: null};
                    };
                    $scope.cancel = function () { list.editing = null; };

                    function listPieces() { return zvData.pieces(outer, xpath) || []; }
                    function stored(name) {
                        return zvRepository.get(zvRepository.entryPath(xpath, name)).then(function (value) {
                            list.section.storeEntry(listPieces(), name, value);
                            list.editing = null;
                        });
                    }
                    $scope.apply = function () {
                        var editing = list.editing;
                        if (!editing || editing.busy) return;
                        var value = editing.value === undefined ? {} : editing.value;
                        if (!direct()) {
                            var all = $scope.entries();
                            if (all !== entries()) entries(all);
                            if (isArray() && editing.isNew) all.push(value);
                            else all[editing.name] = value;
                            list.editing = null;
                            return;
                        }
                        editing.busy = true;
                        editing.error = null;
                        var sent = angular.copy(value);
                        var change = editing.isNew ? zvRepository.createEntry(xpath, editing.name, sent)
                            : zvRepository.save(zvRepository.entryPath(xpath, editing.name), sent);
                        change.then(function () { return stored(editing.name); })
                            .catch(fail)
                            .finally(function () { editing.busy = false; });
                    };
                    $scope.remove = function (name) {
                        if (!direct()) {
                            var all = $scope.entries();
                            if (Array.isArray(all)) all.splice(Number(name), 1);
                            else delete all[name];
                            // Indexes after it move: no form stays on one.
                            if (list.editing && (Array.isArray(all) || list.editing.name === name)) list.editing = null;
                            return;
                        }
                        zvRepository.deleteEntry(xpath, name).then(function () {
                            list.section.storeEntry(listPieces(), name, undefined);
                            if (list.editing && list.editing.name === name) list.editing = null;
                        }, function (error) {
                            if (error.msg === 'ObjectIsReferenced' || error.status === 533) {
                                zvDialogs.isReferenced(error.params[0] || name).catch(angular.noop);
                            } else if (list.section) {
                                list.section.showError(error);
                            }
                        });
                    };
                }]
            };
        }]);
})(window.angular, window.zvSupport);
