// Declares the application module and holds the small pure helpers that the
// services and directives share. Loaded right after the libraries and before
// every other application script, on both entry pages: every other script
// registers on angular.module('WebGUIApp').
(function (root) {
    'use strict';

    // "/config/wccp/ip_address" -> "config.wccp.ip_address"; wildcard
    // pieces of list patterns ("/config/x/list/*/field") are dropped, so an
    // entry's field has one key for every entry.
    function xpathToKey(xpath) {
        return String(xpath || '').split('/').filter(function (piece) {
            return piece !== '' && piece !== '*';
        }).join('.');
    }

    // The pieces of an xpath below a base path, or null when it is not
    // below it. A "*" in the base matches any one piece.
    function relativePieces(base, xpath) {
        var b = String(base || '').split('/').filter(Boolean);
        var x = String(xpath || '').split('/').filter(Boolean);
        if (x.length < b.length) return null;
        for (var i = 0; i < b.length; i++) {
            if (b[i] !== '*' && b[i] !== x[i]) return null;
        }
        return x.slice(b.length);
    }

    // The request URL of a web API node; every piece is encoded, so a list
    // entry's name cannot change the path it is sent to.
    function apiUrl(xpath) {
        return 'api/' + String(xpath || '').split('/').filter(Boolean).map(encodeURIComponent).join('/');
    }

    // Replaces "{0}", "{1}" ... with the parameters; unknown places stay.
    function formatText(text, params) {
        if (!params || !params.length) return text;
        return String(text).replace(/\{(\d+)\}/g, function (whole, index) {
            var value = params[Number(index)];
            return value === undefined || value === null ? whole : String(value);
        });
    }

    // The body of a failed web API answer as {msg, params}, also when the
    // request took its answer as text (logs, the configuration file); null
    // when the answer has none.
    function failureBody(data) {
        if (typeof data === 'string' && data !== '') {
            try { data = JSON.parse(data); } catch (e) { return null; }
        }
        if (!data || typeof data !== 'object' || typeof data.msg !== 'string') return null;
        return {msg: data.msg, params: Array.isArray(data.params) ? data.params.map(String) : []};
    }

    // The display text of a failure {status, statusText, msg, params}:
    // template(key) gives a strings text or undefined. The text of
    // "error.<msg>" (else "commands.result.<msg>") with the parameters in
    // its places; parameters it has no place for (the service's reason)
    // follow after a colon, so no reason is ever dropped. Without a msg the
    // HTTP status and the reason of its status line.
    function failureText(failure, template) {
        failure = failure || {};
        var params = Array.isArray(failure.params) ? failure.params : [];
        if (failure.msg) {
            var text = template('error.' + failure.msg);
            if (text === undefined) text = template('commands.result.' + failure.msg);
            if (text === undefined) return failure.msg + (params.length ? ' (' + params.join(', ') + ')' : '');
            var unplaced = params.filter(function (param, index) {
                return param !== '' && String(text).indexOf('{' + index + '}') < 0;
            });
            text = formatText(text, params);
            return unplaced.length ? String(text).replace(/[.\s]+$/, '') + ': ' + unplaced.join('; ') : text;
        }
        var status = failure.status || '';
        var reason = String(failure.statusText || '').trim();
        if (reason) return formatText(template('commands.failedReason') || 'Failed (HTTP {0}): {1}', [status, reason]);
        return formatText(template('commands.failed') || 'Failed (HTTP {0}).', [status]);
    }

    // The next free three-digit name of a value list ("000", "001", ...).
    function nextNumberedName(names) {
        var highest = -1;
        (names || []).forEach(function (name) {
            if (/^\d+$/.test(name)) highest = Math.max(highest, Number(name));
        });
        var next = String(highest + 1);
        while (next.length < 3) next = '0' + next;
        return next;
    }

    // The language the GUI starts in: the stored choice, else German for a
    // browser whose language begins with "de", else English.
    function initialLanguage(stored, browserLanguage) {
        if (stored === 'de' || stored === 'en') return stored;
        return /^de/i.test(String(browserLanguage || '')) ? 'de' : 'en';
    }

    // A zv-default attribute's text as the JSON value of its kind.
    function defaultValue(type, text) {
        if (text === undefined || text === null) return undefined;
        if (type === 'Flag') return text === 'true';
        if ((type === 'Integer' || type === 'Port') && /^-?\d+$/.test(text)) return Number(text);
        return text;
    }

    // The options of a choice for a stored value: keywords match without
    // regard to case (the file may hold "ALLOW" for "allow"), and the option
    // that matches so takes the stored spelling, which stays as it is until
    // another option is chosen.
    function optionsFor(options, value) {
        if (typeof value !== 'string') return options;
        var lower = value.toLowerCase();
        return options.map(function (option) {
            if (typeof option.value !== 'string' || option.value === value || option.value.toLowerCase() !== lower) {
                return option;
            }
            var shown = {};
            Object.keys(option).forEach(function (key) { shown[key] = option[key]; });
            shown.value = value;
            return shown;
        });
    }

    root.zvSupport = {
        xpathToKey: xpathToKey,
        relativePieces: relativePieces,
        apiUrl: apiUrl,
        formatText: formatText,
        failureBody: failureBody,
        failureText: failureText,
        nextNumberedName: nextNumberedName,
        initialLanguage: initialLanguage,
        defaultValue: defaultValue,
        optionsFor: optionsFor
    };

    if (root.angular) {
        root.angular.module('WebGUIApp', ['ngRoute']);
    }
})(this);
