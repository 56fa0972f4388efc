// Checks of a control's text by its zv-type while the user types. The rules
// follow the service's own checks, so a value that passes here is not sent
// only to be refused. An invalid control shows its message and makes its
// form (and so the Save button of its section) invalid.
(function (root) {
    'use strict';

    function ipv4Length(text) {
        var match = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})/.exec(text);
        if (!match) return 0;
        for (var i = 1; i <= 4; i++) {
            if (Number(match[i]) > 255) return 0;
        }
        return match[0].length;
    }
    function isIpAddress(text) {
        return ipv4Length(text) === text.length;
    }
    function isContiguousMask(text) {
        if (!isIpAddress(text)) return false;
        var bits = text.split('.').map(function (part) {
            var b = Number(part).toString(2);
            while (b.length < 8) b = '0' + b;
            return b;
        }).join('');
        return /^1*0*$/.test(bits);
    }
    function isIpMask(text) {
        var used = ipv4Length(text);
        if (used === 0) return false;
        if (used === text.length) return true;
        if (text.charAt(used) !== '/') return false;
        var rest = text.slice(used + 1);
        if (rest.indexOf('.') >= 0) return isContiguousMask(rest);
        return /^\d{1,2}$/.test(rest) && Number(rest) <= 32;
    }
    function isPort(text) {
        return /^\d{1,5}$/.test(text) && Number(text) >= 1 && Number(text) <= 65535;
    }
    function isIpWithPort(text) {
        var used = ipv4Length(text);
        return used !== 0 && text.charAt(used) === ':' && isPort(text.slice(used + 1));
    }
    var kLabel = '[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?';
    var kDomain = new RegExp('^' + kLabel + '(?:\\.' + kLabel + ')+$');
    var kSingleLabel = new RegExp('^' + kLabel + '$');
    function isDomain(text) {
        return text.length <= 253 && kDomain.test(text);
    }
    function isHostname(text) {
        return isIpAddress(text) || isDomain(text) || kSingleLabel.test(text);
    }
    function isEmail(text) {
        var at = text.lastIndexOf('@');
        if (at <= 0) return false;
        var local = text.slice(0, at);
        return /^[^\s@"<>()\[\],;:\\]+$/.test(local) && isDomain(text.slice(at + 1));
    }
    function isUrl(text) {
        return /^[A-Za-z0-9!#$%&'()*+,\-.\/:;=?@\[\]_~]+$/.test(text);
    }

    // The strings key of the message for a value of the type, or null when
    // it is valid. options: {mandatory, min, max} (min and max as numbers).
    function check(type, value, options) {
        options = options || {};
        var text = value === undefined || value === null ? '' : String(value);
        if (text === '') {
            if (options.mandatory) return 'validation.mandatory';
            return type === 'Integer' || type === 'Port' ? 'validation.' + type : null;
        }
        switch (type) {
        case 'IpAddress': return isIpAddress(text) ? null : 'validation.IpAddress';
        case 'IpMask': return isIpMask(text) ? null : 'validation.IpMask';
        case 'IpWithPort': return isIpWithPort(text) ? null : 'validation.IpWithPort';
        case 'Port': return isPort(text) ? null : 'validation.Port';
        case 'Email': return isEmail(text) ? null : 'validation.Email';
        case 'Hostname': return isHostname(text) ? null : 'validation.Hostname';
        case 'Url': return isUrl(text) ? null : 'validation.Url';
        case 'Password':
            // 3 to 32 bytes as the service stores them (UTF-8); the masked
            // value stands for the stored password and passes.
            var bytes = unescape(encodeURIComponent(text)).length;
            return bytes >= 3 && bytes <= 32 ? null : 'validation.Password';
        case 'Integer':
            if (!/^-?\d+$/.test(text)) return 'validation.Integer';
            if (options.min !== undefined && Number(text) < options.min) return 'validation.Integer';
            if (options.max !== undefined && Number(text) > options.max) return 'validation.Integer';
            return null;
        default:
            return null;
        }
    }

    root.zvValidationRules = {check: check};

    var angular = root.angular;
    if (!angular) return;

    function numberOrUndefined(text) {
        return text === undefined || text === '' || isNaN(Number(text)) ? undefined : Number(text);
    }

    // <input zv-validate="IpAddress" zv-validate-mandatory="true" zv-validate-min="1" ...>
    // on an ng-model control; the message key of an invalid value is kept
    // on the control as zvMessageKey for the template to show.
    angular.module('WebGUIApp').directive('zvValidate', function () {
        return {
            restrict: 'A',
            require: 'ngModel',
            link: function (scope, element, attrs, ngModel) {
                function options() {
                    return {
                        mandatory: attrs.zvValidateMandatory === 'true',
                        min: numberOrUndefined(attrs.zvValidateMin),
                        max: numberOrUndefined(attrs.zvValidateMax)
                    };
                }
                var type = attrs.zvValidate;
                if (type === 'Integer' || type === 'Port') {
                    // Numbers go to the web API as JSON numbers.
                    ngModel.$parsers.push(function (text) {
                        return /^-?\d+$/.test(text) ? Number(text) : text;
                    });
                }
                ngModel.$validators.zvType = function (modelValue, viewValue) {
                    var key = check(type, viewValue, options());
                    ngModel.zvMessageKey = key;
                    return key === null;
                };
                attrs.$observe('zvValidateMandatory', function () { ngModel.$validate(); });
            }
        };
    });
})(this);
