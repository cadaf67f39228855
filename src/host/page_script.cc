#include "host/page_script.h"

namespace qeb::host {

// Finds the plug-in elements (also later ones), asks the host for an
// instance per element and gives the element the instance's methods and
// properties. Every call is a synchronous request, so a read sees the
// current value and calls reach the plug-in in the page's order. Values go
// as typed text ("n<number>", "s<text>", "u"); nothing is evaluated.
const char kPageScript[] = R"JS(
(function () {
  'use strict';
  const MIME = 'application/x-qebplayer';
  const XHR = window.XMLHttpRequest;
  const xhrOpen = XHR.prototype.open;
  const xhrSend = XHR.prototype.send;
  const encode = window.encodeURIComponent;
  const parse = window.JSON.parse;
  const tracked = new Map();  // element -> {id, last} or null (refused)
  let seq = 0;

  function encodeValue(v) {
    if (typeof v === 'number') return 'n' + String(v);
    if (typeof v === 'boolean') return 'n' + (v ? '1' : '0');
    if (typeof v === 'string') return 's' + v;
    return 'u';
  }

  function request(target, name, params) {
    let q = 'q=' + (++seq);
    for (const p of params) q += '&' + encode(p[0]) + '=' + encode(p[1]);
    const x = new XHR();
    try {
      xhrOpen.call(x, 'GET', 'qebplugin://' + target + '/' + encode(name) + '?' + q, false);
      xhrSend.call(x);
    } catch (e) {
      return null;
    }
    if (x.status !== 200) return null;
    try {
      return parse(x.responseText);
    } catch (e) {
      return null;
    }
  }

  function rectParams(el) {
    const r = el.getBoundingClientRect();
    return [['x', String(r.left)], ['y', String(r.top)],
            ['w', String(r.width)], ['h', String(r.height)]];
  }

  function isPluginElement(el) {
    if (el.localName !== 'embed' && el.localName !== 'object') return false;
    return (el.getAttribute('type') || '').trim().toLowerCase() === MIME;
  }

  function attach(el) {
    if (tracked.has(el) || !el.isConnected || !isPluginElement(el)) return;
    const params = [];
    for (const a of el.attributes) params.push(['an', a.name], ['av', a.value]);
    if (el.localName === 'object') {
      for (const p of el.querySelectorAll(':scope > param')) {
        const n = p.getAttribute('name');
        if (n) params.push(['an', n], ['av', p.getAttribute('value') || '']);
      }
    }
    const answer = request('host', 'create', params.concat(rectParams(el)));
    if (!answer || typeof answer.id !== 'number') {
      tracked.set(el, null);
      return;
    }
    const id = String(answer.id);
    const entry = {id: id, last: ''};
    tracked.set(el, entry);
    for (const m of answer.methods) {
      Object.defineProperty(el, m, {
        configurable: true, writable: true,
        value: function () {
          const args = [];
          for (let i = 0; i < arguments.length; ++i) args.push(['a', encodeValue(arguments[i])]);
          request(id, m, [['op', 'call']].concat(args));
        }
      });
    }
    for (const k of answer.properties) {
      Object.defineProperty(el, k, {
        configurable: true,
        get: function () {
          const r = request(id, k, [['op', 'get']]);
          return r ? r.v : undefined;
        },
        set: function (v) { request(id, k, [['op', 'set'], ['a', encodeValue(v)]]); }
      });
    }
    updateRects();
  }

  function updateRects() {
    for (const [el, t] of tracked) {
      if (!t) continue;
      const p = rectParams(el);
      const key = p.map(function (x) { return x[1]; }).join(',');
      if (key === t.last) continue;
      t.last = key;
      request(t.id, '-', [['op', 'rect']].concat(p));
    }
  }

  function sweep() {
    for (const [el, t] of tracked) {
      if (el.isConnected) continue;
      tracked.delete(el);
      if (t) request(t.id, '-', [['op', 'destroy']]);
    }
  }

  function scan(node) {
    if (!node || node.nodeType !== 1) return;
    attach(node);
    for (const el of node.querySelectorAll('embed, object')) attach(el);
  }

  new MutationObserver(function (records) {
    let removed = false;
    for (const r of records) {
      if (r.type === 'childList') {
        for (const n of r.addedNodes) scan(n);
        if (r.removedNodes.length) removed = true;
      } else if (r.attributeName === 'type') {
        attach(r.target);
      }
    }
    if (removed) sweep();
    updateRects();
  }).observe(document, {childList: true, subtree: true, attributes: true});

  document.addEventListener('DOMContentLoaded', function () { scan(document.documentElement); });
  window.addEventListener('load', updateRects);
  window.addEventListener('scroll', updateRects, true);
  window.addEventListener('resize', updateRects);
  // A page restored from the page cache gets new instances: the host
  // ended the old ones when the page was left.
  window.addEventListener('pageshow', function (e) {
    if (!e.persisted) return;
    tracked.clear();
    scan(document.documentElement);
  });
  // Layout can move an element without any DOM change (fonts, images,
  // style sheets); a light poll catches that.
  window.setInterval(updateRects, 250);
})();
)JS";

}  // namespace qeb::host
