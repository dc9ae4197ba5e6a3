/*
 * Runs a page's scripts in a Duktape heap of its own, whose memory comes from the page's arena.
 * ScriptPage::create builds the heap and runs the prelude; after that, programs, hooks and timers
 * go through enter(), one operation at a time. enter() sets an escape point, arms the thread's
 * watchdog and runs the operation in a protected call. The prelude calls the natives, which ask
 * the page's services and pass text back through scratch_. Navigations and storage changes are
 * noted during an entry and acted on after the engine has been left. A page that overruns its time
 * or memory loses its heap for good.
 */
#include "platform/web/internal/WebViewScript.h"

#include <duktape.h>
#include <elf.h>
#include <link.h>
#include <setjmp.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/core/Log.h"
#include "platform/core/Text.h"
#include "platform/core/URL.h"
#include "platform/net/HTTPCookieStorage.h"
#include "platform/threads/RunLoop.h"
#include "platform/threads/Timer.h"
#include "platform/ui/View.h"
#include "platform/web/WebView.h"
#include "platform/web/internal/HtmlDocument.h"
#include "platform/web/internal/WebViewStorage.h"

namespace platform::detail {

namespace {

// Counts the timers a page has pending. When timers_ already holds this many, startTimer() refuses
// the next one and the page's setTimeout or setInterval answers 0.
constexpr size_t kMaxTimers = 10000;
// Counts the requests kept from one entry. Past it noteNavigation() drops the oldest, so a script
// that assigns location 100 times leaves the last 64 for the host.
constexpr size_t kMaxNavigationsPerEntry = 64;
// Measured in bytes of the engine's text, before conversion to UTF-8.
constexpr size_t kMaxLogLine = 8192;

// --- Interrupting the engine ----------------------------------------------------------
//
// A per-thread timer on the thread's processor-time clock sends a signal
// when an entry has run too long, and then every few milliseconds. The
// handler leaves the engine (back to the entry, through siglongjmp) only when
// the thread was executing the engine's own code: then no lock of the C
// library or of ours is held, and no object of ours is half-made.

enum Interruption { kNone = 0, kTimedOut = 1, kFatal = 2 };

// The escape point of the entry running on this thread, or null when there is none; enter() also
// reads it to refuse a nested entry. The initial-exec model gives the variable its place when the
// program is loaded, so the signal handler can read it without a lazy allocation of thread
// storage, which is not permitted inside a handler.
__attribute__((tls_model("initial-exec"))) thread_local sigjmp_buf* tEscape = nullptr;
// Tells enter() why the engine was left by a jump. It is written in the signal handler and read
// after siglongjmp, hence volatile and sig_atomic_t.
__attribute__((tls_model("initial-exec"))) thread_local volatile sig_atomic_t tInterruption = kNone;

// Half-open: begin belongs to the range, end does not. An end of 0 means that the engine's code
// was not found.
struct CodeRange {
    uintptr_t begin = 0;
    uintptr_t end = 0;
};
CodeRange gEngineCode;  // written once, before the handler is installed

// A function and not a constant, because the C library works out SIGRTMIN at run time.
int watchdogSignal() { return SIGRTMIN + 4; }

// The address the thread was executing when the signal arrived. On other processors it answers 0,
// and there watchdogAvailable() empties the range, so that no address falls inside it.
uintptr_t programCounter(void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
    return uintptr_t(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return uintptr_t(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

// Runs on the thread whose timer ran out, so the thread-local variables are those of the
// interrupted entry. A tick that arrives outside the engine's code, say in a native or in malloc,
// changes nothing; the timer repeats and a later one will find the thread back in the engine.
void onWatchdog(int, siginfo_t*, void* context) {
    sigjmp_buf* escape = tEscape;
    if (!escape) return;
    const uintptr_t pc = programCounter(context);
    if (pc < gEngineCode.begin || pc >= gEngineCode.end) return;  // the next tick tries again
    // Cleared before the jump, so that one escape point is used at most once: a further tick finds
    // null and returns.
    tEscape = nullptr;
    tInterruption = kTimedOut;
    // The signal is blocked while its handler runs. The jump restores the mask that sigsetjmp
    // saved in enter(); without that the signal would stay blocked and no later script on this
    // thread could be interrupted.
    siglongjmp(*escape, 1);
}

// Called by dl_iterate_phdr for one loaded object after another: 0 asks for the next object, 1
// ends the search. The range runs from the lowest to the highest executable segment of the
// engine's library. Loaded at 0x10000 with one such segment at offset 0x1000 and 0x2000 bytes
// long, it becomes 0x11000 up to 0x13000.
int findEngineCode(dl_phdr_info* info, size_t, void*) {
    if (!info->dlpi_name || !std::strstr(info->dlpi_name, "libduktape")) return 0;
    uintptr_t begin = UINTPTR_MAX, end = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
        begin = std::min<uintptr_t>(begin, info->dlpi_addr + ph.p_vaddr);
        end = std::max<uintptr_t>(end, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
    }
    // Without an executable segment begin is still UINTPTR_MAX and end 0, so the range stays empty
    // and the watchdog counts as unavailable.
    if (end > begin) gEngineCode = {begin, end};
    return 1;
}

// Whether long scripts can be interrupted here: the engine must be a shared
// library whose code we can tell apart, on a processor whose signal context
// we read.
bool watchdogAvailable() {
    // Worked out once per process, on first use; later calls answer from the stored result. The
    // search has to come before sigaction, since the handler reads the range it finds.
    static const bool available = [] {
        dl_iterate_phdr(findEngineCode, nullptr);
#if !defined(__x86_64__) && !defined(__aarch64__)
        gEngineCode = {};
#endif
        // Scripts still run in this case, but without a time limit: arm() returns at once when the
        // answer here is false.
        if (!gEngineCode.end) {
            log("Web view: the script engine's code was not found; long scripts cannot be interrupted");
            return false;
        }
        struct sigaction action {};
        action.sa_sigaction = onWatchdog;
        // SA_SIGINFO gives the handler the context it reads the program counter from. SA_RESTART
        // lets many system calls that a tick interrupts in platform code carry on instead of
        // failing with EINTR.
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        if (sigaction(watchdogSignal(), &action, nullptr) != 0) return false;
        return true;
    }();
    return available;
}

// One timer per thread, made at the first arm() and reused by later entries. It runs on the
// thread's processor-time clock, so time spent waiting does not count against a script. That clock
// is the creating thread's, which is why the object is thread_local.
class Watchdog {
public:
    ~Watchdog() {
        if (made_) timer_delete(timer_);
    }
    // Starts the countdown for one entry, or restarts it if the timer was already set. When the
    // timer cannot be made the entry simply runs without a limit.
    void arm(double seconds) {
        if (!watchdogAvailable()) return;
        if (!made_) {
            sigevent event{};
            // Delivers the signal to this very thread. An ordinary process-directed signal could
            // land on another one, where tEscape is null and the handler would do nothing.
            event.sigev_notify = SIGEV_THREAD_ID;
            event.sigev_signo = watchdogSignal();
            event._sigev_un._tid = gettid();
            if (timer_create(CLOCK_THREAD_CPUTIME_ID, &event, &timer_) != 0) return;
            made_ = true;
        }
        itimerspec when{};
        // Keeps the first delay within 1 ms and 1e6 seconds, and takes infinity or NaN as the
        // longest. The lower bound matters because a delay of zero would switch the timer off
        // instead of firing at once. 2.5 seconds is split into tv_sec 2 and tv_nsec 500,000,000.
        seconds = std::clamp(std::isfinite(seconds) ? seconds : 1e6, 0.001, 1e6);
        when.it_value.tv_sec = time_t(seconds);
        when.it_value.tv_nsec = long((seconds - double(time_t(seconds))) * 1e9);
        // After the first tick come others every 2 ms of processor time, until one finds the
        // thread in the engine's code or the entry disarms the timer.
        when.it_interval.tv_nsec = 2'000'000;
        timer_settime(timer_, 0, &when, nullptr);
    }
    // A zero delay stops the timer but keeps it for the next entry. enter() clears tEscape first,
    // so a tick that is already on its way has no effect.
    void disarm() {
        if (!made_) return;
        itimerspec zero{};
        timer_settime(timer_, 0, &zero, nullptr);
    }

private:
    timer_t timer_{};
    bool made_ = false;
};
thread_local Watchdog tWatchdog;

// The engine's fatal error handler, which must not return to the engine. Inside an entry it jumps
// back to enter(), which then gives up the heap; with no escape point the process ends.
void onFatal(void*, const char* message) {
    log(std::string("Web view: the script engine failed: ") + (message ? message : ""));
    if (sigjmp_buf* escape = tEscape) {
        tEscape = nullptr;
        tInterruption = kFatal;
        siglongjmp(*escape, 1);
    }
    // Every call into the engine is made inside an entry; nothing else can get here.
    std::abort();
}

// --- Memory ----------------------------------------------------------------------------


// --- Text --------------------------------------------------------------------------------

void appendJSONString(std::string& out, std::string_view s) {
    // Writes s as a JSON string, quotes included. Bytes from 0x80 up pass through unchanged, so
    // UTF-8 text stays as it is.
    out += '"';
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    static const char* hex = "0123456789abcdef";
                    out += "\\u00";
                    out += hex[(c >> 4) & 0xf];
                    out += hex[c & 0xf];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void appendJSONNumber(std::string& out, double d) {
    // JSON has no form for infinity or NaN, and the prelude's JSON.parse would throw on them.
    if (!std::isfinite(d)) d = 0;
    char buffer[32];
    // Seventeen significant digits bring back the same double when parsed. The longest results
    // have 24 characters, so the buffer is large enough.
    std::snprintf(buffer, sizeof buffer, "%.17g", d);
    out += buffer;
}

// The pieces of a URL as the location object shows them.
struct LocationParts {
    // The parts keep their punctuation as scripts expect it: protocol ends in ":", search starts
    // with "?" and hash with "#". A part the URL lacks is an empty string.
    std::string href, protocol, host, hostname, port, pathname, search, hash, origin;
};

// With scheme http, host h, port 8080, path /a, query q=1 and fragment top this gives protocol
// "http:", host "h:8080", pathname "/a", search "?q=1" and hash "#top". A page without a URL is
// shown as about:blank. If the URL's own text does not parse again, href alone is filled in.
LocationParts locationPartsOf(const std::shared_ptr<const URL>& url) {
    LocationParts p;
    if (!url) {
        p.href = "about:blank";
        p.protocol = "about:";
        p.pathname = "blank";
        p.origin = "null";
        return p;
    }
    p.href = url->absoluteString();
    auto parts = URL::parse(p.href);
    if (!parts) return p;
    if (parts->scheme) p.protocol = lowercase(*parts->scheme) + ":";
    if (parts->host) {
        p.hostname = *parts->host;
        // An IPv6 address given without brackets gets them, so that its colons cannot be confused
        // with the one before the port: ::1 with port 8080 makes the host [::1]:8080.
        if (p.hostname.find(':') != std::string::npos && p.hostname.front() != '[')
            p.hostname = "[" + p.hostname + "]";
    }
    if (parts->port) p.port = *parts->port;
    p.host = p.hostname + (p.port.empty() ? "" : ":" + p.port);
    // A URL that is not decomposable, such as a mailto one, has no path; whatever follows its
    // scheme is shown instead.
    p.pathname = parts->decomposable ? parts->path : parts->resourceSpecifier;
    if (parts->decomposable && parts->params) p.pathname += ";" + *parts->params;
    // A URL that has a host but no path shows "/".
    if (parts->decomposable && p.pathname.empty() && parts->authority) p.pathname = "/";
    // A bare "?" with nothing behind it shows as an empty search, and a bare "#" likewise as an
    // empty hash.
    if (parts->query && !parts->query->empty()) p.search = "?" + *parts->query;
    if (parts->fragment && !parts->fragment->empty()) p.hash = "#" + *parts->fragment;
    if (!parts->decomposable) {
        // "about:blank#x": the fragment was left in the resource specifier.
        const size_t hash = p.pathname.find('#');
        if (hash != std::string::npos) p.pathname.resize(hash);
    }
    p.origin = ScriptPage::originOf(url);
    return p;
}

// The page model, run once in every page before its own scripts. It sees the
// natives (N) and fills the hooks (H) the web view calls; neither is
// reachable from the page.
constexpr const char* kPrelude = R"JS((function (g, N, H) {
var parse = JSON.parse, defineProperty = Object.defineProperty, slice = Array.prototype.slice;
var toStr = String, enc = encodeURIComponent, decode = decodeURIComponent, globalEval = eval;
var info = parse(N.info());
try { delete g.Duktape; } catch (e) {}
g.window = g; g.self = g; g.top = g; g.parent = g; g.frames = g;

function report(e) { try { N.log('error', toStr(e)); } catch (x) {} }
function Ev(type, target) { this.type = type; this.target = target; this.currentTarget = target; this.defaultPrevented = false; }
Ev.prototype.preventDefault = function () { this.defaultPrevented = true; };
Ev.prototype.stopPropagation = function () {};
function invoke(f, target, ev) {
  try {
    var r;
    if (typeof f === 'function') r = f.call(target, ev);
    else if (f && typeof f.handleEvent === 'function') r = f.handleEvent(ev);
    if (r === false) ev.defaultPrevented = true;
  } catch (e) { report(e); }
}
function eventTarget(o) {
  var listeners = Object.create(null);
  o.addEventListener = function (type, f) { type = toStr(type); var l = listeners[type] || (listeners[type] = []); if (l.indexOf(f) < 0) l.push(f); };
  o.removeEventListener = function (type, f) { var l = listeners[toStr(type)]; if (!l) return; var i = l.indexOf(f); if (i >= 0) l.splice(i, 1); };
  function emit(ev) {
    if (typeof o['on' + ev.type] === 'function') invoke(o['on' + ev.type], o, ev);
    var l = (listeners[ev.type] || []).slice();
    for (var i = 0; i < l.length; i++) invoke(l[i], o, ev);
  }
  o.dispatchEvent = function (ev) { emit(ev); return !ev.defaultPrevented; };
  return emit;
}
var emitWindow = eventTarget(g);

function text(args) { var parts = []; for (var i = 0; i < args.length; i++) parts.push(toStr(args[i])); return parts.join(' '); }
var console = {};
['log', 'info', 'warn', 'error', 'debug'].forEach(function (level) { console[level] = function () { N.log(level, text(arguments)); }; });
g.console = console;
g.alert = function (m) { N.log('alert', arguments.length ? toStr(m) : ''); };
g.confirm = function (m) { N.log('confirm', arguments.length ? toStr(m) : ''); return false; };
g.prompt = function (m) { N.log('prompt', arguments.length ? toStr(m) : ''); return null; };

var timers = Object.create(null), nextTimer = 1;
function addTimer(f, ms, repeats, args) {
  var id = nextTimer++;
  ms = +ms; if (!(ms > 0)) ms = 0;
  if (!N.setTimer(id, ms, repeats)) return 0;
  timers[id] = { f: f, args: args, repeats: repeats };
  return id;
}
g.setTimeout = function (f, ms) { return addTimer(f, ms, false, slice.call(arguments, 2)); };
g.setInterval = function (f, ms) { return addTimer(f, ms, true, slice.call(arguments, 2)); };
g.clearTimeout = g.clearInterval = function (id) { id = +id; if (timers[id]) { delete timers[id]; N.clearTimer(id); } };
g.requestAnimationFrame = function (f) { return addTimer(function () { f(+new Date()); }, 16, false, []); };
g.cancelAnimationFrame = g.clearTimeout;
H.fireTimer = function (id) {
  var t = timers[id];
  if (!t) return;
  if (!t.repeats) delete timers[id];
  if (typeof t.f === 'function') t.f.apply(g, t.args); else globalEval(toStr(t.f));
};

var here = parse(N.location());
var location = {};
function setPart(k, v) {
  if (k === 'href') { N.navigate(v, 0); return; }
  var p = { protocol: here.protocol, host: here.host, pathname: here.pathname, search: here.search, hash: here.hash };
  if (k === 'hash') p.hash = v === '' ? '' : (v.charAt(0) === '#' ? v : '#' + v);
  else if (k === 'search') p.search = v === '' ? '' : (v.charAt(0) === '?' ? v : '?' + v);
  else if (k === 'pathname') p.pathname = v.charAt(0) === '/' ? v : '/' + v;
  else if (k === 'protocol') p.protocol = v.charAt(v.length - 1) === ':' ? v : v + ':';
  else if (k === 'host') p.host = v;
  else if (k === 'hostname') p.host = v + (here.port ? ':' + here.port : '');
  else if (k === 'port') p.host = here.hostname + (v ? ':' + v : '');
  else return;
  N.navigate(p.protocol + '//' + p.host + p.pathname + p.search + p.hash, 0);
}
['href', 'protocol', 'host', 'hostname', 'port', 'pathname', 'search', 'hash', 'origin'].forEach(function (k) {
  defineProperty(location, k, { enumerable: true, get: function () { return here[k]; }, set: function (v) { setPart(k, toStr(v)); } });
});
location.assign = function (u) { N.navigate(toStr(u), 0); };
location.replace = function (u) { N.navigate(toStr(u), 1); };
location.reload = function () { N.navigate(here.href, 2); };
location.toString = function () { return here.href; };
H.locationChanged = function () { here = parse(N.location()); document.domain = here.hostname; };
defineProperty(g, 'location', { enumerable: true, get: function () { return location; }, set: function (v) { N.navigate(toStr(v), 0); } });
g.history = {
  length: 1,
  back: function () { N.navigate('', 5, 'GET', undefined, -1); },
  forward: function () { N.navigate('', 5, 'GET', undefined, 1); },
  go: function (n) { n = +n || 0; if (n) N.navigate('', 5, 'GET', undefined, n); else location.reload(); }
};

g.navigator = { userAgent: info.userAgent, language: info.language, languages: [info.language], onLine: true, cookieEnabled: true,
                javaEnabled: function () { return false; } };
g.screen = { width: info.screenWidth, height: info.screenHeight, availWidth: info.screenWidth, availHeight: info.screenHeight };
g.innerWidth = info.width; g.innerHeight = info.height; g.devicePixelRatio = info.ratio;
g.open = function () { return null; };
g.close = g.focus = g.blur = g.scrollTo = g.scrollBy = g.print = function () {};

function storage(get, set, remove, clear, keys) {
  var methods = Object.create(null);
  methods.getItem = function (k) { return get(toStr(k)); };
  methods.setItem = function (k, v) { set(toStr(k), toStr(v)); };
  methods.removeItem = function (k) { remove(toStr(k)); };
  methods.clear = function () { clear(); };
  methods.key = function (i) { var list = keys(); i = Math.floor(+i); return i >= 0 && i < list.length ? list[i] : null; };
  methods.toString = function () { return '[object Storage]'; };
  return new Proxy({}, {
    get: function (t, k) {
      if (typeof k !== 'string') return undefined;
      if (k === 'length') return keys().length;
      if (methods[k]) return methods[k];
      var v = get(k); return v === null ? undefined : v;
    },
    set: function (t, k, v) { if (typeof k === 'string') set(k, toStr(v)); return true; },
    deleteProperty: function (t, k) { if (typeof k === 'string') remove(k); return true; },
    has: function (t, k) { return typeof k === 'string' && (!!methods[k] || k === 'length' || get(k) !== null); },
    ownKeys: function () { return keys(); },
    enumerate: function () { return keys(); }
  });
}
var local = storage(function (k) { return N.lsGet(k); },
  function (k, v) { if (!N.lsSet(k, v)) { var e = new Error('The quota has been exceeded.'); e.name = 'QuotaExceededError'; throw e; } },
  function (k) { N.lsRemove(k); }, function () { N.lsClear(); }, function () { return parse(N.lsKeys()); });
var sessionItems = Object.create(null);
var session = storage(function (k) { return k in sessionItems ? sessionItems[k] : null; },
  function (k, v) { sessionItems[k] = v; }, function (k) { delete sessionItems[k]; },
  function () { sessionItems = Object.create(null); }, function () { return Object.keys(sessionItems); });
defineProperty(g, 'localStorage', { enumerable: true, get: function () { return local; } });
defineProperty(g, 'sessionStorage', { enumerable: true, get: function () { return session; } });

function camel(s) { return s.replace(/-([a-z])/g, function (m, c) { return c.toUpperCase(); }); }
function styleOf(t) {
  var st = {};
  if (t) t.split(';').forEach(function (d) { var c = d.indexOf(':'); if (c > 0) st[camel(d.slice(0, c).trim().toLowerCase())] = d.slice(c + 1).trim(); });
  return st;
}
function textOf(html) {
  return html.replace(/<[^>]*>/g, '').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"')
    .replace(/&#39;/g, "'").replace(/&nbsp;/g, '\u00a0').replace(/&amp;/g, '&');
}
function escapeText(t) { return t.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;'); }

var cache = Object.create(null), formEvents = Object.create(null);
function element(i) { return cache[i] || (cache[i] = node(null, i)); }
function elements(json) { return parse(json).map(function (i) { return element(i); }); }
function node(tag, index) {
  var data = index === undefined ? { tag: tag, attrs: [], form: -1, value: '', checked: false } : parse(N.elementInfo(index));
  var attrs = Object.create(null);
  data.attrs.forEach(function (a) { if (!(a[0] in attrs)) attrs[a[0]] = a[1]; });
  var name = data.tag.toUpperCase(), type = (attrs.type || '').toLowerCase();
  var e = { nodeType: 1, tagName: name, nodeName: name, localName: data.tag, style: styleOf(attrs.style), childNodes: [], children: [],
            parentNode: null, value: data.value, checked: data.checked, disabled: 'disabled' in attrs };
  if ((type === 'checkbox' || type === 'radio') && !('value' in attrs)) e.value = 'on';
  e.defaultValue = e.value; e.defaultChecked = e.checked;
  var emit = eventTarget(e), inner = null;
  function innerHTML() { return inner !== null ? inner : index === undefined ? '' : N.elementInner(index); }
  defineProperty(e, 'innerHTML', { enumerable: true, get: innerHTML, set: function (v) { inner = toStr(v); } });
  ['textContent', 'innerText'].forEach(function (k) {
    defineProperty(e, k, { enumerable: true, get: function () { return textOf(innerHTML()); }, set: function (v) { inner = escapeText(toStr(v)); } });
  });
  ['id', 'name', 'className', 'title', 'type', 'alt', 'target', 'method', 'rel'].forEach(function (k) {
    var a = k === 'className' ? 'class' : k;
    defineProperty(e, k, { enumerable: true, get: function () { return a in attrs ? attrs[a] : ''; }, set: function (v) { attrs[a] = toStr(v); } });
  });
  ['src', 'href', 'action'].forEach(function (k) {
    defineProperty(e, k, { enumerable: true, get: function () { return k in attrs ? N.resolve(attrs[k]) : ''; }, set: function (v) { attrs[k] = toStr(v); } });
  });
  e.getAttribute = function (n) { n = toStr(n).toLowerCase(); return n in attrs ? attrs[n] : null; };
  e.setAttribute = function (n, v) { n = toStr(n).toLowerCase(); attrs[n] = toStr(v); if (n === 'style') e.style = styleOf(attrs[n]); };
  e.hasAttribute = function (n) { return toStr(n).toLowerCase() in attrs; };
  e.removeAttribute = function (n) { delete attrs[toStr(n).toLowerCase()]; };
  e.appendChild = function (c) { e.childNodes.push(c); e.children.push(c); return c; };
  e.removeChild = e.insertBefore = e.replaceChild = function (c) { return c; };
  e.focus = e.blur = function () {};
  e.click = function () { var ev = new Ev('click', e); emit(ev); if (!ev.defaultPrevented) activate(e, data.form); };
  if (data.tag === 'form' && index !== undefined) {
    formEvents[index] = emit;
    e.submit = function () { submit(e, index); };
    e.reset = function () {};
    defineProperty(e, 'elements', { get: function () {
      var list = elements(N.formControls(index));
      list.forEach(function (c) { if (c.name && !(c.name in list)) list[c.name] = c; });
      return list;
    } });
  }
  return e;
}
function activate(e, form) {
  var tag = e.localName, type = (e.getAttribute('type') || '').toLowerCase();
  if (tag === 'a' || tag === 'area') {
    var href = e.getAttribute('href');
    if (href === null) return;
    var m = /^\s*javascript:([\s\S]*)$/i.exec(href);
    if (m) { var code; try { code = decode(m[1]); } catch (x) { code = m[1]; } globalEval(code); return; }
    N.navigate(href, 3);
  } else if (form >= 0 && ((tag === 'button' && type !== 'button' && type !== 'reset') || (tag === 'input' && (type === 'submit' || type === 'image')))) {
    var f = element(form), ev = new Ev('submit', f);
    formEvents[form](ev);
    if (!ev.defaultPrevented) submit(f, form);
  } else if (tag === 'input' && (type === 'checkbox' || type === 'radio')) {
    e.checked = type === 'radio' ? true : !e.checked;
  }
}
function plus(s) { return enc(toStr(s)).replace(/%20/g, '+'); }
function submit(f, index) {
  var pairs = [];
  elements(N.formControls(index)).forEach(function (c) {
    var type = (c.getAttribute('type') || '').toLowerCase();
    if (!c.name || c.disabled || c.localName === 'button') return;
    if (type === 'submit' || type === 'button' || type === 'reset' || type === 'image' || type === 'file') return;
    if ((type === 'checkbox' || type === 'radio') && !c.checked) return;
    pairs.push(plus(c.name) + '=' + plus(c.value === undefined || c.value === null ? '' : c.value));
  });
  var query = pairs.join('&'), method = toStr(f.getAttribute('method') || 'get').toUpperCase(), action = f.getAttribute('action');
  if (!action) action = here.href;
  if (method === 'POST') N.navigate(action, 4, 'POST', query);
  else N.navigate(action.replace(/#.*$/, '').replace(/\?.*$/, '') + '?' + query, 4, 'GET');
}

var document = {};
var emitDocument = eventTarget(document);
document.nodeType = 9;
document.title = info.title;
document.readyState = 'loading';
document.referrer = '';
document.domain = here.hostname;
document.characterSet = document.charset = 'UTF-8';
document.documentElement = node('html'); document.head = node('head'); document.body = node('body');
defineProperty(document, 'location', { get: function () { return location; }, set: function (v) { N.navigate(toStr(v), 0); } });
defineProperty(document, 'URL', { get: function () { return here.href; } });
defineProperty(document, 'cookie', { get: function () { return N.cookie(); }, set: function (v) { N.setCookie(toStr(v)); } });
defineProperty(document, 'forms', { get: function () { return elements(N.forms()); } });
document.getElementById = function (id) { var i = N.elementById(toStr(id)); return i < 0 ? null : element(i); };
document.getElementsByTagName = function (tag) {
  tag = toStr(tag).toLowerCase();
  if (tag === 'html') return [document.documentElement];
  if (tag === 'head') return [document.head];
  if (tag === 'body') return [document.body];
  return elements(N.elementsByTag(tag));
};
document.querySelector = function (s) {
  s = toStr(s).trim();
  if (/^#[\w-]+$/.test(s)) return document.getElementById(s.slice(1));
  var all = document.getElementsByTagName(s);
  return all.length ? all[0] : null;
};
document.querySelectorAll = function (s) { var e = document.querySelector(s); return e ? [e] : []; };
document.createElement = function (tag) { return node(toStr(tag).toLowerCase()); };
document.createTextNode = function (t) { return { nodeType: 3, data: toStr(t), textContent: toStr(t) }; };
document.write = document.writeln = document.open = document.close = function () {};
g.document = document;
g.Image = function () { return node('img'); };
g.getComputedStyle = function (e) { return (e && e.style) || {}; };
if (info.bodyOnload) { try { g.onload = new Function('event', info.bodyOnload); } catch (e) { report(e); } }

H.setReadyState = function (s) { document.readyState = s; };
H.dispatch = function (type) { if (type === 'load') emitWindow(new Ev('load', g)); else emitDocument(new Ev(type, document)); };
}))JS";

}  // namespace

// --- Text between the engine and the platform -------------------------------------------

std::string textFromEngine(std::string_view s) {
    // The engine keeps a character beyond the BMP as two surrogates of three bytes each, which is
    // not valid UTF-8; this joins them into one four-byte character. ED A0 BD ED B8 80 reads as
    // D83D and DE00, and 0x10000 + (0x3D << 10) + 0x200 gives U+1F600. Other text is decoded and
    // written again as UTF-8.
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    // Answers the surrogate (D800 to DFFF) that starts at this byte, or -1. Positions at or past
    // the end also give -1, so the caller may look ahead without checking.
    auto surrogateAt = [&](size_t at) -> int32_t {
        if (at + 3 > s.size() || static_cast<unsigned char>(s[at]) != 0xED) return -1;
        const auto b1 = static_cast<unsigned char>(s[at + 1]), b2 = static_cast<unsigned char>(s[at + 2]);
        if (b1 < 0xA0 || b1 > 0xBF || (b2 & 0xC0) != 0x80) return -1;
        return int32_t(0xD000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F));
    };
    while (i < s.size()) {
        const int32_t high = surrogateAt(i);
        if (high >= 0) {
            // Only a high surrogate looks for a partner. Both -1 and a second high surrogate fall
            // below 0xDC00 and so do not count as one.
            const int32_t low = high < 0xDC00 ? surrogateAt(i + 3) : -1;
            if (low >= 0xDC00) {
                appendUTF8(out, char32_t(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00)));
                i += 6;
            } else {
                // A surrogate on its own stands for no character and becomes U+FFFD. Only its
                // three bytes are skipped, so the next surrogate still gets its own chance to
                // begin a pair.
                appendUTF8(out, 0xFFFD);
                i += 3;
            }
            continue;
        }
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            out += s[i++];
            continue;
        }
        // The loop relies on decodeUTF8 to move i past what it read.
        appendUTF8(out, decodeUTF8(s, i));
    }
    return out;
}

void textForEngine(std::string_view s, std::string& out) {
    // The opposite of textFromEngine(): each valid four-byte character becomes two surrogates of
    // three bytes, and everything else is copied as it stands. Four bytes turn into six at worst,
    // so half as much again is enough room and the loop does not have to grow the string.
    out.clear();
    out.reserve(s.size() + s.size() / 2);
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Lead bytes of four-byte characters start at 0xF0. Anything lower, continuation bytes
        // included, can be copied byte by byte without decoding.
        if (c < 0xF0) {
            out += s[i++];
            continue;
        }
        const size_t start = i;
        bool valid = false;
        const char32_t cp = decodeUTF8(s, i, &valid);
        // Bytes that do not form a valid character beyond the BMP are copied unchanged, as many as
        // decodeUTF8 consumed.
        if (!valid || cp < 0x10000) {
            out.append(s.substr(start, i - start));
            continue;
        }
        const char32_t v = cp - 0x10000;
        // For U+1F600, v is 0xF600: the high unit is 0xD800 + 0x3D = D83D and the low one 0xDC00 +
        // 0x200 = DE00. They are written as ED A0 BD and ED B8 80.
        for (char32_t unit : {char32_t(0xD800 + (v >> 10)), char32_t(0xDC00 + (v & 0x3FF))}) {
            out += char(0xE0 | (unit >> 12));
            out += char(0x80 | ((unit >> 6) & 0x3F));
            out += char(0x80 | (unit & 0x3F));
        }
    }
}

// --- Operations run inside the engine ----------------------------------------------------
//
// Code that runs between an entry and the engine (operations and natives) may
// be left at any engine call, by a script's error or by the watchdog: it keeps
// no objects with destructors alive across engine calls. Its answers go to
// members of the operation (which lives outside) or of the page.

struct ScriptPage::Operation {
    // One piece of work for enter(). It lives in the caller's frame, outside the protected call,
    // so its strings survive and are destroyed normally however the engine is left.
    virtual ~Operation() = default;
    virtual duk_ret_t run(duk_context* ctx) = 0;
    // Set by enter() before run() is called.
    ScriptPage* page = nullptr;
    // A script's error does not change the outcome of enter(), which is still Done; callers have
    // to check this flag as well.
    bool failed = false;
    std::string failure;

    // Records the error on top of the stack (and leaves it there).
    void noteError(duk_context* ctx) {
        // The flag is set first, so the failure is on record even if turning the error into text
        // is cut short. That conversion may run the page's own toString; duk_safe_to_lstring
        // catches what it throws and uses the new error's text instead.
        failed = true;
        duk_size_t n = 0;
        const char* s = duk_safe_to_lstring(ctx, -1, &n);
        page->setText(failure, s, n);
    }
    // Pushes text that the page or its document owns.
    static void pushText(duk_context* ctx, ScriptPage* page, const std::string& s) {
        // Text without four-byte characters already has the engine's form and is pushed directly,
        // with no copy in between.
        if (std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xF0; })) {
            duk_push_lstring(ctx, s.data(), s.size());
            return;
        }
        // The converted text sits in a member of the page because the push may leave this function
        // by a jump, and a local string would then never be freed. No C++ exception may travel
        // through the engine's C frames, so when memory runs out an empty string is pushed
        // instead.
        try {
            textForEngine(s, page->pushBuffer_);
        } catch (...) {
            page->pushBuffer_.clear();
        }
        duk_push_lstring(ctx, page->pushBuffer_.data(), page->pushBuffer_.size());
    }
};

namespace {

// duk_safe_call takes a plain function and one pointer; the pointer is the operation that enter()
// passed along.
duk_ret_t trampoline(duk_context* ctx, void* udata) { return static_cast<ScriptPage::Operation*>(udata)->run(ctx); }

// The heap's user data is its page.
ScriptPage* pageOf(duk_context* ctx) {
    // create() hands the page to duk_create_heap as the user data of the allocation functions, and
    // this reads it back. It works in any native of that heap, without a global variable or a
    // property that page code could reach.
    duk_memory_functions functions;
    duk_get_memory_functions(ctx, &functions);
    return static_cast<ScriptPage*>(functions.udata);
}

}  // namespace

// The natives the page model calls. Each reads its arguments (which may run
// page code), asks the page's service (which never throws) and pushes one
// primitive answer from the page's scratch members.
struct ScriptPage::Natives {
    // The engine's memory passes through these three functions, so the arena's limit covers the
    // whole heap. A refused block is also remembered in the arena, where enter() looks for it
    // after the operation.
    static void* allocate(void* udata, duk_size_t size) { return static_cast<ScriptPage*>(udata)->arena_.allocate(size); }
    static void* reallocate(void* udata, void* p, duk_size_t size) {
        return static_cast<ScriptPage*>(udata)->arena_.reallocate(p, size);
    }
    static void release(void* udata, void* p) { static_cast<ScriptPage*>(udata)->arena_.release(p); }

    // A negative return makes the engine throw an Error into the calling script. Otherwise
    // scratch_ is the answer, so no other service may be called between the one that filled it and
    // this.
    static duk_ret_t answer(duk_context* ctx, bool ok) {
        if (!ok) return DUK_RET_ERROR;
        Operation::pushText(ctx, pageOf(ctx), pageOf(ctx)->scratch_);
        return 1;
    }
    // Converts the argument in place, which may run page code and throw. The pointer belongs to
    // the engine and holds while the string stays on the value stack, so natives use it before
    // they return and do not keep it.
    static const char* arg(duk_context* ctx, duk_idx_t i, duk_size_t* n) { return duk_to_lstring(ctx, i, n); }

    // Builds the JSON that the prelude parses once at its start. The property names here have to
    // match those it reads from info.
    static duk_ret_t info(duk_context* ctx) {
        ScriptPage* page = pageOf(ctx);
        bool ok = true;
        try {
            const auto& s = page->setup_;
            // A C++ object in this block is destroyed before answer() goes back into the engine,
            // as no engine call is made inside the block.
            auto screen = Screen::mainScreen()->bounds();
            std::string& out = page->scratch_;
            out = "{\"title\":";
            appendJSONString(out, s.document ? s.document->title : std::string());
            out += ",\"userAgent\":";
            appendJSONString(out, s.userAgent);
            out += ",\"language\":\"en\",\"bodyOnload\":";
            appendJSONString(out, s.document ? s.document->bodyOnload : std::string());
            out += ",\"width\":";
            appendJSONNumber(out, s.viewportWidth);
            out += ",\"height\":";
            appendJSONNumber(out, s.viewportHeight);
            out += ",\"ratio\":";
            appendJSONNumber(out, s.devicePixelRatio);
            out += ",\"screenWidth\":";
            appendJSONNumber(out, screen.size.width);
            out += ",\"screenHeight\":";
            appendJSONNumber(out, screen.size.height);
            out += "}";
        } catch (...) {
            ok = false;
        }
        return answer(ctx, ok);
    }
    static duk_ret_t location(duk_context* ctx) { return answer(ctx, pageOf(ctx)->locationParts()); }
    static duk_ret_t navigate(duk_context* ctx) {
        // The prelude often passes only the first two arguments. A missing method then reads as
        // the text "undefined", which noteNavigation() turns into GET, and a missing delta becomes
        // 0.
        duk_size_t un = 0, mn = 0, bn = 0;
        const char* url = arg(ctx, 0, &un);
        const int kind = duk_to_int(ctx, 1);
        const char* method = arg(ctx, 2, &mn);
        // Asked before the conversion, which would turn a missing body into the text "undefined".
        // An empty body given by a form still counts as one.
        const bool hasBody = !duk_is_undefined(ctx, 3);
        const char* body = hasBody ? arg(ctx, 3, &bn) : "";
        const int64_t delta = duk_to_int(ctx, 4);
        if (!pageOf(ctx)->noteNavigation(url, un, kind, method, mn, body, bn, hasBody, delta)) return DUK_RET_ERROR;
        return 0;
    }
    static duk_ret_t setTimer(duk_context* ctx) {
        const int64_t id = duk_to_int(ctx, 0);
        const double ms = duk_to_number(ctx, 1);
        const bool repeats = duk_to_boolean(ctx, 2);
        // On false the prelude's addTimer keeps no record of the callback and returns 0 to the
        // page.
        duk_push_boolean(ctx, pageOf(ctx)->startTimer(id, ms, repeats));
        return 1;
    }
    static duk_ret_t clearTimer(duk_context* ctx) {
        pageOf(ctx)->clearTimer(duk_to_int(ctx, 0));
        return 0;
    }
    static duk_ret_t log(duk_context* ctx) {
        duk_size_t ln = 0, tn = 0;
        const char* level = arg(ctx, 0, &ln);
        const char* text = arg(ctx, 1, &tn);
        pageOf(ctx)->logLine(level, ln, text, tn);
        return 0;
    }
    static duk_ret_t storageGet(duk_context* ctx) {
        duk_size_t n = 0;
        const char* key = arg(ctx, 0, &n);
        ScriptPage* page = pageOf(ctx);
        // Null keeps a missing key apart from one that holds an empty string.
        if (!page->storageGet(key, n)) {
            duk_push_null(ctx);
            return 1;
        }
        return answer(ctx, true);
    }
    static duk_ret_t storageSet(duk_context* ctx) {
        duk_size_t kn = 0, vn = 0;
        const char* key = arg(ctx, 0, &kn);
        const char* value = arg(ctx, 1, &vn);
        // On false the prelude throws its QuotaExceededError, whatever the reason for the refusal
        // was.
        duk_push_boolean(ctx, pageOf(ctx)->storageSet(key, kn, value, vn));
        return 1;
    }
    static duk_ret_t storageRemove(duk_context* ctx) {
        duk_size_t n = 0;
        const char* key = arg(ctx, 0, &n);
        pageOf(ctx)->storageRemove(key, n);
        return 0;
    }
    static duk_ret_t storageClear(duk_context* ctx) {
        pageOf(ctx)->storageClear();
        return 0;
    }
    static duk_ret_t storageKeys(duk_context* ctx) { return answer(ctx, pageOf(ctx)->storageKeys()); }
    static duk_ret_t resolve(duk_context* ctx) {
        duk_size_t n = 0;
        const char* url = arg(ctx, 0, &n);
        return answer(ctx, pageOf(ctx)->resolve(url, n));
    }
    static duk_ret_t cookie(duk_context* ctx) { return answer(ctx, pageOf(ctx)->cookieText()); }
    static duk_ret_t setCookie(duk_context* ctx) {
        duk_size_t n = 0;
        const char* text = arg(ctx, 0, &n);
        pageOf(ctx)->setCookie(text, n);
        return 0;
    }
    static duk_ret_t elementById(duk_context* ctx) {
        duk_size_t n = 0;
        const char* id = arg(ctx, 0, &n);
        const auto& doc = pageOf(ctx)->setup_.document;
        // -1 stands for no document or no such id, and the prelude turns it into null.
        int64_t index = -1;
        if (doc) {
            // The engine's text writes a character beyond the BMP as two
            // surrogates (each led by 0xED); only such an id is converted,
            // others are looked up as they are, without allocating.
            const std::string_view raw(id, n);
            const auto found = raw.find('\xED') == std::string_view::npos ? doc->elementById(raw)
                                                                           : doc->elementById(textFromEngine(raw));
            if (found) index = int64_t(*found);
        }
        duk_push_number(ctx, double(index));
        return 1;
    }
    // The valid element index of argument 0, or -1.
    static int64_t elementIndex(duk_context* ctx) {
        // Written as !(d >= 0) so that NaN is turned away along with negative numbers. With three
        // elements 2.7 gives 2, while 3 gives -1.
        const double d = duk_to_number(ctx, 0);
        const auto& doc = pageOf(ctx)->setup_.document;
        if (!doc || !(d >= 0) || d >= double(doc->elements.size())) return -1;
        return int64_t(d);
    }
    static duk_ret_t elementInfo(duk_context* ctx) {
        const int64_t index = elementIndex(ctx);
        ScriptPage* page = pageOf(ctx);
        bool ok = true;
        try {
            std::string& out = page->scratch_;
            if (index < 0) {
                // An invalid index gets a description with the same fields as a real one, so the
                // prelude's node() can read it without a special case.
                out = "{\"tag\":\"\",\"attrs\":[],\"form\":-1,\"value\":\"\",\"checked\":false}";
            } else {
                const auto& e = page->setup_.document->elements[size_t(index)];
                out = "{\"tag\":";
                appendJSONString(out, e.tag);
                out += ",\"attrs\":[";
                for (size_t i = 0; i < e.attributes.size(); ++i) {
                    if (i) out += ',';
                    out += '[';
                    appendJSONString(out, e.attributes[i].first);
                    out += ',';
                    appendJSONString(out, e.attributes[i].second);
                    out += ']';
                }
                out += "],\"form\":" + std::to_string(e.form) + ",\"value\":";
                appendJSONString(out, e.value);
                out += e.checked ? ",\"checked\":true}" : ",\"checked\":false}";
            }
        } catch (...) {
            ok = false;
        }
        return answer(ctx, ok);
    }
    static duk_ret_t elementInner(duk_context* ctx) {
        const int64_t index = elementIndex(ctx);
        ScriptPage* page = pageOf(ctx);
        if (index < 0) {
            duk_push_string(ctx, "");
            return 1;
        }
        const auto& doc = *page->setup_.document;
        const auto& e = doc.elements[size_t(index)];
        // Keeps both ends inside the source and end from falling before begin. With 100 bytes of
        // source, innerBegin 120 and innerEnd 90 both become 100 and the answer is empty.
        const size_t begin = std::min(e.innerBegin, doc.source.size());
        const size_t end = std::clamp(e.innerEnd, begin, doc.source.size());
        bool ok = true;
        try {
            page->scratch_.assign(doc.source, begin, end - begin);
        } catch (...) {
            ok = false;
        }
        return answer(ctx, ok);
    }
    // Writes the matching elements' indexes in document order as a JSON array such as [0,4,7].
    // which selects the test: 0 for forms, 1 for the controls of the form in argument 0, 2 for the
    // tag name in argument 0, where "*" matches any element.
    static duk_ret_t indexList(duk_context* ctx, int which) {
        ScriptPage* page = pageOf(ctx);
        // The arguments are read before any string is built, because reading them may leave the
        // function by a jump.
        const int64_t formIndex = which == 1 ? elementIndex(ctx) : -1;
        duk_size_t tn = 0;
        const char* tag = which == 2 ? arg(ctx, 0, &tn) : "";
        bool ok = true;
        try {
            std::string& out = page->scratch_;
            out = "[";
            if (const auto& doc = page->setup_.document) {
                const std::string_view wanted(tag, tn);
                bool first = true;
                for (size_t i = 0; i < doc->elements.size(); ++i) {
                    const auto& e = doc->elements[i];
                    // An invalid form index must match nothing. Without the formIndex >= 0 test
                    // its -1 would match elements whose own form is -1.
                    const bool match = which == 0   ? e.tag == "form"
                                       : which == 1 ? formIndex >= 0 && e.form == formIndex
                                                    : (wanted == "*" || e.tag == wanted);
                    if (!match) continue;
                    if (!first) out += ',';
                    first = false;
                    out += std::to_string(i);
                }
            }
            out += "]";
        } catch (...) {
            ok = false;
        }
        return answer(ctx, ok);
    }
    static duk_ret_t forms(duk_context* ctx) { return indexList(ctx, 0); }
    static duk_ret_t formControls(duk_context* ctx) { return indexList(ctx, 1); }
    static duk_ret_t elementsByTag(duk_context* ctx) { return indexList(ctx, 2); }
};

namespace {

// The names are the ones the prelude uses on N. The number is the argument count: the engine fills
// missing arguments with undefined and drops extra ones, so a native may read each of its
// positions unchecked. The null entry ends the list.
const duk_function_list_entry kNatives[] = {
    {"info", ScriptPage::Natives::info, 0},
    {"location", ScriptPage::Natives::location, 0},
    {"navigate", ScriptPage::Natives::navigate, 5},
    {"setTimer", ScriptPage::Natives::setTimer, 3},
    {"clearTimer", ScriptPage::Natives::clearTimer, 1},
    {"log", ScriptPage::Natives::log, 2},
    {"lsGet", ScriptPage::Natives::storageGet, 1},
    {"lsSet", ScriptPage::Natives::storageSet, 2},
    {"lsRemove", ScriptPage::Natives::storageRemove, 1},
    {"lsClear", ScriptPage::Natives::storageClear, 0},
    {"lsKeys", ScriptPage::Natives::storageKeys, 0},
    {"resolve", ScriptPage::Natives::resolve, 1},
    {"cookie", ScriptPage::Natives::cookie, 0},
    {"setCookie", ScriptPage::Natives::setCookie, 1},
    {"elementById", ScriptPage::Natives::elementById, 1},
    {"elementInfo", ScriptPage::Natives::elementInfo, 1},
    {"elementInner", ScriptPage::Natives::elementInner, 1},
    {"forms", ScriptPage::Natives::forms, 0},
    {"formControls", ScriptPage::Natives::formControls, 1},
    {"elementsByTag", ScriptPage::Natives::elementsByTag, 1},
    {nullptr, nullptr, 0},
};

// Installs the page model.
struct SetupOperation final : ScriptPage::Operation {
    // Evaluating the prelude's text yields a function, which is then called with the global
    // object, N and H. An error at either stage is noted and create() gives the page up.
    duk_ret_t run(duk_context* ctx) override {
        duk_push_object(ctx);  // N
        duk_put_function_list(ctx, -1, kNatives);
        duk_push_object(ctx);  // H
        // The global stash is out of reach of page code. Keeping H there lets HookOperation find
        // it later and saves it from garbage collection.
        duk_push_global_stash(ctx);
        duk_dup(ctx, -2);
        duk_put_prop_string(ctx, -2, "hooks");
        duk_pop(ctx);
        // duk_pcompile expects the source below the file name on the stack. With DUK_COMPILE_EVAL,
        // running the compiled code leaves the value of its expression, here the prelude's
        // function.
        duk_push_string(ctx, kPrelude);
        duk_push_string(ctx, "prelude");
        if (duk_pcompile(ctx, DUK_COMPILE_EVAL) != 0 || duk_pcall(ctx, 0) != 0) {
            noteError(ctx);
            return 0;
        }
        duk_push_global_object(ctx);
        // The stack holds N, H, the function and the global object, so -4 is N. Once N has been
        // copied to the top, -4 is H. The call then finds its three arguments in the order g, N,
        // H.
        duk_dup(ctx, -4);
        duk_dup(ctx, -4);
        if (duk_pcall(ctx, 3) != 0) noteError(ctx);
        return 0;
    }
};

// Compiles and runs code as a program of its own.
struct CodeOperation final : ScriptPage::Operation {
    // The source, its name and the converted text belong to the caller, run() or evaluate(), and
    // must stay in place until enter() returns.
    const char* source = nullptr;
    size_t length = 0;
    const std::string* name = nullptr;
    const std::string* converted = nullptr;  // the source as the engine reads it, when it differs
    bool wantsResult = false;
    std::string result;

    duk_ret_t run(duk_context* ctx) override {
        if (converted)
            duk_push_lstring(ctx, converted->data(), converted->size());
        else
            duk_push_lstring(ctx, source, length);
        duk_push_lstring(ctx, name->data(), name->size());
        // Syntax errors and errors thrown while running are noted the same way. Flags of 0 compile
        // the text as a global program, so its top-level variables remain for later scripts.
        if (duk_pcompile(ctx, 0) != 0 || duk_pcall(ctx, 0) != 0) {
            noteError(ctx);
            return 0;
        }
        if (!wantsResult) return 0;
        // Only strings, numbers and booleans are turned into text. Objects, null and undefined
        // leave the result empty, so no toString of the page runs here.
        const duk_int_t type = duk_get_type(ctx, -1);
        if (type == DUK_TYPE_STRING || type == DUK_TYPE_NUMBER || type == DUK_TYPE_BOOLEAN) {
            duk_size_t n = 0;
            const char* s = duk_to_lstring(ctx, -1, &n);
            page->setText(result, s, n);
        }
        return 0;
    }
};

// Calls one of the page model's hooks with one argument.
struct HookOperation final : ScriptPage::Operation {
    // The name of a function on the prelude's H object. The hook receives text if that is set and
    // number otherwise; locationChanged takes no argument and ignores the 0 it is given.
    const char* hook = nullptr;
    double number = 0;
    const std::string* text = nullptr;

    duk_ret_t run(duk_context* ctx) override {
        duk_push_global_stash(ctx);
        duk_get_prop_string(ctx, -1, "hooks");
        duk_get_prop_string(ctx, -1, hook);
        // An unknown hook name does nothing and is not reported as a failure.
        if (!duk_is_function(ctx, -1)) return 0;
        if (text)
            pushText(ctx, page, *text);
        else
            duk_push_number(ctx, number);
        if (duk_pcall(ctx, 1) != 0) noteError(ctx);
        return 0;
    }
};

Error scriptError(int64_t code, const std::string& description) {
    return Error::make(kWebErrorDomain, code, description);
}

}  // namespace

// --- The page ---------------------------------------------------------------------------------

ScriptPage::ScriptPage(ScriptPageSetup setup, std::weak_ptr<ScriptHost> host)
    : setup_(std::move(setup)), host_(std::move(host)), origin_(originOf(setup_.url)), arena_(setup_.memoryLimit) {}

// Stops the timers and frees the heap without running any page code.
ScriptPage::~ScriptPage() { stop(); }

std::shared_ptr<ScriptPage> ScriptPage::create(ScriptPageSetup setup, std::weak_ptr<ScriptHost> host, Error* error) {
    // The shared pointer has to exist before the first entry, because enter() calls
    // shared_from_this().
    std::shared_ptr<ScriptPage> page(new ScriptPage(std::move(setup), std::move(host)));
    // The same page pointer serves the allocation functions and pageOf(). The heap does not own
    // the page; the page drops the heap in stop().
    page->ctx_ = duk_create_heap(Natives::allocate, Natives::reallocate, Natives::release, page.get(), onFatal);
    if (!page->ctx_) {
        if (error) *error = scriptError(WebError::JavaScriptOutOfMemory, "The script engine could not start.");
        page->arena_.releaseAll();
        return nullptr;
    }
    SetupOperation setupOperation;
    // When the entry was stopped, enter() has already filled in the error. Returning drops the
    // last reference to the page, whose destructor releases the heap.
    if (page->enter(setupOperation, error) != Outcome::Done || setupOperation.failed) {
        if (setupOperation.failed) {
            log("Web view: the page model failed to start: " + setupOperation.failure);
            if (error) *error = scriptError(WebError::JavaScriptException, setupOperation.failure);
        }
        return nullptr;
    }
    return page;
}

// Answers the key under which a page's storage is kept. Default ports are left out and the host is
// put in lower case, so http on port 80 equals http with no port, while port 8080 is added as
// ":8080". File URLs share one origin, and other schemes or a missing host give "null".
std::string ScriptPage::originOf(const std::shared_ptr<const URL>& url) {
    if (!url) return "null";
    auto scheme = url->scheme();
    if (!scheme) return "null";
    const std::string s = lowercase(*scheme);
    if (s == "file") return "file://";
    auto host = url->host();
    if ((s != "http" && s != "https") || !host) return "null";
    std::string origin = s + "://" + lowercase(*host);
    if (auto port = url->port(); port && !((s == "http" && *port == 80) || (s == "https" && *port == 443)))
        origin += ":" + std::to_string(*port);
    return origin;
}

// The way by which operations get into the engine. Done means that the operation ran to its end or
// failed with a script error, which op.failed tells; the page can still be used. Stopped means
// that the entry was refused or that the page has just lost its heap.
ScriptPage::Outcome ScriptPage::enter(Operation& op, Error* error) {
    if (!ctx_) {
        if (error) *error = scriptError(WebError::JavaScriptStopped, "The page's scripts were stopped.");
        return Outcome::Stopped;
    }
    // The escape point is per thread, so this also refuses a script of another page. A nested
    // entry would overwrite the outer one's escape point and restart its time limit. The refusal
    // does not stop the page.
    if (tEscape) {
        if (error) *error = scriptError(WebError::JavaScriptStopped, "Scripts cannot run while another script runs.");
        return Outcome::Stopped;
    }
    // The host is called near the end and may let go of the page; this reference keeps it alive
    // until enter() returns.
    auto keep = shared_from_this();
    op.page = this;
    // The flag stays set until it is cleared, so a refusal left from before would otherwise be
    // charged to this operation.
    arena_.resetRefused();
    // Done here so that the one-time search and its log line happen before the escape point is
    // set; arm() then finds the answer ready.
    watchdogAvailable();
    sigjmp_buf escape;
    // Returns 0 when the point is set and 1 when the handler or onFatal() jumps back to it. The
    // second argument saves the signal mask, which the jump out of the handler needs.
    if (sigsetjmp(escape, 1) == 0) {
        tInterruption = kNone;
        tEscape = &escape;
        // Keeps the compiler from moving the store to tEscape past this line, so a handler that
        // runs on this thread sees a point that is ready.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        tWatchdog.arm(setup_.timeLimit);
        // Catches errors thrown outside the operation's own protected calls, for example while a
        // result is converted. With no arguments and no results the value stack is the same after
        // the entry as before it.
        const duk_int_t rc = duk_safe_call(ctx_, trampoline, &op, 0, 0);
        // Cleared before the timer is disarmed: a tick between the two steps finds null and cannot
        // jump into an operation that has finished.
        tEscape = nullptr;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        tWatchdog.disarm();
        // An error that reached this far was not noted by the operation, so it gets a general
        // text; one already noted keeps its own.
        if (rc != DUK_EXEC_SUCCESS && !op.failed) {
            op.failed = true;
            op.failure = "The script engine failed.";
        }
    } else {
        tEscape = nullptr;
        tWatchdog.disarm();
        // After a jump the heap may be half-way through an update, so in both cases the page is
        // stopped and the engine is not entered with it again.
        if (tInterruption == kTimedOut) {
            char text[160];
            std::snprintf(text, sizeof text, "A script ran longer than %g seconds; the page's scripts were stopped.",
                          setup_.timeLimit);
            stopWith(WebError::JavaScriptTimedOut, text);
            if (error) *error = scriptError(WebError::JavaScriptTimedOut, text);
        } else {
            stopWith(WebError::JavaScriptStopped, "The script engine failed; the page's scripts were stopped.");
            if (error) *error = scriptError(WebError::JavaScriptStopped, "The script engine failed.");
        }
        return Outcome::Stopped;
    }
    // Checked even if the operation succeeded. A script may have caught the error, or the engine
    // may have collected garbage and tried again with success; one refused block still ends the
    // page's scripts.
    if (arena_.refused()) {
        const std::string text = "A script used more than " + std::to_string(arena_.limit()) +
                                 " bytes; the page's scripts were stopped.";
        stopWith(WebError::JavaScriptOutOfMemory, text);
        if (error) *error = scriptError(WebError::JavaScriptOutOfMemory, text);
        return Outcome::Stopped;
    }
    // The escape point is clear by now, so the host may run further scripts from its callback.
    afterEntry();
    if (op.failed && error) *error = scriptError(WebError::JavaScriptException, op.failure);
    return Outcome::Done;
}

// Logs the reason with the page's address and then drops timers and heap. Storage changes made
// before the stop are kept and written out; navigations asked for in the same entry are not
// carried out.
void ScriptPage::stopWith(int64_t, const std::string& reason) {
    log("Web view: " + reason + " (" + (setup_.url ? setup_.url->absoluteString() : std::string("about:blank")) +
        ")");
    stop();
    // What the page asked for before it was stopped no longer happens.
    navigations_.clear();
    if (storageChanged_) WebViewStorage::shared().flush();
    storageChanged_ = false;
}

void ScriptPage::stop() {
    // May be called more than once: a second call finds no timers and no heap. With ctx_ null,
    // later entries are answered with Stopped.
    for (auto& [id, timer] : timers_) timer->invalidate();
    timers_.clear();
    if (ctx_) {
        // The heap is not destroyed through the engine (which could run page
        // code, or find the heap half-way through an update): its memory
        // goes with the arena.
        ctx_ = nullptr;
        arena_.releaseAll();
    }
}

// One flush covers all the storage changes of an entry, however many there were.
void ScriptPage::afterEntry() {
    if (storageChanged_) {
        storageChanged_ = false;
        WebViewStorage::shared().flush();
    }
    if (navigations_.empty()) return;
    // The list is moved out before the host is called, since the host may run scripts that note
    // new navigations. Those are delivered by their own entry, and this loop is not disturbed.
    auto list = std::move(navigations_);
    navigations_.clear();
    if (auto host = host_.lock())
        for (const auto& n : list) host->scriptDidRequestNavigation(*this, n);
}

bool ScriptPage::run(std::string_view source, std::string_view name, Error* error) {
    CodeOperation op;
    // These strings live outside the protected call, so a jump out of the engine cannot leak them.
    std::string converted, nameText(name);
    // Only source with four-byte characters needs converting; other source is handed to the engine
    // from the caller's buffer.
    if (std::any_of(source.begin(), source.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xF0; })) {
        textForEngine(source, converted);
        op.converted = &converted;
    }
    op.source = source.data();
    op.length = source.size();
    op.name = &nameText;
    Error local;
    // Both tests are needed, since an entry whose script threw still counts as Done. Script errors
    // are logged here, while a stop for time is logged by stopWith().
    if (enter(op, &local) != Outcome::Done || op.failed) {
        if (op.failed) log("JavaScript error: " + op.failure + " (" + nameText + ")");
        if (error) *error = local;
        return false;
    }
    return true;
}

// Runs source as a program and returns the value of its last expression as text. An empty answer
// may mean a failure, an empty string or a value that is not a string, number or boolean; a
// failure also fills in error.
std::string ScriptPage::evaluate(std::string_view source, Error* error) {
    CodeOperation op;
    std::string converted, nameText = "eval";
    if (std::any_of(source.begin(), source.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xF0; })) {
        textForEngine(source, converted);
        op.converted = &converted;
    }
    op.source = source.data();
    op.length = source.size();
    op.name = &nameText;
    op.wantsResult = true;
    Error local;
    if (enter(op, &local) != Outcome::Done || op.failed) {
        if (error) *error = local;
        return {};
    }
    return textFromEngine(op.result);
}

// Changes document.readyState and fires no event; that takes a separate dispatchEvent(). An error
// here is dropped.
void ScriptPage::setReadyState(std::string_view state) {
    HookOperation op;
    const std::string text(state);
    op.hook = "setReadyState";
    op.text = &text;
    enter(op, nullptr);
}

// The prelude sends "load" to the window and any other type to the document. Exceptions in
// listeners are caught and logged there, so the failure logged here is one that escaped that
// handling.
void ScriptPage::dispatchEvent(std::string_view type) {
    HookOperation op;
    const std::string text(type);
    op.hook = "dispatch";
    op.text = &text;
    if (enter(op, nullptr) == Outcome::Done && op.failed) log("JavaScript error: " + op.failure);
}

// The base URL follows the page's address only if there was none or if it equalled the old
// address.
void ScriptPage::setLocation(std::shared_ptr<const URL> url) {
    // A base URL of the document's own (<base href>) stays.
    if (!setup_.baseURL || !setup_.url || setup_.baseURL->absoluteString() == setup_.url->absoluteString())
        setup_.baseURL = url;
    // Replaced only after the comparison above, which needs the old address. Address and origin
    // must both be in place before the hook runs, because it reads them back through the location
    // native.
    setup_.url = std::move(url);
    origin_ = originOf(setup_.url);
    HookOperation op;
    op.hook = "locationChanged";
    enter(op, nullptr);
}

// Called from the run loop. The callback itself is kept in the prelude's table under the same id;
// this side holds only the Timer.
void ScriptPage::fireTimer(int64_t id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    // A one-shot timer goes before its callback runs, so it no longer counts towards kMaxTimers
    // when the callback sets the next one.
    if (!it->second->repeats()) timers_.erase(it);
    HookOperation op;
    op.hook = "fireTimer";
    op.number = double(id);
    if (enter(op, nullptr) == Outcome::Done && op.failed) log("JavaScript error: " + op.failure + " (timer)");
}

// --- Services -------------------------------------------------------------------------------

void ScriptPage::setText(std::string& target, const char* text, size_t length) noexcept {
    // Called from code that the engine may leave by a jump, so it must not throw. When memory runs
    // out the target is left empty.
    try {
        target.assign(text, length);
    } catch (...) {
        target.clear();
    }
}

// Only notes the request; afterEntry() hands it to the host once the script has finished. This way
// the page cannot be replaced underneath a running script.
bool ScriptPage::noteNavigation(const char* url, size_t urlLength, int kind, const char* method, size_t methodLength,
                                const char* body, size_t bodyLength, bool hasBody, int64_t delta) noexcept {
    try {
        if (navigations_.size() >= kMaxNavigationsPerEntry) navigations_.erase(navigations_.begin());
        ScriptNavigation n;
        // The prelude writes the kinds as plain numbers: 0 assign, 1 replace, 2 reload, 3 link, 4
        // form, 5 history. The order of ScriptNavigation::Kind has to match them. Anything outside
        // 0 to 5 is treated as an assignment.
        n.kind = kind >= 0 && kind <= 5 ? ScriptNavigation::Kind(kind) : ScriptNavigation::Kind::Assign;
        n.url = textFromEngine(std::string_view(url, urlLength));
        n.method = uppercase(std::string_view(method, methodLength));
        if (n.method != "POST") n.method = "GET";
        if (hasBody) n.body = textFromEngine(std::string_view(body, bodyLength));
        n.delta = delta;
        navigations_.push_back(std::move(n));
        return true;
    } catch (...) {
        return false;
    }
}

bool ScriptPage::startTimer(int64_t id, double milliseconds, bool repeats) noexcept {
    try {
        if (timers_.size() >= kMaxTimers) return false;
        // Zero, negative, infinite and NaN delays become 0, and 250 ms becomes 0.25 seconds.
        double seconds = std::isfinite(milliseconds) && milliseconds > 0 ? milliseconds / 1000.0 : 0.0;
        seconds = std::min(seconds, 1e9);
        // A repeating timer waits at least 4 ms, so setInterval(f, 0) cannot keep the run loop
        // busy without a pause.
        if (repeats) seconds = std::max(seconds, 0.004);
        // The page owns the timer through timers_. A strong reference in the timer's callback
        // would close a circle and neither would ever be freed.
        std::weak_ptr<ScriptPage> weak = weak_from_this();
        auto timer = Timer::create(seconds, repeats, [weak, id](Timer&) {
            if (auto page = weak.lock()) page->fireTimer(id);
        });
        RunLoop::current()->addTimer(timer, kRunLoopCommonModes);
        timers_[id] = std::move(timer);
        return true;
    } catch (...) {
        return false;
    }
}

void ScriptPage::clearTimer(int64_t id) noexcept {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    // The run loop was given the timer too, so taking it out of timers_ alone would not cancel it.
    it->second->invalidate();
    timers_.erase(it);
}

// Cuts the level to 16 bytes and the text to kMaxLogLine, so a script cannot write lines without
// bound. A line that cannot be built is dropped and the script goes on.
void ScriptPage::logLine(const char* level, size_t levelLength, const char* text, size_t textLength) noexcept {
    try {
        std::string line = "JavaScript " + std::string(level, std::min<size_t>(levelLength, 16)) + ": " +
                           textFromEngine(std::string_view(text, std::min(textLength, kMaxLogLine)));
        log(line);
    } catch (...) {
    }
}

// On success the value is left in scratch_ for answer() to push. A failure looks the same as a
// missing key, and the page gets null.
bool ScriptPage::storageGet(const char* key, size_t keyLength) noexcept {
    try {
        auto value = WebViewStorage::shared().getItem(origin_, textFromEngine(std::string_view(key, keyLength)));
        if (!value) return false;
        scratch_ = std::move(*value);
        return true;
    } catch (...) {
        return false;
    }
}

bool ScriptPage::storageSet(const char* key, size_t keyLength, const char* value, size_t valueLength) noexcept {
    try {
        const bool ok = WebViewStorage::shared().setItem(origin_, textFromEngine(std::string_view(key, keyLength)),
                                                         textFromEngine(std::string_view(value, valueLength)));
        // Uses |= so that a refused item does not wipe out the mark of one stored earlier in the
        // same entry.
        storageChanged_ |= ok;
        return ok;
    } catch (...) {
        return false;
    }
}

void ScriptPage::storageRemove(const char* key, size_t keyLength) noexcept {
    try {
        WebViewStorage::shared().removeItem(origin_, textFromEngine(std::string_view(key, keyLength)));
        storageChanged_ = true;
    } catch (...) {
    }
}

void ScriptPage::storageClear() noexcept {
    try {
        WebViewStorage::shared().clear(origin_);
        storageChanged_ = true;
    } catch (...) {
    }
}

// Leaves the keys in scratch_ as a JSON array. After a failure it may hold half an array, but then
// answer() throws and does not read it.
bool ScriptPage::storageKeys() noexcept {
    try {
        scratch_ = "[";
        bool first = true;
        for (const auto& k : WebViewStorage::shared().keys(origin_)) {
            if (!first) scratch_ += ',';
            first = false;
            appendJSONString(scratch_, k);
        }
        scratch_ += "]";
        return true;
    } catch (...) {
        return false;
    }
}

// Serves src, href and action of elements. Text that makes no URL comes back as it was given,
// converted to UTF-8.
bool ScriptPage::resolve(const char* url, size_t length) noexcept {
    try {
        const std::string text = textFromEngine(std::string_view(url, length));
        auto resolved = resolveScriptURL(text, setup_.baseURL);
        scratch_ = resolved ? resolved->absoluteString() : text;
        return true;
    } catch (...) {
        return false;
    }
}

// Builds document.cookie in the form "a=1; b=2". A page without a URL has none and gets an empty
// string, which counts as success.
bool ScriptPage::cookieText() noexcept {
    try {
        scratch_.clear();
        if (!setup_.url) return true;
        for (const auto& c : HTTPCookieStorage::sharedHTTPCookieStorage()->cookiesForURL(setup_.url)) {
            // HTTP-only cookies are kept from scripts; setCookie() likewise does not store one
            // that a script tries to make.
            if (c->isHTTPOnly()) continue;
            if (!scratch_.empty()) scratch_ += "; ";
            scratch_ += c->name() + "=" + c->value();
        }
        return true;
    } catch (...) {
        return false;
    }
}

void ScriptPage::setCookie(const char* text, size_t length) noexcept {
    try {
        if (!setup_.url) return;
        // The text is read like a Set-Cookie header value for the page's URL, so attributes such
        // as a path or an expiry time can follow the name and value.
        auto cookies = HTTPCookie::cookiesWithSetCookieValues({textFromEngine(std::string_view(text, length))},
                                                              setup_.url);
        auto storage = HTTPCookieStorage::sharedHTTPCookieStorage();
        for (const auto& c : cookies)
            if (!c->isHTTPOnly()) storage->setCookie(c);
    } catch (...) {
    }
}

bool ScriptPage::locationParts() noexcept {
    try {
        const LocationParts p = locationPartsOf(setup_.url);
        std::string& out = scratch_;
        out = "{";
        // The names are those the prelude looks up on its here object. The pointers lead into p,
        // which outlives the loop.
        const std::pair<const char*, const std::string*> fields[] = {
            {"href", &p.href},         {"protocol", &p.protocol}, {"host", &p.host},
            {"hostname", &p.hostname}, {"port", &p.port},         {"pathname", &p.pathname},
            {"search", &p.search},     {"hash", &p.hash},         {"origin", &p.origin},
        };
        bool first = true;
        for (const auto& [k, v] : fields) {
            if (!first) out += ',';
            first = false;
            appendJSONString(out, k);
            out += ':';
            appendJSONString(out, *v);
        }
        out += "}";
        return true;
    } catch (...) {
        return false;
    }
}

// --- URLs that scripts give ------------------------------------------------------------------------

std::shared_ptr<const URL> resolveScriptURL(std::string_view text, const std::shared_ptr<const URL>& base) {
    // Leading and trailing blanks go, tabs and line ends inside are dropped.
    size_t b = 0, e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
    // The punctuation that may stand in a URL as it is. Percent signs, hash signs and brackets
    // depend on their place and are judged in the loop.
    static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/?";
    auto escaped = [&](bool escapeBrackets) {
        std::string out;
        bool sawHash = false;
        for (size_t i = b; i < e; ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c == '\t' || c == '\n' || c == '\r') continue;
            // A percent sign stays only in front of two hex digits: %20 is kept, while %zz becomes
            // %25zz.
            const bool hexFollows = i + 2 < e && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                                    std::isxdigit(static_cast<unsigned char>(text[i + 2]));
            // The first hash sign starts the fragment and later ones are escaped, so a#b#c becomes
            // a#b%23c.
            const bool keep = std::isalnum(c) || kAllowed.find(char(c)) != std::string_view::npos ||
                              (c == '%' && hexFollows) || (c == '#' && !sawHash) ||
                              (!escapeBrackets && (c == '[' || c == ']'));
            if (c == '#') sawHash = true;
            // isalnum may accept high bytes under some locales, so these are always escaped: the
            // two bytes C3 A9 become %C3%A9.
            if (keep && c < 0x80) {
                out += char(c);
            } else {
                static const char* hex = "0123456789ABCDEF";
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
        return out;
    };
    // Brackets are first left alone, since an IPv6 host needs them. If that makes no URL they are
    // escaped as well, so that ?a[0]=1 is tried again as ?a%5B0%5D=1.
    if (auto url = URL::create(escaped(false), base)) return url;
    return URL::create(escaped(true), base);
}

}  // namespace platform::detail
